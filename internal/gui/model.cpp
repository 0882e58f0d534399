/*
 * Turns a snapshot into a tree of nodes and turns the user's ticks on that tree into plans.
 * newModel builds the nodes, the ID index and the update rows once. Clicks then go through toggle
 * and set, which change Want on leaves. treeRequest and updatesRequest read those choices into ID
 * lists, and plan resolves a list and keeps the answer per pane. on and state read the Components
 * answer back, so after a click they reflect added or dropped components once plan has run again
 * for that pane.
 */
#include "gui/model.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

constexpr std::string_view kObsoleteTitle = "Obsolete components";
constexpr std::string_view kObsoleteDesc =
    "These components are installed but no longer in the component list. Uncheck them to remove them.";
constexpr std::string_view kObsoleteLeafDesc = "This component is no longer offered and can be removed.";

// Linear scan that works for lists of strings and of string views, since both compare with a
// string view.
template <class Texts>
bool contains(const Texts& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}


// Holds references to the model and to the status map of newModel, so it must not outlive that
// call.
struct builder {
  model& m;
  const std::map<std::string, plan::Status>& st;

  node* make() {
    m.all.push_back(std::make_unique<node>());
    // The raw pointer stays valid while the list grows: the vector moves its unique_ptrs, not the
    // nodes they own.
    return m.all.back().get();
  }

  // Builds the subtree depth first, so children keep the order of the category's items. Open keeps
  // its default, so listed categories start closed.
  node* category(const manifest::Category& c, node* parent, int depth) {
    node* n = make();
    n->ID = c.ID;
    n->Title = c.Title;
    n->Desc = c.Description;
    n->IsCat = true;
    n->Parent = parent;
    n->Depth = depth;
    for (const manifest::Item& it : c.Items) {
      if (it.Category) {
        n->Kids.push_back(category(*it.Category, n, depth + 1));
      } else if (it.Component) {
        n->Kids.push_back(leaf(*it.Component, n, depth + 1));
      }
    }
    return n;
  }

  // Comp and Rec point into the snapshot, which the model's snap keeps alive; snap must therefore
  // be set before the first leaf is built.
  node* leaf(const manifest::Component& c, node* parent, int depth) {
    node* n = make();
    n->ID = c.ID;
    n->Title = c.Title;
    n->Desc = c.Description;
    n->Comp = &c;
    const std::string id(c.ID);
    if (auto r = m.snap->Records.find(id); r != m.snap->Records.end()) n->Rec = &r->second;
    if (auto s = st.find(id); s != st.end()) n->Status = s->second;
    n->Parent = parent;
    n->Depth = depth;
    // The starting choice mirrors what is installed, so an untouched tree requests nothing except
    // required components that are missing.
    n->Want = n->Rec || c.Required;
    m.comps[id] = n;
    for (std::string_view d : c.Depends) {
      // A component that names a dependency twice is still one dependent.
      std::vector<std::string>& by = m.neededBy[std::string(d)];
      // Looking at the last entry is enough, because one component adds all its entries before the
      // next leaf is built. With dependencies a, b, a the list of a already ends in this ID at the
      // second a.
      if (by.empty() || by.back() != c.ID) by.push_back(id);
    }
    return n;
  }
};

void collectLeaves(node* n, std::vector<node*>& out) {
  if (!n->IsCat) {
    out.push_back(n);
    return;
  }
  for (node* k : n->Kids) collectLeaves(k, out);
}

// A match travels down, not up: a matching category passes everything below it, while a matching
// leaf does not pass its siblings.
void collectShown(node* n, std::string_view q, bool above, std::vector<node*>& out) {
  bool passed = above || matches(*n, q);
  if (!n->IsCat) {
    if (passed) out.push_back(n);
    return;
  }
  for (node* k : n->Kids) collectShown(k, q, passed, out);
}

// Children are collected before the row itself, because a category that does not match must still
// show when something below it does. They are then appended after it to keep display order.
void collectRows(node* n, std::string_view q, bool above, std::vector<node*>& out) {
  bool passed = above || matches(*n, q);
  std::vector<node*> below;
  // A search looks into closed categories too; without one, a closed category gives just its own
  // row.
  if (n->IsCat && (n->Open || !q.empty()))
    for (node* k : n->Kids) collectRows(k, q, passed, below);
  if (passed || !below.empty()) {
    out.push_back(n);
    out.insert(out.end(), below.begin(), below.end());
  }
}

// The flags are left out because each pane sets the same ones every time. The order of IDs counts.
bool sameLists(const plan::Request& a, const plan::Request& b) {
  return a.Install == b.Install && a.Update == b.Update && a.Remove == b.Remove;
}

}  // namespace

// ---- Building --------------------------------------------------------------

std::shared_ptr<model> newModel(std::shared_ptr<const engine::Snapshot> snap) {
  auto m = std::make_shared<model>();
  m->snap = std::move(snap);
  // Without a snapshot or component list the model stays empty but usable: no roots, no rows.
  if (!m->snap || !m->snap->Manifest) return m;
  const manifest::Manifest& list = *m->snap->Manifest;
  const std::map<std::string, plan::Status> st = plan::Statuses(list, m->snap->Records);

  builder b{*m, st};
  for (const manifest::Category* c : list.Roots) m->roots.push_back(b.category(*c, nullptr, 0));

  // The statuses come in ascending byte order of their IDs.
  std::vector<node*> obsolete;
  // Obsolete records have no list component, so their nodes are made here without Comp. That
  // leaves them unlocked, and neededBy gets no entry from them.
  for (const auto& [id, s] : st) {
    if (s != plan::Obsolete) continue;
    auto r = m->snap->Records.find(id);
    if (r == m->snap->Records.end()) continue;
    node* n = b.make();
    n->ID = id;
    n->Title = id;
    n->Desc = kObsoleteLeafDesc;
    n->Rec = &r->second;
    n->Status = plan::Obsolete;
    n->Depth = 1;
    n->Want = true;
    m->comps[id] = n;
    obsolete.push_back(n);
  }
  if (!obsolete.empty()) {
    node* g = b.make();
    g->ID = kObsoleteID;
    g->Title = kObsoleteTitle;
    g->Desc = kObsoleteDesc;
    g->IsCat = true;
    g->Open = true;
    for (node* n : obsolete) n->Parent = g;
    // A copy, since the list is read again below for the update rows.
    g->Kids = obsolete;
    m->roots.push_back(g);
  }

  // Rows for updates and missing required components follow the list's order and start checked.
  // Obsolete rows come after them unchecked, so removing one takes a tick by the user.
  for (std::string_view view : list.Order) {
    const std::string id(view);
    auto s = st.find(id);
    if (s == st.end() || (s->second != plan::UpdateAvailable && s->second != plan::MissingRequired)) continue;
    if (auto n = m->comps.find(id); n != m->comps.end()) m->updates.push_back({.n = n->second, .checked = true});
  }
  for (node* n : obsolete) m->updates.push_back({.n = n, .checked = false});
  return m;
}

std::vector<node*> node::leaves() {
  std::vector<node*> out;
  collectLeaves(this, out);
  return out;
}

// ---- Search ----------------------------------------------------------------

std::string lowerText(std::string_view s) { return base::ToLowerText(s); }

bool matches(const node& n, std::string_view q) {
  if (q.empty()) return true;
  return lowerText(n.Title).find(q) != std::string::npos || n.ID.find(q) != std::string::npos;
}

// The walk starts at n and would miss a match higher up, so the ancestors are tested first.
// Searching "games" from games-retro passes all its leaves because the parent matches.
std::vector<node*> shown(node& n, std::string_view q) {
  bool above = false;
  for (const node* a = n.Parent; a && !above; a = a->Parent) above = matches(*a, q);
  std::vector<node*> out;
  collectShown(&n, q, above, out);
  return out;
}

bool canToggle(node& n, std::string_view q) {
  for (const node* l : shown(n, q))
    if (!l->locked()) return true;
  return false;
}

std::vector<node*> model::rows(std::string_view q) const {
  std::vector<node*> out;
  for (node* r : roots) collectRows(r, q, false, out);
  return out;
}

// ---- Choices ---------------------------------------------------------------

bool model::on(const node& leaf) const {
  // This is the last cached Components plan, which can lag behind Want until plan is called again.
  // After a failed resolution there is none and the bare choice counts.
  const std::optional<plan::Plan>& p = plans[0].p;
  if (!p) return leaf.Want;
  if (contains(p->AddedDeps, leaf.ID)) return true;
  if (contains(p->AddedDependents, leaf.ID)) return false;
  return leaf.Want;
}

int model::state(node& n, std::string_view q) const {
  std::vector<node*> ls = shown(n, q);
  size_t count = 0;
  for (const node* l : ls)
    if (on(*l)) ++count;
  // Must come before the comparison below: with no shown leaf, 0 equals 0 and the box would look
  // fully ticked.
  if (count == 0) return 0;
  return count == ls.size() ? 2 : 1;
}

void model::toggle(node& n, std::string_view q) {
  if (n.IsCat) {
    // Decided once before the loop, since each set can change the state. A partly ticked category
    // gets everything ticked; a full one gets cleared.
    bool v = state(n, q) != 2;
    for (node* l : shown(n, q)) set(*l, v);
    return;
  }
  // A leaf the plan drops along with its dependency is off while Want is still true. Clicking it
  // calls set with true, which ticks that dependency again.
  bool isOn = on(n);
  // On only because the plan adds it as a dependency: the dependent decides.
  if (isOn && !n.Want) return;
  set(n, !isOn);
}

// Unticking leaves dependents alone; the cascading removal in the Components request takes care of
// them.
void model::set(node& leaf, bool v) {
  if (leaf.IsCat || leaf.locked()) return;
  leaf.Want = v;
  if (!v) return;
  std::vector<std::string_view> deps;
  if (leaf.Comp) {
    deps.assign(leaf.Comp->Depends.begin(), leaf.Comp->Depends.end());
  } else if (leaf.Rec) {
    deps.assign(leaf.Rec->Depends.begin(), leaf.Rec->Depends.end());
  }
  for (std::string_view d : deps) {
    // Dependencies that are not installed are skipped here, as the request's AutoDeps lets the
    // planner add them. IDs without a leaf are ignored.
    auto it = comps.find(d);
    // Marked before its own dependencies are visited, so cycles end.
    if (it != comps.end() && it->second->Rec && !it->second->Want) set(*it->second, true);
  }
}

// ---- Requests and plans ----------------------------------------------------

plan::Request model::treeRequest() const {
  plan::Request req;
  req.AutoDeps = true;
  req.CascadeRemove = true;
  for (node* r : roots) {
    // Leaves whose choice agrees with what is installed appear in neither list.
    for (const node* l : r->leaves()) {
      if (l->Want && !l->Rec) req.Install.push_back(l->ID);
      if (!l->Want && l->Rec) req.Remove.push_back(l->ID);
    }
  }
  return req;
}

plan::Request model::updatesRequest() const {
  plan::Request req;
  req.AutoDeps = true;
  for (const updRow& row : updates) {
    if (!row.checked) continue;
    // The row's status picks the list. newModel creates rows for these three statuses and no
    // other.
    switch (row.n->Status) {
      case plan::UpdateAvailable: req.Update.push_back(row.n->ID); break;
      case plan::MissingRequired: req.Install.push_back(row.n->ID); break;
      case plan::Obsolete: req.Remove.push_back(row.n->ID); break;
      default: break;
    }
  }
  return req;
}

base::Result<plan::Plan> model::resolve(const plan::Request& req) {
  // Static because a plan may keep pointers into the records it was resolved against.
  static const plan::Records noRecords;
  ++resolveCount;
  return plan::Resolve(snap ? snap->Manifest.get() : nullptr, snap ? snap->Records : noRecords, req);
}

std::pair<const plan::Plan*, base::Error> model::plan(View view) {
  const int pane = static_cast<int>(view);
  if (pane != 0 && pane != 1) return {nullptr, base::Error::New("no plan for this pane")};
  plan::Request req = pane == 0 ? treeRequest() : updatesRequest();
  cachedPlan& c = plans[pane];
  // Needed for the first call: an empty request has the same lists as the untouched cache entry
  // and would otherwise never be resolved. A cached error counts as filled too, so a failing
  // request is not retried every frame.
  bool filled = c.p.has_value() || static_cast<bool>(c.err);
  if (!filled || !sameLists(c.req, req)) {
    // Resolving comes before the move below, which empties req. The new answer overwrites the old
    // one in place, so a plan pointer handed out earlier for this pane no longer shows the old
    // plan.
    auto r = resolve(req);
    c.req = std::move(req);
    if (r) {
      c.p = std::move(*r);
      c.err = base::Error();
    } else {
      c.p.reset();
      c.err = r.error();
    }
  }
  return {c.p ? &*c.p : nullptr, c.err};
}

// ---- Texts -----------------------------------------------------------------

std::string model::title(std::string_view id) const {
  if (auto it = comps.find(id); it != comps.end()) return it->second->Title;
  return std::string(id);
}

int model::updateCount() const {
  int n = 0;
  for (const updRow& row : updates)
    if (row.checked || row.n->Status != plan::Obsolete) ++n;
  return n;
}

// The first pass skips dependents that were themselves added, so a component the user asked for is
// named if there is one. The second pass accepts any dependent.
std::string model::whoNeeds(const plan::Plan& p, const std::string& id) const {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto* list : {&p.Install, &p.Update}) {
      for (const manifest::Component* c : *list) {
        if (!contains(c->Depends, id)) continue;
        if (pass == 0 && contains(p.AddedDeps, c->ID)) continue;
        return title(c->ID);
      }
    }
  }
  return "";
}

std::pair<std::string, std::string> summary(const plan::Plan* p, bool updatesPane) {
  if (!p || p->Empty()) return {"No changes selected", ""};
  std::vector<std::string> parts;
  if (!p->Install.empty()) {
    std::string s = base::Sprintf("install %d", p->Install.size());
    // Added dependencies are part of the install count, not on top of it: 3 installs with 2 added
    // read "install 3 (incl. 2 dependencies)".
    if (!p->AddedDeps.empty()) s += " (incl. " + plural(int64_t(p->AddedDeps.size()), "dependency") + ")";
    parts.push_back(s);
  }
  if (!p->Update.empty()) parts.push_back(base::Sprintf("update %d", p->Update.size()));
  if (!p->Remove.empty()) {
    std::string s = base::Sprintf("remove %d", p->Remove.size());
    // Removals requested by the Updates pane come from its obsolete rows, hence the word; added
    // dependents are not mentioned there.
    if (updatesPane) {
      s += " obsolete";
    } else if (!p->AddedDependents.empty()) {
      s += " (incl. " + plural(int64_t(p->AddedDependents.size()), "dependent") + ")";
    }
    parts.push_back(s);
  }
  std::string line;
  for (const std::string& s : parts) line += (line.empty() ? "" : ", ") + s;
  // The parts are written in lower case so any of them can come first; just the first letter of
  // the joined line is raised.
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  return {line, sizes(*p)};
}

std::string sizes(const plan::Plan& p) {
  std::string out;
  if (p.DownloadBytes > 0) out = "Download " + size(p.DownloadBytes);
  // The middle dot goes in only after a download size. A negative change is shown as well; zero is
  // left out.
  if (p.DiskDelta != 0) out += (out.empty() ? "" : "  \xC2\xB7  ") + ("Disk space " + signedSize(p.DiskDelta));
  return out;
}

}  // namespace mw::gui
