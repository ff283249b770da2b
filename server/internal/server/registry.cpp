/*
 * Keeps one entry per device id, holding its connection, writer, optional streamer, input mode and
 * app capture choice, all guarded by `mu_`. A bind creates the entry or swaps a new connection
 * into the existing one, and returns a generation number that `remove` and `NoteDatagram` check,
 * so a caller holding a replaced generation changes nothing. The streamer is made on demand and
 * carried over to the new writer on a rebind. Lookups hand out copies or shared pointers, which
 * stay usable after the entry is erased.
 */
#include "server/internal/server/registry.h"

#include <mutex>

namespace kavrin::server {

// A stored choice counts only while the device is in the mode it was made for; otherwise the
// protocol's default for the current mode applies.
bool ConnectionTracker::DeviceState::appCapture() const {
  if (capture.set && capture.mode == inputMode) return capture.enabled;
  return protocol::AppCaptureDefault(inputMode);
}

DeviceSnapshot ConnectionTracker::DeviceState::snapshot() const {
  return DeviceSnapshot{deviceID, true, lastSeen, latencyUS, inputMode, viaUSB, appCapture()};
}

BindResult ConnectionTracker::Bind(const std::string& deviceID, std::shared_ptr<DeviceConn> conn,
                                   std::shared_ptr<DeviceWriter> writer) {
  return bind(deviceID, std::move(conn), std::move(writer), false, false);
}

BindResult ConnectionTracker::BindUSB(const std::string& deviceID, std::shared_ptr<DeviceConn> conn,
                                      std::shared_ptr<DeviceWriter> writer) {
  return bind(deviceID, std::move(conn), std::move(writer), true, true);
}

// A rebind raises `gen` and keeps `record`: the first bind gives gen 1, the next gen 2 with the
// same record. After a removal gen starts at 1 again, but under a new record number.
BindResult ConnectionTracker::bind(const std::string& deviceID, std::shared_ptr<DeviceConn> conn,
                                   std::shared_ptr<DeviceWriter> writer, bool viaUSB, bool clientKeepsCache) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it != devices_.end()) {
    DeviceState& d = it->second;
    // The replaced connection goes to the caller, so it must be moved out before `d.conn` is
    // overwritten.
    BindResult out{std::move(d.conn), 0, d.record};
    d.conn = std::move(conn);
    d.writer = std::move(writer);
    d.viaUSB = viaUSB;
    d.lastSeen = clock_.Now();
    d.gen++;
    // Sequence numbers start afresh with each connection: the first request after a bind is
    // accepted whatever its number.
    d.capture.haveSeq = false;
    if (!clientKeepsCache) d.capture.set = false;
    if (d.streamer) {
      d.streamer->Rebind(d.writer);
      if (!clientKeepsCache) d.streamer->InvalidateAll();
    }
    out.gen = d.gen;
    return out;
  }
  DeviceState d;
  d.deviceID = deviceID;
  d.lastSeen = clock_.Now();
  d.conn = std::move(conn);
  d.writer = std::move(writer);
  d.viaUSB = viaUSB;
  d.gen = 1;
  d.record = ++lastRecord_;
  devices_.emplace(deviceID, std::move(d));
  return BindResult{nullptr, 1, lastRecord_};
}

// A `gen` of 0 removes whichever connection is bound. Otherwise, once gen 2 has replaced gen 1,
// `remove(id, 1)` returns an empty result and leaves the entry alone.
RemoveResult ConnectionTracker::remove(const std::string& deviceID, uint64_t gen) {
  RemoveResult out;
  std::shared_ptr<Streamer> streamer;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end() || (gen != 0 && it->second.gen != gen)) return out;
    streamer = std::move(it->second.streamer);
    out.conn = std::move(it->second.conn);
    out.lastSeen = it->second.lastSeen;
    out.removed = true;
    out.record = it->second.record;
    devices_.erase(it);
  }
  // Stopped after the lock is released, so that other tracker calls don't wait for it.
  if (streamer) streamer->Stop();
  return out;
}

bool ConnectionTracker::NoteDatagram(const std::string& deviceID, uint64_t gen) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end() || it->second.gen != gen) return false;
  it->second.lastSeen = clock_.Now();
  return true;
}

ConnectionTracker::ModeChange ConnectionTracker::UpdateInputMode(const std::string& deviceID, uint8_t mode) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return {};
  DeviceState& d = it->second;
  ModeChange out;
  // Must be read before `inputMode` changes, since the answer depends on it.
  out.wasCapturing = d.appCapture();
  d.inputMode = mode;
  // A choice holds only for the mode it names.
  if (d.capture.set && d.capture.mode != mode) d.capture.set = false;
  out.isCapturing = d.appCapture();
  return out;
}

// The bool says whether the device is known; an outdated request still returns true, with
// `Applied` unset.
std::pair<AppCaptureResult, bool> ConnectionTracker::SetAppCapture(const std::string& deviceID,
                                                                   const protocol::AppCaptureCmd& req) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return {AppCaptureResult{}, false};
  DeviceState& d = it->second;
  AppCaptureResult r;
  r.Before = d.appCapture();
  if (!d.capture.haveSeq || protocol::SeqNewer(req.Seq, d.capture.lastSeq)) {
    // The request may name a mode the device isn't in yet. In mode 0, a choice for mode 1 is
    // applied, but `After` shows mode 0's default until `UpdateInputMode` switches to 1.
    d.capture = AppCaptureState{true, req.Mode, req.Enabled, true, req.Seq};
    r.Applied = true;
  }
  r.Mode = d.inputMode;
  r.After = d.appCapture();
  return {r, true};
}

void ConnectionTracker::UpdateLatency(const std::string& deviceID, uint32_t rttUS) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it != devices_.end()) it->second.latencyUS = rttUS;
}

std::optional<DeviceSnapshot> ConnectionTracker::Get(const std::string& deviceID) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return std::nullopt;
  return it->second.snapshot();
}

std::vector<DeviceSnapshot> ConnectionTracker::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<DeviceSnapshot> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d.snapshot());
  return out;
}

std::shared_ptr<DeviceWriter> ConnectionTracker::GetWriter(const std::string& deviceID) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? nullptr : it->second.writer;
}

// Null means either an unknown device or one without a streamer.
std::shared_ptr<Streamer> ConnectionTracker::GetStreamer(const std::string& deviceID) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? nullptr : it->second.streamer;
}

base::Result<EnsureStreamerResult> ConnectionTracker::EnsureStreamer(const std::string& deviceID,
                                                                     const CreateStreamer& create) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return base::Fail(ErrDeviceGone);
  DeviceState& d = it->second;
  if (d.streamer) return EnsureStreamerResult{d.streamer, false};
  // Runs under the exclusive lock, so two callers can't both build a streamer; `create` must
  // therefore not call back into the tracker. On failure nothing is stored and the next call tries
  // again.
  auto made = create(d.writer);
  if (!made) return base::Fail(made.error());
  d.streamer = *made;
  return EnsureStreamerResult{d.streamer, true};
}

void ConnectionTracker::StopStreamer(const std::string& deviceID) {
  std::shared_ptr<Streamer> s;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) return;
    // Leaves the entry without a streamer, so a later `EnsureStreamer` builds a new one and a
    // repeated stop does nothing.
    s = std::move(it->second.streamer);
  }
  if (s) s->Stop();
}

size_t ConnectionTracker::Len() const {
  std::shared_lock lock(mu_);
  return devices_.size();
}

}  // namespace kavrin::server
