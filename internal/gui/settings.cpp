// The Settings pane and the screen after an uninstallation.
#include "gui/settings.hpp"

#include <algorithm>
#include <cctype>

#include "base/format.hpp"
#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/kit.hpp"
#include "gui/plain.hpp"
#include "gui/screens.hpp"
#include "gui/texts.hpp"
#include "platform/fs.hpp"
#include "plan/plan.hpp"

namespace mw::gui {

namespace {

// Runs the settings form once per frame: settingsView first lets settingsEvents handle the input,
// then draws from the state that this left in u.set. The Save button's state, its message and the
// save itself rest on chosenSource, settingsChanged and saveProblem, so what the form shows and
// what it stores agree. The file check and the uninstallation run as jobs through goWork; a job
// hands back a function, and that function writes the results to the UI. After an uninstallation,
// uninstalledView works from the root, the kept names and the error left in u.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Native paths on this platform: the example folder is one too.
constexpr std::string_view kFolderHint = "/home/you/Marblewick";
constexpr std::string_view kCustomHint = "https://lists.example.org/marblewick/components.xml";

// The cast to unsigned char matters: tolower is undefined for negative values, which the bytes of
// non-ASCII text have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// False while the model, its snapshot or the manifest is null, so callers need no check of their
// own before a list is loaded.
bool inList(const UI& u, const std::string& id) {
  return u.m && u.m->snap && u.m->snap->Manifest && u.m->snap->Manifest->Components.contains(id);
}

// The broken IDs, in order, that the loaded list still has.
std::vector<std::string> repairable(const UI& u) {
  std::vector<std::string> ids;
  for (const engine::VerifyResult& b : u.set.broken)
    if (inList(u, b.ID)) ids.push_back(b.ID);
  return ids;
}

// The typed folder without surrounding blanks and quotes.
std::string typedFolder(const UI& u) { return cleanPath(u.set.folder.Text()); }

Widget heading(const Theme& th, std::string text) {
  return [l = bold(lbl(th, std::move(text), colText, 15))](Context& g) { return l.Layout(g); };
}

Widget note(const Theme& th, std::string text) {
  return [l = para(th, std::move(text), colMuted)](Context& g) { return l.Layout(g); };
}

// Checks the files of every installed component on a job; with no folder
// open (it is being opened again) there is nothing to check.
void checkFiles(UI& u) {
  if (!u.eng) return;
  // Clearing checked along with setting checking hides the old result at once: the summary turns
  // empty and the problem rows go until new results arrive.
  u.set.checking = true;
  u.set.checked = false;
  // The job gets its own copy of the engine pointer, taken now, so it doesn't read u.eng while the
  // UI may replace it. Writes to u.set wait for the returned function.
  u.goWork([&u, e = u.eng](const base::Context& ctx) -> ResultFn {
    auto [results, err] = e->Verify(ctx, {});
    return [&u, results = std::move(results), err] {
      settingsState& s = u.set;
      s.checking = false;
      s.checked = true;
      s.checkErr.clear();
      s.broken.clear();
      // total counts the complete components too, while broken keeps those with an error or a
      // missing file. Three results with two bad ones give "2 components of 3 have problems:".
      s.total = static_cast<int>(results.size());
      if (err) s.checkErr = sentence(err.Text());
      for (const engine::VerifyResult& r : results)
        if (r.Err || !r.Missing.empty()) s.broken.push_back(r);
    };
  });
}

// Turns the result of the last check into a plan that reinstalls the repairable components. The
// plan goes to the user for confirmation first; one that can't be resolved ends in an alert.
void repair(UI& u) {
  if (!u.m || !u.m->snap) return;
  plan::Request req;
  req.Reinstall = repairable(u);
  req.AutoDeps = true;
  auto p = u.m->resolve(req);
  if (!p) {
    u.alert("Cannot repair", p.error());
    return;
  }
  u.confirm(*p, "Repair these components?", "Repair", true);
}

}  // namespace

// ---- The form --------------------------------------------------------------

void settingsState::reset(const std::string& root, const std::string& src, const std::string& channel) {
  folder.SetText(root);
  custom.SetText("");
  err.clear();
  // checking and total stay as they are: a check that is still running sets both when it ends.
  checked = false;
  checkErr.clear();
  broken.clear();
  // The radio group has just three values, so another channel name, such as "beta", is shown as
  // custom with its URL in the field.
  if (channel == "stable" || channel == "development") {
    source.value = channel;
  } else {
    source.value = "custom";
    custom.SetText(src);
  }
}

std::string lexicalClean(std::string_view path) { return platform::CleanPath(path); }

std::string chosenSource(const UI& u) {
  const std::string& v = u.set.source.value;
  // Keeps a source on another server whose channel has the selected name.
  if (v == u.channel) return u.source;
  if (v == "stable") return std::string(kStableURL);
  if (v == "development") return std::string(kDevelopmentURL);
  return std::string(base::TrimSpace(u.set.custom.Text()));
}

bool settingsChanged(const UI& u) {
  std::string src = chosenSource(u);
  if (src.empty()) return false;
  // Both folders are cleaned before comparing, so /srv/mw/ and /srv/mw/../mw equal /srv/mw. Letter
  // case counts: /srv/MW is a change.
  return !(lexicalClean(typedFolder(u)) == lexicalClean(u.root) && src == u.source);
}

std::string saveProblem(const UI& u) {
  std::string folder = typedFolder(u);
  // An empty folder has to be caught before cleaning, which would turn it into ".".
  if (folder.empty()) return "Enter your Marblewick folder.";
  // IsRoot depends on what is on the disk and this function runs in each frame, so the lexical
  // comparison goes first and skips it for the open folder.
  if (lexicalClean(folder) != lexicalClean(u.root) && !state::IsRoot(folder))
    return folder + " doesn't contain the Launcher, Data and Components folders.";
  std::string src = chosenSource(u);
  if (!src.empty() && src != u.source && !lower(src).starts_with("https://"))
    return "Custom URLs must start with https://";
  return "";
}

std::string checkSummary(const UI& u) {
  const settingsState& s = u.set;
  // The order decides what wins: a running or absent check shows nothing, an error of the whole
  // check hides the counts, and the line about complete components needs broken to be empty.
  if (s.checking || !s.checked) return "";
  if (!s.checkErr.empty()) return s.checkErr;
  if (!s.broken.empty())
    return base::Sprintf("%s of %d have problems:", plural(int64_t(s.broken.size()), "component"), s.total);
  return base::Sprintf("All %s are complete.", plural(s.total, "installed component"));
}

std::string brokenText(const UI& u, const std::string& id, const std::vector<std::string>& missing,
                       const base::Error& err) {
  std::string text;
  if (err) {
    text = sentence(err.Text());
  } else {
    std::vector<std::string> shown;
    // Names at most three files to keep the row short. Five missing files give three names and "
    // and 2 more"; with exactly three no count follows.
    for (size_t i = 0; i < missing.size() && i < 3; ++i) shown.push_back(winPath(missing[i]));
    text = plural(int64_t(missing.size()), "missing file") + ": " + base::JoinText(shown, ", ");
    if (missing.size() > 3) text += base::Sprintf(" and %d more", missing.size() - 3);
    text += ".";
  }
  if (!inList(u, id))
    text += " It is no longer in the component list, so it can't be repaired; remove it on the Components page.";
  return text;
}

Widget brokenRow(UI& u, const std::string& id, const std::vector<std::string>& missing, const base::Error& err) {
  std::string title = id;
  if (u.m)
    if (auto it = u.m->comps.find(id); it != u.m->comps.end() && it->second) title = it->second->Title;
  return [&u, title, text = brokenText(u, id, missing, err)](Context& gtx) {
    return ui::Inset{3, 0, 3, 0}.Layout(gtx, [&](Context& g) {
      return ui::Flex{ui::Axis::Horizontal, ui::Align::Start}.Layout(
          g, {fixed(150, [&](Context& c) { return lbl(u.th, title, colText, 14).Layout(c); }),
              ui::Flexed(1, [&](Context& c) { return para(u.th, text, colMuted).Layout(c); })});
    });
  };
}

// ---- Input -----------------------------------------------------------------

std::string settingsEvents(UI& u, Context& gtx) {
  settingsState& s = u.set;
  // An error from the last save or the folder picker goes as soon as the form is edited, since it
  // speaks about the old input.
  if (s.source.Update(gtx)) s.err.clear();
  for (ui::Editor* e : {&s.folder, &s.custom})
    for (const ui::Editor::Event& ev : e->Events())
      if (ev.kind == ui::Editor::Event::Change) s.err.clear();
  if (s.browse.Clicked(gtx)) browseInto(u, s.folder, s.err);

  // Worked out after the edits above, so that the save below and the view of this frame judge the
  // form as it is now.
  std::string problem = saveProblem(u);

  // These are the conditions that enable the button in settingsView. They are tested here again
  // because the click was made on a button drawn in an earlier frame.
  if (s.save.Clicked(gtx) && settingsChanged(u) && problem.empty() && !u.busy) {
    base::Error err = u.opts.SaveSettings ? u.opts.SaveSettings(typedFolder(u), chosenSource(u))
                                          : base::Error::New("settings cannot be saved here");
    if (err) {
      s.err = "Could not save the settings: " + sentence(err.Text());
    } else {
      // Opens the folder that is now configured, from scratch.
      u.start("");
      // start has begun to open the folder again, so the other buttons are not handled in this
      // frame.
      return problem;
    }
  }
  if (s.check.Clicked(gtx) && !u.busy) checkFiles(u);
  // A repair changes files, unlike the check, and so is refused while readOnly gives a reason.
  if (s.repair.Clicked(gtx) && !u.busy && u.readOnly.empty()) repair(u);
  if (s.logs.Clicked(gtx)) {
    base::Error err = u.opts.OpenLogs ? u.opts.OpenLogs() : base::Error::New("the logs folder cannot be opened here");
    if (err) u.alert("Could not open the logs folder", err);
  }
  if (s.uninstall.Clicked(gtx) && !u.busy) {
    base::Error refusal =
        u.opts.CanUninstall ? u.opts.CanUninstall(u.root) : base::Error::New("uninstalling is not available here");
    if (refusal)
      u.alert("Marblewick can't be uninstalled here", refusal);
    else
      confirmUninstall(u);
  }
  return problem;
}

// ---- Uninstalling ----------------------------------------------------------

void confirmUninstall(UI& u) {
  u.modal = newModal("Uninstall Marblewick?",
                     {"Marblewick will be deleted from " + u.root +
                          ", including downloaded games, save data, playlists and favorites. This can't be undone.",
                      "Close Marblewick first."},
                     {"Uninstall", "Cancel"}, [&u](int i) {
                       if (i == 0) uninstall(u);
                     });
  // Enter is bound to no button, so a stray key press can't start the deletion; Escape picks index
  // 1, Cancel.
  u.modal->enter = -1;
  u.modal->escape = 1;
  u.invalidate();
}

void uninstall(UI& u) {
  const std::string root = u.root;
  // Releases the folder lock before anything is deleted.
  u.closeEngine();
  u.screen = screenLoading;
  u.msg = "Uninstalling Marblewick" + std::string(kEllipsis);
  auto fn = u.opts.Uninstall;
  u.goWork([&u, root, fn](const base::Context&) -> ResultFn {
    std::pair<std::vector<std::string>, base::Error> out;
    if (fn)
      out = fn(root);
    else
      out.second = base::Error::New("uninstalling is not available here");
    // The kept names and the error are stored before the screen changes, since uninstalledView
    // reads them once it is drawn. A failure leads to that screen too, which then tells what to
    // delete by hand.
    return [&u, kept = std::move(out.first), err = out.second] {
      u.logErr("the uninstall was incomplete", err);
      u.uninstallKept = kept;
      u.uninstallErr = err;
      u.screen = screenUninstalled;
    };
  });
}

// ---- Views -----------------------------------------------------------------

Dims settingsView(UI& u, Context& gtx) {
  const std::string problem = settingsEvents(u, gtx);
  settingsState& s = u.set;
  const Theme& th = u.th;

  // The pane is a flat list of widgets, built anew in each frame and laid out by index at the end.
  // They may refer to s and th, which belong to u and outlive the call.
  std::vector<Widget> items;
  auto gapItem = [&](float dp) { items.push_back(ui::Spacer(0, dp)); };

  gapItem(14);
  items.push_back(heading(th, "Marblewick folder"));
  gapItem(8);
  items.push_back(folderRow(u, s.folder, s.browse, std::string(kFolderHint)));

  gapItem(14);
  items.push_back(heading(th, "Component source"));
  gapItem(8);
  auto radio = [&](std::string key, std::string text) {
    return ui::Rigid([&th, &s, key = std::move(key), text = std::move(text)](Context& g) {
      ui::RadioButtonStyle r = ui::RadioButton(th, s.source, key, text);
      r.iconColor = colAccent;
      r.textColor = colText;
      return r.Layout(g);
    });
  };
  items.push_back(row({radio("stable", "Stable"), gap(16), radio("development", "Development"), gap(16),
                       radio("custom", "Custom URL")}));
  if (s.source.value == "custom") {
    gapItem(6);
    items.push_back(textField(th, s.custom, std::string(kCustomHint)));
  }

  gapItem(12);
  // The error of a failed save goes before the problem of the current input; both share this one
  // line.
  const std::string saveNote = s.err.empty() ? problem : s.err;
  items.push_back(row({ui::Rigid(btn(th, s.save, "Save settings", true,
                                     settingsChanged(u) && problem.empty() && !u.busy)),
                       gap(12), ui::Flexed(1, [&th, saveNote](Context& g) {
                         return para(th, saveNote, colAccent).Layout(g);
                       })}));

  gapItem(14);
  items.push_back(heading(th, "Check files"));
  gapItem(8);
  items.push_back(note(th, "Checks that every file of your installed components is still there."));
  gapItem(8);
  std::string checkLabel = s.checking ? "Checking" + std::string(kEllipsis) : s.checked ? "Check again" : "Check files";
  items.push_back(row({ui::Rigid(btn(th, s.check, checkLabel, false, !u.busy)), gap(12),
                       ui::Flexed(1, [&th, sum = checkSummary(u)](Context& g) {
                         return para(th, sum, colText).Layout(g);
                       })}));
  if (s.checked && !s.broken.empty()) {
    gapItem(8);
    for (const engine::VerifyResult& b : s.broken) items.push_back(brokenRow(u, b.ID, b.Missing, b.Err));
    gapItem(6);
    items.push_back(note(th,
                         "If missing files come back after a repair, your antivirus may be removing them. Add an "
                         "exception for the Marblewick folder."));
    // The count covers what the list still has, not the rows above: with two broken components,
    // one of them gone from the list, the button says "Repair 1 component". With none left there
    // is no button.
    if (size_t n = repairable(u).size(); n > 0) {
      gapItem(8);
      items.push_back(row({ui::Rigid(btn(th, s.repair, "Repair " + plural(int64_t(n), "component"), true,
                                         !u.busy && u.readOnly.empty()))}));
    }
  }

  gapItem(14);
  items.push_back(heading(th, "Uninstall"));
  gapItem(8);
  items.push_back(note(th, "Deletes Marblewick, with its games, save data, playlists and favorites."));
  gapItem(8);
  items.push_back(row({ui::Rigid(btn(th, s.uninstall, "Uninstall Marblewick" + std::string(kEllipsis), false, !u.busy))}));

  gapItem(14);
  items.push_back(heading(th, "About"));
  gapItem(8);
  items.push_back([l = lbl(th, "Marblewick Manager " + u.opts.Version, colText, 14)](Context& g) { return l.Layout(g); });
  gapItem(8);
  items.push_back(row({ui::Rigid(btn(th, s.logs, "Open logs folder", false, true))}));
  gapItem(16);

  // The list reaches the pane's right edge, so that its scroll bar lies in
  // the right margin beside the rows, never over their buttons.
  return ui::Inset{0, 0, 0, 24}.Layout(gtx, [&](Context& g) {
    return u.setList.Layout(g, static_cast<int>(items.size()), [&](Context& c, int i) {
      Context n = c;
      // Rows end 24 dp before the right edge and are at most 640 dp wide. At one pixel per dp, a
      // width of 500 gives 476 and one of 900 gives 640; the clamp keeps a pane narrower than 24
      // from going negative.
      n.cs.max.x = std::clamp(std::min(c.cs.max.x - c.Dp(24), c.Dp(640)), 0, c.cs.max.x);
      n.cs.min.x = std::min(c.cs.min.x, n.cs.max.x);
      return items[size_t(i)](n);
    });
  });
}

Dims uninstalledView(UI& u, Context& gtx) {
  if (u.quitBtn.Clicked(gtx)) u.quit = true;
  std::string title, text;
  if (u.uninstallErr) {
    title = "Marblewick was not fully uninstalled";
    text = plain(u.uninstallErr, "") + " Close Marblewick, then delete the rest of " + u.root + " by hand.";
  } else {
    title = "Marblewick was uninstalled";
    // The folder itself is said to be deleted just when nothing was kept in it.
    text = u.uninstallKept.empty() ? u.root + " was deleted." : "Marblewick was deleted.";
  }
  std::vector<Widget> extra;
  if (!u.uninstallKept.empty()) {
    extra.push_back([l = para(u.th,
                              "Kept in " + u.root + ", because they are not part of Marblewick: " +
                                  base::JoinText(u.uninstallKept, ", ") + ".",
                              colMuted)](Context& g) { return l.Layout(g); });
  }
  return message(u, gtx, title, text, std::move(extra), {ui::Rigid(btn(u.th, u.quitBtn, "Close", true, true))});
}

}  // namespace mw::gui
