// The USB transport of the device server: the monitor of the multiplexing
// service's events, one connect loop per attached device, and the life of one
// tunnel from the signed handshake to the device's teardown.
#include "server/internal/server/usb.h"

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/framing.h"
#include "server/internal/server/server.h"

namespace kavrin::server {

namespace {

constexpr std::string_view kUSBTransportName = "usb";
// The handshake refuses a key of any other length, because it later reads the public key from the
// second half, at offset 32.
constexpr size_t kServerKeySize = 64;

// usbmux's client as the monitor sees it.
class muxClient final : public usbMuxClient {
 public:
  explicit muxClient(std::unique_ptr<usbmux::Client> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  base::Result<void> Listen(const std::function<void(const usbmux::DeviceEvent&)>& handler) override {
    return c_->Listen(handler);
  }

 private:
  std::unique_ptr<usbmux::Client> c_;
};

// A tunnel as the registry holds it.
class usbTunnelConn final : public DeviceConn {
 public:
  explicit usbTunnelConn(std::shared_ptr<base::StreamConn> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<base::StreamConn> c_;
};

const base::Error errCanceled("context canceled");

// A handshake read's time limit, kept on the server's USB clock: once it
// passes, the blocked read ends as timed out. Leaving the scope ends the
// limit and clears the connection's read deadline.
class readLimit {
 public:
  // The callback holds the state and the connection through shared pointers, never this object, so
  // it may still run after the limit has left its scope.
  readLimit(base::Clock& clock, std::shared_ptr<base::StreamConn> conn, base::Duration d)
      : state_(std::make_shared<state>()), conn_(conn) {
    timer_ = clock.AfterFunc(d, [s = state_, conn = std::move(conn)] {
      std::lock_guard lock(s->mu);
      // A deadline of now has already passed, which ends the blocked read as timed out. The lock
      // is held across the call so that the destructor cannot clear the deadline between the check
      // and the set.
      if (!s->over) conn->SetReadDeadline(std::chrono::steady_clock::now());
    });
  }
  ~readLimit() {
    timer_->Stop();
    {
      // Covers a callback already under way when the timer is stopped. Either it has set its
      // deadline before this lock is taken, and the reset below clears it, or it finds `over` set
      // and leaves the connection alone.
      std::lock_guard lock(state_->mu);
      state_->over = true;
    }
    conn_->SetReadDeadline(std::nullopt);
  }
  readLimit(const readLimit&) = delete;
  readLimit& operator=(const readLimit&) = delete;

 private:
  struct state {
    std::mutex mu;
    bool over = false;  // guarded by mu
  };
  std::shared_ptr<state> state_;
  std::shared_ptr<base::StreamConn> conn_;
  base::TimerHandle timer_;
};

// One frame of the handshake, within usbAuthTimeout.
base::Result<base::Bytes> readHandshakeFrame(base::Clock& clock, const std::shared_ptr<base::StreamConn>& conn) {
  // Each call gets its own limit, so USB_HELLO and USB_AUTH have 5 s each. The limit ends on
  // return, which leaves the later read loop without a deadline.
  readLimit limit(clock, conn, usbAuthTimeout);
  return readOneFrame(*conn);
}

}  // namespace

base::Duration usbBackoff(int round) {
  if (round <= 0) return usbRetryInterval;
  base::Duration d = usbRetryInterval;
  for (int i = 1; i < round; i++) {
    // Checking before doubling caps the delay and ends the loop early, so a large round can't
    // overflow the duration. For round 5, d grows 2, 4, 8, 16; 16 s is more than half of 30 s, so
    // the result is 30 s. Round 4 stops at 16 s.
    if (d > usbMaxBackoff / 2) return usbMaxBackoff;
    d *= 2;
  }
  return d > usbMaxBackoff ? usbMaxBackoff : d;
}

base::Result<std::unique_ptr<usbMuxClient>> dialUSBMux() {
  auto c = usbmux::Client::Dial();
  if (!c) return base::Fail(c.error());
  return std::make_unique<muxClient>(std::move(*c));
}

base::Result<std::shared_ptr<base::StreamConn>> dialUSBTunnel(uint64_t muxDeviceID, std::stop_token stop) {
  auto c = usbmux::Client::Dial();
  if (!c) return base::Fail(base::Wrap("usbmux dial", c.error()));
  usbmux::Client& client = **c;
  // The lambda bounds the life of the stop callback. Its destructor waits for a callback running
  // on another thread, so `client` is not touched by a stop once Connect's result is in hand. A
  // stop requested earlier closes the client as soon as the callback is registered.
  auto tunnel = [&] {
    // Closing the client ends its wait for the answer.
    std::stop_callback withdraw(stop, [&client] { client.Close(); });
    return client.Connect(muxDeviceID, usbConnectPort);
  }();
  // A stop wins even over a tunnel that was opened. Since a stop is never taken back, the last
  // return in this block is reached only when Connect failed, so reading its error is valid.
  if (!tunnel || stop.stop_requested()) {
    client.Close();
    if (stop.stop_requested()) return base::Fail(errCanceled);
    return base::Fail(tunnel.error());
  }
  return std::move(*tunnel);
}

// ---- The monitor ----

void Server::startUSBMonitor(Period& p, std::stop_token ctx) {
  // Counts the listens in a row that ended early, and sets the backoff between them.
  int round = 0;
  for (;;) {
    auto client = dialUsbmuxd(ctx);
    // Dialing gives up only when the period ends or the wait for the socket fails. Either way the
    // monitor is over for this period; there is no later retry.
    if (!client) {
      if (!ctx.stop_requested()) base::log::Info("USB support unavailable", {{"reason", client.error()}});
      return;
    }
    // Shared so that the stop callback below can hold the client too.
    std::shared_ptr<usbMuxClient> c = std::move(*client);
    base::Result<void> listened;
    base::SteadyTime began;
    {
      // Closing the client is what unblocks Listen when the period ends.
      std::stop_callback closeOnCancel(ctx, [c] { c->Close(); });
      base::log::Info("USB support enabled");
      began = usbClock->SteadyNow();
      listened = c->Listen([&](const usbmux::DeviceEvent& e) { onUSBEvent(p, ctx, e); });
    }
    c->Close();
    if (ctx.stop_requested()) return;

    // Listen may also return without an error, so that case needs a text of its own.
    base::log::Warn("usbmuxd listener lost, reconnecting",
                    {{"error", listened ? base::Error("listen ended") : listened.error()}});
    {
      std::lock_guard lock(usbMu_);
      // Attach and detach events are missed while no listener runs, so nothing known about devices
      // is kept. The Attached events of the next listener start new loops.
      usbDeviceIDs_.clear();
      for (auto& [udid, stop] : usbLoops_) stop->request_stop();
      usbLoops_.clear();
    }
    // Runs after the loops are stopped: one whose tunnel arrives late then sees its stop under
    // usbMu_ and closes the tunnel itself instead of recording it after this sweep. It also has to
    // run outside the block above, as it takes usbMu_ itself.
    closeAllUSBConnections();

    // A listen that lasted 2 s or more starts the count over at 1, for a 2 s delay. Three short
    // ones in a row wait 2, 4 and 8 s.
    round = usbClock->SteadyNow() - began >= usbShortListen ? 1 : round + 1;
    base::Duration delay = usbBackoff(round);
    base::log::Info("USB: retrying usbmuxd listener", {{"delay", delay}});
    if (!usbClock->Sleep(delay, ctx)) return;
  }
}

base::Result<std::unique_ptr<usbMuxClient>> Server::dialUsbmuxd(std::stop_token ctx) {
  bool logged = false;
  for (;;) {
    auto c = usbDialFunc();
    if (c) return c;
    if (!logged) {
      base::log::Info("USB: waiting for usbmuxd (plug in an iOS device to activate)");
      logged = true;
    }
    if (auto probe = usbmux::WaitForSocket(ctx); !probe) return base::Fail(probe.error());
    // Once the socket is there, the service gets five dials, each after a 200 ms pause, so about a
    // second. If all fail, the outer loop dials once more and goes back to waiting for the socket.
    for (int i = 0; i < usbDialRetries; i++) {
      if (!usbClock->Sleep(usbDialPause, ctx)) return base::Fail(errCanceled);
      c = usbDialFunc();
      if (c) return c;
    }
  }
}

void Server::onUSBEvent(Period& p, std::stop_token ctx, const usbmux::DeviceEvent& e) {
  if (e.Type == "Attached") {
    if (e.ConnType != "USB") {
      base::log::Debug("ignoring non-USB device", {{"udid", e.SerialNumber}, {"type", e.ConnType}});
      return;
    }
    base::log::Info("USB device attached", {{"udid", e.SerialNumber}, {"mux_id", e.DeviceID}});
    spawnUSBConnectLoop(p, ctx, e.SerialNumber, e.DeviceID);
    return;
  }
  if (e.Type != "Detached") return;
  base::log::Info("USB device detached", {{"mux_id", e.DeviceID}});
  std::optional<std::string> found;
  {
    std::lock_guard lock(usbMu_);
    // A detach is matched by the multiplexer's number, so the udid has to be searched for. A
    // re-attach overwrites the number, so a late detach for the old one finds nothing and leaves
    // the new loop running.
    for (const auto& [udid, number] : usbDeviceIDs_) {
      if (number == e.DeviceID) {
        found = udid;
        break;
      }
    }
    if (found) {
      usbDeviceIDs_.erase(*found);
      if (auto it = usbLoops_.find(*found); it != usbLoops_.end()) {
        it->second->request_stop();
        usbLoops_.erase(it);
      }
    }
  }
  // Called after the lock is released, because it takes usbMu_ again, and after the stop, so that
  // the loop does not reconnect once its tunnel closes.
  if (found) closeUSBConnection(*found);
}

// ---- Connect loops ----

void Server::spawnUSBConnectLoop(Period& p, std::stop_token ctx, const std::string& udid,
                                 uint64_t muxDeviceID) {
  // Besides stopping the loop, the pointer identifies it: a loop erases its entry in usbLoops_
  // only while the entry still holds this same source.
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(usbMu_);
    // A repeated attach replaces the running loop. request_stop runs the registered callbacks on
    // this thread with usbMu_ held, so no callback on a loop's token may take that mutex.
    if (auto it = usbLoops_.find(udid); it != usbLoops_.end()) it->second->request_stop();
    usbLoops_[udid] = stop;
    usbDeviceIDs_[udid] = muxDeviceID;
  }
  // Counted before the task starts, so the loop's own decrement can't come first. If no task
  // starts, the code after spawn undoes both the count and the registration.
  usbLoopsLive_++;
  const bool started = spawn(p, [this, ctx, udid, muxDeviceID, stop] {
    {
      // One token for both ends: the period and this loop's own stop.
      std::stop_callback link(ctx, [stop] { stop->request_stop(); });
      connectUSBDevice(ctx, udid, muxDeviceID, stop->get_token());
    }
    {
      std::lock_guard lock(usbMu_);
      if (auto it = usbLoops_.find(udid); it != usbLoops_.end() && it->second == stop) usbLoops_.erase(it);
    }
    usbLoopsLive_--;
  });
  if (started) return;
  std::lock_guard lock(usbMu_);
  if (auto it = usbLoops_.find(udid); it != usbLoops_.end() && it->second == stop) usbLoops_.erase(it);
  usbLoopsLive_--;
}

void Server::connectUSBDevice(std::stop_token ctx, const std::string& udid, uint64_t muxDeviceID,
                              std::stop_token stop) {
  // Counts the failed calls of tryUSBConnect in a row, each worth up to three attempts. If every
  // attempt fails at once, they fall at 0, 2 and 4 s, then after a 2 s backoff at 6, 8 and 10 s,
  // and the next round follows 4 s later.
  int round = 0;
  for (;;) {
    auto conn = tryUSBConnect(udid, muxDeviceID, stop);
    if (conn) {
      base::log::Info("USB tunnel established", {{"udid", udid}});
      bool stopped;
      {
        // A detach stops the loop under this lock and then closes what it
        // finds recorded: a tunnel that came back after the stop is closed here.
        std::lock_guard lock(usbMu_);
        stopped = stop.stop_requested();
        // Recorded before the handshake, so that a detach can close the tunnel while the handshake
        // is still waiting for the device.
        if (!stopped) usbConns_[udid] = usbDeviceConn{conn, ""};
      }
      if (stopped) {
        conn->Close();
        return;
      }
      base::SteadyTime began = usbClock->SteadyNow();
      // Blocks for the tunnel's whole life, handshake and teardown included.
      handleUSBConnection(ctx, conn);
      {
        // A newer loop of the same udid may have recorded its own tunnel meanwhile.
        std::lock_guard lock(usbMu_);
        if (auto it = usbConns_.find(udid); it != usbConns_.end() && it->second.conn == conn)
          usbConns_.erase(it);
      }
      if (stop.stop_requested()) return;
      // The time includes the handshake. A tunnel that ends within 2 s, such as one refused at
      // once, costs a fixed pause and leaves `round` as it was; a longer one clears the count and
      // reconnects without a pause.
      if (usbClock->SteadyNow() - began < usbShortSession) {
        base::log::Info("USB connection died quickly, waiting before reconnect", {{"udid", udid}});
        if (!usbClock->Sleep(usbRetryInterval, stop)) return;
      } else {
        round = 0;
      }
      base::log::Info("USB connection lost, reconnecting", {{"udid", udid}});
      continue;
    }
    if (stop.stop_requested()) return;
    round++;
    base::Duration delay = usbBackoff(round);
    base::log::Info("USB connect failed, retrying", {{"udid", udid}, {"delay", delay}});
    if (!usbClock->Sleep(delay, stop)) return;
  }
}

std::shared_ptr<base::StreamConn> Server::tryUSBConnect(const std::string& udid, uint64_t muxDeviceID,
                                                        std::stop_token stop) {
  // A null result means either a stop or three failures; the caller tells them apart by checking
  // the token.
  for (int attempt = 1; attempt <= usbMaxRetries; attempt++) {
    if (stop.stop_requested()) return nullptr;
    if (attempt > 1 && !usbClock->Sleep(usbRetryInterval, stop)) return nullptr;
    auto conn = usbConnectFunc(muxDeviceID, stop);
    if (stop.stop_requested()) {
      // Detached or re-attached while the request was out, or the end of
      // listening: whatever came back is not this loop's any more.
      if (conn) (*conn)->Close();
      return nullptr;
    }
    if (conn) return *conn;
    base::log::Warn("USB connect failed", {{"udid", udid}, {"attempt", attempt}, {"error", conn.error()}});
  }
  base::log::Warn("USB connect failed after retries", {{"udid", udid}});
  return nullptr;
}

void Server::closeUSBConnection(const std::string& udid) {
  std::optional<usbDeviceConn> c;
  {
    std::lock_guard lock(usbMu_);
    if (auto it = usbConns_.find(udid); it != usbConns_.end()) {
      // The entry is taken out under the lock and closed outside it, so a slow Close does not hold
      // up the other users of usbMu_. The loop serving this tunnel copes with finding its entry
      // gone.
      c = std::move(it->second);
      usbConns_.erase(it);
    }
  }
  if (!c) return;
  base::log::Info("closing USB connection", {{"udid", udid}, {"device_id", c->deviceID}});
  c->conn->Close();
}

void Server::closeAllUSBConnections() {
  std::map<std::string, usbDeviceConn> all;
  {
    std::lock_guard lock(usbMu_);
    all.swap(usbConns_);
  }
  for (auto& [udid, c] : all) {
    base::log::Info("closing USB connection", {{"udid", udid}, {"device_id", c.deviceID}});
    c.conn->Close();
  }
}

// ---- One tunnel ----

void Server::handleUSBConnection(std::stop_token ctx, const std::shared_ptr<base::StreamConn>& conn) {
  // The end of the period closes a tunnel at any step, the handshake included.
  std::stop_callback closeOnCancel(ctx, [conn] { conn->Close(); });
  conn->SetNoDelay();
  auto hs = usbHandshake(conn);
  if (!hs) {
    conn->Close();
    return;
  }
  auto [deviceID, writer] = std::move(*hs);
  {
    std::lock_guard lock(usbMu_);
    // Searched by connection, since the udid is not passed in. If a detach has already taken the
    // entry, nothing is written.
    for (auto& [udid, c] : usbConns_) {
      if (c.conn == conn) {
        c.deviceID = deviceID;
        break;
      }
    }
  }
  // From here `gen` stands for this connection when asking the tracker whether it is still the
  // current one, while `record` goes along with every use of the device's session.
  auto bound = tracker_.BindUSB(deviceID, std::make_shared<usbTunnelConn>(conn), writer);
  releaseSupersededConnection(bound.replaced);

  // The session use ends with this statement, so it is not held during the callback and the writes
  // below. When the use is refused, the pen state is left alone.
  if (sessionUse use(*this, deviceID, bound.record); use) resetPenState(deviceID);
  if (events_.OnDeviceConnected) events_.OnDeviceConnected(deviceID);
  sendServerCaps(*writer);
  sendActiveWindowOnConnect(deviceID);

  std::shared_ptr<DeviceWriter> w = writer;
  framedReadLoop(*conn, [&](base::Bytes msg) {
    // Checked before each dispatch: once a newer connection has taken over the device, the message
    // just read is dropped and the loop ends.
    if (!tracker_.NoteDatagram(deviceID, bound.gen)) {
      base::log::Info("connection superseded, ending read loop",
                      {{"transport", kUSBTransportName}, {"device", deviceID}});
      return false;
    }
    dispatchAs(w, deviceID, bound.record, msg);
    return true;
  });

  // A superseded connection must not tear down the session its successor is using, so teardown
  // runs only if this one was still current and has now been removed.
  auto rm = tracker_.RemoveIfCurrent(deviceID, bound.gen);
  if (rm.removed) teardownDevice(deviceID, rm.record, rm.lastSeen);
  conn->Close();
}

// Reads USB_HELLO, answers with a signed challenge, checks the device's signature in USB_AUTH and
// confirms with USB_AUTH_OK. Each failure is logged here and gives nullopt; closing the connection
// is left to the caller.
std::optional<std::pair<std::string, std::shared_ptr<FramedWriter>>> Server::usbHandshake(
    const std::shared_ptr<base::StreamConn>& conn) {
  base::ByteView serverKey = config_.ServerKey();
  if (serverKey.size() != kServerKeySize) {
    base::log::Error("USB handshake without a server identity key", {{"transport", kUSBTransportName}});
    return std::nullopt;
  }

  auto helloMsg = readHandshakeFrame(*usbClock, conn);
  if (!helloMsg) {
    base::log::Warn("USB_HELLO read error", {{"transport", kUSBTransportName}, {"error", helloMsg.error()}});
    return std::nullopt;
  }
  auto helloCmd = protocol::Parse(*helloMsg);
  if (!helloCmd) {
    base::log::Warn("USB_HELLO parse error", {{"transport", kUSBTransportName}, {"error", helloCmd.error()}});
    return std::nullopt;
  }
  // Points into `helloCmd`, which has to outlive it: the device's nonce is used for the server's
  // signature and again for the client transcript.
  const auto* hello = std::get_if<protocol::USBHelloCmd>(&*helloCmd);
  if (!hello) {
    base::log::Warn("USB expected USB_HELLO, got unexpected opcode",
                    {{"transport", kUSBTransportName}, {"opcode", base::Hex02(protocol::Opcode(*helloCmd))}});
    return std::nullopt;
  }
  if (hello->Version != protocol::CurrentProtocolVersion) {
    base::log::Warn("USB protocol version mismatch", {{"transport", kUSBTransportName},
                                                      {"got", unsigned(hello->Version)},
                                                      {"want", unsigned(protocol::CurrentProtocolVersion)}});
    return std::nullopt;
  }

  // New for each handshake and part of both transcripts, so a signature recorded in an earlier
  // handshake does not verify in this one.
  std::array<uint8_t, protocol::USBNonceSize> serverNonce{};
  if (auto r = keyexchange::RandomBytes(serverNonce); !r) {
    base::log::Error("USB failed to generate server nonce",
                     {{"transport", kUSBTransportName}, {"error", r.error()}});
    return std::nullopt;
  }
  auto sig = keyexchange::Ed25519Sign(serverKey, protocol::USBServerTranscript(hello->Nonce, serverNonce));
  // The length must be checked before the fixed-size span below is built, as a span of the wrong
  // length is undefined behavior.
  if (!sig || sig->size() != protocol::USBSigSize) {
    base::log::Error("USB failed to sign USB_CHALLENGE", {{"transport", kUSBTransportName}});
    return std::nullopt;
  }
  auto writer = std::make_shared<FramedWriter>(conn);
  if (auto r = writer->Write(protocol::EncodeUSBChallenge(
          serverNonce, std::span<const uint8_t, protocol::USBSigSize>(sig->data(), protocol::USBSigSize)));
      !r) {
    base::log::Warn("USB failed to send USB_CHALLENGE",
                    {{"transport", kUSBTransportName}, {"error", r.error()}});
    return std::nullopt;
  }

  auto authMsg = readHandshakeFrame(*usbClock, conn);
  if (!authMsg) {
    base::log::Warn("USB_AUTH read error", {{"transport", kUSBTransportName}, {"error", authMsg.error()}});
    return std::nullopt;
  }
  auto authCmd = protocol::Parse(*authMsg);
  if (!authCmd) {
    base::log::Warn("USB_AUTH parse error", {{"transport", kUSBTransportName}, {"error", authCmd.error()}});
    return std::nullopt;
  }
  const auto* auth = std::get_if<protocol::USBAuthCmd>(&*authCmd);
  if (!auth) {
    base::log::Warn("USB expected USB_AUTH, got unexpected opcode",
                    {{"transport", kUSBTransportName}, {"opcode", base::Hex02(protocol::Opcode(*authCmd))}});
    return std::nullopt;
  }

  // The encoded form is the key into the configuration and, once returned, the device's name in
  // the tracker and the sessions.
  std::string deviceID = base::Base64URLEncode(auth->DeviceID);
  auto dev = config_.GetDevice(deviceID);
  if (!dev || dev->PublicKey.empty()) {
    base::log::Warn("USB unknown device_id", {{"transport", kUSBTransportName}, {"device", deviceID}});
    return std::nullopt;
  }
  auto devKey = config::DecodeDeviceKey(dev->PublicKey);
  if (!devKey) {
    base::log::Warn("USB device has an unusable public key",
                    {{"transport", kUSBTransportName}, {"device", deviceID}, {"error", devKey.error()}});
    return std::nullopt;
  }
  // Must match byte for byte what the device signed. It binds the signature to both nonces, the
  // claimed device ID and this server's public key, so one made for another server's key fails.
  auto transcript = protocol::USBClientTranscript(hello->Nonce, serverNonce, auth->DeviceID,
                                                  std::span<const uint8_t, protocol::USBPublicKeySize>(
                                                      serverKey.data() + 32, protocol::USBPublicKeySize));
  if (!keyexchange::Ed25519Verify(*devKey, transcript, auth->Signature)) {
    base::log::Warn("USB auth signature rejected", {{"transport", kUSBTransportName}, {"device", deviceID}});
    return std::nullopt;
  }

  // Sent only after the signature has verified. If the write fails, the handshake fails too, and
  // the device is never bound in the tracker.
  if (auto r = writer->Write(protocol::EncodeUSBAuthOK()); !r) {
    base::log::Error("USB failed to send USB_AUTH_OK",
                     {{"transport", kUSBTransportName}, {"error", r.error()}});
    return std::nullopt;
  }
  base::log::Info("USB device authenticated", {{"transport", kUSBTransportName}, {"device_id", deviceID}});
  return std::make_pair(deviceID, writer);
}

}  // namespace kavrin::server
