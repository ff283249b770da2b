// Avahi's DNS-SD compatibility library. It talks to the Avahi daemon over
// the system bus; without the daemon every registration fails, so the
// library counts as available only when the daemon answers there too.
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cstdint>

#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/bonjour/native.h"

namespace kavrin::discovery::bonjour {

namespace {

constexpr const char* kLibrary = "libdns_sd.so.1";
constexpr uint64_t kDaemonCallTimeoutUsec = 1'000'000;

bool daemonAnswers() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_set_method_call_timeout(bus, kDaemonCallTimeoutUsec);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                             "GetAPIVersion", &err, &reply, "");
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

const dnssdProcs& dnssdDLL() {
  static const dnssdProcs procs = [] {
    dnssdProcs p;
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return p;
    p.registerFn = reinterpret_cast<DNSServiceRegisterFn>(::dlsym(lib, "DNSServiceRegister"));
    p.deallocateFn = reinterpret_cast<DNSServiceRefDeallocateFn>(::dlsym(lib, "DNSServiceRefDeallocate"));
    if (!p.registerFn || !p.deallocateFn) p = {};
    return p;  // the library stays loaded for the process's life
  }();
  return procs;
}

bool Available() {
  const dnssdProcs& p = dnssdDLL();
  return p.registerFn && p.deallocateFn && daemonAnswers();
}

}  // namespace kavrin::discovery::bonjour
