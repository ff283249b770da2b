// The main window, its dialogs and popups, and the pairing flow they start.
#include "server/cmd/zemblar-server/mainwin.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "ruvo/io/system/system.h"
#include "server/internal/keyexchange/tokens.h"
#include "server/internal/ui/config/about.h"
#include "server/internal/ui/config/confirmdialogs.h"
#include "server/internal/ui/config/namedialogs.h"
#include "server/internal/ui/config/notices.h"

namespace kavrin {

namespace log = base::log;
using ruvo::layout::Context;
using ruvo::layout::Dimensions;

namespace {

// A dialog of the main window.
windowSpec dialogSpec(ui::WindowKind kind, std::string title, float w, float h) {
  // Shared by the dialogs so that they differ only in kind, title and size. The size is fixed,
  // unlike that of the main window and the QR code window, which can grow.
  return {kind, std::move(title), fixedSize(w, h), false, true, ui::WindowConfig};
}

// What the person is told when a new name could not be written: the store
// keeps it in memory, the file keeps the old one.
constexpr const char* kNameNotSaved =
    "The new name is in use now, but it will be forgotten when kavrin restarts.";

}  // namespace

// ---- Hand-over records ----

void qrPopupContent::set(qrcode::QRCodeData d) {
  // Declared before the lock, so it is destroyed after the lock is released: if this was the last
  // reference to the previous image, the image is freed without holding up a task that waits for
  // mu_.
  qrcode::QRCodeData old;
  std::lock_guard lk(mu_);
  old = std::exchange(data_, std::move(d));
  // The first hand-over gets number 1, which leaves 0 free to mean that nothing has been handed
  // over or drawn yet.
  ++seq_;
}

qrcode::QRCodeData qrPopupContent::get() { return current().first; }

std::pair<qrcode::QRCodeData, uint64_t> qrPopupContent::current() {
  // Data and number are copied under one lock, so a number cannot be paired with another
  // hand-over's image.
  std::lock_guard lk(mu_);
  return {data_, seq_};
}

bool qrPopupContent::clear(uint64_t shown) {
  qrcode::QRCodeData gone;
  std::lock_guard lk(mu_);
  if (shown == 0) return false;
  // Example: the window drew hand-over 1, then a second pairing called set and made it 2. clear(1)
  // then leaves the new code in place and returns true, so the caller knows it still has to be
  // shown.
  if (seq_ != shown) return true;
  // The data moves into `gone`, which outlives the lock, so the image is released outside it. The
  // number stays as it is: the next set counts on from there and no number is used twice.
  std::swap(gone, data_);
  return false;
}

void repairTarget::set(std::string id, std::string name) {
  // Id and name change under one lock, so a reader cannot get one device's id with another's name.
  std::lock_guard lk(mu_);
  id_ = std::move(id);
  name_ = std::move(name);
}

std::pair<std::string, std::string> repairTarget::get() {
  std::lock_guard lk(mu_);
  return {id_, name_};
}

// ---- Pairing ----

base::Result<newDevice> buildNewDeviceQR(const std::string& serverID, const std::string& serverName,
                                         const std::string& deviceName, const std::string& serverPublicKey,
                                         const std::string& localAddr) {
  // Makes the credentials in memory only; storing them is the caller's work. A failure at any step
  // returns its error with nothing to undo.
  auto id = qrcode::GenerateDeviceID();
  if (!id) return base::Fail(id.error());
  auto keys = qrcode::GenerateEd25519KeyPair();
  if (!keys) return base::Fail(keys.error());
  auto raw = keyexchange::NewBatch();
  if (!raw) return base::Fail(raw.error());
  std::vector<std::string> tokens = keyexchange::EncodeBatch(*raw);
  // The encoded tokens are what both the payload and the record use from here on, so the raw batch
  // is wiped at once, before a failed payload could return early.
  base::Wipe(raw->data(), raw->size());
  // The two halves of the key pair part here: the seed goes into the payload for the device, while
  // the record below gets just the public key.
  auto payload = qrcode::BuildPayloadV4(serverID, serverName, *id, keys->Seed.view(), serverPublicKey,
                                        localAddr, tokens);
  if (!payload) return base::Fail(payload.error());
  newDevice out;
  out.payload = std::move(*payload);
  out.device.DeviceID = *id;
  out.device.Name = deviceName;
  out.device.PublicKey = keys->PublicKey;
  // Moved last, because BuildPayloadV4 above still had to read the tokens.
  out.device.HelloTokens = std::move(tokens);
  return out;
}

mainWindows::mainWindows(windowHub& hub, windowOps ops) : hub_(hub), ops_(std::move(ops)) {}

// Both pairing flows ask for the address before they make any keys, so without a network they stop
// with the notice open and nothing stored or changed.
std::optional<std::string> mainWindows::pairAddr(int port) {
  auto addr = hub_.localAddr(port);
  if (addr) return *addr;
  log::Warn("no pairable local address for QR", {{"error", addr.error()}});
  ops_.open(ui::WindowNoNetwork, [this] { runNoNetworkWindow(); });
  return std::nullopt;
}

// Runs in an order where each failure leaves little behind: address, credentials and picture
// first, then the stored record, then the live tokens and the window. The code appears last, so
// nobody can scan one for a device that was not saved.
void mainWindows::generateAndShowQR(const std::string& deviceName) {
  config::Manager& cfg = hub_.config();
  // One copy of the settings serves the whole flow, so the port, server id and server name in the
  // code belong together even if a rename happens meanwhile.
  const config::Config c = cfg.Get();
  auto addr = pairAddr(c.Port);
  if (!addr) return;
  auto built = buildNewDeviceQR(c.ServerID, c.FriendlyName, deviceName, cfg.ServerPublicKey(), *addr);
  if (!built) {
    log::Error("build new device QR failed", {{"error", built.error()}});
    return;
  }
  auto img = generateQR(built->payload.view(), pairingQRPixels);
  // The payload holds the seed: gone as soon as the code is drawn.
  built->payload.wipe();
  if (!img) {
    log::Error("generate QR failed", {{"error", img.error()}});
    return;
  }
  const config::Device d = built->device;
  // Stored only after the picture was drawn: a code that cannot be drawn leaves no device in the
  // list that nobody could pair.
  if (auto r = cfg.AddDevice(d); !r) {
    log::Error("add device failed", {{"error", r.error()}});
    // The store keeps the record in memory, but nobody can use it: its
    // key's seed is gone, and the file never had it.
    if (auto rm = cfg.RemoveDevice(d.DeviceID); !rm)
      log::Debug("dropping the unsaved device", {{"device_id", d.DeviceID}, {"error", rm.error()}});
    hub_.notice("kavrin could not add the device",
                "\"" + deviceName + "\" could not be saved, so it was not added. Please try again.");
    return;
  }
  // The same tokens that are in the code and in the file go to the running server; done after
  // saving, so that tokens of a device that was dropped again do not become live.
  hub_.adoptHelloTokens(d.DeviceID, d.HelloTokens);
  openQRCodeWindow(deviceName, std::move(*img));
  // The main window reads the device list anew in each frame, so a redraw is enough to show the
  // new device.
  refreshConfigWindow();
}

void mainWindows::showQRForDevice(const std::string& deviceID) {
  // A device deleted since the menu was opened has nothing to re-pair, so the request ends
  // quietly.
  auto d = hub_.config().GetDevice(deviceID);
  if (!d) return;
  // Set before looking for an open dialog: its next frame, or a new dialog's builder, takes the
  // device from this record.
  repair.set(deviceID, d->Name);
  if (ops_.refreshIfOpen(ui::WindowRepairQR)) return;
  ops_.open(ui::WindowRepairQR, [this] { runRepairQRWindow(); });
}

// Replaces a device's credentials while keeping its id. Up to the UpdateDevice call the stored
// pairing is untouched, so a failure in the address, keys, tokens, payload or picture leaves the
// device working as before.
void mainWindows::regenerateAndShowQR(const std::string& deviceID, const std::string& deviceName) {
  config::Manager& cfg = hub_.config();
  const config::Config c = cfg.Get();
  auto addr = pairAddr(c.Port);
  if (!addr) return;
  auto keys = qrcode::GenerateEd25519KeyPair();
  if (!keys) {
    log::Error("generate key pair failed", {{"error", keys.error()}});
    return;
  }
  auto raw = keyexchange::NewBatch();
  if (!raw) {
    log::Error("generate hello tokens failed", {{"device_id", deviceID}, {"error", raw.error()}});
    return;
  }
  std::vector<std::string> tokens = keyexchange::EncodeBatch(*raw);
  base::Wipe(raw->data(), raw->size());
  auto payload = qrcode::BuildPayloadV4(c.ServerID, c.FriendlyName, deviceID, keys->Seed.view(),
                                        cfg.ServerPublicKey(), *addr, tokens);
  // Wiped before the payload is checked, so the seed goes on the failure path too. If the payload
  // was built, it holds what the picture needs.
  keys->Seed.wipe();
  if (!payload) {
    log::Error("build QR payload failed", {{"error", payload.error()}});
    return;
  }
  auto img = generateQR(payload->view(), pairingQRPixels);
  // Here too the wipe comes before the check, so a failed drawing does not leave the payload
  // behind.
  payload->wipe();
  if (!img) {
    log::Error("generate QR failed", {{"error", img.error()}});
    return;
  }
  // Kept apart from the key pair because it also marks this attempt: the rollback below compares
  // against it.
  const std::string pub = keys->PublicKey;
  std::optional<config::Device> old;  // unset: the device was deleted meanwhile
  auto r = cfg.UpdateDevice(deviceID, [&](config::Device& d) {
    // Saved inside the update, so it is the record exactly as it was when replaced, not an earlier
    // copy that another change may have overtaken.
    old = d;
    d.PublicKey = pub;
    d.HelloTokens = tokens;
  });
  if (!r) {
    log::Error("update device credentials failed", {{"device_id", deviceID}, {"error", r.error()}});
    // Without an old record the update never reached a device, so there is nothing to restore and
    // nobody to tell; the log line is enough.
    if (old) {
      // The store keeps the new key in memory, where the key exchange reads
      // it, but nobody holds its seed: the old pairing goes back in.
      auto back = cfg.UpdateDevice(deviceID, [&](config::Device& d) {
        // If the stored key is no longer the one from this attempt, another pairing has replaced
        // it since, and putting the old one back would undo that one.
        if (d.PublicKey != pub) return;
        d.PublicKey = old->PublicKey;
        d.HelloTokens = old->HelloTokens;
      });
      // Just a debug line: the file could not be written a moment ago either, and what matters
      // here is the record in memory.
      if (!back)
        log::Debug("restoring the unsaved pairing", {{"device_id", deviceID}, {"error", back.error()}});
      hub_.notice("kavrin could not re-pair the device",
                  "The new pairing of \"" + deviceName +
                      "\" could not be saved, so its old pairing still works. Please try again.");
    }
    // Leaves before the revocation, so a device that is connected with its old pairing stays
    // connected.
    return;
  }
  // Revoking drops the device's live tokens, so the new one goes in after.
  hub_.revokeDevice(deviceID);
  hub_.adoptHelloTokens(deviceID, tokens);
  openQRCodeWindow(deviceName, std::move(*img));
  refreshConfigWindow();
}

// The code is handed over before a window is looked for, so both an open window's redraw and a new
// window's first frame find it. If the open window is already closing, its onDestroy notices the
// newer hand-over and opens another.
void mainWindows::openQRCodeWindow(std::string deviceName, std::shared_ptr<const ruvo::image::Image> image) {
  qrPopup.set({std::move(deviceName), std::move(image)});
  if (ops_.refreshIfOpen(ui::WindowQRCode)) return;
  ops_.open(ui::WindowQRCode, [this] { runQRCodeWindow(); });
}

// ---- The main window ----

void mainWindows::openConfigWindow(std::function<void()> firstFrame) {
  // A window that cannot open has closed before its first frame.
  if (!ops_.open(ui::WindowConfig, [this, firstFrame] { runConfigWindow(firstFrame); }) && firstFrame) {
    // No window means no frame that could run the callback, so it runs here and whoever waits for
    // it can go on.
    firstFrame();
  }
}

// Blocks its task until the window has closed, as the other runners do. The callback travels
// through the builder into the body's `shown`.
void mainWindows::runConfigWindow(std::function<void()> firstFrame) {
  const windowSpec spec{
      ui::WindowConfig, "kavrin",
      growableSize(ui::ConfigWindowWidth, ui::ConfigWindowHeight, ui::ConfigWindowMinHeight), true, false};
  ops_.run(spec,
           [this, firstFrame](std::function<void()> close) { return buildConfigWindow(close, firstFrame); });
}

void mainWindows::refreshConfigWindow() { ops_.invalidate(ui::WindowConfig); }

// Joins the stored settings with the server's live view. It runs for each frame, so changes made
// by dialogs or connections show at the next redraw without being passed along.
ui::ConfigData mainWindows::buildConfigData() {
  const config::Config c = hub_.config().Get();
  ui::ConfigData data;
  data.ServerName = c.FriendlyName;
  data.Port = c.Port;
  data.Version = ui::AppVersion();
  data.Devices.reserve(c.Devices.size());
  for (const config::Device& d : c.Devices) {
    ui::ConfigDevice cd;
    cd.DeviceID = d.DeviceID;
    cd.Name = d.Name;
    // The live fields are filled for connected devices only; for the others they keep the defaults
    // of ConfigDevice.
    if (auto snap = hub_.device(d.DeviceID); snap && snap->Connected) {
      cd.Connected = true;
      cd.LatencyUS = snap->LatencyUS;
      cd.InputMode = snap->InputMode;
      cd.ViaUSB = snap->ViaUSB;
    }
    if (!d.LastSeen.empty()) {
      // A stored time that does not parse is treated like an empty one: LastSeen keeps its default
      // and the device is still listed.
      if (auto t = base::ParseRFC3339(d.LastSeen)) cd.LastSeen = *t;
    }
    // A record whose key cannot be decoded stays in the list, marked, so that the person can pair
    // it again.
    cd.NeedsRepair = !config::DecodeDeviceKey(d.PublicKey).has_value();
    data.Devices.push_back(std::move(cd));
  }
  data.ServerRunning = hub_.serverRunning();
  data.CanReshareScreen = hub_.canReshareScreen();
  data.Update = hub_.updateBar();
  return data;
}

windowBody mainWindows::buildConfigWindow(std::function<void()> close, std::function<void()> firstFrame) {
  (void)close;  // the main window closes only from its title bar
  std::shared_ptr<ui::ConfigWindowState> st = ui::NewConfigWindowState();
  // Lets the toast ask for a redraw. That matters for an outcome that arrives between frames, such
  // as that of reshareScreen, which works on a task of its own and holds on to `st`.
  st->Toast.Bind([this] { ops_.invalidate(ui::WindowConfig); });
  windowBody b;
  b.frame = [this, st](Context gtx, ui::Theme& th) {
    ui::HandleZoomKeys(gtx, th);
    // Taken before the input is handled, so the menus work on the current devices. The same copy
    // is drawn at the end of the frame; what a click changes in the settings shows in the next
    // one.
    ui::ConfigData data = buildConfigData();
    st->Update(data);

    st->AppMenu->Update(gtx);
    switch (st->AppMenu->Action()) {
      case ui::AppMenuAbout:
        hub_.openAbout();
        break;
      case ui::AppMenuSettings:
        hub_.openSettings();
        break;
      case ui::AppMenuTesting:
        hub_.openTesting();
        break;
      case ui::AppMenuQuit:
        hub_.requestQuit();
        break;
      case ui::AppMenuNone:
        break;
    }
    if (st->ServerNameClick.Clicked(gtx))
      ops_.open(ui::WindowRenameServer, [this] { runRenameServerWindow(); });
    if (st->PowerClick.Clicked(gtx)) hub_.toggleServer();
    const bool add = st->AddDeviceClick.Clicked(gtx);
    // Both buttons are read into variables first: with the calls inside the `||`, a click on the
    // first would skip the second call and leave that button's input unread in this frame.
    const bool addEmpty = st->DeviceList->AddClick.Clicked(gtx);
    if (add || addEmpty) ops_.open(ui::WindowAddDevice, [this] { runAddDeviceWindow(); });
    // Passed as a function, so that whether devices are connected is asked when the bar needs it
    // and not from an older copy.
    if (st->UpdateBar.Requested(gtx, [this] { return hub_.busy(); })) hub_.updateNow();
    if (st->ScreenShareClick.Clicked(gtx)) hub_.reshareScreen(st);

    st->UpdateDeviceMenu(data.Devices, gtx);
    st->DeviceMenu->Update(gtx);
    // Copies, because the dialogs run on their own tasks after this frame, when the menu may
    // already be about another device.
    const std::string id = st->DeviceMenu->DeviceID;
    const std::string name = st->DeviceMenu->DeviceName;
    switch (st->DeviceMenu->Action()) {
      case ui::DeviceMenuRename:
        ops_.open(ui::WindowRenameDevice, [this, id, name] { runRenameDeviceWindow(id, name); });
        break;
      case ui::DeviceMenuShowQR:
        showQRForDevice(id);
        break;
      case ui::DeviceMenuDisconnect:
        if (auto r = hub_.disconnect(id); r) {
          st->Toast.Show("Device disconnected", false, gtx.Now);
        } else {
          log::Warn("disconnect failed", {{"device_id", id}, {"error", r.error()}});
          st->Toast.Show("Disconnect failed", true, gtx.Now);
        }
        break;
      case ui::DeviceMenuDelete:
        ops_.open(ui::WindowDeleteDevice, [this, id, name] { runDeleteDeviceWindow(id, name); });
        break;
      case ui::DeviceMenuNone:
        break;
    }
    // `data` is moved away here, so anything that needs the device list has to come earlier in the
    // frame.
    return ui::ConfigWindowLayout(&th, st.get(), std::move(data)).Layout(gtx);
  };
  b.shown = std::move(firstFrame);
  b.onDestroy = [this] {
    // With a tray icon the program keeps running without its main window.
    if (hub_.noTray()) hub_.requestQuit();
  };
  return b;
}

// ---- Dialogs ----

void mainWindows::runAddDeviceWindow() {
  ops_.run(dialogSpec(ui::WindowAddDevice, "Add Device", ui::NameDialogWidth, ui::AddDeviceHeight),
           [this](std::function<void()> close) { return buildAddDeviceWindow(std::move(close)); });
}

windowBody mainWindows::buildAddDeviceWindow(std::function<void()> close) {
  std::shared_ptr<ui::AddDeviceState> st = ui::NewAddDeviceState();
  // Shared by the frame, which writes it, and onDestroy, which reads it. Empty stands for "nothing
  // submitted", so a cancelled dialog starts no pairing.
  auto chosen = std::make_shared<std::string>();
  windowBody b;
  b.frame = [st, chosen, close = closeOnce(std::move(close))](Context gtx, ui::Theme& th) {
    st->Update(gtx);
    if (st->Cancelled()) close();
    // The window may draw more frames after close() was requested; the check keeps the first name
    // and ignores later submissions.
    if (chosen->empty() && st->Submitted()) {
      *chosen = st->Name();
      close();
    }
    return ui::AddDeviceStyle{&th, st.get()}.Layout(gtx);
  };
  // Pairing starts once the dialog is gone, on its task.
  b.onDestroy = [this, chosen] {
    if (!chosen->empty()) generateAndShowQR(*chosen);
  };
  return b;
}

// The rename dialogs: the first submitted name goes to `save` and closes the
// dialog; once a name was saved, the configuration window is redrawn after
// the dialog is gone.
template <typename Style, typename State>
windowBody mainWindows::renameBody(std::shared_ptr<State> st, std::function<void()> close,
                                   std::function<void(const std::string& name)> save) {
  // Means that a name was submitted, not that the file was written. After a failed write the new
  // name is still in use in memory, so the main window is redrawn in that case too.
  auto done = std::make_shared<bool>(false);
  windowBody b;
  b.frame = [st, done, save = std::move(save), close = closeOnce(std::move(close))](Context gtx,
                                                                                    ui::Theme& th) {
    st->Update(gtx);
    if (st->Cancelled()) close();
    if (!*done && st->Submitted()) {
      *done = true;
      // Saving happens inside the frame, with `done` already set, so a further frame before the
      // window goes cannot save a second time.
      save(st->Name());
      close();
    }
    return Style{&th, st.get()}.Layout(gtx);
  };
  b.onDestroy = [this, done] {
    if (*done) refreshConfigWindow();
  };
  return b;
}

void mainWindows::runRenameServerWindow() {
  ops_.run(dialogSpec(ui::WindowRenameServer, "Rename Server", ui::NameDialogWidth, ui::RenameServerHeight),
           [this](std::function<void()> close) { return buildRenameServerWindow(std::move(close)); });
}

windowBody mainWindows::buildRenameServerWindow(std::function<void()> close) {
  // The field starts with the name as it is when the dialog opens; a later change elsewhere does
  // not reach it.
  std::shared_ptr<ui::RenameServerState> st = ui::NewRenameServerState(hub_.config().Get().FriendlyName);
  // The store keeps the first 64 characters: the field takes no more, so
  // the name saved is the one shown.
  st->NameInput.Editor.MaxLen = static_cast<int>(config::MaxFriendlyNameLength);
  // A failed write still closes the dialog: the name is in use, and the notice tells that it will
  // not last.
  return renameBody<ui::RenameServerStyle>(st, std::move(close), [this](const std::string& name) {
    if (auto r = hub_.config().SetFriendlyName(name); !r) {
      log::Error("rename server failed", {{"error", r.error()}});
      hub_.notice("kavrin could not save the server name", kNameNotSaved);
    }
  });
}

void mainWindows::runRenameDeviceWindow(const std::string& deviceID, const std::string& name) {
  // The builder may capture by reference because `run` works on this task until the window ends,
  // so id and name outlive it. What the body keeps for its frames is copied in the build method.
  ops_.run(
      dialogSpec(ui::WindowRenameDevice, "Rename Device", ui::NameDialogWidth, ui::RenameDeviceHeight),
      [&](std::function<void()> close) { return buildRenameDeviceWindow(std::move(close), deviceID, name); });
}

windowBody mainWindows::buildRenameDeviceWindow(std::function<void()> close, const std::string& deviceID,
                                                const std::string& name) {
  std::shared_ptr<ui::RenameDeviceState> st = ui::NewRenameDeviceState(deviceID, name);
  return renameBody<ui::RenameDeviceStyle>(
      st, std::move(close), [this, id = deviceID](const std::string& newName) {
        bool renamed = false;  // false: the device was deleted meanwhile
        // The updater runs only if the device still exists, which is how the two failures are told
        // apart: a deleted device gets a log line, an unsaved name gets a notice as well.
        auto r = hub_.config().UpdateDevice(id, [&](config::Device& d) {
          d.Name = newName;
          renamed = true;
        });
        if (r) return;
        log::Error("rename device failed", {{"device_id", id}, {"error", r.error()}});
        if (renamed) hub_.notice("kavrin could not save the device name", kNameNotSaved);
      });
}

void mainWindows::runDeleteDeviceWindow(const std::string& deviceID, const std::string& name) {
  ops_.run(
      dialogSpec(ui::WindowDeleteDevice, "Delete Device", ui::ConfirmDialogWidth, ui::ConfirmDialogHeight),
      [&](std::function<void()> close) { return buildDeleteDeviceWindow(std::move(close), deviceID, name); });
}

windowBody mainWindows::buildDeleteDeviceWindow(std::function<void()> close, const std::string& deviceID,
                                                const std::string& name) {
  std::shared_ptr<ui::DeleteDeviceState> st = ui::NewDeleteDeviceState(deviceID, name);
  // Shared by the frame and onDestroy. It limits the removal and the revocation to one run, and
  // tells the end of the dialog whether the list needs a redraw.
  auto confirmed = std::make_shared<bool>(false);
  windowBody b;
  b.frame = [this, st, confirmed, name, close = closeOnce(std::move(close))](Context gtx, ui::Theme& th) {
    st->Update(gtx);
    if (st->Cancelled()) close();
    if (!*confirmed && st->Confirmed()) {
      *confirmed = true;
      // The removal comes before the revocation, so by the time the device's access is withdrawn
      // the list no longer offers it.
      if (auto r = hub_.config().RemoveDevice(st->DeviceID()); !r) {
        log::Error("delete device failed", {{"device_id", st->DeviceID()}, {"error", r.error()}});
        // Gone from the list and revoked below, but still in the file.
        hub_.notice("kavrin could not save the removal of \"" + name + "\"",
                    "The device cannot connect now, but it may be back in the list, able to connect again, "
                    "after kavrin restarts. If it is, remove it again.");
      }
      // Revoked whatever the store said: its credentials must stop working.
      hub_.revokeDevice(st->DeviceID());
      close();
    }
    return ui::DeleteDeviceStyle{&th, st.get()}.Layout(gtx);
  };
  b.onDestroy = [this, confirmed] {
    // Redrawn after a failed save as well, since the device has left the list in memory either
    // way.
    if (*confirmed) refreshConfigWindow();
  };
  return b;
}

// Takes no device as argument, unlike the rename and delete dialogs: it reads the shared `repair`
// record, so that an open dialog can switch to another device.
void mainWindows::runRepairQRWindow() {
  ops_.run(dialogSpec(ui::WindowRepairQR, "Show QR Code", ui::ConfirmDialogWidth, ui::ConfirmDialogHeight),
           [this](std::function<void()> close) { return buildRepairQRWindow(std::move(close)); });
}

windowBody mainWindows::buildRepairQRWindow(std::function<void()> close) {
  // Read once here so that the state has a device before the first frame runs.
  auto [id, name] = repair.get();
  std::shared_ptr<ui::RepairQRState> st = ui::NewRepairQRState(id, name);
  auto confirmed = std::make_shared<bool>(false);
  windowBody b;
  b.frame = [this, st, confirmed, close = closeOnce(std::move(close))](Context gtx, ui::Theme& th) {
    // Until Continue, a later request retargets the open dialog.
    if (!*confirmed) {
      auto [i, n] = repair.get();
      st->SetDevice(std::move(i), std::move(n));
    }
    st->Update(gtx);
    if (st->Cancelled()) close();
    // From here on the retargeting above is skipped, so the device confirmed is the one that
    // onDestroy re-pairs, even if another request comes while the window closes.
    if (!*confirmed && st->Confirmed()) {
      *confirmed = true;
      close();
    }
    return ui::RepairQRStyle{&th, st.get()}.Layout(gtx);
  };
  b.onDestroy = [this, st, confirmed] {
    // New credentials are made only after Continue and once the dialog is gone; a cancelled dialog
    // leaves the existing pairing alone.
    if (*confirmed) regenerateAndShowQR(st->DeviceID(), st->DeviceName());
  };
  return b;
}

void mainWindows::runNoNetworkWindow() {
  ops_.run(dialogSpec(ui::WindowNoNetwork, "No Network Address", ui::NoNetworkDialogWidth,
                      ui::NoNetworkDialogHeight),
           [this](std::function<void()> close) { return buildNoNetworkWindow(std::move(close)); });
}

windowBody mainWindows::buildNoNetworkWindow(std::function<void()> close) {
  auto st = std::make_shared<ui::NoNetworkState>();
  windowBody b;
  // Dismissing just closes the notice. The pairing that led here has already ended, so the person
  // starts it again once there is a network.
  b.frame = [st, close = closeOnce(std::move(close))](Context gtx, ui::Theme& th) {
    st->Update(gtx);
    if (st->Dismissed()) close();
    return ui::NoNetworkStyle{&th, st.get()}.Layout(gtx);
  };
  return b;
}

void mainWindows::runQRCodeWindow() {
  // The height is given twice, as starting and as least height: the window can grow from 500 dp
  // but not shrink below that.
  const windowSpec spec{ui::WindowQRCode, "Scan from kavrin App",
                        growableSize(QRWindowWidth, QRWindowHeight, QRWindowHeight), false, false,
                        ui::WindowConfig};
  ops_.run(spec, [this](std::function<void()> close) { return buildQRCodeWindow(std::move(close)); });
}

windowBody mainWindows::buildQRCodeWindow(std::function<void()> close) {
  auto st = std::make_shared<qrcode::QRCodeState>();
  // Shared with onDestroy, which passes it to clear, so that the window forgets the code it really
  // drew.
  auto shown = std::make_shared<uint64_t>(0);  // the hand-over last drawn
  windowBody b;
  b.frame = [this, st, shown, close = closeOnce(std::move(close))](Context gtx, ui::Theme& th) {
    st->Update(gtx);
    if (st->Done()) close();
    // Read again in each frame, so a redraw after a newer pairing switches to its code. Code and
    // number come from one call, so the number recorded is that of the code on screen.
    auto [data, n] = qrPopup.current();
    *shown = n;
    return qrcode::QRCodeLayout(&th, st.get(), std::move(data)).Layout(gtx);
  };
  // The code holds the device's private key: it goes with the window. A
  // newer pairing's code that came while this window closed (and found it
  // still open) gets a window of its own.
  b.onDestroy = [this, shown] {
    // Example: this window drew hand-over 1 and is closing when 2 arrives. openQRCodeWindow found
    // a window still open and started none, so clear(1) returns true and the new window is opened
    // from here.
    if (qrPopup.clear(*shown)) ops_.open(ui::WindowQRCode, [this] { runQRCodeWindow(); });
  };
  return b;
}

}  // namespace kavrin
