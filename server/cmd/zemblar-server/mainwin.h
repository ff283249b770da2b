// The main window and the windows it leads to: the runners of the
// configuration window, the name dialogs (Add Device, Rename Device, Rename
// Server), the confirmations (Delete Device, Re-pair), the pairing QR window
// and the No Network Address notice, and the pairing flow that turns a name
// into a stored device, a live hello token and a code on screen.
//
// Each runner builds a windowBody: its frame lets the window's state drain
// the input, acts at most once on what the state latched (closing its own
// window), and lays the window out; work that follows a dialog runs in the
// body's onDestroy, on the dialog's task, once its window is gone.
//
// Threads: bodies run on their window's task; showQRForDevice on the main
// window's; the flows on the dialog's task after its window is gone. The
// two hand-over records (qrPopupContent, repairTarget) are the only state
// these tasks share, each with its own lock held only to copy fields.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ruvo/image/image.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/config/config.h"
#include "server/internal/server/registry.h"
#include "server/internal/ui/config/configwin.h"
#include "server/internal/ui/config/updatebar.h"
#include "server/internal/ui/qrcode/qrcode.h"
#include "server/internal/ui/kit/registry.h"

namespace kavrin {

// The pairing code's side in pixels.
inline constexpr int pairingQRPixels = 400;
// The pairing window's size, dp.
inline constexpr float QRWindowWidth = 340;
inline constexpr float QRWindowHeight = 500;

// What the main window and its dialogs use of the hub. The program's is
// made over App; tests give fakes.
class windowHub {
 public:
  virtual ~windowHub() = default;
  virtual config::Manager& config() = 0;
  // The device server's view of one device: nullopt when not connected.
  virtual std::optional<server::DeviceSnapshot> device(const std::string& deviceID) = 0;
  virtual base::Result<void> disconnect(const std::string& deviceID) = 0;
  virtual void revokeDevice(const std::string& deviceID) = 0;
  virtual void adoptHelloTokens(const std::string& deviceID, const std::vector<std::string>& tokens) = 0;
  // The pairing address for the port: "address:port".
  virtual base::Result<std::string> localAddr(int port) = 0;
  virtual bool serverRunning() = 0;
  virtual bool canReshareScreen() = 0;
  virtual ui::UpdateBar updateBar() = 0;
  // Devices are connected (Update Now asks first).
  virtual bool busy() = 0;
  // These start tasks of their own and return at once.
  virtual void toggleServer() = 0;
  virtual void updateNow() = 0;
  // Re-shares the captured display, or asks which one when there are
  // several; the outcome is a toast in the window of `st`.
  virtual void reshareScreen(std::shared_ptr<ui::ConfigWindowState> st) = 0;
  virtual void requestQuit() = 0;
  // The windows of other parts of the program.
  virtual void openAbout() = 0;
  virtual void openSettings() = 0;
  virtual void openTesting() = 0;
  // No tray icon: closing the main window quits.
  virtual bool noTray() = 0;
  // Tells the person something went wrong; returns at once.
  virtual void notice(const std::string& summary, const std::string& body) = 0;
};

// How runners reach the window runtime; the program's forward to a
// windowRuntime, tests record the calls.
struct windowOps {
  // Raises an open window of the kind, else starts `run` on a new task;
  // false when no task could be started (the window does not open).
  std::function<bool(ui::WindowKind, std::function<void()> run)> open;
  // Raises and redraws an open window of the kind; false when none is open.
  std::function<bool(ui::WindowKind)> refreshIfOpen;
  // Redraws an open window of the kind.
  std::function<void(ui::WindowKind)> invalidate;
  // Runs a window to its end on the calling task; `build` gets the window's
  // close request.
  std::function<void(const windowSpec&, std::function<windowBody(std::function<void()> close)> build)> run;
};
windowOps runtimeOps(windowRuntime& rt);

// The code the pairing window shows; the latest set wins. Each hand-over
// has a number, so that a window that closes forgets only the code it
// showed, never a newer pairing's that came meanwhile.
class qrPopupContent {
 public:
  void set(qrcode::QRCodeData d);
  qrcode::QRCodeData get();
  // The code to show and its hand-over number (0: none yet).
  std::pair<qrcode::QRCodeData, uint64_t> current();
  // Forgets hand-over `shown` (the image released, which wipes its pixels)
  // unless a newer one came since; true when such a newer one waits to be
  // shown.
  bool clear(uint64_t shown);

 private:
  std::mutex mu_;
  qrcode::QRCodeData data_;  // guarded by mu_
  uint64_t seq_ = 0;         // guarded by mu_
};

// The device the re-pair confirmation is about.
class repairTarget {
 public:
  void set(std::string id, std::string name);
  std::pair<std::string, std::string> get();

 private:
  std::mutex mu_;
  std::string id_, name_;  // guarded by mu_
};

// A new device's payload text and the record to store.
struct newDevice {
  qrcode::SecretText payload;
  config::Device device;
};
base::Result<newDevice> buildNewDeviceQR(const std::string& serverID, const std::string& serverName,
                                         const std::string& deviceName, const std::string& serverPublicKey,
                                         const std::string& localAddr);

class mainWindows {
 public:
  mainWindows(windowHub& hub, windowOps ops);

  // ---- The main window ----
  // Opens (or raises) it; `firstFrame` runs once its first frame was shown,
  // or once it closed before any (at once when it cannot open).
  void openConfigWindow(std::function<void()> firstFrame);
  void runConfigWindow(std::function<void()> firstFrame);
  windowBody buildConfigWindow(std::function<void()> close, std::function<void()> firstFrame);
  void refreshConfigWindow();
  ui::ConfigData buildConfigData();

  // ---- Dialogs ----
  void runAddDeviceWindow();
  windowBody buildAddDeviceWindow(std::function<void()> close);
  void runRenameServerWindow();
  windowBody buildRenameServerWindow(std::function<void()> close);
  void runRenameDeviceWindow(const std::string& deviceID, const std::string& name);
  windowBody buildRenameDeviceWindow(std::function<void()> close, const std::string& deviceID,
                                     const std::string& name);
  void runDeleteDeviceWindow(const std::string& deviceID, const std::string& name);
  windowBody buildDeleteDeviceWindow(std::function<void()> close, const std::string& deviceID,
                                     const std::string& name);
  void runRepairQRWindow();
  windowBody buildRepairQRWindow(std::function<void()> close);
  void runNoNetworkWindow();
  windowBody buildNoNetworkWindow(std::function<void()> close);
  void runQRCodeWindow();
  windowBody buildQRCodeWindow(std::function<void()> close);

  // ---- Pairing ----
  // The address devices should reach; without one the No Network Address
  // notice opens.
  std::optional<std::string> pairAddr(int port);
  void generateAndShowQR(const std::string& deviceName);
  void showQRForDevice(const std::string& deviceID);
  void regenerateAndShowQR(const std::string& deviceID, const std::string& deviceName);
  void openQRCodeWindow(std::string deviceName, std::shared_ptr<const ruvo::image::Image> image);

  // Replaceable: the QR encoder (the pairing asks for pairingQRPixels).
  std::function<base::Result<std::shared_ptr<ruvo::image::RGBA>>(std::string_view, int)> generateQR =
      qrcode::GenerateQR;

  qrPopupContent qrPopup;
  repairTarget repair;

 private:
  // A rename dialog's body over its state and what stores a submitted name.
  template <typename Style, typename State>
  windowBody renameBody(std::shared_ptr<State> st, std::function<void()> close,
                        std::function<void(const std::string& name)> save);

  windowHub& hub_;
  windowOps ops_;
};

}  // namespace kavrin
