/*
 * Pins the exact text the logger produces: quoting of values, the layout of a whole line, time
 * zone offsets and the level filter. The time test changes the TZ variable of the whole process
 * and clears it at the end.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mw::base {
namespace {

using namespace std::chrono_literals;

// Has nothing but a String method, so it can become an Attr only through the constructor template
// that requires one.
struct Origin {
  std::string String() const { return "offline copy"; }
};

TEST(Logger, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"has blank", "\"has blank\""},
      {"a=b", "\"a=b\""},
      {"say\"hi", "\"say\\\"hi\""},
      {"C:\\Games\\Marblewick", "C:\\Games\\Marblewick"},
      {"C:\\Program Files\\Marblewick", "\"C:\\\\Program Files\\\\Marblewick\""},
      {"tab\t", "\"tab\\t\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::FormatValue(c.in), c.want) << c.in;
}

TEST(Logger, LineFormatAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // The entries go through different Attr constructors. The duration 1500ms is first cast to
  // nanoseconds and then printed as 1.5s.
  const Attr attrs[] = {{"id", "core-launcher"},
                        {"size", int64_t{-5}},
                        {"ok", true},
                        {"err", Error::New("open x: denied")},
                        {"wait", 1500ms},
                        {"origin", Origin{}}};
  EXPECT_EQ(Logger::FormatLine(t, Level::Warn, "download failed", attrs),
            "time=2023-11-14T22:13:20.123Z level=WARN msg=\"download failed\" id=core-launcher size=-5 ok=true "
            "err=\"open x: denied\" wait=1.5s origin=\"offline copy\"\n");
  // localtime_r need not reread TZ by itself, hence the tzset after each change. In November this
  // zone is five hours behind UTC, so 22:13:20 becomes 17:13:20.
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(Logger::FormatTime(t), "2023-11-14T17:13:20.123-05:00");
  // An offset with a half hour checks the minutes part, and the local date moves on to the 15th.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(Logger::FormatTime(t), "2023-11-15T03:43:20.123+05:30");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, LevelFilterAndDiscard) {
  auto w = std::make_shared<StringWriter>();
  Logger log(w, Level::Info);
  log.Debug("hidden");
  log.Info("shown", {{"k", 1}});
  log.Error("bad");
  const std::string out = w->Contents();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=INFO msg=shown k=1\n"), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=bad\n"), std::string::npos);
  Logger none;
  none.Error("nowhere");  // a default logger discards
  EXPECT_FALSE(none.Enabled(Level::Error));
}

}  // namespace
}  // namespace mw::base
