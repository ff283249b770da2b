// The main window and its dialogs over a recorded hub: what each click makes happen.
#include "server/cmd/zemblar-server/mainwin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/config/testing.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin {
namespace {

using ruvo::image::Point;
using ruvo::image::Rectangle;

// The hub's side, recorded.
class fakeHub : public windowHub {
 public:
  // Holds a reference, so the manager must outlive the hub. The fixture declares cfg before hub,
  // and members are destroyed in reverse order.
  explicit fakeHub(config::Manager& c) : cfg(c) {}
  config::Manager& config() override { return cfg; }
  // Linear search over the snapshots a test has put in connected. The match is returned as a copy,
  // and an id that is not there gives nullopt.
  std::optional<server::DeviceSnapshot> device(const std::string& id) override {
    for (const auto& s : connected)
      if (s.DeviceID == id) return s;
    return std::nullopt;
  }
  // The call is recorded before the lookup, so an attempt on a device that is not connected shows
  // up in calls as well as failing.
  base::Result<void> disconnect(const std::string& id) override {
    calls.push_back("disconnect " + id);
    if (!device(id)) return base::Fail("device not connected: " + id);
    return base::Ok();
  }
  void revokeDevice(const std::string& id) override { calls.push_back("revoke " + id); }
  // calls grows with each adoption, while adopted is overwritten and holds the tokens of the
  // latest one.
  void adoptHelloTokens(const std::string& id, const std::vector<std::string>& t) override {
    calls.push_back("adopt " + id);
    adopted = t;
  }
  base::Result<std::string> localAddr(int port) override {
    if (addr.empty()) return base::Fail("no suitable network interface found");
    return addr + ":" + std::to_string(port);
  }
  bool serverRunning() override { return running; }
  bool canReshareScreen() override { return false; }
  ui::UpdateBar updateBar() override { return {}; }
  bool busy() override { return false; }
  void toggleServer() override { calls.push_back("toggle"); }
  void updateNow() override { calls.push_back("update"); }
  void reshareScreen(std::shared_ptr<ui::ConfigWindowState>) override { calls.push_back("reshare"); }
  void requestQuit() override { calls.push_back("quit"); }
  void openAbout() override { calls.push_back("about"); }
  void openSettings() override { calls.push_back("settings"); }
  void openTesting() override { calls.push_back("testing"); }
  bool noTray() override { return false; }
  void notice(const std::string& summary, const std::string& body) override {
    notices.push_back(summary + ": " + body);
  }

  config::Manager& cfg;
  std::vector<server::DeviceSnapshot> connected;
  std::vector<std::string> calls;
  std::vector<std::string> adopted;
  std::vector<std::string> notices;
  std::string addr = "192.168.1.20";
  bool running = true;
};

class MainWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    hub = std::make_unique<fakeHub>(*cfg);
    windowOps ops;
    // The kind is recorded before tasksStart is looked at, so refused attempts count in opened
    // too. An accepted task is kept in runners and not run: no real window appears, and the tests
    // drive the bodies themselves through make().
    ops.open = [this](ui::WindowKind k, std::function<void()> run) {
      opened.push_back(k);
      if (!tasksStart) return false;
      runners.push_back(std::move(run));
      return true;
    };
    // The answer comes from the open set, which the tests fill by hand. A successful ops.open does
    // not add its kind there, so a test that needs an already open window must insert it first.
    ops.refreshIfOpen = [this](ui::WindowKind k) {
      refreshed.push_back(k);
      return open.contains(k);
    };
    ops.invalidate = [this](ui::WindowKind k) { invalidated.push_back(k); };
    ops.run = [](const windowSpec&, std::function<windowBody(std::function<void()>)>) {};
    mw = std::make_unique<mainWindows>(*hub, ops);
    // Records what is asked for and then calls the real generator, so the tests can read the exact
    // payload text and still get a true image for the QR window.
    mw->generateQR = [this](std::string_view payload, int size) {
      payloads.emplace_back(payload);
      sizes.push_back(size);
      return qrcode::GenerateQR(payload, size);
    };
  }

  // A dialog body driven frame by frame in a 380-px window.
  struct dialog {
    windowBody body;
    int closes = 0;
    std::unique_ptr<ui::Theme> th = ui::testing::testTheme(ui::ThemeDark);
    ruvo::widget::testing::Window w;
    ruvo::widget::testing::OpsView ops;

    // Draws one frame with the dialog's own theme and then takes a new view of what was drawn.
    // button() and the checks on paints read that view, so they see the last frame, not input that
    // came after it.
    void frame() {
      w.frame([&](ruvo::layout::Context g) { return body.frame(g, *th); });
      ops = ruvo::widget::testing::view(w.ops);
    }
    // Button-sized fills of a colour.
    Point button(ui::Color c) {
      for (const auto& p : ui::testing::paintsIn(ops, c))
        if (p.clip.Dx() > 100 && p.clip.Dx() < 300 && p.clip.Dy() > 20)
          return {(p.clip.Min.X + p.clip.Max.X) / 2, (p.clip.Min.Y + p.clip.Max.Y) / 2};
      ADD_FAILURE() << "no button";
      return {};
    }
    // Supplies the input without drawing, so a frame() must follow before the effects are checked.
    // The pointer ends at (1, 1), away from the button, so that later frames are not drawn with it
    // hovering there.
    void click(Point p) {
      w.press(static_cast<float>(p.X), static_cast<float>(p.Y));
      w.release(static_cast<float>(p.X), static_cast<float>(p.Y));
      w.move(1, 1);
    }
    // Stands for the window being gone. The destructor does not do this, so a test that checks
    // work done after closing has to call it, and onDestroy may be unset.
    void destroy() {
      if (body.onDestroy) body.onDestroy();
    }
  };
  // The close callback keeps a raw pointer to the dialog, which stays valid because the dialog
  // lives on the heap and does not move when the unique_ptr is returned. Closing just counts, so
  // the body can be driven further to see whether it acts twice. One frame is drawn before
  // returning, so button() has something to search.
  template <typename B>
  std::unique_ptr<dialog> make(B build, Point size = {380, 300}) {
    auto d = std::make_unique<dialog>();
    d->w.size = size;
    d->body = build([p = d.get()] { ++p->closes; });
    d->frame();
    return d;
  }
  // From now on every write of the store fails: its folder is a file.
  void breakStore() {
    // The folder has to be removed first, since a file cannot be created under the path of an
    // existing directory. What the manager already loaded stays in memory, so tests add the
    // devices they need before calling this.
    std::filesystem::remove_all(dir.path());
    std::ofstream(dir.path()) << "not a folder";
  }
  // Submits a name in the Add Device dialog by typing it and pressing Enter.
  void typeAndEnter(dialog& d, const std::string& name) {
    // The point lies in the name field for the default 380 by 300 window, so another size or
    // layout needs another point. The frames after the click let the field take the focus before
    // the text comes. The edit range {0, 0} inserts at the start and replaces nothing.
    d.w.press(190, 180);  // into the field
    d.w.release(190, 180);
    d.frame();
    d.frame();
    d.w.r.Queue(ruvo::key::EditEvent{{0, 0}, name});
    d.frame();
    d.w.key("⏎", ruvo::key::State::Press);
    d.frame();
  }

  // The order of these members matters: destruction runs backwards, so mw goes before the hub it
  // was built on, the hub before the manager it refers to, and the folder after the manager.
  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<fakeHub> hub;
  std::unique_ptr<mainWindows> mw;
  std::vector<ui::WindowKind> opened, refreshed, invalidated;
  std::vector<std::function<void()>> runners;
  bool tasksStart = true;  // false: the system has no thread for a window's task
  std::set<ui::WindowKind> open;
  std::vector<std::string> payloads;
  std::vector<int> sizes;
};

// A main window whose task the system cannot start has closed before its
// first frame: what waits for that frame (the start-up's held work) goes
// on at once, and only then.
TEST_F(MainWindows, AMainWindowThatCannotOpenHasClosedBeforeItsFirstFrame) {
  int firstFrames = 0;
  tasksStart = false;
  mw->openConfigWindow([&] { firstFrames++; });
  EXPECT_EQ(firstFrames, 1);
  EXPECT_TRUE(runners.empty());
  tasksStart = true;
  // This time the task is accepted but the fixture does not run it, so no first frame comes and
  // the count must stay at 1.
  mw->openConfigWindow([&] { firstFrames++; });
  EXPECT_EQ(firstFrames, 1);
  // Both attempts are listed because the fake records a kind before refusing it, while runners
  // holds just the accepted one.
  EXPECT_EQ(opened, (std::vector<ui::WindowKind>{ui::WindowConfig, ui::WindowConfig}));
  ASSERT_EQ(runners.size(), 1u);
}

TEST_F(MainWindows, AddDevicePairsANewDeviceOnceTheDialogIsGone) {
  auto d = make([&](auto close) { return mw->buildAddDeviceWindow(close); });
  // An older code is put in place first, so the later checks on qrPopup show that the pairing
  // replaced it.
  mw->qrPopup.set({"old", nullptr});
  // The bytes C2 A0 are a no-break space in UTF-8. Together with the two leading spaces it checks
  // that trimming covers more than ASCII blanks, since the stored name must be "Anna's iPhone".
  typeAndEnter(*d, "  Anna's iPhone\xC2\xA0");
  EXPECT_EQ(d->closes, 1);
  // The counted close does not end the dialog, so this extra frame would show a second close if
  // the body submitted again.
  d->frame();
  EXPECT_EQ(d->closes, 1) << "acts once";
  EXPECT_TRUE(cfg->Get().Devices.empty()) << "nothing before the window is gone";
  d->destroy();

  // Taken as a local copy, so the reference to its first element stays valid through the later
  // reads of the store.
  const auto devs = cfg->Get().Devices;
  ASSERT_EQ(devs.size(), 1u);
  const config::Device& dev = devs[0];
  EXPECT_EQ(dev.Name, "Anna's iPhone");
  EXPECT_EQ(dev.DeviceID.size(), 22u);
  EXPECT_TRUE(dev.LastSeen.empty());
  ASSERT_EQ(dev.HelloTokens.size(), 1u);
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"adopt " + dev.DeviceID}));
  EXPECT_EQ(hub->adopted, dev.HelloTokens);

  // The payload: members in order, the stored device's identity and token,
  // and the seed of the stored public key, which is itself never stored.
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(sizes[0], pairingQRPixels);
  const auto j = nlohmann::json::parse(payloads[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is checked on the raw text because nlohmann::json sorts the members of an object by
  // name, so the parsed value no longer shows how they were written.
  EXPECT_EQ(payloads[0].find("{\"v\":4,\"sid\":"), 0u);
  EXPECT_EQ(j["sid"], cfg->Get().ServerID);
  EXPECT_EQ(j["n"], cfg->Get().FriendlyName);
  EXPECT_EQ(j["did"], dev.DeviceID);
  EXPECT_EQ(j["spk"], cfg->ServerPublicKey());
  EXPECT_EQ(j["ip"], "192.168.1.20:" + std::to_string(cfg->Get().Port));
  EXPECT_EQ(j["tk"], dev.HelloTokens);
  // The payload's pk is decoded and the public key derived from it. That key must equal the stored
  // one, or the device would hold a private half that does not match what the server knows.
  auto seed = base::Base64URLDecode(j["pk"].get<std::string>());
  ASSERT_TRUE(seed);
  EXPECT_EQ(base::Base64URLEncode(*keyexchange::Ed25519PublicKeyFromSeed(*seed)), dev.PublicKey);
  EXPECT_EQ(std::string(cfg->Get().Devices[0].PublicKey).find(j["pk"].get<std::string>()), std::string::npos);

  // The code is handed to the QR window, which opens, and the list redraws.
  const auto shown = mw->qrPopup.get();
  EXPECT_EQ(shown.DeviceName, "Anna's iPhone");
  ASSERT_TRUE(shown.QRImage);
  EXPECT_EQ(shown.QRImage->Bounds().Dx(), 400);
  EXPECT_EQ(opened, (std::vector<ui::WindowKind>{ui::WindowQRCode}));
  EXPECT_EQ(invalidated, (std::vector<ui::WindowKind>{ui::WindowConfig}));

  // A second pairing while the QR window is open switches its content.
  open.insert(ui::WindowQRCode);
  mw->generateAndShowQR("Pad");
  EXPECT_EQ(mw->qrPopup.get().DeviceName, "Pad");
  EXPECT_EQ(opened.size(), 1u) << "raised and redrawn, not opened again";
  EXPECT_EQ(cfg->Get().Devices.size(), 2u);
}

TEST_F(MainWindows, AddDeviceClosedWithoutANamePairsNothing) {
  struct Case {
    const char* name;
    bool cancel;
  };
  // Cancel asks for the close through the button. The title bar case goes straight to destroy(),
  // with no close request from the body. In both, onDestroy must see that no name was submitted.
  // The two share one store, so a device left by the first would fail the second.
  for (const Case c : {Case{"cancel", true}, Case{"title bar", false}}) {
    auto d = make([&](auto close) { return mw->buildAddDeviceWindow(close); });
    if (c.cancel) {
      d->click(d->button(d->th->Palette.BgLight));
      d->frame();
      EXPECT_EQ(d->closes, 1) << c.name;
    }
    d->destroy();
    EXPECT_TRUE(cfg->Get().Devices.empty()) << c.name;
    EXPECT_TRUE(payloads.empty()) << c.name;
  }
}

TEST_F(MainWindows, NoAddressOpensTheNoticeAndStoresNothing) {
  // The address is needed for the payload, and the empty payloads list below shows that its
  // failure stops the pairing before a code is made, a device stored or a token adopted.
  hub->addr.clear();
  mw->generateAndShowQR("Phone");
  mw->generateAndShowQR("Phone");
  EXPECT_TRUE(cfg->Get().Devices.empty());
  EXPECT_TRUE(payloads.empty());
  EXPECT_TRUE(hub->calls.empty());
  // Each attempt asks for the notice; an open one is raised by the runtime.
  EXPECT_EQ(opened, (std::vector<ui::WindowKind>{ui::WindowNoNetwork, ui::WindowNoNetwork}));
  auto n = make([&](auto close) { return mw->buildNoNetworkWindow(close); }, {460, 300});
  n->click(n->button(n->th->Palette.Primary));
  n->frame();
  EXPECT_EQ(n->closes, 1);
}

TEST_F(MainWindows, FailedCodeStoresNothing) {
  // Takes the place of the fixture's recording wrapper. The store and the hub must be untouched,
  // so the code has to be made before the device is added; otherwise a device would be listed that
  // nobody could pair.
  mw->generateQR = [](std::string_view, int) -> base::Result<std::shared_ptr<ruvo::image::RGBA>> {
    return base::Fail("create QR code: data too long");
  };
  mw->generateAndShowQR("Phone");
  EXPECT_TRUE(cfg->Get().Devices.empty());
  EXPECT_TRUE(hub->calls.empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(MainWindows, RenameServerSavesOnceAndCapsTheName) {
  // The field takes at most the 64 characters that the store keeps, so the
  // saved name is the one the field showed (trimmed), never cut unseen.
  struct Case {
    std::string typed, saved;
  };
  const std::string dn = "\u0915\u093e";  // का: two characters
  // The cap counts the typed spaces, and trimming comes after it: of two spaces and 70 x the field
  // keeps two spaces and 62 x, which is saved as 62 x. In the last case 40 repeats are 80
  // characters, cut to 64, which is 32 repeats. Those take 192 bytes in UTF-8, so a cap that
  // counted bytes would fail here.
  const std::vector<Case> cases = {
      {"  " + std::string(70, 'x') + "  ", std::string(62, 'x')},
      {std::string(70, 'y'), std::string(64, 'y')},
      {std::string(64, 'z'), std::string(64, 'z')},
      [&] {
        std::string typed, saved;
        for (int i = 0; i < 40; i++) typed += dn;
        for (int i = 0; i < 32; i++) saved += dn;
        return Case{typed, saved};
      }(),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    // The previous case ended with a redraw in this list, which would spoil the check below that
    // nothing is redrawn before destroy().
    invalidated.clear();
    ASSERT_TRUE(cfg->SetFriendlyName(""));  // the field starts empty
    auto d = make([&](auto close) { return mw->buildRenameServerWindow(close); }, {380, 210});
    d->click({190, 70});
    d->frame();
    d->w.r.Queue(ruvo::key::EditEvent{{0, 0}, c.typed});
    d->frame();
    d->click(d->button(d->th->Palette.Primary));
    d->frame();
    // A second frame after the save, to catch a body that would save or close again.
    d->frame();
    EXPECT_EQ(d->closes, 1);
    EXPECT_EQ(cfg->Get().FriendlyName, c.saved);
    EXPECT_TRUE(invalidated.empty());
    d->destroy();
    EXPECT_EQ(invalidated, (std::vector<ui::WindowKind>{ui::WindowConfig}));
  }

  // Cancel stores nothing and redraws nothing.
  invalidated.clear();
  auto c = make([&](auto close) { return mw->buildRenameServerWindow(close); }, {380, 210});
  c->click(c->button(c->th->Palette.BgLight));
  c->frame();
  EXPECT_EQ(c->closes, 1);
  // The body's cleanup runs after Cancel too, so it has to tell a saved name from a cancelled one
  // to leave the main window alone.
  c->destroy();
  EXPECT_TRUE(invalidated.empty());
}

TEST_F(MainWindows, RenameDeviceOfADeletedDeviceStillCloses) {
  // The fields are id, name, public key, last-seen time and hello tokens.
  ASSERT_TRUE(cfg->AddDevice({"dev1", "Old", "", "", {}}));
  auto d = make([&](auto close) { return mw->buildRenameDeviceWindow(close, "dev1", "Old"); }, {380, 186});
  d->click(d->button(d->th->Palette.Primary));
  d->frame();
  EXPECT_EQ(d->closes, 1);
  EXPECT_EQ(cfg->GetDevice("dev1")->Name, "Old") << "saved unchanged";

  ASSERT_TRUE(cfg->RemoveDevice("dev1"));
  base::log::Capture logs;
  auto g = make([&](auto close) { return mw->buildRenameDeviceWindow(close, "dev1", "Old"); }, {380, 186});
  g->click(g->button(g->th->Palette.Primary));
  g->frame();
  EXPECT_TRUE(logs.Has("rename device failed"));
  EXPECT_EQ(g->closes, 1);
  g->destroy();
  // The first dialog was not destroyed, so the single redraw comes from the second: a rename that
  // failed still redraws the main window.
  EXPECT_EQ(invalidated, (std::vector<ui::WindowKind>{ui::WindowConfig}));
}

TEST_F(MainWindows, DeleteRemovesAndRevokesEvenWhenCancelledInTheSameFrame) {
  ASSERT_TRUE(cfg->AddDevice({"dev1", "Pad", "", "", {}}));
  auto d = make([&](auto close) { return mw->buildDeleteDeviceWindow(close, "dev1", "Pad"); }, {380, 291});
  d->click(d->button(d->th->Palette.Danger));
  // No frame is drawn between the two clicks, so the body meets both in the same frame. The delete
  // must win over the cancel, and the two together must ask for one close. Both buttons are found
  // in the view of the first frame.
  d->click(d->button(d->th->Palette.BgLight));
  d->frame();
  d->frame();
  EXPECT_EQ(d->closes, 1);
  EXPECT_FALSE(cfg->GetDevice("dev1"));
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"revoke dev1"}));
  d->destroy();
  EXPECT_EQ(invalidated, (std::vector<ui::WindowKind>{ui::WindowConfig}));

  // A device already gone is still revoked.
  hub->calls.clear();
  // The store has no such device, so the revoke must not depend on the removal succeeding.
  auto g = make([&](auto close) { return mw->buildDeleteDeviceWindow(close, "gone", "X"); }, {380, 291});
  g->click(g->button(g->th->Palette.Danger));
  g->frame();
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"revoke gone"}));
}

// A store that cannot write: the action is logged as failed and told in a
// notice, and the dialog still closes once, acts once (a deleted device is
// revoked all the same) and redraws the main window once it is gone.
TEST_F(MainWindows, StoreFailuresAreLoggedToldAndTheDialogsStillFinish) {
  // The device has to be added while the store can still write.
  ASSERT_TRUE(cfg->AddDevice({"dev1", "Pad", "", "", {}}));
  breakStore();
  struct Case {
    const char* name;
    std::function<windowBody(std::function<void()>)> build;
    Point size;
    bool danger;  // the action button is the danger one
    const char* logged;
    std::vector<std::string> calls;
    std::string notice;
  };
  // The order counts, because the cases share one store. Deleting comes last: the device rename
  // needs dev1 to be there still, since renaming a missing device is logged without a notice and
  // the expected text would not come.
  const std::vector<Case> cases = {
      {"rename server",
       [&](auto close) { return mw->buildRenameServerWindow(close); },
       {380, 210},
       false,
       "rename server failed",
       {},
       "kavrin could not save the server name: The new name is in use now, but it will be forgotten when "
       "kavrin restarts."},
      {"rename device",
       [&](auto close) { return mw->buildRenameDeviceWindow(close, "dev1", "Pad"); },
       {380, 186},
       false,
       "rename device failed",
       {},
       "kavrin could not save the device name: The new name is in use now, but it will be forgotten when "
       "kavrin restarts."},
      {"delete device",
       [&](auto close) { return mw->buildDeleteDeviceWindow(close, "dev1", "Pad"); },
       {380, 291},
       true,
       "delete device failed",
       {"revoke dev1"},
       "kavrin could not save the removal of \"Pad\": The device cannot connect now, but it may be back "
       "in the list, able to connect again, after kavrin restarts. If it is, remove it again."},
  };
  for (const auto& c : cases) {
    base::log::Capture logs;
    hub->calls.clear();
    hub->notices.clear();
    invalidated.clear();
    auto d = make(c.build, c.size);
    d->click(d->button(c.danger ? d->th->Palette.Danger : d->th->Palette.Primary));
    d->frame();
    d->frame();
    EXPECT_TRUE(logs.Has(c.logged)) << c.name;
    // The whole list is compared, so a notice repeated by the second frame would fail too.
    EXPECT_EQ(hub->notices, std::vector<std::string>{c.notice}) << c.name;
    EXPECT_EQ(d->closes, 1) << c.name;
    EXPECT_EQ(hub->calls, c.calls) << c.name;
    EXPECT_TRUE(invalidated.empty()) << c.name << ": only once the dialog is gone";
    d->destroy();
    EXPECT_EQ(invalidated, (std::vector<ui::WindowKind>{ui::WindowConfig})) << c.name;
  }
}

// Renaming a device that was deleted meanwhile is no failure to save: it
// is logged, and nothing is told.
TEST_F(MainWindows, RenameOfADeletedDeviceTellsNothing) {
  // No device is added and the store can write, so the missing device is the one reason for the
  // failure. This sets it apart from the failed save above, which logs the same message but also
  // gives a notice.
  base::log::Capture logs;
  auto d = make([&](auto close) { return mw->buildRenameDeviceWindow(close, "gone", "Old"); }, {380, 186});
  d->click(d->button(d->th->Palette.Primary));
  d->frame();
  EXPECT_TRUE(logs.Has("rename device failed"));
  EXPECT_TRUE(hub->notices.empty());
}

// A new device the store cannot save is not listed as paired: no token goes
// live, no code is shown, and the person is told.
TEST_F(MainWindows, AddDeviceThatCannotBeSavedIsNotListed) {
  breakStore();
  base::log::Capture logs;
  mw->generateAndShowQR("Phone");
  EXPECT_TRUE(logs.Has("add device failed"));
  // The list in memory must be without the device too, unlike a failed rename, where the new name
  // stays in use until a restart.
  EXPECT_TRUE(cfg->Get().Devices.empty());
  EXPECT_TRUE(hub->calls.empty()) << "no token adopted";
  EXPECT_TRUE(opened.empty()) << "no code shown";
  EXPECT_EQ(hub->notices, (std::vector<std::string>{
                              "kavrin could not add the device: \"Phone\" could not be saved, so it was not "
                              "added. Please try again."}));
}

// A re-pairing the store cannot save leaves the old pairing working: the
// stored key and tokens stay, nothing is revoked, no code is shown, and the
// person is told.
TEST_F(MainWindows, RepairThatCannotBeSavedKeepsTheOldPairing) {
  const std::string key = cfg->ServerPublicKey();  // any 32-byte key
  ASSERT_TRUE(cfg->AddDevice({"A", "Phone A", key, "2026-01-02T03:04:05Z", {"old"}}));
  breakStore();
  base::log::Capture logs;
  // Called directly, without the dialog that normally asks first.
  mw->regenerateAndShowQR("A", "Phone A");
  EXPECT_TRUE(logs.Has("update device credentials failed"));
  auto a = cfg->GetDevice("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PublicKey, key);
  EXPECT_EQ(a->HelloTokens, (std::vector<std::string>{"old"}));
  EXPECT_EQ(a->LastSeen, "2026-01-02T03:04:05Z");
  // An empty list shows that the new credentials are stored before the hub is told anything.
  // Revoking first would cut off the old pairing with nothing saved to replace it.
  EXPECT_TRUE(hub->calls.empty()) << "neither revoked nor given the new token";
  EXPECT_TRUE(opened.empty()) << "no code shown";
  EXPECT_EQ(hub->notices, (std::vector<std::string>{
                              "kavrin could not re-pair the device: The new pairing of \"Phone A\" could not "
                              "be saved, so its old pairing still works. Please try again."}));
}

TEST_F(MainWindows, RepairRetargetsUntilContinueThenRegenerates) {
  ASSERT_TRUE(cfg->AddDevice({"A", "Phone A", "", "2026-01-02T03:04:05Z", {"old"}}));
  ASSERT_TRUE(cfg->AddDevice({"B", "Phone B", "", "", {}}));
  mw->showQRForDevice("nope");
  EXPECT_TRUE(opened.empty()) << "an unknown device does nothing";
  mw->showQRForDevice("A");
  EXPECT_EQ(opened, (std::vector<ui::WindowKind>{ui::WindowRepairQR}));
  auto d = make([&](auto close) { return mw->buildRepairQRWindow(close); }, {380, 291});
  // The fake's open does not register the window, so it is marked by hand. Without this the
  // request for B would be recorded as a second opening.
  open.insert(ui::WindowRepairQR);
  mw->showQRForDevice("B");
  EXPECT_EQ(opened.size(), 1u) << "the open one is redrawn";
  // Draws the dialog after the change of target, so that Continue is pressed on a frame made for
  // B.
  d->frame();
  d->click(d->button(d->th->Palette.Primary));
  d->frame();
  EXPECT_EQ(d->closes, 1);
  mw->showQRForDevice("A");  // too late: the dialog is about B
  d->frame();
  // The regeneration happens here, after the window is gone. It must use the device that was
  // chosen when Continue was pressed, so A keeps its old token.
  d->destroy();

  auto b = cfg->GetDevice("B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "Phone B");
  ASSERT_EQ(b->HelloTokens.size(), 1u);
  // An Ed25519 public key has 32 bytes, which take 43 characters in base64url without padding.
  EXPECT_EQ(b->PublicKey.size(), 43u);
  EXPECT_EQ(cfg->GetDevice("A")->HelloTokens, (std::vector<std::string>{"old"}));
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"revoke B", "adopt B"})) << "revoked before the new token";
  EXPECT_EQ(hub->adopted, b->HelloTokens);
  // at() throws when no payload was recorded, which fails the test instead of reading past the
  // end.
  const auto j = nlohmann::json::parse(payloads.at(0));
  EXPECT_EQ(j["did"], "B");
  EXPECT_EQ(mw->qrPopup.get().DeviceName, "Phone B");
}

TEST_F(MainWindows, RepairOfADeletedDeviceShowsNoCode) {
  // The code is made before the store is asked, so one payload is recorded. The store then refuses
  // the unknown id, and the finished image must be dropped without a revoke, an adoption or a
  // window.
  mw->regenerateAndShowQR("gone", "Ghost");
  EXPECT_TRUE(hub->calls.empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(payloads.size(), 1u) << "the code was made, then the store refused";
  EXPECT_TRUE(hub->notices.empty()) << "nothing failed to save";
}

TEST_F(MainWindows, QRWindowClosesOnDoneAndForgetsTheCode) {
  mw->openQRCodeWindow("Pad", *qrcode::GenerateQR("secret", 400));
  auto d = make([&](auto close) { return mw->buildQRCodeWindow(close); }, {340, 500});
  bool image = false;
  // Looks through the frame that make() drew for a paint that carries an image, which is how the
  // code reaches the window.
  for (const auto& p : d->ops.paints) image = image || p.img != nullptr;
  EXPECT_TRUE(image);
  d->click(d->button(d->th->Palette.BgLight));
  d->frame();
  d->frame();
  EXPECT_EQ(d->closes, 1);
  d->destroy();
  // A pairing code carries the device's seed, so neither the image nor the name may stay behind
  // once its window is gone.
  EXPECT_FALSE(mw->qrPopup.get().QRImage);
  EXPECT_EQ(mw->qrPopup.get().DeviceName, "");
}

// A second pairing's code that comes while the first code's window closes
// is neither wiped nor left unseen: whether it found that window still open
// (and only asked it to redraw) or opened a window of its own, the closing
// window forgets only its own code and the new one gets a window.
TEST_F(MainWindows, QRWindowClosingKeepsANewerPairingsCode) {
  struct interleaving {
    const char* name;
    bool stillOpen;  // the first window is still registered when B comes
  };
  for (const interleaving& c : {interleaving{"found the closing window open", true},
                                interleaving{"opened a window of its own", false}}) {
    SCOPED_TRACE(c.name);
    opened.clear();
    open.clear();
    mw->openQRCodeWindow("A", *qrcode::GenerateQR("secret A", 400));
    // make() draws a frame while A's code is still the current one, before B arrives, so this
    // window has shown A and must treat B's code as not its own.
    auto first = make([&](auto close) { return mw->buildQRCodeWindow(close); }, {340, 500});
    if (c.stillOpen) open.insert(ui::WindowQRCode);
    mw->openQRCodeWindow("B", *qrcode::GenerateQR("secret B", 400));
    // Kept to check by pointer that the closing window leaves this very image in place.
    const auto b = mw->qrPopup.get().QRImage;
    // By the time the cleanup runs the window is no longer registered, so a request to show B's
    // code cannot be satisfied by redrawing the closing one.
    open.erase(ui::WindowQRCode);
    first->destroy();

    EXPECT_EQ(mw->qrPopup.get().DeviceName, "B");
    EXPECT_EQ(mw->qrPopup.get().QRImage, b);
    EXPECT_EQ(opened.back(), ui::WindowQRCode) << "a window for B";
    // A's opening counts once in both cases. If B found the window open it only redrew it, and the
    // cleanup's opening makes 2. If B opened its own window, that is the second and the cleanup's
    // request makes 3.
    EXPECT_EQ(opened.size(), c.stillOpen ? 2u : 3u);
    auto second = make([&](auto close) { return mw->buildQRCodeWindow(close); }, {340, 500});
    bool image = false;
    for (const auto& p : second->ops.paints) image = image || p.img != nullptr;
    EXPECT_TRUE(image) << "B's code shows";
    second->destroy();
    EXPECT_FALSE(mw->qrPopup.get().QRImage) << "gone with the window that showed it";
  }
}

TEST_F(MainWindows, ConfigDataFromTheStoreAndTheServer) {
  const std::string key = cfg->ServerPublicKey();  // any 32-byte key decodes
  // Each device differs in one respect, and the checks below go by index, so the order in which
  // they are added matters.
  ASSERT_TRUE(cfg->AddDevice({"a", "Never", key, "", {}}));
  ASSERT_TRUE(cfg->AddDevice({"b", "Seen", key, "2026-03-04T05:06:07Z", {}}));
  ASSERT_TRUE(cfg->AddDevice({"c", "Bad time", key, "yesterday", {}}));
  // "AAAA" is valid base64 but decodes to 3 bytes, too short for a 32-byte key, so this device
  // must be marked as needing a new pairing.
  ASSERT_TRUE(cfg->AddDevice({"d", "Broken key", "AAAA", "", {}}));
  ASSERT_TRUE(cfg->AddDevice({"e", "Live", key, "", {}}));
  // The snapshot is matched to the stored device by its id, "e". The values 4200 and 3 and the
  // first flag after them must come back as latency, input mode and USB.
  hub->connected.push_back({"e", true, {}, 4200, 3, true, false});
  const ui::ConfigData data = mw->buildConfigData();
  ASSERT_EQ(data.Devices.size(), 5u);
  EXPECT_EQ(data.ServerName, cfg->Get().FriendlyName);
  // The build's version, as "major.minor.patch".
  EXPECT_TRUE(std::regex_match(data.Version, std::regex(R"(\d+\.\d+\.\d+)"))) << data.Version;
  EXPECT_TRUE(data.ServerRunning);
  EXPECT_EQ(data.Devices[0].LastSeen, base::WallTime{});
  EXPECT_EQ(data.Devices[1].LastSeen, *base::ParseRFC3339("2026-03-04T05:06:07Z"));
  EXPECT_EQ(data.Devices[2].LastSeen, base::WallTime{}) << "unparsable: never seen";
  // A bad time affects the last-seen value alone; the key is good, so no new pairing is asked for.
  EXPECT_FALSE(data.Devices[2].NeedsRepair);
  EXPECT_TRUE(data.Devices[3].NeedsRepair);
  EXPECT_TRUE(data.Devices[4].Connected);
  EXPECT_EQ(data.Devices[4].LatencyUS, 4200u);
  EXPECT_EQ(data.Devices[4].InputMode, 3);
  EXPECT_TRUE(data.Devices[4].ViaUSB);
  EXPECT_FALSE(data.Devices[0].Connected);
}

}  // namespace
}  // namespace kavrin
