/*
 * Wraps libcurl's URL API so that callers handle only strings, Results and Errors. Parse creates
 * the handle and gives it to a CurlURL, whose other methods then change or read it in place.
 * libcurl's status codes become Errors carrying its own message text, with an empty Error for
 * success.
 */
#include "base/url.hpp"

#include <curl/curl.h>

namespace mw::base {

namespace {

CURLUPart curlPart(CurlURL::Part p) {
  switch (p) {
    case CurlURL::Part::Whole:
      return CURLUPART_URL;
    case CurlURL::Part::Scheme:
      return CURLUPART_SCHEME;
    case CurlURL::Part::User:
      return CURLUPART_USER;
    case CurlURL::Part::Password:
      return CURLUPART_PASSWORD;
    case CurlURL::Part::Host:
      return CURLUPART_HOST;
    case CurlURL::Part::Port:
      return CURLUPART_PORT;
    case CurlURL::Part::Path:
      return CURLUPART_PATH;
  }
  // Reached only by a value outside the enum, as the switch returns for every enumerator.
  return CURLUPART_URL;
}

Error curlError(CURLUcode rc) { return rc == CURLUE_OK ? Error() : Error::New(curl_url_strerror(rc)); }

}  // namespace

void CurlURL::Free::operator()(Curl_URL* h) const { curl_url_cleanup(h); }

Result<CurlURL> CurlURL::Parse(std::string_view text, bool anyScheme) {
  std::unique_ptr<Curl_URL, Free> h(curl_url());
  if (!h) return Fail(Error::New("out of memory"));
  // A string_view need not end in NUL, which the C API requires, hence the copy.
  const std::string s(text);
  if (Error err = curlError(curl_url_set(h.get(), CURLUPART_URL, s.c_str(), anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0)))
    return Fail(err);
  return CurlURL(std::move(h));
}

Error CurlURL::Resolve(std::string_view ref) {
  const std::string s(ref);
  // Setting the whole URL on a handle that already holds one makes libcurl resolve a relative
  // reference against it.
  return curlError(curl_url_set(h_.get(), CURLUPART_URL, s.c_str(), 0));
}

Error CurlURL::SetHost(std::string_view host) {
  const std::string s(host);
  return curlError(curl_url_set(h_.get(), CURLUPART_HOST, s.c_str(), 0));
}

Result<std::string> CurlURL::Get(Part p, bool decode) const {
  char* out = nullptr;
  const CURLUcode rc = curl_url_get(h_.get(), curlPart(p), &out, decode ? CURLU_URLDECODE : 0);
  // The text is copied before libcurl's buffer is freed; out stays null when the part is missing.
  std::string s = out ? out : "";
  curl_free(out);
  if (rc != CURLUE_OK) return Fail(curlError(rc));
  return s;
}

}  // namespace mw::base
