/*
 * Builds one text line for an event and hands it to a writer. Both Log overloads ask Enabled
 * first, so a dropped event costs no formatting; then they take the current time and call
 * FormatLine, which joins the results of FormatTime, LevelName and FormatValue. StringWriter is a
 * sink whose mutex lets Write and Contents be called from different threads.
 */
#include "base/logger.hpp"

#include <ctime>

#include "base/format.hpp"

namespace mw::base {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(DurationText(d)) {}

Logger::Logger(std::shared_ptr<Writer> w, Level min) : w_(std::move(w)), min_(min) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  w_->Write(FormatLine(std::chrono::system_clock::now(), l, msg, std::span<const Attr>(attrs.begin(), attrs.size())));
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(l)) return;
  w_->Write(FormatLine(std::chrono::system_clock::now(), l, msg, attrs));
}

std::string Logger::FormatValue(std::string_view v) {
  bool bare = !v.empty();
  for (size_t i = 0; bare && i < v.size();) {
    uint32_t r;
    size_t n;
    // Bytes that do not decode also end the scan and force quotes. A backslash alone does not, so
    // C:\Games stays bare.
    if (!DecodeRune(v, i, &r, &n) || r == ' ' || r == '=' || r == '"' || !IsPrintRune(r)) bare = false;
    i += bare ? n : 0;
  }
  return bare ? std::string(v) : Quote(v);
}

std::string Logger::FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms gives
  // secs 0 and frac -1, corrected here to secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = Sprintf("%s.%03d", buf, frac);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off so that hours and minutes come from the magnitude: -12600 gives 3 and
  // 30, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
}

std::string Logger::FormatLine(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                               std::span<const Attr> attrs) {
  std::string line = "time=" + FormatTime(t) + " level=" + std::string(LevelName(l)) + " msg=" + FormatValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += FormatValue(a.value);
  }
  line += '\n';
  return line;
}

void StringWriter::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  buf_.append(bytes);
}

std::string StringWriter::Contents() const {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace mw::base
