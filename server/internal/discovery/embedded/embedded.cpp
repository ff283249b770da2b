/*
 * Keeps one advertisement running: Advertise registers a responder and starts two threads, one
 * that confirms by lookups that the instance answers and one that registers again after network
 * changes. Both replace the shared responder under mu, and the fingerprint tells which network
 * state it was registered for; clearing it asks for a new registration. When registering fails in
 * the confirmation thread, that thread ends and hands the work to the network thread through the
 * retry channel. Stop signals both threads, joins them without the lock and only then shuts the
 * responder down.
 */
#include "server/internal/discovery/embedded/embedded.h"

#include <algorithm>

#include "base/log.h"

namespace kavrin::discovery::embedded {

// The threads use this object, and destroying a std::thread that is still joinable ends the
// process, so both must be joined before the members go.
Backend::~Backend() { Stop(); }

base::Result<std::vector<Interface>> Backend::selectInterfaces() const {
  auto ifaces = hooks.netInterfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  return pickInterfaces(*ifaces, hooks.ifaceAddrs);
}

base::Result<std::unique_ptr<responder>> Backend::registerOn(const std::vector<Interface>& ifaces) {
  if (hooks.registerService) return hooks.registerService(instanceName, port, ifaces);
  return startResponder(instanceName, port, ifaces, hooks.ifaceAddrs);
}

bool Backend::lookupSelf(std::stop_token st, base::Duration timeout, const std::string& instance,
                         int port) const {
  auto ifaces = selectInterfaces();
  if (!ifaces) {
    if (!st.stop_requested())
      base::log::Debug("mDNS confirmation could not query", {{"error", ifaces.error()}});
    return false;
  }
  return lookupInstance(st, timeout, instance, port, *ifaces);
}

// A failure up to and including registration leaves advertising false and starts no thread, so
// Advertise can be called again without Stop.
base::Result<void> Backend::Advertise(std::string_view serverID, int port_) {
  if (auto ok = checkAdvertiseArgs(serverID, port_); !ok) return ok;
  std::lock_guard lock(mu);
  if (advertising) return base::Fail(std::string(kAlreadyStarted));
  auto ifaces = selectInterfaces();
  if (!ifaces) return base::Fail(base::Wrap("no suitable network interface", ifaces.error()));
  instanceName = instanceNameFor(serverID);
  port = port_;
  auto r = registerOn(*ifaces);
  if (!r) return base::Fail(base::Wrap("failed to register mDNS service", r.error()));
  server = std::move(*r);
  advertising = true;

  // Not being ready does not fail the call. The cleared fingerprint and the network task's armed
  // timer lead to another attempt after coalesceDelay, even without a change signal.
  const bool ready = hooks.canCarryMDNS(*ifaces, hooks.ifaceAddrs);
  if (ready) {
    fingerprint = embedded::fingerprint(*ifaces, hooks.ifaceAddrs);
  } else {
    fingerprint.clear();
    base::log::Warn("network cannot carry mDNS yet, advertisement will be re-published once it can");
  }

  // Drops a request left over from an earlier advertisement. This has to happen before the threads
  // start, or a new request could be lost.
  while (retry.TryRecv()) {
  }
  stop.emplace();
  // The task first takes mu, so it waits until this call has returned and then reads the final
  // name and port.
  confirmTask = std::thread([this, st = stop->get_token()] { confirmAdvertisement(st); });

  base::Chan<Unit>* events = &noEvents;
  auto w = hooks.newNetWatcher();
  if (!w) {
    base::log::Warn("network change watcher unavailable, mDNS advertisement will not follow network changes",
                    {{"error", w.error()}});
  } else {
    watcher = std::move(*w);
    events = &watcher->Events();
  }
  // The network task runs without a watcher too: it is where a failed
  // republish is tried again.
  networkTask =
      std::thread([this, events, st = stop->get_token(), ready] { watchNetwork(events, st, !ready); });
  return base::Ok();
}

void Backend::Stop() {
  std::unique_ptr<netWatcher> w;
  std::optional<std::stop_source> s;
  std::thread confirm, network;
  {
    // Only the handles are taken under the lock. Both threads lock mu to register again, so
    // joining them while holding it would deadlock. A second Stop finds the handles empty and has
    // nothing to join.
    std::lock_guard lock(mu);
    w = std::move(watcher);
    s = std::move(stop);
    stop.reset();
    confirm = std::move(confirmTask);
    network = std::move(networkTask);
  }
  if (s) s->request_stop();
  // Closed but not yet destroyed: the network task reads the watcher's channel until it is joined,
  // and w lives to the end of this function.
  if (w) w->Close();
  if (confirm.joinable()) confirm.join();
  if (network.joinable()) network.join();
  // With both threads gone, nothing can put a new responder in place after this shutdown.
  std::lock_guard lock(mu);
  advertising = false;
  fingerprint.clear();
  if (server) {
    server->Shutdown();
    server.reset();
  }
}

bool Backend::verifyOnce(const std::string& instance, int port_, std::stop_token st) {
  if (hooks.verifyAdvertised) return hooks.verifyAdvertised(st, verifyTimeout, instance, port_);
  return lookupSelf(st, verifyTimeout, instance, port_);
}

// Works in two phases: quick retries after the waits in confirmBackoff, then slow ones without a
// limit. attempt counts republishes, so the number of publishes is one more.
void Backend::confirmAdvertisement(std::stop_token st) {
  std::string instance;
  int p;
  {
    std::lock_guard lock(mu);
    instance = instanceName;
    p = port;
  }
  base::Clock& clock = *hooks.clock;
  int attempt = 0;
  for (;;) {
    if (verifyOnce(instance, p, st)) {
      if (attempt == 0) {
        base::log::Debug("mDNS advertisement confirmed: it answers queries", {{"instance", instance}});
      } else {
        base::log::Info("mDNS advertisement answers queries after being published again",
                        {{"publishes", attempt + 1}});
      }
      return;
    }
    // With three waits, the fourth failed lookup ends the quick phase.
    if (attempt >= int(confirmBackoff.size())) {
      base::log::Error("mDNS advertisement does not answer queries; clients cannot discover this server",
                       {{"instance", instance}, {"publishes", attempt + 1}});
      break;
    }
    base::log::Warn("mDNS advertisement does not answer queries, publishing it again",
                    {{"instance", instance}, {"attempt", attempt + 1}});
    if (!clock.Sleep(confirmBackoff[size_t(attempt)], st)) return;
    if (!republish()) return;
    attempt++;
  }
  // Left alone, an advertisement that never answered would stay silent for
  // as long as the server listens: publish it again now and then, and say
  // so once it answers.
  base::Duration delay = reconfirmDelay;
  for (;;) {
    if (!clock.Sleep(delay, st)) return;
    if (!republish()) return;
    attempt++;
    if (verifyOnce(instance, p, st)) {
      base::log::Info("mDNS advertisement answers queries after being published again",
                      {{"publishes", attempt + 1}});
      return;
    }
    // A lookup cut short by Stop also returns false and should not be logged as a silent
    // advertisement.
    if (st.stop_requested()) return;
    base::log::Debug("mDNS advertisement still does not answer queries",
                     {{"instance", instance}, {"publishes", attempt + 1}});
    // The waits run 60, 120, 240 and 480 seconds, then stay at 900, since 960 is over the maximum.
    delay = std::min(delay * 2, maxReconfirmDelay);
  }
}

bool Backend::republish() {
  std::lock_guard lock(mu);
  if (!advertising) return false;
  auto ifaces = selectInterfaces();
  if (!ifaces) {
    base::log::Warn("no suitable network interface to publish the mDNS advertisement again",
                    {{"error", ifaces.error()}});
    return false;
  }
  // The old responder goes first, so that two never hold the same instance name. The interfaces
  // were chosen before that, so having none leaves the old one running.
  if (server) {
    server->Shutdown();
    server.reset();
  }
  auto r = registerOn(*ifaces);
  if (!r) {
    // The advertisement stays wanted: the network task registers it again
    // after its quiet time, and again on any later change, instead of
    // leaving it off for the rest of the listening period.
    fingerprint.clear();
    base::log::Warn("could not publish the mDNS advertisement again", {{"error", r.error()}});
    retry.TrySend(Unit{});
    return false;
  }
  server = std::move(*r);
  // Brings the fingerprint up to date, so a network task already waiting for its deadline finds no
  // difference and does not register a second time.
  fingerprint = embedded::fingerprint(*ifaces, hooks.ifaceAddrs);
  return true;
}

void Backend::watchNetwork(base::Chan<Unit>* events, std::stop_token st, bool startArmed) {
  base::Clock& clock = *hooks.clock;
  bool pending = startArmed;
  base::SteadyTime deadline = clock.SteadyNow() + coalesceDelay;
  int retries = 0;
  int failures = 0;
  auto arm = [&](base::Duration d) {
    pending = true;
    deadline = clock.SteadyNow() + d;
  };
  for (;;) {
    std::optional<base::SteadyTime> until;
    // With nothing pending there is no deadline, and the wait ends only on a signal or on stop.
    if (pending) until = deadline;
    const int got = base::WaitAnyUntil({events, &retry}, st, &clock, until);
    if (st.stop_requested()) return;
    if (got == 0 || got == 1) {
      base::Chan<Unit>& ch = got == 0 ? *events : retry;
      if (!ch.TryRecv()) {
        // A closed channel would keep waking the wait, so the task ends here instead of spinning.
        if (ch.Closed()) return;
        continue;
      }
      // Later signals are consumed but do not move the deadline: signals at 0, 0.3 and 0.9 seconds
      // lead to one registration at 1 second.
      if (!pending) {
        arm(coalesceDelay);
        retries = 0;
      }
      continue;
    }
    pending = false;
    // Reached only when the deadline has passed. After eight kNotReady results in a row, the ninth
    // attempt is forced.
    switch (reregister(retries >= maxSettleRetries)) {
      case Outcome::kDone:
        retries = 0;
        failures = 0;
        break;
      case Outcome::kNotReady:
        retries++;
        arm(coalesceDelay);
        break;
      case Outcome::kFailed: {
        failures++;
        base::Duration d = coalesceDelay;
        // Repeated failures wait 1, 2, 4, 8, 16 and 32 seconds; the seventh reaches 64 and is cut
        // to 60. The bound in the loop also keeps the doubling from overflowing.
        for (int i = 1; i < failures && d < maxRegisterRetryDelay; i++) d *= 2;
        arm(std::min(d, maxRegisterRetryDelay));
        break;
      }
    }
  }
}

Backend::Outcome Backend::reregister(bool force) {
  auto ifaces = selectInterfaces();
  if (!ifaces) {
    base::log::Warn("no suitable network interface after network change, mDNS advertisement left as is",
                    {{"error", ifaces.error()}});
    return Outcome::kDone;
  }
  const std::string fp = embedded::fingerprint(*ifaces, hooks.ifaceAddrs);
  std::lock_guard lock(mu);
  // Compared under the lock, because a republish may just have registered for this same network
  // state.
  if (!advertising || fp == fingerprint) return Outcome::kDone;
  // Returns before the shutdown below, so the present responder keeps running while the network
  // settles.
  if (!force && !hooks.canCarryMDNS(*ifaces, hooks.ifaceAddrs)) return Outcome::kNotReady;
  if (server) {
    server->Shutdown();
    server.reset();
  }
  auto r = registerOn(*ifaces);
  if (!r) {
    // Tried again by the network task, and by any later change whatever its
    // interfaces: the server stays announced once registering works again.
    fingerprint.clear();
    base::log::Warn("mDNS re-registration after network change failed, server reachable but not discoverable",
                    {{"error", r.error()}});
    return Outcome::kFailed;
  }
  server = std::move(*r);
  fingerprint = fp;
  std::string names;
  for (const auto& i : *ifaces) {
    if (!names.empty()) names += ',';
    names += i.Name;
  }
  base::log::Info("mDNS advertisement followed a network change", {{"interfaces", names}});
  return Outcome::kDone;
}

}  // namespace kavrin::discovery::embedded
