// Damaged setup executables under Wine: a setup executable built by qmbpack from loader.exe, the
// reference engine and a small payload, then a fixed-seed set of mutations (bit flips in both
// containers, cuts, overwritten fields of the .qmbstub section header and of both containers'
// headers, and overwritten fields of each container's first entry header, the container encoded
// again and placed by pack/), each run through runexit.exe with a temporary folder of its own and
// a time-out. Every run must end with the engine's result or one of the launcher's exit codes
// (249, 253, 254, 255), or be refused by Wine's own loader; none may hang, crash or leave an
// engine file behind. Host side; the runs go in parallel, a few at a time.
#include <gtest/gtest.h>
#include <lzma.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/format.h"
#include "pack/container_writer.h"
#include "pack/le_bytes.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/pack_in_memory.h"
#include "support/setup_image.h"
#include "support/temp_dir.h"
#include "support/wine_run.h"

namespace {

namespace fs = std::filesystem;
using qmb::pack::Le32;
using qmb::pack::Put32;
using qmbtest::IsEngineFileName;
using qmbtest::WindowsBinary;
using qmbtest::WinPath;
using qmbtest::WriteBytes;

constexpr uint32_t kEngineResult = 7;
constexpr unsigned kParallelRuns = 4;
constexpr int kRunTimeoutSeconds = 30;

// The entry stream of a container (prefix first), decoded with liblzma in one go.
bool DecodeEntryStream(const std::vector<uint8_t>& container, std::vector<uint8_t>* stream) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, container.data() + 72, 5) != LZMA_OK)
    return false;
  lzma_stream s = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&s, filters);
  free(filters[0].options);
  if (init != LZMA_OK) return false;
  s.next_in = container.data() + CONTAINER_STREAM_OFFSET;
  s.avail_in = container.size() - CONTAINER_STREAM_OFFSET;
  lzma_ret r = LZMA_OK;
  uint8_t buffer[65536];
  while (r == LZMA_OK) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    r = lzma_code(&s, LZMA_RUN);
    stream->insert(stream->end(), buffer, buffer + (sizeof buffer - s.avail_out));
    if (r == LZMA_OK && s.avail_in == 0 && s.avail_out != 0) break;
  }
  lzma_end(&s);
  return r == LZMA_STREAM_END;
}

// The container again from a changed entry stream, with the prefix's marks and settings.
std::string Reencode(const std::vector<uint8_t>& container, const std::vector<uint8_t>& stream,
                     std::vector<uint8_t>* out) {
  qmb::pack::ContainerOptions o;
  std::copy(container.begin(), container.begin() + 16, o.stamp.begin());
  std::copy(container.begin() + 48, container.begin() + 64, o.package_id.begin());
  o.check_word = Le32(container, 64);
  o.properties = container[72];
  o.dictionary_size = Le32(container, 73);
  return qmbtest::BuildContainerFromStream(stream, o, out);
}

struct Mutant {
  std::string what;
  std::vector<uint8_t> bytes;
};

struct Outcome {
  std::string what;
  int status = -1;        // of wine-run.sh
  bool reported = false;  // runexit printed an exit code
  uint32_t code = 0;
  bool engine_ran = false;
  bool refused = false;  // Wine would not start the image
  std::vector<std::string> left;
  bool handed_over =
      false;  // what was left, the launcher handed to the system (seen on a second run)
  std::string err;
  double seconds = 0;
};

class MutationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    fs::create_directories(dir_ + "/payload/docs");
    ASSERT_TRUE(WriteBytes(dir_ + "/payload/docs/readme.txt", std::vector<uint8_t>(300, 'r')));
    std::vector<uint8_t> noise(3000);
    uint32_t x = 77;
    for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    ASSERT_TRUE(WriteBytes(dir_ + "/payload/data.bin", noise));
    const qmbtest::ChildResult built = qmbtest::RunChild(
        {QMBPACK_BIN, "build", "--launcher", WindowsBinary("loader.exe"), "--engine",
         WindowsBinary("QMB.DLL"), "-o", dir_ + "/setup.exe", "--folder", dir_ + "/payload",
         "--package-id", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "--engine-dictionary", "1MiB",
         "--payload-dictionary", "1MiB", "--arguments", "/from-version"});
    ASSERT_EQ(0, built.status) << built.err;
    ASSERT_TRUE(qmb::pack::ReadWholeFile(dir_ + "/setup.exe", &setup_));
    ASSERT_TRUE(qmb::pack::ReadWholeFile(WindowsBinary("loader.exe"), &loader_));
    ASSERT_EQ("", qmb::pack::ParsePe(setup_, &image_));
    for (const qmb::pack::PeSection& s : image_.sections) {
      if (s.name == ".qmbstub") stub_ = s;
      if (s.name == ".qmbarch") arch_ = s;
    }
    ASSERT_NE(0u, stub_.pointer_to_raw_data);
    ASSERT_NE(0u, arch_.pointer_to_raw_data);
  }
  std::vector<uint8_t> Container(const qmb::pack::PeSection& s) const {
    const size_t length = Le32(setup_, s.pointer_to_raw_data + 32);
    return std::vector<uint8_t>(setup_.begin() + s.pointer_to_raw_data,
                                setup_.begin() + s.pointer_to_raw_data + length);
  }

  std::vector<Mutant> Mutants() const {
    std::vector<Mutant> m;
    uint32_t x = 0x5EEDF00Du;
    auto next = [&x]() {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    const size_t size = setup_.size();
    const size_t s = stub_.pointer_to_raw_data, a = arch_.pointer_to_raw_data;
    auto with = [&](std::string what, const std::function<void(std::vector<uint8_t>*)>& change) {
      Mutant mutant{std::move(what), setup_};
      change(&mutant.bytes);
      m.push_back(std::move(mutant));
    };
    m.push_back({"unchanged", setup_});

    // Bit flips in the containers (the launcher's own code is not data it reads): anywhere in
    // each, and in its first bytes (the prefix and the start of the stream, where the first entry
    // header is encoded).
    const size_t stub_length = Le32(setup_, s + 32), arch_length = Le32(setup_, a + 32);
    const std::pair<size_t, size_t> regions[] = {
        {s, stub_length}, {s, 300}, {a, arch_length}, {a, 300}};
    for (const auto& [from, length] : regions) {
      for (int i = 0; i < 23; ++i) {
        const size_t at = from + next() % length;
        const unsigned bit = next() % 8;
        with("bit " + std::to_string(bit) + " of byte " + std::to_string(at),
             [at, bit](auto* f) { (*f)[at] ^= static_cast<uint8_t>(1u << bit); });
      }
    }
    // Cuts: anywhere, inside the headers, inside each container.
    const std::pair<size_t, size_t> cuts[] = {{0, size}, {0, 0x400}, {s, a - s}, {a, size - a}};
    for (const auto& [from, length] : cuts) {
      for (int i = 0; i < 8; ++i) {
        const size_t keep = from + next() % length;
        with("cut to " + std::to_string(keep) + " bytes", [keep](auto* f) { f->resize(keep); });
      }
    }
    // The launcher's own section search: the fields of the .qmbstub section header it reads.
    // (Fields that Wine's loader reads first, such as e_lfanew or NumberOfSections, test Wine.)
    const size_t pe = Le32(setup_, 0x3C),
                 sections = pe + 24 + (setup_[pe + 20] | (setup_[pe + 21] << 8));
    size_t stub_header = sections;
    while (std::string(reinterpret_cast<const char*>(&setup_[stub_header]), 8)
               .compare(0, 8, ".qmbstub") != 0) {
      stub_header += 40;
    }
    const struct {
      const char* what;
      size_t at;
      uint32_t value;
    } pe_fields[] = {
        {"stub PointerToRawData 0", stub_header + 20, 0},
        {"stub PointerToRawData beyond the file", stub_header + 20, 0x7FFFF000},
        {"stub PointerToRawData at the payload", stub_header + 20, static_cast<uint32_t>(a)},
        {"stub name upper case", stub_header, 0x424D512Eu},  // ".QMB"
    };
    for (const auto& f : pe_fields) {
      with(f.what, [&f](auto* bytes) { Put32(bytes, f.at, f.value); });
    }
    // Header fields of both containers.
    const struct {
      const char* name;
      size_t at;
    } container_fields[] = {{"Magic", 16},           {"FormatVersion", 20}, {"Flags", 24},
                            {"ContainerLength", 32}, {"CheckBlock 1", 64},  {"CheckBlock 2", 68},
                            {"properties", 72},      {"dictionary", 73}};
    for (const auto& [role, base] : {std::pair<std::string, size_t>{"engine", s}, {"payload", a}}) {
      for (const auto& f : container_fields) {
        for (uint32_t value : {0u, 0xFFFFFFFFu, next()}) {
          const size_t at = base + f.at;
          with(role + " " + f.name + " = " + std::to_string(value), [&f, at, value](auto* bytes) {
            if (std::string(f.name) == "properties") {
              (*bytes)[at] = static_cast<uint8_t>(value);
            } else {
              Put32(bytes, at, value);
            }
          });
        }
      }
    }
    // Fields of each container's first entry header, the container encoded again and placed.
    const std::vector<uint8_t> stub = Container(stub_), arch = Container(arch_);
    std::vector<uint8_t> stub_stream, arch_stream;
    EXPECT_TRUE(DecodeEntryStream(stub, &stub_stream));
    EXPECT_TRUE(DecodeEntryStream(arch, &arch_stream));
    const struct {
      const char* what;
      size_t at;  // in the header
      uint64_t value;
      int bytes;
      bool added;  // `value` is added to the field's own (DataSize one short or one more)
    } entry_fields[] = {
        {"Magic", 0, 0x3365706Bu ^ 0x20, 4, false},
        {"Reserved1", 4, 1, 4, false},
        {"EntryId of another", 8, 0x0000000100000002ull, 8, false},
        {"DataSize 0", 16, 0, 8, false},
        {"DataSize one short", 16, ~0ull, 8, true},
        {"DataSize one more", 16, 1, 8, true},
        {"DataSize 2^63", 16, 1ull << 63, 8, false},
        {"DataSize 2^32", 16, 1ull << 32, 8, false},
        {"LastWriteTime far future", 32, ~0ull, 8, false},
        {"Attributes all bits", 40, 0xFFFFFFFFu, 4, false},
        {"Attributes directory", 40, 0x10, 4, false},
    };
    for (const auto& f : entry_fields) {
      for (int which = 0; which < 2; ++which) {
        std::vector<uint8_t> stream = which == 0 ? stub_stream : arch_stream;
        uint64_t old = 0;
        for (int k = f.bytes - 1; k >= 0; --k) old = (old << 8) | stream[f.at + k];
        const uint64_t value = f.added ? old + f.value : f.value;
        if (f.bytes == 4) {
          Put32(&stream, f.at, static_cast<uint32_t>(value));
        } else {
          WriteLe64(stream.data() + f.at, value);
        }
        std::vector<uint8_t> changed, placed;
        EXPECT_EQ("", Reencode(which == 0 ? stub : arch, stream, &changed));
        EXPECT_EQ("", qmbtest::PlaceContainers(loader_, which == 0 ? changed : stub,
                                               which == 0 ? arch : changed, &placed));
        m.push_back(
            {std::string(which == 0 ? "engine" : "payload") + " first entry " + f.what, placed});
      }
    }
    return m;
  }

  // Runs `here`/setup.exe through runexit.exe with `here`/temp as its temporary folder and the
  // engine told to return kEngineResult, with `env` besides.
  qmbtest::WineResult RunSetup(const std::string& here,
                               std::vector<std::pair<std::string, std::string>> env) const {
    env.push_back({"QMB_ENGINE_RESULT", std::to_string(kEngineResult)});
    return qmbtest::RunWine(
        {WindowsBinary("runexit.exe"), "/env", "TEMP=" + WinPath(here + "/temp"), "/env",
         "TMP=" + WinPath(here + "/temp"), WinPath(here + "/setup.exe"), "/x"},
        env, kRunTimeoutSeconds);
  }

  Outcome RunMutant(size_t index, const Mutant& mutant) const {
    Outcome o;
    o.what = mutant.what;
    const std::string here = dir_ + "/m" + std::to_string(index);
    fs::create_directories(here + "/temp");
    EXPECT_TRUE(WriteBytes(here + "/setup.exe", mutant.bytes));
    const auto start = std::chrono::steady_clock::now();
    const qmbtest::WineResult r =
        RunSetup(here, {{"QMB_ENGINE_REPORT", WinPath(here + "/report.txt")},
                        {"QMB_ENGINE_LIST", WinPath(here + "/list.txt")}});
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = r.status;
    o.err = r.err;
    if (r.status == 0 && !r.out.empty() &&
        r.out.find_first_not_of("0123456789\n") == std::string::npos &&
        r.out.find('\n') == r.out.size() - 1) {
      o.reported = true;
      o.code = static_cast<uint32_t>(std::stoul(r.out));
    }
    o.engine_ran = fs::exists(here + "/report.txt");
    // Wine's loader refuses an image it cannot map: CreateProcess fails, or the process ends with
    // the loader's status before any of its code ran (no unhandled exception reported).
    const bool loader_status =
        o.reported && !o.engine_ran && r.err.find("Unhandled") == std::string::npos &&
        (o.code == 0xC0000020u || o.code == 0xC0000034u || o.code == 0xC000007Bu ||
         o.code == 0xC000012Fu || o.code == 0xC0000130u || o.code == 0xC0000131u);
    o.refused = loader_status ||
                (r.status == 2 && r.out.empty() &&
                 r.err.find("runexit: cannot start the process: error ") != std::string::npos);
    for (const auto& e : fs::directory_iterator(here + "/temp")) {
      if (IsEngineFileName(e.path().filename().string()))
        o.left.push_back(e.path().filename().string());
    }
    if (!o.left.empty()) o.handed_over = RunAgainAndSeeTheHandOver(here);
    return o;
  }

  // A file the launcher could not delete: Wine keeps the image of a library whose imports it could
  // not resolve mapped until the process ends, so the deletion is denied. Such a run is repeated
  // with Wine's file trace, which must show the launcher handing the file to the system for
  // deletion at its next start (no new name, MOVEFILE_DELAY_UNTIL_REBOOT); the files are then
  // removed here.
  bool RunAgainAndSeeTheHandOver(const std::string& here) const {
    fs::remove_all(here + "/temp");
    fs::create_directories(here + "/temp");
    const qmbtest::WineResult r = RunSetup(here, {{"QMB_WINEDEBUG", "+file"}});
    bool handed_over = false;
    for (const auto& e : fs::directory_iterator(here + "/temp")) {
      const std::string name = e.path().filename().string();
      if (!IsEngineFileName(name)) continue;
      // The trace shows the path with its backslashes doubled, and the flags last.
      std::string traced;
      for (char c : WinPath(here + "/temp") + "\\" + name)
        traced += c == '\\' ? std::string("\\\\") : std::string(1, c);
      const size_t at =
          r.err.find(":trace:file:MoveFileWithProgressW (L\"" + traced + "\",(null),");
      const size_t end = at == std::string::npos ? at : r.err.find('\n', at);
      handed_over = end != std::string::npos && r.err.compare(end - 6, 6, ",0004)") == 0;
    }
    fs::remove_all(here + "/temp");
    return handed_over;
  }

  qmbtest::TempDir folder_;
  std::string dir_;
  std::vector<uint8_t> setup_, loader_;
  qmb::pack::PeImage image_;
  qmb::pack::PeSection stub_, arch_;
};

TEST_F(MutationE2e, EveryMutantEndsWithAKnownCodeAndLeavesNothing) {
  const std::vector<Mutant> mutants = Mutants();
  ASSERT_GT(mutants.size(), 190u);
  std::vector<Outcome> outcomes(mutants.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kParallelRuns; ++w) {
    workers.emplace_back([&]() {
      for (size_t i; (i = next++) < mutants.size();) outcomes[i] = RunMutant(i, mutants[i]);
    });
  }
  for (std::thread& t : workers) t.join();

  // The unchanged file runs the engine, which lists the payload and returns the chosen result.
  ASSERT_TRUE(outcomes[0].reported) << outcomes[0].err;
  EXPECT_EQ(kEngineResult, outcomes[0].code);
  EXPECT_TRUE(outcomes[0].engine_ran);

  std::map<std::string, int> tally;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.what);
    EXPECT_NE(124, o.status) << "time-out";
    EXPECT_NE(137, o.status) << "time-out";
    EXPECT_EQ(std::string::npos, o.err.find("Unhandled")) << o.err.substr(0, 2000);
    // Nothing left behind, or only what the launcher could not delete after a failed load and
    // handed to the system for deletion at its next start.
    if (!o.left.empty()) {
      EXPECT_TRUE(o.handed_over) << "left: " << o.left[0];
      EXPECT_TRUE(o.reported && o.code == 249 && !o.engine_ran) << o.code;
      ++tally["launcher 249, engine file handed over for deletion at the next start"];
      continue;
    }
    if (o.refused) {
      ++tally["refused by Wine" +
              (o.reported ? " (status " + std::to_string(o.code) + ")" : std::string())];
      continue;
    }
    ASSERT_TRUE(o.reported) << "status " << o.status << "\n" << o.err.substr(0, 2000);
    const bool launcher_code = o.code == 249 || o.code == 253 || o.code == 254 || o.code == 255;
    if (launcher_code && !o.engine_ran) {
      ++tally["launcher " + std::to_string(o.code)];
      continue;
    }
    // Otherwise the engine ran: its result, or the error number its payload listing met.
    EXPECT_TRUE(o.engine_ran) << o.code;
    EXPECT_TRUE(o.code == kEngineResult || o.code < 0x4000) << o.code;
    ++tally[o.code == kEngineResult ? "engine result"
                                    : "engine listing error " + std::to_string(o.code)];
  }
  std::ostringstream summary;
  for (const auto& [what, n] : tally) summary << "  " << what << ": " << n << "\n";
  const Outcome* slowest = &outcomes[0];
  for (const Outcome& o : outcomes) slowest = o.seconds > slowest->seconds ? &o : slowest;
  std::printf("%zu mutants, %u at a time; the slowest run took %.1f s (%s):\n%s", outcomes.size(),
              kParallelRuns, slowest->seconds, slowest->what.c_str(), summary.str().c_str());
}

}  // namespace
