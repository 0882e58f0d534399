// The byte writer under both programs' loggers: lines written before a log
// file is open are held in memory, and written to the file when it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "platform/fs.hpp"

namespace mw::logfile {

// Most bytes held while no file is open; a write that does not fit is dropped.
inline constexpr size_t kEarlyLimit = 262144;
// A log file this large or larger is moved aside to "<path>.1" when opened.
inline constexpr uint64_t kRotateSize = 5242880;

class Sink : public base::Writer {
 public:
  Sink() = default;
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Never fails as far as the caller can see: the whole line is taken.
  void Write(std::string_view bytes) override;
  // Starts appending to the file at path (a native path), creating its folder.
  base::Error Open(const std::string& path);
  // The same for rel below the folder root: no link inside root is followed,
  // so a planted Logs link cannot send the log anywhere else.
  base::Error Open(const std::string& root, std::string_view rel);
  // Stops writing to the file; later writes are held in memory again.
  base::Error Close();

 private:
  std::mutex mu;  // guards everything below
  platform::File f;
  std::string path;  // empty while no file is open
  std::string early;

  // Steps 5 to 7 of opening, under mu: take fd as the log file.
  void adopt(platform::File fd, std::string newPath);
};

}  // namespace mw::logfile
