#include "engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/testutil_test.hpp"
#include "state/state.hpp"
#include "txn/txn.hpp"

namespace mw::engine {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A list with two small components, served with its archives.
struct Fixture {
  Server srv;
  Folder dir{srv.URL(kListPath)};
  std::vector<Comp> comps{
      {.cat = "core", .id = "launcher", .path = "Launcher", .files = {{"Marblewick.exe", "exe"}}},
      {.cat = "games", .id = "arcade", .path = "Data/Games", .files = {{"arcade.dat", "arcade"}}},
  };
  std::string list;

  Fixture() { serve(); }
  void serve() {
    list = serveList(srv, comps);
  }
  std::unique_ptr<Engine> open(Options o) {
    auto e = Engine::Open(std::move(o));
    if (!e) ADD_FAILURE() << e.error().Text();
    return e ? std::move(*e) : nullptr;
  }
  std::unique_ptr<Engine> open() { return open(dir.options()); }
};

// ---- Open --------------------------------------------------------------

// The kinds the front ends test through the engine are the packages' own, so
// an error from txn or fetch matches the engine's name for it.
TEST(Kinds, FrontEndKindsAreThePackagesOwn) {
  const std::pair<const base::ErrorKind*, const base::ErrorKind*> kinds[] = {
      {&ErrRootNotFound, &state::ErrRootNotFound}, {&ErrUndoFailed, &txn::ErrUndoFailed},
      {&ErrInUse, &txn::ErrInUse},                 {&ErrNetwork, &fetch::ErrNetwork},
      {&ErrStalled, &fetch::ErrStalled},           {&ErrNotFound, &fetch::ErrNotFound},
  };
  for (const auto& [ours, theirs] : kinds) {
    EXPECT_TRUE(base::Errorf("step: %w", *theirs).Is(*ours)) << theirs->text;
  }
}

TEST(Open, RefusesBadSettings) {
  Fixture f;
  std::string file = (f.dir.root / "Data/file.txt").string();
  writeFile(file, "x");
  std::string nothing = (f.dir.root / "nothing").string();
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string text;
    bool rootNotFound;
  } cases[] = {
      {"no manager dir", [](Options& o) { o.ManagerDir.clear(); }, "engine: ManagerDir is required", false},
      {"override names a file", [&](Options& o) { o.RootOverride = file; },
       "Marblewick folder not found: " + file + " does not exist", true},
      {"override names nothing", [&](Options& o) { o.RootOverride = nothing; },
       "Marblewick folder not found: " + nothing + " does not exist", true},
      {"ftp list url", [](Options& o) { o.SourceOverride = "ftp://example.com/stable/components.xml"; },
       "the component list URL \"ftp://example.com/stable/components.xml\" is not a valid http(s) URL; set it "
       "with \"mwcm source <url>\"",
       false},
      {"credentials are not shown", [](Options& o) { o.SourceOverride = "ftp://joe:secret@example.com/x.xml"; },
       "the component list URL \"ftp://user:xxxxx@example.com/x.xml\" is not a valid http(s) URL; set it with "
       "\"mwcm source <url>\"",
       false},
  };
  for (const Case& c : cases) {
    Options o = f.dir.options();
    c.change(o);
    auto e = Engine::Open(o);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().Text(), c.text) << c.name;
    EXPECT_EQ(e.error().Is(ErrRootNotFound), c.rootNotFound) << c.name;
    EXPECT_EQ(e.error().Is(state::ErrRootNotFound), c.rootNotFound) << c.name;
  }
}

TEST(Open, OverrideMayNameAnEmptyFolderAndHTTPIsAccepted) {
  Fixture f;
  fs::create_directories(f.dir.root / "empty");
  Options o = f.dir.options();
  o.RootOverride = (f.dir.root / "empty").string();
  auto e = f.open(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Root(), o.RootOverride);
  EXPECT_EQ(e->Source(), f.srv.URL(kListPath));
  EXPECT_EQ(e->Channel(), "stable");
  EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("msg=opened"));
}

TEST(Open, NeitherCandidateGivesAdvice) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a/Manager");
  Options o;
  o.ManagerDir = (tmp.path() / "a/Manager").string();
  auto e = Engine::Open(o);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrRootNotFound));
  EXPECT_THAT(e.error().Text(), StartsWith("Marblewick folder not found: checked "));
  EXPECT_THAT(e.error().Text(), HasSubstr(". Set the folder with \"mwcm path <folder>\" or --path"));
}

TEST(Open, RepairsAConfigurationThatPointsElsewhere) {
  for (bool writable : {true, false}) {
    Fixture f;
    std::string url = "https://lists.example/repository/stable/components.xml";
    writeFile(f.dir.manager / "mwcm.cfg", "/no/such/folder\r\n" + url + "\r\n");
    Options o = f.dir.options();
    if (!writable) {
      o.Seams.Rename = [](std::string_view, std::string_view) { return base::Error::New("disk full"); };
    }
    o.SourceOverride = f.srv.URL(kListPath);  // never saved
    auto e = f.open(o);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Root(), f.dir.root.string());
    std::string notice = "mwcm.cfg pointed at \"/no/such/folder\", which is not a Marblewick folder; using " +
                         f.dir.root.string();
    std::string logs = f.dir.logs->Contents();
    if (writable) {
      notice += " and saved it as \"..\\\" in mwcm.cfg";
      EXPECT_EQ(readFile(f.dir.manager / "mwcm.cfg"), "..\\\r\n" + url + "\r\n");
      EXPECT_THAT(logs, ::testing::Not(HasSubstr("could not repair mwcm.cfg")));
    } else {
      EXPECT_EQ(readFile(f.dir.manager / "mwcm.cfg"), "/no/such/folder\r\n" + url + "\r\n");
      EXPECT_THAT(logs, HasSubstr("could not repair mwcm.cfg"));
    }
    EXPECT_THAT(e->Notices(), ElementsAre(notice));
    EXPECT_THAT(logs, HasSubstr("level=WARN msg=" + base::Logger::FormatValue(notice)));

    auto snap = e->LoadManifest(base::Context::Background(), false);
    ASSERT_TRUE(snap) << snap.error().Text();
    ASSERT_FALSE((*snap)->Warnings.empty());
    EXPECT_EQ((*snap)->Warnings[0], notice);
  }
}

TEST(Source, ChannelsAndChecks) {
  struct Case {
    std::string url, channel;
  } cases[] = {
      {"https://h/repository/stable/components.xml", "stable"},
      {"https://h/repository/development/components.xml", "development"},
      {"https://h/components.xml", "custom"},
      {"https://h", "custom"},
      {"https://h/repository/Stable/components.xml", "custom"},
      {"https://h/repository/my%20list/components.xml", "custom"},
      {"https://h/repository/beta%2d1/components.xml", "beta-1"},
      {"https://h/repository/stable/", "stable"},
      {"https://h/" + std::string(64, 'a') + "/components.xml", std::string(64, 'a')},
      {"https://h/" + std::string(65, 'a') + "/components.xml", "custom"},
      {"http://h:8080/x/a.b_c-1/components.xml?q=1", "a.b_c-1"},
      {"https://h/repository/stable/extra/../components.xml", "stable"},
      {"https://h/repository/stable/./components.xml", "stable"},
      {"https://h/../../stable/components.xml", "stable"},
      {"https://h/repository/_x/components.xml", "custom"},
      {"https://h/repository/-x/components.xml", "custom"},
      {"https://h/repository/x-/components.xml", "x-"},
  };
  for (const Case& c : cases) {
    auto u = ValidSource(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(channelOf(*u), c.channel) << c.url;
  }
  for (std::string bad : {"", "ftp://h/x", "https://", "https:///x", "components.xml", " https://h/x"}) {
    auto u = ValidSource(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().Text(), base::Sprintf("the component list URL %q is not a valid http(s) URL", bad));
  }
  EXPECT_TRUE(ValidSource("HTTPS://Example.COM/x/components.xml"));
}

// Line 2 of mwcm.cfg may hold up to 1 MiB, and a list's url attribute is as
// long as the list makes it: a long URL is checked like any other.
TEST(Source, VeryLongURLs) {
  const std::string url = "https://h/repository/stable/" + std::string(300000, 'a') + ".xml";
  const std::string base = "https://repo1.marblewick.example/" + std::string(300000, 'b') + "/";
  int code = inChild([&] {
    auto u = ValidSource(url);
    if (!u) return 1;
    if (channelOf(*u) != "stable") return 2;
    if (ValidSource("ftp://h/" + std::string(300000, 'c'))) return 3;
    return mirrors(base).size() == 2 ? 0 : 4;
  });
  EXPECT_EQ(code, 0) << "the check crashed (-1) or answered wrongly";
}

TEST(Mirrors, BuiltInPairStandsInForEachOther) {
  EXPECT_THAT(mirrors("https://repo1.marblewick.example/files/"),
              ElementsAre("https://repo1.marblewick.example/files/", "https://repo2.marblewick.example/files/"));
  EXPECT_THAT(mirrors("https://REPO2.marblewick.example/a/b/"),
              ElementsAre("https://REPO2.marblewick.example/a/b/", "https://repo1.marblewick.example/a/b/"));
  EXPECT_THAT(mirrors("https://repo1.marblewick.example:8443/f/"), ElementsAre("https://repo1.marblewick.example:8443/f/"));
  EXPECT_THAT(mirrors("https://elsewhere.example/f/"), ElementsAre("https://elsewhere.example/f/"));
}

TEST(SaveSettings, ChecksEverythingBeforeWriting) {
  Fixture f;
  std::string cfg = f.dir.manager.string() + "/mwcm.cfg";
  std::string before = readFile(cfg);
  fs::create_directories(f.dir.root / "plain");

  base::Error err = SaveSettings(f.dir.manager.string(), (f.dir.root / "plain").string(), "");
  // Folder names in messages are native, as in the folder-not-found text.
  EXPECT_EQ(err.Text(), (f.dir.root / "plain").string() +
                            " is not a Marblewick folder (it has neither Components/ records nor Launcher/ and "
                            "Data/ folders)");
  err = SaveSettings(f.dir.manager.string(), "", "http://example.com/stable/components.xml");
  EXPECT_EQ(err.Text(),
            "the component list URL \"http://example.com/stable/components.xml\" is not a valid https URL");
  EXPECT_EQ(readFile(cfg), before);

  // The parent folder is written as "..\"; the current URL stays unchecked.
  ASSERT_FALSE(SaveSettings(f.dir.manager.string(), "  " + f.dir.root.string() + " ", f.srv.URL(kListPath)));
  EXPECT_EQ(readFile(cfg), "..\\\r\n" + f.srv.URL(kListPath) + "\r\n");
  ASSERT_FALSE(SaveSettings(f.dir.manager.string(), "", " https://example.com/beta/components.xml "));
  EXPECT_EQ(readFile(cfg), "..\\\r\nhttps://example.com/beta/components.xml\r\n");
}

// ---- Lock ----------------------------------------------------------------

bool holdsOpen(const fs::path& file) { return mw::testing::OpenFiles().contains(file.string()); }

// An unfinished staging folder, as a change that died before its journal leaves it.
const std::string kStaging = "Components/.mwcm/txn/20250101T000000-00000001";
void plantStaging(const Folder& d) { writeFile(d.at(kStaging + "/new/000001"), "staged"); }

TEST(Lock, SecondCallDoesNothing) {
  Fixture f;
  auto e = f.open();
  auto [rolled, err] = e->Lock();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(rolled);
  EXPECT_TRUE(e->Locked());
  plantStaging(f.dir);
  auto [rolled2, err2] = e->Lock();
  EXPECT_FALSE(rolled2);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(f.dir.exists(kStaging)) << "the second Lock ran a recovery";
  EXPECT_FALSE(e->Close());
  EXPECT_FALSE(e->Locked());
  EXPECT_FALSE(e->Close());
  // Lock may be taken again after Close, and then recovers.
  EXPECT_FALSE(e->Lock().second);
  EXPECT_FALSE(f.dir.exists(kStaging));
}

TEST(Lock, RecoveryFailureKeepsTheLock) {
  Fixture f;
  const std::string tx = "Components/.mwcm/txn/20250101T000000-00000002";
  writeFile(f.dir.at(tx + "/journal.json"), "{not json");
  writeFile(f.dir.at(tx + "/backup/000001"), "the original");
  auto e = f.open();
  auto [rolled, err] = e->Lock();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("an interrupted update could not be undone: "));
  EXPECT_TRUE(err.Is(txn::ErrUndoFailed)) << err.Text();
  EXPECT_TRUE(e->Locked());
  EXPECT_EQ(f.dir.read(tx + "/backup/000001"), "the original");
  EXPECT_FALSE(e->Close());
  EXPECT_FALSE(e->Locked());
}

TEST(Lock, AnotherProcessHoldingItGivesBusy) {
  Fixture f;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  Options o = f.dir.options();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    auto e = Engine::Open(o);
    if (!e || (*e)->Lock().second) _exit(2);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(release[0], &c, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  plantStaging(f.dir);  // the holder's business: left alone
  auto e = f.open();
  auto [rolled, err] = e->Lock();
  EXPECT_FALSE(rolled);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrBusy));
  EXPECT_TRUE(f.dir.exists(kStaging));
  EXPECT_EQ(err.Text(),
            "another Marblewick Manager (or mwcm) is running on this Marblewick folder; close it and try again");
  EXPECT_FALSE(e->Locked());
  EXPECT_FALSE(holdsOpen(f.dir.root / "Components/.mwcm/lock"));

  close(release[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  // The kernel let go of the dead holder's lock.
  EXPECT_FALSE(e->Lock().second);
  EXPECT_TRUE(holdsOpen(f.dir.root / "Components/.mwcm/lock"));
  EXPECT_FALSE(f.dir.exists(kStaging));
}

// ---- LoadManifest --------------------------------------------------------

TEST(LoadManifest, FromTheNetworkKeepsTheOfflineCopyInStep) {
  Fixture f;
  auto e = f.open();
  auto snap = e->LoadManifest(base::Context::Background(), true);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ((*snap)->Origin, OriginNetwork);
  EXPECT_EQ((*snap)->Trust, trust::Result::Unsigned);
  EXPECT_THAT((*snap)->Manifest->Order, ElementsAre("core-launcher", "games-arcade"));
  EXPECT_EQ(e->Current(), *snap);
  EXPECT_EQ(f.dir.read("Components/components.bak"), f.list);
  EXPECT_THAT(f.dir.logs->Contents(),
              HasSubstr("msg=\"component list loaded\" origin=network trust=unsigned components=2 installed=0 broken=0"));

  // The same bytes leave the file alone; other bytes replace it.
  auto before = platform::StatPath(f.dir.at("Components/components.bak"));
  ASSERT_TRUE(before);
  ASSERT_TRUE(e->LoadManifest(base::Context::Background(), true));
  auto same = platform::StatPath(f.dir.at("Components/components.bak"));
  ASSERT_TRUE(same);
  EXPECT_TRUE(platform::SameFile(*before, *same));

  f.comps[1].files[0].second = "arcade v2";
  f.comps[1].zip.clear();
  f.serve();
  ASSERT_TRUE(e->LoadManifest(base::Context::Background(), true));
  EXPECT_EQ(f.dir.read("Components/components.bak"), f.list);

  // A list that arrives but does not parse falls back and leaves the copy.
  std::string good = f.list;
  f.srv.Set(kListPath, "<list url=\"ftp://x/\"></list>");
  auto fb = e->LoadManifest(base::Context::Background(), true);
  ASSERT_TRUE(fb) << fb.error().Text();
  EXPECT_EQ((*fb)->Origin, OriginBackup);
  EXPECT_EQ(f.dir.read("Components/components.bak"), good);
}

// The offline copy is parsed while the list downloads; a download that brings
// the same bytes gets that parse, any other comes out as it always did.
TEST(LoadManifest, TheOfflineCopyIsParsedBesideTheDownload) {
  Fixture f;
  auto describe = [](const Snapshot& s) {
    std::string out = std::string(OriginText(s.Origin)) + ":";
    for (const auto& [id, c] : s.Manifest->Components)
      out += " " + std::string(id) + "=" + std::string(c.Title) + "/" + std::string(c.Hash);
    return out;
  };
  // Either way, from the same folder and server.
  auto load = [&](bool alongside) {
    Options o = f.dir.options();
    o.ParseCopyAlongside = alongside;
    auto e = f.open(std::move(o));
    auto s = e->LoadManifest(base::Context::Background(), true);
    return s ? describe(**s) : "error: " + s.error().Text();
  };
  // How often a list was taken from the copy's parse.
  auto fromCopy = [&] {
    const std::string logs = f.dir.logs->Contents();
    size_t n = 0;
    for (size_t at = 0; (at = logs.find("component list read from the offline copy", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string first = load(true);
  EXPECT_THAT(first, AllOf(StartsWith("network: core-launcher=launcher/"), HasSubstr(" games-arcade=arcade/")));
  EXPECT_EQ(fromCopy(), 0u);  // there was no copy yet
  auto before = platform::StatPath(f.dir.at("Components/components.bak"));
  ASSERT_TRUE(before);
  EXPECT_EQ(load(true), first);
  EXPECT_EQ(fromCopy(), 1u);
  EXPECT_EQ(load(false), first);
  auto after = platform::StatPath(f.dir.at("Components/components.bak"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(platform::SameFile(*before, *after));

  // Other bytes: of the same length, of another, and a list that does not
  // parse (the copy is then used, as when the server is down).
  std::string renamed = f.list;
  renamed.replace(renamed.find("title=\"arcade\""), 14, "title=\"arcadE\"");
  const std::pair<std::string, std::string> lists[] = {
      {renamed, first.substr(0, first.find(" games-arcade")) + " games-arcade=arcadE/"},
      {f.list + "\n", "network: " + first.substr(first.find(' ') + 1)},
      {"<list url=\"ftp://x/\"></list>", "components.bak: " + first.substr(first.find(' ') + 1)},
  };
  for (const auto& [list, want] : lists) {
    SCOPED_TRACE(list.substr(0, 40));
    f.srv.Set(kListPath, list);
    const size_t seen = fromCopy();
    const std::string other = load(true);
    EXPECT_EQ(fromCopy(), seen);
    EXPECT_THAT(other, StartsWith(want));
    EXPECT_EQ(f.dir.read("Components/components.bak") == list, other.starts_with("network:"));
    writeFile(f.dir.at("Components/components.bak"), f.list);
    EXPECT_EQ(load(false), other);
    writeFile(f.dir.at("Components/components.bak"), f.list);
  }

  // A copy that does not parse, downloaded as it is: the same failure as
  // without the copy's parse.
  const std::string broken = "<list url=\"https://x/\"><category id=\"a\"></list>";
  f.srv.Set(kListPath, broken);
  writeFile(f.dir.at("Components/components.bak"), broken);
  const size_t seen = fromCopy();
  const std::string failed = load(true);
  EXPECT_EQ(fromCopy(), seen + 1);
  EXPECT_THAT(failed, StartsWith("error: "));
  EXPECT_EQ(load(false), failed);

  // An offline copy that changes while the list downloads: the list is
  // downloaded again and compared with the copy as it is now, whether the
  // copy was replaced, changed in place (same length, a later time) or cut
  // short (it can no longer be read for the start of another list).
  const std::string bak = f.dir.at("Components/components.bak").string();
  f.srv.Set(kListPath, f.list);
  const auto replaced = [&] {
    writeFile(bak + ".new", renamed);
    fs::rename(bak + ".new", bak);
  };
  const auto inPlace = [&] {
    std::FILE* out = std::fopen(bak.c_str(), "r+");
    ASSERT_NE(out, nullptr);
    std::fputs(renamed.c_str(), out);
    std::fclose(out);
    auto t = fs::last_write_time(bak);
    fs::last_write_time(bak, t + std::chrono::seconds(1));
  };
  const auto cut = [&] { fs::resize_file(bak, 10); };
  for (const auto& change : {std::function<void()>(replaced), std::function<void()>(inPlace), std::function<void()>(cut)}) {
    writeFile(bak, f.list);
    const int hits = f.srv.Hits(kListPath);
    const size_t seen = fromCopy();
    f.srv.OnNext(kListPath, change);
    EXPECT_EQ(load(true), first);
    EXPECT_EQ(f.srv.Hits(kListPath), hits + 2);
    EXPECT_EQ(fromCopy(), seen);
    EXPECT_EQ(f.dir.read("Components/components.bak"), f.list);
  }

  // A server that fails: the offline copy, as always.
  writeFile(bak, f.list);
  f.srv.FailNext(kListPath, 100, 404);
  EXPECT_EQ(load(true), "components.bak:" + first.substr(first.find(':') + 1));
}

// Makes a key pair with minisign and signs the list for a channel.
struct Signer {
  TempDir tmp;
  trust::PublicKey key;

  Signer() {
    std::string pub = (tmp.path() / "k.pub").string(), sec = (tmp.path() / "k.sec").string();
    std::string cmd = "minisign -G -W -f -p " + pub + " -s " + sec + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "minisign is missing or failed (scripts/setup installs it)";
      return;
    }
    std::string text = readFile(pub);
    std::string b64 = text.substr(text.find('\n') + 1);
    b64 = b64.substr(0, b64.find('\n'));
    unsigned char raw[64] = {};
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 42) {
      ADD_FAILURE() << "unexpected public key file: " << text;
      return;
    }
    std::copy(raw + 2, raw + 10, key.ID.Bytes.begin());
    std::copy(raw + 10, raw + 42, key.Key.begin());
  }
  std::string sign(const std::string& list, const std::string& channel) {
    std::string file = (tmp.path() / "list.xml").string();
    writeFile(file, list);
    std::string cmd = "minisign -S -s " + (tmp.path() / "k.sec").string() + " -m " + file + " -t 'channel=" +
                      channel + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "minisign -S failed";
    return readFile(file + ".minisig");
  }
};

TEST(LoadManifest, ServerDownUsesTheOfflineCopy) {
  Fixture f;
  ASSERT_TRUE(f.open()->LoadManifest(base::Context::Background(), true));  // writes components.bak
  f.srv.Stop();
  for (bool forChanges : {false, true}) {
    auto e = f.open();
    auto snap = e->LoadManifest(base::Context::Background(), forChanges);
    ASSERT_TRUE(snap) << snap.error().Text();
    EXPECT_EQ((*snap)->Origin, OriginBackup);
    EXPECT_EQ((*snap)->Trust, trust::Result::Unsigned);
    ASSERT_EQ((*snap)->Warnings.size(), 1u);
    EXPECT_THAT((*snap)->Warnings[0], StartsWith("could not download the component list (download component list: "));
    EXPECT_THAT((*snap)->Warnings[0], ::testing::EndsWith("); using the offline copy components.bak"));
    EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("msg=\"component list download failed\""));
    // After an offline load the next downloads spend their retry budget at once.
    EXPECT_EQ(e->clientOptions({}).RetryBudget, std::chrono::nanoseconds(1));
  }
  Fixture g;
  auto online = g.open();
  ASSERT_TRUE(online->LoadManifest(base::Context::Background(), true));
  EXPECT_EQ(online->clientOptions({}).RetryBudget, std::chrono::milliseconds(300));
}

TEST(LoadManifest, CredentialsInTheListURLAreNeverShown) {
  Fixture f;
  Options o = f.dir.options();
  o.SourceOverride = "http://joe:secret@" + f.srv.URL(kListPath).substr(7);
  auto e = f.open(o);
  ASSERT_TRUE(e->LoadManifest(base::Context::Background(), true));
  f.srv.Stop();
  auto snap = e->LoadManifest(base::Context::Background(), true);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_THAT((*snap)->Warnings.back(), StartsWith("could not download the component list"));
  EXPECT_THAT((*snap)->Warnings.back(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("msg=opened"));
  EXPECT_THAT(f.dir.logs->Contents(), ::testing::Not(HasSubstr("secret")));
}

TEST(LoadManifest, ServerDownWithKeys) {
  Fixture f;
  Signer s;
  Options o = f.dir.options();
  o.Keys = std::vector<trust::PublicKey>{s.key};
  f.srv.Set(kListPath + ".minisig", s.sign(f.list, "stable"));
  auto snap = f.open(o)->LoadManifest(base::Context::Background(), true);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ((*snap)->Trust, trust::Result::Signed);

  f.srv.Stop();
  auto shown = f.open(o)->LoadManifest(base::Context::Background(), false);
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ((*shown)->Origin, OriginBackup);
  ASSERT_EQ((*shown)->Warnings.size(), 2u);
  EXPECT_THAT((*shown)->Warnings[0], StartsWith("components.bak is not verified (manifest signature is invalid"));
  EXPECT_THAT((*shown)->Warnings[0], ::testing::EndsWith("; showing it anyway"));
  EXPECT_THAT((*shown)->Warnings[1], StartsWith("could not download the component list ("));

  auto refused = f.open(o)->LoadManifest(base::Context::Background(), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(trust::ErrBadSignature));
  EXPECT_THAT(refused.error().Text(), StartsWith("could not download the component list (download component list: "));
  EXPECT_THAT(refused.error().Text(), HasSubstr("), and the offline copy components.bak cannot be trusted for changes: "));
}

TEST(LoadManifest, SignatureForAnotherChannelIsRefused) {
  Fixture f;
  Signer s;
  Options o = f.dir.options();
  o.Keys = std::vector<trust::PublicKey>{s.key};
  f.srv.Set(kListPath + ".minisig", s.sign(f.list, "development"));
  auto snap = f.open(o)->LoadManifest(base::Context::Background(), true);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Is(trust::ErrBadSignature));
  EXPECT_THAT(snap.error().Text(), HasSubstr(", and there is no offline copy"));
  // No signature at all counts as an empty one, which keys refuse too.
  f.srv.Unset(kListPath + ".minisig");
  snap = f.open(o)->LoadManifest(base::Context::Background(), true);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Is(trust::ErrBadSignature));
}

TEST(LoadManifest, SignatureDownloadFailure) {
  Fixture f;
  Options o = f.dir.options();
  o.Keys = std::vector<trust::PublicKey>{trust::PublicKey{}};
  f.srv.FailNext(kListPath + ".minisig", 100, 500);
  auto snap = f.open(o)->LoadManifest(base::Context::Background(), false);
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().Text(), StartsWith("could not download the component list (download signature: "));
  EXPECT_THAT(snap.error().Text(), ::testing::EndsWith("), and there is no offline copy"));
  // Without keys no signature is asked for.
  ASSERT_TRUE(f.open()->LoadManifest(base::Context::Background(), false));
  EXPECT_EQ(f.srv.Hits(kListPath + ".minisig"), 1);
}

TEST(LoadManifest, OfflineCopyThatCannotBeWrittenIsOnlyLogged) {
  Fixture f;
  Options o = f.dir.options();
  o.Seams.Rename = [](std::string_view, std::string_view) { return base::Error::New("disk full"); };
  auto snap = f.open(o)->LoadManifest(base::Context::Background(), true);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ((*snap)->Origin, OriginNetwork);
  EXPECT_FALSE(f.dir.exists("Components/components.bak"));
  EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("level=WARN msg=\"could not write components.bak\" err="));
  EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("disk full"));
}

TEST(LoadManifest, NoOfflineCopy) {
  Fixture f;
  f.srv.Stop();
  auto snap = f.open()->LoadManifest(base::Context::Background(), false);
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().Text(), StartsWith("could not download the component list (download component list: "));
  EXPECT_THAT(snap.error().Text(), ::testing::EndsWith("), and there is no offline copy"));
}

TEST(LoadManifest, CancelKeepsTheSnapshotAndADeadlineFallsBack) {
  Fixture f;
  auto e = f.open();
  auto first = e->LoadManifest(base::Context::Background(), true);
  ASSERT_TRUE(first);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel({});
  auto c = e->LoadManifest(ctx, true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled)) << c.error().Text();
  EXPECT_EQ(e->Current(), *first);
  EXPECT_THAT(f.dir.logs->Contents(), ::testing::Not(HasSubstr("component list download failed")));

  auto [dctx, dcancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(0));
  auto d = e->LoadManifest(dctx, false);
  dcancel({});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Origin, OriginBackup);
  EXPECT_THAT((*d)->Warnings.back(), StartsWith("could not download the component list"));
}

TEST(LoadManifest, RecordProblemsBecomeWarnings) {
  Fixture f;
  writeFile(f.dir.at("Components/games-arcade"), "0000abcd\r\n");  // header without size
  writeFile(f.dir.at("Components/core-launcher"), "0000abcd 3\r\nLauncher\\ok.txt\r\n..\\evil\r\n");
  auto snap = f.open()->LoadManifest(base::Context::Background(), false);
  ASSERT_TRUE(snap) << snap.error().Text();
  const auto& w = (*snap)->Warnings;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0], StartsWith("component record \"games-arcade\" ("));
  EXPECT_THAT(w[0], ::testing::EndsWith("; reinstall the component to repair it"));
  EXPECT_THAT(w[1], StartsWith("component record \"core-launcher\": skipped line 3: "));
  EXPECT_THAT(w[1], ::testing::EndsWith("; reinstall the component to repair it"));
  ASSERT_TRUE((*snap)->Broken.contains("games-arcade"));
  EXPECT_TRUE((*snap)->Broken.at("games-arcade").Is(state::ErrCorruptRecord));
  EXPECT_THAT((*snap)->Records.at("core-launcher").Files, ElementsAre("Launcher/ok.txt"));
}

// ---- Verify and Plan -----------------------------------------------------

TEST(Verify, MissingFilesAndBrokenRecords) {
  Fixture f;
  auto e = f.open();
  auto [none, nerr] = e->Verify(base::Context::Background(), {});
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());

  writeFile(f.dir.at("Data/Games/a.dat"), "a");
  writeFile(f.dir.at("Components/games-arcade"), "0000abcd 2\r\nData\\Games\\a.dat\r\nData\\Games\\gone.dat\r\n");
  writeFile(f.dir.at("Components/games-broken"), "0000abcd -1\r\n");
  fs::create_directories(f.dir.at("Data/out"));
  fs::create_symlink("/etc", f.dir.at("Data/link"));
  writeFile(f.dir.at("Components/core-launcher"), "0000abcd 1\r\nData\\link\\passwd\r\nData\\link\r\n");

  auto [all, err] = e->Verify(base::Context::Background(), {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "core-launcher");
  // A path through a link cannot be examined; the link itself exists.
  EXPECT_THAT(all[0].Missing, ElementsAre("Data/link/passwd"));
  EXPECT_EQ(all[1].ID, "games-arcade");
  EXPECT_THAT(all[1].Missing, ElementsAre("Data/Games/gone.dat"));
  EXPECT_FALSE(all[1].Err);
  EXPECT_EQ(all[2].ID, "games-broken");
  EXPECT_TRUE(all[2].Err.Is(state::ErrCorruptRecord));
  EXPECT_TRUE(all[2].Missing.empty());

  auto [some, serr] = e->Verify(base::Context::Background(), {"games-x", "games-arcade", "games-x"});
  ASSERT_FALSE(serr);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].ID, "games-arcade");
  EXPECT_EQ(some[1].ID, "games-x");
  EXPECT_EQ(some[1].Err.Text(), "component games-x is not installed");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel({});
  auto [partial, cerr] = e->Verify(ctx, {});
  EXPECT_TRUE(partial.empty());
  EXPECT_TRUE(cerr.Is(base::ErrCanceled));
}

TEST(Plan, NeedsALoadedList) {
  Fixture f;
  auto e = f.open();
  auto p = e->Plan(installReq({"games-arcade"}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "engine: LoadManifest must be called before Plan");
  ASSERT_TRUE(e->LoadManifest(base::Context::Background(), true));
  p = e->Plan(installReq({"games-arcade"}));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->Install.size(), 1u);
  EXPECT_EQ(p->Install[0]->ID, "games-arcade");
}

}  // namespace
}  // namespace mw::engine
