#include "base/log.h"
#include "base/text.h"
#include "server/internal/server/server.h"
#include "server/internal/server/session.h"

namespace kavrin::server {

void Server::dispatch(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID, base::ByteView msg) {
  if (dispatchHook) {
    dispatchHook(w, deviceID, msg);
    return;
  }
  auto cmd = protocol::Parse(msg);
  if (!cmd) {
    if (auto unknown = protocol::AsUnknownOpcode(cmd.error())) {
      base::log::Debug("unknown opcode", {{"device", deviceID}, {"opcode", base::Hex02(unknown->Opcode)}});
      (void)w->Write(protocol::EncodeError(unknown->Opcode));
      return;
    }
    base::log::Debug("parse error", {{"device", deviceID}, {"error", cmd.error()}});
    return;
  }
  if (const auto* ping = std::get_if<protocol::PingCmd>(&*cmd)) {
    (void)w->Write(protocol::EncodePong(ping->Timestamp));
    return;
  }
  base::log::Debug("unhandled message", {{"device", deviceID}, {"opcode", base::Hex02(protocol::Opcode(*cmd))}});
}

void Server::sendServerCaps(DeviceWriter& w) {
  uint8_t status = protocol::GamepadNone;
  if (input_) {
    status = protocol::GamepadReady;
    if (auto* r = dynamic_cast<input::GamepadReporter*>(input_.get())) {
      switch (r->GamepadSupport()) {
        case input::GamepadReady:
          status = protocol::GamepadReady;
          break;
        case input::GamepadNeedsDriver:
          status = protocol::GamepadNeedsDriver;
          break;
        default:
          status = protocol::GamepadNone;
      }
    }
  }
  auto r = w.Write(protocol::EncodeServerCaps(status, kServerOS));
  if (!r) base::log::Debug("failed to send SERVER_CAPS", {{"error", r.error()}});
}

void Server::persistLastSeen(const std::string& deviceID, base::WallTime lastSeen) {
  if (lastSeen == base::WallTime{}) return;
  std::string text = base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(lastSeen));
  auto r = config_.UpdateDevice(deviceID, [&](config::Device& d) { d.LastSeen = text; });
  if (!r) base::log::Warn("failed to persist last_seen", {{"device", deviceID}, {"error", r.error()}});
}

// Receivers that arrive with later work: until then these steps hold no state.
void Server::sendActiveWindowOnConnect(const std::string&) {}
void Server::resetPenState(const std::string&) {}
void Server::releasePenProximity(const std::string&) {}
void Server::releasePanZoom(const std::string&) {}
void Server::releaseHeldInputs(const std::string&) {}
void Server::stopShortcuts(const std::string&) {}
void Server::updateWindowWatcher() {}

void Server::dropSession(const std::string& deviceID) {
  std::lock_guard lock(sessMu_);
  sessions_.erase(deviceID);
}

}  // namespace kavrin::server
