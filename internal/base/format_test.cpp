/*
 * Checks the text helpers of base/format.hpp by comparing their results with literal strings. The
 * table tests loop over rows of input and wanted output and stream the input after the
 * expectation, so a failure names its row. The checks are EXPECT macros, so one failing row does
 * not hide the ones after it. Non-ASCII text is spelled as UTF-8 byte escapes, which also lets the
 * rows hold malformed sequences.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>

namespace mw::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\Games\\x", "\"C:\\\\Games\\\\x\""},
      {"tab\there", "\"tab\\there\""},
      {"line\r\n", "\"line\\r\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},          // overlong
      {"\xc2\xa0", "\"\\u00a0\""},             // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\xb7\xe2\x80\xa6", "\"\xc2\xb7\xe2\x80\xa6\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s and %d", "x", 42), "x and 42");
  EXPECT_EQ(Sprintf("%q", std::string("a b")), "\"a b\"");
  EXPECT_EQ(Sprintf("%v|%v|%v", true, -7, 3u), "true|-7|3");
  EXPECT_EQ(Sprintf("%08x", 0xabcu), "00000abc");
  EXPECT_EQ(Sprintf("%08x", uint32_t{0xdeadbeef}), "deadbeef");
  EXPECT_EQ(Sprintf("%016X", uint64_t{0xbeef}), "000000000000BEEF");
  // Each byte gives two digits, so the leading zero byte stays visible as 00.
  EXPECT_EQ(Sprintf("%x", std::array<uint8_t, 3>{0x00, 0x1f, 0xab}), "001fab");
  EXPECT_EQ(Sprintf("%x", std::vector<uint8_t>{}), "");
  // 2.25 is exact in binary, so this is a true tie and goes to the even digit, 2.2 and not 2.3.
  EXPECT_EQ(Sprintf("%.1f", 2.25), "2.2");
  // The sign counts towards the width and the zeros go after it: -42 in five columns is -0042.
  EXPECT_EQ(Sprintf("%5d|%-4d|%05d", 42, 7, -42), "   42|7   |-0042");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A verb without an argument leaves a marker in the text; the arguments that are there are still
  // printed.
  EXPECT_EQ(Sprintf("%s %s", "only"), "only %!s(MISSING)");
  EXPECT_EQ(Sprintf("%v", 1500ms), "1.5s");
  // The two extremes show that signed and unsigned values keep separate shapes: INT64_MIN has no
  // positive int64_t counterpart, and UINT64_MAX would turn negative if stored as signed.
  EXPECT_EQ(Sprintf("%d", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%d", UINT64_MAX), "18446744073709551615");
}

// Has nothing but String(), which is all the constrained FmtArg constructor asks of a type.
struct Named {
  std::string String() const { return "network"; }
};

TEST(Sprintf, TextFormAndErrors) {
  EXPECT_EQ(Sprintf("origin=%v", Named{}), "origin=network");
  Error e = Error::New("boom");
  EXPECT_EQ(Sprintf("%v / %s / %q", e, e, e), "boom / boom / \"boom\"");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

// Once a larger unit appears, the smaller ones are written even when zero, as in 1h0m0s, while a
// fraction loses its trailing zeros. 3723s is 3600 + 2 * 60 + 3, hence 1h2m3s.
TEST(DurationText, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {1s, "1s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90500ms, "1m30.5s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and 1023.999 rounds up to 1,024.0KB. GB is the largest unit, so 5 << 40 gives 5,120.0GB.
// INT64_MIN is included because its magnitude does not fit in int64_t.
TEST(FormatSize, Table) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0.0B"},
      {1, "1.0B"},
      {-1, "-1.0B"},
      {1023, "1,023.0B"},
      {1024, "1.0KB"},
      {1280, "1.2KB"},   // 1.25 rounds to the even tenth
      {1792, "1.8KB"},   // 1.75 rounds to the even tenth
      {1331, "1.3KB"},
      {1048575, "1,024.0KB"},
      {1048576, "1.0MB"},
      {1073741824, "1.0GB"},
      {999999999999, "931.3GB"},
      {int64_t{5} << 40, "5,120.0GB"},
      {-2048, "-2.0KB"},
      {INT64_MAX, "8,589,934,592.0GB"},
      {INT64_MIN, "-8,589,934,592.0GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.n), c.want) << c.n;
}

// The rejected inputs are, in order: a byte that never occurs in UTF-8, a sequence cut short, the
// surrogate U+DC00, U+110000 just past the last code point, and an overlong form of the slash.
TEST(ValidUTF8, Table) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("\xe2\x80\xa6\xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  EXPECT_FALSE(ValidUTF8("\xe2\x80"));
  EXPECT_FALSE(ValidUTF8("\xed\xb0\x80"));
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));
  EXPECT_FALSE(ValidUTF8("\xe0\x80\xaf"));
}

// In the row ending in \x80\x80, an en quad is followed by a stray continuation byte. The space is
// then no longer at the end, so trimming from the right must not remove it or part of it.
TEST(Trim, AsciiAndUnicodeSpace) {
  struct Case {
    std::string in, ascii, unicode;
  } cases[] = {
      {"", "", ""},
      {" \t y \r\n", "y", "y"},
      {" \r\n", "", ""},
      {"\v\fa b\f", "a b", "a b"},
      {"plain", "plain", "plain"},
      // No-break, ideographic, en quad and next-line are Unicode white space only.
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "x"},
      {" \xe2\x80\x80\xc2\x85x y\xe2\x80\x8a ", "\xe2\x80\x80\xc2\x85x y\xe2\x80\x8a", "x y"},
      {"\xc2\xa0\xc2\xa0", "\xc2\xa0\xc2\xa0", ""},
      // Zero-width space is not white space; invalid bytes stay.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"x\xa0", "x\xa0", "x\xa0"},
      {"x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80"},
      {"\xff ", "\xff", "\xff"},
  };
  for (const auto& c : cases) {
    // Quote makes blanks and invalid bytes readable in the failure message.
    EXPECT_EQ(TrimSpace(c.in), c.ascii) << Quote(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << Quote(c.in);
  }
}

// An empty part still gets its separators, so "a", "", "c" gives two in a row.
TEST(JoinText, SeparatorBetweenEachTwo) {
  EXPECT_EQ(JoinText(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(JoinText(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(JoinText(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinText(std::vector<std::string>{"a", "", "c"}, ";"), "a;;c");
}

TEST(Saturating, AddNeverWraps) {
  // Wrapping would give 3 here.
  EXPECT_EQ(SatAdd(UINT64_MAX - 1, uint64_t{5}), UINT64_MAX);
  // The typed operands choose the overload; two plain int literals would convert equally well to
  // both and make the call ambiguous.
  EXPECT_EQ(SatAdd(uint64_t{2}, uint64_t{3}), 5u);
  EXPECT_EQ(SatAdd(INT64_MAX, int64_t{1}), INT64_MAX);
  EXPECT_EQ(SatAdd(INT64_MIN, int64_t{-1}), INT64_MIN);
  EXPECT_EQ(SatAdd(int64_t{-2}, int64_t{3}), 1);
}

// The non-ASCII expectations need the C.UTF-8 locale, since the mapping covers only ASCII without
// it.
TEST(CaseMapping, RunesAndText) {
  EXPECT_EQ(ToLowerText("Data/GAMES/\xc3\x89t\xc3\xa9 \xce\xa9"), "data/games/\xc3\xa9t\xc3\xa9 \xcf\x89");
  // The literal is split because b, a and d are hex digits and would otherwise be read as part of
  // the \xff escape.
  EXPECT_EQ(ToLowerText("keep\xff" "bad"), "keep\xff" "bad");
  EXPECT_EQ(UpperRune(0x0142), 0x0141u);  // l with stroke
  EXPECT_EQ(UpperRune('a'), uint32_t{'A'});
  EXPECT_EQ(LowerRune(0x0424), 0x0444u);  // Cyrillic EF
  std::string out;
  // One code point for each encoded length, from one byte to four.
  for (uint32_t r : {0x41u, 0xE9u, 0x2026u, 0x1F600u}) AppendRune(out, r);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80");
}

TEST(Fold, CaseInsensitiveASCII) {
  EXPECT_TRUE(EqualFoldASCII("Data/Games", "data/GAMES"));
  // A mere prefix must not compare equal.
  EXPECT_FALSE(EqualFoldASCII("Data", "Dat"));
  EXPECT_EQ(ToLowerASCII("A/b\xc3\x89"), "a/b\xc3\x89");
}

}  // namespace
}  // namespace mw::base
