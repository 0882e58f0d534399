// Whole-process speed of `mwcm list` and `mwcm info` against `curl -s -o
// /dev/null` of the same component list: nginx on 127.0.0.1 serves a
// generated list of 8,800 components (about 2.9 MB), a Marblewick folder holds
// records for every fiftieth of them, and the built mwcm and curl run in turn.
// Also the peak memory of `mwcm list`, against the same program on a list of
// one component (the program's base). The last line reads
// "list: mwcm <ms>, curl <ms>, ratio <mwcm/curl>" (medians).
//
// Usage: bench_list [runs] [components] [mwcm]   (defaults 10, 8800 and the built one)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/listgen.hpp"
#include "fetch/nginx_test.hpp"
#include "testsupport/files.hpp"
#include "testsupport/stats.hpp"

namespace {

using mw::testing::Median;
using mw::fetch::testing::Nginx;
using Clock = std::chrono::steady_clock;
using mw::testing::ReadFileRaw;
using mw::testing::WriteFileMkdirs;

struct Run {
  bool ok = false;
  double ms = 0;
  long maxRSSKiB = 0;
};

// Runs argv with standard output into `out` (a file path) and the error
// stream to /dev/null; ok when it exited with 0.
Run run(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run r;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDWR);
    if (o < 0 || n < 0) ::_exit(126);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(n, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.maxRSSKiB = ru.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 10);
  const size_t components = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8800;
  const std::string mwcm = argc > 3 ? argv[3] : MWCM_PATH;
  const mw::testing::TempDir tmp("", "mwbench-list");  // removed however main returns

  std::vector<std::string> ids;
  const std::string doc = mw::bench::generateList({.maxComponents = components, .descriptionWords = 5}, &ids);
  WriteFileMkdirs(tmp.path() + "/www/repository/bench/components.xml", doc);
  std::vector<std::string> oneID;
  WriteFileMkdirs(tmp.path() + "/www/repository/bench/one.xml",
                  mw::bench::generateList({.maxComponents = 1}, &oneID));

  // The folder: Launcher and Data, and a record for every fiftieth component,
  // a third of them for an older archive.
  const std::string root = tmp.path() + "/folder";
  std::filesystem::create_directories(root + "/Launcher");
  std::filesystem::create_directories(root + "/Data");
  size_t installed = 0;
  for (size_t i = 0; i < ids.size(); i += 50, ++installed) {
    std::string hash = installed % 3 == 0 ? "00000000" : mw::bench::listHex(i, 8);
    WriteFileMkdirs(root + "/Components/" + ids[i], hash + " 1000\r\nData\\Games\\" + ids[i] + ".dat\r\n");
  }

  std::string err;
  auto nginx = Nginx::Start(tmp.path() + "/nginx", tmp.path() + "/www", "", &err);
  if (!nginx) {
    std::fprintf(stderr, "list: %s\n", err.c_str());
    return 1;
  }
  const std::string url = nginx->url("/repository/bench/components.xml");
  const std::string out = tmp.path() + "/out.txt";
  auto mwcmArgs = [&](const std::string& source, std::vector<std::string> cmd) {
    std::vector<std::string> a = {mwcm, "--path", root, "--source", source};
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  };
  const std::vector<std::string> listCmd = mwcmArgs(url, {"list"});
  const std::string infoID = ids[ids.size() / 2];
  const std::vector<std::string> infoCmd = mwcmArgs(url, {"info", infoID});
  const std::vector<std::string> curlCmd = {"curl", "-s", "-o", "/dev/null", url};

  // The first run writes the offline copy; later runs find it unchanged.
  Run first = run(listCmd, out);
  if (!first.ok) {
    std::fprintf(stderr, "list: %s list failed\n", mwcm.c_str());
    return 1;
  }
  const std::string listed = ReadFileRaw(out);
  if (static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n')) != ids.size()) {
    std::fprintf(stderr, "list: mwcm list printed %zu lines for %zu components\n",
                 static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n')), ids.size());
    return 1;
  }
  if (!run(curlCmd, "/dev/null").ok) {
    std::fprintf(stderr, "list: curl failed (is curl installed?)\n");
    return 1;
  }

  std::vector<double> listMs, infoMs, curlMs;
  long listRSS = 0, infoRSS = 0;
  for (int i = 0; i < runs; ++i) {
    // Its output goes where curl's does: the listing was checked above.
    Run l = run(listCmd, "/dev/null");
    Run c = run(curlCmd, "/dev/null");
    Run f = run(infoCmd, "/dev/null");
    if (!l.ok || !c.ok || !f.ok) {
      std::fprintf(stderr, "list: run %d failed (list %d, curl %d, info %d)\n", i + 1, l.ok, c.ok, f.ok);
      return 1;
    }
    listMs.push_back(l.ms);
    curlMs.push_back(c.ms);
    infoMs.push_back(f.ms);
    listRSS = std::max(listRSS, l.maxRSSKiB);
    infoRSS = std::max(infoRSS, f.maxRSSKiB);
    std::printf("run %d: list %.1f ms, info %.1f ms, curl %.1f ms\n", i + 1, l.ms, f.ms, c.ms);
    std::fflush(stdout);
  }

  // The program's base: the same command on a list of one component.
  const std::vector<std::string> oneCmd = mwcmArgs(nginx->url("/repository/bench/one.xml"), {"list"});
  long baseRSS = 0;
  // The first run makes the offline copy that list (the timed runs had
  // theirs); the next three are measured.
  for (int i = 0; i < 4; ++i) {
    Run b = run(oneCmd, "/dev/null");
    if (!b.ok) {
      std::fprintf(stderr, "list: mwcm list of one component failed\n");
      return 1;
    }
    if (i > 0) baseRSS = std::max(baseRSS, b.maxRSSKiB);
  }
  const double listMiB = static_cast<double>(doc.size()) / (1 << 20);
  const double factor = static_cast<double>(listRSS - baseRSS) * 1024 / static_cast<double>(doc.size());
  std::printf("list of %zu components, %zu bytes (%.2f MiB); %zu records\n", ids.size(), doc.size(), listMiB,
              installed);
  std::printf("peak memory: list %.1f MiB, info %.1f MiB, base %.1f MiB (list of one component); "
              "list - base = %.2f times the list (goal at most 3): %s\n",
              listRSS / 1024.0, infoRSS / 1024.0, baseRSS / 1024.0, factor, factor <= 3 ? "met" : "MISSED");
  const double l = Median(listMs), f = Median(infoMs), c = Median(curlMs);
  std::printf("info: mwcm %.1f ms, curl %.1f ms, ratio %.2f\n", f, c, f / c);
  std::printf("list: mwcm %.1f ms, curl %.1f ms, ratio %.2f\n", l, c, l / c);
  return 0;
}
