// The installed versions of the two driver packages, by the names that
// release manifests use.
#include "server/internal/drvinstall/drvinstall.h"
#include "server/internal/update/update.h"
#include "server/internal/vigem/vigem.h"
#include "server/internal/vmulti/vmulti.h"

namespace kavrin::update {

const VersionReaders& driverVersionReaders() {
  static const VersionReaders readers = {
      {"vmulti", [] { return drvinstall::InstalledVersion(vmulti::pkg()); }},
      {"vigem", [] { return drvinstall::InstalledVersion(vigem::pkg()); }},
  };
  return readers;
}

}  // namespace kavrin::update
