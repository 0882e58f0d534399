#include "plan/plan.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <queue>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.hpp"

namespace mw::plan {
namespace {

using manifest::Component;
using manifest::Manifest;
using state::Record;

// The list's maps may hold components by value or by pointer.
template <class T>
const Component* componentPtr(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v;
  } else if constexpr (requires { v.get(); }) {
    return v.get();
  } else {
    return &v;
  }
}

base::Error refusal(std::string msg) {
  return base::Error::New(msg).WithPayload(Error{std::move(msg)});
}

int64_t satSub(int64_t a, int64_t b) {
  if (b == std::numeric_limits<int64_t>::min()) return base::SatAdd(base::SatAdd(a, std::numeric_limits<int64_t>::max()), int64_t{1});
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

// The list and the records, indexed once for the lookups of one call.
struct Index {
  struct Comp {
    const Component* c;
    size_t pos;  // place in document order
  };
  std::unordered_map<std::string_view, Comp> comps;
  std::unordered_map<std::string_view, const Record*> recs;
  std::vector<const Component*> order;  // document order

  Index(const Manifest& m, const Records& records) {
    comps.reserve(m.Order.size());
    order.reserve(m.Order.size());
    for (const std::string& id : m.Order) {
      auto it = m.Components.find(id);
      if (it == m.Components.end()) continue;
      const Component* c = componentPtr(it->second);
      if (comps.emplace(std::string_view(c->ID), Comp{c, order.size()}).second) order.push_back(c);
    }
    recs.reserve(records.size());
    for (const auto& [id, r] : records) recs.emplace(std::string_view(id), &r);
  }

  const Component* comp(std::string_view id) const {
    auto it = comps.find(id);
    return it == comps.end() ? nullptr : it->second.c;
  }
  const Record* rec(std::string_view id) const {
    auto it = recs.find(id);
    return it == recs.end() ? nullptr : it->second;
  }

  Status status(std::string_view id) const {
    const Component* c = comp(id);
    const Record* r = rec(id);
    if (c) {
      if (r) return (r->Hash == c->Hash || c->NeverOutdate) ? UpToDate : UpdateAvailable;
      return c->Required ? MissingRequired : NotInstalled;
    }
    return r ? Obsolete : NotInstalled;
  }
};

bool installed(Status s) { return s == UpToDate || s == UpdateAvailable || s == Obsolete; }

using IDSet = std::unordered_set<std::string_view>;

class resolver {
 public:
  resolver(const Manifest& m, const Records& records, const Request& req)
      : m_(m), req_(req), ix_(m, records) {}

  base::Result<Plan> run() {
    if (base::Error e = selectRequested()) return base::Fail(e);
    if (base::Error e = closeDeps()) return base::Fail(e);
    finish();
    return std::move(plan_);
  }

 private:
  // Members that are list components in document order, then the others bytewise.
  std::vector<std::string_view> sorted(const IDSet& set) const {
    std::vector<std::pair<size_t, std::string_view>> listed;
    std::vector<std::string_view> others;
    for (std::string_view id : set) {
      auto it = ix_.comps.find(id);
      if (it != ix_.comps.end()) {
        listed.emplace_back(it->second.pos, id);
      } else {
        others.push_back(id);
      }
    }
    std::sort(listed.begin(), listed.end());
    std::sort(others.begin(), others.end());
    std::vector<std::string_view> out;
    out.reserve(set.size());
    for (const auto& [pos, id] : listed) out.push_back(id);
    out.insert(out.end(), others.begin(), others.end());
    return out;
  }

  // Component IDs sorted bytewise, so the components under an ID are one range.
  const std::vector<std::string_view>& byName() {
    if (byName_.empty() && !ix_.order.empty()) {
      byName_.reserve(ix_.order.size());
      for (const Component* c : ix_.order) byName_.push_back(c->ID);
      std::sort(byName_.begin(), byName_.end());
    }
    return byName_;
  }

  bool isListID(std::string_view id) const {
    if (ix_.comps.count(id)) return true;
    return m_.Categories.find(id) != m_.Categories.end();
  }

  // The components an ID names: itself, or everything under it ("<id>-..."),
  // in document order.
  void expandOne(std::string_view id, std::vector<size_t>& positions) {
    if (auto it = ix_.comps.find(id); it != ix_.comps.end()) positions.push_back(it->second.pos);
    const auto& names = byName();
    std::string prefix(id);
    prefix += '-';
    for (auto it = std::lower_bound(names.begin(), names.end(), std::string_view(prefix));
         it != names.end() && it->starts_with(prefix); ++it) {
      positions.push_back(ix_.comps.at(*it).pos);
    }
  }

  // Requested IDs → component IDs, each once at its first place; unknown IDs
  // are appended to `unknown`.
  std::vector<std::string_view> expand(const std::vector<std::string>& ids, bool allowRecorded,
                                       std::vector<std::string_view>& unknown) {
    std::vector<std::string_view> out;
    IDSet seen;
    auto add = [&](std::string_view id) {
      if (seen.insert(id).second) out.push_back(id);
    };
    for (const std::string& id : ids) {
      if (isListID(id)) {
        std::vector<size_t> positions;
        expandOne(id, positions);
        std::sort(positions.begin(), positions.end());
        for (size_t p : positions) add(ix_.order[p]->ID);
      } else if (allowRecorded && ix_.rec(id)) {
        add(ix_.recs.find(id)->first);
      } else {
        unknown.push_back(id);
      }
    }
    return out;
  }

  void skip(std::string_view id, SkipReason why) { plan_.Skipped.push_back(Skip{std::string(id), why}); }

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

    IDSet explicitIDs;
    auto want = [&](std::string_view id) {
      install_.insert(id);
      explicitIDs.insert(id);
    };
    for (std::string_view id : install) {
      if (ix_.status(id) == UpToDate) {
        skip(id, SkipAlreadyInstalled);
      } else {
        want(id);
      }
    }
    for (std::string_view id : update) {
      switch (ix_.status(id)) {
        case UpToDate: skip(id, SkipUpToDate); break;
        case UpdateAvailable: want(id); break;
        default: skip(id, SkipNotInstalled); break;
      }
    }
    for (std::string_view id : reinstall) want(id);
    if (req_.UpdateAll) {
      for (const Component* c : ix_.order) {
        Status s = ix_.status(c->ID);
        if (s == UpdateAvailable || s == MissingRequired) install_.insert(c->ID);
      }
    }

    std::vector<std::string_view> required;
    for (std::string_view id : remove) {
      if (!installed(ix_.status(id))) {
        skip(id, SkipNotInstalled);
        continue;
      }
      const Component* c = ix_.comp(id);
      if (c && c->Required) {
        required.push_back(id);
      } else if (explicitIDs.count(id)) {
        return refusal(base::Sprintf("component %q is both installed and removed by this request", id));
      } else {
        install_.erase(id);
        remove_.insert(id);
      }
    }
    if (!required.empty()) return refusal(base::Sprintf("cannot remove required component %s", quote(required)));

    if (req_.RemoveDeprecated) {
      for (const auto& [id, r] : ix_.recs) {
        if (!ix_.comp(id)) remove_.insert(id);
      }
    }
    return {};
  }

  // Dependencies of an ID once the change is made: a list component's own
  // (only those in the list), otherwise those its record names.
  template <class F>
  void forDepsAfter(std::string_view id, F&& f) const {
    if (const Component* c = ix_.comp(id)) {
      for (const std::string& d : c->Depends) {
        if (ix_.comp(d)) f(std::string_view(d));
      }
    } else if (const Record* r = ix_.rec(id)) {
      for (const std::string& d : r->Depends) f(std::string_view(d));
    }
  }

  base::Error closeDeps() {
    std::vector<std::string> problems;

    // Dependencies.
    std::unordered_set<std::string> warned(plan_.Warnings.begin(), plan_.Warnings.end());
    std::vector<std::string_view> queue = sorted(install_);
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      std::string_view id = queue[qi];
      const Component* c = ix_.comp(id);
      if (!c) continue;
      for (const std::string& dep : c->Depends) {
        const Component* dc = ix_.comp(dep);
        if (!dc) {
          std::string w = base::Sprintf("component %s depends on %s, which is not in the component list; ignoring it",
                                        id, dep);
          if (warned.insert(w).second) plan_.Warnings.push_back(std::move(w));
          continue;
        }
        std::string_view d = dc->ID;
        if (install_.count(d) || remove_.count(d)) continue;
        bool missing = false;
        switch (ix_.status(d)) {
          case UpToDate: break;
          // A new component accepts the installed version of its dependency;
          // one already installed and being renewed renews an outdated one too.
          case UpdateAvailable: missing = req_.AutoDeps && ix_.rec(id) != nullptr; break;
          default: missing = true; break;
        }
        if (!missing) continue;
        if (req_.AutoDeps) {
          install_.insert(d);
          plan_.AddedDeps.emplace_back(d);
          queue.push_back(d);
        } else {
          problems.push_back(base::Sprintf("%s needs %s, which is not installed (install it too)", id, d));
        }
      }
    }

    // Dependents.
    IDSet all = install_;
    for (const auto& [id, r] : ix_.recs) all.insert(id);
    std::vector<std::string_view> walk = sorted(all);
    if (base::Error e = req_.CascadeRemove ? cascade(walk) : checkDependents(walk, problems)) return e;

    if (!problems.empty()) {
      std::string joined;
      for (size_t i = 0; i < problems.size(); ++i) {
        if (i) joined += "; ";
        joined += problems[i];
      }
      return refusal(base::Sprintf("dependency problem: %s", joined));
    }
    return {};
  }

  base::Error inUse(std::string_view dep, std::string_view id) const {
    return refusal(base::Sprintf("cannot remove %s: %s is being installed or updated and needs it", dep, id));
  }

  // Without cascading nothing joins the removals, so one walk decides.
  base::Error checkDependents(const std::vector<std::string_view>& walk, std::vector<std::string>& problems) const {
    for (std::string_view id : walk) {
      if (remove_.count(id)) continue;
      base::Error failed;
      forDepsAfter(id, [&](std::string_view d) {
        if (failed || !remove_.count(d)) return;
        if (install_.count(id)) {
          failed = inUse(d, id);
        } else {
          problems.push_back(base::Sprintf("%s is needed by %s (remove that too)", d, id));
        }
      });
      if (failed) return failed;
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
  base::Error cascade(const std::vector<std::string_view>& walk) {
    const size_t n = walk.size();
    std::unordered_map<std::string_view, size_t> place;
    place.reserve(n);
    for (size_t i = 0; i < n; ++i) place.emplace(walk[i], i);

    std::vector<std::vector<size_t>> dependents(n);
    for (size_t i = 0; i < n; ++i) {
      forDepsAfter(walk[i], [&](std::string_view d) {
        auto it = place.find(d);
        if (it != place.end() && it->second != i) dependents[it->second].push_back(i);
      });
    }

    using When = std::pair<uint64_t, int64_t>;  // (walk, place); place -1: removed from the start
    constexpr When never{std::numeric_limits<uint64_t>::max(), 0};
    std::vector<When> when(n, never);
    std::vector<char> done(n, 0);
    using Item = std::pair<When, size_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> pq;
    for (size_t i = 0; i < n; ++i) {
      if (remove_.count(walk[i])) {
        when[i] = When{0, -1};
        pq.emplace(when[i], i);
      }
    }
    while (!pq.empty()) {
      auto [t, u] = pq.top();
      pq.pop();
      if (done[u] || t != when[u]) continue;
      done[u] = 1;
      std::string_view id = walk[u];
      if (t.second >= 0) {
        // Met by a walk with a removed dependency: the first such one, in order, is named.
        std::string_view first;
        bool found = false;
        forDepsAfter(id, [&](std::string_view d) {
          if (found || !remove_.count(d)) return;
          first = d;
          found = true;
        });
        if (install_.count(id)) return inUse(first, id);
        const Component* c = ix_.comp(id);
        if (c && c->Required) {
          return refusal(base::Sprintf("cannot remove required component %q (it depends on %s)", id, first));
        }
        remove_.insert(id);
        plan_.AddedDependents.emplace_back(id);
      }
      for (size_t v : dependents[u]) {
        if (done[v]) continue;
        When cand = t.second < static_cast<int64_t>(v) ? When{t.first, static_cast<int64_t>(v)}
                                                         : When{t.first + 1, static_cast<int64_t>(v)};
        if (cand < when[v]) {
          when[v] = cand;
          pq.emplace(cand, v);
        }
      }
    }
    return {};
  }

  // Depth first from each member in `sorted` order; each member after those
  // of its dependencies that are members. A cycle stops at a visited ID.
  template <class DepsOf>
  std::vector<std::string_view> order(const IDSet& set, DepsOf&& depsOf) const {
    std::vector<std::string_view> out;
    out.reserve(set.size());
    IDSet visited;
    struct Frame {
      std::string_view id;
      std::vector<std::string_view> deps;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::string_view id) {
      if (!set.count(id) || !visited.insert(id).second) return;
      stack.push_back(Frame{id, depsOf(id), 0});
    };
    for (std::string_view start : sorted(set)) {
      enter(start);
      while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.deps.size()) {
          std::string_view d = f.deps[f.next++];
          enter(d);  // may grow the stack; f is not used after this
        } else {
          out.push_back(f.id);
          stack.pop_back();
        }
      }
    }
    return out;
  }

  void finish() {
    auto ownDeps = [&](std::string_view id) {
      std::vector<std::string_view> deps;
      if (const Component* c = ix_.comp(id)) deps.assign(c->Depends.begin(), c->Depends.end());
      return deps;
    };
    for (std::string_view id : order(install_, ownDeps)) {
      const Component* c = ix_.comp(id);
      if (c->HasArchive()) plan_.DownloadBytes = base::SatAdd(plan_.DownloadBytes, c->DownloadSize);
      plan_.DiskDelta = base::SatAdd(plan_.DiskDelta, c->InstallSize);
      if (const Record* r = ix_.rec(id)) {
        plan_.Update.push_back(c);
        plan_.DiskDelta = satSub(plan_.DiskDelta, r->InstallSize);
      } else {
        plan_.Install.push_back(c);
      }
    }

    auto afterDeps = [&](std::string_view id) {
      std::vector<std::string_view> deps;
      forDepsAfter(id, [&](std::string_view d) { deps.push_back(d); });
      return deps;
    };
    std::vector<std::string_view> removal = order(remove_, afterDeps);
    for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
      const Record* r = ix_.rec(*it);
      plan_.Remove.push_back(r);
      plan_.DiskDelta = satSub(plan_.DiskDelta, r->InstallSize);
    }
  }

  const Manifest& m_;
  const Request& req_;
  Index ix_;
  std::vector<std::string_view> byName_;
  IDSet install_;  // to install, update or reinstall
  IDSet remove_;
  Plan plan_;
};

// Simple Unicode lower-case mapping, from the C library's UTF-8 tables.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string pathKey(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < path.size();) {
    unsigned char b = static_cast<unsigned char>(path[i]);
    if (b < 0x80) {
      char ch = static_cast<char>(b);
      if (ch == '\\') ch = '/';
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      out += ch;
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t len = 0;
    if (!base::DecodeRune(path, i, &r, &len) || len == 0) {
      out += path[i];  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    uint32_t lower = loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
    appendUTF8(out, lower);
    i += len;
  }
  return out;
}

base::Result<Plan> Resolve(const manifest::Manifest* m, const Records& records, const Request& req) {
  if (!m) return base::Fail(base::Error::New("plan: no component list loaded"));
  return resolver(*m, records, req).run();
}

std::map<std::string, Status> Statuses(const manifest::Manifest& m, const Records& records) {
  Index ix(m, records);
  std::map<std::string, Status> out;
  for (const Component* c : ix.order) out.emplace(c->ID, ix.status(c->ID));
  for (const auto& [id, r] : records) {
    if (!ix.comp(id)) out.emplace(id, Obsolete);
  }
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
    auto it = records.find(c->ID);
    if (it == records.end()) continue;
    for (const std::string& f : it->second.Files) consider(f);
  }
  for (const Record* r : p->Remove) consider(std::string(state::ComponentsDir) + "/" + r->ID);
  return out;
}

}  // namespace mw::plan
