// Fetching the manifest and its signature.
#include <cstdlib>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/update/update.h"

#ifndef KAVRIN_UPDATE_HOST
#define KAVRIN_UPDATE_HOST ""
#endif
#ifndef KAVRIN_UPDATE_KEY_1
#define KAVRIN_UPDATE_KEY_1 ""
#endif
#ifndef KAVRIN_UPDATE_KEY_2
#define KAVRIN_UPDATE_KEY_2 ""
#endif

namespace kavrin::update {

// A reason that is set wins; otherwise the table's phrase is used, and a code without one stands
// alone: 404 gives "404 Not Found", 418 gives "418".
std::string Status::line() const {
  std::string_view r = reason;
  if (r.empty()) r = statusText(code);
  if (r.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, r);
}

std::string_view statusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

// The environment wins over the host. It is trimmed first, so a value of blanks counts as unset.
// With neither, both URLs stay empty and Check fails before it makes a request.
Checker defaultWith(const char* envValue, std::string_view host, std::vector<std::string> keys) {
  Checker c;
  const std::string override = envValue ? std::string(base::TrimASCIISpace(envValue)) : std::string();
  if (!override.empty()) {
    c.ManifestURL = override;
    c.SignatureURL = override + ".sig";
    base::log::Warn("update: manifest URL overridden by the environment; this is a rehearsal facility",
                    {{"env", kURLVariable}, {"manifest", c.ManifestURL}, {"signature", c.SignatureURL}});
  } else if (!host.empty()) {
    c.ManifestURL = fmt::format("https://{}/version.json", host);
    c.SignatureURL = c.ManifestURL + ".sig";
  }
  // Set whichever branch ran: an override changes where the manifest comes from, not the keys that
  // Check hands to Parse.
  c.Keys = std::move(keys);
  return c;
}

// Must agree with defaultWith: true exactly when that would fill in ManifestURL, which is why
// blanks are trimmed here too.
bool offeredWith(const char* envValue, std::string_view host) {
  return !host.empty() || (envValue != nullptr && !base::TrimASCIISpace(envValue).empty());
}

bool Offered() { return offeredWith(std::getenv(kURLVariable), KAVRIN_UPDATE_HOST); }

Checker Default() {
  return defaultWith(std::getenv(kURLVariable), KAVRIN_UPDATE_HOST,
                     {KAVRIN_UPDATE_KEY_1, KAVRIN_UPDATE_KEY_2});
}

base::Result<base::Bytes> fetch(Client& c, const std::string& url, std::stop_token st) {
  base::Bytes out;
  // One byte above the cap, to tell a body of exactly the cap, which is accepted, from a longer
  // one.
  constexpr size_t limit = size_t(maxManifestBytes) + 1;
  auto status = c.Get(url, std::move(st), [&](base::ByteView b) {
    // out never grows past limit, so the subtraction cannot wrap; once out is full, take is 0.
    const size_t take = std::min(b.size(), limit - out.size());
    out.insert(out.end(), b.begin(), b.begin() + take);
    return out.size() < limit;
  });
  if (!status) return base::Fail(status.error());
  // Looked at before the size, so an oversized error page is reported by its status.
  if (status->code != 200) return base::Fail(base::Errorf("{}: {}", url, status->line()));
  if (out.size() >= limit) return base::Fail(base::Errorf("{}: larger than {} bytes", url, maxManifestBytes));
  return out;
}

base::Result<Manifest> Checker::Check(std::stop_token st) const {
  if (ManifestURL.empty()) {
    return base::Fail(
        "fetch manifest: this build names no update server (set KAVRIN_UPDATE_HOST when building)");
  }
  // The timeout is set only on the client made here; one given in HTTP keeps its own settings.
  std::shared_ptr<Client> client = HTTP ? HTTP : NewClient(ClientOptions{.timeout = requestTimeout});
  auto body = fetch(*client, ManifestURL, st);
  if (!body) return base::Fail(base::Wrap("fetch manifest", body.error()));
  auto sig = fetch(*client, SignatureURL, st);
  if (!sig) return base::Fail(base::Wrap("fetch manifest signature", sig.error()));
  // White space around the signature, such as a final newline, is dropped. The manifest goes to
  // Parse byte for byte, since a signature covers the exact bytes.
  const std::string signature(
      base::TrimASCIISpace(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size())));
  // Read after both fetches, so the time they took counts.
  const base::WallTime now = Now ? Now() : base::Clock::Real().Now();
  return Parse(*body, signature, Keys, now);
}

}  // namespace kavrin::update
