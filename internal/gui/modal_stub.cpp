// Placeholder dialog until the real one lands: the record only.
#include "gui/modal.hpp"

namespace mw::gui {

std::unique_ptr<modal> newModal(std::string title, std::vector<std::string> body, std::vector<std::string> labels,
                                std::function<void(int)> onPick) {
  auto d = std::make_unique<modal>();
  d->title = std::move(title);
  d->body = std::move(body);
  d->labels = std::move(labels);
  d->btns.resize(d->labels.size());
  d->onPick = std::move(onPick);
  return d;
}

}  // namespace mw::gui
