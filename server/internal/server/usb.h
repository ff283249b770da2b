// The USB transport's settings and seams. While the server listens, a
// monitor subscribes to the USB multiplexing service's attach and detach
// events; every attached device gets a connect loop that opens a tunnel to
// its port usbConnectPort, runs the signed handshake over frames and then
// serves the device like a DTLS one (Server's usb.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/stream.h"
#include "server/internal/usbmux/usbmux.h"

namespace kavrin::server {

class FramedWriter;

inline constexpr uint16_t usbConnectPort = 4445;
inline constexpr int usbMaxRetries = 3;
inline constexpr base::Duration usbRetryInterval = std::chrono::seconds(2);
inline constexpr base::Duration usbMaxBackoff = std::chrono::seconds(30);
inline constexpr base::Duration usbShortSession = std::chrono::seconds(2);
inline constexpr base::Duration usbShortListen = std::chrono::seconds(2);
inline constexpr base::Duration usbAuthTimeout = std::chrono::seconds(5);
// Pause between dials while the service comes up, and how many follow a good probe.
inline constexpr base::Duration usbDialPause = std::chrono::milliseconds(200);
inline constexpr int usbDialRetries = 5;

// The backoff before round `round`: 2, 4, 8, 16 s, then 30 s.
base::Duration usbBackoff(int round);

// The service client as the monitor uses it.
class usbMuxClient {
 public:
  virtual ~usbMuxClient() = default;
  // Callable from any task; makes a blocked Listen return.
  virtual void Close() = 0;
  virtual base::Result<void> Listen(const std::function<void(const usbmux::DeviceEvent&)>& handler) = 0;
};

// A subscription client over usbmux's Dial.
base::Result<std::unique_ptr<usbMuxClient>> dialUSBMux();
// A new service client and Connect to usbConnectPort on the device: the
// tunnel. The service answers once the device has taken or refused the
// connection, which may be never: `stop` withdraws the request.
base::Result<std::shared_ptr<base::StreamConn>> dialUSBTunnel(uint64_t muxDeviceID, std::stop_token stop);

// One tunnel the server knows, by udid.
struct usbDeviceConn {
  std::shared_ptr<base::StreamConn> conn;
  std::string deviceID;  // empty until the handshake succeeds
};

}  // namespace kavrin::server
