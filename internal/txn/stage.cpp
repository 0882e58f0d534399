// Staging: filling an open Tx with the files of archives and with whole files.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/format.hpp"
#include "txn/internal.hpp"
#include "txn/txn.hpp"
#include "txn/zipread.hpp"

namespace mw::txn {

namespace {

constexpr size_t blockSize = 262144;

// A wall-clock reading without a zone, taken as local time.
std::optional<platform::FileTime> localTime(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Local-time readings of DOS fields (date << 16 | time), worked out once
// each: an archive's entries often share their times, and every conversion
// takes the C library's zone lock and looks at the zone file again.
using dosTimes = std::unordered_map<uint32_t, std::optional<platform::FileTime>>;

// The time an extracted copy gets; none for an entry without any time.
std::optional<platform::FileTime> entryTime(const zipEntry& e, dosTimes& seen) {
  const bool dosZero = e.dosDate == 0 && e.dosTime == 0;
  const std::optional<platform::FileTime> xt = extraTime(e);
  if (xt && !dosZero) return xt;
  if (xt) {
    // No DOS fields to tell the zone: the extra field's UTC calendar reading
    // is taken as a local wall-clock time.
    const std::time_t t = std::chrono::system_clock::to_time_t(*xt);
    std::tm u{};
    if (!gmtime_r(&t, &u)) return std::nullopt;
    return localTime(u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
  }
  if (dosZero) return std::nullopt;
  const uint32_t key = static_cast<uint32_t>(e.dosDate) << 16 | e.dosTime;
  auto [it, fresh] = seen.try_emplace(key);
  if (fresh) {
    it->second = localTime(1980 + (e.dosDate >> 9), (e.dosDate >> 5) & 0xf, e.dosDate & 0x1f, e.dosTime >> 11,
                           (e.dosTime >> 5) & 0x3f, (e.dosTime & 0x1f) * 2);
  }
  return it->second;
}

std::string baseName(std::string_view path) {
  const size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace

// Copies one entry into a new staged copy. Returns the bytes written.
static base::Result<uint64_t> extract(const base::Context& ctx, const platform::Root& root,
                                      const platform::Seams& seams, zipReader& zr, size_t index,
                                      const std::string& staged, int64_t limit,
                                      std::optional<platform::FileTime> mtime, std::vector<char>& buf) {
  const zipEntry& e = zr.Entries()[index];
  auto in = TRY(zr.OpenEntry(index));
  step(seams, "write %s", staged);
  auto out = root.CreateExclusive(staged);
  if (!out) return base::Fail(reduce(out.error()));
  uint64_t count = 0;
  for (;;) {
    if (base::Error e2 = ctx.Err()) return base::Fail(e2);
    const size_t n = TRY(in->Read(buf.data(), buf.size()));
    if (n == 0) break;
    count += n;
    if (limit >= 0 && count > static_cast<uint64_t>(limit)) {
      return base::Fail(base::Errorf("%w: it unpacks to more than its size in the manifest allows", ErrTooLarge));
    }
    // Never more than the entry declares: a lying header must not fill the disk.
    if (count > e.size) {
      return base::Fail(base::Errorf("%w: entry unpacks to more than the %d bytes it declares", ErrZipFormat, e.size));
    }
    if (base::Error we = out->Write(buf.data(), n)) return base::Fail(reduce(we));
  }
  if (count != e.size) {
    return base::Fail(
        base::Errorf("%w: entry unpacks to %d bytes but declares %d", ErrZipFormat, count, e.size));
  }
  // Starts writing the copy to disk now, so the flush before the journal
  // has little left to wait for.
  out->StartWriteBack();
  // Times are a courtesy: a copy that keeps the time of its writing is still the right file.
  if (mtime) (void)out->SetTimes(*mtime, *mtime);
  if (base::Error ce = out->Close()) return base::Fail(reduce(ce));
  return count;
}

namespace {

// Extraction runs on up to this many threads, each with its own reader.
unsigned workerCount(size_t jobs) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>({jobs, size_t{hw}, size_t{4}}));
}

bool sameFile(const platform::File& a, const platform::File& b) {
  auto sa = a.Stat();
  auto sb = b.Stat();
  return sa && sb && platform::SameFile(*sa, *sb);
}

}  // namespace

// One entry to extract: the copy it becomes and what it may unpack to.
struct stageJob {
  size_t index;
  std::shared_ptr<stagedFile> sf;
  int64_t limit;  // -1: none
  std::optional<platform::FileTime> mtime;
};

// The archive a StageArchive call reads: its folder, its file there and the
// central directory that every reader of it shares.
struct archiveSource {
  const platform::Root& dir;
  std::string base;  // the file's name in dir
  std::string name;  // the archive's name in messages
  const platform::File& file;
  const std::vector<zipEntry>& entries;
};

namespace {

// The destination folder with "/" separators and a trailing "/", or empty.
base::Result<std::string> destFolder(std::string_view destIn) {
  std::string dest(destIn);
  for (char& c : dest) {
    if (c == '\\') c = '/';
  }
  if (!dest.empty()) {
    if (base::Error e = CheckPath(dest)) {
      return base::Fail(base::Errorf("%w: destination folder %q: %w", ErrUnsafeEntry, destIn, e));
    }
    dest += '/';
  }
  return dest;
}

}  // namespace

base::Result<std::vector<stageJob>> Tx::checkEntries(const std::vector<zipEntry>& entries, const std::string& dest,
                                                     const std::string& name, int64_t limit) {
  std::vector<stageJob> jobs;
  dosTimes times;
  std::set<std::string> keys;
  uint64_t declared = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipEntry& e = entries[i];
    auto refuse = [&](std::string_view why) {
      return base::Fail(base::Errorf("%w: %s: entry %q: %s", ErrUnsafeEntry, name, e.name, why));
    };
    std::string ename = e.name;
    for (char& c : ename) {
      if (c == '\\') c = '/';
    }
    const entryType type = typeOf(e);
    if (type == entryType::Symlink || unixSymlinkBits(e)) return refuse("symbolic links are not allowed");
    const bool isDir = (!ename.empty() && ename.back() == '/') || type == entryType::Directory;
    if (!ename.empty() && ename.back() == '/') ename.pop_back();
    if (base::Error ce = CheckPath(ename)) return refuse(ce.Text());
    if (isDir) continue;
    if (type != entryType::Regular) return refuse("not a regular file");
    const std::string rel = dest + ename;
    const std::string key = base::ToLowerASCII(rel);
    // Components/ holds the records and the private folder; only the engine
    // writes there (StageFile), never an archive.
    if (key == "components" || key.starts_with("components/")) {
      return base::Fail(
          refuse("the Components folder is reserved for component records").error().WithPayload(ReservedEntry{rel}));
    }
    if (!keys.insert(key).second) {
      return base::Fail(base::Errorf(
          "%w: %s contains %q twice (names differing only in case are the same file on Windows)", ErrPathConflict,
          name, rel));
    }
    if (auto it = places_.find(key); it != places_.end() && (it->second->meta || !replace_)) {
      return base::Fail(base::Errorf("%w: %s (in %s) is also provided by %s", ErrPathConflict, rel, name,
                                     it->second->source));
    }
    // Every entry must unpack to exactly its declared size (extract checks
    // it), so the bytes of the entries before this one are their declared
    // sizes, and each entry's share of the limit is known in advance.
    int64_t left = -1;
    if (limit >= 1) left = declared >= static_cast<uint64_t>(limit) ? 0 : limit - static_cast<int64_t>(declared);
    declared = base::SatAdd(declared, e.size);
    jobs.push_back(stageJob{i, std::make_shared<stagedFile>(stagedFile{rel, nextStaged(), name, false}), left,
                            entryTime(e, times)});
  }
  return jobs;
}

base::Error Tx::extractEntries(const base::Context& ctx, const archiveSource& src, zipReader& first,
                               const std::vector<stageJob>& jobs) {
  // Largest entries first so that the threads end together. The failure of
  // the first entry in entry order is the one reported; entries after it are
  // not started any more.
  const std::vector<zipEntry>& entries = src.entries;
  std::vector<size_t> order(jobs.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[jobs[a].index].size > entries[jobs[b].index].size; });
  // Every copy goes into the same folder: looked up once.
  const platform::Root::KeptDirs kept = root_.KeepDirs();
  std::vector<base::Error> errs(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> failAt{SIZE_MAX};
  auto work = [&](zipReader& zr) {
    std::vector<char> buf(blockSize);
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= order.size()) return;
      const size_t j = order[k];
      if (j > failAt.load()) continue;
      auto n = extract(ctx, root_, seams_, zr, jobs[j].index, jobs[j].sf->staged, jobs[j].limit, jobs[j].mtime,
                       buf);
      if (!n) {
        errs[j] = n.error();
        size_t cur = failAt.load();
        while (j < cur && !failAt.compare_exchange_weak(cur, j)) {
        }
      }
    }
  };
  {
    // The helpers open their readers one at a time: opening converts every
    // entry's DOS time to local time, under one lock of the C library, so
    // readers opened together mostly wait for each other, and the first
    // helper would start only when the last one could.
    std::mutex opening;
    std::vector<std::jthread> helpers;
    const unsigned workers = workerCount(jobs.size());
    for (unsigned w = 1; w < workers; ++w) {
      helpers.emplace_back([&] {
        // A reader of its own on a file description of its own (a shared
        // file offset would mix the threads' reads).
        auto f = src.dir.OpenRead(src.base);
        if (!f || !sameFile(*f, src.file)) return;
        auto zr = [&] {
          std::lock_guard lock(opening);
          return zipReader::Open(*f, entries);
        }();
        if (zr) work(**zr);
      });
    }
    work(first);
  }

  const size_t j = failAt.load();
  if (j == SIZE_MAX) return {};
  // A copy that stays behind goes with the transaction folder.
  for (const stageJob& jb : jobs) (void)root_.Remove(jb.sf->staged);
  return base::Errorf("extract %s from %s: %w", jobs[j].sf->rel, src.name, errs[j]);
}

std::vector<std::string> Tx::registerStaged(const std::vector<stageJob>& jobs, const std::string& name) {
  std::vector<std::string> out;
  out.reserve(jobs.size());
  for (const stageJob& jb : jobs) {
    const auto& sf = jb.sf;
    const std::string key = base::ToLowerASCII(sf->rel);
    if (auto it = places_.find(key); it != places_.end()) {
      log_.Info("file provided by two archives; the later one wins",
                {{"path", sf->rel}, {"earlier", it->second->source}, {"later", name}});
      (void)root_.Remove(it->second->staged);  // else it goes with the transaction folder
    }
    places_[key] = sf;
    files_.push_back(sf);
    out.push_back(sf->rel);
  }
  return out;
}

base::Result<std::vector<std::string>> Tx::StageArchive(const base::Context& ctx, const std::string& archive,
                                                        std::string_view destIn, int64_t limit) {
  if (done_) return base::Fail(base::Error(ErrDone));
  const std::string dest = TRY(destFolder(destIn));
  const std::string name = baseName(archive);

  // The archive is the engine's own download, named by a native path.
  auto dir = platform::Root::Open(platform::DirName(archive));
  if (!dir) return base::Fail(base::Errorf("open archive %s: %w", name, reduce(dir.error())));
  auto file = dir->OpenRead(platform::BaseName(archive));
  if (!file) return base::Fail(base::Errorf("open archive %s: %w", name, reduce(file.error())));
  auto entriesOr = readCentralDirectory(*file);
  if (!entriesOr) return base::Fail(base::Errorf("open archive %s: %w", name, reduce(entriesOr.error())));
  const std::vector<zipEntry>& entries = *entriesOr;
  auto first = zipReader::Open(*file, entries);
  if (!first) return base::Fail(base::Errorf("open archive %s: %w", name, reduce(first.error())));

  // Every entry is checked, in entry order, before anything is extracted.
  const std::vector<stageJob> jobs = TRY(checkEntries(entries, dest, name, limit));
  const archiveSource src{*dir, platform::BaseName(archive), name, *file, entries};
  if (base::Error e = extractEntries(ctx, src, **first, jobs)) return base::Fail(e);
  return registerStaged(jobs, name);
}

base::Error Tx::StageFile(std::string_view rel, std::string_view bytes) {
  if (done_) return ErrDone;
  const std::string key = base::ToLowerASCII(rel);
  if (auto it = places_.find(key); it != places_.end()) {
    return base::Errorf("%w: %s is staged twice (also by %s)", ErrPathConflict, rel, it->second->source);
  }
  auto sf = std::make_shared<stagedFile>(stagedFile{std::string(rel), nextStaged(), "StageFile", true});
  if (base::Error e = writeSynced(root_, seams_, sf->staged, bytes)) {
    (void)root_.Remove(sf->staged);  // else it goes with the transaction folder
    return base::Errorf("stage %s: %w", rel, e);
  }
  places_[key] = sf;
  files_.push_back(sf);
  return {};
}

bool Tx::Unstage(std::string_view rel) {
  if (done_) return false;
  auto it = places_.find(base::ToLowerASCII(rel));
  if (it == places_.end() || it->second->meta) return false;
  const std::string staged = it->second->staged;
  places_.erase(it);
  (void)root_.Remove(staged);  // else it goes with the transaction folder
  return true;
}

}  // namespace mw::txn
