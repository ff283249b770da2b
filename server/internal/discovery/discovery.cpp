#include "server/internal/discovery/discovery.h"

#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/embedded/embedded.h"

namespace kavrin::discovery {

std::function<bool()> bonjourDetector = [] { return bonjour::Available(); };
std::function<std::unique_ptr<Discovery>()> bonjourConstructor = [] {
  return std::make_unique<bonjour::Backend>(bonjour::newNativeService());
};

std::unique_ptr<Discovery> NewWindowsDiscovery() {
  if (bonjourDetector()) return bonjourConstructor();
  return std::make_unique<embedded::Backend>();
}

}  // namespace kavrin::discovery
