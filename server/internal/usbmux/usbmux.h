// Client of the USB multiplexing service (usbmuxd, or Apple's mobile device
// service on Windows): probing whether it runs, subscribing to attach and
// detach events, and turning one service connection into a byte tunnel to a
// TCP port on an attached device.
//
// Every message is a 16-byte little-endian header (length, version, type,
// tag) followed by an XML property list whose top level is a dictionary.
//
// A Client is used by one task at a time for requests; Close may be called
// from any task and makes a blocked Listen return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/stream.h"

namespace kavrin::usbmux {

inline constexpr size_t headerSize = 16;
inline constexpr uint32_t maxBodySize = 1048576;  // 1 MiB
inline constexpr uint32_t typePlist = 8;
inline constexpr uint32_t protocolVersion = 1;
inline constexpr std::string_view progName = "kavrin";

// How long SocketAvailable waits for the service to accept a connection.
inline constexpr base::Duration probeTimeout = std::chrono::seconds(1);
// Bound of a Dial; the service is local, so this only guards a stuck connect.
inline constexpr base::Duration dialTimeout = std::chrono::seconds(5);

inline const base::Sentinel errShortMessage{"usbmux: message length shorter than header"};
inline const base::Sentinel errBodyTooLarge{"usbmux: message body exceeds maximum"};

// The fixed header, every field little-endian on the wire.
struct header {
  uint32_t Length = 0;  // headerSize + body length
  uint32_t Version = 0;
  uint32_t Type = 0;
  uint32_t Tag = 0;
};

base::Bytes encodeHeader(const header& h);
header decodeHeader(std::span<const uint8_t, headerSize> b);
// The body length a header announces; errShortMessage or errBodyTooLarge.
base::Result<uint32_t> bodyLength(const header& h);

struct DeviceProperties {
  std::string SerialNumber;    // the device's unique identifier (udid)
  std::string ConnectionType;  // "USB" for a cable
  uint64_t DeviceID = 0;       // the service's device number
};

// A reply or event; every key is optional.
struct message {
  std::string MessageType;
  uint64_t DeviceID = 0;
  uint64_t Number = 0;  // result code of a reply: 0 is success
  std::optional<DeviceProperties> Properties;
};

// What a listener is handed for each message.
struct DeviceEvent {
  std::string Type;
  uint64_t DeviceID = 0;
  std::string SerialNumber;
  std::string ConnType;
};

DeviceEvent toEvent(const message& m);

// One key of a request dictionary.
struct field {
  std::string key;
  std::variant<std::string, uint64_t> value;
};

// The whole message: header with `tag`, then the dictionary as XML.
base::Result<base::Bytes> encodeMessage(uint32_t tag, const std::vector<field>& body);
// A property-list body (XML or binary) into a message; "usbmux decode: ...".
base::Result<message> decodeMessage(base::ByteView body);

// The device port as the service wants it: its two bytes swapped.
constexpr uint16_t networkPort(uint16_t port) { return uint16_t((port >> 8) | (port << 8)); }

// Where the service listens: USBMUXD_SOCKET_ADDRESS when set ("UNIX:/path"
// or "host:port", as usbmuxd's own clients read it), else the platform's
// address ("/var/run/usbmuxd" on Linux, "localhost:27015" on Windows).
std::string serviceAddress();
// The platform's own address of the service.
std::string defaultServiceAddress();
// WaitForSocket's error when the service is not there: the service by the
// platform's name for it and how to install it.
std::string serviceMissingText();
// Opens a stream to the service within `timeout`.
base::Result<std::unique_ptr<base::StreamConn>> dialPlatform(base::Duration timeout);

class Client {
 public:
  // A new connection to the service; "usbmux: <cause>".
  static base::Result<std::unique_ptr<Client>> Dial();
  explicit Client(std::shared_ptr<base::StreamConn> conn) : conn_(std::move(conn)) {}

  void Close();

  // Subscribes to attach and detach events and hands each one to `handler`
  // on the calling task. Returns only with an error (also after Close).
  base::Result<void> Listen(const std::function<void(const DeviceEvent&)>& handler);

  // Asks for a tunnel to `port` on device `deviceID`. On success the
  // client's own connection is returned as the tunnel and the client must
  // not be used for requests again.
  base::Result<std::shared_ptr<base::StreamConn>> Connect(uint64_t deviceID, uint16_t port);

 private:
  base::Result<void> send(const std::vector<field>& body);
  base::Result<message> readMessage();

  std::shared_ptr<base::StreamConn> conn_;
  std::mutex mu_;
  uint32_t tag_ = 0;  // guarded by mu_: the last tag used
};

// Whether the service accepts a connection within probeTimeout.
bool SocketAvailable();
// One SocketAvailable probe; an error that tells the user what to install
// when the service does not answer.
base::Result<void> WaitForSocket(std::stop_token st = {});

}  // namespace kavrin::usbmux
