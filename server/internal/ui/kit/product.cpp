/*
 * Turns two build-time macros into the strings the windows show. The host, the address and the
 * name are function-local statics, built on first call and then handed out by reference, so
 * initialisation order between source files cannot matter.
 */
#include "server/internal/ui/kit/product.h"

#ifndef KAVRIN_WEBSITE_HOST
#define KAVRIN_WEBSITE_HOST ""
#endif
#ifndef KAVRIN_MAKER_NAME
#define KAVRIN_MAKER_NAME "The kavrin developers"
#endif

namespace kavrin::ui {

const std::string& WebsiteHost() {
  static const std::string host = KAVRIN_WEBSITE_HOST;
  return host;
}

const std::string& CompanyURL() {
  static const std::string url = WebsiteHost().empty() ? std::string() : "https://" + WebsiteHost();
  return url;
}

const std::string& WebsiteName() {
  static const std::string name = WebsiteHost().empty() ? std::string("kavrin's web site") : WebsiteHost();
  return name;
}

const char* const MakerNoticeLead = "\u00a9 ";
const char* const MakerName = KAVRIN_MAKER_NAME;
const char* const MakerNoticeTail = ". All rights reserved.";

}  // namespace kavrin::ui
