#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace mw::platform {

Prefault::Prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || n == 0) return;
  // Whole pages inside the range only: a page it shares with something else
  // is that one's to fault.
  const auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (begin >= end) return;
  worker_ = std::jthread([begin, end] {
    // In steps, so the writer, which starts at the front too, soon finds
    // pages ready; the first failure (no such advice here, or the memory
    // gone) ends it.
    constexpr uintptr_t kStep = 256 << 10;
    for (uintptr_t a = begin; a < end; a += kStep) {
      if (::madvise(reinterpret_cast<void*>(a), std::min(kStep, end - a), MADV_POPULATE_WRITE) != 0) return;
    }
  });
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace mw::platform
