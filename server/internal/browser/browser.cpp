/*
 * Checks a web address and rebuilds it in a stricter form before it is opened. checkURL rejects
 * control characters and broken escapes, splits off scheme, authority and tail, and accepts only
 * http and https with a host. openWith hands the launcher the string that checkURL returned, not
 * the caller's original, and does not call it at all when the check fails. Open is the same path
 * with the default launcher.
 */
#include "server/internal/browser/browser.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kavrin::browser {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

base::Error parseError(std::string_view address, std::string_view why) {
  return base::Error(fmt::format("parse URL: parse {}: {}", base::Quote(address), why));
}

// The scheme before the first ':', as URLs define it; empty when there is
// none. A ':' first is an error.
base::Result<std::string_view> schemeOf(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so this is an address without one, not an error.
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      return s.substr(0, i);
    }
    // Any other character before a ':' means there is no scheme: "example.com/x" stops at the '/'.
    return std::string_view();
  }
  return std::string_view();
}

// Characters a host name may hold besides letters and digits.
bool hostChar(char c) {
  // '%' may pass here because checkURL has already verified the escapes.
  return isAlpha(c) || isDigit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Checks "host[:port]" or "[v6][:port]".
base::Result<std::string_view> hostOf(std::string_view hostport) {
  std::string_view host = hostport, port;
  if (hostport.starts_with('[')) {
    // The colons of an IPv6 address are not port separators, so the closing bracket is found
    // before any port is looked for.
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::Fail(fmt::format("invalid port {} after host", base::Quote(rest)));
      port = rest.substr(1);
    }
    // Looks only between the brackets, which stay part of the returned host.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') {
        return base::Fail(fmt::format("invalid character {} in host name", base::Quote(std::string(1, c))));
      }
    }
  } else {
    if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      // The port keeps its ':' for the error message, so "host:80a" is reported as ":80a". A ':'
      // with nothing after it is accepted.
      port = hostport.substr(colon);
      for (char c : port.substr(1)) {
        if (!isDigit(c)) return base::Fail(fmt::format("invalid port {} after host", base::Quote(port)));
      }
      port = port.substr(1);
    }
    for (char c : host) {
      if (!hostChar(c)) {
        return base::Fail(fmt::format("invalid character {} in host name", base::Quote(std::string(1, c))));
      }
    }
  }
  return host;
}

// Bytes that are not handed on as they are: blanks, quotes, brackets that
// shells and handlers treat specially, and everything outside ASCII.
bool escaped(unsigned char c) {
  // '%' is not in the list, so an escape already in the address is not escaped a second time.
  return c <= ' ' || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(char(c)) != std::string_view::npos;
}

}  // namespace

base::Result<std::string> checkURL(std::string_view address) {
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return base::Fail(parseError(address, "invalid control character in URL"));
  }
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] != '%') continue;
    // Two hex digits must follow the '%'. The length test comes first, so an address ending in
    // "%4" fails without reading past its end, and substr shortens the quoted part to fit.
    if (i + 2 >= address.size() || !isHex(address[i + 1]) || !isHex(address[i + 2])) {
      std::string_view bad = address.substr(i, 3);
      return base::Fail(parseError(address, fmt::format("invalid URL escape {}", base::Quote(bad))));
    }
  }
  auto scheme = schemeOf(address);
  if (!scheme) return base::Fail(parseError(address, scheme.error().message()));
  std::string lowered;
  for (char c : *scheme) lowered.push_back(lower(c));
  // The extra 1 skips the ':' after the scheme.
  std::string_view rest = address.substr(scheme->empty() ? 0 : scheme->size() + 1);

  // The authority is there only after "//"; the path, query and fragment
  // follow it.
  std::string_view host, authority, tail = rest;
  if (!scheme->empty() && rest.starts_with("//")) {
    const size_t end = rest.find_first_of("/?#", 2);
    authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string_view hostport = authority;
    // The host follows the last '@', so "user@name@host" is checked as "host" and the user part
    // cannot pass for it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
      hostport = authority.substr(at + 1);
    auto h = hostOf(hostport);
    if (!h) return base::Fail(parseError(address, h.error().message()));
    host = *h;
  }
  // An address without a scheme, such as "example.com/x", is refused here too, and
  // "localhost:8080" fails because "localhost" is read as its scheme.
  if (lowered != "http" && lowered != "https") {
    return base::Fail(fmt::format("refusing to open {}: scheme must be http or https", base::Quote(address)));
  }
  if (host.empty()) return base::Fail(fmt::format("refusing to open {}: no host", base::Quote(address)));

  // Only the scheme is put into lower case; the authority keeps its spelling.
  std::string out = lowered + "://";
  for (char c : authority) {
    // Such bytes are refused in the authority, where the tail below would have them escaped.
    if (escaped(static_cast<unsigned char>(c))) return base::Fail(parseError(address, "invalid userinfo"));
    out.push_back(c);
  }
  for (unsigned char c : tail) {
    if (escaped(c)) {
      // Works byte by byte: a blank becomes "%20", and a two-byte UTF-8 letter such as C3 A9
      // becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

base::Result<void> openWith(std::string_view address, const launcher& launch) {
  auto url = checkURL(address);
  if (!url) return base::Fail(url.error());
  return launch(*url);
}

base::Result<void> Open(std::string_view address) { return openWith(address, launch); }

}  // namespace kavrin::browser
