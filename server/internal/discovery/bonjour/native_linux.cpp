// The Avahi daemon through its own client library. The client is made in
// its no-fail mode: when the daemon goes away (a restart, an upgrade) the
// client waits for it and the registration is made again once it is back,
// where a registration through the DNS-SD compatibility library would be
// lost for good. The library's event loop runs on a thread of its own.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/log.h"
#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/bonjour/native.h"

namespace kavrin::discovery::bonjour {

namespace {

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

std::string avahiError(int code) { return avahi_strerror(code); }

// Everything below runs on the event loop's thread, or before it started,
// or after it stopped; the library's callbacks are the only entry points.
class avahiService final : public dnssdService {
 public:
  ~avahiService() override { Shutdown(); }

  base::Result<void> Register(std::string_view name, std::string_view serviceType, int port) override {
    auto cname = cString(name);
    if (!cname) return base::Fail(base::Wrap("invalid name", cname.error()));
    auto ctype = cString(serviceType);
    if (!ctype) return base::Fail(base::Wrap("invalid service type", ctype.error()));
    Shutdown();
    name_ = *cname;
    type_ = *ctype;
    port_ = uint16_t(port);
    lastError_.clear();
    everRegistered_ = false;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return base::Fail("avahi: cannot make the event loop");
    int err = 0;
    // The first state arrives inside this call: with the daemon there, the
    // service is added before it returns.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, onClient, this, &err);
    if (!client_) {
      const std::string text = avahiError(err);
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return base::Fail("avahi client: " + text);
    }
    if (!lastError_.empty()) {
      const std::string text = lastError_;
      Shutdown();
      return base::Fail(text);
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      Shutdown();
      return base::Fail("avahi: cannot start the event loop");
    }
    running_ = true;
    return base::Ok();
  }

  void watchDaemon(std::function<void(bool present)> hook) override { hook_ = std::move(hook); }

  void Shutdown() override {
    if (!poll_) return;
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    // Frees the entry group too, which withdraws the service.
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    group_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<avahiService*>(self)->clientState(c, state);
  }
  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<avahiService*>(self)->groupState(g, state);
  }

  void clientState(AvahiClient* c, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (lost_) {
          lost_ = false;
          if (hook_) hook_(true);
        }
        if (!group_ || avahi_entry_group_is_empty(group_)) addService(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes: the records go, and come again at RUNNING.
        if (group_) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          base::log::Warn(
              "mDNS: the Avahi daemon went away; the advertisement is made again when it is back");
          // The group went with the connection; a new client waits for the daemon.
          group_ = nullptr;
          lost_ = true;
          if (hook_) hook_(false);
          avahi_client_free(c);
          int err = 0;
          client_ =
              avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, onClient, this, &err);
          if (!client_) {
            base::log::Error("mDNS: cannot wait for the Avahi daemon; the server is no longer announced",
                             {{"error", avahiError(err)}});
          }
        } else {
          lastError_ = "avahi client: " + avahiError(avahi_client_errno(c));
          base::log::Error("mDNS: the Avahi client failed; the server is no longer announced",
                           {{"error", lastError_}});
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void addService(AvahiClient* c) {
    if (!group_) group_ = avahi_entry_group_new(c, onGroup, this);
    if (!group_) {
      fail("avahi entry group", avahi_client_errno(c));
      return;
    }
    // No TXT entries.
    int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 AvahiPublishFlags(0), name_.c_str(), type_.c_str(), nullptr,
                                                 nullptr, port_, nullptr);
    if (r == 0) r = avahi_entry_group_commit(group_);
    if (r < 0) {
      fail("avahi add service", r);
      avahi_entry_group_reset(group_);
      return;
    }
    if (everRegistered_) {
      base::log::Info("mDNS advertisement registered with the Avahi daemon again", {{"instance", name_}});
    }
    everRegistered_ = true;
  }

  void groupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another computer holds the name: the next free one of the form "name #2".
      char* alt = avahi_alternative_service_name(name_.c_str());
      base::log::Warn("mDNS service name is claimed by another responder",
                      {{"instance", name_}, {"now", alt}});
      name_ = alt;
      avahi_free(alt);
      avahi_entry_group_reset(g);
      addService(avahi_entry_group_get_client(g));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      base::log::Error("mDNS: the Avahi daemon could not publish the advertisement",
                       {{"error", avahiError(avahi_client_errno(avahi_entry_group_get_client(g)))}});
    }
  }

  void fail(const char* what, int code) {
    lastError_ = std::string(what) + ": " + avahiError(code);
    if (running_)
      base::log::Error("mDNS: the advertisement could not be registered", {{"error", lastError_}});
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::string name_, type_;
  uint16_t port_ = 0;
  std::string lastError_;  // of the registration made inside Register
  bool running_ = false;
  bool everRegistered_ = false;
  bool lost_ = false;  // the daemon went away and has not come back yet
  std::function<void(bool present)> hook_;
};

}  // namespace

std::unique_ptr<dnssdService> newNativeService() { return std::make_unique<avahiService>(); }

bool Available() { return daemonAnswers(); }

}  // namespace kavrin::discovery::bonjour
