/*
 * Runs the machine-wide step, directly or through elevation, then the per-user step, and folds
 * their results into one exit code; a refused prompt ends the run before the per-user step.
 */
#include "server/internal/uninstall/uninstall.h"

#include "base/log.h"

namespace kavrin::uninstall {

int Run(const Steps& s) {
  int code = ExitOK;
  if (s.Elevated) {
    if (auto r = s.Machine(); !r) {
      base::log::Error("uninstall: machine cleanup failed", {{"error", r.error()}});
      code = ExitFailed;
    }
  } else if (auto r = s.Elevate(); !r) {
    if (s.Declined(r.error())) {
      base::log::Warn("uninstall: administrator prompt refused; nothing removed", {{"error", r.error()}});
      return ExitDeclined;
    }
    base::log::Error("uninstall: elevated machine cleanup failed", {{"error", r.error()}});
    // No return here: the per-user step still runs, and its success leaves this code standing.
    code = ExitFailed;
  }
  if (auto r = s.PerUser(); !r) {
    base::log::Error("uninstall: per-user cleanup failed", {{"error", r.error()}});
    return ExitFailed;
  }
  return code;
}

}  // namespace kavrin::uninstall
