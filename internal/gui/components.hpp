// The pieces of the Components pane (tree rows, badges, size column, details
// pane) and the date text that it shares with the Updates pane. The pane's
// entry points are in gui/screens.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kit.hpp"
#include "gui/model.hpp"
#include "plan/plan.hpp"

namespace mw::gui {

struct UI;

// One badge of a tree row.
struct badgeSpec {
  std::string text;
  Color col;
  bool operator==(const badgeSpec&) const = default;
};

// The counts of a node, whether or not the search shows its leaves.
struct nodeCounts {
  int leaves = 0;     // the node itself for a leaf
  int installed = 0;  // leaves with a record
  int64_t size = 0;   // install sizes: the component's, or the record's for an obsolete leaf
};
nodeCounts counts(const node& n);

// The badges of a row: at most one action badge, at most one status badge, then "Required".
std::vector<badgeSpec> rowBadges(const node& n, const plan::Plan* p);
// The size column: a leaf's install size, a category's "installed / all".
std::string rowSize(const node& n);

ui::Point treeRow(UI& u, node& n, const plan::Plan* p, std::string_view q, ui::Context& gtx);
ui::Point rowLabel(UI& u, node& n, const plan::Plan* p, ui::Context& gtx);
ui::Point detailsView(UI& u, ui::Context& gtx);

// The date of a list entry ("5 Mar 2024"), empty when it has none. Takes the
// list's seconds, which may lie beyond what the system clock's time points hold.
std::string listDate(std::chrono::sys_seconds t);

}  // namespace mw::gui
