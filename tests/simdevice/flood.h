// A flood of the server's port from many loopback source networks, as an
// attacker on the local network might send it: HELLOs for unknown devices,
// HELLOs with a paired device's identity and a made-up token, well-formed
// DTLS ClientHellos that each leave a handshake pending, and random junk.
// Loopback only: every source is a 127.x.y.z address of this machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <stop_token>
#include <thread>

#include "base/net.h"

namespace kavrin::simdevice {

struct FloodOptions {
  base::NetAddr server;   // a loopback address
  std::string deviceID;   // the paired device whose identity some HELLOs carry
  int networks = 200;     // source /24 networks, 127.100.n.1
  int perSecond = 10000;  // datagrams per second, all sources together
  int maxSeconds = 60;    // the flood ends by itself after this long
};

class Flood {
 public:
  // Binds the sources and starts sending on a thread of its own.
  static base::Result<std::unique_ptr<Flood>> Start(const FloodOptions& opts);
  ~Flood();
  void Stop();
  int64_t Sent() const { return sent_.load(); }
  // Whether it is still sending: it has neither been stopped nor run its time.
  bool Running() const { return running_.load(); }

 private:
  Flood() = default;
  void run(std::stop_token st, FloodOptions opts);

  std::vector<std::unique_ptr<base::UDPConn>> sources_;
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> running_{true};
  std::jthread thread_;
};

// A DTLS 1.2 ClientHello offering the PSK suite alone, with a random
// client random: enough for a server without cookies to answer and wait.
base::Bytes FakeClientHello(uint64_t seed);

}  // namespace kavrin::simdevice
