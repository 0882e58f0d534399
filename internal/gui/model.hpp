// The selection model: the window's picture of one loaded snapshot (the
// component tree with the user's choices, the rows of the Updates pane and
// one cached plan per pane).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "plan/plan.hpp"
#include "ui/input.hpp"

namespace mw::gui {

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
};

// One row of the Updates pane.
struct updRow {
  node* n = nullptr;
  bool checked = false;
  ui::Clickable check, row;
};

// The last resolution of one pane; empty until the pane's plan is first asked for.
struct cachedPlan {
  plan::Request req;
  std::optional<plan::Plan> p;
  base::Error err;
};

struct model {
  // Read only; plans of this model point into it.
  std::shared_ptr<const engine::Snapshot> snap;
  std::vector<node*> roots;
  std::map<std::string, node*> comps;
  std::map<std::string, std::vector<std::string>> neededBy;
  std::vector<updRow> updates;
  node* selected = nullptr;
  cachedPlan plans[2];

  // Storage of every node (pointers above point into it).
  std::vector<std::unique_ptr<node>> all;
};

// Builds the model of a loaded snapshot.
std::shared_ptr<model> newModel(std::shared_ptr<const engine::Snapshot> snap);

}  // namespace mw::gui
