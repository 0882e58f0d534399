/*
 * Checks the component list parser from the outside: string helpers put small documents together,
 * ParseWithOptions reads them, and the model, the warnings or the exact error text is compared
 * with what each test expects. The functions for paths, IDs, reserved names, text and policy come
 * first with tables of their own, because the parser's messages and model repeat their rules.
 * After that come the model, one row per error message, and the XML reader with its limits and odd
 * input. The last group reads the same documents whole and in pieces and demands identical
 * descriptions. The tests share no changing state, so they can run in any order.
 */
#include "manifest/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "base/context.hpp"
#include "base/format.hpp"
#include "manifest/describe_test.hpp"

namespace mw::manifest {
namespace {

using ::testing::ElementsAre;

constexpr const char* kURL = "https://example.com/files";

// Puts both arguments into the markup as they are, without escaping. That lets a test pass broken
// markup as the body, but a quote or an ampersand in the url changes the document itself.
std::string list(const std::string& body, const std::string& url = kURL) {
  return "<list url=\"" + url + "\">" + body + "</list>";
}

// A component element with the attributes every component needs.
std::string comp(const std::string& id, const std::string& extra = "") {
  // The extra attributes come first, so that they win over the defaults.
  return "<component id=\"" + id + "\" " + extra + " title=\"T\" description=\"D\" hash=\"0000000a\"/>";
}

// The description is empty but present. A category that lacks the attribute altogether is refused,
// while an empty value is accepted, so this is about the smallest category that parses.
std::string cat(const std::string& id, const std::string& inner) {
  return "<category id=\"" + id + "\" title=\"C\" description=\"\">" + inner + "</category>";
}

// Parses a document that has to be valid. EXPECT is used because ASSERT macros work only in
// functions returning void, so a failure is recorded and null comes back. Callers therefore check
// the pointer with ASSERT_TRUE before they use it.
std::shared_ptr<const Manifest> mustParse(std::string_view doc, bool allowHTTP = false) {
  auto r = ParseWithOptions(doc, ParseOptions{.AllowHTTP = allowHTTP});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// Returns the message of a document that has to fail. A document that parses gives "<parsed>"
// instead, which matches none of the expected messages, so the comparison in the caller fails with
// a readable text.
std::string parseError(std::string_view doc, bool allowHTTP = false) {
  auto r = ParseWithOptions(doc, ParseOptions{.AllowHTTP = allowHTTP});
  if (r) return "<parsed>";
  EXPECT_TRUE(r.error().Is(ErrInvalidComponentList)) << r.error().Text();
  // An unsafe path inside a list is reported as an invalid list. The message still contains
  // "unsafe path:", but the error kind of CleanRelPath must not show through, and this holds for
  // every error that passes here.
  EXPECT_FALSE(r.error().Is(ErrUnsafePath)) << r.error().Text();
  return r.error().Text();
}

// ---------------------------------------------------------------------------

TEST(CleanRelPath, Table) {
  struct Case {
    std::string in;
    std::string want;    // cleaned path when reason is empty
    std::string reason;  // the failure's reason
  };
  // One segment at the limit and one just past it: 255 bytes are accepted, 256 are refused.
  const std::string seg255(255, 'a');
  const std::string seg256(256, 'a');
  // Backslashes count as separators, and empty and "." segments are dropped, so "./a//b/" becomes
  // "a/b" and "." becomes "", which is a result and not a failure. "C:\Windows" is refused for its
  // colon, not as an absolute path. A device name is looked for in the part before the first dot
  // with trailing spaces cut: "nul .txt" is refused, "com10" is not.
  const Case cases[] = {
      {"", "", ""},
      {".", "", ""},
      {"./", "", ""},
      {"Data\\Games\\x.dat", "Data/Games/x.dat", ""},
      {"./a//b/", "a/b", ""},
      {"a/./b/.", "a/b", ""},
      {"con-x/aux_1/com10/conin", "con-x/aux_1/com10/conin", ""},
      {"\xC2\x85x/\xC3\xA9", "\xC2\x85x/\xC3\xA9", ""},  // U+0085 is no control here
      {seg255, seg255, ""},
      {"a\xFF", "", "is not valid UTF-8"},
      {"/etc/passwd", "", "is absolute"},
      {"\\Windows", "", "is absolute"},
      {"\\\\server\\share", "", "is absolute"},
      {"C:\\Windows", "", "contains one of <>:\"|?*, which Windows does not allow"},
      {"a/../b", "", "contains \"..\""},
      {"..", "", "contains \"..\""},
      {"a/" + seg256, "", "has a segment longer than 255 bytes"},
      {"a\tb", "", "contains a control character"},
      {"a\x7F", "", "contains a control character"},
      {"a?b", "", "contains one of <>:\"|?*, which Windows does not allow"},
      {"a/b*", "", "contains one of <>:\"|?*, which Windows does not allow"},
      {"dir./x", "", "has a segment ending with a dot or space"},
      {"dir /x", "", "has a segment ending with a dot or space"},
      {"x/con.txt", "", "contains a reserved Windows device name"},
      {"CLOCK$", "", "contains a reserved Windows device name"},
      {"nul .txt", "", "contains a reserved Windows device name"},
      {"lpt1.tar.gz", "", "contains a reserved Windows device name"},
      {"x/CON\xC4\xB1N$ .log", "", "contains a reserved Windows device name"},
      // The first failing segment decides; within it the order of the tests.
      {"a?/..", "", "contains one of <>:\"|?*, which Windows does not allow"},
      {"../a?", "", "contains \"..\""},
      {seg256 + "?", "", "has a segment longer than 255 bytes"},
      {"a\t?", "", "contains a control character"},
      {"con?.", "", "contains one of <>:\"|?*, which Windows does not allow"},
      {"con.", "", "has a segment ending with a dot or space"},
      // Invalid UTF-8 is found before anything else.
      {"/..\xFF", "", "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CleanRelPath(c.in);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      // Called directly, the function reports its own kind of error. It becomes
      // ErrInvalidComponentList only on the way through the parser, as parseError checks.
      EXPECT_TRUE(r.error().Is(ErrUnsafePath));
      EXPECT_FALSE(r.error().Is(ErrInvalidComponentList));
      // The message quotes the path as it was passed in, before any cleaning, so that it can be
      // found again in the list.
      EXPECT_EQ(r.error().Text(), "unsafe path: " + base::Quote(c.in) + " " + c.reason);
    }
  }
}

TEST(CleanRelPath, QuotedInputKeepsBackslashes) {
  auto r = CleanRelPath("a\\..\\b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(unsafe path: "a\\..\\b" contains "..")");
}

TEST(ValidID, Table) {
  struct Case {
    std::string id;
    bool ok;
  };
  // A dash separates parts, and each part must start with a letter or digit and not be empty. It
  // may end with an underscore: "a_-b" is valid, "a-_b" is not. Device names are refused only as
  // the whole ID, so "con" fails where "con-x" passes. The longest valid ID has 200 bytes.
  const Case cases[] = {
      {"a", true},
      {"core-database", true},
      {"a_-b", true},
      {"0x_9-z", true},
      {"con-x", true},
      {"com10", true},
      {"conin", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"a--b", false},
      {"-a", false},
      {"a-", false},
      {"_a", false},
      {"a-_b", false},
      {"a.b", false},
      {"aB", false},
      {"a b", false},
      {"a\n", false},
      {"nul", false},
      {"con", false},
      {"com1", false},
      {"lpt0", false},
      {"\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidID(c.id), c.ok) << base::Quote(c.id);
  }
}

TEST(ReservedName, Table) {
  struct Case {
    std::string s;
    bool reserved;
  };
  // The name is compared up to the first dot, without the spaces before it: "nul .txt" counts as
  // "nul". A leading space or a trailing tab is not cut, so " con" and "con\t" are ordinary names.
  // The digit may be 0 to 9, and a second digit makes the name ordinary. One literal is split in
  // two because the "c" after "\xB1" would otherwise be read as part of the hexadecimal escape.
  const Case cases[] = {
      {"aux.txt", true}, {"Con", true},      {"lpt1.tar.gz", true}, {"nul .txt", true},
      {"CONOUT$", true}, {"clock$.x", true}, {"COM0", true},        {"lpt9", true},
      {"com10", false},  {"conin", false},   {"xcon", false},       {" con", false},
      {"con\t", false},  {"", false},        {".con", false},       {"con-x", false},
      // Upper-casing is not only ASCII: dotless i becomes I.
      {"con\xC4\xB1n$", true}, {"con\xC4\xB1n$.txt", true}, {"\xC4\xB1" "con", false},
      {"co\xC5\xBF", false}, {"c\xC3\xB6n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reservedName(c.s), c.reserved) << base::Quote(c.s);
}

TEST(CleanText, Table) {
  struct Case {
    std::string in;
    bool multiLine;
    std::string want;
  };
  // Each control character becomes one space, so three of them give three spaces. CR LF is the
  // exception and counts as one break: "a\r\nb" gives "a\nb" with multiLine and "a b" without.
  // U+0080 to U+009F take two bytes in UTF-8 and also become a single space, so the text can get
  // shorter, while U+00A0 just after that range stays.
  const Case cases[] = {
      {"a\tb\nc", false, "a b c"},
      {"a\tb\nc", true, "a b\nc"},
      {"a\r\nb", true, "a\nb"},
      {"a\r\nb", false, "a b"},
      {"a\rb", true, "a b"},
      {"\x01\x1F\x7F", true, "   "},
      {"x\xC2\x80y\xC2\x9F", false, "x y "},
      {"\xC2\xA0\xC4\x80\xE2\x82\xAC", false, "\xC2\xA0\xC4\x80\xE2\x82\xAC"},
      // Longer texts, with the character to clean at different places.
      {"abcdefghijklmnop\x7Fqrstuvwxyz", false, "abcdefghijklmnop qrstuvwxyz"},
      {"abcdefgh\tijklmnopqrstuvwxyz", false, "abcdefgh ijklmnopqrstuvwxyz"},
      {"abcdefghijklmnopqrstuvw\r\nxyz", true, "abcdefghijklmnopqrstuvw\nxyz"},
      {"abcdefghijklmnopqrstuvwxy\xC2\x85", false, "abcdefghijklmnopqrstuvwxy "},
      {"~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~", false, "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanText(c.in, c.multiLine), c.want) << base::Quote(c.in);
}

TEST(DerivePolicy, Table) {
  struct Case {
    std::string id;
    bool required, neverOutdate;
  };
  // Required holds for "core" itself and for IDs that begin with "core-"; the dash matters, as
  // "corex" shows. NeverOutdate belongs to the exact ID "core-database", not to IDs that continue
  // it.
  const Case cases[] = {
      {"core", true, false},         {"core-x", true, false}, {"corex", false, false},
      {"core-database", true, true}, {"x-core", false, false}, {"core-database-x", true, false},
  };
  for (const Case& c : cases) {
    // Only the ID is filled in, which shows that both flags follow from it alone.
    Component comp;
    comp.ID = c.id;
    DerivePolicy(comp);
    EXPECT_EQ(comp.Required, c.required) << c.id;
    EXPECT_EQ(comp.NeverOutdate, c.neverOutdate) << c.id;
  }
}

// ---------------------------------------------------------------------------
// The model.

TEST(Parse, BuildsTheModel) {
  // Puts most rules of the model into one document. The first hash attribute wins over the default
  // from comp(), the path mixes both separators with empty segments, and the digest ends in "Ff"
  // to test both letter cases. Two components must vanish without an error: the one inside an
  // unknown element, although it lacks its required attributes, and the one directly under the
  // list.
  const std::string doc = list(
      "<category id=\"games\" title=\"Games\tall\" description=\"line1\nline2\tx\">" +
      comp("arcade",
           "hash=\"DEADBEEF\" path=\".\\Data\\\\Games//\" depends=\"core-base   games-extra\" "
           "download-size=\" +12 \" install-size=\"34\" date-modified=\"1700000000\" "
           "sha256=\"" + std::string(62, '0') + "Ff\"") +
      "<category id=\"sub\" title=\"S\" description=\"\">" + comp("deep") + "</category>" +
      comp("extra", "install-size=\"\" date-modified=\"0\"") + "<unknown><component id=\"x\"/></unknown>" +
      "</category>" + comp("toplevel") + cat("core", comp("base") + comp("database")));
  auto m = mustParse(doc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BaseURL, "https://example.com/files/");
  // IDs are joined with dashes from the outermost category inwards, so "deep" in "sub" in "games"
  // is "games-sub-deep". Order is the order of the document with nested categories walked in
  // place, which puts "deep" between "arcade" and "extra".
  EXPECT_THAT(m->Order, ElementsAre("games-arcade", "games-sub-deep", "games-extra", "core-base", "core-database"));
  // The first component depends on two that are defined after it. No warning may come of that, so
  // dependencies can be resolved only once the whole list has been read.
  EXPECT_TRUE(m->Warnings.empty());
  // Roots holds top-level categories only; the nested one counts among the three in Categories.
  ASSERT_EQ(m->Roots.size(), 2u);
  EXPECT_EQ(m->Roots[0]->ID, "games");
  EXPECT_EQ(m->Roots[1]->ID, "core");
  EXPECT_EQ(m->Categories.size(), 3u);
  EXPECT_EQ(m->Components.size(), 5u);

  const Category& games = m->Categories.at("games");
  // Roots and Items point at the entries of the maps and hold no copies, hence the comparison of
  // addresses here and below.
  EXPECT_EQ(m->Roots[0], &games);
  EXPECT_EQ(games.Title, "Games all");
  EXPECT_EQ(games.Description, "line1\nline2 x");
  EXPECT_FALSE(games.Required);
  ASSERT_EQ(games.Items.size(), 3u);
  EXPECT_EQ(games.Items[0].Component, &m->Components.at("games-arcade"));
  // An item is either a component or a category, and the pointer that does not apply is null. Code
  // that walks Items relies on that to tell them apart.
  EXPECT_EQ(games.Items[0].Category, nullptr);
  EXPECT_EQ(games.Items[1].Category, &m->Categories.at("games-sub"));
  EXPECT_EQ(games.Items[1].Component, nullptr);
  EXPECT_EQ(games.Items[2].Component, &m->Components.at("games-extra"));
  EXPECT_EQ(m->Categories.at("games-sub").LocalID, "sub");
  EXPECT_TRUE(m->Categories.at("core").Required);

  const Component& a = m->Components.at("games-arcade");
  EXPECT_EQ(a.LocalID, "arcade");
  // Hash keeps the spelling of the list, while CRC32 holds the same digits as a number.
  EXPECT_EQ(a.Hash, "DEADBEEF");
  EXPECT_EQ(a.CRC32, 0xDEADBEEFu);
  EXPECT_EQ(a.Path, "Data/Games");
  EXPECT_THAT(a.Depends, ElementsAre("core-base", "games-extra"));
  // Written as " +12 " in the document: white space around a number is dropped and a plus sign is
  // accepted.
  EXPECT_EQ(a.DownloadSize, 12);
  EXPECT_EQ(a.InstallSize, 34);
  EXPECT_TRUE(a.HasArchive());
  EXPECT_EQ(a.ZipName(), "games-arcade.zip");
  EXPECT_EQ(a.Modified.time_since_epoch().count(), 1700000000);
  // The 64 digits are stored as 32 raw bytes in reading order, so the final "Ff" is byte 31.
  ASSERT_EQ(a.SHA256.size(), 32u);
  EXPECT_EQ(a.SHA256[31], 0xFF);
  EXPECT_EQ(a.SHA256[0], 0x00);
  EXPECT_FALSE(a.Required);

  const Component& e = m->Components.at("games-extra");
  // An empty size counts as zero. This differs from sha256, where an empty value is an error and
  // only a missing attribute leaves the digest empty.
  EXPECT_EQ(e.InstallSize, 0);
  EXPECT_FALSE(e.HasArchive());
  EXPECT_EQ(e.Modified, std::chrono::sys_seconds{});
  EXPECT_TRUE(e.SHA256.empty());
  EXPECT_EQ(e.Path, "");

  // Dropped without a warning, as the check for empty Warnings above confirms.
  EXPECT_FALSE(m->Components.contains("toplevel"));
  EXPECT_FALSE(m->Components.contains("games-x"));
  EXPECT_TRUE(m->Components.at("core-base").Required);
  EXPECT_FALSE(m->Components.at("core-base").NeverOutdate);
  EXPECT_TRUE(m->Components.at("core-database").NeverOutdate);
}

// The dash makes the full ID ambiguous: "x-a-b" could just as well be component "b" in a category
// "a" inside "x". It is still usable as long as no other element has the same full ID, so it earns
// a warning and not an error.
TEST(Parse, DashInIDWarnsAndIsAccepted) {
  auto m = mustParse(list(cat("x", comp("a-b"))));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Components.contains("x-a-b"));
  EXPECT_THAT(m->Warnings,
              ElementsAre(R"(component "x-a-b": id "a-b" contains "-", which normally separates categories)"));
}

std::vector<std::string> ids(const std::vector<const Component*>& cs) {
  std::vector<std::string> out;
  for (const Component* c : cs) out.emplace_back(c->ID);
  return out;
}

TEST(OrderedComponents, FollowOrderWhereverTheyComeFrom) {
  // Nested categories between components: the walk keeps document order.
  auto m = mustParse(list(cat("b", comp("z") + cat("s", comp("y") + cat("t", comp("x"))) + comp("w")) +
                          cat("a", comp("v"))));
  ASSERT_TRUE(m);
  EXPECT_THAT(ids(OrderedComponents(*m)), ElementsAre("b-z", "b-s-y", "b-s-t-x", "b-w", "a-v"));
  // Compared with Order itself as well, so the walk over the categories and the stored order
  // cannot drift apart.
  EXPECT_EQ(ids(OrderedComponents(*m)), std::vector<std::string>(m->Order.begin(), m->Order.end()));

  // Built by hand without categories, or with an ID missing: looked up.
  Manifest h;
  for (std::string_view id : {"q", "p"}) {
    Component c;
    // The text returned by Keep serves both as the component's ID and as its key in the map. The
    // names run against the alphabet, so a result sorted by ID would differ from one that follows
    // Order.
    c.ID = h.Keep(id);
    h.Components.emplace(c.ID, c);
  }
  // An ID in Order without a component is left out of the result; no null pointer stands in for
  // it.
  h.Order = {h.Keep("q"), h.Keep("gone"), h.Keep("p")};
  EXPECT_THAT(ids(OrderedComponents(h)), ElementsAre("q", "p"));
  // Categories that disagree with Order do not win either.
  Category cat;
  // This category knows only "p" while Order names both, so a walk that trusted the categories
  // would lose "q". The variable hides the helper cat() for the rest of the test.
  cat.Items.push_back(Item{.Component = &h.Components.at("p")});
  h.Roots.push_back(&cat);
  h.Order = {h.Keep("q"), h.Keep("p")};
  EXPECT_THAT(ids(OrderedComponents(h)), ElementsAre("q", "p"));
}

TEST(Parse, BaseURL) {
  struct Case {
    std::string url;
    bool allowHTTP;
    std::string want;
  };
  // White space around the URL is dropped and a slash is added where none ends it. Scheme and host
  // keep their case and a port is allowed. Plain http passes only when AllowHTTP is set.
  const Case cases[] = {
      {"https://example.com/files", false, "https://example.com/files/"},
      {"https://example.com/files/", false, "https://example.com/files/"},
      {"https://example.com", false, "https://example.com/"},
      {"  https://example.com/x \t", false, "https://example.com/x/"},
      {"HTTPS://Example.com/A", false, "HTTPS://Example.com/A/"},
      {"http://example.com/a", true, "http://example.com/a/"},
      {"https://example.com:8443/a", false, "https://example.com:8443/a/"},
  };
  for (const Case& c : cases) {
    auto m = mustParse(list("", c.url), c.allowHTTP);
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ(m->BaseURL, c.want);
  }
  // A missing url counts as empty text.
  EXPECT_EQ(parseError("<list/>"),
            R"(invalid component list: list url "" must be an absolute https URL without query, fragment or credentials)");
}

// ---------------------------------------------------------------------------
// One row per message.

TEST(Parse, ErrorMessages) {
  // One byte over the limit and nothing but blanks. The expected message speaks of the size and
  // not of an empty document, so the size has to be checked first.
  const std::string big(MaxListSize + 1, ' ');
  struct Case {
    std::string doc;
    std::string want;  // after "invalid component list: "
    bool allowHTTP = false;
  };
  const std::string absolute = " must be an absolute https URL without query, fragment or credentials";
  // URLs are quoted as written, with their blanks, but numbers after trimming: " 1.5 " is reported
  // as "1.5". A missing hash reads as an empty one. The size 9223372036854775808 is one more than
  // a signed 64-bit integer holds. Components and categories share one set of IDs, so
  // "games-arcade" clashes whichever of the two comes first. Attributes are checked in a fixed
  // order and not as written: install-size is reported before date-modified, and path before
  // depends and sha256.
  const Case cases[] = {
      {big, "larger than 4194304 bytes"},
      {"", "empty document"},
      {" \n\t", "empty document"},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", "empty document"},
      {"just text", "empty document"},
      {"<catalog url=\"https://a/\"/>", "root element is <catalog>, expected <list>"},
      {"<x:catalog xmlns:x=\"urn:x\"/>", "root element is <catalog>, expected <list>"},
      {list("", " http://example.com/ "), R"(list url " http://example.com/ " uses http; only https is allowed)"},
      {list("", "ftp://example.com/"), R"(list url "ftp://example.com/" must be an https URL)"},
      {list("", "https://example.com/?a=1"), R"(list url "https://example.com/?a=1")" + absolute},
      {list("", "https://example.com/#top"), R"(list url "https://example.com/#top")" + absolute},
      {list("", "https://user:pw@example.com/"), R"(list url "https://user:pw@example.com/")" + absolute},
      {list("", "https://user@example.com/"), R"(list url "https://user@example.com/")" + absolute},
      {list("", "https:///path"), R"(list url "https:///path")" + absolute},
      {list("", "example.com/path"), R"(list url "example.com/path")" + absolute},
      {list("", "https://exa mple.com/"), R"(list url "https://exa mple.com/")" + absolute},
      {list(cat("Games", "")), R"(category ID "Games" is invalid (allowed: lowercase letters, digits and "_"))"},
      {list("<category title=\"\" description=\"\"/>"), R"(category ID "" is invalid (allowed: lowercase letters, digits and "_"))"},
      {list(cat("g", "") + cat("con", "")), R"(category ID "con" is invalid (allowed: lowercase letters, digits and "_"))"},
      {list(cat("games", comp("arcade")) + cat("games", "")), R"(duplicate ID "games")"},
      {list(cat("games", comp("arcade") + cat("arcade", ""))), R"(duplicate ID "games-arcade")"},
      {list(cat("games", cat("arcade", "") + comp("arcade"))), R"(duplicate ID "games-arcade")"},
      {list("<category id=\"g\" title=\"\"/>"), R"(category "g" needs a title and a description attribute)"},
      {list(cat("g", "<component id=\"c\" description=\"\" hash=\"00000000\"/>")),
       R"(component "g-c" needs a title and a description attribute)"},
      {list(cat("g", "<component id=\"c\" title=\"\" description=\"\"/>")), R"(component "g-c": hash "" is not 8 hexadecimal digits)"},
      {list(cat("g", "<component id=\"c\" title=\"\" description=\"\" hash=\"0000000\"/>")),
       R"(component "g-c": hash "0000000" is not 8 hexadecimal digits)"},
      {list(cat("g", "<component id=\"c\" title=\"\" description=\"\" hash=\"0x000000\"/>")),
       R"(component "g-c": hash "0x000000" is not 8 hexadecimal digits)"},
      {list(cat("g", "<component id=\"c\" title=\"\" description=\"\" hash=\" 0000000\"/>")),
       R"(component "g-c": hash " 0000000" is not 8 hexadecimal digits)"},
      {list(cat("g", "<component id=\"c\" title=\"\" description=\"\" hash=\"+0000000\"/>")),
       R"(component "g-c": hash "+0000000" is not 8 hexadecimal digits)"},
      {list(cat("g", comp("c", "download-size=\"-1\""))), R"(component "g-c": download-size "-1" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "install-size=\" 1.5 \""))), R"(component "g-c": install-size "1.5" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "install-size=\"1e3\""))), R"(component "g-c": install-size "1e3" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "install-size=\"+-1\""))), R"(component "g-c": install-size "+-1" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "install-size=\"9223372036854775808\""))),
       R"(component "g-c": install-size "9223372036854775808" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "date-modified=\"x\" install-size=\"y\""))),
       R"(component "g-c": install-size "y" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "date-modified=\"0x10\""))), R"(component "g-c": date-modified "0x10" is not a non-negative whole number)"},
      {list(cat("g", comp("c", "path=\"..\\x\""))), R"(component "g-c": unsafe path: "..\\x" contains "..")"},
      {list(cat("g", comp("c", "depends=\"ok Bad\""))), R"(component "g-c": depends on "Bad", which is not a valid component ID)"},
      {list(cat("g", comp("c", "sha256=\"\""))), R"(component "g-c": sha256 "" is not 64 hexadecimal digits)"},
      {list(cat("g", comp("c", "sha256=\"" + std::string(63, 'a') + "\""))),
       "component \"g-c\": sha256 \"" + std::string(63, 'a') + "\" is not 64 hexadecimal digits"},
      {list(cat("g", comp("c", "sha256=\"" + std::string(63, 'a') + "g\""))),
       "component \"g-c\": sha256 \"" + std::string(63, 'a') + "g\" is not 64 hexadecimal digits"},
      // The first failing attribute in the fixed order decides.
      {list(cat("g", comp("c", "sha256=\"x\" path=\"/x\" depends=\"A\""))), R"(component "g-c": unsafe path: "/x" is absolute)"},
      // The first failing element in document order decides.
      {list(cat("g", comp("c", "path=\"/x\"")) + cat("G", "")), R"(component "g-c": unsafe path: "/x" is absolute)"},
      {list(cat("a", comp("x", "depends=\"b-y\"")) + cat("b", comp("y", "depends=\"c-z\"")) +
            cat("c", comp("z", "depends=\"a-x\""))),
       "dependency cycle: a-x -> b-y -> c-z -> a-x"},
      {list(cat("a", comp("x", "depends=\"a-x\""))), "dependency cycle: a-x -> a-x"},
  };
  for (const Case& c : cases) {
    // Cuts the document for the trace, since the first row would otherwise print more than four
    // million blanks on a failure.
    SCOPED_TRACE(c.doc.size() > 300 ? c.doc.substr(0, 300) : c.doc);
    EXPECT_EQ(parseError(c.doc, c.allowHTTP), "invalid component list: " + c.want);
  }
}

// The values most lists hold take short ways through the checks (ASCII
// dependencies, digits-only sizes, sixteen hexadecimal digits at a time, a
// nested ID's own part); these cases sit on the edges of those ways.
TEST(Parse, ValuesOnTheEdgesOfTheShortWays) {
  const std::string id200 = std::string(198, 'a');  // "g-" + 198: 200 bytes
  struct Case {
    std::string attrs;                // of a component in category "g"
    std::string err;                  // part of the message; empty: parses
    std::vector<std::string> depends;
    // Rows about attributes leave this out and get "c"; rows about the ID set it and leave attrs
    // empty.
    std::string id = "c";
  };
  // Raw CR in a value is turned into LF by the reader, so "&#13;" is used to bring a real CR to
  // the splitting of depends. Any number of 18 digits fits a signed 64-bit integer while one of 19
  // may not, hence sizes of both lengths. "-0" is accepted because its value is not negative; "-5"
  // is refused. Some literals are split because a following "b", "c" or "B" would be read as part
  // of the hexadecimal escape.
  const Case cases[] = {
      {"depends=\"\"", "", {}},
      {"depends=\" \t\n\r \"", "", {}},
      {"depends=\"\ta\r\n  b\nc&#13;d \"", "", {"a", "b", "c", "d"}},
      {"depends=\"a\xC2\xA0" "b\xE3\x80\x80" "c\"", "", {"a", "b", "c"}},  // Unicode white space
      {"depends=\"a_b-c_d con-x com10 x a\"", "", {"a_b-c_d", "con-x", "com10", "x", "a"}},
      {"depends=\"" + std::string(200, 'd') + "\"", "", {std::string(200, 'd')}},
      {"depends=\"" + std::string(201, 'd') + "\"", "depends on \"" + std::string(201, 'd') + "\"", {}},
      {"depends=\"ok a- x\"", "depends on \"a-\"", {}},
      {"depends=\"a--b\"", "depends on \"a--b\"", {}},
      {"depends=\"-a\"", "depends on \"-a\"", {}},
      {"depends=\"_a\"", "depends on \"_a\"", {}},
      {"depends=\"a,b c\"", "depends on \"a,b\"", {}},
      {"depends=\"ok lpt9 x\"", "depends on \"lpt9\"", {}},
      {"depends=\"CON\"", "depends on \"CON\"", {}},
      {"depends=\"a\x7F\"", "depends on \"a\\x7f\"", {}},
      {"depends=\"a\xC2\xA0" "B\"", "depends on \"B\"", {}},
      {"depends=\"\xC3\xA9\"", "depends on \"\xC3\xA9\"", {}},
      {"download-size=\"007\" install-size=\"123456789012345678\"", "", {}},
      {"download-size=\"1234567890123456789\" install-size=\"9223372036854775807\"", "", {}},
      {"download-size=\" 5\" install-size=\"+5\" date-modified=\"-0\"", "", {}},
      {"download-size=\"5 \"", "", {}},
      {"install-size=\"12a\"", "install-size \"12a\" is not a non-negative whole number", {}},
      {"install-size=\"-5\"", "install-size \"-5\" is not a non-negative whole number", {}},
      {"", "", {}, "a-b"},
      {"", "", {}, id200},
      {"", "component ID \"g-" + id200 + "a\" is invalid", {}, id200 + "a"},
      {"", "component ID \"g--a\" is invalid", {}, "-a"},
      {"", "component ID \"g-a-\" is invalid", {}, "a-"},
      {"", "component ID \"g-a--b\" is invalid", {}, "a--b"},
      {"", "component ID \"g-_a\" is invalid", {}, "_a"},
      {"", "component ID \"g-\" is invalid", {}, ""},
      {"", "component ID \"g-a b\" is invalid", {}, "a b"},
      {"", "component ID \"g-a\\tb\" is invalid", {}, "a\tb"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id + " " + tc.attrs);
    const std::string doc = list(cat("g", comp(tc.id, tc.attrs)));
    if (tc.err.empty()) {
      auto m = mustParse(doc);
      ASSERT_TRUE(m);
      // The document holds a single component, so the first entry of Order is the one under test,
      // whatever its ID.
      const Component& c = m->Components.at(m->Order.at(0));
      // None of these dependencies exists in the list. That gives warnings at most, and the
      // entries stay in Depends in the order written.
      EXPECT_EQ(std::vector<std::string>(c.Depends.begin(), c.Depends.end()), tc.depends);
    } else {
      EXPECT_THAT(parseError(doc), ::testing::HasSubstr(tc.err));
    }
  }
  // The table compares only Depends, so the numbers themselves are checked here. "007" is read as
  // decimal 7.
  auto sizes = mustParse(list(cat("g", comp("c", "download-size=\"007\" install-size=\"123456789012345678\"") +
                                          comp("d", "download-size=\" 5\" install-size=\"9223372036854775807\""))));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->Components.at("g-c").DownloadSize, 7);
  EXPECT_EQ(sizes->Components.at("g-c").InstallSize, 123456789012345678);
  EXPECT_EQ(sizes->Components.at("g-d").DownloadSize, 5);
  EXPECT_EQ(sizes->Components.at("g-d").InstallSize, INT64_MAX);

  // Every digit in either case decodes, at every place of the 64.
  const std::string hex = "0123456789abcdefABCDEF0123456789fedcbaFEDCBA9876543210aAbBcCdDeE";
  auto m = mustParse(list(cat("g", comp("c", "sha256=\"" + hex + "\""))));
  ASSERT_TRUE(m);
  const auto& sha = m->Components.at("g-c").SHA256;
  ASSERT_EQ(sha.size(), 32u);
  for (size_t i = 0; i < 32; ++i) {
    // Takes the two digits that belong to byte i and converts them independently of the parser.
    // For i = 5 these are "ab" at places 10 and 11, so the byte must be 171.
    EXPECT_EQ(sha[i], std::stoi(hex.substr(2 * i, 2), nullptr, 16)) << i;
  }
  // A character next to the digits in ASCII, at each place, is refused.
  for (char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\x7F'}) {
    for (size_t i = 0; i < 64; ++i) {
      // A fresh copy each time, so that exactly one of the 64 places is wrong.
      std::string h = hex;
      h[i] = bad;
      EXPECT_THAT(parseError(list(cat("g", comp("c", "sha256=\"" + h + "\"")))),
                  ::testing::HasSubstr("is not 64 hexadecimal digits"))
          << "byte " << int(bad) << " at " << i;
    }
  }
}

TEST(Parse, CycleIsReportedFromWhereItCloses) {
  // x depends on a, which starts the cycle a -> b -> a: the path begins at a.
  auto doc = list(cat("g", comp("x", "depends=\"g-a\"") + comp("a", "depends=\"g-b\"") +
                               comp("b", "depends=\"g-a\"")));
  // The component that leads into the cycle is not named, and the ID that closes the cycle appears
  // at both ends of the path.
  EXPECT_EQ(parseError(doc), "invalid component list: dependency cycle: g-a -> g-b -> g-a");
}

TEST(Parse, LongDependencyChainNeedsNoDeepStack) {
  std::string body;
  // Each component depends on the next and the last on none, so a search that recursed once per
  // dependency would go 30000 calls deep. A component takes at most about 85 bytes, some 2.5
  // million in all. That stays below the limit of 4194304, but a much larger n would fail on size
  // instead.
  const int n = 30000;
  for (int i = 0; i < n; ++i)
    body += comp("c" + std::to_string(i), i + 1 < n ? "depends=\"g-c" + std::to_string(i + 1) + "\"" : "");
  auto m = mustParse(list(cat("g", body)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Order.size(), size_t(n));
}

TEST(Parse, MissingDependencyWarnsOncePerEntry) {
  auto m = mustParse(list(cat("g", comp("a", "depends=\"g-gone g-b g-gone\"") + comp("b"))));
  ASSERT_TRUE(m);
  // Entries that point nowhere are kept, repeats included; "ignored" in the warning does not mean
  // that they are removed from the model.
  EXPECT_THAT(m->Components.at("g-a").Depends, ElementsAre("g-gone", "g-b", "g-gone"));
  EXPECT_THAT(m->Warnings,
              ElementsAre(R"(component "g-a" depends on "g-gone", which does not exist (ignored))",
                          R"(component "g-a" depends on "g-gone", which does not exist (ignored))"));
}

TEST(Parse, WarningsKeepTheirOrder) {
  auto m = mustParse(list(cat("g", comp("a", "depends=\"nope\"") + comp("b-c"))));
  ASSERT_TRUE(m);
  // The warning about the second component comes before the one about the first. IDs are judged
  // while the list is read, and dependencies only afterwards.
  EXPECT_THAT(m->Warnings,
              ElementsAre(R"(component "g-b-c": id "b-c" contains "-", which normally separates categories)",
                          R"(component "g-a" depends on "nope", which does not exist (ignored))"));
}

// ---------------------------------------------------------------------------
// The reader.

TEST(Reader, SizeLimit) {
  std::string doc = list(cat("g", comp("a")));
  // Fills the document with blanks behind the end tag up to exactly the limit. That much is still
  // accepted, both as a string and from a stream, and one more blank is refused.
  doc += std::string(MaxListSize - doc.size(), ' ');
  ASSERT_EQ(doc.size(), 4194304u);
  EXPECT_TRUE(mustParse(doc));
  std::istringstream in(doc);
  EXPECT_TRUE(ParseWithOptions(in).has_value());
  std::istringstream over(doc + " ");
  auto r = ParseWithOptions(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid component list: larger than 4194304 bytes");
}

TEST(Reader, ReadFailureIsNotAnInvalidList) {
  // Throws as soon as the stream asks for data. The parser must turn that into an error of its own
  // and let no exception out.
  struct FailingBuf : std::streambuf {
    int_type underflow() override { throw std::runtime_error("disk gone"); }
  } buf;
  std::istream in(&buf);
  auto r = ParseWithOptions(in, true);
  ASSERT_FALSE(r.has_value());
  // The prefix and the error kind let a caller tell a list that could not be read from one that
  // was read and is wrong.
  EXPECT_TRUE(r.error().Text().starts_with("read component list: ")) << r.error().Text();
  EXPECT_FALSE(r.error().Is(ErrInvalidComponentList));

  // A stream that cannot be read at all is no empty list.
  std::ifstream missing("/nonexistent-mw-dir/components.xml");
  auto m = ParseWithOptions(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Text().starts_with("read component list: ")) << m.error().Text();
  EXPECT_FALSE(m.error().Is(ErrInvalidComponentList));

  // A stream already at its end is an empty one.
  std::istringstream done("");
  // Reading past the end sets failbit as well as eofbit. Failbit alone therefore cannot stand for
  // a failed read: the file that could not be opened has failbit without eofbit, and the two cases
  // must end in different errors.
  done.get();
  EXPECT_EQ(ParseWithOptions(done).error().Text(), "invalid component list: empty document");
}

TEST(Reader, ByteOrderMarkIsDropped) {
  auto m = mustParse("\xEF\xBB\xBF" + list(cat("g", comp("a"))));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Components.contains("g-a"));
  // With the mark removed nothing is left, so the message is the one for an empty document and not
  // an XML fault.
  EXPECT_EQ(parseError("\xEF\xBB\xBF"), "invalid component list: empty document");
}

TEST(Reader, Encoding) {
  const std::string body = list(cat("g", comp("a")));
  // The name of the encoding is compared without regard to case. Either kind of quote, blanks
  // around the equals sign and a declaration without any encoding are accepted too.
  EXPECT_TRUE(mustParse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body));
  EXPECT_TRUE(mustParse("<?xml version='1.0' encoding = 'utf-8' ?>" + body));
  EXPECT_TRUE(mustParse("<?xml version=\"1.0\"?>" + body));
  // Only the attribute named encoding counts, also when a fault behind the list is skipped.
  EXPECT_TRUE(mustParse("<?xml version=\"1.0\" xencoding=\"latin1\"?>" + body + "<!-- \xFF"));
  // The same broken tail as in the check before, but with a real encoding attribute. The fault
  // behind the list is skipped, the declaration in front of it is not.
  EXPECT_THAT(parseError("<?xml version=\"1.0\" encoding=\"latin1\"?>" + body + "<!-- \xFF"),
              ::testing::HasSubstr("encoding \"latin1\" declared"));
  EXPECT_EQ(parseError("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body),
            "invalid component list: XML syntax error on line 1: encoding \"ISO-8859-1\" declared, but only "
            "UTF-8 is supported");
  // A lone byte E9 is a letter in Latin-1 but an incomplete sequence in UTF-8. It is reported as a
  // fault of the document and not replaced.
  EXPECT_EQ(parseError(list(cat("g", "<component id=\"a\" title=\"caf\xE9\" description=\"\" hash=\"00000000\"/>"))),
            "invalid component list: XML syntax error on line 1: invalid UTF-8");
  // UTF-16 is not UTF-8.
  std::string utf16 = "\xFF\xFE<\0l\0i\0s\0t\0/\0>\0";
  EXPECT_THAT(parseError(utf16), ::testing::HasSubstr("XML syntax error"));
}

TEST(Reader, AttributeValues) {
  // References resolved, TAB and LF kept, CR LF and CR become LF; cleanText
  // then decides what a title and a description keep.
  auto m = mustParse(list(cat("g",
      "<component id=\"a\" title=\"x&amp;y&#x41;&#66;&lt;\" description=\"one\r\ntwo\rthree\tfour&#10;five\" "
      "hash=\"00000000\"/>" + std::string("<component id='b' title='A\tB\nC' description='A\tB\nC' hash='00000000'/>"))));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Components.at("g-a").Title, "x&yAB<");
  EXPECT_EQ(m->Components.at("g-a").Description, "one\ntwo\nthree four\nfive");
  // The same raw value in both attributes shows the difference: a title is cleaned as a single
  // line, a description keeps its line breaks.
  EXPECT_EQ(m->Components.at("g-b").Title, "A B C");
  EXPECT_EQ(m->Components.at("g-b").Description, "A B\nC");
  // A TAB that reached CleanRelPath: refused there, so it really survived.
  EXPECT_EQ(parseError(list(cat("g", comp("c", "path=\"a&#9;b\"")))),
            "invalid component list: component \"g-c\": unsafe path: \"a\\tb\" contains a control character");
}

TEST(Reader, RepeatedAndPrefixedAttributes) {
  // XML forbids repeating an attribute, but here the first one wins, and comp() relies on that to
  // override its defaults. The prefixed id stands before the plain one and still is not taken.
  auto m = mustParse(list(cat("g",
      "<component p:id=\"zz\" id=\"a\" id=\"b\" title=\"first\" title=\"second\" x:title=\"ns\" "
      "description=\"\" hash=\"00000000\" xmlns:p=\"urn:p\" xmlns:x=\"urn:x\"/>")));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Components.contains("g-a"));
  EXPECT_EQ(m->Components.at("g-a").Title, "first");
  // A prefixed attribute never stands in for a missing one.
  EXPECT_EQ(parseError(list(cat("g", "<component id=\"c\" p:title=\"t\" description=\"\" hash=\"00000000\"/>"))),
            "invalid component list: component \"g-c\" needs a title and a description attribute");
}

TEST(Reader, NamespacesOfElementsAreNotChecked) {
  // Elements are matched by the name behind the prefix. The prefix "q" is not even declared, which
  // a reader that checks namespaces would refuse.
  auto m = mustParse("<m:list xmlns:m=\"urn:some\" url=\"https://a.example/\"><m:category id=\"g\" title=\"\" "
                     "description=\"\"><q:component id=\"c\" title=\"\" description=\"\" hash=\"00000000\"/>"
                     "</m:category></m:list>");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Components.contains("g-c"));
  EXPECT_TRUE(mustParse("<list xmlns=\"urn:other\" url=\"https://a.example/\"/>"));
}

TEST(Reader, NothingAfterTheFirstElementIsRead) {
  const std::string body = list(cat("g", comp("a")));
  // Several of these tails are faults by themselves, and the second list has a URL that would be
  // refused, so any attempt to read on would show. The two NUL bytes are given with a length
  // because a plain literal would end at the first of them.
  for (const std::string& tail : std::vector<std::string>{"<unclosed", "garbage & \xFF\xFE", "<list url=\"ftp://x/\"/>", "</list></x>",
                                 std::string("\0\0", 2), "<!-- open"}) {
    SCOPED_TRACE(base::Quote(tail));
    auto m = mustParse(body + tail);
    ASSERT_TRUE(m);
    // Shows that the URL came from the first list and not from the one in the tail.
    EXPECT_EQ(m->BaseURL, "https://example.com/files/");
    // The same with a list closed in its own start tag, where there is no end tag to look for.
    EXPECT_TRUE(mustParse("<list url=\"https://a.example/\"/>" + tail));
    // A document type declaration before the element is skipped as the reader skips it.
    for (const std::string& doctype : {std::string("<!DOCTYPE list [<!ENTITY a \"b>\"><!-- ]> --><?p ]>?>]>"),
                                       std::string("<!DOCTYPE list [<!ENTITY a 'b'>(>"),
                                       std::string("<!DOCTYPE list [<![IGNORE[ <!ENTITY x '>'> ]]>]>")}) {
      SCOPED_TRACE(doctype);
      // These declarations hold ">" inside an entity value, a comment, a processing instruction or
      // an ignored section, so the first ">" is not their end. The tail still follows, and it must
      // be left unread here too.
      EXPECT_TRUE(mustParse(doctype + body + tail));
    }
  }
  // Markup characters inside values, comments and CDATA do not end the element early.
  EXPECT_TRUE(mustParse(
      "<list url=\"https://a.example/\"><!-- </list> --><![CDATA[</list>]]>"
      "<category id='g' title='a > b' description=\"'/>\"><?pi </list> ?></category></list>trailing"));
}

TEST(Reader, MarkupInsideLongTagsAtEveryOffset) {
  // Tags longer than the sixteen bytes the scan looks at together, with the
  // character in question at each place of such a block.
  for (size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    // The filler moves the character under test along byte by byte. Forty lengths take it through
    // each place of a sixteen-byte block at least twice.
    const std::string p(pad, 'x');
    // A ">" inside a value does not end the tag, with either quote; were it
    // taken for the tag's end, the end tags after it would end the list early.
    auto m = mustParse(list(cat("g", comp("a", "title=\"" + p + ">/></a></b></c></d>\"")) +
                            cat("h", comp("b", "title='" + p + "\">\"'"))));
    ASSERT_TRUE(m);
    // The title passed as an extra attribute stands before the default one, so it is the one
    // compared. Every character after the ">" must have survived.
    EXPECT_EQ(m->Components.at("g-a").Title, p + ">/></a></b></c></d>");
    EXPECT_EQ(m->Components.at("h-b").Title, p + "\">\"");
    // A character reference XML does not allow is found in a long tag too,
    // before a fault that follows it.
    EXPECT_THAT(parseError(list(cat("g", comp("a", "title=\"" + p + "&#0;\"")))),
                ::testing::StartsWith("invalid component list: XML syntax error on line 1: character reference to U+0000"));
    EXPECT_THAT(parseError(list(cat("g", comp("a", "title=\"" + p + "&#xD800;\"") + "<broken"))),
                ::testing::StartsWith("invalid component list: XML syntax error on line 1: character reference to U+D800"));
    // Outside a value, "&#0;" is no reference to check; the reader refuses the tag.
    const std::string outside = parseError(list(cat("g", "<component id=\"a\" " + p + "&#0; title=\"T\"/>")));
    EXPECT_THAT(outside, ::testing::StartsWith("invalid component list: XML syntax error on line 1: bad "));
    EXPECT_THAT(outside, ::testing::Not(::testing::HasSubstr("character reference")));
  }
}

TEST(Reader, MalformedDocuments) {
  // A fault in the XML is what gets reported even where the model has one too, as with the
  // category that lacks its id. The references name a NUL, a surrogate and a number above
  // U+10FFFF, none of which XML allows. The row with a raw NUL passes its length, 44, because the
  // string would otherwise end after "a".
  const std::string cases[] = {
      "<list url=\"https://a.example/\">",
      "<list url=\"https://a.example/\"><category></list>",
      "<list url=\"https://a.example/\" a=1/>",
      "<list url=\"https://a.example/\"><!-- x </list>",
      "<list url=\"https://a.example/\" title=\"a&#0;b\"/>",
      "<list url=\"https://a.example/\" title=\"&#xD800;\"/>",
      "<list url=\"https://a.example/\" title=\"&#x110000;\"/>",
      "<list url=\"https://a.example/\">\x01</list>",
      std::string("<list url=\"https://a.example/\" title=\"a\0b\"/>", 44),
      "</list>",
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(base::Quote(doc));
    EXPECT_THAT(parseError(doc), ::testing::StartsWith("invalid component list: XML syntax error on line "));
  }
  EXPECT_EQ(parseError("<list url=\"https://a.example/\">\n\n<category>\n</list>"),
            "invalid component list: XML syntax error on line 4: element not closed or closed by another end tag");
}

TEST(Reader, EntitiesOfADoctypeAreNeverExpanded) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE list [\n<!ENTITY lol \"lol\">\n";
  doc += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  // Each level refers ten times to the one below. With ten in lol1 this makes a thousand million
  // copies of "lol" for lol9, about three thousand million bytes if it were ever expanded.
  for (int i = 2; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&lol" + std::to_string(i - 1) + ";";
    doc += "\">\n";
  }
  doc += "]>\n" + list("<category id=\"g\" title=\"&lol9;\" description=\"&lol;\">" + comp("a") + "</category>");
  auto r = ParseWithOptions(doc);
  // Either way the expansion never happens.
  if (r) {
    // If the list is accepted, the reference stands in the title as it was written.
    EXPECT_EQ((*r)->Categories.at("g").Title, "&lol9;");
  } else {
    EXPECT_TRUE(r.error().Is(ErrInvalidComponentList));
  }
}

// ---------------------------------------------------------------------------
// A large list is read in pieces on several threads; every document, valid or
// not, must come out exactly as read whole: the same model, the same
// warnings, the same first error with the same line.

TEST(Pieces, ReadTheSameAsWhole) {
  // Depends on a component of the next category and on one that does not exist, while "b" depends
  // on the nested component here. Whichever way the list is divided, dependencies lead forward and
  // back between categories, and "w-v" adds a warning about its dash.
  const std::string a = cat("a", comp("x", "depends=\"b-y missing\"") + cat("sub", comp("z")));
  const std::string b = cat("b", comp("y", "depends=\"a-sub-z\"") + comp("w-v"));
  const std::string c = cat("c", comp("q", "path=\"Data\\Games\\c\" sha256=\"" + std::string(64, 'f') + "\""));
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  const std::string badXML = "<category id=\"e\" title=\"t\" description=\"d\"><component id=\"z\"></category>";
  // Has CR LF, lone CR and LF inside values and between elements. Values lose or change such
  // characters when read, so lines have to be counted in the raw text for an error behind this
  // category to name the right one.
  const std::string crlf = "<category id=\"m\" title=\"line\r\nbreak\" description=\"one\r\ntwo\rthree\r\n\r\n\n\">\r\n" +
                           comp("n", "date-modified=\"17\"") + "\r\n</category>";
  struct Case {
    std::string name;
    std::string doc;
  };
  // Many rows hold two faults, or one that shows only when categories are taken together.
  // Component "b-c" in "a" and component "c" in "a-b" both become "a-b-c", though neither category
  // is wrong by itself. Where two faults compete, the one that reading whole would report must
  // win, even if a later piece finds another.
  const Case cases[] = {
      {"valid", decl + list("\n" + a + "\n  " + b + "\t" + c + "\n")},
      {"line breaks of every kind", list("\r\n" + crlf + "\r\n" + a + "\r\n" + b + "\r\n")},
      {"entities and references", list(cat("g", comp("h", "title=\"a &amp; b&#10;c &lt;&gt;\"")) + a)},
      {"other elements beside the categories", list("<note a=\"1\"/>" + a + "<x:category id=\"k\" title=\"\" description=\"\"/>" + b)},
      {"a category closed in its start tag", list(a + "<category id=\"s\" title=\"\" description=\"\"/>" + b)},
      {"one child only", list(a)},
      {"duplicate top-level category", list(a + b + cat("a", comp("other")))},
      {"a top-level ID inside another's", list(cat("a", comp("b-c")) + cat("a-b", comp("c")))},
      {"the same the other way round", list(cat("a-b", comp("c")) + cat("a", comp("b-c")))},
      {"a component and a category of one ID", list(cat("a", comp("b-c")) + cat("a-b", cat("c", "")))},
      {"the same the other way round", list(cat("a-b", cat("c", "")) + cat("a", comp("b-c")))},
      {"a fault in one piece before a duplicate in a later one", list(a + cat("d", comp("e", "hash=\"x\"")) + a)},
      {"a duplicate before a fault in the same piece",
       list(a + cat("b", comp("n") + comp("n2", "hash=\"x\"")) + cat("b", comp("n") + comp("n3", "hash=\"y\"")))},
      {"a duplicate that also lacks its title", list(a + cat("a", "") + "<category id=\"a\" description=\"\"/>")},
      {"an invalid ID in a later piece", list(a + cat("Bad", "") + b)},
      {"a dependency cycle across pieces", list(cat("p", comp("x", "depends=\"q-y\"")) + cat("q", comp("y", "depends=\"p-x\"")))},
      {"XML fault in the middle piece", list("\n" + a + "\n" + badXML + "\n" + b + "\n")},
      {"XML fault after line breaks that the reader and the model change",
       decl + list("\r\n" + crlf + "\n" + crlf + "\r\n" + badXML)},
      {"XML faults in two pieces", list(a + "\n<category id=\"f\" x></category>\n" + b + "\n" + badXML)},
      {"XML fault behind a model fault", list(cat("d", comp("e", "hash=\"x\"")) + "\n" + badXML)},
      {"unquoted attribute", list(a + "<category id=f title=\"\" description=\"\"/>" + b)},
      {"a tag the scan and the reader see apart", list(a + "<category id=\"g\" title=\"\" description=\"\" / >" + b)},
      {"end tag of another element", list(a + "<category id=\"g\" title=\"\" description=\"\"></list>" + b)},
      {"declared encoding", "<?xml version=\"1.0\" encoding=\"latin1\"?>\n" + list(a + b)},
      {"declared encoding and an XML fault", "<?xml version=\"1.0\" encoding=\"latin1\"?>\n" + list(a + badXML)},
      {"another root", "<catalog url=\"https://a/\">" + a + b + "</catalog>"},
      {"a bad url", list(a + b, "ftp://example.com/")},
      {"a bad url and a model fault", list(a + cat("Bad", ""), "ftp://example.com/")},
      {"text between the categories", list(a + "text" + b)},
      {"a comment inside", list(a + "<!-- note -->" + b)},
      {"a comment inside a category", list(cat("a", "<!-- note -->" + comp("x")) + b)},
      {"end tag of another name", "<list url=\"" + std::string(kURL) + "\">" + a + b + "</lis>"},
      {"end tag with blanks", "<list url=\"" + std::string(kURL) + "\">" + a + b + "</list \n>"},
      {"unclosed list", "<list url=\"" + std::string(kURL) + "\">" + a + b},
      {"a start tag ending the head", "<list url=\"" + std::string(kURL) + "\"\n\n>" + a + b + "</list>"},
      {"a bad head", "<list url=\"" + std::string(kURL) + "\" u>" + a + b + "</list>"},
      {"a prefixed root", "<m:list xmlns:m=\"urn:m\" url=\"" + std::string(kURL) + "\">" + a + b + "</m:list>"},
      {"a bad character after an XML fault", list("\n" + badXML + "\n" + a + "\n<category id=\"x\" title=\"\x01\" description=\"\"/>")},
      {"bad UTF-8 in a later piece", list(crlf + "\n" + a + "\n" + cat("u", comp("v", "title=\"\xC3\"")))},
      {"a bad character in the head", "<list url=\"" + std::string(kURL) + "\" title=\"\xFF\">\n" + a + b + "</list>"},
      {"a bad character reference behind a bad character", list("\n" + a + "<category id=\"x\" title=\"\x02\" description=\"\"/>" +
                                                                "<category id=\"y\" title=\"&#0;\" description=\"\"/>")},
      {"a dependency cycle inside a later piece",
       list(cat("p", comp("a") + comp("b")) + cat("q", comp("x", "depends=\"p-a q-y\"") + comp("y", "depends=\"q-x\"")))},
      {"a cycle through a later piece and an earlier one",
       list(cat("p", comp("a", "depends=\"q-x\"")) + cat("q", comp("x", "depends=\"q-y\"") + comp("y", "depends=\"p-a\"")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The description from reading whole comes first in the pair, the one from reading in pieces
    // second.
    auto [whole, pieces] = DescribeBothWays(c.doc);
    EXPECT_EQ(pieces, whole);
  }
  // A few of them, to show what is compared.
  EXPECT_THAT(DescribeBothWays(cases[0].doc).first, ::testing::HasSubstr("warning component \"a-x\" depends on \"missing\""));
  // Rows are picked by their position from here on, so a row added or moved before them in the
  // table changes what these checks look at.
  EXPECT_EQ(DescribeBothWays(cases[7].doc).first, "error: invalid component list: duplicate ID \"a-b-c\"");
  EXPECT_EQ(DescribeBothWays(cases[16].doc).first,
            "error: invalid component list: XML syntax error on line 3: element not closed or closed by another end tag");
}

// The generated shape of a large list, read the usual way (which takes the
// pieces): the same as read whole, and with the pieces of different sizes.
TEST(Pieces, LargeListReadsTheSameAsWhole) {
  std::string body;
  for (int g = 0; g < 40; ++g) {
    std::string inner;
    // Group 0 gets 10 components and group 39 gets 283, and the line breaks added below grow from
    // 0 to 5850. The groups thus differ widely in bytes and in lines.
    for (int k = 0; k < 10 + g * 7; ++k)
      inner += comp("c" + std::to_string(k), "depends=\"" + (k > 0 ? "g" + std::to_string(g / 2) + "-c0" : "") +
                                                  // one on a later group, one on none
                                                  (k == 1 ? " g" + std::to_string((g + 1) % 40) + "-c2 gone" : "") +
                                                  "\" install-size=\"" +
                                                  std::to_string(k * 1000) + "\" description=\"" + std::string(k % 20 * 13, 'd') + "\"");
    // Dependencies cannot form a cycle: the first component of a group has none, the others lead
    // to such a first one, and the second also leads to the third of the next group, which goes no
    // further than a first one. The name "gone" gives one missing dependency per group.
    body += "\n" + cat("g" + std::to_string(g), inner + std::string(g * 150, '\n'));
  }
  const std::string doc = list(body + "\n");
  // Guards the generator: if it is made smaller, this fails, and the test does not quietly turn
  // into one of a small list.
  ASSERT_GT(doc.size(), size_t{256 << 10});
  auto whole = ParseWithOptions(doc, ParseOptions{.Read = ParseOptions::Reading::Whole});
  auto usual = ParseWithOptions(doc);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(Describe(usual), Describe(whole));
  // And a fault near the end is found there.
  std::string broken = doc;
  // Placed before the last component of the list. Its upper-case ID and its missing attributes
  // make the list invalid, and both ways of reading must describe the same error.
  broken.insert(broken.rfind("<component"), "<component id=\"C\"/>");
  EXPECT_EQ(Describe(ParseWithOptions(broken)),
            Describe(ParseWithOptions(broken, ParseOptions{.Read = ParseOptions::Reading::Whole})));
  // A reader fault near the end, on the line the breaks before it say.
  std::string unclosed = doc;
  // The tag goes in just before the last category's end tag, which then meets an open element of
  // another name.
  const size_t at = unclosed.rfind("</category>");
  unclosed.insert(at, "<bad>");
  // Counts the breaks before the inserted tag, which shares its line with the end tag that fails.
  // There are 40 between the groups and 150 times 780 inside them, so the line is 117041.
  const long line = 1 + std::count(unclosed.begin(), unclosed.begin() + static_cast<ptrdiff_t>(at), '\n');
  EXPECT_EQ(parseError(unclosed), base::Sprintf("invalid component list: XML syntax error on line %d: element not "
                                                 "closed or closed by another end tag", line));
  // A parse told to stop makes no list; one told nothing is not affected.
  std::atomic<bool> cancel{true};
  auto stopped = ParseWithOptions(doc, ParseOptions{.Read = ParseOptions::Reading::InPieces, .Cancel = &cancel});
  ASSERT_FALSE(stopped.has_value());
  // Stopping has an error kind of its own, so a caller need not take it for a faulty list.
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  cancel = false;
  EXPECT_EQ(Describe(ParseWithOptions(doc, ParseOptions{.Cancel = &cancel})), Describe(whole));
}

}  // namespace
}  // namespace mw::manifest
