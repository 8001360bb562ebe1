// File facts for entry headers: size, times and identity from the opened file, versions from the
// version resource of a PE file, read through a compact copy of its headers and resource section.
#include "pack/file_facts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "pack/le_bytes.h"
#include "pack/pe_image.h"
#include "pack/version_resource.h"

namespace qmb::pack {
namespace {

constexpr size_t kHeadBytes = 64 * 1024;              // where the section table must end
constexpr uint32_t kMaxResourceSection = 256u << 20;  // larger resource sections are not read
constexpr uint64_t kUnixEpoch = 11644473600ull;       // seconds from 1601-01-01 to 1970-01-01

// The file's headers with its resource section behind them, the section table changed so that
// only that section has raw data, at its new place: enough for the version resource readers.
bool CompactResourceImage(InputFile& in, std::vector<uint8_t>* compact) {
  const uint64_t file_size = in.size();
  std::vector<uint8_t> head;
  if (!in.ReadAt(0, static_cast<size_t>(std::min<uint64_t>(file_size, kHeadBytes)), &head).empty())
    return false;
  PeImage image;
  if (!ParsePe(head, &image).empty()) return false;
  if (image.directories.size() < 3 || image.directories[2].virtual_address == 0) return false;
  const uint32_t rva = image.directories[2].virtual_address;
  const PeSection* holder = nullptr;
  for (const PeSection& s : image.sections) {
    if (rva >= s.virtual_address && rva - s.virtual_address < s.size_of_raw_data) holder = &s;
  }
  if (holder == nullptr || holder->size_of_raw_data > kMaxResourceSection) return false;
  if (holder->pointer_to_raw_data > file_size ||
      holder->size_of_raw_data > file_size - holder->pointer_to_raw_data) {
    return false;
  }
  std::vector<uint8_t> section;
  if (!in.ReadAt(holder->pointer_to_raw_data, holder->size_of_raw_data, &section).empty() ||
      section.size() != holder->size_of_raw_data) {
    return false;
  }
  const size_t placed = head.size();
  for (const PeSection& s : image.sections) {
    if (&s == holder) {
      Put32(&head, s.header_offset + 20, static_cast<uint32_t>(placed));
    } else {
      Put32(&head, s.header_offset + 16, 0);
    }
  }
  head.insert(head.end(), section.begin(), section.end());
  compact->swap(head);
  return true;
}

}  // namespace

std::string ReadFileFacts(const std::string& path, FileFacts* facts) {
  *facts = FileFacts{};
  InputFile in;
  const std::string problem = in.Open(path);
  if (!problem.empty()) return problem;
  facts->size = in.size();
  facts->identity = in.identity();
  facts->creation_time = in.creation_time();
  facts->last_write_time = in.last_write_time();
  std::vector<uint8_t> compact;
  if (CompactResourceImage(in, &compact)) {
    facts->has_version = ReadFixedVersion(compact, &facts->product_version, &facts->file_version);
  }
  return "";
}

std::string FormatVersion(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF),
                static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

std::string FormatFileTime(uint64_t filetime) {
  if (filetime == 0) return "-";
  const int64_t unix_seconds =
      static_cast<int64_t>(filetime / 10000000u) - static_cast<int64_t>(kUnixEpoch);
  // Civil date from days since 1970-01-01 (proleptic Gregorian), without the C library's time zone.
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  const int64_t seconds_of_day = unix_seconds - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02d:%02d:%02d UTC",
                year, month, day, static_cast<int>(seconds_of_day / 3600),
                static_cast<int>(seconds_of_day / 60 % 60), static_cast<int>(seconds_of_day % 60));
  return text;
}

}  // namespace qmb::pack
