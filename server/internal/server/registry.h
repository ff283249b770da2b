// ConnectionTracker: the registry of connected devices, DTLS and USB alike.
//
// One record per device ID with its connection and writer, a binding
// generation that tells the current connection from a superseded one, the
// time of its last message, its latency, input mode, application-capture
// choice and screen streamer.
//
// Safe for concurrent use. One read-write lock guards everything. Lock order:
// the registry's lock comes before the server's screen lock, the frame
// source's lock and any streamer's lock (Bind calls Rebind/InvalidateAll and
// EnsureStreamer calls `create` while holding it); code holding one of those
// must not call in here. Streamer::Stop always runs after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/conn.h"

namespace kavrin::server {

inline const base::Sentinel ErrDeviceGone{"device is not connected"};

struct DeviceSnapshot {
  std::string DeviceID;
  bool Connected = true;
  base::WallTime LastSeen;
  uint32_t LatencyUS = 0;
  uint8_t InputMode = 0;
  bool ViaUSB = false;
  bool AppCapture = false;
};

struct AppCaptureResult {
  bool Applied = false;
  uint8_t Mode = 0;
  bool Before = false;
  bool After = false;
};

struct BindResult {
  std::shared_ptr<DeviceConn> replaced;  // the superseded connection, for the caller to close
  uint64_t gen = 0;
  uint64_t record = 0;  // identity of the record: unique in the registry's life, kept by rebinding
};

struct RemoveResult {
  std::shared_ptr<DeviceConn> conn;
  base::WallTime lastSeen;
  bool removed = false;
  uint64_t record = 0;  // the removed record's identity
};

struct EnsureStreamerResult {
  std::shared_ptr<Streamer> streamer;
  bool started = false;
};

class ConnectionTracker {
 public:
  explicit ConnectionTracker(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  // A DTLS session: it is also the writer. The device starts afresh on the
  // screen side and forgets its application-capture choice.
  BindResult Bind(const std::string& deviceID, std::shared_ptr<DeviceConn> conn,
                  std::shared_ptr<DeviceWriter> writer);
  // A USB tunnel with its framed writer; the device keeps its tile cache.
  BindResult BindUSB(const std::string& deviceID, std::shared_ptr<DeviceConn> conn,
                     std::shared_ptr<DeviceWriter> writer);

  // Removes the device whatever its generation.
  RemoveResult Remove(const std::string& deviceID) { return remove(deviceID, 0); }
  // Removes the device only while `gen` is its current binding.
  RemoveResult RemoveIfCurrent(const std::string& deviceID, uint64_t gen) { return remove(deviceID, gen); }

  // Records a received message; false when `gen` is no longer current.
  bool NoteDatagram(const std::string& deviceID, uint64_t gen);

  struct ModeChange {
    bool wasCapturing = false;
    bool isCapturing = false;
  };
  ModeChange UpdateInputMode(const std::string& deviceID, uint8_t mode);
  // Second: whether the device is registered.
  std::pair<AppCaptureResult, bool> SetAppCapture(const std::string& deviceID,
                                                  const protocol::AppCaptureCmd& req);
  void UpdateLatency(const std::string& deviceID, uint32_t rttUS);

  std::optional<DeviceSnapshot> Get(const std::string& deviceID) const;
  std::vector<DeviceSnapshot> Snapshot() const;
  std::shared_ptr<DeviceWriter> GetWriter(const std::string& deviceID) const;
  std::shared_ptr<Streamer> GetStreamer(const std::string& deviceID) const;

  using CreateStreamer =
      std::function<base::Result<std::shared_ptr<Streamer>>(std::shared_ptr<DeviceWriter> writer)>;
  // Returns the device's streamer, creating it with `create` (under the lock)
  // when it has none. ErrDeviceGone when the device is not registered.
  base::Result<EnsureStreamerResult> EnsureStreamer(const std::string& deviceID,
                                                    const CreateStreamer& create);
  void StopStreamer(const std::string& deviceID);

  size_t Len() const;

 private:
  struct AppCaptureState {
    bool set = false;
    uint8_t mode = 0;
    bool enabled = false;
    bool haveSeq = false;
    uint16_t lastSeq = 0;
  };
  struct DeviceState {
    std::string deviceID;
    base::WallTime lastSeen;
    uint32_t latencyUS = 0;
    uint8_t inputMode = 0;
    std::shared_ptr<DeviceConn> conn;
    bool viaUSB = false;
    std::shared_ptr<DeviceWriter> writer;
    uint64_t gen = 0;
    uint64_t record = 0;
    std::shared_ptr<Streamer> streamer;
    AppCaptureState capture;

    bool appCapture() const;
    DeviceSnapshot snapshot() const;
  };

  BindResult bind(const std::string& deviceID, std::shared_ptr<DeviceConn> conn,
                  std::shared_ptr<DeviceWriter> writer, bool viaUSB, bool clientKeepsCache);
  RemoveResult remove(const std::string& deviceID, uint64_t gen);

  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DeviceState> devices_;  // guarded by mu_
  uint64_t lastRecord_ = 0;                     // guarded by mu_: identity of the newest record
};

}  // namespace kavrin::server
