// Placeholder selection model until the real one lands: the snapshot only.
#include "gui/model.hpp"

namespace mw::gui {

std::shared_ptr<model> newModel(std::shared_ptr<const engine::Snapshot> snap) {
  auto m = std::make_shared<model>();
  m->snap = std::move(snap);
  return m;
}

}  // namespace mw::gui
