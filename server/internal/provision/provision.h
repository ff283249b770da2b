// Package provision: the installer's provisioning mode. A request names the
// parts to put on this computer (the pen-tablet driver from a folder, the
// gamepad driver, the firewall rules for a port); Run asks each requested
// part whether it is still missing, asks for administrator rights at most
// once for what remains, and in the elevated copy installs the parts in a
// fixed order. Keeps no state.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrin::provision {

struct Request {
  // Folder with the pen-tablet driver's files; empty: not requested, unless
  // PenWithoutFolder.
  std::string VmultiDir;
  bool Vigem = false;
  // 0: the firewall rules are not requested.
  int FirewallPort = 0;
  // The pen is requested with no folder: on Linux its access is a udev rule
  // that the program writes itself, and "--vmulti" takes a folder only when
  // one follows.
  bool PenWithoutFolder = false;

  bool Pen() const { return !VmultiDir.empty() || PenWithoutFolder; }
  // "--vmulti" [folder], "--vigem", "--firewall" port, for the parts
  // requested.
  std::vector<std::string> Args() const;

  friend bool operator==(const Request&, const Request&) = default;
};

// The arguments after the verb; a repeated option replaces the earlier one.
base::Result<Request> Parse(std::span<const std::string> args);

struct Part {
  // Whether the part is still missing on this computer.
  std::function<bool()> Needed;
  std::function<base::Result<void>()> Do;
};

struct Steps {
  provision::Request Request;
  bool Elevated = false;
  // Runs the provisioning again, elevated, for the reduced request.
  std::function<base::Result<void>(const provision::Request&)> Elevate;
  Part Pen;
  Part Gamepad;
  Part Firewall;
};

base::Result<void> Run(const Steps& s);

}  // namespace kavrin::provision
