// What the windows say about the product's maker: the web site's host (a
// build setting, KAVRIN_WEBSITE_HOST, the host that also serves the update
// manifest), its address, and the maker's rights notice of the About window
// (the maker's name a build setting too, KAVRIN_MAKER_NAME, which the Windows
// program's version information gives as well). Fixed when the program is
// built; read-only.
#pragma once

#include <string>

namespace kavrin::ui {

// The web site's host name; empty when the build names none.
const std::string& WebsiteHost();
// "https://" and the host; empty when the build names no host.
const std::string& CompanyURL();
// The host, or "kavrin's web site" when the build names none: for texts.
const std::string& WebsiteName();

// The About window's rights notice: lead-in, the maker's name (a link to
// the web site) and the closing words.
extern const char* const MakerNoticeLead;
extern const char* const MakerName;
extern const char* const MakerNoticeTail;

}  // namespace kavrin::ui
