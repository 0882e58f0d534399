#include "gui/picker.hpp"

#include "base/format.hpp"
#include "launch/process.hpp"
#include "platform/fs.hpp"

namespace mw::gui {

namespace {

// zenity's folder dialog, started without a shell; its standard output
// carries the chosen folder and a line feed.
class zenityPicker : public FolderPicker {
 public:
  base::Result<std::string> Choose(const base::Context& ctx) override {
    // Closing the window ends the dialog with it.
    auto r = launch::runForOutput(ctx, "zenity", {"--file-selection", "--directory"});
    if (!r) {
      if (r.error().Is(platform::ErrNotExist)) return base::Fail(base::Error::New("zenity is not installed"));
      return base::Fail(r.error());
    }
    if (r->exitCode < 0) return base::Fail(base::Error::New("zenity ended abnormally"));
    if (r->exitCode == 1) return base::Fail(base::Error(ErrPickerClosed));
    if (r->exitCode != 0) return base::Fail(base::Errorf("zenity failed with exit status %d", r->exitCode));
    std::string out = std::move(r->out);
    if (out.ends_with('\n')) out.pop_back();
    if (out.empty()) return base::Fail(base::Error(ErrPickerClosed));
    return out;
  }
};

}  // namespace

std::shared_ptr<FolderPicker> newFolderPicker() { return std::make_shared<zenityPicker>(); }

}  // namespace mw::gui
