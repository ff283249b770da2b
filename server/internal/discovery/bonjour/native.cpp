/*
 * Registers a service through the DNS-SD library's procedures, which dnssdDLL supplies. A
 * successful Register leaves a reference in the object. Shutdown, also run by the destructor,
 * gives that reference back and so withdraws the announcement.
 */
#include "server/internal/discovery/bonjour/native.h"

#include "server/internal/discovery/bonjour/bonjour.h"

namespace kavrin::discovery::bonjour {

namespace {

// Lays the high byte first in memory on any machine: 4444 is 0x115C, stored as 0x11 then 0x5C.
uint16_t toNetworkOrder(uint16_t v) {
  const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  uint16_t out;
  static_assert(sizeof out == sizeof b);
  __builtin_memcpy(&out, b, sizeof out);
  return out;
}

// The registration lives as long as its reference: the program never reads
// the service's replies.
class nativeService final : public dnssdService {
 public:
  ~nativeService() override { Shutdown(); }

  base::Result<void> Register(std::string_view name, std::string_view serviceType, int port) override {
    auto cname = cString(name);
    if (!cname) return base::Fail(base::Wrap("invalid name", cname.error()));
    auto ctype = cString(serviceType);
    if (!ctype) return base::Fail(base::Wrap("invalid service type", ctype.error()));
    const dnssdProcs& p = dnssdDLL();
    if (!p.registerFn || !p.deallocateFn) return base::Fail("DNS-SD library not available");
    // The cast keeps only 16 bits of the port, so its range must be checked earlier, as Backend
    // does.
    int32_t rc = p.registerFn(&ref, 0, 0, cname->c_str(), ctype->c_str(), nullptr, nullptr,
                              toNetworkOrder(uint16_t(port)), 0, nullptr, nullptr, nullptr);
    if (rc != 0) {
      // Shutdown takes a non-null reference as a live registration, so none may remain after a
      // failure.
      ref = nullptr;
      return base::Fail(base::Errorf("DNSServiceRegister failed with error {}", rc));
    }
    return base::Ok();
  }

  void Shutdown() override {
    if (!ref) return;
    dnssdDLL().deallocateFn(ref);
    ref = nullptr;
  }

 private:
  DNSServiceRef ref = nullptr;
};

}  // namespace

std::unique_ptr<dnssdService> newNativeService() { return std::make_unique<nativeService>(); }

}  // namespace kavrin::discovery::bonjour
