// The names of the StatusNotifierItem and dbusmenu protocols (Linux).
#pragma once

#include <cstdint>

namespace kavrin::tray {

inline constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* watcherPath = "/StatusNotifierWatcher";
inline constexpr const char* watcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* itemPath = "/StatusNotifierItem";
inline constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* menuPath = "/MenuBar";
inline constexpr const char* menuInterface = "com.canonical.dbusmenu";

// The menu: the root holds the three entries.
inline constexpr int menuRootID = 0;
inline constexpr int menuOpenID = 1;
inline constexpr int menuSeparatorID = 2;
inline constexpr int menuQuitID = 3;
// The menu never changes.
inline constexpr uint32_t menuRevision = 1;

}  // namespace kavrin::tray
