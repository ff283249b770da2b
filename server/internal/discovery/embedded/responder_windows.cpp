// The built-in responder's Windows form is not written yet: registering
// fails, which the backend reports and the hub logs, and a computer with
// Bonjour installed is advertised through dnssd.dll instead.
#include "server/internal/discovery/embedded/responder.h"

namespace kavrin::discovery::embedded {

base::Result<std::unique_ptr<responder>> startResponder(std::string_view, int, const std::vector<Interface>&,
                                                        const AddrsOf&) {
  return base::Fail("the built-in mDNS responder is not available on Windows yet");
}

bool lookupInstance(std::stop_token, base::Duration, std::string_view, int, const std::vector<Interface>&) {
  return false;
}

}  // namespace kavrin::discovery::embedded
