// The user's registry colour scheme (Windows).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "server/internal/systheme/systheme.h"

namespace kavrin::systheme {

inline constexpr const wchar_t* personalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const wchar_t* lightThemeValue = L"AppsUseLightTheme";

// The scheme under the key of HKEY_CURRENT_USER: "AppsUseLightTheme" 0 is
// dark, any other number or a missing value light; a key that cannot be
// opened is "open Personalize key: %w".
base::Result<Scheme> readRegistry(const std::wstring& keyPath);

// The watching detector over that key; an error when it cannot be read.
base::Result<std::unique_ptr<Detector>> newRegistry(const std::wstring& keyPath);

}  // namespace kavrin::systheme
