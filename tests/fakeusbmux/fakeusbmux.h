// A fake USB multiplexing service for tests: it listens on a Unix socket,
// speaks the service's protocol (16-byte little-endian headers, XML
// property-list bodies), announces the devices a test attaches to every
// subscriber, and answers Connect by handing the test the service's end of
// the connection: from then on that connection is the tunnel, and a
// simulated device on it talks to the server directly.
//
// Safe for concurrent use; the test thread attaches, detaches and drops
// subscribers while the service's threads serve the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/stream.h"

namespace kavrin::fakeusbmux {

struct Tunnel {
  uint64_t deviceID = 0;
  uint16_t port = 0;  // as the device sees it (the request's bytes swapped back)
  std::shared_ptr<base::StreamConn> conn;
};

class Service {
 public:
  // Listens where the platform's service does: on Linux a Unix socket in a
  // fresh temporary folder, on Windows a loopback TCP port.
  static base::Result<std::unique_ptr<Service>> Start();
  ~Service();

  // The value for USBMUXD_SOCKET_ADDRESS.
  std::string Address() const { return address_; }

  // Announces a device now and to every later subscriber.
  void Attach(uint64_t deviceID, const std::string& udid, const std::string& connType = "USB");
  void Detach(uint64_t deviceID);
  // Closes every subscription (the client sees its listener lost).
  void DropSubscribers();
  // Sends raw bytes to every subscriber (for broken messages).
  void SendToSubscribers(base::ByteView bytes);

  // Result codes of the next replies (0: success).
  std::atomic<uint64_t> listenResult{0};
  std::atomic<uint64_t> connectResult{0};
  // A device number whose Connect requests get no answer at all: the
  // service keeps such a connection open until the client closes it.
  std::atomic<uint64_t> unansweredConnects{0};

  // The next tunnel a Connect opened; kTimeout after `timeout` of real time.
  base::Result<Tunnel> NextTunnel(base::Duration timeout = std::chrono::seconds(5));

  int Subscriptions() const { return subscriptions_.load(); }
  int ConnectRequests() const { return connects_.load(); }
  // Unanswered Connect requests whose connection has ended: closed by the
  // client (or by Close).
  int WithdrawnConnects() const { return withdrawn_.load(); }
  // Subscribers connected right now.
  size_t LiveSubscribers() const;

  void Close();

 private:
  Service() = default;
  void acceptLoop();
  void serve(std::shared_ptr<base::StreamConn> c);
  bool reply(base::StreamConn& c, uint32_t tag, uint64_t number);
  void sendTo(base::StreamConn& c, base::ByteView msg);

  std::string dir_, address_;
  std::unique_ptr<base::StreamListener> listener_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::map<uint64_t, std::pair<std::string, std::string>> devices_;  // guarded by mu_: number -> udid, type
  std::vector<std::shared_ptr<base::StreamConn>> subscribers_;       // guarded by mu_
  std::vector<std::shared_ptr<base::StreamConn>> conns_;             // guarded by mu_: every accepted one
  std::vector<std::thread> workers_;                                 // guarded by mu_
  bool closed_ = false;                                              // guarded by mu_

  std::atomic<int> subscriptions_{0};
  std::atomic<int> connects_{0};
  std::atomic<int> withdrawn_{0};
  base::Chan<Tunnel> tunnels_{64};
};

// A property-list message as the service sends it; `dict` is the XML of the
// dictionary's contents.
base::Bytes Message(uint32_t tag, const std::string& dictXML);
// A header announcing `bodyLength` bytes, with no body behind it.
base::Bytes BareHeader(uint32_t bodyLength);

}  // namespace kavrin::fakeusbmux
