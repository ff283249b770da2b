// Package drvinstall: the driver packages that the program's virtual devices
// rely on, described by one record each.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavrin::drvinstall {

// One driver package; used by value.
struct Package {
  // Used in messages and as the update check's key.
  std::string Name;
  // Device setup class GUID, "{...}".
  std::string ClassGUID;
  std::string ClassName;
  // Hardware identifier of the root-enumerated device node.
  std::string HardwareID;
  // The INF's file name in the source folder and its original name in the
  // driver store.
  std::string INFName;
  // Accepted SHA-256 digests of the INF, 64 lower-case hexadecimal characters.
  std::vector<std::string> INFDigests;
  // The driver may also serve device nodes that other programs made: an
  // uninstall removes only the program's own nodes, and the package only
  // when no other node remains.
  bool Shared = false;
  // Whether the device can be opened once the driver is installed.
  std::function<bool()> Opens;
};

}  // namespace kavrin::drvinstall
