// Host Win32 layer: GetSystemDirectoryW, a fixed text until the test controls set another.
#include <mutex>

#include "internal.h"
#include "state.h"

namespace qmbplat {

std::u16string SystemDirectory() {
  SystemState& s = System();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.system_directory;
}

}  // namespace qmbplat

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  if (qmbplat::Enter(qmbplat::Call::GetSystemDirectoryW, std::to_string(size))) return 0;
  const std::u16string directory = qmbplat::SystemDirectory();
  const UINT length = static_cast<UINT>(directory.size());
  // Too small a buffer is left alone; the result is then the size needed, terminator included.
  if (buffer == nullptr || size <= length) return length + 1;
  for (UINT i = 0; i < length; ++i) buffer[i] = directory[i];
  buffer[length] = 0;
  return length;
}
