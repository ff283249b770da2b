// Datagram networking: addresses, the packet-connection contract that the
// device link's lanes and peers share, and the real UDP socket.
//
// PacketConn mirrors a datagram socket: one ReadFrom returns one datagram
// (cut to the buffer), one WriteTo sends one. Reads honour a read deadline;
// a read that passes it fails with ErrTimeout, a read on a closed
// connection with ErrClosed (both recognisable with base::Is when wrapped).
// Close may be called from any thread and wakes blocked readers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace base {

inline const Sentinel ErrClosed{"use of closed network connection"};
inline const Sentinel ErrTimeout{"i/o timeout"};
// A datagram found the send buffer full and was dropped.
inline const Sentinel ErrBufferFull{"send buffer full"};

// An IP address and port (IPv4 or IPv6). Default-constructed: no address.
class NetAddr {
 public:
  NetAddr() = default;
  // From a socket address as the system gives it.
  NetAddr(const sockaddr* sa, socklen_t len);
  static NetAddr IPv4(std::array<uint8_t, 4> ip, uint16_t port);
  static NetAddr IPv6(std::array<uint8_t, 16> ip, uint16_t port);
  // "192.0.2.1:4444", "[2001:db8::1]:4444" (an IPv6 zone is kept: "[fe80::1%eth0]:4444").
  static Result<NetAddr> Parse(std::string_view hostPort);

  bool valid() const { return len_ != 0; }
  bool is4() const;
  // An IPv4 address, or an IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
  bool is4or4in6() const;
  // The IPv4 form of an IPv4 or mapped address.
  std::array<uint8_t, 4> ip4() const;
  // The 16-byte form (IPv4 as mapped).
  std::array<uint8_t, 16> ip16() const;
  uint16_t port() const;
  // Address only: "192.0.2.1", "2001:db8::1".
  std::string IPString() const;
  // Address and port: "192.0.2.1:4444", "[2001:db8::1]:4444".
  std::string String() const;

  const sockaddr* sockaddrPtr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t sockaddrLen() const { return len_; }

  friend bool operator==(const NetAddr& a, const NetAddr& b);

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into `buf` (cut to its size); its full-size count is not reported.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, NetAddr& from) = 0;
  virtual Result<size_t> WriteTo(ByteView data, const NetAddr& to) = 0;
  virtual void Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  // Reads after `deadline` fail with ErrTimeout; nullopt: no deadline.
  virtual void SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
};

// A UDP socket. Listen binds all interfaces, IPv6 and IPv4 together
// (dual-stack; IPv4 senders appear as mapped addresses), or IPv4 only where
// the system has no IPv6. Deadlines are on the real clock. Writes never wait:
// a full send buffer drops the datagram with ErrBufferFull.
class UDPConn final : public PacketConn {
 public:
  // Port 0 picks a free port. Error: "listen UDP: <cause>".
  static Result<std::unique_ptr<UDPConn>> Listen(uint16_t port);
  // Binds to one local address (for tests and clients: "127.0.0.1:0").
  static Result<std::unique_ptr<UDPConn>> Bind(const NetAddr& local);
  ~UDPConn() override;

  Result<size_t> ReadFrom(std::span<uint8_t> buf, NetAddr& from) override;
  Result<size_t> WriteTo(ByteView data, const NetAddr& to) override;
  void Close() override;
  NetAddr LocalAddr() const override;
  void SetReadDeadline(std::optional<SteadyTime> deadline) override;

 private:
  struct Impl;
  explicit UDPConn(std::unique_ptr<Impl> impl);
  static std::unique_ptr<UDPConn> wrap(int fd);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
