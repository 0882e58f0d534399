// mwcm end to end: options, help, version, usage errors, and the commands that
// read the folder or show and set mwcm.cfg.
#include "e2e.hpp"
#include "state/state.hpp"  // the built-in list URL

namespace e2e {
namespace {

// Compared with stdout byte for byte by the Entry tests, so a change of wording, blanks or CRLF
// line ends in the program's help has to be made here as well.
const std::string kHelp =
    "NAME:\r\n"
    "    mwcm - Marblewick Component Manager\r\n"
    "\r\n"
    "USAGE:\r\n"
    "    mwcm [options] <command> [<arguments>...]\r\n"
    "\r\n"
    "COMMANDS:\r\n"
    "    list [available|downloaded|updates] [verbose]\r\n"
    "        Lists all components: * downloaded and up-to-date, ! downloaded and\r\n"
    "        outdated. The filters show only components that are not downloaded,\r\n"
    "        downloaded, or outdated; verbose adds the component titles.\r\n"
    "    info <component>\r\n"
    "        Shows details of a component and whether it is downloaded.\r\n"
    "    download [component|category ...]\r\n"
    "        Downloads the components (default: all) and their dependencies.\r\n"
    "    remove <component|category ...>\r\n"
    "        Removes the components.\r\n"
    "    update [component|category ...]\r\n"
    "        Updates the components (default: all outdated ones) and downloads new\r\n"
    "        dependencies and missing core components.\r\n"
    "    path [folder]\r\n"
    "        Shows or sets the Marblewick folder in mwcm.cfg.\r\n"
    "    source [url]\r\n"
    "        Shows or sets the component list URL in mwcm.cfg.\r\n"
    "    verify [component ...]\r\n"
    "        Checks that every file of the (default: all downloaded) components exists.\r\n"
    "    recover\r\n"
    "        Finishes or undoes an interrupted update. This also happens\r\n"
    "        automatically before every download, remove or update.\r\n"
    "    version\r\n"
    "        Shows the version of mwcm.\r\n"
    "\r\n"
    "OPTIONS:\r\n"
    "    -y, --yes           Do not ask \"Is this OK?\" (also the default when input\r\n"
    "                        is not a terminal).\r\n"
    "    --path <folder>     Use this Marblewick folder instead of the one in mwcm.cfg.\r\n"
    "    --source <url>      Use this component list URL instead of the one in mwcm.cfg.\r\n"
    "    -v, --verbose       Show debug messages on stderr.\r\n"
    "\r\n"
    "    Only results go to stdout; messages go to stderr and Logs/mwcm.log.\r\n"
    "\r\n"
    "EXIT CODES:\r\n"
    "    0 success, 1 error, 2 usage error, 3 some components were skipped,\r\n"
    "    4 cancelled.\r\n";

// Follows option errors as a line of its own. Unknown-command errors carry the same words at the
// end of their single line, so those cases spell them out.
const std::string kHint = "(run \"mwcm help\" for usage)\r\n";
// Held as a std::string so that expected texts can be joined with +. It follows the constant in
// state.hpp, so a new default URL needs no change in the tests.
const std::string kBuiltIn{mw::state::DefaultSource};

// ------------------------------------------------------------ entry

class Entry : public ::testing::TestWithParam<std::vector<std::string>> {};

// Help is a result, so it goes to stdout with exit code 0 and leaves stderr empty, even when no
// command was given.
TEST_P(Entry, PrintsTheHelpText) {
  Folder f;
  Result r = f.Run(GetParam());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kHelp);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(f.Has("Logs")) << "help opens no log file";
}
// An option alone, such as -y, leaves no command and so gives the help text rather than a usage
// error. --help wins over a command in front of it, and a word after help is ignored.
INSTANTIATE_TEST_SUITE_P(Help, Entry,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"--help"}, std::vector<std::string>{"help"},
                                           std::vector<std::string>{"help", "list"},
                                           std::vector<std::string>{"list", "--help"},
                                           std::vector<std::string>{"-y"}, std::vector<std::string>{"--yes=no"}));

class Version : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Version, PrintsTheVersionLine) {
  Folder f;
  Result r = f.Run(GetParam());
  EXPECT_EQ(r.code, 0);
  // regex_match has to cover the whole output, so this allows one line and nothing after it. The
  // version may hold no blanks, and the platform is fixed to linux/amd64.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(mwcm [^ \r\n]+ \(linux/amd64, [^\r\n]+\)\r\n)"))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(f.Has("Logs"));
}
// --version wins over a following command and over --help, and further words after version are
// ignored.
INSTANTIATE_TEST_SUITE_P(Version, Version,
                         ::testing::Values(std::vector<std::string>{"version"},
                                           std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"--version", "list"},
                                           std::vector<std::string>{"--help", "--version"},
                                           std::vector<std::string>{"version", "extra", "words"}));

struct UsageCase {
  std::vector<std::string> args;
  std::string err;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// The folder gets no mwcm.cfg and there is no server, so these errors must come from the arguments
// alone, before the program needs its configuration or the list.
TEST_P(Usage, FailsWithExitCode2) {
  Folder f;
  Result r = f.Run(GetParam().args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_FALSE(f.Has("Logs"));
  EXPECT_FALSE(f.Has("Components/.mwcm/lock")) << "a usage error takes no lock";
}
// Short options cannot be joined (-yv), and option and command names are case-sensitive. The first
// bad option from the left is the one reported: --bogus hides the missing value of --path. After
// "--" the word -y is taken as a command. A quote inside a command name is shown with a backslash.
// Errors about missing arguments start with the command name instead of mwcm, and an empty string
// counts as no argument, as in the last case.
INSTANTIATE_TEST_SUITE_P(
    Options, Usage,
    ::testing::Values(UsageCase{{"-yv", "list"}, "mwcm: unknown option -yv\r\n" + kHint},
                      UsageCase{{"--color=auto", "list"}, "mwcm: unknown option --color=auto\r\n" + kHint},
                      UsageCase{{"list", "--Yes"}, "mwcm: unknown option --Yes\r\n" + kHint},
                      UsageCase{{"--bogus", "--path"}, "mwcm: unknown option --bogus\r\n" + kHint},
                      UsageCase{{"--path"}, "mwcm: option --path needs a value\r\n" + kHint},
                      UsageCase{{"list", "--source"}, "mwcm: option --source needs a value\r\n" + kHint},
                      UsageCase{{"--", "-y"}, "mwcm: unknown command \"-y\" (run \"mwcm help\" for usage)\r\n"},
                      UsageCase{{"-"}, "mwcm: unknown command \"-\" (run \"mwcm help\" for usage)\r\n"},
                      UsageCase{{"List"}, "mwcm: unknown command \"List\" (run \"mwcm help\" for usage)\r\n"},
                      UsageCase{{""}, "mwcm: unknown command \"\" (run \"mwcm help\" for usage)\r\n"},
                      UsageCase{{"say\"hi"}, "mwcm: unknown command \"say\\\"hi\" (run \"mwcm help\" for usage)\r\n"},
                      UsageCase{{"info"}, "info: At least one argument is required\r\n"},
                      UsageCase{{"remove"}, "remove: At least one argument is required\r\n"},
                      UsageCase{{"-y", "remove", "--", ""}, "remove: At least one argument is required\r\n"}));

// ------------------------------------------------------------ a folder with a list

// A list served from 127.0.0.1 and a folder with installed, outdated,
// missing-required, not installed and obsolete components.
class Reading : public ::testing::Test {
 protected:
  // Sets up each state by comparing hashes: a recorded hash equal to the list's means up-to-date,
  // a different one means outdated, and no record means not downloaded. The order of the add calls
  // matters, because the list command prints components in list order.
  void SetUp() override {
    list.add(Comp{.id = "core-launcher",
                  .title = "Marblewick Launcher",
                  .description = "Starts the games",
                  .path = "Launcher",
                  .installSize = 2048,
                  .downloadSize = 1536,
                  .hash = "1a2b3c4d",
                  .date = "1700000000"});
    list.add(Comp{.id = "core-database", .title = "Database", .hash = "aabbccdd"});
    list.add(Comp{.id = "core-extras", .title = "Extras", .hash = "00000001"});
    // Sizes are picked up by the info test: 5000 / 1024 is 4.88, shown as 4.9KB, and 1234567890 /
    // 1024^3 is 1.15, shown as 1.1GB.
    list.add(Comp{.id = "games-alpha",
                  .title = "Alpha",
                  .depends = "core-launcher games-lib",
                  .installSize = 5000,
                  .downloadSize = 1234567890,
                  .hash = "0badf00d"});
    list.add(Comp{.id = "games-lib", .title = "Library", .hash = "c0ffee00"});
    list.add(Comp{.id = "games-beta",
                  .title = "Beta",
                  .description = "Second game",
                  .installSize = 1,
                  .downloadSize = 1024,
                  .hash = "BEEFBEEF",
                  .date = "1704153909"});
    list.add(Comp{.id = "games-arcade-gamma", .title = "Gamma", .hash = "12345678"});
    // The server is given finished XML text, so a later change to list reaches it only through
    // another SetList call.
    srv.SetList(list.xml());
    // The file is Manager/mwcm.cfg, and its first line, "..", leads from the Manager folder to the
    // root of the test folder.
    f.Config("..", srv.listURL());
    f.Install("core-launcher", "1a2b3c4d", 2048, "", {{"Launcher/Marblewick.exe", "exe"}});
    // The recorded 00000000 differs from the list's aabbccdd, yet the tests expect \"*\": this
    // component is not reported as outdated.
    f.Install("core-database", "00000000", 0, "", {});
    // The recorded deadbeef differs from the list's 0badf00d, which makes this the one outdated
    // component of the fixture.
    f.Install("games-alpha", "deadbeef", 100, "core-launcher games-lib", {{"Data/Games/alpha.dat", "alpha"}});
    f.Install("games-lib", "c0ffee00", 10, "", {});
    f.Install("games-arcade-gamma", "12345678", 5, "", {});
    // Writes the record alone. The component is not in the list, and the file it names,
    // Data/old.dat, is not created, which the verify tests depend on.
    f.Record("games-old", Folder::RecordText("11111111", 5, "", {"Data/old.dat"}));
  }
  // GoogleTest builds a new fixture object for each test, so a test may stop the server, change
  // the list or delete files without affecting the others.
  Server srv;
  List list{"http://127.0.0.1/files/"};
  Folder f;
};

struct ListCase {
  std::vector<std::string> args;
  std::string out;
};

// Reading already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class ListCmd : public Reading, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCmd, ShowsMarkersAndFilters) {
  Result r = f.Run(GetParam().args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
}

// Entries stand in the order of the list, not sorted. games-old has a record but is missing here,
// because the command walks the list and not the records.
const std::string kAll =
    "* core-launcher\r\n* core-database\r\n  core-extras\r\n! games-alpha\r\n* games-lib\r\n  games-beta\r\n"
    "* games-arcade-gamma\r\n";
const std::string kAllVerbose =
    "* core-launcher (Marblewick Launcher)\r\n* core-database (Database)\r\n  core-extras (Extras)\r\n"
    "! games-alpha (Alpha)\r\n* games-lib (Library)\r\n  games-beta (Beta)\r\n* games-arcade-gamma (Gamma)\r\n";

// The filter is read from the first word only, and verbose counts as the first word or after a
// filter: "updates verbose" filters and adds titles, while "verbose updates" gives the plain full
// list. An unknown filter shows the full list too. An empty --path= acts as if it were not given.
// The downloaded filter includes outdated components.
INSTANTIATE_TEST_SUITE_P(
    Filters, ListCmd,
    ::testing::Values(ListCase{{"list"}, kAll}, ListCase{{"list", "-y"}, kAll}, ListCase{{"-y", "list"}, kAll},
                      ListCase{{"--path=", "list"}, kAll}, ListCase{{"list", "bogus"}, kAll},
                      ListCase{{"list", "available"}, "  core-extras\r\n  games-beta\r\n"},
                      ListCase{{"list", "downloaded"},
                               "* core-launcher\r\n* core-database\r\n! games-alpha\r\n* games-lib\r\n"
                               "* games-arcade-gamma\r\n"},
                      ListCase{{"list", "updates"}, "! games-alpha\r\n"},
                      ListCase{{"list", "updates", "verbose"}, "! games-alpha (Alpha)\r\n"},
                      ListCase{{"list", "verbose", "updates"}, kAll}, ListCase{{"list", "verbose"}, kAllVerbose},
                      ListCase{{"list", "available", "verbose"}, "  core-extras (Extras)\r\n  games-beta (Beta)\r\n"}));

TEST_F(Reading, ListWithAnEmptyResultPrintsNothing) {
  // The fixture leaves just core-extras and games-beta without records. Installing both with the
  // hashes of the list leaves nothing for the available filter to show.
  f.Install("core-extras", "00000001", 0, "", {});
  f.Install("games-beta", "BEEFBEEF", 1, "", {});
  Result r = f.Run({"list", "available"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Reading, ListFailsQuietlyWhenItsOutputCannotBeWritten) {
  // A failed write to stdout shows only in the exit code; no message is printed for it.
  Result r = f.Run({"list"}, RunOpts{.fullOut = true});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(Reading, ListSendsTheUserAgentAndSavesTheOfflineCopy) {
  Result r = f.Run({"list"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto seen = srv.requests("/repository/stable/components.xml");
  // ASSERT rather than EXPECT, because seen[0] below would be undefined on an empty vector. It
  // also proves that one run fetches the list once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0].userAgent, std::regex(R"(MarblewickManager/\S+ \(mwcm; linux/amd64\))")))
      << seen[0].userAgent;
  // The offline copy must equal the served bytes, not a rewritten form of the parsed list.
  EXPECT_EQ(f.Read("Components/components.bak"), list.xml());

  // A changed list replaces the copy.
  list.mut("games-lib").title = "Library 2";
  srv.SetList(list.xml());
  r = f.Run({"list", "verbose"});
  EXPECT_NE(r.out.find("* games-lib (Library 2)\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(f.Read("Components/components.bak"), list.xml());
}

// Covers the full output for a required, current component. 1536 / 1024 gives 1.5KB, and the date
// 1700000000 is 22:13:20 UTC on 14 November 2023, printed in 12-hour form.
TEST_F(Reading, InfoOfAnInstalledComponent) {
  Result r = f.Run({"info", "core-launcher"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "ID:             core-launcher\r\n"
            "Title:          Marblewick Launcher\r\n"
            "Description:    Starts the games\r\n"
            "Download size:  1.5KB\r\n"
            "Install size:   2.0KB\r\n"
            "Last updated:   11/14/2023 10:13:20 PM\r\n"
            "CRC32:          1a2b3c4d\r\n"
            "\r\n"
            "Required?       Yes\r\n"
            "Downloaded?     Yes\r\n"
            "Up-to-date?     Yes\r\n");
  EXPECT_EQ(r.err, "");
}

// Empty fields keep their label and padding, and a component with dependencies gets an extra
// block. CRC32 shows the hash of the list, 0badf00d, not the recorded deadbeef. A second argument
// is ignored.
TEST_F(Reading, InfoOfAnOutdatedComponentWithDependencies) {
  Result r = f.Run({"info", "games-alpha", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "ID:             games-alpha\r\n"
            "Title:          Alpha\r\n"
            "Description:    \r\n"
            "Download size:  1.1GB\r\n"
            "Install size:   4.9KB\r\n"
            "Last updated:   \r\n"
            "CRC32:          0badf00d\r\n"
            "\r\n"
            "Dependencies: \r\n"
            "  core-launcher\r\n"
            "  games-lib\r\n"
            "\r\n"
            "Required?       No\r\n"
            "Downloaded?     Yes\r\n"
            "Up-to-date?     No\r\n");
}

// Without a record the line "Up-to-date?" is left out altogether. The numbers sit on edges: 1024
// bytes already switch to 1.0KB, 1 byte still has a decimal, and 1704153909 is five minutes past
// midnight UTC, which the 12-hour form writes as 12:05:09 AM.
TEST_F(Reading, InfoOfAComponentThatIsNotDownloaded) {
  Result r = f.Run({"info", "games-beta"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "ID:             games-beta\r\n"
            "Title:          Beta\r\n"
            "Description:    Second game\r\n"
            "Download size:  1.0KB\r\n"
            "Install size:   1.0B\r\n"
            "Last updated:   1/2/2024 12:05:09 AM\r\n"
            "CRC32:          BEEFBEEF\r\n"
            "\r\n"
            "Required?       No\r\n"
            "Downloaded?     No\r\n");
}

TEST_F(Reading, InfoOfAMissingRequiredComponent) {
  Result r = f.Run({"info", "core-extras"});
  EXPECT_EQ(r.code, 0);
  // Both lines are searched as one string, so they must be neighbours in this order.
  EXPECT_NE(r.out.find("Required?       Yes\r\nDownloaded?     No\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Up-to-date?"), std::string::npos);
}

TEST_F(Reading, InfoOfSomethingThatIsNoComponent) {
  // Three different ways to be unknown: a category, a component that has a record but is not in
  // the list, and a name found nowhere. They give the same message.
  for (std::string id : {"games", "games-old", "nope"}) {
    Result r = f.Run({"info", id});
    EXPECT_EQ(r.code, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(r.err, "info: Specified component does not exist\r\n") << id;
  }
}

// ------------------------------------------------------------ record headers

// Serves a list that holds games-x alone, of hash AbCd1234.
void serveGamesX(Server& srv) {
  // The list object may be local, since the server receives only the XML text made from it.
  List list("http://127.0.0.1/files/");
  list.add(Comp{.id = "games-x", .hash = "AbCd1234"});
  srv.SetList(list.xml());
}

// The name becomes part of the GoogleTest test name, so it has to be unique and made of letters,
// digits or underscores.
struct HeaderCase {
  std::string name;
  std::optional<std::string> record;  // none: no record file
  std::string marker;
};

// The parameterised tests run as suite Legacy/Headers, and the plain TEST(Headers, ...) cases
// below as suite Headers. This keeps the two kinds of fixture apart, which GoogleTest demands
// within one suite.
class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, DecideDownloadedAndOutdated) {
  Server srv;
  List list("http://127.0.0.1/files/");
  list.add(Comp{.id = "games-x", .hash = "AbCd1234"});
  list.add(Comp{.id = "core-database", .hash = "AbCd1234"});
  srv.SetList(list.xml());
  Folder f;
  f.Config("..", srv.listURL());
  f.Record("core-database", "ffffffff 1\r\n");  // never outdated
  // An empty optional leaves the record file absent, which gives a blank marker. An empty string
  // writes an empty file, which counts as downloaded.
  if (GetParam().record) f.Record("games-x", *GetParam().record);
  Result r = f.Run({"list"});
  // stderr is only printed on failure and not compared, because a header without a size also draws
  // a warning, as ABrokenRecordIsShownWithAWarning shows.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().marker + " games-x\r\n* core-database\r\n");
}

// The recorded hash is the text before the first blank of line one, compared with case: abcd1234
// is not AbCd1234, and a leading blank gives an empty hash, so both are outdated. Without a blank,
// as in zzzz or an empty file, the component counts as up-to-date. A UTF-8 byte order mark is
// skipped first. Its literal is split from the text after it because a hex escape would otherwise
// swallow the following A or a as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Legacy, Headers,
    ::testing::Values(HeaderCase{"same", "AbCd1234 5\r\n", "*"}, HeaderCase{"case", "abcd1234 5\r\n", "!"},
                      HeaderCase{"other", "00000000 5 core-database\r\n", "!"},
                      HeaderCase{"trailingBlank", "0000 \r\n", "!"}, HeaderCase{"onlyHash", "zzzz\r\n", "*"},
                      HeaderCase{"empty", "", "*"}, HeaderCase{"bom", "\xEF\xBB\xBF" "AbCd1234 5\r\n", "*"},
                      HeaderCase{"bomOther", "\xEF\xBB\xBF" "abcd1234 5\r\n", "!"},
                      HeaderCase{"lfOnly", "AbCd1234 5\nData\\x\n", "*"},
                      HeaderCase{"twoBlanks", "AbCd1234  5\r\n", "*"},
                      HeaderCase{"leadingBlank", " AbCd1234 5\r\n", "!"}, HeaderCase{"none", std::nullopt, " "}),
    [](const auto& info) { return info.param.name; });

TEST(Headers, ARecordThatCannotBeReadCountsAsDownloaded) {
  Server srv;
  serveGamesX(srv);
  Folder f;
  f.Config("..", srv.listURL());
  // A directory stands where the record file belongs, so the name exists but cannot be read as a
  // file. Unlike removed permissions, this also works when the tests run as root.
  fs::create_directories(f.root / "Components/games-x");
  Result r = f.Run({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* games-x\r\n");
}

TEST(Headers, ABrokenRecordIsShownWithAWarning) {
  Server srv;
  serveGamesX(srv);
  Folder f;
  f.Config("..", srv.listURL());
  // The header holds a hash but no size. The component is still listed and the exit code stays 0;
  // the problem goes to stderr as a warning.
  f.Record("games-x", "AbCd1234\r\n");
  Result r = f.Run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "* games-x\r\n");
  EXPECT_EQ(r.err, "list: component record \"games-x\" (" + (f.root / "Components/games-x").string() +
                       "): corrupt component record: header \"AbCd1234\" is not \"<hash> <size> [deps...]\"; "
                       "reinstall the component to repair it\r\n");
}

// A record far over its 64 MiB limit is refused from its size alone: the
// reading commands never hold it in memory.
TEST(Headers, AnOversizedRecordIsRefusedWithoutReadingIt) {
  Server srv;
  serveGamesX(srv);
  Folder f;
  f.Config("..", srv.listURL());
  // A valid first line, then zeros up to 200 MiB (sparse, so quick to make).
  f.Record("games-x", "AbCd1234 5\r\n");
  const fs::path rec = f.root / "Components/games-x";
  // 200 MiB is 209715200 bytes, about three times the limit of 67108864. The valid first line
  // makes the size the only reason for refusing the record.
  fs::resize_file(rec, uint64_t(200) << 20);
  // The path stands in the text twice: once in brackets after the component name, and once as the
  // start of the size message itself.
  const std::string refusal =
      "component record \"games-x\" (" + rec.string() + "): " + rec.string() + " is larger than 67108864 bytes";
  // The commands differ in how they treat the refusal: list and info warn and succeed, while
  // verify reports it as a result on stdout and fails.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  for (const Case& c : {Case{{"list"}, 0, "* games-x\r\n", "list: " + refusal + "; reinstall the component to repair it\r\n"},
                        Case{{"info", "games-x"}, 0, "", "info: " + refusal + "; reinstall the component to repair it\r\n"},
                        Case{{"verify"}, 1, "! games-x: " + refusal + "\r\n",
                             "verify: 1 of 1 component(s) have problems; to repair one, remove it and download it "
                             "again\r\n"}}) {
    SCOPED_TRACE(c.args[0]);
    Result r = f.Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // For info only the presence of the component ID is checked, so the empty out of its case is
    // not an expected value.
    if (c.args[0] == "info") {
      EXPECT_NE(r.out.find("games-x"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    // Guards the next check: if the peak size were not measured and stayed 0, the upper bound
    // would pass without proving anything.
    EXPECT_GT(r.maxRssKiB, 0);
    // 64 * 1024 KiB is 64 MiB, so a run that loaded the 200 MiB record could not stay below it.
    EXPECT_LT(r.maxRssKiB, 64 * 1024) << "peak resident size in KiB";
  }
}

// ------------------------------------------------------------ offline copy

TEST_F(Reading, ServerDownUsesTheOfflineCopy) {
  // Record writes into the Components folder, so this puts the offline copy where the program
  // looks for it. SetUp does not create one.
  f.Record("components.bak", list.xml());
  srv.Stop();
  Result r = f.Run({"list", "updates"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "! games-alpha\r\n");
  const std::string head = "list: could not download the component list (download component list: ";
  const std::string tail = "); using the offline copy components.bak\r\n";
  // The reason between head and tail comes from the failed connection and is not fixed here; only
  // the text around it is compared. The next check makes sure that it adds no further lines.
  EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
  EXPECT_EQ(crlfLines(r.err).size(), 1u) << r.err;
}

TEST_F(Reading, ServerDownWithoutOfflineCopyFails) {
  // SetUp saves no components.bak and no earlier run has fetched the list, so stopping the server
  // leaves no list to work with.
  srv.Stop();
  Result r = f.Run({"info", "games-alpha"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string head = "info: could not download the component list (download component list: ";
  const std::string tail = "), and there is no offline copy\r\n";
  EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
  // The failure that the user sees on stderr must also be in the log file, with its level and the
  // command.
  std::string log = f.Read("Logs/mwcm.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(level=ERROR msg="command failed" cmd=info err="could not download the component list )")))
      << log;
}

TEST_F(Reading, ADamagedListFallsBackAndKeepsTheOfflineCopy) {
  f.Record("components.bak", list.xml());
  // The capital B makes the category ID invalid, and one such ID rejects the whole list, even
  // though the download itself succeeded.
  srv.SetList("<list url=\"http://127.0.0.1/files/\"><category id=\"Bad\" title=\"\" description=\"\"/></list>");
  Result r = f.Run({"list", "updates"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "! games-alpha\r\n");
  EXPECT_EQ(r.err,
            "list: could not download the component list (invalid component list: category ID \"Bad\" is invalid "
            "(allowed: lowercase letters, digits and \"_\")); using the offline copy components.bak\r\n");
  // The copy may be replaced only after the new list has been accepted; otherwise one damaged
  // download would destroy the fallback too.
  EXPECT_EQ(f.Read("Components/components.bak"), list.xml());
}

TEST_F(Reading, AListThatDoesNotAnswerIsGivenUpAfterThreeSeconds) {
  f.Record("components.bak", list.xml());
  srv.StallList(true);
  // A steady clock is used because a change of the system time during the run must not alter the
  // measured duration.
  auto start = std::chrono::steady_clock::now();
  Result r = f.Run({"list", "updates"});
  auto took = std::chrono::steady_clock::now() - start;
  srv.Release();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "! games-alpha\r\n");
  EXPECT_TRUE(r.err.starts_with("list: could not download the component list (") &&
              r.err.ends_with("; using the offline copy components.bak\r\n"))
      << r.err;
  // The lower bound lies slightly under three seconds to tolerate timer rounding. The upper one
  // leaves about five seconds for starting the process and reading the offline copy.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(Reading, AnInterruptDuringTheListDownloadCancels) {
  f.Record("components.bak", list.xml());
  srv.StallList(true);
  // Start returns while the program is still running, which the test needs in order to send it a
  // signal; Wait then collects the result.
  auto c = f.Start({"list"});
  // The signal may be sent only once the request has reached the server. Sent earlier, it could
  // hit the program before the download has begun, and the test would check a different case.
  ASSERT_TRUE(srv.WaitRequests("/repository/stable/components.xml", 1));
  c->Signal(SIGINT);
  Result r = c->Wait();
  srv.Release();
  // Exit code 4 means cancelled. A usable offline copy exists here, so the empty stdout below
  // shows that an interrupt is not treated like a failed download.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "") << "no fallback to the offline copy after an interrupt";
  EXPECT_EQ(r.err, "\r\nCancelling... (press Ctrl-C again to quit immediately)\r\nlist: cancelled; nothing was changed\r\n");
}

// ------------------------------------------------------------ folder and source

TEST(Open, FolderNotFound) {
  Server srv;
  Folder f(Folder::kBare);
  f.Config("..", srv.listURL());
  Result r = f.Run({"list"});
  EXPECT_EQ(r.code, 1);
  std::string root = f.root.string();
  // The same path appears twice because \"..\" in mwcm.cfg and the parent of the program folder
  // both lead to the root.
  EXPECT_EQ(r.err, "list: Marblewick folder not found: checked \"" + root + "\" and \"" + root +
                       "\" (neither contains Components/ records, or Launcher/ and Data/). Set the folder with "
                       "\"mwcm path <folder>\" or --path\r\n");
}

TEST(Open, PathOverrideMustExist) {
  Server srv;
  Folder f;
  f.Config("..", srv.listURL());
  // --path takes the next argument whatever it is: here -y is the folder.
  Result r = f.Run({"--path", "-y", "list"}, RunOpts{.cwd = f.tmp()});
  EXPECT_EQ(r.code, 1);
  // A relative folder is resolved against the working directory of the child, here f.tmp(). An
  // override that does not exist is an error, with no search for another folder.
  EXPECT_EQ(r.err, "list: Marblewick folder not found: " + (f.tmp() / "-y").string() + " does not exist\r\n");
}

TEST(Open, OverridesReplaceTheConfiguration) {
  Server srv;
  serveGamesX(srv);
  Folder f, other;
  // This URL is not the test server and there is no offline copy, so the run below can succeed
  // only if --source is really used.
  f.Config("..", "http://127.0.0.1:1/repository/stable/components.xml");
  other.Record("games-x", "AbCd1234 1\r\n");
  // Tries both ways of giving a value, as a separate argument and after "=", and places the
  // options behind the command. Only the other folder holds a games-x record, so \"*\" proves that
  // --path took effect.
  Result r = f.Run({"list", "--path", other.root.string(), "--source=" + srv.listURL()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* games-x\r\n");
  EXPECT_EQ(f.Read("Manager/mwcm.cfg"), "..\r\nhttp://127.0.0.1:1/repository/stable/components.xml\r\n")
      << "overrides are not saved";

  // An unusable URL is found when the command runs, so the exit code is 1 and not the 2 of a usage
  // error.
  r = f.Run({"--source", "ftp://example.test/list.xml", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "list: the component list URL \"ftp://example.test/list.xml\" is not a valid http(s) URL; set it with "
            "\"mwcm source <url>\"\r\n");
}

TEST(Open, RepairsAConfigurationThatPointsElsewhere) {
  Server srv;
  serveGamesX(srv);
  Folder f;
  // The folder has to exist but stay empty: it is then a real path that does not qualify as a
  // Marblewick folder.
  fs::create_directories(f.tmp() / "elsewhere");
  std::string elsewhere = (f.tmp() / "elsewhere").string();
  f.Config(elsewhere, srv.listURL());
  Result r = f.Run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "  games-x\r\n");
  EXPECT_EQ(r.err, "list: mwcm.cfg pointed at \"" + elsewhere + "\", which is not a Marblewick folder; using " +
                       f.root.string() + " and saved it as \"..\\\" in mwcm.cfg\r\n");
  // The repair rewrites line one and must keep the source on line two.
  EXPECT_EQ(f.Read("Manager/mwcm.cfg"), "..\\\r\n" + srv.listURL() + "\r\n");
}

// ------------------------------------------------------------ verify

TEST_F(Reading, VerifyReportsAMissingFile) {
  srv.Stop();  // verify needs no list
  Result r = f.Run({"verify"});
  EXPECT_EQ(r.code, 1);
  // The output follows the records, sorted by ID, so core-database comes before core-launcher and
  // games-old appears. Here \"*\" means that the files are present: games-alpha has it although it
  // is outdated.
  EXPECT_EQ(r.out,
            "* core-database\r\n* core-launcher\r\n* games-alpha\r\n* games-arcade-gamma\r\n* games-lib\r\n"
            "! games-old: 1 file(s) missing\r\n    Data/old.dat\r\n");
  EXPECT_EQ(r.err,
            "verify: 1 of 6 component(s) have problems; to repair one, remove it and download it again\r\n");
}

TEST_F(Reading, VerifyHealthy) {
  srv.Stop();
  // The content is arbitrary, because the check asks whether the file exists and not what it
  // holds.
  writeFile(f.root / "Data/old.dat", "back");
  Result r = f.Run({"verify"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "* core-database\r\n* core-launcher\r\n* games-alpha\r\n* games-arcade-gamma\r\n* games-lib\r\n"
            "* games-old\r\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Reading, VerifyNamedComponents) {
  srv.Stop();
  f.Record("games-bad", "nohash\r\n");
  fs::remove(f.root / "Launcher/Marblewick.exe");
  // An argument may hold several names separated by blanks, and a name given twice is checked
  // once. That leaves four components: games-lib is healthy, core-launcher lacks a file, games-bad
  // has a broken header and nope has no record. The results are sorted by ID, not in the order
  // given.
  Result r = f.Run({"verify", "nope games-lib", "core-launcher", "games-lib", "games-bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "! core-launcher: 1 file(s) missing\r\n    Launcher/Marblewick.exe\r\n"
                   "! games-bad: component record \"games-bad\" (" + (f.root / "Components/games-bad").string() +
                   "): corrupt component record: header \"nohash\" is not \"<hash> <size> [deps...]\"\r\n"
                   "* games-lib\r\n! nope: component nope is not installed\r\n");
  EXPECT_EQ(r.err,
            "verify: 3 of 4 component(s) have problems; to repair one, remove it and download it again\r\n");
}

TEST(Verify, AFolderWithoutRecordsIsHealthy) {
  Folder f;
  f.Config("..", "http://127.0.0.1:1/repository/stable/components.xml");
  Result r = f.Run({"verify"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ------------------------------------------------------------ recover

// A transaction that was interrupted while committing: the new file is in
// place, the old one in the backup.
std::string interruptedTxn(Folder& f) {
  // Returns this path relative to the root, so callers can find the journal and check whether the
  // transaction folder is gone.
  const std::string d = "Components/.mwcm/txn/20250114T093005-9f31a4d6";
  writeFile(f.root / "Data/new.txt", "new file");
  writeFile(f.root / "Data/old.txt", "new version");
  writeFile(f.root / (d + "/backup/000002"), "old version");
  // The folder for staged files is empty, since both files have already been moved into place.
  fs::create_directories(f.root / (d + "/new"));
  // The state decides the recovery: "committing" is undone, "committed" is kept. Undoing
  // Data/new.txt means deleting it, as it has no "existed" flag and no backup file. Data/old.txt
  // did exist, so its old version comes back from backup/000002.
  writeFile(f.root / (d + "/journal.json"),
            R"({"state":"committing","ops":[)"
            R"({"kind":"place","rel":"Data/new.txt","staged":")" + d + R"(/new/000001","backup":")" + d +
                R"(/backup/000001"},)"
                R"({"kind":"place","rel":"Data/old.txt","staged":")" + d + R"(/new/000002","backup":")" + d +
                R"(/backup/000002","existed":true}]})");
  return d;
}

TEST(Recover, NothingToRecover) {
  Folder f;
  f.Config("..", "http://127.0.0.1:1/repository/stable/components.xml");
  Result r = f.Run({"recover", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "recover: nothing to recover\r\n");
  EXPECT_EQ(r.err, "");
  // The lock file stays behind after the run, so its presence alone does not mean that a program
  // holds the lock.
  EXPECT_TRUE(f.Has("Components/.mwcm/lock"));
}

TEST(Recover, RollsBackAnInterruptedTransaction) {
  Folder f;
  f.Config("..", "http://127.0.0.1:1/repository/stable/components.xml");
  writeFile(f.root / "Data/old.txt", "old version");
  // The snapshot must be taken between writing the old version and calling interruptedTxn, which
  // overwrites that file and adds the new one.
  auto before = f.Tree();
  interruptedTxn(f);
  Result r = f.Run({"recover"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recover: finished an interrupted update\r\n");
  EXPECT_EQ(r.err, "");
  // The run also writes Logs/mwcm.log, so this comparison relies on Tree leaving the log out.
  EXPECT_EQ(f.Tree(), before);
  EXPECT_TRUE(fs::is_empty(f.root / "Components/.mwcm/txn"));
  std::string log = f.Read("Logs/mwcm.log");
  EXPECT_NE(log.find("level=WARN msg=\"rolling back an interrupted update\""), std::string::npos) << log;

  // A second run shows that the first one really removed the journal and did not just restore the
  // files.
  r = f.Run({"recover"});
  EXPECT_EQ(r.out, "recover: nothing to recover\r\n");
}

TEST(Recover, FinishesTheCleanupOfACommittedTransaction) {
  Folder f;
  f.Config("..", "http://127.0.0.1:1/repository/stable/components.xml");
  std::string d = interruptedTxn(f);
  std::string j = f.Read(d + "/journal.json");
  // Changing this one word turns the interrupted transaction into a finished one, of which only
  // the cleanup is left. The new files must then stay, and since nothing is rolled back, the
  // command reports nothing to recover.
  writeFile(f.root / (d + "/journal.json"), std::regex_replace(j, std::regex("committing"), "committed"));
  Result r = f.Run({"recover"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recover: nothing to recover\r\n");
  EXPECT_EQ(f.Read("Data/old.txt"), "new version");
  EXPECT_EQ(f.Read("Data/new.txt"), "new file");
  EXPECT_FALSE(f.Has(d));
}

TEST(Recover, RefusesWhileAnotherProgramHoldsTheLock) {
  Folder f;
  f.Config("..", "http://127.0.0.1:1/repository/stable/components.xml");
  std::string d = interruptedTxn(f);
  // The lock needs a named variable that lives until the end of the test; an unnamed temporary
  // would be destroyed before the program starts.
  HeldLock lock(f.root);
  Result r = f.Run({"recover"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "recover: another Marblewick Manager (or mwcm) is running on this Marblewick folder; close it and try "
            "again\r\n");
  EXPECT_TRUE(f.Has(d + "/journal.json")) << "the interrupted transaction is left alone";
}

// ------------------------------------------------------------ path and source

TEST(Config, PathShowsLineOne) {
  Folder f;
  Result r = f.Run({"path"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, f.root.string() + "\r\n") << "without mwcm.cfg: the parent of the program folder";
  // Showing the default must not write it to disk.
  EXPECT_FALSE(f.Has("Manager/mwcm.cfg"));

  // With a file present, line one is printed as it stands: \"..\" is not resolved to a full path.
  f.Config("..", "https://example.test/repository/stable/components.xml");
  r = f.Run({"path"});
  EXPECT_EQ(r.out, "..\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(f.Has("Logs")) << "path opens no engine and no log file";
}

TEST(Config, TheProgramFolderIsFoundThroughALink) {
  Folder f;
  // The folder does not have to exist, because path only prints the line. Its odd name proves
  // which mwcm.cfg was read.
  f.Config("/from/the/real/folder", "https://example.test/list.xml");
  fs::create_directories(f.tmp() / "bin");
  fs::create_symlink(f.manager / "mwcm", f.tmp() / "bin/mwcm");
  // Starts the program by the path of the link. If the program looked beside the link instead of
  // beside its target, it would find no mwcm.cfg in bin and print a different folder.
  Child c(f.tmp() / "bin/mwcm", {"path"}, RunOpts{});
  Result r = c.Wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "/from/the/real/folder\r\n");
}

TEST(Config, PathSetsAnAbsoluteFolder) {
  Folder f, other;
  f.Config("..", "https://example.test/list.xml");
  // The relative name is resolved against the working directory of the child and stored as an
  // absolute path, so the setting does not depend on where mwcm is started later. Line two is
  // kept.
  Result r = f.Run({"path", "Marblewick"}, RunOpts{.cwd = other.tmp()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(f.Read("Manager/mwcm.cfg"), other.root.string() + "\r\nhttps://example.test/list.xml\r\n");
}

TEST(Config, PathWarnsAboutAFolderThatIsNoMarblewickFolder) {
  Folder f;
  fs::create_directories(f.tmp() / "empty dir");
  std::string dir = (f.tmp() / "empty dir").string();
  Result r = f.Run({"path", dir});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "path: warning: " + dir +
                       " does not look like a Marblewick folder (no Components records, or Launcher and Data "
                       "folders)\r\n");
  // The folder is saved in spite of the warning. As there was no mwcm.cfg before, line two is
  // filled with the built-in URL.
  EXPECT_EQ(f.Read("Manager/mwcm.cfg"), dir + "\r\n" + kBuiltIn + "\r\n");
}

TEST(Config, SourceShowsLineTwo) {
  Folder f;
  Result r = f.Run({"source"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kBuiltIn + "\r\n");
  f.Config("..", "https://example.test/x.xml");
  // --yes is taken out as an option before the arguments are counted, so this still shows the URL
  // instead of setting one.
  r = f.Run({"source", "--yes"});
  EXPECT_EQ(r.out, "https://example.test/x.xml\r\n");
  EXPECT_EQ(r.err, "");
}

TEST(Config, SourceSetsTheURLAsTyped) {
  Folder f;
  Result r = f.Run({"source", "http://127.0.0.1:8/repository/dev/components.xml"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // With no earlier file, line one gets the default folder, written with a trailing backslash.
  EXPECT_EQ(f.Read("Manager/mwcm.cfg"), "..\\\r\nhttp://127.0.0.1:8/repository/dev/components.xml\r\n");

  f.Config("/some/folder", "https://old.test/list.xml");
  r = f.Run({"source", "https://new.test/list.xml"});
  EXPECT_EQ(r.code, 0);
  // Setting the source leaves the folder on line one as it was, even though that folder does not
  // exist in the test.
  EXPECT_EQ(f.Read("Manager/mwcm.cfg"), "/some/folder\r\nhttps://new.test/list.xml\r\n");
  EXPECT_FALSE(f.Has("Logs"));
}

TEST(Config, SourceRefusesAnInvalidURL) {
  Folder f;
  f.Config("..", "https://old.test/list.xml");
  // One wrong scheme, one text without a scheme, and one URL without a host.
  for (std::string bad : {"ftp://example.test/list.xml", "not a url", "https://"}) {
    Result r = f.Run({"source", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "source: The specified URL is invalid\r\n") << bad;
    // Checked after each refusal, so that a rejected value cannot have changed either line of the
    // file.
    EXPECT_EQ(f.Read("Manager/mwcm.cfg"), "..\r\nhttps://old.test/list.xml\r\n");
  }
}

// ------------------------------------------------------------ the log file

const std::string kTime = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

TEST_F(Reading, TheLogFileHoldsTheStartAndTheLoad) {
  Result r = f.Run({"list"});
  ASSERT_EQ(r.code, 0);
  std::string log = f.Read("Logs/mwcm.log");
  std::string root = f.root.string();
  // The leading ^ requires the start line to be the first in the file.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^" + kTime + " level=INFO msg=\"mwcm started\" version=\\S+ cmd=list root=" + root +
                      " source=" + srv.listURL() + "\n")))
      << log;
  // The two counts have different sources: 7 components come from the list, while the 6 installed
  // ones are the records and include games-old, which is not in the list.
  EXPECT_TRUE(std::regex_search(log, std::regex("\n" + kTime +
                                                " level=INFO msg=\"component list loaded\" origin=network "
                                                "trust=unsigned components=7 installed=6 broken=0\n")))
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << "log lines end in LF";
  EXPECT_EQ(log.find("level=DEBUG"), std::string::npos);

  // A second command appends.
  r = f.Run({"verify", "games-lib"});
  std::string log2 = f.Read("Logs/mwcm.log");
  EXPECT_TRUE(log2.starts_with(log));
  // The search begins at the old length, so it looks only at what the second command added.
  EXPECT_NE(log2.find("cmd=verify", log.size()), std::string::npos);
}

TEST_F(Reading, ALogFileThatCannotBeOpenedStopsNothing) {
  // A plain file named Logs keeps the program from creating the folder it needs for mwcm.log.
  writeFile(f.root / "Logs", "a file where the folder should be");
  // With -v the log lines go to stderr as well, where the test can see them although there is no
  // log file.
  Result r = f.Run({"-v", "list", "updates"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "! games-alpha\r\n");
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("(^|\n)" + kTime + " level=WARN msg=\"cannot write the log file\" err=")))
      << r.err;
  // The start line still follows.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("\n" + kTime + " level=INFO msg=\"mwcm started\" version=\\S+ cmd=list")))
      << r.err;
  // The obstacle itself must survive: the program may not delete or overwrite it to make room for
  // its folder.
  EXPECT_EQ(f.Read("Logs"), "a file where the folder should be");
}

TEST_F(Reading, VerboseCopiesTheLogLinesToStderr) {
  Result r = f.Run({"--verbose", "list", "updates"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "! games-alpha\r\n");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)" + kTime + " level=DEBUG msg=opened root=" +
                                                  f.root.string() + " manager=" + f.manager.string() +
                                                  " source=" + srv.listURL() + " channel=stable\n")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + kTime + " level=INFO msg=\"mwcm started\"")));
  // The option also adds the debug lines to the log file; without it the file holds none, as the
  // test of the start and load lines checks.
  std::string log = f.Read("Logs/mwcm.log");
  EXPECT_NE(log.find("level=DEBUG msg=opened"), std::string::npos);
}

}  // namespace
}  // namespace e2e
