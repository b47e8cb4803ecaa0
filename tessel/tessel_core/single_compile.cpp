#include "tessel/tessel_core/tessel_core.h"

#include <atomic>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#endif

namespace tessel::core {

namespace {

std::atomic<bool> single_compile{false};

// The heap backed by huge pages: a large compile touches much fresh memory, one page fault per
// 4 KiB otherwise. Only its first 256 MiB: every model of 10^5 columns fits, and past a few
// hundred megabytes huge pages were measured to cost more than they save, often seconds more
// where the host takes free memory back (a compile of 10^6 rows: 8 s with 256 MiB of them,
// 16 to 21 s with 1 GiB).
void use_huge_page_heap() {
#if defined(__linux__) && defined(__GLIBC__)
  {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(f, mode);
    if (mode.empty() || mode.find("[never]") != std::string::npos) return;
  }
  constexpr size_t kBlock = size_t{16} << 20;
  constexpr size_t kBlocks = 16;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Blocks below the mmap threshold come from the heap, which grows by their sum; the trim
  // threshold keeps it grown once they are freed, so later allocations are carved from it.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0 || mallopt(M_TRIM_THRESHOLD, INT_MAX) == 0) return;
  const auto low = reinterpret_cast<uintptr_t>(sbrk(0));
  void* blocks[kBlocks];
  size_t n = 0;
  while (n < kBlocks && (blocks[n] = std::malloc(kBlock)) != nullptr) ++n;
  const auto high = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t begin = (low + kHuge - 1) & ~(kHuge - 1);
  if (high > begin) madvise(reinterpret_cast<void*>(begin), high - begin, MADV_HUGEPAGE);
  while (n > 0) std::free(blocks[--n]);
#endif
}

}  // namespace

void prepare_single_compile_process() {
  if (single_compile.exchange(true)) return;
  use_huge_page_heap();
  pool_sequence_objects();
}

bool is_single_compile_process() { return single_compile.load(); }

}  // namespace tessel::core
