// What the fuzz targets share: a check that names what failed, the process's scratch folder, the
// host layer switched to fuzzing mode, and a snapshot of what the host layer holds (handles, heap
// blocks, mapped views) to show that a call gave back everything it took.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : qmbfuzz::CheckFailed(__FILE__, __LINE__, #condition))

namespace qmbfuzz {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);

constexpr size_t kNoHeapLimit = static_cast<size_t>(-1);

// Once per process: the host layer's call log off (it would grow with every call of every input)
// and HeapAlloc refusing blocks above `heap_block_limit` bytes, as a machine short of memory does.
void SetUp(size_t heap_block_limit);

// A folder of this process's own, made on first use and removed at exit.
const std::string& ScratchDir();

// The host layer's open handles, live heap blocks and mapped views.
struct HostHoldings {
  size_t handles = 0;
  size_t blocks = 0;
  size_t views = 0;
  static HostHoldings Now();
  bool operator==(const HostHoldings& o) const {
    return handles == o.handles && blocks == o.blocks && views == o.views;
  }
};

}  // namespace qmbfuzz
