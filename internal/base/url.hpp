// A URL parsed by libcurl's URL parser, owning its handle, so that no caller
// frees handles or part texts by hand. It lives in base, beside the other text
// helpers, because the component list, the download client and the engine all
// parse URLs and base is the one package each of them builds on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct Curl_URL;  // libcurl's CURLU

namespace mw::base {

class CurlURL {
 public:
  enum class Part { Whole, Scheme, User, Password, Host, Port, Path };

  // Parses an absolute URL (libcurl reads text up to a NUL byte). anyScheme
  // also takes schemes libcurl cannot fetch itself, so that the caller can
  // name them in its own message. The error is libcurl's text.
  static Result<CurlURL> Parse(std::string_view text, bool anyScheme = false);

  // Resolves ref against the URL: a relative reference replaces its path, an
  // absolute one the whole URL.
  Error Resolve(std::string_view ref);
  Error SetHost(std::string_view host);

  // The part, percent-decoded if asked; libcurl's error when the URL has none.
  Result<std::string> Get(Part p, bool decode = false) const;
  // The part, or empty when the URL has none.
  std::string GetOr(Part p, bool decode = false) const { return Get(p, decode).value_or(std::string()); }

 private:
  struct Free {
    void operator()(Curl_URL* h) const;
  };
  explicit CurlURL(std::unique_ptr<Curl_URL, Free> h) : h_(std::move(h)) {}

  std::unique_ptr<Curl_URL, Free> h_;
};

}  // namespace mw::base
