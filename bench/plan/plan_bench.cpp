// Planner speed on large generated lists: UpdateAll together with a cascading
// removal of a component that many others need, at 10,000 and 20,000
// components. Prints the time of each size and their ratio; a ratio near 2
// means no step of the planner grows faster than the list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "plan/plan.hpp"

namespace {

using mw::manifest::Component;
using mw::manifest::Manifest;
using mw::plan::Records;

struct Generated {
  std::unique_ptr<Manifest> m;
  Records records;
  std::string widelyUsed;
};

// A random dependency DAG in a random document order (so dependents often
// stand before their dependencies), about half of it installed.
Generated generate(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Generated g;
  g.m = std::make_unique<Manifest>();
  Manifest& m = *g.m;

  // Topological rank t: dependencies have a lower rank. Component 0 is the
  // widely used one; the odd ranks form the family that may need it (directly
  // or through each other), the even ranks never do, so the cascade removes
  // about half of what is installed and UpdateAll renews the other half.
  std::vector<std::string> id(n);
  std::vector<std::vector<int>> deps(n);
  std::vector<char> needsW(n, 0);
  for (int t = 0; t < n; ++t) {
    bool core = t > 0 && t % 500 == 0;  // a few required components with no dependencies
    id[t] = (core ? "core-c" : "pkg-c") + std::to_string(t);
    if (t == 0 || core) continue;
    int k = static_cast<int>(rng() % 4);
    for (int j = 0; j < k && t > 2; ++j) {
      // Mostly near ones, some far back, always of the same family.
      int back = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % t) : 1 + static_cast<int>(rng() % 64);
      int d = std::max(1, t - back);
      if ((d & 1) != (t & 1)) d = d > 1 ? d - 1 : d + 1;
      if (d >= t || d == 0 || id[d].starts_with("core-")) continue;
      deps[t].push_back(d);
    }
    if ((t & 1) && rng() % 10 < 3) deps[t].push_back(0);
    for (int d : deps[t]) needsW[t] = needsW[t] || d == 0 || needsW[d];
  }

  std::vector<int> doc(n);
  std::iota(doc.begin(), doc.end(), 0);
  std::shuffle(doc.begin(), doc.end(), rng);
  auto& pkg = m.Categories["pkg"];
  pkg.ID = pkg.LocalID = "pkg";
  auto& core = m.Categories["core"];
  core.ID = core.LocalID = "core";
  core.Required = true;
  m.Roots = {&core, &pkg};
  for (int t : doc) {
    Component& c = m.Components[m.Keep(id[t])];
    c.ID = m.Keep(id[t]);
    c.LocalID = c.ID.substr(c.ID.find('-') + 1);
    c.Hash = "0000abcd";
    c.DownloadSize = 1000 + t;
    c.InstallSize = 3000 + t;
    std::vector<std::string> ds;
    for (int d : deps[t]) ds.push_back(id[d]);
    c.Depends = m.Keep(ds);
    c.Required = id[t].starts_with("core-");
    m.Categories[c.Required ? "core" : "pkg"].Items.push_back({nullptr, &c});
    m.Order.push_back(c.ID);
  }

  // Installed: about half, picked at random (missing dependencies are added
  // by the plan); a fifth of those that do not need the widely used component
  // are outdated.
  for (int t = 0; t < n; ++t) {
    if (id[t].starts_with("core-")) continue;
    if (t != 0 && rng() % 2) continue;
    mw::state::Record r;
    r.ID = id[t];
    r.Hash = (!needsW[t] && t != 0 && rng() % 5 == 0) ? "00000000" : "0000abcd";
    r.InstallSize = 3000 + t;
    for (int d : deps[t]) r.Depends.push_back(id[d]);
    r.Files = {"Data/" + id[t] + "/a.dat", "Data/" + id[t] + "/b.dat"};
    g.records.emplace(r.ID, std::move(r));
  }
  g.widelyUsed = id[0];
  return g;
}

struct Case {
  int n;
  Generated g;
  mw::plan::Request req;
  double best = 1e300;
};

Case makeCase(int n) {
  Case c{n, generate(n, 20261221u + static_cast<unsigned>(n)), {}};
  c.req.UpdateAll = true;
  c.req.Remove = {c.g.widelyUsed};
  c.req.CascadeRemove = true;
  c.req.AutoDeps = true;
  return c;
}

// One timed plan; the best of many runs counts, so other load on the machine
// does not decide the ratio.
void timeOnce(Case& c, bool report) {
  auto t0 = std::chrono::steady_clock::now();
  auto p = mw::plan::Resolve(c.g.m.get(), c.g.records, c.req);
  auto t1 = std::chrono::steady_clock::now();
  if (!p) {
    std::fprintf(stderr, "plan bench: %d components: %s\n", c.n, p.error().Text().c_str());
    std::exit(1);
  }
  c.best = std::min(c.best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  if (report) {
    std::printf("plan: %d components, %zu installed: install %zu, update %zu, remove %zu (%zu added) in %.2f ms\n",
                c.n, c.g.records.size(), p->Install.size(), p->Update.size(), p->Remove.size(),
                p->AddedDeps.size() + p->AddedDependents.size(), c.best);
  }
}

}  // namespace

int main() {
  Case small = makeCase(10000);
  Case large = makeCase(20000);
  // Alternate the sizes so both see the same conditions.
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    timeOnce(small, false);
    timeOnce(large, false);
  }
  timeOnce(small, true);
  timeOnce(large, true);
  std::printf("plan: 10k %.2f ms, 20k %.2f ms, growth %.2f\n", small.best, large.best, large.best / small.best);
  return 0;
}
