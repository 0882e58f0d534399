// An environment variable set (or removed) for one scope.
#pragma once

#include <optional>
#include <string>

namespace mw::testing {

// Restores the old value, or its absence, on destruction. For TZ the C
// library's time zone is reloaded both times.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  static void put(const std::string& name, const std::optional<std::string>& value);

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mw::testing
