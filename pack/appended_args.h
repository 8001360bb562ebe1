// The argument block appended to the end of a setup executable, from the packaging side: where an
// existing block lies and in which form, and the bytes of a new one. The launcher's own scan
// (cmdline/appended_args.h) decides what a block says; these functions follow the same markers
// and window so that a block written here is the block the launcher finds, and a block found here
// can be removed whole. Part of the packaging library (pack/).
//
// Forms: "<|text|>" in 8-bit form, the text either ANSI (no mark) or UTF-8 (EF BB BF right
// before the opening marker), or in UTF-16LE form "<\0|\0 text |\0>\0".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmb::pack {

enum class ArgsForm { kAnsi, kUtf8, kUtf16 };

// "ansi", "utf8", "utf16".
const char* ArgsFormName(ArgsForm form);

// The window the launcher examines in a file of `file_size` bytes: the last 65,536 +
// (size mod 65,536) bytes, from a multiple of 65,536. False for files shorter than 65,536 bytes,
// in which the launcher sees no block.
bool AppendedWindow(uint64_t file_size, uint64_t* offset, uint64_t* size);

struct AppendedBlock {
  bool present = false;
  ArgsForm form = ArgsForm::kUtf8;
  uint64_t start = 0;         // file offset of the block's first byte (the UTF-8 mark if any)
  uint64_t text_offset = 0;   // file offset of the text
  std::vector<uint8_t> text;  // the text's bytes as stored, without markers
};

// Finds the block that ends the file in the window `bytes` (`size` bytes from file offset
// `window_offset`, the window's last byte being the file's last byte), by the launcher's rules:
// the 8-bit form when the file ends in 7C 3E, else the UTF-16 form when it ends in
// 7C 00 3E 00; the nearest opening marker starts the text; the window's first byte is never
// examined. `block->present` is false when there is none.
void LocateAppendedBlock(const uint8_t* bytes, size_t size, uint64_t window_offset,
                         AppendedBlock* block);

// The most bytes a block may have: any block this long lies inside the window of any file of
// 65,536 bytes or more without using the window's first byte.
constexpr size_t kMaxAppendedBlock = 65535;

// The bytes of a block that holds `text` in `form`, or why it cannot be written:
//   - a NUL character, or the opening marker "<|" anywhere in the text (the launcher would take
//     the text to start behind it);
//   - in ANSI form any character beyond ASCII: the ANSI code page of the machine the setup runs
//     on is not known when it is built, and only ASCII reads the same in all of them;
//   - a text that is not valid UTF-16 (a lone surrogate) in UTF-8 form;
//   - a block longer than kMaxAppendedBlock bytes.
// Returns an empty string on success.
std::string EncodeAppendedBlock(const std::u16string& text, ArgsForm form,
                                std::vector<uint8_t>* block);

// UTF-8 to UTF-16 and back, strictly: an invalid sequence or a lone surrogate is an error.
bool Utf16FromUtf8(const std::string& text, std::u16string* wide);
bool Utf8FromUtf16(const std::u16string& wide, std::string* text);

}  // namespace qmb::pack
