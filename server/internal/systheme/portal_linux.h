// The desktop portal's colour scheme (Linux).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/internal/systheme/systheme.h"

namespace kavrin::systheme {

inline constexpr const char* portalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* colorSchemeKey = "color-scheme";

// The portal's value: 1 prefers dark; 2 prefers light, and so does 0 (no
// preference) or any other number, as applications are light by default.
Scheme fromColorScheme(uint32_t value);

// The watching detector over the portal on the bus at `address` (the
// session bus when empty); an error when the scheme cannot be read there.
base::Result<std::unique_ptr<Detector>> newPortal(const std::string& address);

}  // namespace kavrin::systheme
