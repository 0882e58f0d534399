#include "plan/plan.hpp"


#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>
#include <queue>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/format.hpp"

namespace mw::plan {
namespace {

using manifest::Component;
using manifest::Manifest;
using state::Record;

base::Error refusal(std::string msg) {
  return base::Error::New(msg).WithPayload(Error{std::move(msg)});
}

// a - b, clamped like base::SatAdd.
int64_t satSub(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (b == std::numeric_limits<int64_t>::min()) return base::SatAdd(base::SatAdd(a, kMax), int64_t{1});
  return base::SatAdd(a, -b);
}

// "a", "b" in the %q form, joined by ", ".
std::string quote(const std::vector<std::string_view>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += base::Quote(ids[i]);
  }
  return out;
}

// IDs to numbers for the lookups of one call: open addressing in one flat
// array, because the node-per-entry hash map of the standard library spends
// most of a large plan's time on allocations and cache misses.
class IDTable {
 public:
  explicit IDTable(size_t most) {
    size_t n = 16;
    while (n < most * 2) n <<= 1;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
  }
  // The value slot of an ID, created with `fresh` when missing; second: it was missing.
  std::pair<int*, bool> insert(std::string_view id, int fresh) {
    const uint64_t h = hash(id);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.h = h;
        s.len = static_cast<uint32_t>(id.size());
        s.ptr = id.data();
        std::memcpy(s.head, id.data(), std::min(id.size(), sizeof s.head));
        s.value = fresh;
        return {&s.value, true};
      }
      if (s.matches(h, id)) return {&s.value, false};
    }
  }
  const int* find(std::string_view id) const {
    const uint64_t h = hash(id);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.matches(h, id)) return &s.value;
    }
  }
  int* find(std::string_view id) { return const_cast<int*>(std::as_const(*this).find(id)); }

 private:
  // The first bytes of the ID live in the slot, so most comparisons need no
  // second memory access.
  struct Slot {
    uint64_t h = 0;
    const char* ptr = nullptr;
    uint32_t len = 0;
    int value = 0;
    bool used = false;
    char head[31] = {};
    bool matches(uint64_t hh, std::string_view id) const {
      if (h != hh || len != id.size()) return false;
      size_t n = std::min(id.size(), sizeof head);
      if (std::memcmp(head, id.data(), n) != 0) return false;
      return n == id.size() || std::memcmp(ptr + n, id.data() + n, id.size() - n) == 0;
    }
  };
  static uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The list components and the recorded IDs, numbered once per call so that
// every later step works on dense numbers instead of hashing names: the list's
// components first, in document order, then the recorded IDs outside the list
// in bytewise order. Ascending numbers are thus exactly the `sorted` order.
struct Index {
  struct Node {
    std::string_view id;
    const Component* c = nullptr;  // null: recorded, not in the list
    const Record* r = nullptr;     // null: not installed (or its record is unreadable)
  };
  std::vector<Node> nodes;
  size_t listed = 0;  // nodes below this are list components
  IDTable byID;  // every node's ID; a value below 0 is no node
  // The dependencies of node k, as written (the component's, or the record's
  // for an ID outside the list), are depList[depStart[k] .. depStart[k+1]):
  // each its node, or -1 when it is no component of the list (for a listed
  // node) or not known at all (for an unlisted one).
  std::vector<int> depStart;
  std::vector<int> depList;

  Index(const Manifest& m, const Records& records) : byID(m.Components.size() + records.size()) {
    nodes.reserve(m.Components.size() + records.size());
    // First keyed by the component's place in the map, then renumbered in document order.
    std::vector<const Component*> inMap;
    inMap.reserve(m.Components.size());
    for (const auto& [id, c] : m.Components) {
      *byID.insert(c.ID, 0).first = -2 - static_cast<int>(inMap.size());
      inMap.push_back(&c);
    }
    for (std::string_view id : m.Order) {
      int* v = byID.find(id);
      if (!v || *v >= -1) continue;  // not in the map, or named twice (neither happens in a parsed list)
      const Component* c = inMap[-2 - *v];
      *v = static_cast<int>(nodes.size());
      nodes.push_back(Node{c->ID, c, nullptr});
    }
    listed = nodes.size();
    if (listed < inMap.size()) {
      for (const Component* c : inMap) {  // components missing from Order (none, normally) are no nodes
        int* v = byID.insert(c->ID, 0).first;
        if (*v < 0) *v = -1;
      }
    }
    for (const auto& [id, r] : records) {  // a std::map: bytewise order
      auto [v, fresh] = byID.insert(id, static_cast<int>(nodes.size()));
      if (!fresh && *v >= 0) {
        nodes[*v].r = &r;
        continue;
      }
      *v = static_cast<int>(nodes.size());
      nodes.push_back(Node{id, nullptr, &r});
    }
    depStart.reserve(nodes.size() + 1);
    for (const Node& n : nodes) {
      depStart.push_back(static_cast<int>(depList.size()));
      auto add = [&](std::string_view d) {
        int k = find(d);
        if (n.c && k >= static_cast<int>(listed)) k = -1;
        depList.push_back(k);
      };
      if (n.c) {
        for (std::string_view d : n.c->Depends) add(d);
      } else {
        for (const std::string& d : n.r->Depends) add(d);
      }
    }
    depStart.push_back(static_cast<int>(depList.size()));
  }

  std::span<const int> deps(int k) const {
    return std::span<const int>(depList).subspan(depStart[k], depStart[k + 1] - depStart[k]);
  }

  int find(std::string_view id) const {
    const int* v = byID.find(id);
    return v && *v >= 0 ? *v : -1;
  }
  bool isListed(int k) const { return k >= 0 && static_cast<size_t>(k) < listed; }

  Status status(int k) const {
    if (k < 0) return NotInstalled;
    const Node& n = nodes[k];
    if (n.c) {
      if (n.r) return (n.r->Hash == n.c->Hash || n.c->NeverOutdate) ? UpToDate : UpdateAvailable;
      return n.c->Required ? MissingRequired : NotInstalled;
    }
    return Obsolete;
  }
};

bool installed(Status s) { return s == UpToDate || s == UpdateAvailable || s == Obsolete; }

// A set of nodes: membership by flag, members in `sorted` order on demand.
class NodeSet {
 public:
  explicit NodeSet(size_t n) : in_(n, 0) {}
  bool has(int k) const { return k >= 0 && in_[k]; }
  void add(int k) {
    if (!in_[k]) {
      in_[k] = 1;
      members_.push_back(k);
    }
  }
  void erase(int k) {
    in_[k] = 0;  // members_ is filtered when read
  }
  std::vector<int> sorted() const {
    std::vector<int> out;
    out.reserve(members_.size());
    for (int k : members_) {
      if (in_[k]) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  std::vector<char> in_;
  std::vector<int> members_;  // every node ever added, maybe twice after an erase
};

class resolver {
 public:
  resolver(const Manifest& m, const Records& records, const Request& req)
      : m_(m),
        req_(req),
        ix_(m, records),
        requested_(req.Install.size() + req.Update.size() + req.Remove.size() + req.Reinstall.size()),
        install_(ix_.nodes.size()),
        remove_(ix_.nodes.size()) {}

  base::Result<Plan> run() {
    if (base::Error e = selectRequested()) return base::Fail(e);
    if (base::Error e = closeDeps()) return base::Fail(e);
    finish();
    return std::move(plan_);
  }

 private:
  std::string_view name(int k) const { return ix_.nodes[k].id; }

  // List component numbers sorted by ID, so the components under an ID are one range.
  const std::vector<int>& byName() {
    if (byName_.empty() && ix_.listed > 0) {
      byName_.resize(ix_.listed);
      std::iota(byName_.begin(), byName_.end(), 0);
      std::sort(byName_.begin(), byName_.end(), [&](int a, int b) { return name(a) < name(b); });
    }
    return byName_;
  }

  // The components an ID of the list names: itself, or everything under it
  // ("<id>-..."), in document order. A few IDs are cheapest by a pass over
  // the list; many share one sorted index.
  std::vector<int> under(std::string_view id) {
    std::vector<int> out;
    std::string prefix(id);
    prefix += '-';
    if (requested_ <= 16) {
      for (size_t k = 0; k < ix_.listed; ++k) {
        std::string_view n = name(static_cast<int>(k));
        if (n == id || n.starts_with(prefix)) out.push_back(static_cast<int>(k));
      }
      return out;
    }
    int self = ix_.find(id);
    if (ix_.isListed(self)) out.push_back(self);
    const auto& names = byName();
    auto it = std::lower_bound(names.begin(), names.end(), std::string_view(prefix),
                               [&](int k, std::string_view p) { return name(k) < p; });
    for (; it != names.end() && name(*it).starts_with(prefix); ++it) out.push_back(*it);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Requested IDs → nodes, each once at its first place; unknown IDs are
  // appended to `unknown`.
  std::vector<int> expand(const std::vector<std::string>& ids, bool allowRecorded,
                          std::vector<std::string_view>& unknown) {
    std::vector<int> out;
    std::vector<char> seen;
    auto add = [&](int k) {
      if (seen.empty()) seen.assign(ix_.nodes.size(), 0);
      if (!seen[k]) {
        seen[k] = 1;
        out.push_back(k);
      }
    };
    for (const std::string& id : ids) {
      int k = ix_.find(id);
      if (ix_.isListed(k) || m_.Categories.find(id) != m_.Categories.end()) {
        for (int c : under(id)) add(c);
      } else if (allowRecorded && k >= 0) {
        add(k);
      } else {
        unknown.push_back(id);
      }
    }
    return out;
  }

  void skip(int k, SkipReason why) { plan_.Skipped.push_back(Skip{std::string(name(k)), why}); }

  base::Error selectRequested() {
    std::vector<std::string_view> unknown;
    auto install = expand(req_.Install, false, unknown);
    auto update = expand(req_.Update, false, unknown);
    auto remove = expand(req_.Remove, true, unknown);
    auto reinstall = expand(req_.Reinstall, false, unknown);
    if (!unknown.empty()) {
      return refusal(base::Sprintf("component or category %s does not exist (check the ID with \"mwcm list\")",
                                   quote(unknown)));
    }

    std::vector<char> explicitIDs(ix_.nodes.size(), 0);
    auto want = [&](int k) {
      install_.add(k);
      explicitIDs[k] = 1;
    };
    for (int k : install) {
      if (ix_.status(k) == UpToDate) {
        skip(k, SkipAlreadyInstalled);
      } else {
        want(k);
      }
    }
    for (int k : update) {
      switch (ix_.status(k)) {
        case UpToDate: skip(k, SkipUpToDate); break;
        case UpdateAvailable: want(k); break;
        default: skip(k, SkipNotInstalled); break;
      }
    }
    for (int k : reinstall) want(k);
    if (req_.UpdateAll) {
      for (size_t k = 0; k < ix_.listed; ++k) {
        Status s = ix_.status(static_cast<int>(k));
        if (s == UpdateAvailable || s == MissingRequired) install_.add(static_cast<int>(k));
      }
    }

    std::vector<std::string_view> required;
    for (int k : remove) {
      if (!installed(ix_.status(k))) {
        skip(k, SkipNotInstalled);
        continue;
      }
      const Component* c = ix_.nodes[k].c;
      if (c && c->Required) {
        required.push_back(name(k));
      } else if (explicitIDs[k]) {
        return refusal(base::Sprintf("component %q is both installed and removed by this request", name(k)));
      } else {
        install_.erase(k);
        remove_.add(k);
      }
    }
    if (!required.empty()) return refusal(base::Sprintf("cannot remove required component %s", quote(required)));

    if (req_.RemoveDeprecated) {
      for (size_t k = ix_.listed; k < ix_.nodes.size(); ++k) remove_.add(static_cast<int>(k));
    }
    return {};
  }

  base::Error closeDeps() {
    std::vector<std::string> problems;

    // Dependencies.
    std::unordered_set<std::string> warned;
    std::vector<int> queue = install_.sorted();
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      const int k = queue[qi];
      const Index::Node& n = ix_.nodes[k];
      const std::span<const int> deps = ix_.deps(k);
      for (size_t i = 0; i < deps.size(); ++i) {
        const int d = deps[i];
        if (d < 0) {
          std::string w = base::Sprintf("component %s depends on %s, which is not in the component list; ignoring it",
                                        n.id, n.c->Depends[i]);
          if (warned.insert(w).second) plan_.Warnings.push_back(std::move(w));
          continue;
        }
        if (install_.has(d) || remove_.has(d)) continue;
        bool missing = false;
        switch (ix_.status(d)) {
          case UpToDate: break;
          // A new component accepts the installed version of its dependency;
          // one already installed and being renewed renews an outdated one too.
          case UpdateAvailable: missing = req_.AutoDeps && n.r != nullptr; break;
          default: missing = true; break;
        }
        if (!missing) continue;
        if (req_.AutoDeps) {
          install_.add(d);
          plan_.AddedDeps.emplace_back(name(d));
          queue.push_back(d);
        } else {
          problems.push_back(base::Sprintf("%s needs %s, which is not installed (install it too)", n.id, name(d)));
        }
      }
    }

    // Dependents: the install set and every recorded ID, in `sorted` order.
    std::vector<int> walk;
    walk.reserve(ix_.nodes.size());
    for (size_t k = 0; k < ix_.nodes.size(); ++k) {
      if (ix_.nodes[k].r || install_.has(static_cast<int>(k))) walk.push_back(static_cast<int>(k));
    }
    if (base::Error e = req_.CascadeRemove ? cascade(walk) : checkDependents(walk, problems)) return e;

    if (!problems.empty()) {
      return refusal(base::Sprintf("dependency problem: %s", base::JoinText(problems, "; ")));
    }
    return {};
  }

  base::Error inUse(int dep, int k) const {
    return refusal(
        base::Sprintf("cannot remove %s: %s is being installed or updated and needs it", name(dep), name(k)));
  }

  // Without cascading nothing joins the removals, so one walk decides.
  base::Error checkDependents(const std::vector<int>& walk, std::vector<std::string>& problems) const {
    for (int k : walk) {
      if (remove_.has(k)) continue;
      for (int d : ix_.deps(k)) {
        if (!remove_.has(d)) continue;
        if (install_.has(k)) return inUse(d, k);
        problems.push_back(base::Sprintf("%s is needed by %s (remove that too)", name(d), name(k)));
      }
    }
    return {};
  }

  // Cascading removal gives the result of walking `walk` again and again,
  // each ID joining the removals as soon as a walk meets it with one of its
  // dependencies already removed, until a walk adds nothing. Repeating the
  // walks literally can take one walk per link of a dependency chain, so the
  // moment each ID joins is found directly instead: an ID at place i whose
  // dependency joined at (walk w, place j) joins at (w, i) when j < i, else at
  // (w + 1, i); taking the joins in that order (a shortest-path search over
  // the dependents) gives the same joins, in the same order, and the same
  // first failure.
  base::Error cascade(const std::vector<int>& walk) {
    const size_t n = walk.size();
    std::vector<int> place(ix_.nodes.size(), -1);
    for (size_t i = 0; i < n; ++i) place[walk[i]] = static_cast<int>(i);

    // Dependents as places, in compressed rows.
    std::vector<int> start(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      for (int d : ix_.deps(walk[i])) {
        if (d >= 0 && place[d] >= 0 && place[d] != static_cast<int>(i)) ++start[place[d] + 1];
      }
    }
    for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<int> dependents(start[n]);
    {
      std::vector<int> fill(start.begin(), start.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        for (int d : ix_.deps(walk[i])) {
          if (d >= 0 && place[d] >= 0 && place[d] != static_cast<int>(i)) dependents[fill[place[d]]++] = static_cast<int>(i);
        }
      }
    }

    using When = std::pair<uint64_t, int64_t>;  // (walk, place); place -1: removed from the start
    constexpr When never{std::numeric_limits<uint64_t>::max(), 0};
    std::vector<When> when(n, never);
    std::vector<char> done(n, 0);
    using Item = std::pair<When, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> pq;
    for (size_t i = 0; i < n; ++i) {
      if (remove_.has(walk[i])) {
        when[i] = When{0, -1};
        pq.emplace(when[i], static_cast<int>(i));
      }
    }
    while (!pq.empty()) {
      auto [t, u] = pq.top();
      pq.pop();
      if (done[u] || t != when[u]) continue;
      done[u] = 1;
      const int k = walk[u];
      if (t.second >= 0) {
        // Met by a walk with a removed dependency: the first such one, in order, is named.
        int first = -1;
        for (int d : ix_.deps(k)) {
          if (remove_.has(d)) {
            first = d;
            break;
          }
        }
        if (install_.has(k)) return inUse(first, k);
        const Component* c = ix_.nodes[k].c;
        if (c && c->Required) {
          return refusal(
              base::Sprintf("cannot remove required component %q (it depends on %s)", name(k), name(first)));
        }
        remove_.add(k);
        plan_.AddedDependents.emplace_back(name(k));
      }
      for (int j = start[u]; j < start[u + 1]; ++j) {
        const int v = dependents[j];
        if (done[v]) continue;
        When cand = t.second < v ? When{t.first, v} : When{t.first + 1, v};
        if (cand < when[v]) {
          when[v] = cand;
          pq.emplace(cand, v);
        }
      }
    }
    return {};
  }

  // Depth first from each member in `sorted` order; each member after those
  // of its dependencies that are members. A cycle stops at a visited node.
  std::vector<int> order(const NodeSet& set) const {
    std::vector<int> out;
    std::vector<char> visited(ix_.nodes.size(), 0);
    std::vector<std::pair<int, size_t>> stack;  // node, next dependency
    auto enter = [&](int k) {
      if (!set.has(k) || visited[k]) return;
      visited[k] = 1;
      stack.emplace_back(k, 0);
    };
    for (int first : set.sorted()) {
      enter(first);
      while (!stack.empty()) {
        auto& [k, next] = stack.back();
        const std::span<const int> deps = ix_.deps(k);
        if (next < deps.size()) {
          enter(deps[next++]);  // may grow the stack; the references are not used after this
        } else {
          out.push_back(k);
          stack.pop_back();
        }
      }
    }
    return out;
  }

  void finish() {
    for (int k : order(install_)) {
      const Index::Node& n = ix_.nodes[k];
      if (n.c->HasArchive()) plan_.DownloadBytes = base::SatAdd(plan_.DownloadBytes, n.c->DownloadSize);
      plan_.DiskDelta = base::SatAdd(plan_.DiskDelta, n.c->InstallSize);
      if (n.r) {
        plan_.Update.push_back(n.c);
        plan_.DiskDelta = satSub(plan_.DiskDelta, n.r->InstallSize);
      } else {
        plan_.Install.push_back(n.c);
      }
    }
    std::vector<int> removal = order(remove_);
    for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
      const Record* r = ix_.nodes[*it].r;
      plan_.Remove.push_back(r);
      plan_.DiskDelta = satSub(plan_.DiskDelta, r->InstallSize);
    }
  }

  const Manifest& m_;
  const Request& req_;
  Index ix_;
  size_t requested_;  // IDs in the request's lists
  std::vector<int> byName_;
  NodeSet install_;  // to install, update or reinstall
  NodeSet remove_;
  Plan plan_;
};


}  // namespace

std::string pathKey(std::string_view path) {
  std::string out = base::ToLowerText(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

base::Result<Plan> Resolve(const manifest::Manifest* m, const Records& records, const Request& req) {
  if (!m) return base::Fail(base::Error::New("plan: no component list loaded"));
  return resolver(*m, records, req).run();
}

std::map<std::string, Status> Statuses(const manifest::Manifest& m, const Records& records) {
  Index ix(m, records);
  std::map<std::string, Status> out;
  for (size_t k = 0; k < ix.nodes.size(); ++k) out.emplace(ix.nodes[k].id, ix.status(static_cast<int>(k)));
  return out;
}

std::vector<std::string> FilesToDelete(const Records& records, const Plan* p,
                                       const std::map<std::string, std::vector<std::string>>& newFiles) {
  std::vector<std::string> out;
  if (!p) return out;
  std::unordered_set<std::string_view> changing;
  for (const Component* c : p->Update) changing.insert(c->ID);
  for (const Record* r : p->Remove) changing.insert(r->ID);

  std::unordered_set<std::string> kept;
  for (const auto& [id, r] : records) {
    if (changing.count(id)) continue;
    for (const std::string& f : r.Files) kept.insert(pathKey(f));
  }
  for (const auto& [id, files] : newFiles) {
    for (const std::string& f : files) kept.insert(pathKey(f));
  }

  auto consider = [&](const std::string& path) {
    if (kept.insert(pathKey(path)).second) out.push_back(path);
  };
  for (const Record* r : p->Remove) {
    for (const std::string& f : r->Files) consider(f);
  }
  for (const Component* c : p->Update) {
    auto it = records.find(std::string(c->ID));
    if (it == records.end()) continue;
    for (const std::string& f : it->second.Files) consider(f);
  }
  for (const Record* r : p->Remove) consider(std::string(state::ComponentsDir) + "/" + r->ID);
  return out;
}

}  // namespace mw::plan
