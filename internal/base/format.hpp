// A type-safe printf with the verbs %s %d %q %v %w %x %X %f, and the shared texts.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace mw::base {

// One formatting argument, erased to a small set of shapes.
class FmtArg {
 public:
  enum class Type { Str, Int, Uint, Bool, Double, Err, Bytes, Duration };

  FmtArg(std::string_view s) : type_(Type::Str), str_(s) {}  // NOLINT
  FmtArg(const char* s) : type_(Type::Str), str_(s ? s : "") {}  // NOLINT
  FmtArg(const std::string& s) : type_(Type::Str), str_(s) {}  // NOLINT
  FmtArg(bool b) : type_(Type::Bool), u_(b) {}  // NOLINT
  FmtArg(char c) : type_(Type::Str), str_(&charStore_, 1), charStore_(c) {}  // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  FmtArg(I i) : type_(Type::Int), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  FmtArg(U u) : type_(Type::Uint), u_(static_cast<uint64_t>(u)) {}  // NOLINT
  FmtArg(double d) : type_(Type::Double), d_(d) {}  // NOLINT
  FmtArg(const Error& e) : type_(Type::Err), err_(e) {}  // NOLINT
  FmtArg(const ErrorKind& k) : type_(Type::Err), err_(k) {}  // NOLINT
  FmtArg(std::span<const uint8_t> b) : type_(Type::Bytes), bytes_(b) {}  // NOLINT
  FmtArg(const std::vector<uint8_t>& b) : type_(Type::Bytes), bytes_(b) {}  // NOLINT
  template <size_t N>
  FmtArg(const std::array<uint8_t, N>& b) : type_(Type::Bytes), bytes_(b) {}  // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : type_(Type::Duration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // Anything with a text form: a member `std::string String() const`.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& t) : type_(Type::Str), owned_(t.String()) {  // NOLINT
    str_ = owned_;
  }
  // Built in place by Sprintf/Errorf only; never copied (views point into it).
  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  Type type() const { return type_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return err_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  Type type_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Error err_;
  std::span<const uint8_t> bytes_;
  char charStore_ = 0;
  std::string owned_;
};

// Formats with Go-like verbs: %s text, %d decimal, %q quoted text, %v default
// text, %w an error's text (kept as a cause by Errorf), %x/%X hex of a number
// or of bytes, %f/%.Nf a float; flags "0" and a width are honoured; %% is "%".
std::string SprintfV(std::string_view fmt, std::span<const FmtArg> args);
Error ErrorfV(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return SprintfV(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// Builds an error whose causes are the %w arguments, in order.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return ErrorfV(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// Double quotes with backslash escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// 30s, 1m0s, 1m30.5s, 1h0m0s; below a second one unit ms, µs or ns; 0s.
std::string DurationText(std::chrono::nanoseconds d);

// One decimal (halves to even), "," thousands separators, B/KB/MB/GB in steps
// of 1024, no blank before the unit: 1,023.0B, 1.2KB, -2.0KB.
std::string FormatSize(int64_t n);

// Whether s is valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);
// Decodes the UTF-8 sequence at s[i]; false when it is invalid.
bool DecodeRune(std::string_view s, size_t i, uint32_t* rune, size_t* len);
// Whether a code point is printable (letters, marks, numbers, punctuation,
// symbols and the ASCII blank; not controls, format characters or other spaces).
bool IsPrintRune(uint32_t r);

// a + b, a * b, clamped at the largest value instead of wrapping.
inline uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, uint32_t r);
// Simple Unicode case mapping (the C library's C.UTF-8 tables; ASCII only when
// that locale is missing).
uint32_t LowerRune(uint32_t r);
uint32_t UpperRune(uint32_t r);
// Lower-cases every code point; bytes that are not UTF-8 are kept as they are.
std::string ToLowerText(std::string_view s);

// s without leading and trailing ASCII white space (blank, \t \n \v \f \r).
std::string_view TrimSpace(std::string_view s);

namespace detail {
size_t unicodeSpaceLenSlow(std::string_view s, size_t i);
}
// The length of the Unicode white-space character (White_Space property) at
// s[i], or 0. ASCII is answered inline: the text parsers ask at every byte.
inline size_t UnicodeSpaceLen(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  return detail::unicodeSpaceLenSlow(s, i);
}
// s without leading and trailing Unicode white space; invalid UTF-8 is kept.
std::string_view TrimUnicodeSpace(std::string_view s);

// The parts with sep between each two.
std::string JoinText(std::span<const std::string> parts, std::string_view sep);

// ASCII lower-casing and case-insensitive comparison, for relative paths.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace mw::base
