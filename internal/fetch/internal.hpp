// Pieces of the download client shared by its source files and its tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fetch/fetch.hpp"

namespace mw::fetch {

// An answer being received over one libcurl transfer. The body is pulled by
// Read; the transfer runs only while a caller waits in Read (or in Start for
// the header block), so at most a bounded amount of body sits in memory.
// Cancellation of the context wakes a blocked Read at once.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Sends the request and waits for the final header block. The error is the
  // transport's failure (not classified).
  static base::Result<std::unique_ptr<Response>> Start(const base::Context& ctx, const std::string& url,
                                                       std::span<const Client::Header> headers,
                                                       const std::string& userAgent, const HTTPConfig& cfg);

  int Status() const { return status_; }
  // Value of the last header of that name (case-insensitive), "" when none.
  std::string HeaderValue(std::string_view name) const;
  // The stated length of the body, or -1 when the answer states none.
  int64_t ContentLength() const;

  // Up to n bytes of body; 0 at the end of the stream.
  base::Result<size_t> Read(char* dst, size_t n);
  // True when the last Read failed only because the server closed the
  // connection before the stated length arrived.
  bool ClosedEarly() const { return closedEarly_; }

  struct Impl;

 private:
  Response() = default;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  bool closedEarly_ = false;
};

// The standard reason phrase of an HTTP status code, "" when it has none.
std::string_view statusText(int code);
// The failure of an answer with an unexpected status.
base::Error statusError(std::string_view url, int code);
// Marks a failure worth retrying; same text, unwraps to the cause.
base::Error transientError(const base::Error& cause);
bool isTransient(const base::Error& err);
bool retryable(const base::Error& err);
// The client's redirect policy: at most 4 redirects, https never to another scheme.
base::Error checkRedirect(const std::string& next, std::span<const std::string> via);

// Rename with retries while the target is in use (about 3 seconds).
base::Error renameRetry(const std::function<base::Error()>& rename);
base::Error renameRetry(const platform::Root& root, std::string_view from, std::string_view to);
bool isTransientFSError(const base::Error& err);

// Escapes for the archive URL: one path segment, one query component.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

// CRC-32 and, when the item has one, SHA-256 of every byte fed, in one pass.
class hasher {
 public:
  explicit hasher(const Item& item);
  ~hasher();
  hasher(const hasher&) = delete;
  hasher& operator=(const hasher&) = delete;
  void write(const void* data, size_t n);
  base::Error check();
  uint32_t crc() const { return crc_; }

 private:
  const Item* item_;
  uint32_t crc_ = 0;
  EVP_MD_CTX* sha_ = nullptr;
};

}  // namespace mw::fetch
