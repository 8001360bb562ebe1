// Host Win32 layer: the host's own version.dll. GetFileVersionInfoSizeW and GetFileVersionInfoW
// read the version resource (type 16, name 1) out of a PE file's resource section;
// VerQueryValueW walks the block as Windows presents it. Every field comes from the file through
// bounds-checked little-endian reads, so a damaged file yields "no version information", never a
// read outside what was read from it.
//
// Presentation as on Windows: the size reported is twice the resource plus 4 bytes, the block is
// the resource followed by "FE2X"; a query path is a list of keys separated by backslashes
// (empty parts skipped, ASCII case ignored); a value is returned with the node's own
// wValueLength: bytes for binary values such as "\VarFileInfo\Translation", characters for
// strings, as the resource compiler wrote it (for a NUL-padded slot, the whole slot).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal.h"
#include "state.h"

namespace {

constexpr DWORD kResourceTypeVersion = 16;
constexpr DWORD kVersionInfoId = 1;
constexpr uint64_t kMaxSectionBytes = 64u << 20;  // resource sections beyond this are not read
constexpr int kMaxDirectoryEntries = 4096;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A read-only file read at explicit offsets.
class File {
 public:
  explicit File(const std::string& path) {
    std::string host = path;
    for (char& c : host) {
      if (c == '\\') c = '/';
    }
    fd_ = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = qmbplat::Win32ErrorFromErrno(errno);
      return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = ERROR_ACCESS_DENIED;
      return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  DWORD error() const { return error_; }

  // Reads `count` bytes at `offset`; false if they do not all lie in the file.
  bool Read(uint64_t offset, size_t count, std::vector<uint8_t>* out) const {
    if (error_ != 0 || offset > size_ || count > size_ - offset) return false;
    out->resize(count);
    size_t done = 0;
    while (done < count) {
      const ssize_t n =
          pread(fd_, out->data() + done, count - done, static_cast<off_t>(offset + done));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  DWORD error_ = 0;
};

struct Section {
  uint32_t virtual_address;
  uint32_t raw_size;
  uint32_t raw_pointer;
};

bool RvaToOffset(const std::vector<Section>& sections, uint32_t rva, uint64_t* offset) {
  for (const Section& s : sections) {
    if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
      *offset = static_cast<uint64_t>(s.raw_pointer) + (rva - s.virtual_address);
      return true;
    }
  }
  return false;
}

// The entry of resource directory `dir` (an offset into `res`) with numeric id `id`, or the first
// entry when `id` is kAnyId. Returns the entry's OffsetToData field through `target`.
constexpr uint32_t kAnyId = 0xFFFFFFFFu;
bool FindEntry(const std::vector<uint8_t>& res, size_t dir, uint32_t id, uint32_t* target) {
  if (dir > res.size() || res.size() - dir < 16) return false;
  const unsigned named = Le16(&res[dir + 12]);
  const unsigned ids = Le16(&res[dir + 14]);
  const unsigned total = named + ids;
  if (total > kMaxDirectoryEntries || (res.size() - dir - 16) / 8 < total) return false;
  for (unsigned i = id == kAnyId ? 0 : named; i < total; ++i) {
    const uint8_t* e = &res[dir + 16 + 8 * static_cast<size_t>(i)];
    if (id == kAnyId || Le32(e) == id) {
      *target = Le32(e + 4);
      return true;
    }
  }
  return false;
}

bool Subdirectory(uint32_t target, size_t* dir) {
  if ((target & 0x80000000u) == 0) return false;
  *dir = target & 0x7FFFFFFFu;
  return true;
}

// Reads the version resource of the PE file at `path` into `data`. On failure returns false with
// the error for GetLastError.
bool ReadVersionResource(LPCWSTR path, std::vector<uint8_t>* data, DWORD* error) {
  *error = ERROR_RESOURCE_DATA_NOT_FOUND;
  if (path == nullptr || path[0] == 0) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  File file(qmbplat::Utf8FromWide(path));
  if (file.error() != 0) {
    *error = file.error();
    return false;
  }
  std::vector<uint8_t> b;
  if (!file.Read(0, 64, &b) || Le16(&b[0]) != 0x5A4D) return false;
  const uint32_t pe = Le32(&b[0x3C]);
  if (!file.Read(pe, 24, &b) || Le32(&b[0]) != 0x00004550) return false;
  const unsigned section_count = Le16(&b[6]);
  const unsigned optional_size = Le16(&b[20]);
  const uint64_t optional = static_cast<uint64_t>(pe) + 24;
  if (!file.Read(optional, optional_size, &b) || optional_size < 2) return false;
  size_t dirs;
  switch (Le16(&b[0])) {
    case 0x10B:
      dirs = 96;
      break;  // PE32
    case 0x20B:
      dirs = 112;
      break;  // PE32+
    default:
      return false;
  }
  if (optional_size < dirs || Le32(&b[dirs - 4]) < 3 || optional_size - dirs < 24) return false;
  const uint32_t res_rva = Le32(&b[dirs + 16]);
  const uint32_t res_size = Le32(&b[dirs + 20]);
  if (res_rva == 0 || res_size == 0) return false;

  std::vector<Section> sections;
  if (!file.Read(optional + optional_size, 40 * static_cast<size_t>(section_count), &b))
    return false;
  for (unsigned i = 0; i < section_count; ++i) {
    const uint8_t* h = &b[40 * static_cast<size_t>(i)];
    sections.push_back({Le32(h + 12), Le32(h + 16), Le32(h + 20)});
  }
  const Section* home = nullptr;
  for (const Section& s : sections) {
    if (res_rva >= s.virtual_address && res_rva - s.virtual_address < s.raw_size) home = &s;
  }
  if (home == nullptr || home->raw_size > kMaxSectionBytes) return false;
  // The directory's offsets count from its root, which need not open the section.
  std::vector<uint8_t> section;
  const uint32_t root = res_rva - home->virtual_address;
  if (!file.Read(home->raw_pointer + static_cast<uint64_t>(root), home->raw_size - root,
                 &section)) {
    return false;
  }
  uint32_t target = 0;
  size_t dir = 0;
  if (!FindEntry(section, 0, kResourceTypeVersion, &target) || !Subdirectory(target, &dir))
    return false;
  if (!FindEntry(section, dir, kVersionInfoId, &target) || !Subdirectory(target, &dir))
    return false;
  // Languages: neutral first, then US English, then whatever comes first.
  if (!FindEntry(section, dir, 0x0000, &target) && !FindEntry(section, dir, 0x0409, &target) &&
      !FindEntry(section, dir, kAnyId, &target)) {
    return false;
  }
  if ((target & 0x80000000u) != 0 || target > section.size() || section.size() - target < 16) {
    return false;
  }
  const uint32_t data_rva = Le32(&section[target]);
  const uint32_t data_size = Le32(&section[target + 4]);
  uint64_t data_offset = 0;
  if (data_size == 0 || data_size > kMaxSectionBytes ||
      !RvaToOffset(sections, data_rva, &data_offset) || !file.Read(data_offset, data_size, data)) {
    return false;
  }
  return true;
}

DWORD HostGetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  if (qmbplat::Enter(qmbplat::Call::GetFileVersionInfoSizeW, qmbplat::Utf8FromWide(path))) return 0;
  std::vector<uint8_t> data;
  DWORD error = 0;
  if (!ReadVersionResource(path, &data, &error)) {
    SetLastError(error);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(data.size() * 2 + 4);
}

BOOL HostGetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID block) {
  if (qmbplat::Enter(qmbplat::Call::GetFileVersionInfoW, qmbplat::Utf8FromWide(path))) return FALSE;
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::vector<uint8_t> data;
  DWORD error = 0;
  if (!ReadVersionResource(path, &data, &error)) {
    SetLastError(error);
    return FALSE;
  }
  uint8_t* out = static_cast<uint8_t*>(block);
  const size_t copied = data.size() < size ? data.size() : size;
  for (size_t i = 0; i < copied; ++i) out[i] = data[i];
  const size_t length = data.size() >= 2 ? Le16(data.data()) : 0;
  if (length + 4 <= size) {
    out[length] = 'F';
    out[length + 1] = 'E';
    out[length + 2] = '2';
    out[length + 3] = 'X';
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// One node of the block: [start, end) within the root's wLength; key and value positions.
struct Node {
  size_t start = 0;
  size_t end = 0;
  uint16_t value_length = 0;
  uint16_t type = 0;
  size_t key = 0;         // offset of the key's first character
  size_t key_length = 0;  // characters before its NUL
  size_t value = 0;       // offset of the value (aligned behind the key)
  size_t children = 0;    // offset of the first child
};

size_t Align4(size_t base, size_t at) { return base + ((at - base + 3) & ~static_cast<size_t>(3)); }

// Reads the node at `start`; `limit` is where its parent (or the block) ends.
bool ReadNode(const uint8_t* block, size_t start, size_t limit, Node* node) {
  if (start > limit || limit - start < 6) return false;
  const size_t length = Le16(block + start);
  if (length < 6 || length > limit - start) return false;
  node->start = start;
  node->end = start + length;
  node->value_length = Le16(block + start + 2);
  node->type = Le16(block + start + 4);
  node->key = start + 6;
  size_t at = node->key;
  for (;;) {
    if (node->end - at < 2) return false;  // the key must end inside the node
    if (Le16(block + at) == 0) break;
    at += 2;
  }
  node->key_length = (at - node->key) / 2;
  node->value = Align4(start, at + 2);
  const size_t value_bytes = static_cast<size_t>(node->value_length) * (node->type != 0 ? 2 : 1);
  node->children = Align4(start, node->value + value_bytes);
  return true;
}

WCHAR Lower(WCHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

bool KeyEquals(const uint8_t* block, const Node& node, LPCWSTR part, size_t length) {
  if (node.key_length != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(Le16(block + node.key + 2 * i)) != Lower(part[i])) return false;
  }
  return true;
}

BOOL HostVerQueryValueW(LPCVOID block_pointer, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  if (qmbplat::Enter(qmbplat::Call::VerQueryValueW, qmbplat::Utf8FromWide(sub_block))) return FALSE;
  if (block_pointer == nullptr) return FALSE;
  const uint8_t* block = static_cast<const uint8_t*>(block_pointer);
  if (sub_block == nullptr || sub_block[0] == 0) sub_block = u"\\";
  Node node;
  const size_t root_length = Le16(block);
  bool found = ReadNode(block, 0, root_length, &node);
  for (LPCWSTR part = sub_block; found && *part != 0;) {
    if (*part == '\\') {
      ++part;
      continue;
    }
    size_t n = 0;
    while (part[n] != 0 && part[n] != '\\') ++n;
    // The children of `node`, in order, up to its end; a child of length 0 ends the search.
    found = false;
    Node child;
    for (size_t at = node.children; at < node.end && ReadNode(block, at, node.end, &child);
         at = Align4(child.start, child.end)) {
      if (KeyEquals(block, child, part, n)) {
        found = true;
        break;
      }
    }
    node = child;
    part += n;
  }
  if (!found) {
    if (length != nullptr) *length = 0;
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (buffer != nullptr) *buffer = const_cast<uint8_t*>(block + node.value);
  if (length != nullptr) *length = node.value_length;
  return TRUE;
}

}  // namespace

namespace qmbplat {

template <typename Function>
FARPROC AsExport(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

const ModuleExports& VersionDllExports() {
  static const ModuleExports* exports = new ModuleExports{
      {"GetFileVersionInfoSizeW", AsExport(&HostGetFileVersionInfoSizeW)},
      {"GetFileVersionInfoW", AsExport(&HostGetFileVersionInfoW)},
      {"VerQueryValueW", AsExport(&HostVerQueryValueW)},
  };
  return *exports;
}

}  // namespace qmbplat
