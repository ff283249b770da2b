/*
 * Serves the icon and its menu as two D-Bus objects on one connection and keeps the desktop's
 * watcher supplied with them. serve() publishes the objects, starts the loop, posts the first
 * registration to it and then sleeps on cv_ until quit_ is set. From there the handlers drive
 * everything: a successful registration leads to the host query, and both results meet in
 * report(), which hands the combined state to iconShown(). The menu replies are all built from one
 * constant table, so layout, group and single-property answers agree.
 */
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "server/internal/assets/assets.h"
#include "server/internal/sdbus/sdbus_linux.h"
#include "server/internal/ui/tray/sni_linux.h"
#include "server/internal/ui/tray/tray.h"

namespace kavrin::tray {

namespace log = base::log;

namespace {

// Several trays of one process (tests) each get a name of their own.
std::atomic<int> nextItemNumber{1};

// One menu entry of the dbusmenu layout.
struct menuItem {
  // Clients send this number back in their calls, so it has to be one of the ids that clicked()
  // compares with.
  int id;
  const char* label;    // null for the separator
  const char* tooltip;  // its accessible description
};
// The entries go out in this order. The root has no row here because it is only a container.
constexpr menuItem kItems[] = {
    {menuOpenID, kOpenLabel, kOpenTooltip},
    {menuSeparatorID, nullptr, nullptr},
    {menuQuitID, kQuitLabel, kQuitTooltip},
};

// Gives null for an unknown id and also for the root, so callers test for menuRootID before they
// take null to mean unknown.
const menuItem* itemOf(int id) {
  for (const auto& it : kItems) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

// An empty list of names is no filter: every property is wanted.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// One property of a menu entry: a string, or a boolean when `text` is null.
struct menuProp {
  // Both pointers refer to string constants, so a menuProp can be copied and returned without
  // owning anything.
  const char* key;
  const char* text;
  bool flag;
};

// The properties of an entry (root: id 0), as GetLayout, GetGroupProperties
// and GetProperty all give them.
std::vector<menuProp> propsOf(int id) {
  // This property tells the client that the root has entries below it.
  if (id == menuRootID) return {{"children-display", "submenu", false}};
  const menuItem* it = itemOf(id);
  // An unknown id has no properties, which getProperty() turns into an error reply.
  if (it == nullptr) return {};
  // The null label marks the separator, which gets a type in place of a label.
  if (it->label == nullptr) return {{"type", "separator", false}, {"visible", nullptr, true}};
  return {{"label", it->label, false},
          {"accessible-desc", it->tooltip, false},
          {"enabled", nullptr, true},
          {"visible", nullptr, true}};
}

// The value is wrapped in a variant whose type follows `text`: {"label", "Quit", false} goes out
// as a string, {"enabled", nullptr, true} as the boolean 1. sd-bus takes a boolean as an int.
int appendPropValue(sd_bus_message* m, const menuProp& p) {
  return p.text != nullptr ? sd_bus_message_append(m, "v", "s", p.text)
                           : sd_bus_message_append(m, "v", "b", int(p.flag));
}

// a{sv} of an item (root: id 0).
int appendProps(sd_bus_message* m, int id, const std::vector<std::string>& names) {
  // Like the other append helpers, this passes on sd-bus's negative error code at once and leaves
  // the containers open; the caller then drops the half-built message. When the filter matches
  // nothing, the result is a valid empty array.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  for (const menuProp& p : propsOf(id)) {
    if (!wanted(names, p.key)) continue;
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
    if ((r = sd_bus_message_append(m, "s", p.key)) < 0) return r;
    if ((r = appendPropValue(m, p)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// (ia{sv}av) of an item, with its children down to `depth` (-1: all).
int appendLayout(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) {
  // The order of fields is fixed by the signature: id, properties, children. The array of children
  // is written even when it is empty.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(m, "i", id)) < 0) return r;
  if ((r = appendProps(m, id, names)) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
  // Only the root has children, so the recursion ends after one level whatever the depth. A depth
  // of 1 gives the entries with depth 0 below them, 0 gives the root alone, and -1 becomes -2 for
  // the entries, which still counts as unlimited.
  if (id == menuRootID && depth != 0) {
    for (const auto& it : kItems) {
      // The children array holds variants, so each child's structure is wrapped in one that names
      // its signature.
      if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
      if ((r = appendLayout(m, it.id, depth - 1, names)) < 0) return r;
      if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_close_container(m);
}

// Appends to `out` and leaves it as it was for an empty array. sd-bus allocates each string and
// the array around them, and both belong to the caller, hence the two kinds of free().
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  // The array may be null when the message holds no strings.
  for (char** s = strv; s && *s; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return 0;
}

// a(iiay): the icon's sizes as ARGB32 in network byte order.
int appendPixmaps(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r < 0) return r;
  for (const auto& p : assets::TrayPixmaps()) {
    std::vector<uint8_t> argb(p.rgba.size());
    // Moves alpha to the front of each pixel: the bytes 10 20 30 FF become FF 10 20 30. Writing
    // single bytes gives network byte order on any machine, where storing whole 32-bit words would
    // depend on its endianness.
    for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
      argb[i] = p.rgba[i + 3];
      argb[i + 1] = p.rgba[i];
      argb[i + 2] = p.rgba[i + 1];
      argb[i + 3] = p.rgba[i + 2];
    }
    if ((r = sd_bus_message_open_container(m, 'r', "iiay")) < 0) return r;
    // Width and height are the same number, as the pictures are square.
    if ((r = sd_bus_message_append(m, "ii", p.size, p.size)) < 0) return r;
    if ((r = sd_bus_message_append_array(m, 'y', argb.data(), argb.size())) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

}  // namespace

// The item and its menu on one connection; every handler runs on the
// connection's loop thread.
struct Tray::impl {
  // serve() fills tray, bus and name by position, so these three must stay first and in this
  // order.
  Tray* tray;
  sdbus::Bus bus;
  std::string name;
  // Declared after bus, so that they are destroyed before it: the exports and matches go first,
  // then the connection.
  sdbus::Slot itemSlot, menuSlot, watcherSlot, hostSlot;
  // Set once the missing watcher has been logged, so that repeated failures stay quiet; a
  // successful registration clears it.
  bool toldMissing = false;  // loop thread only

  // The userdata of every slot and asynchronous call here is the impl itself, as publish(),
  // registerItem() and askHost() pass `this`.
  static impl* of(void* userdata) { return static_cast<impl*>(userdata); }

  // ---- org.kde.StatusNotifierItem ----

  static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void*, sd_bus_error*) {
    // All properties of the item come here and are told apart by name. The type appended in each
    // branch must match the one declared in itemVtable.
    std::string_view p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "kavrin-server");
    if (p == "Title") return sd_bus_message_append(reply, "s", kTooltip);
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    // False tells the host that the item has an action of its own, so that a left click is sent as
    // Activate.
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", menuPath);
    if (p == "IconPixmap") return appendPixmaps(reply);
    // Opening and closing the array at once yields an empty list: there is no overlay or attention
    // picture.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
      return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    if (p == "ToolTip") {
      // One structure holding icon name, pictures, title and text, in the order of the signature.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r < 0) return r;
      if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
      if ((r = appendPixmaps(reply)) < 0) return r;
      if ((r = sd_bus_message_append(reply, "ss", kTooltip, "")) < 0) return r;
      return sd_bus_message_close_container(reply);
    }
    // IconName, OverlayIconName, AttentionIconName, AttentionMovieName.
    return sd_bus_message_append(reply, "s", "");
  }

  // The click position in the call is not read. The callback runs on the loop thread before the
  // reply is sent, so a slow one would delay the whole connection.
  static int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // A left click opens the configuration window, not the menu.
    of(userdata)->tray->openConfig();
    return sd_bus_reply_method_return(m, "");
  }
  // Stands in for ContextMenu, SecondaryActivate and Scroll. Their arguments differ, but none are
  // read, so one handler can acknowledge them all.
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // ---- com.canonical.dbusmenu ----

  static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void*, sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    // sd-bus expects an array's element count first, so the 0 alone writes an empty array.
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  // `parent` picks the entry to start from and `depth` how far to descend. A parent other than the
  // root yields that entry with no children.
  static int getLayout(sd_bus_message* m, void*, sd_bus_error* err) {
    int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    std::vector<std::string> names;
    if ((r = readStrings(m, names)) < 0) return r;
    if (parent != menuRootID && itemOf(parent) == nullptr) {
      // Fills `err` and returns a negative code, from which sd-bus sends the error reply.
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    }
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    // Holds the reply from here on, so that the early returns below release it.
    sdbus::Message owned(reply);
    if ((r = sd_bus_message_append(reply, "u", menuRevision)) < 0) return r;
    if ((r = appendLayout(reply, parent, depth, names)) < 0) return r;
    // With a null bus, sd-bus sends on the connection the message belongs to.
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static int getGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
    const void* ids = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &ids, &size);
    if (r < 0) return r;
    // `size` counts bytes: 8 bytes are two ids. The ids are copied because the pointer leads into
    // the message, and the list may be extended below.
    std::vector<int32_t> wantedIDs(size / sizeof(int32_t));
    if (size) std::memcpy(wantedIDs.data(), ids, wantedIDs.size() * sizeof(int32_t));
    std::vector<std::string> names;
    if ((r = readStrings(m, names)) < 0) return r;
    // No ids asks for every item.
    if (wantedIDs.empty()) {
      wantedIDs.push_back(menuRootID);
      for (const auto& it : kItems) wantedIDs.push_back(it.id);
    }
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    sdbus::Message owned(reply);
    if ((r = sd_bus_message_open_container(reply, 'a', "(ia{sv})")) < 0) return r;
    for (int32_t id : wantedIDs) {
      // Unknown ids are left out and do not fail the call: a request for 0, 7 and 3 is answered
      // for 0 and 3.
      if (id != menuRootID && itemOf(id) == nullptr) continue;
      if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return r;
      if ((r = sd_bus_message_append(reply, "i", id)) < 0) return r;
      if ((r = appendProps(reply, id, names)) < 0) return r;
      if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static int getProperty(sd_bus_message* m, void*, sd_bus_error* err) {
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    // An unknown id gives an empty list here, so it ends in the same error as an unknown property.
    // Asking for the label of the separator fails in this way too.
    for (const menuProp& p : propsOf(id)) {
      if (std::string_view(p.key) != name) continue;
      sd_bus_message* reply = nullptr;
      if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
      sdbus::Message owned(reply);
      if ((r = appendPropValue(reply, p)) < 0) return r;
      return sd_bus_send(nullptr, reply, nullptr);
    }
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no property %s of menu item %d", name, id);
  }

  // A click on a menu item.
  void clicked(int id) {
    // The separator, the root and unknown ids match neither test, so a click on them does nothing.
    if (id == menuOpenID) tray->openConfig();
    if (id == menuQuitID) tray->chooseQuit();
  }

  static int event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Only the id and the event's name are read; the data and the timestamp that follow are not
    // needed.
    int32_t id = 0;
    const char* what = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &what);
    if (r < 0) return r;
    // Answered before acting: "Quit" ends the tray.
    r = sd_bus_reply_method_return(m, "");
    // Other events are acknowledged above and otherwise ignored.
    if (std::string_view(what) == "clicked") of(userdata)->clicked(id);
    return r;
  }

  static int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    // The clicks are collected first and acted on after the reply, for the same reason as in
    // event().
    std::vector<int> clicks;
    // Entering returns a positive number for each further structure, 0 at the end of the array and
    // a negative code on failure, which is why r is tested again after the loop.
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* what = nullptr;
      if ((r = sd_bus_message_read(m, "is", &id, &what)) < 0) return r;
      if (std::string_view(what) == "clicked") clicks.push_back(id);
      // The data and timestamp must be passed over, since sd-bus refuses to leave a container that
      // has not been read to its end.
      if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    r = sd_bus_reply_method_return(m, "ai", 0);
    for (int id : clicks) of(userdata)->clicked(id);
    return r;
  }

  // Answers false, "no update needed": the menu is constant, so a client can show the layout it
  // already has.
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  // Two empty arrays: no entry needs an update and no id is reported as unknown.
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  // ---- The watcher and its hosts ----
  //
  // The icon shows when a watcher took the item and at least one host (the
  // panel that draws icons) is registered with it: a watcher alone, as some
  // desktops run without any panel, shows nothing.

  bool registeredItem = false;  // the current watcher took the item; loop thread only
  // Kept apart from registeredItem because a host's signal can arrive before the watcher has
  // answered the registration.
  bool hostPresent = false;     // the watcher last said a host is registered; loop thread only
  // Limits the message in report() to one for each spell without a host; it is cleared once the
  // icon shows.
  bool toldNoHost = false;      // loop thread only

  // Called after each change that settles the state. With the item registered but no host it logs
  // once and reports false. Repeated calls with the same result do no harm, because iconShown()
  // drops unchanged values.
  void report() {
    const bool shown = registeredItem && hostPresent;
    if (registeredItem && !hostPresent && !toldNoHost) {
      toldNoHost = true;
      log::Info("tray: no panel shows the StatusNotifierWatcher's icons; the icon shows once one starts");
    }
    if (shown) toldNoHost = false;
    tray->iconShown(shown);
  }

  // Sends the request without waiting, so the loop thread stays free; registered() gets the
  // answer. Runs at the start and again whenever the watcher's name gets a new owner.
  void registerItem() {
    int r =
        sd_bus_call_method_async(bus.get(), nullptr, watcherName, watcherPath, watcherInterface,
                                 "RegisterStatusNotifierItem", &impl::registered, this, "s", name.c_str());
    if (r < 0) {
      log::Warn("tray: could not ask the StatusNotifierWatcher", {{"error", sdbus::Fail("call", r)}});
      registeredItem = false;
      report();
    }
  }

  static int registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    impl* self = of(userdata);
    // A missing watcher also arrives here, as an error reply from the bus. No retry is needed,
    // since watcherChanged() registers again when one starts.
    if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) {
      self->registeredItem = false;
      self->report();
      if (!self->toldMissing) {
        self->toldMissing = true;
        log::Info("tray: no StatusNotifierWatcher on the session bus; the icon shows once one starts",
                  {{"error", sdbus::Fail("register", -sd_bus_message_get_errno(m), e)}});
      }
      return 0;
    }
    self->toldMissing = false;
    self->registeredItem = true;
    log::Info("tray: icon registered", {{"item", self->name}});
    // Nothing is reported yet: the icon counts as shown only after the host query. registeredItem
    // is set before it so that report() sees the registration when the answer comes.
    self->askHost();
    return 0;
  }

  // Asks the watcher whether a host is registered; the answer decides.
  void askHost() {
    // Calls the standard Properties interface, whose Get takes an interface and a property name
    // and returns the value in a variant.
    int r = sd_bus_call_method_async(bus.get(), nullptr, watcherName, watcherPath,
                                     "org.freedesktop.DBus.Properties", "Get", &impl::hostAnswer, this, "ss",
                                     watcherInterface, "IsStatusNotifierHostRegistered");
    if (r < 0) {
      log::Warn("tray: could not ask the StatusNotifierWatcher for a host",
                {{"error", sdbus::Fail("call", r)}});
      hostPresent = false;
      report();
    }
  }

  static int hostAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    impl* self = of(userdata);
    // Starts as "no host", which is what an error reply leaves in place.
    int present = 0;
    if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) {
      // A watcher that cannot say whether anything shows its icons is taken
      // at its word: nothing is known to show them.
      log::Info(
          "tray: the StatusNotifierWatcher does not say whether a panel shows icons",
          {{"error", sdbus::Fail("get IsStatusNotifierHostRegistered", -sd_bus_message_get_errno(m), e)}});
    } else if (int r = sd_bus_message_read(m, "v", "b", &present); r < 0) {
      log::Info("tray: the StatusNotifierWatcher's host answer is unreadable",
                {{"error", sdbus::Fail("read IsStatusNotifierHostRegistered", r)}});
      present = 0;
    }
    self->hostPresent = present != 0;
    self->report();
    return 0;
  }

  // A host that registers shows the icon; one that goes may leave others,
  // so the watcher is asked again.
  static int hostChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    impl* self = of(userdata);
    // A message may carry no member, and a string_view must not be built from null.
    const std::string_view member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (member == "StatusNotifierHostRegistered") {
      // One host is enough, so no query is needed. Before the item is registered the fact is only
      // stored, and registered() asks again later.
      self->hostPresent = true;
      if (self->registeredItem) self->report();
    } else if (member == "StatusNotifierHostUnregistered") {
      // If two hosts were registered and one leaves, the watcher still answers true and the icon
      // stays reported as shown.
      if (self->registeredItem) {
        self->askHost();
      } else {
        self->hostPresent = false;
      }
    }
    return 0;
  }

  // A watcher that (re)starts, as a panel does after the program, gets the
  // item again; one that goes takes the icon with it.
  static int watcherChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // The signal carries the name, its former owner and its new owner.
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (std::string_view(name) != watcherName) return 0;
    impl* self = of(userdata);
    // Both facts belonged to the former watcher, so they are cleared before anything is asked of a
    // new one.
    self->registeredItem = false;
    self->hostPresent = false;
    if (after != nullptr && after[0] != '\0') {
      // No report at this point: the answers to the registration and the host query bring one.
      // When the name passes straight to a new watcher, the icon is thus not reported as gone in
      // between.
      self->registerItem();
    } else {
      log::Info("tray: the StatusNotifierWatcher went away; the icon shows once one starts");
      self->report();
    }
    return 0;
  }

  // sd-bus keeps pointing at this table while the slot lives, hence the static storage. It checks
  // the arguments of a call against the signature before the handler runs, so a handler's reads
  // must agree with the strings here. The CONST flag declares that a property does not change, and
  // UNPRIVILEGED lets ordinary callers use a method.
  static constexpr sd_bus_vtable itemVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("ContextMenu", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Scroll", "is", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END};

  // The second signature of a method is that of its reply: EventGroup takes a(isvu) and must
  // answer with ai, GetLayout answers with the revision followed by the root structure.
  static constexpr sd_bus_vtable menuVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END};

  // Exports the item and its menu and takes the item's name.
  base::Result<void> publish() {
    // Receives each new slot in turn and is handed to a member at once, so a later failure still
    // releases what was set up before it.
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(bus.get(), &slot, itemPath, itemInterface, itemVtable, this);
    if (r < 0) return base::Fail(sdbus::Fail("tray: export the item", r));
    itemSlot.reset(slot);
    if ((r = sd_bus_add_object_vtable(bus.get(), &slot, menuPath, menuInterface, menuVtable, this)) < 0) {
      return base::Fail(sdbus::Fail("tray: export the menu", r));
    }
    menuSlot.reset(slot);
    // The arg0 condition makes the bus deliver only changes of the watcher's own name, not those
    // of every program that connects.
    const std::string rule =
        std::string(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='") +
        watcherName + "'";
    // In place before the first registration, so a watcher that starts in between is noticed.
    if ((r = sd_bus_add_match(bus.get(), &slot, rule.c_str(), &impl::watcherChanged, this)) < 0) {
      return base::Fail(sdbus::Fail("tray: watch for the StatusNotifierWatcher", r));
    }
    watcherSlot.reset(slot);
    // Names no member, so every signal of the watcher's interface arrives and hostChanged() sorts
    // them out.
    const std::string hosts =
        std::string("type='signal',path='") + watcherPath + "',interface='" + watcherInterface + "'";
    if ((r = sd_bus_add_match(bus.get(), &slot, hosts.c_str(), &impl::hostChanged, this)) < 0) {
      return base::Fail(sdbus::Fail("tray: watch for StatusNotifierHosts", r));
    }
    hostSlot.reset(slot);
    // Taken last, so that whoever sees the name finds the item and menu already exported. Without
    // flags the request does not queue: it fails if another connection owns the name.
    if ((r = sd_bus_request_name(bus.get(), name.c_str(), 0)) < 0) {
      return base::Fail(sdbus::Fail("tray: take the name " + name, r));
    }
    return base::Ok();
  }
};

// Uses a short-lived connection of its own. A bus that cannot be opened, a missing watcher and a
// late answer all count as "no icons".
bool iconsShowOn(const std::string& address) {
  auto bus = sdbus::Open(address);
  if (!bus) return false;
  // A watcher that hangs must not hold up what asks.
  constexpr uint64_t kAnswerWait = 2'000'000;  // microseconds
  (void)sd_bus_set_method_call_timeout(bus->get(), kAnswerWait);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // An int, not a bool, because sd-bus stores a 'b' property as an int.
  int host = 0;
  const int r = sd_bus_get_property_trivial(bus->get(), watcherName, watcherPath, watcherInterface,
                                            "IsStatusNotifierHostRegistered", &err, 'b', &host);
  sd_bus_error_free(&err);
  return r >= 0 && host != 0;
}

bool IconsShow() { return iconsShowOn(""); }

base::Result<void> Tray::Run() { return runOn(""); }

base::Result<void> Tray::runOn(const std::string& address) {
  auto r = serve(address);
  // A tray that cannot run shows no icon.
  if (!r) iconShown(false);
  return r;
}

base::Result<void> Tray::serve(const std::string& address) {
  auto bus = sdbus::Open(address);
  if (!bus) return base::Fail(base::Wrap("tray", bus.error()));
  // The process id and the counter keep names apart: in process 4242 the first tray becomes
  // org.kde.StatusNotifierItem-4242-1, the second ends in -2.
  impl im{
      this, std::move(*bus),
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(nextItemNumber++)};
  // Runs on the calling thread, which is possible because the loop has not started and nothing
  // else uses the connection yet.
  if (auto r = im.publish(); !r) return r;
  // Declared after `im`, so it is also destroyed before the object its handlers point to.
  sdbus::Loop loop(im.bus.get(), [this](const base::Error& e) {
    log::Warn("tray: the session bus connection ended", {{"error", e}});
    iconShown(false);
  });
  if (auto r = loop.Start(); !r) return base::Fail(base::Wrap("tray", r.error()));
  // Posted rather than called, because from now on the connection and the loop-thread fields
  // belong to the loop thread.
  loop.Post([&im] { im.registerItem(); });
  {
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping, so a Quit() that came before Run() ends it at
    // once; it also covers spurious wakeups.
    cv_.wait(lock, [this] { return quit_; });
  }
  // Comes before `im` is destroyed, since handlers use it, and after the lock is released, since a
  // handler still running may need mu_ in iconShown() or chooseQuit().
  loop.Stop();
  return base::Ok();
}

// quit_ was set under this same mutex, so serve() either sees it before sleeping or is woken by
// this call. Must not be called with mu_ held, as the mutex is not recursive.
void Tray::wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace kavrin::tray
