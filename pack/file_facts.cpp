// File facts for entry headers: times from the file system, versions from the version resource
// of a PE file, read through a compact copy of its headers and resource section.
#include "pack/file_facts.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "pack/le_bytes.h"
#include "pack/os.h"
#include "pack/pe_image.h"
#include "pack/problem.h"
#include "pack/version_resource.h"

namespace qmb::pack {
namespace fs = std::filesystem;
namespace {

constexpr size_t kHeadBytes = 64 * 1024;              // where the section table must end
constexpr uint32_t kMaxResourceSection = 256u << 20;  // larger resource sections are not read
constexpr uint32_t kFixedSignature = 0xFEEF04BDu;
constexpr uint64_t kUnixEpoch = 11644473600ull;  // seconds from 1601-01-01 to 1970-01-01

bool ReadRange(std::ifstream& in, uint64_t offset, size_t size, std::vector<uint8_t>* bytes) {
  bytes->resize(size);
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
  bytes->resize(static_cast<size_t>(in.gcount()));
  return bytes->size() == size;
}

// The file's headers with its resource section behind them, the section table changed so that
// only that section has raw data, at its new place: enough for the version resource readers.
bool CompactResourceImage(std::ifstream& in, uint64_t file_size, std::vector<uint8_t>* compact) {
  std::vector<uint8_t> head;
  ReadRange(in, 0, static_cast<size_t>(std::min<uint64_t>(file_size, kHeadBytes)), &head);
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
  if (!ReadRange(in, holder->pointer_to_raw_data, holder->size_of_raw_data, &section)) return false;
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

// Creation and last-write time from the file system.
std::string ReadTimes(const std::string& path, FileFacts* facts) {
  const std::string reason =
      os::ReadFileTimes(path, &facts->creation_time, &facts->last_write_time);
  return reason.empty() ? "" : Describe(path, "cannot read its times: " + reason);
}

}  // namespace

std::string ReadFileFacts(const std::string& path, FileFacts* facts) {
  *facts = FileFacts{};
  std::error_code error;
  const fs::path file = fs::u8path(path);
  const fs::file_status status = fs::status(file, error);
  if (error || !fs::exists(status)) return Describe(path, "no such file");
  if (!fs::is_regular_file(status)) return Describe(path, "not a regular file");
  facts->size = fs::file_size(file, error);
  if (error) return Describe(path, "cannot read: " + error.message());
  std::ifstream in(file, std::ios::binary);
  if (!in) return Describe(path, std::string("cannot read: ") + std::strerror(errno));
  std::string problem = ReadTimes(path, facts);
  if (!problem.empty()) return problem;
  std::vector<uint8_t> compact;
  if (CompactResourceImage(in, facts->size, &compact)) {
    facts->has_version = ReadFixedVersion(compact, &facts->product_version, &facts->file_version);
  }
  return "";
}

bool ReadFixedVersion(const std::vector<uint8_t>& file, uint64_t* product_version,
                      uint64_t* file_version) {
  *product_version = 0;
  *file_version = 0;
  std::vector<VersionNode> nodes;
  if (!ReadVersionNodes(file, &nodes).empty() || nodes.empty()) return false;
  const VersionNode& root = nodes.front();
  // VS_FIXEDFILEINFO: signature, structure version, file version MS and LS, product version MS
  // and LS, then flags and the rest.
  if (root.value_length < 52 || root.value_room < 52) return false;
  const size_t v = root.value_offset;
  if (Le32(file, v) != kFixedSignature) return false;
  *file_version = (static_cast<uint64_t>(Le32(file, v + 8)) << 32) | Le32(file, v + 12);
  *product_version = (static_cast<uint64_t>(Le32(file, v + 16)) << 32) | Le32(file, v + 20);
  return true;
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
