// Package uninstall: the order and exit code of the clean-up mode. The
// machine-wide part (drivers, firewall rules) runs elevated, asked for once;
// the per-user part (start-on-login entry, settings) runs in this process
// only when the machine part was not refused. Keeps no state.
#pragma once

#include <functional>

#include "base/error.h"

namespace kavrin::uninstall {

inline constexpr int ExitOK = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitDeclined = 3;

struct Steps {
  bool Elevated = false;
  // Runs the machine-wide clean-up in an elevated copy.
  std::function<base::Result<void>()> Elevate;
  // Whether an error of Elevate means that the user refused the prompt.
  std::function<bool(const base::Error&)> Declined;
  std::function<base::Result<void>()> Machine;
  std::function<base::Result<void>()> PerUser;
};

// The process exit code.
int Run(const Steps& s);

}  // namespace kavrin::uninstall
