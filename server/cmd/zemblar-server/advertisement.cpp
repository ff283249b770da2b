// The hub's advertisement: the discovery service wrapped, and the maker the setting chooses.
#include "server/cmd/zemblar-server/advertisement.h"

#include <string_view>

namespace kavrin {

namespace {

// Adapts a Discovery to the Advertisement interface, passing each call on to the Discovery it
// owns, and turns the setting into the maker of such adapters.
class discoveryAdvertisement final : public Advertisement {
 public:
  explicit discoveryAdvertisement(std::unique_ptr<discovery::Discovery> d) : d_(std::move(d)) {}
  base::Result<void> Advertise(const std::string& serverID, int port) override {
    return d_->Advertise(serverID, port);
  }
  base::Result<void> Stop() override {
    // Discovery's Stop returns nothing, so the wrapper has no failure to report.
    d_->Stop();
    return base::Ok();
  }

 private:
  std::unique_ptr<discovery::Discovery> d_;
};

}  // namespace

std::unique_ptr<Advertisement> wrapDiscovery(std::unique_ptr<discovery::Discovery> d) {
  return std::make_unique<discoveryAdvertisement>(std::move(d));
}

std::function<std::unique_ptr<Advertisement>()> advertisementMaker(const char* setting) {
  // The match is exact: null, "" and "OFF" all get a maker.
  if (setting && std::string_view(setting) == "off") return {};
  return [] { return wrapDiscovery(discovery::NewWindowsDiscovery()); };
}

}  // namespace kavrin
