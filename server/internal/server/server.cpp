#include "server/internal/server/server.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/dtls/dtls.h"
#include "server/internal/keyexchange/serve.h"
#include "server/internal/streamer/frame_source.h"

namespace kavrin::server {

namespace {

using base::log::Attr;

constexpr std::string_view kTransport = "dtls";
constexpr int kMaxPort = 65535;

// A DTLS session as the registry holds it: the connection and its writer.
class dtlsDeviceConn final : public DeviceConn, public DeviceWriter {
 public:
  explicit dtlsDeviceConn(std::shared_ptr<dtls::Session> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }
  base::Result<size_t> Write(base::ByteView m) override { return s_->Write(m); }

 private:
  std::shared_ptr<dtls::Session> s_;
};

}  // namespace

base::Duration handshakeTimeout() {
  int64_t ns = handshakeTimeoutNS.load();
  return ns != 0 ? base::Duration(ns) : defaultHandshakeTimeout;
}

base::Duration deviceIdleTimeout() {
  int64_t ns = deviceIdleTimeoutNS.load();
  return ns != 0 ? base::Duration(ns) : defaultDeviceIdleTimeout;
}

// One listening period: its cancellation, its counted tasks and what it opened.
struct Server::Period {
  std::stop_source stop;
  base::WaitGroup wg;
  base::ThreadSet threads;   // the tasks' threads; joined once wg is back to zero
  base::Chan<char> done{1};  // closed when the period has ended
  std::shared_ptr<MuxListener> mux;
  std::shared_ptr<PacketListenerAdapter> adapter;
  std::shared_ptr<dtls::Context> dtlsCtx;
  base::NetAddr local;
  // Connection tasks waiting to accept a session (or about to).
  std::atomic<int> spares{0};

  // A waiting task has taken a session: true when it was the last one
  // waiting and must start the task that takes its place (its count passes
  // to that one).
  bool tookSession() {
    int n = spares.load();
    while (n > 1 && !spares.compare_exchange_weak(n, n - 1)) {
    }
    return n <= 1;
  }
  // A task's connection has ended: true when it has counted itself as
  // waiting again, false when `target` wait already and it is to end. Each
  // is one step on the count: a task that counted itself in and then out
  // again let the last waiting task see another waiting, take a session
  // without starting one, and leave none to accept the next.
  bool backToWait(int target) {
    int n = spares.load();
    while (n < target && !spares.compare_exchange_weak(n, n + 1)) {
    }
    return n < target;
  }
};

base::Result<std::unique_ptr<Server>> Server::New(config::Manager& cfg, std::shared_ptr<input::Backend> input,
                                                  std::shared_ptr<screen::Backend> screen,
                                                  std::shared_ptr<window::Backend> window,
                                                  EventCallbacks events) {
  std::unique_ptr<Server> s(new Server(cfg, std::move(input), std::move(window), std::move(events)));
  s->screen_ = std::move(screen);
  s->sessionStore_ = keyexchange::NewSessionStore(s->clock_);
  auto challenges = keyexchange::NewChallengeStore(s->clock_);
  if (!challenges) return base::Fail(base::Wrap("create challenge store", challenges.error()));
  s->challenges_ = std::move(*challenges);
  s->kexHandler_ = keyexchange::NewHandler(cfg, *s->sessionStore_, *s->challenges_, s->clock_);
  s->kexLimiter_ = keyexchange::NewRateLimiter(keyexchange::kexSourceBurst, keyexchange::kexSourceRate,
                                               keyexchange::kexSourceStaleAfter, s->clock_);
  s->kexCeiling_ =
      keyexchange::NewAggregateLimiter(keyexchange::kexCeilingBurst, keyexchange::kexCeilingBurst, s->clock_);
  return s;
}

Server::Server(config::Manager& cfg, std::shared_ptr<input::Backend> input,
               std::shared_ptr<window::Backend> window, EventCallbacks events)
    : config_(cfg),
      input_(std::move(input)),
      tracker_(clock_),
      events_(std::move(events)),
      window_(std::move(window)) {}

Server::~Server() {
  StopListening();
  Close();
  serveTasks_.JoinAll();
}

base::NetAddr Server::LocalAddr() const {
  std::lock_guard lock(mu_);
  return period_ ? period_->local : base::NetAddr();
}

base::Result<void> Server::StartListening(int port) {
  auto p = start(port);
  if (!p) return base::Fail(p.error());
  return base::Ok();
}

base::Result<std::shared_ptr<Server::Period>> Server::start(int port) {
  auto p = std::make_shared<Period>();
  {
    std::lock_guard lock(mu_);
    if (listening_ || closed_) {
      base::log::Warn("Listen called while the previous one is still shutting down, refusing");
      return base::Fail(ErrAlreadyListening);
    }
    listening_ = true;
    period_ = p;
  }
  // The previous period's serve task has finished (listening_ was clear):
  // joined, its period and socket are gone before this one binds the port.
  // Only this start runs the set's threads now.
  serveTasks_.JoinAll();

  auto release = [this, p] {
    {
      std::lock_guard lock(mu_);
      listening_ = false;
    }
    p->done.Close();
  };

  if (port < 0 || port > kMaxPort) {
    release();
    return base::Fail(base::Errorf("listen UDP: invalid port {} (the port must be 1 to {})", port, kMaxPort));
  }
  auto sock = base::UDPConn::Listen(uint16_t(port));
  if (!sock) {
    release();
    return base::Fail(sock.error());  // already "listen UDP: ..."
  }
  base::NetAddr local = (*sock)->LocalAddr();

  auto priority = keyexchange::kexPriority(kexHandler_->Tokens(), kexHandler_->TokenVouchedSources());
  // A device that has just spent a hello token goes ahead of a flood on the
  // DTLS side too.
  VouchTest vouched = [&vouch = kexHandler_->TokenVouchedSources()](const base::NetAddr& from) {
    return vouch.Vouched(from);
  };
  auto mux = std::make_shared<MuxListener>(
      std::move(*sock), priority, base::Clock::Real(),
      [vouched](base::ByteView, const base::NetAddr& from) { return vouched(from); });
  auto routed = PacketListenerAdapter::New(mux->DTLSLane(), base::Clock::Real(), 0, 0, vouched);
  if (!routed) {
    // Logged where it failed.
    mux->Close();
    release();
    return base::Fail(base::Wrap("listen", routed.error()));
  }
  auto adapter = std::move(*routed);

  auto ctx = dtls::Context::Server([this](std::string_view id) { return pskCallback(id); });
  if (!ctx) {
    mux->Close();
    adapter->Close();
    release();
    return base::Fail(base::Wrap("create DTLS listener", ctx.error()));
  }
  {
    // Close and LocalAddr read these from other tasks.
    std::lock_guard lock(mu_);
    p->local = local;
    p->mux = mux;
    p->adapter = adapter;
    p->dtlsCtx = *ctx;
  }

  // Without the task that receives the port's datagrams, or the one that
  // answers key exchanges, no device could connect: the period ends at once
  // and the start fails rather than saying it listens.
  const bool receives = spawn(*p, [p] { p->mux->Run(); });
  const bool exchanges = spawn(*p, [this, p, priority] {
    keyexchange::handleKeyExchange(p->mux->KEXConn(), *kexHandler_, *kexLimiter_, *kexCeiling_, priority);
  });
  // A period that cannot go on ends here, its tasks with it, and the start
  // fails.
  auto endNow = [&] {
    p->stop.request_stop();
    serve(p);
    release();
  };
  if (!receives || !exchanges) {
    base::log::Error("DTLS listening ended at once: no thread to receive datagrams or exchange keys");
    endNow();
    return base::Fail(base::Error::WithCause(
        fmt::format("listen: no thread to {} on the port", receives ? "exchange keys" : "receive"),
        base::ErrNoThread));
  }
  // As many waiting connection tasks as devices may be connected, each
  // counted once it has its thread: one counted before its start failed
  // could let a task that took a session meanwhile see one more waiting
  // than there is and start none in its place, leaving nobody to accept
  // the next device. A task that takes a session before it is counted
  // starts its replacement, which the count here then stands for.
  const int tasks = connectionTasks();
  for (int i = 0; i < tasks; i++) {
    if (spawn(*p, [this, p] { acceptLoop(p); })) p->spares++;
  }
  (void)spawn(*p, [this, p] { startUSBMonitor(*p, p->stop.get_token()); });

  base::log::Info("DTLS listening", {{"addr", p->local.String()}});

  try {
    serveTasks_.Start([this, p, release] {
      serve(p);
      release();
    });
  } catch (const std::system_error& err) {
    // Nothing would wait for the period's end.
    base::log::Error("DTLS listening ended at once: no thread to serve it", {{"error", err.what()}});
    endNow();
    return base::Fail(base::Error::WithCause(
        fmt::format("listen: no thread to serve the port: {}", err.what()), base::ErrNoThread));
  }
  return p;
}

// Runs `task` on a thread of its own, counted in the period's wait group. The
// serve task waits for the group, then joins the threads; the task and what
// it holds are gone before Done. False when no thread could be made: the task
// never runs and is not counted.
bool Server::spawn(Period& p, std::function<void()> task) { return p.threads.Start(std::move(task), p.wg); }

void Server::serve(std::shared_ptr<Period> p) {
  {
    base::Chan<char> never{1};
    std::stop_callback wake(p->stop.get_token(), [&] { never.Close(); });
    char c;
    never.Recv(c);
  }
  p->mux->Close();
  p->adapter->Close();
  for (const auto& d : tracker_.Snapshot()) {
    auto rm = tracker_.Remove(d.DeviceID);
    if (!rm.removed) continue;
    if (rm.conn) rm.conn->Close();
    teardownDevice(d.DeviceID, rm.record, rm.lastSeen);
  }
  updateWindowWatcher();
  p->wg.Wait();
  p->threads.JoinAll();
}

void Server::StopListening() {
  std::shared_ptr<Period> p;
  {
    std::lock_guard lock(mu_);
    p = period_;
  }
  if (!p) return;
  p->stop.request_stop();
  char c;
  p->done.Recv(c);
}

base::Result<void> Server::Close() {
  std::shared_ptr<Period> p;
  std::shared_ptr<MuxListener> mux;
  std::shared_ptr<PacketListenerAdapter> adapter;
  std::shared_ptr<streamer::FrameSource> source;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    p = period_;
    if (p) {
      mux = p->mux;
      adapter = p->adapter;
    }
    source = std::move(frameSource_);
    frameSource_.reset();
  }
  if (p) p->stop.request_stop();
  // Its capture task must not outlive the server.
  if (source) source->Stop();
  if (mux) mux->Close();
  if (adapter) adapter->Close();
  closeAllUSBConnections();
  if (sessionStore_) sessionStore_->Stop();
  if (kexLimiter_) kexLimiter_->Stop();
  if (window_) (void)window_->Close();
  return base::Ok();
}

int Server::connectionTasks() const {
  return std::clamp(config_.Get().MaxConnections, 1, config::MaxConnectionsCap);
}

int Server::waitingConnectionTasks() const {
  std::lock_guard lock(mu_);
  return period_ ? period_->spares.load() : 0;
}

// A connection task: it waits to accept a session, and the task that
// accepts one runs its connection. The last one waiting to accept starts
// another first, so one always waits; a task whose connection has ended
// waits again while fewer wait than devices may be connected now (a limit
// changed while listening is followed as connections end), else it ends.
// Starting a task once a session is accepted put a thread's start
// (milliseconds on a busy machine) and one more wake-up into every connect,
// and its end a release of the thread's stack. A session wakes one of the
// waiting tasks, not all.
void Server::acceptLoop(std::shared_ptr<Period> p) {
  auto st = p->stop.get_token();
  for (;;) {
    auto r = p->adapter->Accept(st);
    if (!r) {
      if (st.stop_requested() || base::Is(r.error(), base::ErrClosed)) return;
      base::log::Warn("DTLS accept error", {{"transport", kTransport}, {"error", r.error()}});
      continue;
    }
    // Without the task that was to take its place this one is not waiting
    // any more either; it waits again once its connection has ended.
    if (p->tookSession() && !spawn(*p, [this, p] { acceptLoop(p); })) p->spares--;
    handleConnection(p, std::move(r->conn));
    if (!p->backToWait(connectionTasks())) return;
  }
}

base::Result<base::SecretBytes> Server::pskCallback(std::string_view hint) {
  std::string id(hint);
  if (!config_.GetDevice(id)) return base::Fail(base::Errorf("device not in allowlist: {}", id));
  auto key = sessionStore_->Peek(id);
  if (!key) return base::Fail(base::Errorf("no session PSK for device {} (key exchange required)", id));
  return std::move(*key);
}

void Server::handleConnection(std::shared_ptr<Period> p, std::shared_ptr<PeerConn> peer) {
  base::NetAddr raddr = peer->RemoteAddr();
  auto made = dtls::Session::New(p->dtlsCtx, peer, raddr);
  if (!made) {
    p->adapter->HandshakeDone(raddr);
    peer->Close();
    return;
  }
  std::shared_ptr<dtls::Session> sess = std::move(*made);
  auto hs = sess->Handshake(std::chrono::steady_clock::now() + handshakeTimeout(), p->stop.get_token());
  p->adapter->HandshakeDone(raddr);
  if (!hs) {
    base::log::Debug("DTLS handshake failed", {{"transport", kTransport}, {"error", hs.error()}});
    sess->Close();
    return;
  }
  std::string id = sess->PSKIdentity();
  if (id.empty()) {
    sess->Close();
    return;
  }
  sessionStore_->Delete(id);  // a session key serves one handshake
  base::log::Info("device connected", {{"transport", kTransport}, {"device", id}});

  if (!validateVersion(*sess, id)) {
    sess->Close();
    return;
  }
  if (!config_.GetDevice(id)) {
    base::log::Warn("device revoked during handshake, rejecting",
                    {{"transport", kTransport}, {"device", id}});
    sess->Close();
    return;
  }
  if (!tracker_.Get(id)) {
    int max = config_.Get().MaxConnections;
    size_t current = tracker_.Len();
    if (current >= size_t(std::max(max, 0))) {
      base::log::Warn("DTLS connection limit reached, rejecting",
                      {{"transport", kTransport}, {"device", id}, {"current", current}, {"max", max}});
      sess->Close();
      return;
    }
  }

  auto conn = std::make_shared<dtlsDeviceConn>(sess);
  auto bound = tracker_.Bind(id, conn, conn);
  releaseSupersededConnection(bound.replaced);

  if (sessionUse use(*this, id, bound.record); use) resetPenState(id);
  if (events_.OnDeviceConnected) events_.OnDeviceConnected(id);
  sendServerCaps(*conn);
  sendActiveWindowOnConnect(id);

  readLoop(*p, *sess, *peer, conn, id, bound);

  auto rm = tracker_.RemoveIfCurrent(id, bound.gen);
  if (rm.removed) teardownDevice(id, rm.record, rm.lastSeen);
  sess->Close();
}

bool Server::validateVersion(dtls::Session& sess, const std::string& deviceID) {
  uint8_t buf[kVersionReadBuffer];
  sess.SetReadDeadline(std::chrono::steady_clock::now() + versionTimeout);
  auto n = sess.Read(buf);
  sess.SetReadDeadline(std::nullopt);
  if (!n) {
    base::log::Warn("DTLS version handshake timeout/error",
                    {{"transport", kTransport}, {"device", deviceID}, {"error", n.error()}});
    return false;
  }
  auto cmd = protocol::Parse(base::ByteView(buf, *n));
  if (!cmd) {
    base::log::Warn("DTLS version handshake parse error",
                    {{"transport", kTransport}, {"device", deviceID}, {"error", cmd.error()}});
    return false;
  }
  if (const auto* v = std::get_if<protocol::VersionCmd>(&*cmd)) {
    if (v->Version == protocol::CurrentProtocolVersion) {
      base::log::Debug("version handshake OK", {{"device", deviceID}, {"version", unsigned(v->Version)}});
      return true;
    }
    base::log::Warn("DTLS protocol version mismatch", {{"transport", kTransport},
                                                       {"device", deviceID},
                                                       {"got", unsigned(v->Version)},
                                                       {"want", unsigned(protocol::CurrentProtocolVersion)}});
    return false;
  }
  base::log::Warn(
      "DTLS expected VERSION, got unexpected opcode",
      {{"transport", kTransport}, {"device", deviceID}, {"opcode", base::Hex02(protocol::Opcode(*cmd))}});
  return false;
}

// An established connection's messages. The socket's reader decrypts each
// datagram as it comes (the peer's receiver) and dispatches a quick message
// at once, with no wake-up of this task in between; a message that may wait,
// and every message behind it until it is done, go to this task in order, so
// that the reader never waits on them. The task keeps the idle time and ends
// the connection.
void Server::readLoop(Period& p, dtls::Session& sess, PeerConn& peer,
                      const std::shared_ptr<DeviceWriter>& writer, const std::string& deviceID,
                      const BindResult& bound) {
  auto st = p.stop.get_token();
  base::Clock& clock = *idleClock_;
  auto nowNS = [&clock] { return clock.SteadyNow().time_since_epoch().count(); };
  base::Chan<base::Bytes> slow{kPeerQueue};  // closed when the receiver ends the connection
  std::atomic<int> slowPending{0};           // handed to this task and not yet dispatched
  std::atomic<int64_t> lastNS{nowNS()};      // the last message, on the steady clock
  std::atomic<bool> ended{false};
  std::mutex endMu;
  std::optional<base::Error> endError;  // guarded by endMu; none when superseded
  // `e` is null when the connection was superseded. (A pointer rather than an
  // optional: g++ 12's -O2 under the thread sanitizer takes a moved-from
  // empty optional here for an uninitialised one.)
  auto end = [&](const base::Error* e) {
    if (ended.exchange(true)) return;
    {
      std::lock_guard lock(endMu);
      if (e != nullptr) endError = *e;
    }
    slow.Close();
  };
  // One record's message; false once the connection is over.
  auto take = [&](base::ByteView msg) {
    if (!tracker_.NoteDatagram(deviceID, bound.gen)) {
      end(nullptr);
      return false;
    }
    lastNS.store(nowNS());
    if (slowPending.load() == 0 && dispatchesAtOnce(msg)) {
      dispatchAs(writer, deviceID, bound.record, msg);
      return true;
    }
    slowPending++;
    if (!slow.TrySend(base::Bytes(msg.begin(), msg.end()))) {
      slowPending--;
      base::log::Debug("device messages waiting, dropping one", {{"device", deviceID}});
    }
    return true;
  };
  // The receiver's buffer; one receiver call runs at a time.
  std::vector<uint8_t> buf(kMessageReadBuffer);
  auto receive = [&](base::ByteView datagram) {
    if (ended.load()) return;
    for (base::ByteView d = datagram;; d = {}) {
      auto n = sess.Receive(d, buf);
      if (!n) {
        end(&n.error());
        return;
      }
      if (*n == 0) return;
      if (!take(base::ByteView(buf.data(), *n))) return;
    }
  };
  // Records the version's datagram carried beyond it, then the receiver
  // takes over (first what has queued meanwhile).
  receive({});
  peer.SetReceiver(receive);

  for (;;) {
    if (st.stop_requested()) break;
    base::Duration idle = deviceIdleTimeout();
    auto left = base::Duration(lastNS.load() - nowNS()) + idle;
    if (left <= base::Duration::zero()) {
      base::log::Info("device idle timeout, disconnecting",
                      {{"transport", kTransport}, {"device", deviceID}, {"timeout", idle}});
      break;
    }
    if (base::WaitAny({&slow, &peer.ClosedSignal()}, st, &clock, left) < 0) continue;
    // Closed (torn down, superseded or at the end of listening): what still
    // waits here is not for the backend any more.
    if (peer.Closed()) break;
    if (auto m = slow.TryRecv()) {
      dispatchAs(writer, deviceID, bound.record, *m);
      slowPending--;
      continue;
    }
    if (slow.Closed()) {
      std::lock_guard lock(endMu);
      if (!endError) {
        base::log::Info("connection superseded, ending read loop",
                        {{"transport", kTransport}, {"device", deviceID}});
      } else if (!base::Is(*endError, dtls::ErrEOF) && !st.stop_requested()) {
        base::log::Warn("DTLS read error",
                        {{"transport", kTransport}, {"device", deviceID}, {"error", *endError}});
      }
      break;
    }
  }
  peer.SetReceiver(nullptr);
}

void Server::releaseSupersededConnection(const std::shared_ptr<DeviceConn>& old) {
  if (old) old->Close();
}

void Server::teardownDevice(const std::string& deviceID, uint64_t record, base::WallTime lastSeen) {
  if (!events_.DisconnectRecordsLastSeen) persistLastSeen(deviceID, lastSeen);
  // Closed first: a message in flight on the connection's task finishes
  // before anything is released, and no later one enters.
  auto s = closeSession(deviceID, record);
  releasePenProximity(deviceID, s);
  releasePanZoom(deviceID, s);
  releaseHeldInputs(deviceID, s);
  stopShortcuts(deviceID, s);
  dropSession(deviceID, s);
  updateWindowWatcher();
  if (events_.OnDeviceDisconnected) events_.OnDeviceDisconnected(deviceID);
}

base::Result<void> Server::Disconnect(const std::string& deviceID) {
  auto rm = tracker_.Remove(deviceID);
  if (!rm.removed) return base::Fail(base::Errorf("device not connected: {}", deviceID));
  if (rm.conn) rm.conn->Close();
  teardownDevice(deviceID, rm.record, rm.lastSeen);
  return base::Ok();
}

void Server::RevokeDevice(const std::string& deviceID) {
  sessionStore_->Delete(deviceID);
  kexHandler_->Tokens().Adopt(deviceID, {});
  if (!Disconnect(deviceID)) base::log::Debug("revoke: no live connection", {{"device", deviceID}});
}

void Server::AdoptHelloTokens(const std::string& deviceID, const std::vector<std::string>& tokens) {
  kexHandler_->Tokens().Adopt(deviceID, tokens);
}

// Runs the foreground-window watcher, counted in the listening period, while
// some device wants application reports.
void Server::updateWindowWatcher() {
  if (!window_) return;
  // The devices' wishes, the period and the start are read and made under
  // one lock: updates racing each other (a mode switch, a disconnect, the end
  // of listening) each see what the one before them did.
  std::lock_guard lock(windowWatchMu_);
  bool wanted = false;
  for (const auto& d : tracker_.Snapshot()) wanted = wanted || d.AppCapture;
  std::shared_ptr<Period> p;
  {
    std::lock_guard l(mu_);
    if (listening_) p = period_;
  }
  bool parentCancelled = !p || p->stop.stop_requested();
  if (wanted && !windowWatchStop_) {
    if (parentCancelled) {
      base::log::Debug("window: not starting watcher, server is not listening");
      return;
    }
    auto stop = std::make_shared<std::stop_source>();
    uint64_t gen = ++windowWatchGen_;
    windowWatchStop_ = stop;
    // The child ends with the listening period as well as with its own stop.
    auto parentLink = std::make_shared<std::stop_callback<std::function<void()>>>(
        p->stop.get_token(), std::function<void()>([stop] { stop->request_stop(); }));
    const bool started = spawn(*p, [this, stop, gen, parentLink] {
      runWindowWatcher(stop->get_token());
      stop->request_stop();
      std::lock_guard lock(windowWatchMu_);
      if (windowWatchGen_ == gen) windowWatchStop_.reset();
    });
    if (!started) windowWatchStop_.reset();
  } else if (!wanted && windowWatchStop_) {
    windowWatchStop_->request_stop();
    windowWatchStop_.reset();
    setLastWindow({});
  }
}

}  // namespace kavrin::server
