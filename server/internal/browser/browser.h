// Package browser: opens web links in the user's default browser, and only
// web links: an address must parse as a URL with the scheme http or https
// and a host. The browser is started without waiting for it (Linux:
// xdg-open; Windows: rundll32's URL handler). Safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::browser {

// Opens `address`; an error when it is refused or nothing could be started.
// A refused address starts nothing.
base::Result<void> Open(std::string_view address);

// ---- The parts, for tests ----

// The address in the normalised form that is handed on: the scheme in lower
// case, and blanks, quotes and bytes outside ASCII escaped. "parse URL: %w"
// when it is no URL; "refusing to open %q: scheme must be http or https";
// "refusing to open %q: no host".
base::Result<std::string> checkURL(std::string_view address);

// Starts the platform's handler for a checked address, without waiting.
using launcher = std::function<base::Result<void>(const std::string& url)>;
base::Result<void> openWith(std::string_view address, const launcher& launch);

// The real launcher.
base::Result<void> launch(const std::string& url);

#if !defined(_WIN32)
// Starts `argv` (the program looked up on PATH) in a session of its own with
// no signal blocked or ignored, and returns once it runs or failed to: the
// program itself is not waited for.
base::Result<void> spawnDetached(const std::vector<std::string>& argv);
#endif

}  // namespace kavrin::browser
