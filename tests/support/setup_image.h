// Setup executables for the launcher's tests, put together as the packaging step does it: an
// engine container with its one entry (ENGINE_ENTRY_ID, attributes read-only and system) and a
// payload container from the container writer, both placed behind a launcher by PlaceContainers
// (which also fixes the checksum); before that, optionally, the version resource's Arguments
// slot, and after it, optionally, an appended argument block (and the checksum once more). Host
// side of the tests (links qmb_pack); the results are plain byte vectors.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/format.h"
#include "pack/container_writer.h"
#include "pack/pe_checksum.h"
#include "pack/pe_sections.h"
#include "pack/version_resource.h"
#include "support/pack_in_memory.h"
#include "support/test_bytes.h"

namespace qmbtest {

// The forms of the appended argument block.
enum class BlockForm {
  kNone,
  kAnsi,   // "<|" text "|>", the text in the ANSI code page
  kUtf8,   // EF BB BF "<|" text "|>", the text in UTF-8
  kUtf16,  // "<|" text "|>" in UTF-16LE
};

struct SetupRequest {
  std::vector<uint8_t> launcher;  // a 32-bit PE without the two sections (loader.exe)
  std::vector<uint8_t> engine;    // the data of the engine entry
  // Written into the Arguments slot of the launcher's version resource when not empty.
  std::u16string version_arguments;
  BlockForm block = BlockForm::kNone;
  std::string block_text;       // the bytes between the markers of the 8-bit forms
  std::u16string block_text16;  // the code units between the markers of the UTF-16 form
  // Applied to the engine container before it is placed (its length must stay the same).
  std::function<void(std::vector<uint8_t>*)> change_stub;
};

// The payload container's one entry: pseudo-random bytes that do not compress, so that every
// setup executable exceeds the 65,536 bytes below which an appended block is never looked for.
constexpr uint64_t kPayloadEntryId = 0x0000000100000001ull;
constexpr size_t kPayloadSize = 72 * 1024;

// The appended argument block of `request` as the bytes that end the file; empty for kNone.
inline std::vector<uint8_t> AppendedBlock(const SetupRequest& request) {
  std::vector<uint8_t> block;
  auto put16 = [&block](char16_t unit) {
    block.push_back(static_cast<uint8_t>(unit));
    block.push_back(static_cast<uint8_t>(unit >> 8));
  };
  switch (request.block) {
    case BlockForm::kNone:
      break;
    case BlockForm::kUtf8:
      block = {0xEF, 0xBB, 0xBF};
      [[fallthrough]];
    case BlockForm::kAnsi:
      block.push_back('<');
      block.push_back('|');
      block.insert(block.end(), request.block_text.begin(), request.block_text.end());
      block.push_back('|');
      block.push_back('>');
      break;
    case BlockForm::kUtf16:
      put16(u'<');
      put16(u'|');
      for (char16_t unit : request.block_text16) put16(unit);
      put16(u'|');
      put16(u'>');
      break;
  }
  return block;
}

// Builds the setup executable. Returns an empty string on success, else what went wrong.
inline std::string BuildSetup(const SetupRequest& request, std::vector<uint8_t>* setup) {
  // A small dictionary: the entries are small, and the encoder's memory grows with it.
  qmb::pack::ContainerOptions options;
  options.dictionary_size = 1u << 20;

  qmb::pack::ContainerEntry engine;
  engine.id = ENGINE_ENTRY_ID;
  engine.data = qmb::pack::EntryData::Bytes(request.engine);
  engine.attributes = 5;  // FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM
  engine.last_write_time = qmb::pack::FileTimeFromUnix(1700000000, 0);
  engine.creation_time = engine.last_write_time;
  std::vector<uint8_t> stub;
  std::string error = qmbtest::BuildContainer({engine}, options, &stub);
  if (!error.empty()) return "engine container: " + error;
  if (request.change_stub) request.change_stub(&stub);

  qmb::pack::ContainerEntry payload;
  payload.id = kPayloadEntryId;
  payload.data = qmb::pack::EntryData::Bytes(NoiseBytes(kPayloadSize, 0x5EED));
  payload.last_write_time = engine.last_write_time;
  payload.creation_time = engine.last_write_time;
  std::vector<uint8_t> arch;
  error = qmbtest::BuildContainer({payload}, options, &arch);
  if (!error.empty()) return "payload container: " + error;

  std::vector<uint8_t> launcher = request.launcher;
  if (!request.version_arguments.empty()) {
    error = qmb::pack::WriteVersionString(&launcher, u"000004b0", u"Arguments",
                                          request.version_arguments);
    if (!error.empty()) return "version resource: " + error;
  }
  error = qmbtest::PlaceContainers(launcher, stub, arch, setup);
  if (!error.empty()) return "placing the containers: " + error;
  const std::vector<uint8_t> block = AppendedBlock(request);
  if (block.empty()) return "";
  // The checksum covers the whole file, the block too.
  setup->insert(setup->end(), block.begin(), block.end());
  error = qmbtest::UpdatePeChecksum(setup);
  return error.empty() ? "" : "checksum: " + error;
}

}  // namespace qmbtest
