// Shared ground of the container tests, in both builds: data patterns, small containers built by
// the writer in pack/, huge ones from the LZMA synthesiser, file times and links. Folders, files
// and wide paths come from tests/support/.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base.h"
#include "container/format.h"
#include "pack/container_writer.h"
#include "support/files.h"
#include "support/lzma_synth.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace ctrtest {

using Bytes = std::vector<uint8_t>;
using qmbtest::LzmaSynth;
using qmbtest::NoiseBytes;
using qmbtest::ReadBytes;
using qmbtest::TempDir;
using qmbtest::TextBytes;
using qmbtest::WidePath;
using qmbtest::WriteBytes;
using qmbtest::WString;

// One entry of a test container.
struct Item {
  uint64_t id = 0;
  Bytes data;
  uint32_t attributes = 0;
  uint64_t last_write_time = 0x01D9A0B0C0D0E0F0ull;
};

// Options for fast tests: 1 MiB dictionary, properties 0x5D.
qmb::pack::ContainerOptions SmallOptions();

// A container of `items` in memory, made by the writer; fails the test on a writer error.
Bytes MakeContainer(const std::vector<Item>& items,
                    const qmb::pack::ContainerOptions& options = SmallOptions());
// A container around a given entry stream.
Bytes MakeContainerFromStream(const Bytes& entry_stream,
                              const qmb::pack::ContainerOptions& options = SmallOptions());
// The 64 bytes of an entry header.
Bytes HeaderBytes(uint64_t id, uint64_t data_size, uint32_t attributes = 0,
                  uint64_t last_write_time = 0, uint32_t magic = ENTRY_MAGIC);
// The 77-byte prefix for an LZMA stream made elsewhere (properties byte `properties`, dictionary
// `dictionary`), followed by `stream`.
Bytes Containerize(const Bytes& stream, uint8_t properties = 0x5D, uint32_t dictionary = 1u << 20);

}  // namespace ctrtest

namespace ctrtest {

// A container of two entries made by LzmaSynth: first `data_size` bytes of a 4099-byte period
// under kHugeId, then 1000 bytes under kSmallId. Properties 0x5D, dictionary 64 KiB.
constexpr uint64_t kHugeId = 0x0123456789ABCDEFull;
constexpr uint64_t kSmallId = 0xFEDCBA9876543210ull;
struct HugeContainer {
  Bytes container;
  Bytes period;      // the entry's data repeat these bytes
  Bytes small_data;  // the second entry's data
  uint64_t data_size = 0;
};
HugeContainer MakeHugeContainer(uint64_t data_size);

// The last-write time of a file as a FILETIME value; 0 when it cannot be read.
uint64_t LastWriteTime(const std::filesystem::path& path);

// Links for the tests of a planted link; false where the system cannot make one.
bool MakeHardLink(const std::filesystem::path& target, const std::filesystem::path& link);
bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace ctrtest
