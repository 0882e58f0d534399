// The commands through run, against a component list served on 127.0.0.1.
// The components have no archives, so a change writes records only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app.hpp"
#include "testsupport/files.hpp"
#include "testsupport/server.hpp"

namespace mw::mwcm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Used twice in SetUp, for the server's route and for the address in mwcm.cfg; the two have to
// agree.
const std::string listPath = "/repository/stable/components.xml";

// Full IDs are category and component joined by a dash, as in core-base, and depends uses that
// form too. The hashes are matched to the records SetUp writes: base has the same one, alpha a
// different one, and beta has no record.
std::string listXML(const std::string& base) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list url=\"" + base +
         "\">\n"
         "  <category id=\"core\" title=\"Core\" description=\"\">\n"
         "    <component id=\"base\" title=\"Base\" description=\"The base\" hash=\"0000abcd\"/>\n"
         "  </category>\n"
         "  <category id=\"games\" title=\"Games\" description=\"\">\n"
         "    <component id=\"alpha\" title=\"Alpha\" description=\"First game\" hash=\"11112222\" "
         "depends=\"core-base\" date-modified=\"1136214245\"/>\n"
         "    <component id=\"beta\" title=\"Beta\" description=\"Second game\" hash=\"33334444\"/>\n"
         "  </category>\n"
         "</list>\n";
}

// Gives each test its own folder and server with the same three records. Runs within one test
// share the folder, so a later run sees what an earlier one wrote.
class MwcmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(manager);
    fs::create_directories(root + "/Launcher");
    fs::create_directories(root + "/Data");
    list = listXML(svr.base() + "/repository/stable/");
    // The handler reads list when a request arrives, not now, which is why list is filled above
    // and left alone afterwards.
    svr.raw().Get(listPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(list, "application/xml");
    });
    svr.Start();
    // The first line leads from the Manager folder to the root, the second is the address of the
    // component list.
    write("Manager/mwcm.cfg", "..\r\n" + svr.base() + listPath + "\r\n");
    // Installed: core-base up to date, games-alpha outdated, old-gone no longer listed.
    write("Components/core-base", "0000abcd 0\r\n");
    // The hash differs from the list's 11112222, which makes the component outdated. The words
    // after it are the size and the dependency, and the second line is the one file it owns,
    // created just below so that verify finds it.
    write("Components/games-alpha", "AAAA0000 0 core-base\r\nData\\Games\\alpha.dat\r\n");
    write("Data/Games/alpha.dat", "a");
    write("Components/old-gone", "99999999 0\r\n");
  }
  void TearDown() override { svr.Stop(); }
  void write(const std::string& rel, const std::string& bytes) { mw::testing::WriteFileMkdirs(root + "/" + rel, bytes); }
  std::string read(const std::string& rel) { return mw::testing::ReadFileRaw(root + "/" + rel); }

  struct result {
    int code;
    std::string out, err;
  };
  // Runs a whole command in-process. The terminal is a plain flag, so a test can act as a console
  // by passing input and tty = true; by default there is neither.
  result mwcm(const std::vector<std::string>& args, const std::string& input = "", bool tty = false,
              const base::Context& ctx = base::Context::Background()) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = run(ctx, args, in, out, err, tty, manager);
    return {code, out.str(), err.str()};
  }

  mw::testing::FsTempDir tmp;
  std::string root = tmp.path().string(), manager = root + "/Manager";
  std::string list;  // read by the server's thread, so set before Start
  mw::testing::LocalServer svr;  // last: stopped before the members above go
};

TEST_F(MwcmCommands, ListFilters) {
  struct listCase {
    std::vector<std::string> args;
    std::string out;
  };
  // The order of words counts: "updates verbose" filters and adds titles, while "verbose updates"
  // gives the same output as plain "list". The marks are * for up to date, ! for outdated and
  // blanks for not downloaded.
  const std::vector<listCase> cases = {
      {{"list"}, "* core-base\r\n! games-alpha\r\n  games-beta\r\n"},
      {{"list", "available"}, "  games-beta\r\n"},
      {{"list", "downloaded", "verbose"}, "* core-base (Base)\r\n! games-alpha (Alpha)\r\n"},
      {{"list", "updates", "verbose"}, "! games-alpha (Alpha)\r\n"},
      {{"list", "verbose"}, "* core-base (Base)\r\n! games-alpha (Alpha)\r\n  games-beta (Beta)\r\n"},
      {{"list", "verbose", "updates"}, "* core-base\r\n! games-alpha\r\n  games-beta\r\n"},
  };
  for (const listCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    result r = mwcm(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The load wrote the offline copy, and the log file has its start line.
  EXPECT_EQ(read("Components/components.bak"), list);
  EXPECT_THAT(read("Logs/mwcm.log"), HasSubstr("level=INFO msg=\"mwcm started\" version="));
  EXPECT_THAT(read("Logs/mwcm.log"), HasSubstr(" cmd=list root=" + root + " source=http://127.0.0.1:"));
}

TEST_F(MwcmCommands, Info) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The extra word has no effect. The expected date is the list's 1136214245 in UTC, the zone set
  // just above.
  result r = mwcm({"info", "games-alpha", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "ID:             games-alpha\r\n"
            "Title:          Alpha\r\n"
            "Description:    First game\r\n"
            "Download size:  " + base::FormatSize(0) + "\r\n"
            "Install size:   " + base::FormatSize(0) + "\r\n"
            "Last updated:   1/2/2006 3:04:05 PM\r\n"
            "CRC32:          11112222\r\n"
            "\r\n"
            "Dependencies: \r\n"
            "  core-base\r\n"
            "\r\n"
            "Required?       No\r\n"
            "Downloaded?     Yes\r\n"
            "Up-to-date?     No\r\n");

  // This component has neither date nor dependencies: the date keeps its label with nothing behind
  // it, whereas the whole Dependencies block disappears.
  r = mwcm({"info", "core-base"});
  EXPECT_THAT(r.out, HasSubstr("Last updated:   \r\nCRC32:          0000abcd\r\n\r\nRequired?       Yes\r\n"
                               "Downloaded?     Yes\r\nUp-to-date?     Yes\r\n"));
  // For a component that is not downloaded the output stops here, without an Up-to-date line.
  r = mwcm({"info", "games-beta"});
  EXPECT_TRUE(r.out.ends_with("Downloaded?     No\r\n")) << r.out;

  // A category, a record the list no longer holds and an ID in the wrong letter case: info accepts
  // none of them, although remove does accept old-gone.
  for (const std::string id : {"games", "old-gone", "GAMES-BETA"}) {
    SCOPED_TRACE(id);
    r = mwcm({"info", id});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "info: Specified component does not exist\r\n");
  }
}

TEST_F(MwcmCommands, Verify) {
  result r = mwcm({"verify"});
  EXPECT_EQ(r.code, 0);
  // Without names every record is checked, old-gone included. The outdated games-alpha passes,
  // since its file is present and its age is no problem to verify.
  EXPECT_EQ(r.out, "* core-base\r\n* games-alpha\r\n* old-gone\r\n");
  fs::remove(root + "/Data/Games/alpha.dat");
  // The first argument holds two names, so three components are checked. One has lost its file and
  // one has no record, which gives the "2 of 3" and the exit code 1 below.
  r = mwcm({"verify", "games-alpha core-base", "games-beta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("! games-alpha: 1 file(s) missing\r\n    Data/Games/alpha.dat\r\n"));
  EXPECT_THAT(r.out, HasSubstr("* core-base\r\n"));
  EXPECT_THAT(r.out, HasSubstr("! games-beta: "));
  EXPECT_EQ(r.err, "verify: 2 of 3 component(s) have problems; to repair one, remove it and download it again\r\n");
}

TEST_F(MwcmCommands, Recover) {
  // The surplus argument is ignored, and having nothing to recover counts as success.
  result r = mwcm({"recover", "x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "recover: nothing to recover\r\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MwcmCommands, DownloadAnsweredAtTheQuestion) {
  // The same text serves both runs below, because answering "n" leaves the folder as it was.
  const std::string plan =
      "1 component(s) will be downloaded:\r\n  games-beta\r\n\r\n"
      "Estimated download size: " + base::FormatSize(0) + "\r\nEstimated install size:  " + base::FormatSize(0) +
      "\r\n\r\n";
  result r = mwcm({"download", "games-beta"}, "n\n", true);
  EXPECT_EQ(r.code, 0);
  // The output ends right behind the question: a declined plan gets no closing message.
  EXPECT_EQ(r.out, plan + "Is this OK? [y/n]: ");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(root + "/Components/games-beta"));

  // A capital "Y" is no answer, so the question appears twice before the "y" starts the change.
  r = mwcm({"download", "games-beta"}, "Y\ny\n", true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, plan + "Is this OK? [y/n]: Is this OK? [y/n]: download: Successfully downloaded 1 components\r\n");
  EXPECT_EQ(r.err, "Applying changes...\r\n");
  // The new record starts with the hash from the list and a size of 0, as the component has no
  // archive.
  EXPECT_TRUE(read("Components/games-beta").starts_with("33334444 0"));
}

TEST_F(MwcmCommands, DownloadWithoutConsoleAndNames) {
  // Every component of the list: the up-to-date one is skipped, the outdated
  // one updated, the missing one installed.
  result r = mwcm({"download"});
  EXPECT_EQ(r.code, 0);
  // Shows the order of the messages: skips from planning, then the notice from confirm, then
  // progress. Progress lines come from the hooks and carry no command name in front.
  EXPECT_EQ(r.err,
            "download: Component core-base is already downloaded and will be skipped\r\n"
            "download: input is not a terminal; continuing without asking (use --yes to hide this notice)\r\n"
            "Applying changes...\r\n");
  // The plan contains an update, so the second size line is the changed size and not the install
  // size.
  EXPECT_EQ(r.out,
            "1 component(s) will be updated:\r\n  games-alpha\r\n\r\n"
            "1 component(s) will be downloaded:\r\n  games-beta\r\n\r\n"
            "Estimated download size: " + base::FormatSize(0) + "\r\nEstimated changed size:  " +
                base::FormatSize(0) + "\r\n\r\n"
            "download: Successfully downloaded 1 components and updated 1 components\r\n");
  EXPECT_TRUE(read("Components/games-alpha").starts_with("11112222 0"));

  // The run before brought all three components up to date. The plan is empty now, so the command
  // ends before it would ask.
  r = mwcm({"-y", "download"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "download: No components to download\r\n");
  r = mwcm({"update"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "update: No components to update\r\n");
}

TEST_F(MwcmCommands, NamesThatDoNotExist) {
  // One argument with two blanks in it gives two names and no empty one between them.
  result r = mwcm({"download", "nope  games"});
  // A category is a valid name; the nonexistent one is skipped.
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, ::testing::StartsWith("download: Component or category nope does not exist and will be skipped\r\n"));
  EXPECT_THAT(r.out, HasSubstr("  games-beta\r\n"));

  // The sole name is unknown, so nothing gets planned, and the command still ends with 0.
  r = mwcm({"update", "nope"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "update: Component or category nope does not exist and will be skipped\r\n");
  EXPECT_EQ(r.out, "update: No components to update\r\n");
}

TEST_F(MwcmCommands, Remove) {
  // Required, so refused by the planner.
  result r = mwcm({"-y", "remove", "core-base"});
  EXPECT_EQ(r.code, 1);
  // Empty because the refusal comes out of planning, ahead of the printed plan.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(root + "/Components/core-base"));

  // A record the list no longer holds is a valid name.
  r = mwcm({"-y", "remove", "old-gone"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "1 component(s) will be removed:\r\n  old-gone\r\n\r\nEstimated freed size: " + base::FormatSize(0) +
                "\r\n\r\nremove: Successfully removed 1 components\r\n");
  EXPECT_FALSE(fs::exists(root + "/Components/old-gone"));

  // No -y is given and yet the notice about the missing terminal is absent: with an empty plan
  // confirm is not reached.
  r = mwcm({"remove", "games-beta"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "remove: Component games-beta is not downloaded and will be skipped\r\n");
  EXPECT_EQ(r.out, "remove: No components to remove\r\n");
}

TEST_F(MwcmCommands, BusyFolder) {
  // Another program holds the folder lock.
  std::unique_ptr<engine::Engine> other;
  {
    engine::Options o;
    o.ManagerDir = manager;
    auto e = engine::Engine::Open(o);
    ASSERT_TRUE(e) << e.error().Text();
    other = std::move(*e);
    // The second value is the error, so false means the lock was obtained.
    ASSERT_FALSE(other->Lock().second);
  }
  result r = mwcm({"recover"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "recover: " + std::string(engine::ErrBusy.text) + "\r\n");
  // The lock is asked for before the list is loaded, so the command fails without showing a plan.
  r = mwcm({"-y", "download", "games-beta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "download: " + std::string(engine::ErrBusy.text) + "\r\n");
  // Reading needs no lock.
  EXPECT_EQ(mwcm({"list", "available"}).out, "  games-beta\r\n");
  // Failures reach the log as well as the console, together with the command's name.
  EXPECT_THAT(read("Logs/mwcm.log"), HasSubstr("level=ERROR msg=\"command failed\" cmd=recover"));
}

TEST_F(MwcmCommands, CancelledContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before any command starts, so each run has to notice it by itself, print no partial
  // output and exit with 4.
  cancel(base::Error());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"info", "core-base"}, {"verify"}, {"-y", "download", "games-beta"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    result r = mwcm(args, "", false, ctx);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "");
    // The command's name is the second word when -y comes first: for "-y download games-beta" the
    // message starts with "download:".
    EXPECT_EQ(r.err, args[args.size() > 1 && args[0] == "-y" ? 1 : 0] + ": cancelled; nothing was changed\r\n");
  }
  EXPECT_FALSE(fs::exists(root + "/Components/games-beta"));
}

}  // namespace
}  // namespace mw::mwcm
