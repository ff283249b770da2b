/*
 * Drives a Tray over a test bus and checks what a desktop panel would see of it. In most tests a
 * fakeWatcher takes the tray's registration and hands back the item's bus name, with which a panel
 * then reads properties and sends clicks over its own connection. runningTray serves the tray on a
 * second thread and records its callbacks under one mutex. Tests block on condition variables
 * until a callback or log record arrives instead of sleeping. Locals are destroyed in reverse
 * order, so a watcher declared before the tray outlives it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/internal/sdbus/sdbus_linux.h"
#include "server/internal/sdbus/testbus_linux.h"
#include "server/internal/ui/tray/sni_linux.h"
#include "server/internal/ui/tray/tray.h"
#include "server/internal/ui/tray/watcher_testing_linux.h"

namespace kavrin::tray {
namespace {

using testing::fakeWatcher;

// Waits for what other threads report; the limit only ends a broken run.
constexpr auto kEventLimit = std::chrono::seconds(30);

// Runs a Tray on its own thread and records what it reports. The mutex, the condition variable and
// the counters are declared before tray, so they exist before a callback can use them.
struct runningTray {
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0, quits = 0;  // guarded by mu
  bool ended = false;        // guarded by mu
  std::vector<bool> icons;   // what OnIcon reported, in order; guarded by mu
  // Set before ended under the same lock, so whoever has seen ended under mu also sees the final
  // err.
  std::optional<base::Error> err;
  Tray tray;
  std::thread thread;

  explicit runningTray(const std::string& address)
      : tray(Callbacks{[this] { note(opens); }, [this] { note(quits); },
                       [this](bool shown) {
                         std::lock_guard lock(mu);
                         icons.push_back(shown);
                         cv.notify_all();
                       }}) {
    // Started in the constructor's body, when every member exists. The address is captured by
    // value because the thread can outlive the constructor's argument.
    thread = std::thread([this, address] {
      auto r = tray.runOn(address);
      std::lock_guard lock(mu);
      if (!r) err = r.error();
      ended = true;
      cv.notify_all();
    });
  }
  ~runningTray() {
    // Quit has to come before join, since the thread ends only when runOn returns. Destroying a
    // std::thread that was not joined would terminate the program. A tray already ended through
    // its menu passes through here too.
    tray.Quit();
    thread.join();
  }
  // Takes the counter by reference, so the callbacks only name opens or quits; the value is
  // touched under the lock.
  void note(int& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  // The predicate runs with mu held: it must read the fields directly and must not lock mu itself.
  // Returns false if the predicate still fails when the limit has passed.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventLimit, done);
  }
};

// What a panel asks of the item, over a connection of the test's own.
class panel {
 public:
  explicit panel(const std::string& address) {
    auto bus = sdbus::Open(address);
    // A failed open is recorded as a test failure, and bus_ then stays as it was default
    // constructed.
    EXPECT_TRUE(bus);
    if (bus) bus_ = std::move(*bus);
  }

  std::string stringProperty(const std::string& item, const char* path, const char* iface, const char* name) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // sd-bus allocates the string and the caller frees it. On failure out stays null, which free
    // accepts, and the result is an empty string.
    char* out = nullptr;
    int r = sd_bus_get_property_string(bus_.get(), item.c_str(), path, iface, name, &err, &out);
    EXPECT_GE(r, 0) << name << ": " << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    std::string s = out ? out : "";
    free(out);
    return s;
  }

  // The sizes of the icon's pixmaps and whether each holds width*height*4 bytes.
  std::vector<std::pair<int, bool>> pixmaps(const std::string& item, const char* property) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_.get(), item.c_str(), itemPath, itemInterface, property, &err, &reply,
                                "a(iiay)");
    sd_bus_error_free(&err);
    std::vector<std::pair<int, bool>> out;
    if (r < 0) {
      ADD_FAILURE() << property;
      return out;
    }
    sdbus::Message owned(reply);
    sd_bus_message_enter_container(reply, 'v', "a(iiay)");
    sd_bus_message_enter_container(reply, 'a', "(iiay)");
    // Entering returns 0 at the end of the array and a negative value on an error; either one ends
    // the loop.
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      int32_t w = 0, h = 0;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(reply, "ii", &w, &h);
      sd_bus_message_read_array(reply, 'y', &data, &size);
      // One number can stand for the size because the flag also demands a square: 16 by 16 needs
      // exactly 1024 bytes. The cast comes first so that the product is computed as size_t.
      out.emplace_back(w, w == h && size == size_t(w) * h * 4);
      sd_bus_message_exit_container(reply);
    }
    return out;
  }

  // The tooltip's title.
  std::string tooltip(const std::string& item) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_.get(), item.c_str(), itemPath, itemInterface, "ToolTip", &err, &reply,
                                "(sa(iiay)ss)");
    sd_bus_error_free(&err);
    // No failure is recorded here; the empty result makes the caller's comparison fail.
    if (r < 0) return "";
    sdbus::Message owned(reply);
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    sd_bus_message_enter_container(reply, 'v', "(sa(iiay)ss)");
    sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
    sd_bus_message_read(reply, "s", &icon);
    // Fields are read strictly in order, so the pixmaps have to be passed over to reach the title.
    sd_bus_message_skip(reply, "a(iiay)");
    sd_bus_message_read(reply, "ss", &title, &text);
    // The title points into the reply, so it is copied into the returned string before owned goes
    // out of scope.
    return title ? title : "";
  }

  // One menu entry as the layout describes it. A property of another type than string or boolean
  // is left out of props, just like one that was not sent.
  struct entry {
    int id;
    std::map<std::string, std::string> props;  // string and boolean properties, as text
  };
  // The root's children in GetLayout.
  std::vector<entry> layout(const std::string& item) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Asks from the root, id 0, with depth -1 for all levels; the last 0 is the length of an empty
    // name list, which asks for every property.
    int r = sd_bus_call_method(bus_.get(), item.c_str(), menuPath, menuInterface, "GetLayout", &err, &reply,
                               "iias", 0, -1, 0);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    std::vector<entry> out;
    if (r < 0) return out;
    sdbus::Message owned(reply);
    uint32_t revision = 0;
    int32_t root = -1;
    sd_bus_message_read(reply, "u", &revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &root);
    EXPECT_EQ(root, 0);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    // Each child is a variant that wraps a struct, so every round enters two containers and has to
    // leave both before the next child can be read.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      entry e{};
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      sd_bus_message_read(reply, "i", &e.id);
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply, "s", &key);
        // variantText consumes the variant even when it returns nothing. Leaving the dictionary
        // entry would fail with a value still unread.
        if (auto v = variantText(reply)) e.props[key] = *v;
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      // The child's own children are not checked, but they must be consumed before the struct can
      // be left.
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      out.push_back(std::move(e));
    }
    return out;
  }

  // The ids that GetGroupProperties answers for `ids`, in order.
  std::vector<int> groupIDs(const std::string& item, const std::vector<int32_t>& ids) {
    sd_bus_message* call = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus_.get(), &call, item.c_str(), menuPath, menuInterface,
                                             "GetGroupProperties"),
              0);
    sdbus::Message ownedCall(call);
    // The length is in bytes, not elements: three ids make 12. An empty vector gives an empty
    // array.
    sd_bus_message_append_array(call, 'i', ids.data(), ids.size() * sizeof(int32_t));
    // An empty list of property names; only the ids in the answer matter here.
    sd_bus_message_append(call, "as", 0);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus_.get(), call, 0, &err, &reply);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    std::vector<int> out;
    if (r < 0) return out;
    sdbus::Message owned(reply);
    sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
    while (sd_bus_message_enter_container(reply, 'r', "ia{sv}") > 0) {
      int32_t id = -1;
      sd_bus_message_read(reply, "i", &id);
      sd_bus_message_skip(reply, "a{sv}");
      sd_bus_message_exit_container(reply);
      out.push_back(id);
    }
    return out;
  }

  // GetProperty of one menu entry as text ("true"/"false" for a boolean);
  // empty when the call fails.
  std::string menuProperty(const std::string& item, int id, const char* name) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), item.c_str(), menuPath, menuInterface, "GetProperty", &err, &reply,
                               "is", id, name);
    // The error is dropped without a test failure because callers ask for missing properties on
    // purpose.
    sd_bus_error_free(&err);
    if (r < 0) return "";
    sdbus::Message owned(reply);
    // A question mark tells an answer of another type from a failed call, which gives an empty
    // string.
    return variantText(reply).value_or("?");
  }

  // The variant `m` is at as text: a string as it is, a boolean as "true" or
  // "false"; another type is passed over.
  static std::optional<std::string> variantText(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking leaves the read position alone and, for a variant, gives the signature of what it
    // holds.
    sd_bus_message_peek_type(m, &type, &contents);
    if (std::string_view(contents) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      return v ? v : "";
    }
    if (std::string_view(contents) == "b") {
      // sd-bus writes a boolean through an int pointer, so a C++ bool would be too small.
      int b = 0;
      sd_bus_message_read(m, "v", "b", &b);
      return b ? "true" : "false";
    }
    sd_bus_message_skip(m, "v");
    return std::nullopt;
  }

  // Sends the menu's "clicked" event with an empty string as its data and 0 as its timestamp. The
  // call waits for the reply, so successive clicks are sent one after the other.
  void click(const std::string& item, int id) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus_.get(), item.c_str(), menuPath, menuInterface, "Event", &err, nullptr,
                                 "isvu", id, "clicked", "s", "", 0u),
              0)
        << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  }
  void leftClick(const std::string& item) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus_.get(), item.c_str(), itemPath, itemInterface, "Activate", &err, nullptr,
                                 "ii", 10, 10),
              0)
        << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  }

 private:
  sdbus::Bus bus_;
};

// Lets a test wait until a record was logged.
class logWaiter final : public base::log::Handler {
 public:
  bool Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(r.msg);
    cv_.notify_all();
    return true;
  }
  bool waitFor(std::string_view msg) {
    std::unique_lock lock(mu_);
    // Searches all records kept so far, so one logged before the wait began counts too. The
    // message must match in full.
    return cv_.wait_for(lock, kEventLimit,
                        [&] { return std::find(msgs_.begin(), msgs_.end(), msg) != msgs_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;  // guarded by mu_
};

// gtest builds a new fixture for each test, so each gets its own bus_, which outlives the test's
// local tray and watcher.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  }
  sdbus::TestBus bus_;
};

TEST_F(TrayTest, RegistersWithItsMenuAndIcon) {
  fakeWatcher watcher(bus_.address());
  runningTray t(bus_.address());
  const std::string item = watcher.waitForItem();
  ASSERT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;

  panel p(bus_.address());
  auto menu = p.layout(item);
  // Must stop the test on a mismatch, since the lines below index the entries.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].props["label"], "Open Configuration");
  EXPECT_EQ(menu[0].props["accessible-desc"], "Open the configuration window");
  EXPECT_EQ(menu[1].props["type"], "separator");
  // Uses count because operator[] would insert the missing key and return an empty string for it.
  EXPECT_EQ(menu[1].props.count("label"), 0u);
  EXPECT_EQ(menu[2].props["label"], "Quit");
  EXPECT_EQ(menu[2].props["accessible-desc"], "Quit kavrin Server");

  EXPECT_EQ(p.tooltip(item), "kavrin Server");
  EXPECT_EQ(p.stringProperty(item, itemPath, itemInterface, "Title"), "kavrin Server");
  EXPECT_EQ(p.stringProperty(item, itemPath, itemInterface, "Status"), "Active");
  EXPECT_EQ(p.pixmaps(item, "IconPixmap"),
            (std::vector<std::pair<int, bool>>{{16, true}, {32, true}, {48, true}}));
  EXPECT_EQ(p.stringProperty(item, menuPath, menuInterface, "Status"), "normal");
}

// A panel that asks for the properties of no item in particular gets every
// item's; one that names items gets those it named that exist.
TEST_F(TrayTest, GroupPropertiesOfAllOrOfTheNamedItems) {
  fakeWatcher watcher(bus_.address());
  runningTray t(bus_.address());
  const std::string item = watcher.waitForItem();
  panel p(bus_.address());
  EXPECT_EQ(p.groupIDs(item, {}), (std::vector<int>{menuRootID, menuOpenID, menuSeparatorID, menuQuitID}));
  // The answer keeps the order of the request, and the unknown id 99 is left out without failing
  // the call.
  EXPECT_EQ(p.groupIDs(item, {menuQuitID, 99, menuOpenID}), (std::vector<int>{menuQuitID, menuOpenID}));
}

// GetProperty answers every property that the layout shows, with the same
// value, and fails for one an entry does not have.
TEST_F(TrayTest, PropertiesOneByOneAsInTheLayout) {
  fakeWatcher watcher(bus_.address());
  runningTray t(bus_.address());
  const std::string item = watcher.waitForItem();
  panel p(bus_.address());
  // An empty want stands for a failed call: the entry lacks the property or, for 99, the entry
  // does not exist.
  struct {
    int id;
    const char* name;
    std::string want;
  } cases[] = {
      {menuRootID, "children-display", "submenu"},
      {menuOpenID, "label", "Open Configuration"},
      {menuOpenID, "accessible-desc", "Open the configuration window"},
      {menuOpenID, "enabled", "true"},
      {menuOpenID, "visible", "true"},
      {menuSeparatorID, "type", "separator"},
      {menuSeparatorID, "visible", "true"},
      {menuSeparatorID, "label", ""},
      {menuQuitID, "label", "Quit"},
      {menuQuitID, "enabled", "true"},
      {menuQuitID, "icon-name", ""},
      {99, "label", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.menuProperty(item, c.id, c.name), c.want) << c.id << " " << c.name;
  }
}

TEST_F(TrayTest, LeftClickOpensAndQuitEnds) {
  fakeWatcher watcher(bus_.address());
  runningTray t(bus_.address());
  const std::string item = watcher.waitForItem();
  panel p(bus_.address());
  p.leftClick(item);
  p.click(item, menuOpenID);
  // One open comes from the click on the icon and one from the menu entry.
  ASSERT_TRUE(t.waitFor([&] { return t.opens == 2; }));
  // The separator does nothing.
  p.click(item, menuSeparatorID);
  p.click(item, menuQuitID);
  ASSERT_TRUE(t.waitFor([&] { return t.ended; }));
  std::lock_guard lock(t.mu);
  EXPECT_EQ(t.quits, 1);
  // Checked after the tray has ended, so an open wrongly caused by the separator would have been
  // counted by now.
  EXPECT_EQ(t.opens, 2);
  EXPECT_FALSE(t.err);
}

TEST_F(TrayTest, WithoutWatcherKeepsRunningAndRegistersLater) {
  auto logged = std::make_shared<logWaiter>();
  // Added before the tray starts; otherwise the record could be logged before anyone listens.
  const int handler = base::log::AddHandler(logged);
  runningTray t(bus_.address());
  // EXPECT rather than ASSERT, so that a failure still reaches the removal of the handler.
  EXPECT_TRUE(
      logged->waitFor("tray: no StatusNotifierWatcher on the session bus; the icon shows once one starts"));
  base::log::RemoveHandler(handler);
  // The watcher that starts later gets the item.
  fakeWatcher watcher(bus_.address());
  const std::string item = watcher.waitForItem();
  ASSERT_FALSE(item.empty());
  {
    // Held only in this block, because waitFor below locks mu again on the same thread.
    std::lock_guard lock(t.mu);
    EXPECT_FALSE(t.ended);
  }
  panel(bus_.address()).click(item, menuQuitID);
  ASSERT_TRUE(t.waitFor([&] { return t.ended; }));
}

// Whether the icon shows follows the watcher: none at first, shown once one
// starts and takes the item, gone with it, shown again with the next one.
TEST_F(TrayTest, ReportsWhetherTheIconShows) {
  runningTray t(bus_.address());
  // Copies the list under the lock for the comparisons. It cannot serve inside a waitFor
  // predicate, which already holds mu.
  auto icons = [&] {
    std::lock_guard lock(t.mu);
    return t.icons;
  };
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 1; }));
  EXPECT_EQ(icons(), std::vector<bool>{false});
  {
    // The block's end destroys this watcher, and that is the event that brings the third report.
    fakeWatcher watcher(bus_.address());
    ASSERT_FALSE(watcher.waitForItem().empty());
    ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 2; }));
    EXPECT_EQ(icons(), (std::vector<bool>{false, true}));
  }
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 3; }));
  EXPECT_EQ(icons(), (std::vector<bool>{false, true, false}));
  // The same tray registers again with the new watcher, without being restarted.
  fakeWatcher again(bus_.address());
  ASSERT_FALSE(again.waitForItem().empty());
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 4; }));
  EXPECT_EQ(icons(), (std::vector<bool>{false, true, false, true}));
}

// A watcher with no host (no panel draws the icons) takes the item but
// shows nothing: the icon counts as shown only while a host is registered,
// following the watcher's host signals.
TEST_F(TrayTest, TheIconShowsOnlyWhileTheWatcherHasAHost) {
  auto logged = std::make_shared<logWaiter>();
  const int handler = base::log::AddHandler(logged);
  fakeWatcher watcher(bus_.address(), /*withHost=*/false);
  runningTray t(bus_.address());
  auto icons = [&] {
    std::lock_guard lock(t.mu);
    return t.icons;
  };
  // The item is taken although no host exists, so registration alone must not count as shown.
  ASSERT_FALSE(watcher.waitForItem().empty());
  EXPECT_TRUE(logged->waitFor(
      "tray: no panel shows the StatusNotifierWatcher's icons; the icon shows once one starts"));
  base::log::RemoveHandler(handler);
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 1; }));
  EXPECT_EQ(icons(), std::vector<bool>{false});

  watcher.setHost(true);
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 2; }));
  EXPECT_EQ(icons(), (std::vector<bool>{false, true}));
  watcher.setHost(false);
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 3; }));
  EXPECT_EQ(icons(), (std::vector<bool>{false, true, false}));
  watcher.setHost(true);
  ASSERT_TRUE(t.waitFor([&] { return t.icons.size() == 4; }));
  EXPECT_EQ(icons(), (std::vector<bool>{false, true, false, true}));
}

// What a start asks before any tray of its own: whether icons show here.
TEST_F(TrayTest, IconsShowOnlyWithAWatcherThatHasAHost) {
  EXPECT_FALSE(iconsShowOn(bus_.address())) << "no watcher";
  {
    fakeWatcher watcher(bus_.address(), /*withHost=*/false);
    EXPECT_FALSE(iconsShowOn(bus_.address())) << "a watcher without a host";
    watcher.setHost(true);
    EXPECT_TRUE(iconsShowOn(bus_.address())) << "a watcher with a host";
  }
  // A bus that cannot be reached gives false, the same answer as a missing watcher.
  EXPECT_FALSE(iconsShowOn("unix:path=/nonexistent/kavrin-no-bus")) << "no bus";
}

// Needs no bus daemon, so it stands outside the fixture and also runs where the other tests are
// skipped.
TEST(TrayNoBusTest, NoBusIsAnError) {
  std::vector<bool> icons;
  Tray t(Callbacks{nullptr, nullptr, [&](bool shown) { icons.push_back(shown); }});
  // Runs on the test's own thread, and icons is read only after it has returned.
  auto r = t.runOn("unix:path=/nonexistent/kavrin-no-bus");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("tray: ")) << r.error().message();
  EXPECT_EQ(icons, std::vector<bool>{false}) << "no bus, no icon";
}

}  // namespace
}  // namespace kavrin::tray
