// Pieces of the download client shared by its source files and its tests.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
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

  // Up to n bytes of body; 0 at the end of the stream. A failure's text does
  // not name the URL (Start's failures do).
  base::Result<size_t> Read(char* dst, size_t n);
  // Like Read, without a copy: up to n bytes, valid until the next call;
  // empty at the end of the stream.
  base::Result<std::string_view> ReadView(size_t n);
  // Appends the body to out until it ends or out holds cap bytes; the
  // transfer writes into out itself, so the bytes are copied once. A failure
  // is Read's. With expect, bytes are only compared while they are expect's;
  // *same is then set when the whole body was, and out stays as it was
  // (else it gets the whole body, expect's part included).
  base::Error ReadInto(std::string& out, size_t cap, Expected* expect = nullptr, bool* same = nullptr);
  // True when the last ReadInto failed because expect's AppendStart did.
  bool ExpectFailed() const { return expectFailed_; }
  // True when the last Read failed only because the server closed the
  // connection before the stated length arrived.
  bool ClosedEarly() const { return closedEarly_; }

  struct Impl;

 private:
  Response() = default;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  bool closedEarly_ = false;
  bool expectFailed_ = false;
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
// The bytes are copied into a small ring of blocks that two worker threads
// hash, one for each sum, so hashing runs beside the transfer instead of after
// each read (serially the two sums cost more time than the transfer itself).
class hasher {
 public:
  explicit hasher(const Item& item);
  ~hasher();
  hasher(const hasher&) = delete;
  hasher& operator=(const hasher&) = delete;
  void write(const void* data, size_t n);
  // Compares the sums of all bytes fed so far with the item's.
  base::Error check();

  static constexpr size_t kBlock = 512 * 1024;
  static constexpr size_t kBlocks = 8;

 private:
  void publish();           // hands the filled block to the workers
  void drain();             // waits until the workers have hashed every block
  void work(bool sha);      // a worker's loop
  const Item* item_;
  std::vector<std::vector<char>> ring_;
  std::vector<size_t> lens_;
  size_t fill_ = 0;         // bytes in the block being filled
  std::mutex mu_;           // guards the counters and stop_
  std::condition_variable cv_;
  uint64_t published_ = 0, crcDone_ = 0, shaDone_ = 0;
  bool stop_ = false;
  bool started_ = false;    // workers were started (or could not be)
  uint32_t crc_ = 0;        // written by the CRC worker, read after drain
  EVP_MD_CTX* sha_ = nullptr;
  std::thread crcThread_, shaThread_;
};

}  // namespace mw::fetch
