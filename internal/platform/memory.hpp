// Memory that is about to be written: its pages faulted in ahead of the writer.
#pragma once

#include <cstddef>
#include <thread>

namespace mw::platform {

// Faults in the pages of [p, p + n) on a thread of its own, front to back,
// without changing a byte, so that a writer filling the range meanwhile (a
// download, at network speed) mostly finds its pages ready instead of
// stopping at each one. Waits for that thread when destroyed. Where the
// system cannot fault in ahead, it does nothing. The memory must stay
// allocated while this lives; if it is freed early the faulting stops at
// the hole and no byte changes either way.
class Prefault {
 public:
  Prefault(void* p, size_t n);
  ~Prefault() = default;  // the thread is joined
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  std::jthread worker_;
};

}  // namespace mw::platform
