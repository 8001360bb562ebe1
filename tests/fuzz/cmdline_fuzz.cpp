// Fuzz target of the engine command line: the tail scan of the appended argument block against
// a plain model of its rules, the command-line split against the properties of its result, the
// scan of a file's tail window through the host layer's mapping (GetAppendedArguments) against
// the scan of the same window in memory, and the whole engine command line (BuildEngineCommandLine)
// against its pieces. The first input byte picks the subject.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmdline/appended_args.h"
#include "cmdline/engine_cmdline.h"
#include "fuzz/fuzz_support.h"
#include "qmb_platform_test.h"
#include "qmb_test_cmdline.h"
#include "support/files.h"

namespace {

#define CHECK(condition) FUZZ_CHECK(condition)

// The model: the text's first byte and length, or false for none.
bool ModelBlock(const std::string& w, size_t* start, size_t* length, bool* wide) {
  const size_t n = w.size();
  if (n >= 2 && w.compare(n - 2, 2, "|>") == 0) {
    *wide = false;
    if (n < 5) return false;
    const size_t m = w.rfind("<|", n - 4);
    if (m == std::string::npos || m == 0) return false;
    *start = m + 2;
    *length = n - 2 - *start;
    return true;
  }
  if (n >= 4 && w.compare(n - 4, 4, std::string("|\0>\0", 4)) == 0) {
    *wide = true;
    const std::string open("<\0|\0", 4);
    // Text starts q at an even distance from the end; the marker may not use the first byte.
    for (size_t q = n - 4; q > 4; q -= 2) {
      if (w.compare(q - 4, 4, open) == 0) {
        *start = q;
        *length = (n - 4 - q) / 2;
        return true;
      }
    }
    return false;
  }
  return false;
}

void FuzzScan(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> window(data, data + size);  // a block of its own for the sanitizers
  WCHAR* text = ScanAppendedBlock(window.data(), window.data() + window.size());
  size_t start = 0, length = 0;
  bool wide = false;
  const bool found = ModelBlock(std::string(window.begin(), window.end()), &start, &length, &wide);
  CHECK(found == (text != nullptr));
  if (text == nullptr) return;
  if (wide) {
    for (size_t i = 0; i < length; ++i) {
      const WCHAR unit =
          static_cast<WCHAR>(window[start + 2 * i] | (window[start + 2 * i + 1] << 8));
      CHECK(text[i] == unit);
    }
    CHECK(text[length] == 0);
  }
  MemFree(text);
}

bool Blank(WCHAR c) { return c == ' ' || c == '\t'; }

void FuzzSplit(const uint8_t* data, size_t size) {
  std::vector<WCHAR> line;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const WCHAR c = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    line.push_back(c);
  }
  line.push_back(0);
  const WCHAR* begin = line.data();
  const WCHAR* end = begin + line.size() - 1;  // the NUL
  const CommandLineSplit split = SplitCommandLine(begin);
  CHECK(begin <= split.token_end && split.token_end <= split.arguments && split.arguments <= end);
  CHECK(split.token_end == end || Blank(*split.token_end));
  for (const WCHAR* p = split.token_end; p < split.arguments; ++p) CHECK(Blank(*p));
  CHECK(split.arguments == end || !Blank(*split.arguments));
  // An unquoted token holds no blank.
  if (line[0] != '"' && line[0] != '\'') {
    for (const WCHAR* p = begin; p < split.token_end; ++p) CHECK(!Blank(*p));
  }
}

constexpr size_t kWindowGranularity = 65536;

std::u16string Text(const WCHAR* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

// The file: `lead` zero bytes, then the input. Its first two input bytes set the lead, so that
// files on both sides of 65,536 bytes and windows of every length come up.
std::vector<uint8_t> TailFile(const uint8_t* data, size_t size, const uint8_t** rest,
                              size_t* rest_size) {
  size_t lead = 0;
  if (size >= 2) {
    lead = static_cast<size_t>(data[0] | (data[1] << 8));
    if (!(lead & 1)) lead += kWindowGranularity - 256;  // mostly files of 64 KiB and more
    data += 2;
    size -= 2;
  }
  std::vector<uint8_t> file(lead, 0);
  file.insert(file.end(), data, data + size);
  *rest = data;
  *rest_size = size;
  return file;
}

// What the launcher must find in `file`: the scan of its tail window, or none below 64 KiB.
std::u16string ExpectedAppended(const std::vector<uint8_t>& file, bool* found) {
  *found = false;
  if (file.size() < kWindowGranularity) return std::u16string();
  const size_t offset = (file.size() - kWindowGranularity) & ~(kWindowGranularity - 1);
  const std::vector<uint8_t> window(file.begin() + offset, file.end());
  WCHAR* text = ScanAppendedBlock(window.data(), window.data() + window.size());
  *found = text != nullptr;
  const std::u16string result = Text(text);
  MemFree(text);
  return result;
}

const std::string& TailPath() {
  static const std::string path = qmbfuzz::ScratchDir() + "/tail.exe";
  return path;
}

void FuzzFile(const uint8_t* data, size_t size) {
  const uint8_t* rest = nullptr;
  size_t rest_size = 0;
  const std::vector<uint8_t> file = TailFile(data, size, &rest, &rest_size);
  FUZZ_CHECK(qmbtest::WriteBytes(TailPath(), file.data(), file.size()));
  bool found = false;
  const std::u16string expected = ExpectedAppended(file, &found);

  const qmbfuzz::HostHoldings before = qmbfuzz::HostHoldings::Now();
  WCHAR* text = GetAppendedArguments(qmbtest::WideFromUtf8(TailPath()).c_str());
  CHECK(found == (text != nullptr));
  CHECK(Text(text) == expected);
  MemFree(text);
  CHECK(qmbfuzz::HostHoldings::Now() == before);
}

// The input: one byte of extra room, a command line of UTF-16 units up to a NUL unit (or the
// input's end), then the file's tail as in FuzzFile.
void FuzzBuild(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const DWORD extra_room = data[0];
  size_t i = 1;
  std::u16string line;
  for (; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      i += 2;
      break;
    }
    line.push_back(c);
  }
  if (i > size) i = size;
  const uint8_t* rest = nullptr;
  size_t rest_size = 0;
  const std::vector<uint8_t> file = TailFile(data + i, size - i, &rest, &rest_size);
  FUZZ_CHECK(qmbtest::WriteBytes(TailPath(), file.data(), file.size()));
  bool found = false;
  const std::u16string appended = ExpectedAppended(file, &found);
  qmbtest::SetCommandLine(line);

  // The file is no PE file, so its version arguments are empty.
  const CommandLineSplit split = SplitCommandLine(line.c_str());
  const size_t arguments = static_cast<size_t>(split.arguments - line.c_str());
  // An appended text may hold NUL units: only what comes before the first one is joined.
  const std::u16string joined = appended.substr(0, appended.find(u'\0'));
  const std::u16string expected =
      line.substr(0, arguments) + u"  " + joined + u" " + line.substr(arguments);

  const qmbfuzz::HostHoldings before = qmbfuzz::HostHoldings::Now();
  WCHAR* result = BuildEngineCommandLine(qmbtest::WideFromUtf8(TailPath()).c_str(), extra_room);
  CHECK(result != nullptr);
  const std::u16string got(result);
  CHECK(got == expected);
  for (DWORD k = 1; k <= extra_room + 28; ++k) CHECK(result[got.size() + k] == 0);
  MemFree(result);
  CHECK(qmbfuzz::HostHoldings::Now() == before);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmbfuzz::SetUp(qmbfuzz::kNoHeapLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] & 3) {
    case 0:
      FuzzScan(data + 1, size - 1);
      break;
    case 1:
      FuzzSplit(data + 1, size - 1);
      break;
    case 2:
      FuzzFile(data + 1, size - 1);
      break;
    default:
      FuzzBuild(data + 1, size - 1);
      break;
  }
  return 0;
}
