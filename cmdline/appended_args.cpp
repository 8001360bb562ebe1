// GetAppendedArguments: the tail window of the executable file through a read-only mapping, and
// the scan for the appended argument block inside it.
#include "cmdline/appended_args.h"

#include "base/bytes.h"

namespace {

constexpr ULONGLONG kWindowGranularity = 65536;
constexpr DWORD kMaxTextBytes = 0x3FFFFFFFu;

WCHAR* ConvertEightBit(const BYTE* text, DWORD length, UINT code_page) {
  WCHAR* result = static_cast<WCHAR*>(MemAlloc(2 * length + 2));
  if (result == nullptr) return nullptr;
  const int units = MultiByteToWideChar(code_page, 0, reinterpret_cast<LPCSTR>(text),
                                        static_cast<int>(length), result, static_cast<int>(length));
  result[units > 0 ? units : 0] = 0;
  return result;
}

// The UTF-16 text may stand at an odd address (the file's size may be odd), so the units are
// copied as bytes; the block is zeroed, so the terminator is already in place.
WCHAR* CopyUnits(const BYTE* text, DWORD units) {
  WCHAR* result = static_cast<WCHAR*>(MemAlloc(2 * units + 2));
  if (result == nullptr) return nullptr;
  BytesCopy(result, text, 2 * static_cast<size_t>(units));
  result[units] = 0;
  return result;
}

WORD UnitAt(const BYTE* b, size_t at) { return static_cast<WORD>(b[at] | (b[at + 1] << 8)); }

}  // namespace

WCHAR* ScanAppendedBlock(const BYTE* start, const BYTE* end) {
  if (start == nullptr || end < start) return nullptr;
  const BYTE* b = start;
  const size_t size = static_cast<size_t>(end - start);

  // 8-bit form: p is the text start, the opening marker the two bytes before it.
  if (size >= 2 && b[size - 2] == 0x7C && b[size - 1] == 0x3E) {
    size_t p = size - 2;
    while (p > 2 && !(b[p - 1] == 0x7C && b[p - 2] == 0x3C)) --p;
    if (p <= 2) return nullptr;
    const size_t length = (size - 2) - p;
    if (length > kMaxTextBytes) return nullptr;
    const bool utf8 = p > 5 && b[p - 5] == 0xEF && b[p - 4] == 0xBB && b[p - 3] == 0xBF;
    return ConvertEightBit(b + p, static_cast<DWORD>(length), utf8 ? CP_UTF8 : CP_ACP);
  }

  // UTF-16 form: q steps back two bytes at a time, staying at an even distance from the end.
  if (size >= 4 && b[size - 4] == 0x7C && b[size - 3] == 0x00 && b[size - 2] == 0x3E &&
      b[size - 1] == 0x00) {
    size_t q = size - 4;
    while (q > 4 && !(UnitAt(b, q - 2) == 0x007C && UnitAt(b, q - 4) == 0x003C)) q -= 2;
    if (q <= 4) return nullptr;
    const size_t bytes = (size - 4) - q;
    if (bytes > kMaxTextBytes) return nullptr;
    return CopyUnits(b + q, static_cast<DWORD>(bytes / 2));
  }
  return nullptr;
}

WCHAR* GetAppendedArguments(LPCWSTR module_path) {
  HANDLE file = CreateFileW(module_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  DWORD size_high = 0;
  const DWORD size_low = GetFileSize(file, &size_high);
  const ULONGLONG size = (static_cast<ULONGLONG>(size_high) << 32) | size_low;
  // The window is at least the last 65,536 bytes: a shorter file has none and yields no block.
  if (size < kWindowGranularity) {
    CloseHandle(file);
    return nullptr;
  }
  const ULONGLONG offset = (size - kWindowGranularity) & ~(kWindowGranularity - 1);
  const DWORD length = static_cast<DWORD>(size - offset);

  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  CloseHandle(file);
  if (mapping == nullptr) return nullptr;
  const BYTE* view = static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ,
                                                            static_cast<DWORD>(offset >> 32),
                                                            static_cast<DWORD>(offset), length));
  CloseHandle(mapping);
  if (view == nullptr) return nullptr;
  WCHAR* result = ScanAppendedBlock(view, view + length);
  UnmapViewOfFile(view);
  return result;
}
