// The download client: the only code that speaks HTTP. Small documents (the
// component list and its signature) come whole into memory; component archives
// go into the download cache with resume, mirror fallback and checksum checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "platform/fs.hpp"

namespace mw::fetch {

// Error kinds, tested with err.Is(kind).
// ErrNotFound is never returned itself: the status error of a 404 or 410 matches it.
inline constexpr base::ErrorKind ErrNotFound{"not found on server"};
inline constexpr base::ErrorKind ErrChecksum{"checksum mismatch"};
inline constexpr base::ErrorKind ErrSizeMismatch{"size mismatch"};
inline constexpr base::ErrorKind ErrStalled{"download stalled"};
inline constexpr base::ErrorKind ErrRedirect{"redirect refused"};
// A failure of the transfer itself: a request the HTTP client could not make,
// a refused or dropped connection, a failed name lookup, TLS. Carried beside
// the error's own text, never in place of it.
inline constexpr base::ErrorKind ErrNetwork{"network error"};

// Payload of the error for an answer with an unexpected status, found with
// err.As<StatusError>(). `url` is the URL as requested (credentials hidden).
struct StatusError {
  std::string url;
  int code = 0;
};

// Decides about one redirect: `next` is the new URL, `via` the URLs already
// requested, oldest first. An error refuses the redirect.
using RedirectPolicy = std::function<base::Error(const std::string& next, std::span<const std::string> via)>;

// Settings of the HTTP transport that a client can copy from a template.
struct HTTPConfig {
  std::string CAInfo;                   // trusted certificates (PEM file) in place of the system's; empty: the system's
  std::string Proxy;                    // empty: libcurl's own environment handling
  std::chrono::nanoseconds Timeout{0};  // overall time-out of one request; 0 means none
  RedirectPolicy CheckRedirect;         // empty: the client installs its own policy
};

using Duration = std::chrono::nanoseconds;

struct Options {
  std::vector<std::string> Mirrors;  // base URLs of the download mirrors
  std::string UserAgent;             // empty: DefaultUserAgent
  Duration RetryBudget{0};           // 0: 60s
  Duration StallTimeout{0};          // 0: 30s
  Duration BaseBackoff{0};           // 0: 1s
  Duration MaxBackoff{0};            // 0: 60s
  std::optional<HTTPConfig> HTTPClient;
  base::Logger Logger;  // a default Logger discards everything
};

inline constexpr std::string_view DefaultUserAgent = "MarblewickManager/2 (+https://marblewick.example/manager)";

// What the caller wants downloaded.
struct Item {
  std::string ID;              // component ID, for messages, logs and callbacks
  std::string Name;            // archive file name, a plain file name ("<ID>.zip")
  int64_t Size = 0;            // exact size in bytes
  uint32_t CRC32 = 0;          // CRC-32 (IEEE) of the whole archive
  std::vector<uint8_t> SHA256; // 32 bytes, or empty when the list gives none
  std::string CacheBust;       // value of the query parameter "h"
};

// Progress of one archive: bytes done of total, rate in bytes per second.
// Called on the task that runs FetchArchive.
using ProgressFunc = std::function<void(const std::string& id, int64_t done, int64_t total, double rate)>;
// A failed attempt (numbered from 1) and the wait before the next one;
// `mirror` is the base URL that failed.
using RetryFunc = std::function<void(const std::string& id, int attempt, Duration wait, const std::string& mirror,
                                     const base::Error& err)>;

// The cache file name of an item: "%08x-%s" of CRC32 and Name, or
// "invalid archive name %q" when Name is not a plain file name.
base::Result<std::string> CacheName(const Item& item);

class Response;  // an answer being received (internal)

// What a body is expected to hold, such as a copy kept from an earlier
// download: while the bytes that arrive are the same they are only
// compared, so that a body which has not changed is not stored again.
class Expected {
 public:
  virtual ~Expected() = default;
  virtual uint64_t Size() const = 0;
  // Whether its bytes [at, at + n) are p's; false past its end.
  virtual bool Same(uint64_t at, const char* p, size_t n) = 0;
  // Appends its first n bytes to out: the start of a body that then
  // turned out different.
  virtual base::Error AppendStart(std::string& out, size_t n) = 0;
  // Told once, as soon as the body is known not to be this one (another
  // length stated, or other bytes).
  virtual void Dropped() {}
};

// Built by New and read only afterwards; safe to use from several tasks at
// once. Copies share nothing mutable.
class Client {
 public:
  static Client New(Options opts);

  // One GET of a whole document of at most `limit` bytes. With expect set,
  // *same tells whether the body was exactly expect's bytes; the text
  // returned is then empty (otherwise it is the whole body, as without).
  base::Result<std::string> FetchSmall(const base::Context& ctx, std::string_view url, int64_t limit,
                                       Expected* expect = nullptr, bool* same = nullptr) const;
  // FetchSmall with the limit 16 MiB; failures read "download component list: %w".
  base::Result<std::string> FetchManifest(const base::Context& ctx, std::string_view url, Expected* expect = nullptr,
                                          bool* same = nullptr) const;

  // Brings one archive into the cache folder `cacheDir` (a "/"-separated path
  // relative to `root`, created when missing; nothing else is written) and
  // returns the verified archive's path relative to `root`
  // (cacheDir + "/" + CacheName). Size below 1: "" and no error, nothing
  // touched. Failures read "download %s: %w" with the item's ID.
  base::Result<std::string> FetchArchive(const base::Context& ctx, const platform::Root& root,
                                         std::string_view cacheDir, const ProgressFunc& progress,
                                         const RetryFunc& retry, const Item& item) const;

  // The options with defaults filled in (Mirrors as given) and the normalised mirrors.
  const Options& Opts() const { return opts_; }
  const std::vector<std::string>& Mirrors() const { return mirrors_; }

  // Used inside the package and by its tests.
  struct Header {
    std::string name, value;
  };
  // One request; every answer is returned whatever its status.
  base::Result<std::unique_ptr<Response>> get(const base::Context& ctx, std::string_view url,
                                              std::span<const Header> headers) const;
  // Classifies a transfer failure.
  base::Error netErr(const base::Context& ctx, const base::Error& err) const;
  // Waits before a retry for the failure streak n (n >= 1).
  Duration backoff(int n) const;

 private:
  Options opts_;
  std::vector<std::string> mirrors_;
  HTTPConfig http_;
  base::Logger log_;
};

// A redacted form of a URL for messages and logs: any user name or password
// becomes "user:xxxxx@".
std::string RedactURL(std::string_view url);

}  // namespace mw::fetch
