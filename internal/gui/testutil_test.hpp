// Snapshots built in memory for the window's tests, the way a list load
// would give them: full IDs, document order, records by ID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace mw::gui::test {

class SnapBuilder {
 public:
  SnapBuilder() : m_(std::make_shared<manifest::Manifest>()) {}

  // A category under `parent` (empty: a root); returns its full ID.
  std::string category(const std::string& parent, const std::string& local, const std::string& title) {
    std::string id = parent.empty() ? local : parent + "-" + local;
    manifest::Category& c = m_->Categories[m_->Keep(id)];
    c.ID = m_->Keep(id);
    c.LocalID = m_->Keep(local);
    c.Title = m_->Keep(title);
    c.Description = m_->Keep(title + " description");
    c.Required = first(id) == "core";
    if (parent.empty()) {
      m_->Roots.push_back(&c);
    } else {
      m_->Categories.at(parent).Items.push_back({&c, nullptr});
    }
    return id;
  }

  // A component; Order follows the calls, so add them in document order.
  std::string component(const std::string& parent, const std::string& local, const std::string& title,
                        int64_t download, int64_t install, std::vector<std::string> deps = {}) {
    std::string id = parent + "-" + local;
    manifest::Component& c = m_->Components[m_->Keep(id)];
    c.ID = m_->Keep(id);
    c.LocalID = m_->Keep(local);
    c.Title = m_->Keep(title);
    c.Description = m_->Keep(title + " description");
    c.Hash = "00000001";
    c.CRC32 = 1;
    c.DownloadSize = download;
    c.InstallSize = install;
    c.Depends = m_->Keep(deps);
    c.Required = first(id) == "core";
    m_->Categories.at(parent).Items.push_back({nullptr, &c});
    m_->Order.push_back(c.ID);
    return id;
  }

  // An installed record; its hash defaults to the listed component's (up to date).
  void record(const std::string& id, int64_t install, std::vector<std::string> deps = {}, std::string hash = "") {
    state::Record& r = recs_[id];
    r.ID = id;
    r.InstallSize = install;
    r.Depends = std::move(deps);
    if (hash.empty()) {
      auto c = m_->Components.find(id);
      hash = c != m_->Components.end() ? std::string(c->second.Hash) : "00000001";
    }
    r.Hash = hash;
    r.Files = {"Data/" + id + ".dat"};
  }

  std::shared_ptr<const engine::Snapshot> snapshot() {
    auto s = std::make_shared<engine::Snapshot>();
    m_->BaseURL = "https://example.invalid/files/";
    s->Manifest = m_;
    s->Records = recs_;
    return s;
  }

 private:
  static std::string first(const std::string& id) { return id.substr(0, id.find('-')); }
  std::shared_ptr<manifest::Manifest> m_;
  std::map<std::string, state::Record> recs_;
};

}  // namespace mw::gui::test
