// Archive downloads into the cache folder: reuse, resume, mirrors, retries,
// stall detection and the CRC-32/SHA-256 checks.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "base/format.hpp"
#include "base/scope.hpp"
#include "fetch/internal.hpp"

namespace mw::fetch {

using Clock = base::Clock;

// ---- names ------------------------------------------------------------------------

namespace {

// Device names that Windows reserves whatever the extension, so "NUL.tar.gz" is refused through
// its stem "nul".
bool reservedDeviceName(std::string_view name) {
  // The part before the first dot, without trailing blanks, decides.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Lower case first, since the comparisons below know only small letters.
  std::string s = base::ToLowerASCII(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
  // The length test lets "com10" through, and the digit test "com0".
  if (s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9') return true;
  // COM and LPT with a superscript digit one, two or three.
  if ((s.starts_with("com") || s.starts_with("lpt")) &&
      (s.substr(3) == "\xc2\xb9" || s.substr(3) == "\xc2\xb2" || s.substr(3) == "\xc2\xb3"))
    return true;
  return false;
}

// Accepts a name only if it stays a single path component: no separator, no colon, no NUL byte,
// not the parent folder and not a device.
bool plainFileName(std::string_view n) {
  if (n.empty() || n == "..") return false;
  // The explicit length 4 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  if (n.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return !reservedDeviceName(n);
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

// The expected CRC-32 is part of the name, so an archive whose contents change in the list gets a
// new cache entry. With CRC 0xabcd and name "core-a.zip" the result is "0000abcd-core-a.zip".
base::Result<std::string> CacheName(const Item& item) {
  if (!plainFileName(item.Name)) return base::Fail(base::Errorf("invalid archive name %q", item.Name));
  return base::Sprintf("%08x-%s", item.CRC32, item.Name);
}

// ---- hashing ------------------------------------------------------------------------

hasher::hasher(const Item& item) : item_(&item), crc_(static_cast<uint32_t>(crc32_z(0, nullptr, 0))) {
  // sha_ stays null without an expected SHA-256, and the other methods take that as the sign to
  // skip the second sum.
  if (!item.SHA256.empty()) {
    sha_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
  }
}

// Blocks still waiting are dropped, not hashed. The joins must come before the free, because the
// SHA thread uses sha_ until it ends.
hasher::~hasher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (crcThread_.joinable()) crcThread_.join();
  if (shaThread_.joinable()) shaThread_.join();
  EVP_MD_CTX_free(sha_);
}

// Body of one hashing thread; each sum has its own thread and its own count of finished blocks.
// Blocks are numbered from 0 without end, and block i lives in slot i % kBlocks.
void hasher::work(bool sha) {
  uint64_t& done = sha ? shaDone_ : crcDone_;
  for (;;) {
    uint64_t i;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || done < published_; });
      if (stop_) return;
      i = done;
    }
    // Read without the lock: publish() lets the writer reach this slot again only after both sums
    // have counted the block.
    const std::vector<char>& b = ring_[i % kBlocks];
    const size_t len = lens_[i % kBlocks];
    if (sha)
      EVP_DigestUpdate(sha_, b.data(), len);
    else
      crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(b.data()), len));
    {
      std::lock_guard lk(mu_);
      // Counted only once the sum includes the block, since drain() takes the count as leave to
      // read the result.
      ++done;
    }
    cv_.notify_all();
  }
}

// Hands the block being filled to the sums and returns when the next slot is free to fill. The
// threads start with the first block, so a hasher that gets no data starts none.
void hasher::publish() {
  if (!started_) {
    started_ = true;
    // Without a thread a sum is computed here, block by block.
    try {
      crcThread_ = std::thread([this] { work(false); });
    } catch (const std::system_error&) {
    }
    try {
      if (sha_) shaThread_ = std::thread([this] { work(true); });
    } catch (const std::system_error&) {
    }
  }
  const size_t slot = published_ % kBlocks;
  // The start is tried once, so a sum without a thread is computed here for every block.
  const bool crcHere = !crcThread_.joinable(), shaHere = sha_ && !shaThread_.joinable();
  if (crcHere) crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(ring_[slot].data()), fill_));
  if (shaHere) EVP_DigestUpdate(sha_, ring_[slot].data(), fill_);
  {
    std::unique_lock lk(mu_);
    lens_[slot] = fill_;
    ++published_;
    if (crcHere) ++crcDone_;
    if (shaHere) ++shaDone_;
    // The next block to fill must have been hashed by both sums.
    cv_.wait(lk, [&] {
      uint64_t slowest = sha_ ? std::min(crcDone_, shaDone_) : crcDone_;
      // With 4 slots, 7 blocks published and 3 hashed by the slower sum, the next block would go
      // into slot 3, which still holds the unhashed block 3; 7 - 3 is not below 4, so the writer
      // waits.
      return published_ - slowest < kBlocks;
    });
  }
  // Waking the threads after the wait works because a thread that holds the writer up still has
  // older blocks, announced by earlier calls. This needs at least two slots.
  cv_.notify_all();
  fill_ = 0;
}

// Publishes the partly filled last block and waits for the sums to catch up; afterwards the
// threads are idle and crc_ and sha_ can be read.
void hasher::drain() {
  if (fill_ > 0) publish();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return crcDone_ == published_ && (!sha_ || shaDone_ == published_); });
}

// Copies the data, so the caller may reuse its buffer at once. A write across a block's end is
// split: with 10 bytes free, 25 bytes become 10, a publish, then 15.
void hasher::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    if (ring_.empty()) {
      ring_.assign(kBlocks, std::vector<char>());
      lens_.assign(kBlocks, 0);
    }
    // published_ is read without the lock because only the writing thread changes it.
    std::vector<char>& b = ring_[published_ % kBlocks];
    // A slot gets its memory on first use and keeps it for later rounds, so a small archive does
    // not pay for the whole ring.
    if (b.empty()) b.resize(kBlock);
    size_t k = std::min(n, kBlock - fill_);
    std::memcpy(b.data() + fill_, p, k);
    fill_ += k;
    p += k;
    n -= k;
    if (fill_ == kBlock) publish();
  }
}

// The CRC is compared first, and a mismatch returns before SHA-256 is looked at.
base::Error hasher::check() {
  drain();
  if (crc_ != item_->CRC32)
    return base::Errorf("%w: crc32 is %08x, expected %08x (corrupt download or outdated component list)",
                        ErrChecksum, crc_, item_->CRC32);
  if (sha_) {
    std::vector<uint8_t> sum(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    // Finalise a copy so check can be asked again.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, sha_);
    EVP_DigestFinal_ex(c, sum.data(), &len);
    EVP_MD_CTX_free(c);
    // The buffer has room for the longest digest; without the cut the vectors would differ in
    // length and never compare equal.
    sum.resize(len);
    if (sum != item_->SHA256)
      return base::Errorf("%w: sha256 is %x, expected %x (corrupt download or outdated component list)",
                          ErrChecksum, sum, item_->SHA256);
  }
  return {};
}

// ---- one download ------------------------------------------------------------------

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
constexpr size_t kHashBlock = 256 * 1024;
constexpr int64_t kWritebackStep = 16 << 20;

// Passes progress to the caller's function, at most every 200 ms unless forced. It keeps
// references, so the function and the item must outlive it.
class progress {
 public:
  progress(const ProgressFunc& fn, const Item& item) : fn_(fn), item_(item) {}
  // Called once per attempt that reaches the body. The count can go back here when a part was
  // thrown away.
  void start(int64_t offset) {
    startOffset_ = offset;
    started_ = Clock::now();
    report(offset, true);
  }
  void report(int64_t count, bool forced) {
    if (!fn_) return;
    auto now = Clock::now();
    if (!forced && last_ && now - *last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    double rate = 0;
    if (started_) {
      double secs = std::chrono::duration<double>(now - *started_).count();
      // Only bytes of this attempt count: resumed at 40 MB and now at 50 MB after 5 seconds gives
      // 2 MB/s, not 10.
      if (secs > 0) rate = static_cast<double>(count - startOffset_) / secs;
    }
    fn_(item_.ID, count, item_.Size, rate);
  }

 private:
  const ProgressFunc& fn_;
  const Item& item_;
  int64_t startOffset_ = 0;
  std::optional<Clock::time_point> started_, last_;
};

// Everything one FetchArchive call works on.
struct job {
  const Client& client;
  const base::Context& ctx;
  const platform::Root& root;
  const Item& item;
  progress& prog;
  // Relative to root, each built from the one before: "x.zip", "x.zip.part",
  // "x.zip.part.validator".
  std::string finRel, partRel, valRel;
};

// Anything but a regular file, a missing one included, counts as 0 bytes. Lstat does not follow a
// link, so a link counts as 0 too.
int64_t fileSize(const platform::Root& root, const std::string& rel) {
  auto st = root.Lstat(rel);
  if (!st || !st->IsRegular()) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(st->size, INT64_MAX));
}

// A leftover that cannot be removed now is discarded by the next attempt.
void removePart(const job& j) {
  (void)j.root.Remove(j.partRel);
  (void)j.root.Remove(j.valRel);
}

// Feeds `count` bytes of a file to the hasher, in blocks, watching the context.
base::Error hashFile(const job& j, const std::string& rel, int64_t count, hasher& h) {
  auto f = j.root.OpenRead(rel);
  if (!f) return f.error();
  std::vector<char> buf(kHashBlock);
  int64_t left = count;
  while (left > 0) {
    if (j.ctx.Done()) return j.ctx.Err();
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kHashBlock));
    size_t got = 0;
    // A read may return less than asked for, so the block is filled in a loop.
    while (got < want) {
      auto n = f->Read(buf.data() + got, want - got);
      if (!n) return n.error();
      // The file became shorter than the size seen before; as an error this makes the callers
      // treat it as unreadable.
      if (*n == 0) return base::Errorf("read %s: unexpected end of file", j.root.Native(rel));
      got += *n;
    }
    h.write(buf.data(), got);
    left -= static_cast<int64_t>(got);
  }
  return {};
}

// Whether the finished file is there and verifies; an error only for a
// cancellation while hashing.
base::Result<bool> verifyFile(const job& j) {
  auto st = j.root.Lstat(j.finRel);
  // The size is compared first, which spares hashing a file that cannot match.
  if (!st || !st->IsRegular() || st->size != static_cast<uint64_t>(j.item.Size)) return false;
  hasher h(j.item);
  if (hashFile(j, j.finRel, j.item.Size, h)) {  // unreadable: fetched afresh
    if (j.ctx.Done()) return base::Fail(j.ctx.Err());
    return false;
  }
  return !h.check();
}

// The hasher has taken in exactly the first offset bytes of the part. Whoever changes one must
// change the other.
struct resumeState {
  int64_t offset = 0;
  std::string validator;
  std::unique_ptr<hasher> h;
};

// Finds out how much of an earlier part can be kept, and reads it back through the hasher so the
// sums can go on from there. A cancellation leaves the part in place; other trouble discards it
// and starts at 0.
base::Result<resumeState> resumable(const job& j) {
  resumeState rs;
  rs.h = std::make_unique<hasher>(j.item);
  auto discard = [&] {
    removePart(j);
    rs.offset = 0;
    rs.validator.clear();
    // The old hasher may already have taken in some of the discarded bytes.
    rs.h = std::make_unique<hasher>(j.item);
  };
  auto st = j.root.Lstat(j.partRel);
  auto val = j.root.ReadFile(j.valRel, 64 * 1024);
  std::string validator = val ? *val : std::string();
  // For an item of 1000 bytes, a part of 400 without a validator is discarded, as is one of 1200.
  // A part of 1000 needs no validator, because nothing more is requested for it.
  if (!st || !st->IsRegular() || st->size == 0 || st->size > static_cast<uint64_t>(j.item.Size) ||
      (st->size < static_cast<uint64_t>(j.item.Size) && validator.empty())) {
    discard();
    return rs;
  }
  int64_t size = static_cast<int64_t>(st->size);
  if (hashFile(j, j.partRel, size, *rs.h)) {  // unreadable: started afresh
    if (j.ctx.Done()) return base::Fail(j.ctx.Err());
    discard();
    return rs;
  }
  rs.offset = size;
  rs.validator = std::move(validator);
  return rs;
}

// Parses "bytes %d-%d/%d".
bool parseContentRange(std::string_view s, int64_t* first, int64_t* last, int64_t* total) {
  if (!s.starts_with("bytes ")) return false;
  s.remove_prefix(6);
  int64_t* out[3] = {first, last, total};
  const char seps[3] = {'-', '/', '\0'};
  for (int k = 0; k < 3; ++k) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    int64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tests before multiplying that v * 10 plus the digit still fits in 64 bits.
      if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out[k] = v;
    s.remove_prefix(i);
    if (k < 2) {
      if (s.empty() || s[0] != seps[k]) return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

// Call only once the part has passed its sums and is closed.
base::Error finish(const job& j) {
  (void)j.root.Remove(j.valRel);  // a validator without its part is discarded later
  return renameRetry(j.root, j.partRel, j.finRel);
}

// Cancels the attempt with ErrStalled once no data came for the time-out.
// A restart only notes the time; the timer, when it runs out, re-arms itself
// for what is left, so a fast transfer costs no timer work per read.
class stallTimer {
 public:
  // The timer runs from construction, so waiting for the answer's headers counts as idle time too.
  stallTimer(Duration timeout, base::CancelFunc cancel)
      : timeout_(timeout), cancel_(std::move(cancel)), last_(Clock::now().time_since_epoch().count()),
        timer_([this] { fire(); }) {
    timer_.Reset(timeout_);
  }
  // Relaxed order is enough, as nothing but the time itself passes between the threads.
  void restart() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void stop() { timer_.Stop(); }

 private:
  // With a time-out of 30 s and the last data at 20 s, the timer fires at 30 s, finds 10 s idle
  // and re-arms for 20 s, to fire again at 50 s.
  void fire() {
    const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
    const auto idle = Clock::now() - last;
    if (idle >= timeout_)
      cancel_(base::Error(ErrStalled));
    else
      timer_.Reset(timeout_ - idle);
  }
  const Duration timeout_;
  base::CancelFunc cancel_;
  std::atomic<Clock::rep> last_;
  base::Timer timer_;  // last: stopped (and waited for) before the rest goes
};

// No separator is put in, so the mirror must already end where the file name begins.
std::string itemURL(const Item& item, const std::string& mirror) {
  std::string url = mirror + pathEscape(item.Name);
  if (!item.CacheBust.empty()) url += "?h=" + queryEscape(item.CacheBust);
  return url;
}

std::vector<Client::Header> requestHeaders(const resumeState& rs) {
  // Size, offsets and sums are those of the stored file, so the body must not come compressed.
  std::vector<Client::Header> headers{{"Accept-Encoding", "identity"}};
  if (rs.offset > 0) {
    headers.push_back({"Range", base::Sprintf("bytes=%d-", rs.offset)});
    // If the file has changed, the server answers 200 with the whole of it instead of a range that
    // would not fit the part.
    headers.push_back({"If-Range", rs.validator});
  }
  return headers;
}

// Whether the answer's status lets its body be written to the part: a whole
// body starts the part afresh, a partial one must continue exactly where the
// part ends.
base::Error acceptStatus(const job& j, Response& resp, resumeState& rs, const std::string& url,
                         const std::string& shown) {
  const Item& item = j.item;
  switch (resp.Status()) {
    case 200: {
      int64_t stated = resp.ContentLength();
      // A negative length means the server stated none; the count of bytes then shows in settle()
      // whether the body was complete.
      if (stated >= 0 && stated != item.Size) {
        removePart(j);
        return base::Errorf("%s: %w: server has %d bytes, the component list says %d", shown, ErrSizeMismatch, stated,
                            item.Size);
      }
      // The whole body is coming, so the resumed bytes leave the hasher too; openPart() then cuts
      // the file to 0.
      rs.h = std::make_unique<hasher>(item);
      rs.offset = 0;
      return {};
    }
    case 206: {
      std::string cr = resp.HeaderValue("Content-Range");
      int64_t first = 0, last = 0, total = 0;
      // For a 1000-byte item resumed at 400, "bytes 400-999/1000" passes. Another start would
      // leave a gap or an overlap in the part.
      if (!parseContentRange(cr, &first, &last, &total) || first != rs.offset || total != item.Size) {
        removePart(j);
        return transientError(
            base::Errorf("%s: unexpected Content-Range %q when resuming at byte %d", shown, cr, rs.offset));
      }
      return {};
    }
    // The part is dropped, so the next attempt asks for the whole file and cannot meet this answer
    // again.
    case 416:
      removePart(j);
      return transientError(base::Errorf("%s: server refused to resume at byte %d", shown, rs.offset));
    // The part is kept: an error status says nothing about the bytes already there.
    default: {
      char junk[4096];
      size_t drained = 0;
      while (drained < sizeof junk) {
        auto n = resp.Read(junk, sizeof junk - drained);
        if (!n || *n == 0) break;
        drained += *n;
      }
      return statusError(url, resp.Status());
    }
  }
}

// The part opened for writing, cut to the bytes already hashed and positioned
// after them.
base::Result<platform::File> openPart(const job& j, int64_t offset) {
  auto opened = j.root.OpenReadWrite(j.partRel);
  if (!opened) return base::Fail(opened.error());
  platform::File f = std::move(*opened);
  // Without the cut, bytes of an older, longer part could stay behind the new data.
  if (base::Error e = f.Truncate(static_cast<uint64_t>(offset))) return base::Fail(e);
  if (auto s = f.Seek(offset, SEEK_SET); !s) return base::Fail(s.error());
  return f;
}

// Keeps what identifies the server's file, so a later attempt may resume the
// part only while the file is still the same.
base::Error saveValidator(const job& j, const Response& resp) {
  (void)j.root.Remove(j.valRel);  // a stale one at worst makes the server resend the whole file
  std::string v = resp.HeaderValue("ETag");
  // If-Range needs a strong validator, so a weak ETag is passed over for the date.
  if (v.empty() || v.starts_with("W/")) v = resp.HeaderValue("Last-Modified");
  // Without a validator the download still goes on, but an incomplete part will be discarded
  // instead of resumed.
  if (v.empty()) return {};
  auto vf = j.root.Create(j.valRel);
  if (!vf) return vf.error();
  if (base::Error e = vf->Write(v)) return e;
  return vf->Close();
}

// Kept apart because settle() ranks a write error first and ignores a read error once all bytes
// are there.
struct copyErrors {
  base::Error write, read;
};

// Copies the body into the part until the item's size, hashing on the way.
copyErrors copyBody(const job& j, Response& resp, platform::File& f, resumeState& rs, stallTimer& stall) {
  const Item& item = j.item;
  j.prog.start(rs.offset);
  int64_t written = rs.offset;  // writeback was started up to here
  copyErrors errs;
  // Stops at the listed size, so a longer body cannot grow the part beyond it.
  while (rs.offset < item.Size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(item.Size - rs.offset, kCopyBuffer));
    auto n = resp.ReadView(want);
    if (!n) {
      // A server that closes before the stated length is an early end, not a failure.
      if (!resp.ClosedEarly()) errs.read = n.error();
      break;
    }
    if (n->empty()) break;
    stall.restart();
    if (base::Error e = f.Write(*n)) {
      errs.write = e;
      break;
    }
    rs.h->write(n->data(), n->size());
    // Moved on only after the bytes are both in the file and in the hasher, which keeps the three
    // in step.
    rs.offset += static_cast<int64_t>(n->size());
    if (rs.offset - written >= kWritebackStep) {
      // A finished stretch goes to disk now, so that the flush before the
      // rename does not have to write the whole file at once.
      f.StartWriteBack(static_cast<uint64_t>(written), static_cast<uint64_t>(rs.offset - written));
      written = rs.offset;
    }
    j.prog.report(rs.offset, false);
  }
  return errs;
}

// What the copy comes to: a complete part that verifies is flushed, closed and
// renamed to the finished name; one that fails its sums is removed.
base::Error settle(const job& j, const base::Context& actx, const copyErrors& errs, resumeState& rs,
                   platform::File& f, const std::string& shown) {
  const Item& item = j.item;
  base::Error result;
  if (errs.write) {
    result = errs.write;
  } else if (rs.offset < item.Size && errs.read) {
    // The attempt's own context is passed, since a stall cancels that one and not the caller's.
    result = base::Errorf("%s: %w", shown, j.client.netErr(actx, errs.read));
  } else if (rs.offset < item.Size) {
    result = transientError(base::Errorf("%s: connection closed after %d of %d bytes", shown, rs.offset, item.Size))
                 .WithKind(ErrNetwork);
  } else if (base::Error e = rs.h->check()) {
    result = base::Errorf("%s: %w", shown, e);
  } else {
    // Flushed before the rename, so the finished name does not appear ahead of its data.
    result = f.Sync();
  }
  if (base::Error e = f.Close(); e && !result) result = e;
  if (result) {
    // Only wrong sums cost the part here; after a broken connection it stays for the next attempt
    // to resume.
    if (result.Is(ErrChecksum)) removePart(j);
    return result;
  }
  return finish(j);
}

// One try from one mirror.
base::Error attempt(const job& j, const std::string& mirror) {
  const Client& c = j.client;
  const Item& item = j.item;
  resumeState rs = TRY(resumable(j));

  // The part is already complete, for instance because an earlier rename failed. Asking for a
  // range beyond the last byte would be refused, so it is settled without a request.
  if (rs.offset == item.Size) {
    if (!rs.h->check()) return finish(j);
    removePart(j);
    rs.h = std::make_unique<hasher>(item);
    rs.offset = 0;
  }

  // A child context, so that a stall ends this attempt while the caller's context lives on for the
  // next one.
  auto [actx, cancel] = base::Context::WithCancel(j.ctx);
  stallTimer stall(c.Opts().StallTimeout, cancel);
  // Declared after the timer and so run before it is destroyed, on every way out below.
  base::Defer endAttempt([&] {
    stall.stop();
    cancel(base::Error());
  });

  const std::string url = itemURL(item, mirror);
  const std::string shown = RedactURL(url);
  std::unique_ptr<Response> resp = TRY(c.get(actx, url, requestHeaders(rs)));
  if (base::Error e = acceptStatus(j, *resp, rs, url, shown)) return e;

  platform::File f = TRY(openPart(j, rs.offset));
  // Saved before the body, so an interrupted copy can be resumed. The part has been cut to 0 by
  // now, so the new validator does not join old bytes. A resumed part keeps the validator it has.
  if (rs.offset == 0) {
    if (base::Error e = saveValidator(j, *resp)) return e;
  }
  const copyErrors errs = copyBody(j, *resp, f, rs, stall);
  return settle(j, actx, errs, rs, f, shown);
}

}  // namespace

base::Result<std::string> Client::FetchArchive(const base::Context& ctx, const platform::Root& root,
                                               std::string_view cacheDir, const ProgressFunc& progressFn,
                                               const RetryFunc& retry, const Item& item) const {
  // An item without an archive succeeds with an empty path.
  if (item.Size < 1) return std::string();
  auto fail = [&](const base::Error& cause) { return base::Fail(base::Errorf("download %s: %w", item.ID, cause)); };
  auto name = CacheName(item);
  if (!name) return fail(name.error());
  if (mirrors_.empty()) return fail(base::Error::New("no download mirror configured"));
  if (base::Error e = root.MkdirAll(cacheDir)) return fail(base::Errorf("create cache folder: %w", e));

  progress prog(progressFn, item);
  job j{*this, ctx, root, item, prog, joinRel(cacheDir, *name), "", ""};
  j.partRel = j.finRel + ".part";
  j.valRel = j.partRel + ".validator";

  auto verified = verifyFile(j);
  if (!verified) return fail(verified.error());
  if (*verified) {
    prog.report(item.Size, true);
    return j.finRel;
  }
  if (!root.Remove(j.finRel))
    log_.Info("cached archive failed verification, downloading again", {base::Attr("id", item.ID)});

  // A copy, so a mirror struck off below is lost for this call only.
  std::vector<std::string> mirrors = mirrors_;
  size_t index = 0;
  int attemptNo = 1;
  int64_t mark = 0;
  auto progressTime = Clock::now();
  int streak = 0;
  // One percent of the size, between 1 byte and 1 MiB: 50000 for 5000000 bytes, 1 for 50 bytes.
  const int64_t step = std::clamp<int64_t>(item.Size / 100, 1, 1 << 20);

  for (;;) {
    // Tells below whether a failed sum may come from bytes of an earlier attempt.
    const int64_t partBefore = fileSize(root, j.partRel);
    // Copied, because the entry may be erased before the name goes to the retry callback.
    const std::string mirror = mirrors[index];
    base::Error err = attempt(j, mirror);
    if (!err) {
      prog.report(item.Size, true);
      return j.finRel;
    }
    if (ctx.Done()) return fail(ctx.Err());

    const int64_t partNow = fileSize(root, j.partRel);
    // mark never goes down, so fetching discarded bytes again is no progress. With mark 400 and
    // step 10, the part must reach 410 to renew the budget.
    if (partNow >= base::SatAdd(mark, step)) {
      mark = partNow;
      progressTime = Clock::now();
      streak = 0;
    }

    Duration wait{0};
    // The mirror stays in the list: the trouble may pass, or the bad bytes may be old ones. The
    // next mirror takes its turn after a wait that depends on the streak.
    if (retryable(err) || (partBefore > 0 && err.Is(ErrChecksum))) {
      ++streak;
      wait = backoff(streak);
      ++index;
    } else if (err.Is(ErrChecksum) || err.Is(ErrSizeMismatch) || err.As<StatusError>() || err.Is(ErrRedirect)) {
      // This mirror's answer is not expected to improve, so it is struck off and the next is tried
      // without a wait. The index stays, as the following mirror moves into its place.
      mirrors.erase(mirrors.begin() + static_cast<std::ptrdiff_t>(index));
      if (mirrors.empty()) {
        if (err.Is(ErrNotFound))
          return fail(base::Errorf("%s is not on any mirror (the component list may be out of date): %w",
                                   item.Name, err));
        return fail(base::Errorf("every mirror failed: %w", err));
      }
    } else {
      // Other errors, such as a failed write to disk, would not go away with another mirror.
      return fail(err);
    }

    // The budget runs from the last progress, not from the start, so a slow download that keeps
    // growing is not given up.
    const Duration remaining =
        opts_.RetryBudget - std::chrono::duration_cast<Duration>(Clock::now() - progressTime);
    if (remaining.count() <= 0)
      return fail(base::Errorf("giving up after %d attempts, no progress for %s: %w", attemptNo,
                               base::DurationText(opts_.RetryBudget), err));
    // Wraps to the first mirror after a step or an erase at the end; the list is not empty here,
    // so the modulo is defined.
    index %= mirrors.size();
    // Cut so that one more attempt falls at the end of the budget, not after it.
    wait = std::min(wait, remaining);

    log_.Warn("download failed, retrying", {base::Attr("id", item.ID), base::Attr("attempt", attemptNo),
                                             base::Attr("wait", wait), base::Attr("err", err)});
    if (retry) retry(item.ID, attemptNo, wait, RedactURL(mirror), err);
    if (ctx.WaitFor(wait)) return fail(ctx.Err());
    ++attemptNo;
  }
}

}  // namespace mw::fetch
