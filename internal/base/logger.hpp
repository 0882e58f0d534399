// Structured text logging: one line per event, "time=… level=… msg=… key=value".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mw::base {

// A byte sink. Write is called with one whole log line at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level l);

// A typed key/value attribute; the value is kept as its log text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  Attr(std::string k, std::chrono::nanoseconds d);
  template <class Rep, class Period>
    requires(!std::is_same_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>)
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : Attr(std::move(k), std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Attr(std::string k, const T& t) : key(std::move(k)), value(t.String()) {}
};

// Cheap to copy; a default Logger discards everything.
class Logger {
 public:
  Logger() = default;
  // Lines below `min` are dropped. The writer must outlive every copy.
  explicit Logger(std::shared_ptr<Writer> w, Level min = Level::Info);

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }
  bool Enabled(Level l) const { return w_ && l >= min_; }

  // The one formatted line (with its LF) for an event at a given time.
  static std::string FormatLine(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                                std::span<const Attr> attrs);
  // A value as the log line writes it: bare, or quoted when empty or holding
  // white space, "=", a double quote or anything unprintable.
  static std::string FormatValue(std::string_view v);
  // Local time as 2006-01-02T15:04:05.000-07:00 (Z for UTC).
  static std::string FormatTime(std::chrono::system_clock::time_point t);

 private:
  std::shared_ptr<Writer> w_;
  Level min_ = Level::Info;
};

// A Writer that appends to a string (tests) under a mutex.
class StringWriter : public Writer {
 public:
  void Write(std::string_view bytes) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace mw::base
