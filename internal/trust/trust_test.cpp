/*
 * Exercises signature checking against real keys and signature files, which the minisign
 * command-line tool makes in a temporary directory. The fixture creates that directory, two key
 * pairs and one list file once for its suite. Its tests sign the list, in many cases change one of
 * the four text lines of the result or the key set, and pass everything to Check. Refusals are
 * mostly compared by full error text, which shows at which step the check stopped.
 */
#include "trust/trust.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/files.hpp"

namespace mw::trust {
namespace {

namespace fs = std::filesystem;

// Repeats the text of ErrBadSignature as a literal, so a change of wording there fails these
// tests. Expected errors are this text plus ": " and a detail.
const std::string kBad =
    "manifest signature is invalid (the download may be corrupted or tampered with)";

std::string readFile(const fs::path& p) { return mw::testing::ReadFileRaw(p); }
void writeFile(const fs::path& p, const std::string& s) { mw::testing::WriteFileRaw(p, s); }

// Inside single quotes the shell interprets nothing, so only the quote itself needs work: close,
// escaped quote, reopen. For example a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A final line end adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Puts eol after the last line too, so with "\n" it undoes lines() for text that ends in a line
// end.
std::string joinLines(const std::vector<std::string>& ls, const std::string& eol = "\n") {
  std::string out;
  for (const auto& l : ls) out += l + eol;
  return out;
}

// Real minisign keys and signatures, made fresh for the test run.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("minisign -v >/dev/null 2>&1"), 0)
        << "the minisign tool is needed for these tests (installed by scripts/setup)";
    // The order matters: makeKey runs inside dir_, and list.xml must be on disk before the first
    // call of sign.
    tmp_ = new mw::testing::TempDir;
    dir_ = new fs::path(tmp_->path());
    keyA_ = new PublicKey(makeKey("a"));
    keyB_ = new PublicKey(makeKey("b"));
    list_ = new std::string("<list url=\"https://example.invalid/\"></list>\n");
    writeFile(*dir_ / "list.xml", *list_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
    delete keyA_;
    delete keyB_;
    delete list_;
  }

  // -W creates the secret key without a password, so neither this call nor a later sign stops at a
  // prompt. The public key file is a comment line followed by base64 of 42 bytes: 2 for the
  // algorithm, 8 for the key ID, 32 for the key.
  static PublicKey makeKey(const std::string& name) {
    std::string cmd = "cd " + shellQuote(dir_->string()) + " && minisign -G -W -p " + name + ".pub -s " + name +
                      ".sec >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto ls = lines(readFile(*dir_ / (name + ".pub")));
    EXPECT_EQ(ls.size(), 2u);
    unsigned char raw[64];
    // EVP_DecodeBlock counts padding as decoded bytes, but 42 bytes fill 56 characters exactly, so
    // no padding occurs here.
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(ls.at(1).data()), ls.at(1).size());
    EXPECT_GE(n, 42);
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'd');
    PublicKey k;
    std::copy(raw + 2, raw + 10, k.ID.Bytes.begin());
    std::copy(raw + 10, raw + 42, k.Key.begin());
    return k;
  }

  // Signs the list with key `name` and the trusted comment; legacy adds -l.
  static std::string sign(const std::string& name, const std::string& trusted, bool legacy = false) {
    // Gives each signature its own file, s0.minisig, then s1.minisig, so repeated calls do not
    // collide.
    static int n = 0;
    std::string sig = "s" + std::to_string(n++) + ".minisig";
    std::string cmd = "cd " + shellQuote(dir_->string()) + " && minisign -S " + (legacy ? "-l " : "") + "-s " +
                      name + ".sec -m list.xml -x " + sig + " -t " + shellQuote(trusted) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(*dir_ / sig);
  }

  // Null until SetUpTestSuite runs, and shared by the whole suite. Tests must alter copies, as a
  // change made here would reach the tests that follow.
  static inline mw::testing::TempDir* tmp_;
  static inline fs::path* dir_;
  static inline PublicKey* keyA_;
  static inline PublicKey* keyB_;
  static inline std::string* list_;
};

TEST(KeyIDTest, TextIsLittleEndianUpperHex) {
  KeyID id{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
  EXPECT_EQ(id.String(), "0807060504030201");
  // The zero high bytes must still print, keeping the text at 16 digits.
  KeyID lead{{0xef, 0xcd, 0xab, 0x00, 0x00, 0x00, 0x00, 0x00}};
  EXPECT_EQ(lead.String(), "0000000000ABCDEF");
}

TEST(ResultTest, Text) {
  EXPECT_EQ(String(Result::Signed), "signed");
  EXPECT_EQ(String(Result::Unsigned), "unsigned");
  // The enum has a fixed underlying type, so casting a value without an enumerator is well
  // defined.
  EXPECT_EQ(String(static_cast<Result>(7)), "unsigned");
}

// Holds only while no other test in the same process adds keys, since the map is shared by
// reference.
TEST(ChannelKeysTest, EmptyAsDelivered) { EXPECT_TRUE(ChannelKeys().empty()); }

TEST_F(MinisignTest, NoKeysMeansUnsignedWhateverTheSignature) {
  std::string good = sign("a", "channel=stable");
  for (const std::string& sig : {std::string(), std::string("garbage\n"), good}) {
    auto r = Check({}, "stable", *list_, sig);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, Result::Unsigned);
  }
}

// Once a channel has keys, a missing signature is an error and not Unsigned; otherwise leaving the
// signature out would get round the check.
TEST_F(MinisignTest, EmptySignatureWithKeysIsNotSigned) {
  std::vector<PublicKey> keys{*keyA_};
  auto r = Check(keys, "stable", *list_, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrBadSignature));
  EXPECT_EQ(r.error().Text(), kBad + ": the \"stable\" component list is not signed");
}

TEST_F(MinisignTest, PrehashedSignatureNamingTheChannelVerifies) {
  std::string sig = sign("a", "timestamp:1700000000 channel=stable file:components.xml");
  std::vector<PublicKey> keys{*keyA_};
  auto r = Check(keys, "stable", *list_, sig);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Result::Signed);

  // The returned comment comes without its "trusted comment: " prefix.
  auto tc = verify(*list_, sig, keys);
  ASSERT_TRUE(tc.has_value()) << tc.error().Text();
  EXPECT_EQ(*tc, "timestamp:1700000000 channel=stable file:components.xml");
}

TEST_F(MinisignTest, LineEndsAndTrailingEmptyLines) {
  auto ls = lines(sign("a", "channel=stable"));
  ASSERT_EQ(ls.size(), 4u);
  std::vector<PublicKey> keys{*keyA_};

  auto crlf = Check(keys, "stable", *list_, joinLines(ls, "\r\n") + "\r\n\r\n");
  ASSERT_TRUE(crlf.has_value()) << crlf.error().Text();
  EXPECT_EQ(*crlf, Result::Signed);

  auto noFinalEol = Check(keys, "stable", *list_, ls[0] + "\n" + ls[1] + "\n" + ls[2] + "\n" + ls[3]);
  ASSERT_TRUE(noFinalEol.has_value()) << noFinalEol.error().Text();

  // Empty lines after the fourth are tolerated, but one with text makes the file malformed.
  auto fifth = Check(keys, "stable", *list_, joinLines(ls) + "extra line\n");
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().Text(), kBad + ": not a minisign signature file");
}

TEST_F(MinisignTest, LegacySignatureIsRefusedByAlgorithm) {
  std::string sig = sign("a", "channel=stable", /*legacy=*/true);
  std::vector<PublicKey> keys{*keyA_};
  auto r = Check(keys, "stable", *list_, sig);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrBadSignature));
  EXPECT_EQ(r.error().Text(), kBad + ": signature algorithm \"Ed\" is not accepted; sign with minisign 0.11 or "
                                     "later without -l");
}

// These signatures are genuine, so only the channel rule can refuse them. The match is
// case-sensitive and needs the whole word: "channel=stable-x" and "xchannel=stable" merely contain
// it.
TEST_F(MinisignTest, WrongChannelQuotesTheTrustedComment) {
  std::vector<PublicKey> keys{*keyA_};
  struct Case {
    std::string trusted;
  } cases[] = {{"channel=dev"}, {"channel=Stable"}, {"channel=stable-x"}, {"xchannel=stable"}, {"stable"}};
  for (const auto& c : cases) {
    auto r = Check(keys, "stable", *list_, sign("a", c.trusted));
    ASSERT_FALSE(r.has_value()) << c.trusted;
    EXPECT_TRUE(r.error().Is(ErrBadSignature));
    EXPECT_EQ(r.error().Text(),
              kBad + ": it was not signed for channel \"stable\" (trusted comment \"" + c.trusted + "\")");
  }
  // The same signature passes for the channel it names.
  auto dev = Check(keys, "dev", *list_, sign("a", "channel=dev"));
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
}

TEST_F(MinisignTest, TrustedCommentSplitsAtAnyWhiteSpace) {
  // Some literals are split before "channel" because a \x escape swallows all hex digits that
  // follow, and "c" is one.
  std::vector<PublicKey> keys{*keyA_};
  // Tab, no-break space (U+00A0), ideographic space (U+3000) and next line (U+0085).
  for (const std::string& trusted : {std::string("ts:1\tchannel=stable"), std::string("ts:1\xC2\xA0" "channel=stable"),
                                     std::string("channel=stable\xE3\x80\x80x"), std::string("a\xC2\x85" "channel=stable")}) {
    auto r = Check(keys, "stable", *list_, sign("a", trusted));
    ASSERT_TRUE(r.has_value()) << trusted << ": " << r.error().Text();
    EXPECT_EQ(*r, Result::Signed);
  }
  // Bytes of another character are no white space.
  auto r = Check(keys, "stable", *list_, sign("a", "channel=stable\xC3\xA0"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrBadSignature));
}

TEST_F(MinisignTest, TamperingFails) {
  std::string sig = sign("a", "channel=stable");
  auto ls = lines(sig);
  ASSERT_EQ(ls.size(), 4u);
  std::vector<PublicKey> keys{*keyA_};
  // One message serves all cases below. The changed comments expect it too, which shows that
  // signatures are checked before the channel is compared.
  const std::string noMatch = kBad + ": signature does not match (key " + keyA_->ID.String() + ")";

  std::string list = *list_;
  // Turns the space after "<list" (0x20) into "!" (0x21).
  list[5] ^= 0x01;

  // The result is always a different but valid base64 character, so the file still parses and the
  // failure comes from the signature check. Position 40 of the signature line falls in byte 30,
  // beyond the 10 bytes of algorithm and key ID; a change within those would give another error.
  auto flipB64 = [](std::string line, size_t pos) {
    line[pos] = line[pos] == 'A' ? 'B' : 'A';
    return line;
  };
  auto with = [&](size_t idx, const std::string& l) {
    auto copy = ls;
    copy[idx] = l;
    return joinLines(copy);
  };

  struct Case {
    const char* name;
    std::string list, sig, want;
  } cases[] = {
      {"list byte", list, sig, noMatch},
      {"trusted comment", *list_, with(2, "trusted comment: channel=stablf"), noMatch},
      {"trusted comment to other channel", *list_, with(2, "trusted comment: channel=dev"), noMatch},
      {"signature byte", *list_, with(1, flipB64(ls[1], 40)), noMatch},
      {"global signature byte", *list_, with(3, flipB64(ls[3], 10)), noMatch},
  };
  for (const auto& c : cases) {
    auto r = Check(keys, "stable", c.list, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadSignature)) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST_F(MinisignTest, KeyIsChosenByID) {
  std::string sig = sign("a", "channel=stable");

  // The ID in the message is read from the signature, as keyA_ is not among the keys passed.
  std::vector<PublicKey> onlyB{*keyB_};
  auto other = Check(onlyB, "stable", *list_, sig);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), kBad + ": signed with unknown key " + keyA_->ID.String());

  std::vector<PublicKey> both{*keyB_, *keyA_};
  auto ok = Check(both, "stable", *list_, sig);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // Only the first key with the named ID is tried.
  PublicKey impostor = *keyB_;
  impostor.ID = keyA_->ID;
  // The order is the point: the impostor holds the key bytes of keyB_ under the ID of keyA_ and
  // hides the genuine key behind it.
  std::vector<PublicKey> shadowed{impostor, *keyA_};
  auto bad = Check(shadowed, "stable", *list_, sig);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), kBad + ": signature does not match (key " + keyA_->ID.String() + ")");
}

TEST_F(MinisignTest, MalformedFilesAreNotMinisign) {
  auto ls = lines(sign("a", "channel=stable"));
  ASSERT_EQ(ls.size(), 4u);
  std::vector<PublicKey> keys{*keyA_};
  auto with = [&](size_t idx, const std::string& l) {
    auto copy = ls;
    copy[idx] = l;
    return joinLines(copy);
  };
  std::string sigLine = ls[1];
  std::string globalLine = ls[3];
  ASSERT_EQ(sigLine.size(), 100u);   // 74 bytes: one "=" of padding
  ASSERT_EQ(globalLine.size(), 88u);  // 64 bytes: "=="

  std::string nonCanonical = globalLine;
  {
    // The last data character carries 2 bits of the final byte; set one of its 4 unused bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Of the 88 characters the last two are "=", so index 85 is the last data character. Its low 4
    // bits are zero in canonical form; setting one, such as "Q" (16) to "R" (17), leaves the
    // decoded bytes the same, so only a strict decoder refuses it.
    size_t v = alphabet.find(nonCanonical[85]);
    ASSERT_EQ(v & 0xF, 0u);
    nonCanonical[85] = alphabet[v | 1];
  }
  std::string badChar = sigLine;
  badChar[3] = '*';

  // Each case breaks one format rule. Both prefixes need the blank after the colon. Cutting the
  // signature line to 99 characters drops its "=", while 96 characters are valid base64 for 72
  // bytes, two too few. The 74-byte line in the last place decodes as well but has the wrong
  // length for a global signature.
  struct Case {
    const char* name;
    std::string sig;
  } cases[] = {
      {"three lines", ls[0] + "\n" + ls[1] + "\n" + ls[2] + "\n"},
      {"no untrusted prefix", with(0, "untrusted comment:x")},
      {"no trusted prefix", with(2, "trusted comment:channel=stable")},
      {"bad base64 char", with(1, badChar)},
      {"base64 missing padding", with(1, sigLine.substr(0, 99))},
      {"base64 with blank", with(1, " " + sigLine.substr(1))},
      {"signature too short", with(1, sigLine.substr(0, 96))},
      {"global of 74 bytes", with(3, sigLine)},
      {"non-canonical padding bits", with(3, nonCanonical)},
      {"empty base64", with(3, "")},
      {"byte-order mark", "\xEF\xBB\xBF" + joinLines(ls)},
  };
  for (const auto& c : cases) {
    auto r = Check(keys, "stable", *list_, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), kBad + ": not a minisign signature file") << c.name;
  }
}

}  // namespace
}  // namespace mw::trust
