// Host Win32 layer: read-only file mappings over mmap. A mapping keeps its own descriptor, so
// the file handle may be closed right after CreateFileMappingW; a view keeps its pages, so the
// mapping handle may be closed right after MapViewOfFile. Windows rules kept here: an empty file
// cannot be mapped, view offsets are multiples of the allocation granularity (65,536), and a
// view must lie inside the mapping.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "internal.h"
#include "state.h"

namespace {

constexpr DWORD kErrorFileInvalid = 1006;
constexpr DWORD kErrorMappedAlignment = 1132;
constexpr DWORD kErrorInvalidAddress = 487;
constexpr uint64_t kGranularity = 65536;

struct MappingObject : qmbplat::Object {
  int fd = -1;
  uint64_t size = 0;
  ~MappingObject() override {
    if (fd >= 0) close(fd);
  }
};

struct Views {
  std::mutex lock;
  std::map<const void*, size_t> lengths;  // base address -> mapped length
};

Views& AllViews() {
  static Views* views = new Views;
  return *views;
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD max_size_high,
                          DWORD max_size_low, LPCWSTR name) {
  const uint64_t max_size = (static_cast<uint64_t>(max_size_high) << 32) | max_size_low;
  if (qmbplat::Enter(qmbplat::Call::CreateFileMappingW, Hex(protect) + " " + Hex(max_size)))
    return nullptr;
  const int fd = qmbplat::FileDescriptor(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (protect != PAGE_READONLY || name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only what the core asks for
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    return nullptr;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (max_size == 0 && file_size == 0) {
    SetLastError(kErrorFileInvalid);
    return nullptr;
  }
  if (max_size > file_size) {
    SetLastError(ERROR_ACCESS_DENIED);  // a read-only mapping cannot grow the file
    return nullptr;
  }
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    qmbplat::SetErrorFromErrno(errno);
    return nullptr;
  }
  MappingObject* mapping = new MappingObject;
  mapping->fd = own;
  mapping->size = max_size == 0 ? file_size : max_size;
  SetLastError(ERROR_SUCCESS);
  return qmbplat::HandleAdd(mapping);
}

LPVOID MapViewOfFile(HANDLE handle, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
  const uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  if (qmbplat::Enter(qmbplat::Call::MapViewOfFile, Hex(offset) + " " + Hex(bytes))) return nullptr;
  MappingObject* mapping = qmbplat::HandleAs<MappingObject>(handle);
  if (mapping == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (access != FILE_MAP_READ) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (offset % kGranularity != 0) {
    SetLastError(kErrorMappedAlignment);
    return nullptr;
  }
  if (offset >= mapping->size || (bytes != 0 && bytes > mapping->size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const size_t length = bytes != 0 ? bytes : static_cast<size_t>(mapping->size - offset);
  void* view =
      mmap(nullptr, length, PROT_READ, MAP_SHARED, mapping->fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    qmbplat::SetErrorFromErrno(errno);
    return nullptr;
  }
  Views& views = AllViews();
  std::lock_guard<std::mutex> guard(views.lock);
  views.lengths[view] = length;
  return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
  if (qmbplat::Enter(qmbplat::Call::UnmapViewOfFile, "")) return FALSE;
  Views& views = AllViews();
  std::lock_guard<std::mutex> guard(views.lock);
  auto it = views.lengths.find(view);
  if (it == views.lengths.end()) {
    SetLastError(kErrorInvalidAddress);
    return FALSE;
  }
  munmap(const_cast<void*>(it->first), it->second);
  views.lengths.erase(it);
  return TRUE;
}

namespace qmbplat {

size_t MappedViewCount() {
  Views& views = AllViews();
  std::lock_guard<std::mutex> guard(views.lock);
  return views.lengths.size();
}

}  // namespace qmbplat
