// Fuzz target of the engine command line on plain buffers: the tail scan of the appended
// argument block against a plain model of its rules, and the command-line split against the
// properties of its result. The first input byte picks the subject.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmdline/appended_args.h"
#include "cmdline/engine_cmdline.h"

namespace {

#define CHECK(condition)       \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzSplit(data + 1, size - 1);
  } else {
    FuzzScan(data + 1, size - 1);
  }
  return 0;
}
