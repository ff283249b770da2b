/*
 * Encodes requests to the multiplexing service, decodes its replies and events, and runs both over
 * one stream. A request goes from a field list through encodeMessage to the stream; an answer
 * comes back through decodeHeader, bodyLength and decodeMessage. Listen and Connect both send one
 * request and check the result number of the next message. After that Listen keeps the stream for
 * events, while Connect gives the same stream away as the tunnel, so a client serves one of the
 * two.
 */
#include "server/internal/usbmux/usbmux.h"

#include <plist/plist.h>

#include <cstdlib>

#include "base/log.h"

namespace kavrin::usbmux {

namespace {

// Owns one libplist node tree.
struct plistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using plistPtr = std::unique_ptr<void, plistDeleter>;

// libplist writes one element per line, indented with tabs; the service
// wants no indentation. Our values never hold a line break, so every tab
// that begins a line is indentation.
std::string withoutIndentation(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  bool lineStart = true;
  for (char c : xml) {
    // The flag stays true across a skipped tab, so a whole run goes: "\n\t\t<key>" becomes
    // "\n<key>". A tab after other text is kept.
    if (lineStart && c == '\t') continue;
    lineStart = c == '\n';
    out.push_back(c);
  }
  return out;
}

base::Result<std::string> stringValue(plist_t node, const char* key) {
  if (plist_get_node_type(node) != PLIST_STRING) return base::Fail(base::Errorf("{} is not a string", key));
  // Read with its length: a string may hold a NUL byte, which libplist's
  // copying getter refuses with an assertion that ends the process.
  uint64_t n = 0;
  // The pointer belongs to the node, so the text is copied out before the tree is freed.
  const char* s = plist_get_string_ptr(node, &n);
  return s ? std::string(s, size_t(n)) : std::string();
}

base::Result<uint64_t> uintValue(plist_t node, const char* key) {
  if (plist_get_node_type(node) != PLIST_UINT) return base::Fail(base::Errorf("{} is not an integer", key));
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

// Reads the optional key `key` of `dict` into `out` with `read`.
template <typename T, typename Read>
base::Result<void> optionalKey(plist_t dict, const char* key, T& out, Read read) {
  // The node is borrowed from the dictionary and must not be freed here. An absent key leaves
  // `out` at its default, while a key of the wrong type is an error.
  plist_t node = plist_dict_get_item(dict, key);
  if (!node) return base::Ok();
  auto v = read(node, key);
  if (!v) return base::Fail(v.error());
  out = std::move(*v);
  return base::Ok();
}

base::Result<DeviceProperties> propertiesValue(plist_t node, const char* key) {
  if (plist_get_node_type(node) != PLIST_DICT) return base::Fail(base::Errorf("{} is not a dictionary", key));
  DeviceProperties p;
  if (auto r = optionalKey(node, "SerialNumber", p.SerialNumber, stringValue); !r)
    return base::Fail(r.error());
  if (auto r = optionalKey(node, "ConnectionType", p.ConnectionType, stringValue); !r) {
    return base::Fail(r.error());
  }
  if (auto r = optionalKey(node, "DeviceID", p.DeviceID, uintValue); !r) return base::Fail(r.error());
  return p;
}

// Keeps the sentinel as the cause, so base::Is still matches while the text carries the numbers,
// as in "8 < 16".
base::Error withNumbers(const base::Sentinel& s, std::string_view op, uint32_t a, uint32_t b) {
  return base::Error::WithCause(fmt::format("{}: {} {} {}", s.text, a, op, b), base::Error(s));
}

}  // namespace

base::Bytes encodeHeader(const header& h) {
  base::ByteWriter w(headerSize);
  w.LE32(h.Length).LE32(h.Version).LE32(h.Type).LE32(h.Tag);
  return w.take();
}

header decodeHeader(std::span<const uint8_t, headerSize> b) {
  return header{base::LoadLE32(b.data()), base::LoadLE32(b.data() + 4), base::LoadLE32(b.data() + 8),
                base::LoadLE32(b.data() + 12)};
}

base::Result<uint32_t> bodyLength(const header& h) {
  // Must come before the subtraction, which is unsigned: a length of 8 would wrap to 4294967288.
  if (h.Length < headerSize) return base::Fail(withNumbers(errShortMessage, "<", h.Length, headerSize));
  uint32_t n = h.Length - uint32_t(headerSize);
  // Bounds what readMessage allocates from a length the peer chose.
  if (n > maxBodySize) return base::Fail(withNumbers(errBodyTooLarge, ">", n, maxBodySize));
  return n;
}

DeviceEvent toEvent(const message& m) {
  DeviceEvent e;
  e.Type = m.MessageType;
  // An attach event takes its device number from Properties, not from the top level; without
  // Properties it stays 0. Other types use the top-level number.
  if (m.MessageType == "Attached") {
    if (m.Properties) {
      e.DeviceID = m.Properties->DeviceID;
      e.SerialNumber = m.Properties->SerialNumber;
      e.ConnType = m.Properties->ConnectionType;
    }
  } else {
    e.DeviceID = m.DeviceID;
  }
  return e;
}

base::Result<base::Bytes> encodeMessage(uint32_t tag, const std::vector<field>& body) {
  plistPtr dict(plist_new_dict());
  if (!dict) return base::Fail("usbmux encode: cannot create a dictionary");
  for (const auto& f : body) {
    plist_t v = std::holds_alternative<std::string>(f.value)
                    ? plist_new_string(std::get<std::string>(f.value).c_str())
                    : plist_new_uint(std::get<uint64_t>(f.value));
    // The dictionary takes ownership of the value, so it is not freed separately.
    plist_dict_set_item(dict.get(), f.key.c_str(), v);
  }
  char* xml = nullptr;
  uint32_t n = 0;
  plist_to_xml(dict.get(), &xml, &n);
  if (!xml) return base::Fail("usbmux encode: cannot write the property list");
  // Copies the text, so libplist's buffer can be freed next. The header's length must count this
  // shorter text, not `n`.
  std::string text = withoutIndentation(std::string_view(xml, n));
  plist_to_xml_free(xml);

  base::ByteWriter w(headerSize + text.size());
  w.Raw(encodeHeader({uint32_t(headerSize + text.size()), protocolVersion, typePlist, tag}));
  w.Raw(text);
  return w.take();
}

base::Result<message> decodeMessage(base::ByteView body) {
  auto fail = [](std::string_view why) { return base::Fail(base::Errorf("usbmux decode: {}", why)); };
  plist_t raw = nullptr;
  // An empty body leaves `raw` null and so ends in the same error as unreadable data.
  if (!body.empty())
    plist_from_memory(reinterpret_cast<const char*>(body.data()), uint32_t(body.size()), &raw);
  // Takes ownership before the checks, so each early return frees the tree.
  plistPtr root(raw);
  if (!root) return fail("not a property list");
  if (plist_get_node_type(root.get()) != PLIST_DICT) return fail("top level is not a dictionary");
  message m;
  if (auto r = optionalKey(root.get(), "MessageType", m.MessageType, stringValue); !r)
    return fail(r.error().message());
  if (auto r = optionalKey(root.get(), "DeviceID", m.DeviceID, uintValue); !r)
    return fail(r.error().message());
  if (auto r = optionalKey(root.get(), "Number", m.Number, uintValue); !r) return fail(r.error().message());
  if (auto r = optionalKey(root.get(), "Properties", m.Properties, propertiesValue); !r) {
    return fail(r.error().message());
  }
  return m;
}

std::string serviceAddress() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS"); env && *env) return env;
  return defaultServiceAddress();
}

base::Result<std::unique_ptr<base::StreamConn>> dialPlatform(base::Duration timeout) {
  std::string addr = serviceAddress();
  // Drops the five characters of "UNIX:", leaving a path such as /var/run/usbmuxd.
  if (addr.starts_with("UNIX:")) return base::StreamConn::DialUnix(addr.substr(5), timeout);
  return base::StreamConn::Dial(addr, timeout);
}

base::Result<std::unique_ptr<Client>> Client::Dial() {
  auto c = dialPlatform(dialTimeout);
  if (!c) return base::Fail(base::Wrap("usbmux", c.error()));
  // Shared ownership lets Connect hand out the stream while the client still holds it.
  return std::make_unique<Client>(std::shared_ptr<base::StreamConn>(std::move(*c)));
}

void Client::Close() { conn_->Close(); }

base::Result<void> Client::send(const std::vector<field>& body) {
  uint32_t tag;
  {
    std::lock_guard lock(mu_);
    // Incremented before use, so the first request carries tag 1. The lock covers the counter, not
    // the write.
    tag = ++tag_;
  }
  auto msg = encodeMessage(tag, body);
  if (!msg) return base::Fail(msg.error());
  auto w = conn_->Write(*msg);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

// Reads exactly one message and nothing beyond it, which Connect relies on. If the length is
// rejected, the body stays unread and the stream is no longer at a message boundary.
base::Result<message> Client::readMessage() {
  uint8_t hb[headerSize];
  if (auto r = conn_->ReadFull(hb); !r) return base::Fail(r.error());
  auto n = bodyLength(decodeHeader(std::span<const uint8_t, headerSize>(hb)));
  if (!n) return base::Fail(n.error());
  base::Bytes body(*n);
  if (auto r = conn_->ReadFull(body); !r) return base::Fail(r.error());
  return decodeMessage(body);
}

base::Result<void> Client::Listen(const std::function<void(const DeviceEvent&)>& handler) {
  auto sent = send({{"MessageType", std::string("Listen")},
                    {"ClientVersionString", std::string(progName)},
                    {"ProgName", std::string(progName)}});
  if (!sent) return base::Fail(base::Wrap("usbmux listen", sent.error()));
  auto reply = readMessage();
  if (!reply) return base::Fail(base::Wrap("usbmux listen result", reply.error()));
  // A reply without Number also passes, since the field defaults to 0.
  if (reply->Number != 0) return base::Fail(base::Errorf("usbmux listen: error code {}", reply->Number));
  for (;;) {
    auto m = readMessage();
    if (!m) return base::Fail(m.error());
    // The next message is not read until the handler returns, so a slow handler delays later
    // events.
    handler(toEvent(*m));
  }
}

base::Result<std::shared_ptr<base::StreamConn>> Client::Connect(uint64_t deviceID, uint16_t port) {
  auto sent = send({{"MessageType", std::string("Connect")},
                    {"DeviceID", deviceID},
                    {"PortNumber", uint64_t(networkPort(port))},
                    {"ProgName", std::string(progName)}});
  if (!sent) return base::Fail(base::Wrap("usbmux connect", sent.error()));
  auto reply = readMessage();
  if (!reply) return base::Fail(base::Wrap("usbmux connect result", reply.error()));
  if (reply->Number != 0) return base::Fail(base::Errorf("usbmux connect: error code {}", reply->Number));
  // Bytes that follow the reply are still unread and belong to the tunnel. Closing the client
  // closes the tunnel too, as both are one stream.
  return conn_;
}

bool SocketAvailable() {
  // Connects and closes without sending a request.
  auto c = dialPlatform(probeTimeout);
  if (!c) return false;
  (*c)->Close();
  return true;
}

base::Result<void> WaitForSocket(std::stop_token) {
  if (SocketAvailable()) return base::Ok();
  return base::Fail(serviceMissingText());
}

}  // namespace kavrin::usbmux
