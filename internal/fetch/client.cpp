// The client: options, one request with the redirect policy, small documents.
#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <random>

#include "base/format.hpp"
#include "base/url.hpp"
#include "fetch/internal.hpp"
#include "platform/memory.hpp"

namespace mw::fetch {

namespace {

// From this size on a body's pages are faulted in ahead of the transfer.
constexpr int64_t kPrefaultFrom = 1 << 20;

// Other 3xx codes, such as 300 or 304, count as ordinary answers: get hands them to its caller
// even when they carry a Location.
bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Resolves a Location header against the URL it came from.
base::Result<std::string> resolveURL(const std::string& base, const std::string& ref) {
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Errorf("bad redirect location %q: %v", RedactURL(ref), err));
  };
  auto u = base::CurlURL::Parse(base);
  if (!u) return fail(u.error());
  if (base::Error err = u->Resolve(ref)) return fail(err);
  auto out = u->Get(base::CurlURL::Part::Whole);
  if (!out) return fail(out.error());
  return *out;
}

// Checks that a URL can be requested: it parses and names http or https.
base::Error checkURL(const std::string& url) {
  auto u = base::CurlURL::Parse(url, /*anyScheme=*/true);
  if (!u) return u.error();
  auto scheme = u->Get(base::CurlURL::Part::Scheme);
  if (!scheme) return base::Error::New("missing protocol scheme");
  std::string sc = base::ToLowerASCII(*scheme);
  if (sc != "http" && sc != "https") return base::Errorf("unsupported protocol scheme %q", sc);
  return {};
}

}  // namespace

Client Client::New(Options opts) {
  using namespace std::chrono_literals;
  Client c;
  // Zero means unset here, so a caller cannot ask for a zero duration; any other value, even 1ns,
  // is kept.
  if (opts.UserAgent.empty()) opts.UserAgent = std::string(DefaultUserAgent);
  if (opts.RetryBudget.count() == 0) opts.RetryBudget = 60s;
  if (opts.StallTimeout.count() == 0) opts.StallTimeout = 30s;
  if (opts.BaseBackoff.count() == 0) opts.BaseBackoff = 1s;
  if (opts.MaxBackoff.count() == 0) opts.MaxBackoff = 60s;
  for (const std::string& m : opts.Mirrors) {
    std::string_view t = base::TrimSpace(m);
    if (t.empty()) continue;
    if (t.ends_with('/')) t.remove_suffix(1);
    c.mirrors_.push_back(std::string(t) + "/");
  }
  if (opts.HTTPClient) c.http_ = *opts.HTTPClient;
  // get calls CheckRedirect without testing it, so it must be set by now. A policy supplied by the
  // caller wins.
  if (!c.http_.CheckRedirect) c.http_.CheckRedirect = checkRedirect;
  c.log_ = opts.Logger;
  // Moved last, since the lines above still read opts. Opts() therefore shows the mirrors as
  // given, Mirrors() the cleaned ones.
  c.opts_ = std::move(opts);
  return c;
}

base::Result<std::unique_ptr<Response>> Client::get(const base::Context& ctx, std::string_view url,
                                                    std::span<const Header> headers) const {
  std::string cur(url);
  // Returned without netErr, so a URL that cannot be used is not marked as worth a retry.
  if (base::Error e = checkURL(cur)) return base::Fail(base::Errorf("URL %q: %w", RedactURL(cur), e));
  std::vector<std::string> via;
  for (;;) {
    auto r = Response::Start(ctx, cur, headers, opts_.UserAgent, http_);
    if (!r) return base::Fail(netErr(ctx, r.error()));
    std::unique_ptr<Response> resp = std::move(*r);
    std::string location = resp->HeaderValue("Location");
    if (!isRedirectStatus(resp->Status()) || location.empty()) return resp;
    resp.reset();  // the redirect's own body is not needed
    auto next = resolveURL(cur, location);
    if (!next) return base::Fail(netErr(ctx, base::Errorf("GET %s: %w", RedactURL(cur), next.error())));
    // via lists the URLs already requested, oldest first; the policy uses its length and its first
    // scheme.
    via.push_back(cur);
    // Asked before checkURL, so a step from https to ftp is reported as a refused redirect, not as
    // an unsupported scheme.
    if (base::Error refused = http_.CheckRedirect(*next, via))
      return base::Fail(netErr(ctx, base::Errorf("GET %s: %w", RedactURL(*next), refused)));
    if (base::Error e = checkURL(*next))
      return base::Fail(netErr(ctx, base::Errorf("GET %s: %w", RedactURL(*next), e)));
    cur = std::move(*next);
  }
}

base::Error Client::netErr(const base::Context& ctx, const base::Error& err) const {
  // The cause of the cancellation tells a stall from a caller's cancel; err itself would only say
  // that the transfer was aborted.
  if (ctx.Done() && ctx.Cause().Is(ErrStalled))
    return base::Errorf("%w: no data for %s", ErrStalled, base::DurationText(opts_.StallTimeout));
  // The same redirect would be refused again, so it gets neither the transient mark nor
  // ErrNetwork.
  if (err.Is(ErrRedirect)) return err;
  return transientError(err).WithKind(ErrNetwork);
}

// Returns a random wait from 1ns up to a ceiling that doubles with n. With a 1s base and a 60s cap
// the ceiling is 1s for n=1, 4s for n=3 and 60s from n=7 on.
Duration Client::backoff(int n) const {
  Duration d = opts_.BaseBackoff;
  for (int i = 1; i < n && i <= 20; ++i) {
    if (d >= opts_.MaxBackoff) break;
    // Tested before doubling, because signed overflow is undefined.
    d = d > Duration::max() / 2 ? Duration::max() : d * 2;
  }
  if (d > opts_.MaxBackoff) d = opts_.MaxBackoff;
  // The distribution below needs an upper bound of at least 1, so tiny, zero and negative ceilings
  // end here.
  if (d.count() < 2) return Duration(1);
  // One generator per task: seeded at random, no shared state to guard.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(1, d.count());
  return Duration(dist(rng));
}

base::Result<std::string> Client::FetchSmall(const base::Context& ctx, std::string_view url, int64_t limit,
                                             Expected* expect, bool* same) const {
  // Set first, so that every early return leaves it false.
  if (same) *same = false;
  const std::string u = RedactURL(url);
  std::unique_ptr<Response> resp = TRY(get(ctx, url, {}));
  char buf[65536];
  if (resp->Status() != 200) {
    size_t drained = 0;
    // Reads at most 4096 bytes of an error page. Read failures are ignored, as the status is what
    // gets reported.
    while (drained < 4096) {
      auto n = resp->Read(buf, 4096 - drained);
      if (!n || *n == 0) break;
      drained += *n;
    }
    return base::Fail(statusError(url, resp->Status()));
  }
  int64_t stated = resp->ContentLength();
  // A negative limit acts as zero and admits only an empty body.
  if (limit < 0) limit = 0;
  if (stated > limit) return base::Fail(base::Errorf("%s: response is larger than %d bytes", u, limit));
  // A body of another length than the expected one is not that one.
  if (expect && ((stated >= 0 && static_cast<uint64_t>(stated) != expect->Size()) ||
                 expect->Size() > static_cast<uint64_t>(limit))) {
    expect->Dropped();
    expect = nullptr;
  }
  std::string out;
  std::optional<platform::Prefault> ready;
  if (!expect) {
    // Reserved only when nothing is expected, since a body equal to the expected one leaves out
    // empty. The reservation must come before Prefault takes the buffer's address.
    if (stated > 0) out.reserve(static_cast<size_t>(stated));
    // A large body's pages are faulted in while it arrives, off the path of
    // the transfer that fills them.
    if (stated >= kPrefaultFrom) ready.emplace(out.data(), out.capacity());
  }
  // One byte beyond the limit is let in, to tell a body of exactly limit bytes from a longer one
  // of unknown length: with 1000, up to 1001 are read.
  const uint64_t cap = base::SatAdd(static_cast<uint64_t>(limit), uint64_t{1});
  base::Error err = resp->ReadInto(out, static_cast<size_t>(std::min<uint64_t>(SIZE_MAX, cap)), expect, same);
  // Ended before out is returned, as it works on out's buffer.
  ready.reset();
  // The expected body's own failure is not the network's.
  if (err) return base::Fail(base::Errorf("%s: %w", u, resp->ExpectFailed() ? err : netErr(ctx, err)));
  if (out.size() > static_cast<uint64_t>(limit))
    return base::Fail(base::Errorf("%s: response is larger than %d bytes", u, limit));
  return out;
}

base::Result<std::string> Client::FetchManifest(const base::Context& ctx, std::string_view url, Expected* expect,
                                                bool* same) const {
  // The limit is 16 MiB.
  auto r = FetchSmall(ctx, url, 16 << 20, expect, same);
  if (!r) return base::Fail(base::Errorf("download component list: %w", r.error()));
  return r;
}

}  // namespace mw::fetch
