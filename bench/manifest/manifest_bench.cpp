// Parses a generated 4 MiB component list with ParseWithOptions and the same
// bytes with a bare pugixml load, and reports what the model costs on top of
// the reader and how much memory a parse needs at its peak.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/listgen.hpp"
#include "manifest/manifest.hpp"
#include "testsupport/stats.hpp"

namespace {

using mw::testing::Median;

// Heap accounting for both our allocations (operator new) and pugixml's
// (its memory management functions), so the peak covers the whole parse.
// Counting is switched on only for the memory round, so that the timed
// rounds pay nothing for it.
std::atomic<bool> gCount{false};
std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

void* trackedAlloc(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (p == nullptr) return nullptr;
  *p = n;
  if (!gCount.load(std::memory_order_relaxed)) {
    *p = 0;  // freed without counting
    return reinterpret_cast<char*>(p) + 16;
  }
  size_t live = gLive.fetch_add(n) + n;
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return reinterpret_cast<char*>(p) + 16;
}

void trackedFree(void* q) {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - 16);
  if (*p != 0) gLive.fetch_sub(*p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = trackedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { trackedFree(p); }
void operator delete[](void* p) noexcept { trackedFree(p); }
void operator delete(void* p, size_t) noexcept { trackedFree(p); }
void operator delete[](void* p, size_t) noexcept { trackedFree(p); }

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  if (rounds < 1) rounds = 1;
  pugi::set_memory_management_functions(trackedAlloc, trackedFree);

  std::vector<std::string> ids;
  const std::string doc = mw::bench::generateList({}, &ids);
  const size_t count = ids.size();
  constexpr unsigned kFlags = pugi::parse_default & ~pugi::parse_wconv_attribute;

  // Check once that the list is what we think it is.
  {
    auto r = mw::manifest::ParseWithOptions(doc);
    if (!r) {
      std::fprintf(stderr, "manifest: generated list does not parse: %s\n", r.error().Text().c_str());
      return 1;
    }
    if ((*r)->Components.size() != count) {
      std::fprintf(stderr, "manifest: expected %zu components, got %zu\n", count, (*r)->Components.size());
      return 1;
    }
  }

  // Peak heap of one parse, the result included.
  size_t peak = 0;
  {
    gLive.store(0);
    gPeak.store(0);
    gCount.store(true);
    {
      auto r = mw::manifest::ParseWithOptions(std::string_view(doc));
      if (!r) return 1;
    }
    gCount.store(false);
    peak = gPeak.load();
  }

  std::vector<double> parse, bare;
  for (int i = 0; i < rounds; ++i) {
    {
      auto t0 = std::chrono::steady_clock::now();
      auto r = mw::manifest::ParseWithOptions(std::string_view(doc));
      parse.push_back(msSince(t0));
      if (!r) return 1;
    }
    {
      auto t0 = std::chrono::steady_clock::now();
      pugi::xml_document d;
      pugi::xml_parse_result res = d.load_buffer(doc.data(), doc.size(), kFlags, pugi::encoding_utf8);
      bare.push_back(msSince(t0));
      if (!res) return 1;
    }
  }
  double p = Median(parse), b = Median(bare);
  double ratio = p / b;
  double memFactor = double(peak) / double(doc.size());
  std::printf("list: %zu bytes, %zu components, %d rounds (medians)\n", doc.size(), count, rounds);
  std::printf("peak heap during a parse: %zu bytes, %.2f times the list (goal below 10): %s\n", peak, memFactor,
              memFactor < 10 ? "met" : "MISSED");
  std::printf("overhead ratio goal below 1.5: %s\n", ratio < 1.5 ? "met" : "MISSED");
  std::printf("manifest: parse %.2f ms, bare reader %.2f ms, overhead ratio %.2f\n", p, b, ratio);
  return 0;
}
