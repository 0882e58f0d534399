// The one way tests reach into the steps that touch the disk: to watch them,
// or to make one of them fail.
//
// A Seams value is handed in by the caller, in the options of the package
// that has the seam (or beside the arguments of a free function), and handed
// on to the packages below it. Nothing is global, so tests that run side by
// side never see each other's faults. Programs leave every hook empty, which
// means the real operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mw::platform {

struct Seams {
  // Before each step of a transaction that changes the disk (each write,
  // flush, rename, folder made or removed during Begin, staging, commit,
  // rollback and recovery), with a short description such as
  // "rename a b": a test child can die at step k, a test can check their
  // order. Staging calls it from several threads at once.
  std::function<void(std::string_view step)> Step;

  // Before each rename that must survive a crash: a transaction's moves, its
  // undos and its journal rewrites, and the last step of an atomic file write
  // (from is then the temporary file). An error is returned in place of the
  // rename, which then does not happen.
  std::function<base::Error(std::string_view from, std::string_view to)> Rename;

  // In place of each wait before a transaction tries a file in use again;
  // true when ctx ended.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> Wait;

  // Before each listing ("list") and each removal ("remove") of an
  // uninstall, with the relative name ("" is the folder itself), and before
  // each shortcut deletion ("shortcut"), with the shortcut's path. An error
  // is taken as that step's failure.
  std::function<base::Error(std::string_view op, std::string_view path)> Uninstall;

  // In place of the free-space query before a change.
  std::function<base::Result<uint64_t>(const std::string& dir)> FreeSpace;
};

}  // namespace mw::platform
