// Byte-stream connections (TCP and Unix sockets) and listeners.
//
// Reads and writes honour deadlines on the real clock: past one they fail
// with ErrTimeout. Close may be called from any thread and wakes blocked
// readers and writers, which then fail with ErrClosed. A clean end of the
// stream is ErrEOF; an end inside ReadFull's span is ErrUnexpectedEOF.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"

namespace base {

inline const Sentinel ErrEOF{"EOF"};
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

class StreamConn {
 public:
  // "unix:/path" or a path beginning with '/', else "host:port" over TCP
  // ("localhost" is looked up). `timeout` bounds the connection attempt.
  static Result<std::unique_ptr<StreamConn>> Dial(std::string_view address, Duration timeout);
  static Result<std::unique_ptr<StreamConn>> DialUnix(const std::string& path, Duration timeout);
  static Result<std::unique_ptr<StreamConn>> DialTCP(std::string_view hostPort, Duration timeout);
  // Takes ownership of a connected stream socket.
  static std::unique_ptr<StreamConn> FromFD(int fd);
  ~StreamConn();

  // Some bytes (at least one); ErrEOF at the end of the stream.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Exactly buf.size() bytes.
  Result<void> ReadFull(std::span<uint8_t> buf);
  // All of `data` (one logical write, however many system calls it takes).
  Result<size_t> Write(ByteView data);

  void SetReadDeadline(std::optional<SteadyTime> deadline);
  void SetWriteDeadline(std::optional<SteadyTime> deadline);
  // Turns send coalescing off (TCP only; harmless elsewhere).
  void SetNoDelay();
  void Close();
  bool Closed() const;

 private:
  struct Impl;
  explicit StreamConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class StreamListener {
 public:
  // A Unix socket at `path` (an existing socket file there is replaced).
  static Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path);
  // TCP on `local` ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<StreamListener>> ListenTCP(const NetAddr& local);
  ~StreamListener();

  // The next connection; ErrClosed after Close.
  Result<std::unique_ptr<StreamConn>> Accept();
  void Close();
  // The TCP address (invalid for Unix sockets).
  NetAddr Addr() const;

 private:
  struct Impl;
  explicit StreamListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
