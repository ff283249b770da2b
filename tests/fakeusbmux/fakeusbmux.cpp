/*
 * Plays the service end of the usbmux protocol for tests: an acceptor thread gives each connection
 * a worker, which reads one request and acts on it. A Listen turns the connection into a
 * subscription, and Attach and Detach write to the subscribers under the same mu_ that guards the
 * device map. A successful Connect passes the live connection through tunnels_ to the test thread
 * waiting in NextTunnel. Close stops the acceptor before it ends the connections and joins their
 * workers, so no worker can appear behind its back.
 */
#include "tests/fakeusbmux/fakeusbmux.h"

#include <fmt/format.h>
#include <plist/plist.h>
#include <stdlib.h>

#include <filesystem>

#include "base/bytes.h"

namespace kavrin::fakeusbmux {

namespace {

constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxBody = 1 << 20;

// Returns "" for a missing key or another node type, which serve then matches to no request.
// libplist hands out an allocated copy, hence the free.
std::string stringItem(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return "";
  char* s = nullptr;
  plist_get_string_val(n, &s);
  std::string v = s ? s : "";
  free(s);
  return v;
}

uint64_t uintItem(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  uint64_t v = 0;
  if (n && plist_get_node_type(n) == PLIST_UINT) plist_get_uint_val(n, &v);
  return v;
}

std::string attachedXML(uint64_t id, const std::string& udid, const std::string& type) {
  return fmt::format(
      "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>{0}</integer>"
      "<key>Properties</key><dict><key>ConnectionType</key><string>{2}</string>"
      "<key>DeviceID</key><integer>{0}</integer><key>SerialNumber</key><string>{1}</string></dict>",
      id, udid, type);
}

}  // namespace

base::Bytes Message(uint32_t tag, const std::string& dictXML) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictXML +
                     "</dict></plist>\n";
  base::ByteWriter w;
  w.LE32(uint32_t(kHeaderSize + body.size())).LE32(1).LE32(8).LE32(tag).Raw(body);
  return w.take();
}

base::Bytes BareHeader(uint32_t bodyLength) {
  base::ByteWriter w;
  // The sum is 32-bit and wraps: a bodyLength of 0xFFFFFFF0 announces a total of 0.
  w.LE32(uint32_t(kHeaderSize) + bodyLength).LE32(1).LE32(8).LE32(0);
  return w.take();
}

base::Result<std::unique_ptr<Service>> Service::Start() {
  std::unique_ptr<Service> s(new Service());
#ifdef _WIN32
  auto l = base::StreamListener::ListenTCP(*base::NetAddr::Parse("127.0.0.1:0"));
  if (!l) return base::Fail(l.error());
  s->address_ = (*l)->Addr().String();
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakeusbmux-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on tmpl holds the real folder name.
  if (!mkdtemp(tmpl.data())) return base::Fail("fakeusbmux: cannot make a temporary folder");
  s->dir_ = tmpl;
  const std::string path = tmpl + "/usbmuxd";
  auto l = base::StreamListener::ListenUnix(path);
  if (!l) return base::Fail(l.error());
  s->address_ = "UNIX:" + path;
#endif
  s->listener_ = std::move(*l);
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Service::~Service() { Close(); }

void Service::Close() {
  std::vector<std::shared_ptr<base::StreamConn>> conns;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  listener_->Close();
  // Joined without mu_, because acceptLoop takes it for every connection.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The lists are moved out so the joins below run unlocked: a subscription's worker needs mu_
    // to remove itself. Closing the connections first ends the reads those workers block in.
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    workers.swap(workers_);
    subscribers_.clear();
  }
  for (auto& c : conns) c->Close();
  for (auto& w : workers) w.join();
  tunnels_.Close();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Service::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    std::shared_ptr<base::StreamConn> conn(std::move(*c));
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    conns_.push_back(conn);
    workers_.emplace_back([this, conn] { serve(conn); });
  }
}

void Service::sendTo(base::StreamConn& c, base::ByteView msg) { (void)c.Write(msg); }

bool Service::reply(base::StreamConn& c, uint32_t tag, uint64_t number) {
  auto m = Message(tag, fmt::format("<key>MessageType</key><string>Result</string><key>Number</key>"
                                    "<integer>{}</integer>",
                                    number));
  return c.Write(m).has_value();
}

// One client connection: requests until it subscribes or asks for a tunnel.
void Service::serve(std::shared_ptr<base::StreamConn> c) {
  uint8_t hb[kHeaderSize];
  if (!c->ReadFull(hb)) return;
  uint32_t length = base::LoadLE32(hb);
  uint32_t tag = base::LoadLE32(hb + 12);
  // The length counts the header: 116 leaves a body of 100 bytes, 16 an empty one. The upper bound
  // keeps a bad header from causing a huge allocation.
  if (length < kHeaderSize || length - kHeaderSize > kMaxBody) return;
  base::Bytes body(length - kHeaderSize);
  if (!c->ReadFull(body)) return;
  plist_t req = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(body.data()), uint32_t(body.size()), &req);
  if (!req) return;
  std::string type = stringItem(req, "MessageType");
  uint64_t device = uintItem(req, "DeviceID");
  uint64_t port = uintItem(req, "PortNumber");
  plist_free(req);

  if (type == "Listen") {
    // Loaded once, so the reply and the decision below agree even if the test changes the code
    // meanwhile.
    uint64_t result = listenResult.load();
    {
      // Under the lock, so that no Attach slips between the reply and the
      // announcement of the devices already there.
      std::lock_guard lock(mu_);
      if (!reply(*c, tag, result) || result != 0) return;
      subscriptions_++;
      for (const auto& [id, d] : devices_) sendTo(*c, Message(0, attachedXML(id, d.first, d.second)));
      subscribers_.push_back(c);
    }
    // Hold the subscription until either side closes it.
    uint8_t sink[64];
    while (c->Read(sink)) {
    }
    std::lock_guard lock(mu_);
    std::erase(subscribers_, c);
    return;
  }
  if (type == "Connect") {
    connects_++;
    // 0 means no device is set, and is also what uintItem returns for a missing DeviceID; such a
    // request must still get an answer.
    if (device != 0 && device == unansweredConnects.load()) {
      uint8_t sink[64];
      while (c->Read(sink)) {
      }
      withdrawn_++;
      return;
    }
    uint64_t result = connectResult.load();
    if (!reply(*c, tag, result) || result != 0) {
      // conns_ still holds a reference, so returning alone would leave the connection open.
      c->Close();
      return;
    }
    // The port arrives byte-swapped: 62078 (0xF27E) is sent as 32498 (0x7EF2) and swapped back
    // here. The reply is already written, so it precedes any tunnel data.
    uint16_t p = uint16_t(port);
    tunnels_.TrySend(Tunnel{device, uint16_t((p >> 8) | (p << 8)), c});
    return;
  }
  reply(*c, tag, 1);
}

void Service::Attach(uint64_t deviceID, const std::string& udid, const std::string& connType) {
  // Storing and sending under one lock means a new subscriber learns of the device either from the
  // map or from this message, not both.
  std::lock_guard lock(mu_);
  devices_[deviceID] = {udid, connType};
  auto m = Message(0, attachedXML(deviceID, udid, connType));
  for (auto& s : subscribers_) sendTo(*s, m);
}

void Service::Detach(uint64_t deviceID) {
  std::lock_guard lock(mu_);
  devices_.erase(deviceID);
  auto m = Message(
      0,
      fmt::format("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>{}</integer>",
                  deviceID));
  for (auto& s : subscribers_) sendTo(*s, m);
}

void Service::DropSubscribers() {
  std::lock_guard lock(mu_);
  // Only closes them; each worker's read then ends and it erases its own entry once mu_ is free,
  // so the list doesn't change during the loop.
  for (auto& s : subscribers_) s->Close();
}

void Service::SendToSubscribers(base::ByteView bytes) {
  std::lock_guard lock(mu_);
  for (auto& s : subscribers_) sendTo(*s, bytes);
}

size_t Service::LiveSubscribers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // A closed connection stays listed until its worker removes it, so the list's size could count
  // too many.
  for (const auto& s : subscribers_) n += s->Closed() ? 0 : 1;
  return n;
}

base::Result<Tunnel> Service::NextTunnel(base::Duration timeout) {
  Tunnel t;
  auto st = tunnels_.RecvFor(t, base::Clock::Real(), timeout);
  // Any status but kOk becomes ErrTimeout, so the caller can't tell other causes from an elapsed
  // wait.
  if (st != base::RecvStatus::kOk) return base::Fail(base::ErrTimeout);
  return t;
}

}  // namespace kavrin::fakeusbmux
