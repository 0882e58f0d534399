// One HTTP transfer over libcurl, pulled by the reader, and the classification
// of its failures.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/scope.hpp"
#include "fetch/internal.hpp"

namespace mw::fetch {

namespace {

// Above this much unread body the transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 1 << 20;

// Start runs this before its other libcurl calls; call_once makes concurrent first downloads wait
// until the single initialisation has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a context's cancellation wake the transfer's poll, also while the
// Response is being destroyed on another thread.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  void wake() {
    // The lock is held across the wake-up call, so ~Impl cannot free the multi handle between the
    // null test and its use.
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// Sockets are opened close-on-exec, so a program started meanwhile by another
// task does not inherit them.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  return platform::OpenSocket(a->family, a->socktype, a->protocol);
}

}  // namespace

struct Response::Impl {
  base::Context ctx;
  std::string url;  // as requested, for messages (credentials hidden)
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  // Empty until Start has registered the wake-up, so a Start that fails earlier leaves nothing to
  // remove.
  std::optional<uint64_t> onDone;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Header block of the latest answer (an informational 1xx block is replaced).
  std::vector<std::pair<std::string, std::string>> headers;
  // 0 until a status line has been parsed, and again at the start of each new header block.
  int status = 0;
  bool headersDone = false;

  std::string buf;  // received, unread body bytes from pos on
  size_t pos = 0;
  std::string* sink = nullptr;  // during ReadInto: where the body goes, up to sinkCap bytes
  size_t sinkCap = 0;
  // During ReadInto with an expected body: how much of it came as expected,
  // whether something else came since, and AppendStart's failure.
  Expected* expect = nullptr;
  uint64_t matched = 0;
  bool differs = false;
  base::Error keepErr;
  bool paused = false;
  bool starting = true;  // Start has not yet returned

  // Set by pump when libcurl reports the end of the transfer, good or bad; result means nothing
  // before that. Unread bytes may still be in buf.
  bool done = false;
  CURLcode result = CURLE_OK;

  // The order matters: first detach from the context and clear the waker's pointer under its lock,
  // so that a late cancellation finds null, then take the handles apart. The header list goes last
  // because libcurl uses it without copying it. Null handles from a failed Start are skipped.
  ~Impl() {
    if (onDone) ctx.RemoveOnDone(*onDone);
    {
      std::lock_guard lk(waker->mu);
      waker->multi = nullptr;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
  }

  // libcurl calls this once per header line. A status line starts a new block and drops the
  // previous one: for "HTTP/1.1 206 Partial Content" the digits after the first space give 206.
  // Returning anything but the full byte count would abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      im->headers.clear();
      im->headersDone = false;
      im->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          code = code * 10 + (line[i] - '0');
        im->status = code;
      }
    } else if (line.empty()) {
      // The blank line ends a block, but after a 1xx status the real answer is still to come, so
      // Start must go on waiting.
      if (im->status >= 200) im->headersDone = true;
    } else if (size_t c = line.find(':'); c != std::string_view::npos) {
      std::string_view v = line.substr(c + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      im->headers.emplace_back(std::string(line.substr(0, c)), std::string(v));
    }
    return size * n;
  }

  // The body bytes the sink holds, or would hold were the expected ones kept.
  size_t bodySize() const { return expect && !differs ? static_cast<size_t>(matched) : sink->size(); }
  // The body is not the expected one: the sink gets the start that matched,
  // with room for more bytes. False when that start cannot be had.
  bool diverge(size_t more) {
    differs = true;
    expect->Dropped();
    sink->reserve(std::min<uint64_t>(sinkCap, std::max<uint64_t>(expect->Size(), matched + more)));
    keepErr = expect->AppendStart(*sink, static_cast<size_t>(matched));
    return !keepErr;
  }
  // Takes bytes of the body for the sink: compared while they are the
  // expected ones, otherwise appended. False when diverge fails.
  bool keep(const char* data, size_t len) {
    if (len == 0) return true;
    if (expect && !differs) {
      if (expect->Same(matched, data, len)) {
        matched += len;
        return true;
      }
      if (!diverge(len)) return false;
    }
    sink->append(data, len);
    return true;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    size_t len = size * n;
    if (im->sink) {
      // Whatever does not fit waits in buf; the reader stops at the cap.
      size_t take = std::min(len, im->sinkCap - std::min(im->sinkCap, im->bodySize()));
      if (!im->keep(data, take)) return 0;  // ends the transfer: ReadInto reports why
      if (take == len) return len;
      data += take;
      len -= take;
    }
    // Until Start has returned nobody reads: the body waits in libcurl, so
    // that a reader with a place of its own (ReadInto) gets it there
    // instead of from a copy that grew here.
    if (im->starting || im->buf.size() - im->pos >= kMaxBuffered) {
      im->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (im->pos == im->buf.size()) {
      im->buf.clear();
      im->pos = 0;
    }
    im->buf.append(data, len);
    return len;
  }

  // One round of the transfer: run what is ready, then wait for the socket,
  // the context's wake-up or a short time-out.
  void pump(bool waitFirst) {
    int running = 0;
    // A wake-up sent while nobody is polling is remembered and ends the next poll at once, so a
    // cancellation that falls between the caller's Done test and this line is not lost. The 1000
    // ms only cap a wait without events.
    if (waitFirst) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    curl_multi_perform(multi, &running);
    while (CURLMsg* m = curl_multi_info_read(multi, &running)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // errbuf usually holds the more specific text; libcurl may leave it empty, and then the general
  // text for the result code stands in.
  base::Error transportError() const {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return base::Errorf("GET %s: %s", url, detail);
  }
  // %w keeps the context's error in the chain, so callers can still test for cancellation with
  // err.Is.
  base::Error contextError() const { return base::Errorf("GET %s: %w", url, ctx.Err()); }
  // A failure while reading the body carries no URL: the callers put it in front.
  base::Error readError() const {
    return base::Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  }
};

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Response::~Response() = default;

base::Result<std::unique_ptr<Response>> Response::Start(const base::Context& ctx, const std::string& url,
                                                        std::span<const Client::Header> headers,
                                                        const std::string& userAgent, const HTTPConfig& cfg) {
  globalInit();
  std::unique_ptr<Response> r(new Response());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  im.ctx = ctx;
  im.url = RedactURL(url);
  im.multi = curl_multi_init();
  im.easy = curl_easy_init();
  if (!im.multi || !im.easy) return base::Fail(base::Errorf("GET %s: cannot start a transfer", im.url));

  for (const auto& h : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    im.headerList = curl_slist_append(im.headerList, line.c_str());
  }
  im.headerList = curl_slist_append(im.headerList, ("User-Agent: " + userAgent).c_str());

  CURL* e = im.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the client's own policy
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg.CAInfo.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cfg.CAInfo.c_str());
  if (!cfg.Proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, cfg.Proxy.c_str());
  // A proxy's reply to CONNECT would otherwise reach the header callback as the
  // first complete answer ("200 Connection established") and stand for the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (cfg.Timeout.count() > 0) {
    long ms = static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Timeout).count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, im.headerList);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &im);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &im);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_multi_add_handle(im.multi, e);

  im.waker->multi = im.multi;
  std::weak_ptr<Waker> w = im.waker;
  im.onDone = ctx.OnDone([w] {
    if (auto s = w.lock()) s->wake();
  });

  bool first = true;
  while (!im.headersDone) {
    if (ctx.Done()) return base::Fail(im.contextError());
    if (im.done) {
      if (im.result != CURLE_OK) return base::Fail(im.transportError());
      if (im.status >= 200) break;  // no body and no blank line seen: take what came
      return base::Fail(base::Errorf("GET %s: no answer from server", im.url));
    }
    im.pump(!first);
    first = false;
  }
  if (ctx.Done()) return base::Fail(im.contextError());
  im.starting = false;
  r->status_ = im.status;
  return r;
}

std::string Response::HeaderValue(std::string_view name) const {
  for (auto it = impl_->headers.rbegin(); it != impl_->headers.rend(); ++it)
    if (base::EqualFoldASCII(it->first, name)) return it->second;
  return "";
}

// This is the length of the body being sent, so for a 206 answer it covers the requested range and
// not the whole file.
int64_t Response::ContentLength() const {
  curl_off_t n = -1;
  if (curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK) return -1;
  return n < 0 ? -1 : static_cast<int64_t>(n);
}

// Copies what ReadView hands out, which may be fewer than n bytes before the end; dst is untouched
// at the end of the stream and on failure.
base::Result<size_t> Response::Read(char* dst, size_t n) {
  auto v = ReadView(n);
  if (!v) return base::Fail(v.error());
  if (!v->empty()) std::memcpy(dst, v->data(), v->size());
  return v->size();
}

// Serves buffered bytes before looking at the transfer's state, so data received ahead of a
// failure or cancellation is still delivered. With 300000 bytes buffered and n = 131072,
// successive calls return 131072, 131072 and 37856 bytes. For n = 0 the result is empty and looks
// like the end of the stream.
base::Result<std::string_view> Response::ReadView(size_t n) {
  Impl& im = *impl_;
  closedEarly_ = false;
  if (n == 0) return std::string_view();
  for (bool first = true;; first = false) {
    size_t avail = im.buf.size() - im.pos;
    if (avail > 0) {
      size_t k = std::min(avail, n);
      std::string_view out(im.buf.data() + im.pos, k);
      im.pos += k;
      return out;
    }
    // Everything handed out is done with (the caller asks again): the
    // transfer may append to buf again.
    if (im.paused) {
      // Cleared before resuming, because curl_easy_pause can call onBody right away, and that may
      // fill the buffer and set the flag again.
      im.paused = false;
      curl_easy_pause(im.easy, CURLPAUSE_CONT);
      continue;
    }
    if (im.done) {
      if (im.result == CURLE_OK) return std::string_view();
      // Tells a connection closed too soon from other failures; a time-out or a cancellation
      // leaves the flag false.
      closedEarly_ = im.result == CURLE_PARTIAL_FILE;
      return base::Fail(im.readError());
    }
    if (im.ctx.Done()) return base::Fail(im.ctx.Err());
    im.pump(!first);
  }
}

base::Error Response::ReadInto(std::string& out, size_t cap, Expected* expect, bool* same) {
  Impl& im = *impl_;
  closedEarly_ = false;
  expectFailed_ = false;
  im.sink = &out;
  im.sinkCap = cap;
  im.expect = expect;
  im.matched = 0;
  im.differs = false;
  im.keepErr = base::Error();
  base::Defer unset([&] {
    expectFailed_ = static_cast<bool>(im.keepErr);
    im.sink = nullptr;
    im.expect = nullptr;
  });
  // What arrived with the header block first.
  size_t take = std::min(im.buf.size() - im.pos, cap - std::min(cap, im.bodySize()));
  if (!im.keep(im.buf.data() + im.pos, take)) return im.keepErr;
  im.pos += take;
  base::Error err;
  for (bool first = true; im.bodySize() < cap; first = false) {
    if (im.paused) {
      im.paused = false;
      curl_easy_pause(im.easy, CURLPAUSE_CONT);
      continue;
    }
    if (im.done) {
      if (im.keepErr) {
        err = im.keepErr;
      } else if (im.result != CURLE_OK) {
        closedEarly_ = im.result == CURLE_PARTIAL_FILE;
        err = im.readError();
      }
      break;
    }
    if (im.ctx.Done()) {
      err = im.ctx.Err();
      break;
    }
    im.pump(!first);
  }
  if (err || !expect || im.differs) return err;
  // All that came was as expected: the whole of it, or only its start.
  if (im.matched == expect->Size()) {
    if (same) *same = true;
    return {};
  }
  return im.diverge(0) ? base::Error() : im.keepErr;
}

// ---- status and classification ---------------------------------------------

std::string_view statusText(int code) {
  // The phrases come from this table and not from the server, whose status line is parsed only for
  // its number and need not carry a phrase. The literals live for the whole program, so the
  // returned view stays valid.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The kind makes err.Is(ErrNotFound) match for 404 and 410, while the payload carries the exact
// code for retryable. Both the text and the payload hold the redacted URL.
base::Error statusError(std::string_view url, int code) {
  std::string u = RedactURL(url);
  std::string text = base::Sprintf("%s: server returned HTTP %d %s", u, code, statusText(code));
  const base::ErrorKind* kind = (code == 404 || code == 410) ? &ErrNotFound : nullptr;
  return base::Error::Make(std::move(text), kind).WithPayload(StatusError{u, code});
}

namespace {
// An empty tag: its presence as a payload is the whole message.
struct transientMark {};
}  // namespace

// The cause stays in the chain, so tests for its kinds and payloads still work through the marked
// error.
base::Error transientError(const base::Error& cause) {
  return base::Error::Make(cause.Text(), nullptr, {cause}).WithPayload(transientMark{});
}

bool isTransient(const base::Error& err) { return err.As<transientMark>() != nullptr; }

// A status decides first, so a 404 is final even when marked transient, and 503 is retried without
// a mark. A stall is tested before cancellation and is retried even if the error also matches
// ErrCanceled. Whatever is neither a listed status, a stall nor marked transient is final.
bool retryable(const base::Error& err) {
  if (!err) return false;
  if (const StatusError* s = err.As<StatusError>()) {
    switch (s->code) {
      case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
      default: return false;
    }
  }
  if (err.Is(ErrStalled)) return true;
  if (isTransient(err)) return !err.Is(base::ErrCanceled);
  return false;
}

namespace {
std::string schemeOf(std::string_view url) {
  size_t c = url.find(':');
  if (c == std::string_view::npos) return "";
  return base::ToLowerASCII(url.substr(0, c));
}
}  // namespace

// via includes the original request, so five entries mean four redirects were already followed and
// this would be the fifth. The scheme rule looks at the first URL of the chain, while the message
// names the latest hop.
base::Error checkRedirect(const std::string& next, std::span<const std::string> via) {
  if (via.size() >= 5) return base::Errorf("%w: too many redirects", ErrRedirect);
  if (!via.empty() && schemeOf(via.front()) == "https" && schemeOf(next) != "https")
    return base::Errorf("%w: %s redirects to insecure %s", ErrRedirect, RedactURL(via.back()), RedactURL(next));
  return {};
}

std::string RedactURL(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return std::string(url);
  size_t start = s + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "user:xxxxx@";
  out += url.substr(start + at + 1);
  return out;
}

// ---- renames ------------------------------------------------------------------

bool isTransientFSError(const base::Error& err) { return platform::IsInUse(err); }

// Tries at least once and returns at once on success or on an error other than "in use". Waits
// double from 10 ms up to 500 ms. The sleep blocks the thread and ignores any context.
base::Error renameRetry(const std::function<base::Error()>& rename) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(3);
  auto delay = milliseconds(10);
  for (;;) {
    base::Error err = rename();
    if (!err || !isTransientFSError(err)) return err;
    // Counts the coming wait too, so no sleep is begun that would pass the deadline. If renames
    // take no time, the waits 10, 20, 40, 80, 160, 320 and four times 500 ms add up to 2630 ms;
    // another 500 would exceed 3000, so the eleventh failure is returned.
    if (steady_clock::now() + delay > deadline) return err;
    std::this_thread::sleep_for(delay);
    delay = std::min<milliseconds>(delay * 2, milliseconds(500));
  }
}

base::Error renameRetry(const platform::Root& root, std::string_view from, std::string_view to) {
  return renameRetry([&] { return root.Rename(from, to); });
}

// ---- URL escapes ----------------------------------------------------------------

namespace {
// Explicit ranges keep the answer independent of the locale; bytes from 0x80 up fail, so UTF-8
// text is escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
// c must be unsigned: a negative char would index outside the table. 0xC3 gives "%C3".
void percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}
}  // namespace

// '/' is escaped to "%2F", so the result stays a single segment; '?', '#' and '%' are escaped too.
// "a b+c" becomes "a%20b+c".
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      percent(out, c);
  }
  return out;
}

// Here '+' stands for a space, so a literal plus must be escaped, as must '&' and '=', which
// separate parameters: "a b+c" becomes "a+b%2Bc".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

}  // namespace mw::fetch
