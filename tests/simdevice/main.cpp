// kavrin-simdevice: a simulated phone for trying the server by hand.
//
//   kavrin-simdevice pair [name]        pairs a new device (run it while the server is stopped)
//   kavrin-simdevice connect [host:port] [command ...]
//   kavrin-simdevice scan FILE [command ...]   pairs from a pairing code's text and connects
//   kavrin-simdevice flood-connect host:port [connects] [datagrams per second]
//
// Commands after connect: ping, move DX DY, click, key CODE, text TEXT, wait MS,
// send HEX (any message, given as hexadecimal bytes, opcode first), and for the
// screen: mode N (0 touchpad, 1 pointer, 2 gamepad, 3 pencil), watch LEVEL
// COLS ROWS SEQ (the top-left COLS x ROWS tiles of that level), unwatch (every
// watch), screen MS (prints what the screen stream brings); and await FILE,
// which holds the next commands until FILE exists (a minute at most, pinging
// meanwhile as a phone keeps its session), so that a test script can act
// between two messages of one connection.
// flood-connect connects once, then floods the port from 200 loopback source
// networks while it connects again and again, each time with a hello token
// from the previous session, as a phone does; it prints each connect's time
// and the time of its steps. Each connect has one try: a connect that fails
// ends the run with its error, so a slow server shows as a slow connect, never
// hidden behind a second try. The flood runs until the last connect has ended,
// and each connect tells how many flood datagrams were sent while it ran and
// whether the flood still runs.
// token-live host:port TOKEN tells whether the server holds a hello token
// (unpadded base64url) live, as its key-exchange ceiling sees it: HELLOs of
// an unknown device from 64 loopback source networks spend the ceiling, then
// a HELLO with the token comes from one more; a live token takes the
// priority lane and is answered ("token live", and so spent), any other is
// dropped ("token not live"). Linux: loopback networks other than 127.0.0.1.
// The pairing (device identity, its private key seed, the server's public key)
// and the hello tokens the server handed out last (`connect` spends the first
// at the next connect, as a phone does) are kept in "simdevice.json" in the
// server's settings folder, owner-only.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/protocol/protocol.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/flood.h"
#include "tests/simdevice/screen.h"

namespace {

using namespace kavrin;
using namespace std::chrono_literals;

std::string statePath() {
  auto dir = config::ConfigDir();
  return (dir ? *dir : std::string(".")) + "/simdevice.json";
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kavrin-simdevice: %s\n", what.c_str());
  return 1;
}

int pair(const std::string& name) {
  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error().message());
  auto id = simdevice::NewIdentity();
  if (!id) return fail(id.error().message());
  config::Device d;
  d.DeviceID = id->deviceID;
  d.Name = name;
  d.PublicKey = id->PublicKeyText();
  if (auto r = (*cfg)->AddDevice(d); !r) return fail(r.error().message());
  nlohmann::json j = {{"device_id", id->deviceID},
                      {"private_key", base::Base64URLEncode(id->privateKey.view())},
                      {"server_public_key", (*cfg)->ServerPublicKey()},
                      {"port", (*cfg)->Get().Port}};
  std::string path = statePath();
  {
    std::ofstream out(path, std::ios::trunc);
    out << j.dump(2) << "\n";
  }
  ::chmod(path.c_str(), 0600);
  std::printf("paired %s as \"%s\"; pairing kept in %s\n", id->deviceID.c_str(), name.c_str(), path.c_str());
  return 0;
}

base::Result<simdevice::Identity> loadIdentity(int& port) {
  std::ifstream in(statePath());
  if (!in) return base::Fail("no pairing found: run \"kavrin-simdevice pair\" first");
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return base::Fail("damaged " + statePath());
  simdevice::Identity id;
  id.deviceID = j.value("device_id", "");
  auto key = base::Base64URLDecode(j.value("private_key", ""));
  auto spk = base::Base64URLDecode(j.value("server_public_key", ""));
  if (!key || !spk || key->size() != 64) return base::Fail("damaged " + statePath());
  id.privateKey = base::SecretBytes(*key);
  id.publicKey.assign(key->begin() + 32, key->end());
  id.serverPublicKey = *spk;
  port = j.value("port", 4444);
  if (auto tk = j.find("hello_tokens"); tk != j.end() && tk->is_array()) {
    for (const auto& t : *tk) {
      auto token = base::Base64URLDecode(t.is_string() ? t.get<std::string>() : "");
      if (!token || token->size() != 32) return base::Fail("damaged " + statePath());
      id.helloTokens.emplace_back(base::ByteView(*token));
    }
  }
  return id;
}

// Keeps the device's hello tokens in its state file, for the next connect.
base::Result<void> saveTokens(const simdevice::Identity& id) {
  const std::string path = statePath();
  nlohmann::json j;
  {
    std::ifstream in(path);
    j = nlohmann::json::parse(in, nullptr, false);
  }
  if (j.is_discarded() || !j.is_object()) return base::Fail("damaged " + path);
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& t : id.helloTokens) tokens.push_back(base::Base64URLEncode(t.view()));
  j["hello_tokens"] = std::move(tokens);
  std::ofstream out(path, std::ios::trunc);
  out << j.dump(2) << "\n";
  if (!out.flush()) return base::Fail("write " + path);
  return base::Ok();
}

base::Bytes encodeMove(int16_t dx, int16_t dy) {
  base::ByteWriter w;
  w.U8(protocol::OpcodeMove).LE16(uint16_t(dx)).LE16(uint16_t(dy));
  return w.take();
}

// "0a0b" to its bytes; none for an odd length or a character that is no
// hexadecimal digit.
std::optional<base::Bytes> hexBytes(const std::string& hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

// Reads what the server sends for `span`, as a phone in pencil mode does:
// each grid it announces, how many tile fragments came under it, the
// acknowledged watches and the foreground windows reported. A PING every
// 2 s keeps the connection from going idle.
void watchScreen(simdevice::Client& c, base::Duration span) {
  const auto until = std::chrono::steady_clock::now() + span;
  auto nextPing = std::chrono::steady_clock::now();
  simdevice::ScreenReader reader;
  int fragments = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= nextPing) {
      (void)c.Send(simdevice::PingMessage(1));
      nextPing += std::chrono::seconds(2);
    }
    auto m = c.Recv(std::chrono::milliseconds(100));
    if (!m || m->empty()) continue;
    switch ((*m)[0]) {
      case protocol::OpcodeScreenConfig:
        if (reader.Feed(*m) && reader.Config()) {
          if (fragments > 0) std::printf("%d tile fragments\n", fragments);
          fragments = 0;
          const auto& cfg = *reader.Config();
          std::printf("screen %dx%d, %d levels, grid %d\n", cfg.width, cfg.height, cfg.levels, cfg.gridID);
        }
        break;
      case protocol::OpcodeScreenTile:
        fragments++;
        break;
      case protocol::OpcodeWatchAck:
        if (m->size() == protocol::WatchAckLen)
          std::printf("watch %d acknowledged\n", base::LoadLE16(m->data() + 2));
        break;
      case protocol::OpcodeActiveWindow:
        if (auto cmd = protocol::Parse(*m); cmd && std::holds_alternative<protocol::ActiveWindowCmd>(*cmd)) {
          const auto& w = std::get<protocol::ActiveWindowCmd>(*cmd);
          std::printf("active window \"%s\" (%s)\n", w.Title.c_str(), w.AppID.c_str());
        }
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
  std::printf("%d tile fragments\n", fragments);
  std::fflush(stdout);
}

// Connects as `id` to `server` ("host:port") and runs the commands; from
// `local` ("host:0") when given.
int session(simdevice::Identity& id, const std::string& server, const std::vector<std::string>& args,
            const std::string& local = "", bool keepTokens = false) {
  auto addr = base::NetAddr::Parse(server);
  if (!addr) return fail(addr.error().message());
  auto from = base::NetAddr::Parse(local.empty() ? "0.0.0.0:0" : local);
  if (!from) return fail(from.error().message());
  auto c = local.empty() ? simdevice::Client::New(id, *addr) : simdevice::Client::New(id, *addr, *from);
  if (!c) return fail(c.error().message());
  // A connect that fails after its key exchange has spent the held token and
  // earned new ones: they are kept either way.
  auto connected = (*c)->Connect();
  if (keepTokens) {
    if (auto r = saveTokens(id); !r) return fail(r.error().message());
  }
  if (!connected) return fail(connected.error().message());
  auto caps = (*c)->RecvOpcode(protocol::OpcodeServerCaps);
  if (!caps) return fail("no SERVER_CAPS: " + caps.error().message());
  std::printf("connected to %s (SERVER_CAPS %s)\n", server.c_str(), base::HexEncode(*caps).c_str());

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& cmd = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    base::Bytes msg;
    if (cmd == "ping") {
      auto t0 = std::chrono::steady_clock::now();
      (void)(*c)->Send(simdevice::PingMessage(1));
      auto pong = (*c)->RecvOpcode(protocol::OpcodePong);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      std::printf(pong ? "pong in %lld us\n" : "no pong\n", static_cast<long long>(us.count()));
      continue;
    } else if (cmd == "move") {
      int dx = std::stoi(next()), dy = std::stoi(next());
      msg = encodeMove(int16_t(dx), int16_t(dy));
    } else if (cmd == "click") {
      (void)(*c)->Send(base::Bytes{protocol::OpcodeBtn, 1, 1});
      std::this_thread::sleep_for(60ms);
      msg = {protocol::OpcodeBtn, 1, 0};
    } else if (cmd == "key") {
      uint16_t code = uint16_t(std::stoi(next()));
      base::ByteWriter down, up;
      down.U8(protocol::OpcodeKey).LE16(code).U8(1);
      up.U8(protocol::OpcodeKey).LE16(code).U8(0);
      (void)(*c)->Send(down.bytes());
      msg = up.take();
    } else if (cmd == "text") {
      std::string t = next();
      base::ByteWriter w;
      w.U8(protocol::OpcodeText).LE16(uint16_t(t.size())).Raw(t);
      msg = w.take();
    } else if (cmd == "send") {
      auto raw = hexBytes(next());
      if (!raw) return fail("send needs hexadecimal bytes");
      msg = std::move(*raw);
    } else if (cmd == "mode") {
      msg = simdevice::ModeSwitchMessage(uint8_t(std::stoi(next())));
    } else if (cmd == "watch") {
      const int level = std::stoi(next()), cols = std::stoi(next()), rows = std::stoi(next());
      const int seq = std::stoi(next());
      msg = simdevice::WatchMessage(0, uint8_t(level), 0, 0, uint16_t(cols), uint16_t(rows), uint16_t(seq));
    } else if (cmd == "unwatch") {
      msg = simdevice::UnwatchMessage(protocol::UnwatchAllStreams);
    } else if (cmd == "screen") {
      watchScreen(**c, std::chrono::milliseconds(std::stoi(next())));
      continue;
    } else if (cmd == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next())));
      continue;
    } else if (cmd == "await") {
      const std::string path = next();
      const auto start = std::chrono::steady_clock::now();
      auto pinged = start;
      struct stat st {};
      while (::stat(path.c_str(), &st) != 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= 60s) return fail("await: " + path + " did not appear");
        if (now - pinged >= 2s) {
          (void)(*c)->Send(simdevice::PingMessage(1));
          pinged = now;
        }
        std::this_thread::sleep_for(20ms);
      }
      continue;
    } else {
      return fail("unknown command: " + cmd);
    }
    if (auto r = (*c)->Send(msg); !r) return fail(r.error().message());
  }
  std::this_thread::sleep_for(200ms);  // let the last datagrams leave before closing
  (*c)->Close();
  return 0;
}

int connect(std::vector<std::string> args) {
  int port = 4444;
  auto id = loadIdentity(port);
  if (!id) return fail(id.error().message());
  std::string server = "127.0.0.1:" + std::to_string(port);
  if (!args.empty() && args[0].find(':') != std::string::npos) {
    server = args[0];
    args.erase(args.begin());
  }
  return session(*id, server, args, "", true);
}

int tokenLive(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("token-live needs host:port and a hello token");
  auto server = base::NetAddr::Parse(args[0]);
  if (!server) return fail(server.error().message());
  auto token = base::Base64URLDecode(args[1]);
  if (!token || token->size() != 32) return fail("the hello token is not 32 bytes of unpadded base64url");
  int port = 4444;
  auto id = loadIdentity(port);
  if (!id) return fail(id.error().message());
  // Twice the ceiling's burst, each from a network of its own (the
  // per-source limit is not met), sent at once: the ceiling refills at its
  // burst a second, far slower than the server reads them.
  constexpr int kSpenders = 64;
  std::vector<std::unique_ptr<base::UDPConn>> spenders;
  for (int n = 0; n < kSpenders; n++) {
    auto c = base::UDPConn::Bind(base::NetAddr::IPv4({127, 101, uint8_t(n), 1}, 0));
    if (!c) return fail(c.error().message());
    spenders.push_back(std::move(*c));
  }
  auto probe = base::UDPConn::Bind(base::NetAddr::IPv4({127, 102, 0, 1}, 0));
  if (!probe) return fail(probe.error().message());
  const base::Bytes junk = simdevice::MakeHello("token-live-spender");
  for (auto& c : spenders) (void)c->WriteTo(junk, *server);
  if (auto r = (*probe)->WriteTo(simdevice::MakeHello(id->deviceID, *token), *server); !r)
    return fail(r.error().message());
  (*probe)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  std::array<uint8_t, 512> buf{};
  base::NetAddr from;
  auto n = (*probe)->ReadFrom(buf, from);
  if (!n) {
    if (!base::Is(n.error(), base::ErrTimeout)) return fail(n.error().message());
    std::printf("token not live\n");
    return 0;
  }
  auto ch = simdevice::ParseChallengeReply(base::ByteView(buf.data(), *n));
  if (!ch) return fail("the answer is no challenge: " + ch.error().message());
  std::printf("token live\n");
  return 0;
}

// What a phone takes from a scanned pairing code: the JSON text in `path`.
int scan(std::vector<std::string> args) {
  if (args.empty()) return fail("scan needs the file with the pairing code's text");
  std::ifstream in(args[0]);
  if (!in) return fail("cannot read " + args[0]);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the pairing code is no JSON object");
  simdevice::Identity id;
  id.deviceID = j.value("did", "");
  auto seed = base::Base64URLDecode(j.value("pk", ""));
  auto spk = base::Base64URLDecode(j.value("spk", ""));
  if (id.deviceID.empty() || !seed || seed->size() != 32 || !spk)
    return fail("the pairing code lacks its keys");
  auto pub = keyexchange::Ed25519PublicKeyFromSeed(*seed);
  if (!pub) return fail(pub.error().message());
  base::Bytes priv = *seed;
  priv.insert(priv.end(), pub->begin(), pub->end());
  id.privateKey = base::SecretBytes(base::ByteView(priv));
  id.publicKey = *pub;
  id.serverPublicKey = *spk;
  if (auto tk = j.find("tk"); tk != j.end() && tk->is_array()) {
    for (const auto& t : *tk) {
      auto token = base::Base64URLDecode(t.is_string() ? t.get<std::string>() : "");
      if (!token) return fail("a hello token of the pairing code is damaged");
      id.helloTokens.emplace_back(base::ByteView(*token));
    }
  }
  // "address:port", an IPv6 address bare as the phone reads it.
  const std::string ipPort = j.value("ip", "");
  const size_t colon = ipPort.rfind(':');
  if (colon == std::string::npos) return fail("the pairing code has no address: " + ipPort);
  std::string host = ipPort.substr(0, colon);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  args.erase(args.begin());
  // From the address it reaches, as a phone on that network.
  return session(id, host + ipPort.substr(colon), args, host + ":0");
}

}  // namespace

// SERVER_CAPS, the server's answer to VERSION. A phone on a lossy link sends
// VERSION again while the answer has not come (the server passes over a
// copy after the first), until it gives up; `resent` counts the copies.
base::Result<base::Bytes> awaitServerCaps(simdevice::Client& c, int& resent) {
  constexpr auto kResend = 300ms;
  constexpr auto kGiveUp = 4s;  // within the server's 5 s for VERSION
  const auto until = std::chrono::steady_clock::now() + kGiveUp;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    auto caps = c.RecvOpcode(protocol::OpcodeServerCaps, std::min<base::Duration>(left, kResend));
    if (caps || !base::Is(caps.error(), base::ErrTimeout) || std::chrono::steady_clock::now() >= until) {
      return caps;
    }
    if (auto r = c.Send(simdevice::VersionMessage()); !r) return base::Fail(r.error());
    resent++;
  }
}

// How long one connect took, in all and by step (milliseconds).
struct ConnectTimes {
  int64_t total = 0;
  int64_t keyExchange = 0;
  int64_t handshake = 0;
  int64_t serverCaps = 0;
  int versionResent = 0;

  // The steps, for telling where a slow connect spent its time.
  std::string Steps() const {
    return fmt::format("key exchange {} ms, handshake {} ms, SERVER_CAPS {} ms ({} VERSION sent again)",
                       keyExchange, handshake, serverCaps, versionResent);
  }
};

// One whole connect: key exchange (spending a held token, if any), DTLS
// handshake, VERSION and SERVER_CAPS.
base::Result<ConnectTimes> timedConnect(simdevice::Identity& id, const base::NetAddr& server) {
  using std::chrono::steady_clock;
  auto ms = [](steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - from).count();
  };
  ConnectTimes t;
  const auto t0 = steady_clock::now();
  auto c = simdevice::Client::New(id, server);
  if (!c) return base::Fail(c.error());
  // Datagrams to a flooded port are lost, even to this machine's loopback:
  // the phone's retries (a HELLO sent again every 300 ms while unanswered).
  (*c)->SetRetries(300ms, 200ms);
  auto step = steady_clock::now();
  // Each request waits up to 4 s for its answer, within the challenge's 5 s:
  // the answer to a HELLO waits on the durable spend of its token, which a
  // busy machine can hold up for seconds.
  auto k = simdevice::Exchange(id, [&c](base::ByteView req) { return (*c)->RoundTrip(req, 4s); });
  if (!k) return base::Fail(base::Wrap("key exchange", k.error()));
  t.keyExchange = ms(step);
  step = steady_clock::now();
  if (auto h = (*c)->Handshake(5s, k->psk); !h) return base::Fail(base::Wrap("handshake", h.error()));
  t.handshake = ms(step);
  step = steady_clock::now();
  if (auto v = (*c)->Send(simdevice::VersionMessage()); !v) return base::Fail(v.error());
  if (auto caps = awaitServerCaps(**c, t.versionResent); !caps) {
    return base::Fail(base::Wrap("no SERVER_CAPS", caps.error()));
  }
  t.serverCaps = ms(step);
  t.total = ms(t0);
  (*c)->Close();
  return t;
}

int floodConnect(const std::vector<std::string>& args) {
  int port = 4444;
  auto id = loadIdentity(port);
  if (!id) return fail(id.error().message());
  if (args.empty()) return fail("flood-connect needs host:port");
  auto server = base::NetAddr::Parse(args[0]);
  if (!server) return fail(server.error().message());
  const int connects = args.size() > 1 ? std::stoi(args[1]) : 20;
  const int rate = args.size() > 2 ? std::stoi(args[2]) : 10000;

  // The first connect, before the flood, earns the hello tokens.
  base::Result<ConnectTimes> first = base::Fail("not tried");
  for (int i = 0; i < 5 && !first; i++) first = timedConnect(*id, *server);
  if (!first) return fail("first connect: " + first.error().message());
  std::printf("first connect in %lld ms\n", static_cast<long long>(first->total));

  simdevice::FloodOptions opts;
  opts.server = *server;
  opts.deviceID = id->deviceID;
  opts.perSecond = rate;
  opts.maxSeconds = 3600;  // stopped after the last connect, so it runs through every one
  auto flood = simdevice::Flood::Start(opts);
  if (!flood) return fail(flood.error().message());
  std::this_thread::sleep_for(500ms);  // the flood is in full swing

  int64_t slowest = 0;
  for (int i = 0; i < connects; i++) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t sentBefore = (*flood)->Sent();
    if (id->helloTokens.empty()) {
      (*flood)->Stop();
      return fail(fmt::format("connect {} under the flood: no hello token left", i + 1));
    }
    auto t = timedConnect(*id, *server);
    if (!t) {
      (*flood)->Stop();
      const int64_t after =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      return fail(fmt::format("connect {} under the flood failed after {} ms: {}", i + 1, after,
                              t.error().message()));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const int64_t total = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    slowest = std::max(slowest, total);
    std::printf("connect %d in %lld ms\n  %s\n  flood: %lld datagrams sent during it, %s\n", i + 1,
                static_cast<long long>(total), t->Steps().c_str(),
                static_cast<long long>((*flood)->Sent() - sentBefore),
                (*flood)->Running() ? "still running" : "ended");
    // Two datagrams per key exchange stay within the per-address limit.
    std::this_thread::sleep_for(500ms);
  }
  (*flood)->Stop();
  std::printf("flood sent %lld datagrams; slowest connect %lld ms\n",
              static_cast<long long>((*flood)->Sent()), static_cast<long long>(slowest));
  return 0;
}

int main(int argc, char** argv) {
  base::log::SetLevel(base::log::Level::kWarn);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(
        "usage: kavrin-simdevice pair [name] | connect [host:port] [ping|move DX DY|click|key CODE|"
        "text TEXT|wait MS|send HEX ...] | scan FILE [...] | flood-connect host:port [connects] [per "
        "second] | token-live host:port TOKEN\n",
        stderr);
    return 2;
  }
  std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "pair") return pair(args.empty() ? "simulated device" : args[0]);
  if (verb == "connect") return connect(args);
  if (verb == "scan") return scan(args);
  if (verb == "flood-connect") return floodConnect(args);
  if (verb == "token-live") return tokenLive(args);
  return fail("unknown verb: " + verb);
}
