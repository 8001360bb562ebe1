// Writing containers: from a list of entries (id, data from a file or from memory, times,
// attributes, versions) to the 77-byte prefix and the solid raw LZMA1 stream that ends with the
// end marker. Part of the packaging library (pack/); ordinary C++ over the standard library and
// liblzma's encoder. The layout and its constants come from container/format.h, shared with the
// reader.
//
// Entry data are read and compressed in pieces, so packing a payload of many GiB takes bounded
// memory (the encoder's, set by the dictionary size, and a few 1 MiB buffers). Every function
// returns an empty string on success and otherwise a sentence saying what is wrong; nothing is
// thrown.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/format.h"

namespace qmb::pack {

// Where the data of one entry come from: a file, read when its turn comes, or bytes in memory.
struct EntryData {
  bool from_file = false;
  std::string path;            // UTF-8; read when from_file
  std::vector<uint8_t> bytes;  // used when !from_file

  static EntryData File(std::string path);
  static EntryData Bytes(std::vector<uint8_t> bytes);
};

struct ContainerEntry {
  uint64_t id = 0;  // EntryId: low 32-bit word first in the header
  EntryData data;
  uint64_t creation_time = 0;    // FILETIME as one 64-bit value (100 ns since 1601-01-01 UTC)
  uint64_t last_write_time = 0;  // FILETIME; the extracted file receives it
  uint32_t attributes = 0;       // Win32 attribute bits of the extracted file
  uint64_t product_version = 0;  // (dwProductVersionMS << 32) | dwProductVersionLS, 0 if none
  uint64_t file_version = 0;     // (dwFileVersionMS << 32) | dwFileVersionLS, 0 if none
  // For data from a file: the SHA-256 the data must have as they are packed (the manifest's), so
  // that a file changed since it was hashed is refused instead of packed.
  bool check_sha256 = false;
  std::array<uint8_t, 32> sha256{};
};

// Called after each piece of the entry stream has gone into the encoder: the entry-stream bytes
// done so far and the total (64 per entry plus the data sizes).
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

struct ContainerOptions {
  std::array<uint8_t, 16> stamp{};       // ContainerStamp
  uint32_t check_word = 0;               // first CheckBlock word; the second is derived
  std::array<uint8_t, 16> package_id{};  // PackageId, GUID in the Windows memory layout
  uint8_t properties = 0x5D;             // (pb * 5 + lp) * 9 + lc; liblzma needs lc + lp <= 4
  // The dictionary size the container announces (its properties): what a reader must provide.
  // liblzma's encoder takes 4 KiB to 1.5 GiB.
  uint32_t dictionary_size = 64u << 20;
  // The dictionary the encoder works with, at most `dictionary_size` (a stream encoded with a
  // smaller window decodes the same under the announced one). 0: the preset's own dictionary,
  // capped by `dictionary_size` and by the entry stream's length (see EncoderDictionary).
  uint32_t encoder_dictionary_size = 0;
  uint32_t preset = 6;        // liblzma preset (0-9, may carry LZMA_PRESET_EXTREME) for the encoder
                              // settings beyond lc, lp, pb and the dictionary
  ProgressCallback progress;  // optional
};

// The dictionary the encoder uses for an entry stream of `stream_length` bytes: the explicit
// encoder_dictionary_size when set, else the preset's dictionary capped by the announced
// dictionary_size and by the stream's length (never below liblzma's least, 4 KiB).
uint32_t EncoderDictionary(const ContainerOptions& options, uint64_t stream_length);

// Receives the compressed stream piece by piece; returns "" or what went wrong.
using ByteSink = std::function<std::string(const uint8_t* data, size_t size)>;

// Checks what can be checked before compressing: properties byte and dictionary (as liblzma's
// encoder would take them; an explicit encoder dictionary larger than the announced one is
// refused, since a reader's window would be too small for it), duplicate ids, and that every file
// entry names a readable regular file.
std::string CheckContainerInput(const std::vector<ContainerEntry>& entries,
                                const ContainerOptions& options);

// The 64-byte entry header of `entry` with DataSize `data_size`.
std::array<uint8_t, 64> EntryHeaderBytes(const ContainerEntry& entry, uint64_t data_size);

// The 77-byte prefix: ContainerHeader (Flags and reserved bytes zero), CheckBlock (check_word,
// then check_word ^ CHECK_BLOCK_CONSTANT) and the 5 properties bytes as liblzma encodes them.
std::string ContainerPrefix(const ContainerOptions& options, uint32_t container_length,
                            std::array<uint8_t, CONTAINER_STREAM_OFFSET>* prefix);

// What hands an entry stream to the encoder: it calls `feed` with each piece in order and returns
// an empty string, or a problem, which ends the encoding with that problem.
using StreamSource = std::function<std::string(const ByteSink& feed)>;

// Compresses the entry stream of `total` bytes that `source` hands over into `sink`: the
// compressed stream alone, without the prefix, with the encoder settings of `options` (nothing of
// the stream is checked). `*stream_size` receives its length.
std::string EncodeStream(uint64_t total, const ContainerOptions& options,
                         const StreamSource& source, const ByteSink& sink, uint64_t* stream_size);

// Compresses the entry stream of `entries` (each header followed by its data, file data read
// piece by piece) into `sink` through EncodeStream, after the checks of CheckContainerInput.
std::string EncodeEntries(const std::vector<ContainerEntry>& entries,
                          const ContainerOptions& options, const ByteSink& sink,
                          uint64_t* stream_size);

// A Unix time as a FILETIME value.
uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

}  // namespace qmb::pack
