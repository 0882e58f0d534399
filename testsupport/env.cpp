/*
 * Saves a variable's value on construction and puts it back on destruction, both through one
 * setter.
 */
#include "testsupport/env.hpp"

#include <stdlib.h>
#include <time.h>

namespace mw::testing {

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before put, because setenv may invalidate getenv's pointer; an unset variable leaves
  // old_ empty.
  if (const char* old = ::getenv(name)) old_ = old;
  put(name_, value);
}

EnvVar::~EnvVar() { put(name_, old_); }

void EnvVar::put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();
}

}  // namespace mw::testing
