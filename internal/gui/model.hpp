// The selection model: the window's picture of one loaded snapshot (the
// component tree with the user's choices, the rows of the Updates pane and
// one cached plan per pane). It belongs to the window task and takes no lock;
// only its titles (fixed once built) are read from a run's task.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "plan/plan.hpp"
#include "ui/input.hpp"

namespace mw::gui {

// The panes of the main screen (gui/core.hpp).
enum class View : int;

// One tree row: a category or a leaf. The model owns every node.
struct node {
  std::string ID;
  std::string Title;
  std::string Desc;
  const manifest::Component* Comp = nullptr;  // leaves of list components only
  const state::Record* Rec = nullptr;         // installed leaves only
  plan::Status Status = plan::NotInstalled;
  bool IsCat = false;
  node* Parent = nullptr;
  std::vector<node*> Kids;
  bool Want = false;
  bool Open = false;
  int Depth = 0;
  ui::Clickable check, sel, expand;

  // Every leaf under the node in tree order; the node itself for a leaf.
  std::vector<node*> leaves();
  // A required list component: its choice never changes.
  bool locked() const { return Comp && Comp->Required; }
};

// One row of the Updates pane.
struct updRow {
  node* n = nullptr;
  bool checked = false;
  ui::Clickable check{}, row{};
};

// The last resolution of one pane; empty until the pane's plan is first asked for.
struct cachedPlan {
  plan::Request req;
  std::optional<plan::Plan> p;
  base::Error err;
};

// The ID of the obsolete group: a zero byte first, so no component ID equals it.
inline const std::string kObsoleteID("\0obsolete", 9);

struct model {
  // Read only; plans of this model point into it.
  std::shared_ptr<const engine::Snapshot> snap;
  std::vector<node*> roots;
  std::map<std::string, node*, std::less<>> comps;
  std::map<std::string, std::vector<std::string>> neededBy;
  std::vector<updRow> updates;
  node* selected = nullptr;
  cachedPlan plans[2];  // indexed by the pane: 0 ViewComponents, 1 ViewUpdates

  // Storage of every node (pointers above point into it).
  std::vector<std::unique_ptr<node>> all;
  // How often the planner ran for this model (the cache keeps it from running every frame).
  int resolveCount = 0;

  // The planner's answer to a request on this model's snapshot. The window
  // plans on the snapshot it shows, not the engine's current one, which
  // belongs to the job task; every plan of the window comes from here.
  [[nodiscard]] base::Result<plan::Plan> resolve(const plan::Request& req);

  // The leaf's effective selection under the current Components plan.
  bool on(const node& leaf) const;
  // Tri-state of the node's check box over its shown leaves: 0 none on, 1 some, 2 all.
  int state(node& n, std::string_view q) const;
  // The user's click on a node's check box.
  void toggle(node& n, std::string_view q);
  // Sets the choice of an unlocked leaf; ticking re-ticks its installed dependencies.
  void set(node& leaf, bool v);
  // The visible rows of the tree in display order.
  std::vector<node*> rows(std::string_view q) const;
  // The Components pane's request.
  plan::Request treeRequest() const;
  // The Updates pane's request.
  plan::Request updatesRequest() const;
  // The plan of ViewComponents or ViewUpdates, from the cache while the
  // request's ID lists are unchanged. The plan (null when resolving failed,
  // the error then set) lives in the cache until the pane's lists change.
  [[nodiscard]] std::pair<const plan::Plan*, base::Error> plan(View pane);
  // The leaf's title, or the ID itself when the model has no leaf for it.
  std::string title(std::string_view id) const;
  // Update rows that are checked or not obsolete (the count on the rail).
  int updateCount() const;
  // The title of a planned component that needs the given added dependency; empty when none.
  std::string whoNeeds(const plan::Plan& p, const std::string& id) const;
};

// Builds the model of a loaded snapshot.
std::shared_ptr<model> newModel(std::shared_ptr<const engine::Snapshot> snap);

// Lower case by the C library's simple Unicode mapping; the search field's
// text and the titles are compared in this form.
std::string lowerText(std::string_view s);
// q is trimmed and lower-cased; the empty text matches everything.
bool matches(const node& n, std::string_view q);
// The leaves under the node (the node itself for a leaf) that pass the search.
std::vector<node*> shown(node& n, std::string_view q);
// At least one shown leaf is not locked.
bool canToggle(node& n, std::string_view q);
// The footer's summary line and sizes line of a plan (none: nothing selected).
std::pair<std::string, std::string> summary(const plan::Plan* p, bool updatesPane);
// The download size and disk-space change of a plan; empty when neither applies.
std::string sizes(const plan::Plan& p);

}  // namespace mw::gui
