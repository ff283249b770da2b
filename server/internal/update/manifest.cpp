// The manifest's verification: signature, decoding, age and addresses.
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

namespace {

using json = nlohmann::json;

// Parse compares decoded lengths with these two sizes before it calls verifyEd25519, so a wrong
// length gets its own message instead of a plain mismatch.
constexpr size_t ed25519SignatureSize = 64;
constexpr size_t ed25519KeySize = 32;
// Days from 0001-01-01, the time a manifest without "generated" carries, to
// the Unix epoch.
constexpr int64_t zeroTimeToEpochDays = 719162;

// Checks one raw public key against one signature. A key that OpenSSL refuses and a signature that
// does not match both come back as false, so the caller can simply go on to the next key.
bool verifyEd25519(base::ByteView key, base::ByteView sig, base::ByteView msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // in with one EVP_DigestVerify call. OpenSSL can return negative values for errors, so the
  // results are compared with 1 rather than tested for truth.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // Freeing a null context is allowed, so this single exit also serves the case where
  // EVP_MD_CTX_new failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string_view typeName(const json& v) { return v.type_name(); }

// The value's JSON type comes first, then the quoted field, then the wanted type: a version of 5
// gives "cannot unmarshal number into manifest field "version" of type string".
base::Error typeError(std::string_view key, const json& v, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into manifest field {} of type {}", typeName(v),
                      base::Quote(key), want);
}

// A JSON null leaves the field as it was.
base::Result<void> readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(typeError(key, *it, "string"));
  out = it->get<std::string>();
  return base::Ok();
}

// Fills an entry that decode has already put in the map. A null value therefore leaves an artifact
// with no address behind, which checkHTTPS later refuses in Parse.
base::Result<void> readArtifact(const std::string& name, const json& v, Artifact& a) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(typeError("artifacts." + name, v, "object"));
  if (auto r = readString(v, "url", a.URL); !r) return r;
  if (auto r = readString(v, "sha256", a.SHA256); !r) return r;
  auto size = v.find("size");
  if (size != v.end() && !size->is_null()) {
    // True for signed and unsigned integers alike, false for 1.5.
    if (!size->is_number_integer()) return base::Fail(typeError("size", *size, "int64"));
    // The JSON library stores a non-negative integer as unsigned, so a value above INT64_MAX gets
    // this far and would turn negative in the conversion below.
    if (size->is_number_unsigned() && size->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::Fail(typeError("size", *size, "int64"));
    }
    a.Size = size->get<int64_t>();
  }
  return base::Ok();
}

// The zone offset, in seconds east of UTC, that an RFC 3339 text carries.
int zoneOffset(std::string_view text) {
  // The text must already have passed ParseRFC3339, as in decode: the digits are not checked again
  // here. UTC written as "Z" gives 0.
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return 0;
  std::string_view z = text.substr(text.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  // The last six characters are sign, two hour digits, colon and two minute digits. "+02:00" gives
  // 2 * 3600 = 7200, and "-05:30" gives -(18000 + 1800) = -19800.
  int secs = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[4] - '0') * 10 + (z[5] - '0')) * 60;
  return z[0] == '-' ? -secs : secs;
}

// Turns the JSON text into a Manifest and checks types, not meaning: a missing version or an http
// address passes here and is refused by Parse. Fields it does not look up are ignored, so a
// manifest may carry new ones. The first field of a wrong type ends the decoding with an error.
base::Result<Manifest> decode(base::ByteView body) {
  json doc;
  try {
    // The parser reports malformed text by throwing, which is turned into an error result here.
    // The later get calls each follow a type check, so they stand outside the try block.
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  Manifest m;
  // A document that is just null decodes to an empty manifest, which Parse then refuses for its
  // missing version.
  if (doc.is_null()) return m;
  if (!doc.is_object()) return base::Fail(typeError("(manifest)", doc, "object"));

  if (auto g = doc.find("generated"); g != doc.end() && !g->is_null()) {
    if (!g->is_string()) return base::Fail(typeError("generated", *g, "time"));
    const std::string text = g->get<std::string>();
    auto t = base::ParseRFC3339(text);
    if (!t) return base::Fail(t.error());
    m.Generated = *t;
    // Generated is an instant and no longer knows its zone. The offset is kept beside it so that
    // formatGenerated can show the time as it was written; checkAge does not calculate with it.
    m.GeneratedZone = zoneOffset(text);
  }
  if (auto r = readString(doc, "version", m.Version); !r) return base::Fail(r.error());
  if (auto s = doc.find("security"); s != doc.end() && !s->is_null()) {
    if (!s->is_boolean()) return base::Fail(typeError("security", *s, "bool"));
    m.Security = s->get<bool>();
  }
  if (auto r = readString(doc, "notes_url", m.NotesURL); !r) return base::Fail(r.error());
  if (auto r = readString(doc, "summary", m.Summary); !r) return base::Fail(r.error());
  if (auto d = doc.find("drivers"); d != doc.end() && !d->is_null()) {
    if (!d->is_object()) return base::Fail(typeError("drivers", *d, "map"));
    for (auto& [name, ver] : d->items()) {
      if (ver.is_null()) {
        // Indexing the map creates the entry, so a driver with a null version is still listed,
        // with an empty string.
        m.Drivers[name];
        continue;
      }
      if (!ver.is_string()) return base::Fail(typeError("drivers." + name, ver, "string"));
      m.Drivers[name] = ver.get<std::string>();
    }
  }
  if (auto a = doc.find("artifacts"); a != doc.end() && !a->is_null()) {
    if (!a->is_object()) return base::Fail(typeError("artifacts", *a, "map"));
    for (auto& [name, v] : a->items()) {
      // The entry is created before its value is read, and readArtifact fills it in place.
      if (auto r = readArtifact(name, v, m.Artifacts[name]); !r) return base::Fail(r.error());
    }
  }
  return m;
}

// RFC 3339 in the zone the manifest wrote it in.
std::string formatGenerated(const Manifest& m) {
  if (!m.Generated) return "0001-01-01T00:00:00Z";
  if (m.GeneratedZone == 0) return base::FormatRFC3339UTC(*m.Generated);
  // Adding the offset makes the UTC formatter print local clock time. For
  // 2026-01-02T06:05:35+02:00 the stored instant is 04:05:35Z; 7200 seconds more print as
  // 06:05:35Z, whose "Z" then gives way to "+02:00".
  std::string s = base::FormatRFC3339UTC(*m.Generated + std::chrono::seconds(m.GeneratedZone));
  s.pop_back();  // the "Z"
  // Hours and minutes are taken from the absolute value, since dividing a negative offset would
  // put minus signs into both numbers.
  const int off = m.GeneratedZone < 0 ? -m.GeneratedZone : m.GeneratedZone;
  return s + fmt::format("{}{:02}:{:02}", m.GeneratedZone < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

// Refuses a manifest that is too old or dated too far ahead of `now`. Both "too old" errors carry
// ErrStale as their cause, so callers can recognize them with base::Is; the future-dated error
// does not.
base::Result<void> checkAge(const Manifest& m, base::WallTime now) {
  using std::chrono::hours;
  if (!m.Generated) {
    // Whole days since the Unix epoch, to which the days before it are added: on 2026-01-02 that
    // is 20455 + 719162 = 739617.
    const int64_t days = std::chrono::duration_cast<hours>(now.time_since_epoch()).count() / 24;
    return base::Fail(base::Error::WithCause(fmt::format("{}: generated {}, {} days ago", ErrStale.text,
                                                         formatGenerated(m), days + zeroTimeToEpochDays),
                                             ErrStale));
  }
  const base::Duration age = now - *m.Generated;
  // The comparison is strict, so a manifest exactly maxAge old still passes. The day count in the
  // message is cut to whole days: 30 days and one second reads as "30 days ago".
  if (age > maxAge) {
    return base::Fail(
        base::Error::WithCause(fmt::format("{}: generated {}, {} days ago", ErrStale.text, formatGenerated(m),
                                           std::chrono::duration_cast<hours>(age).count() / 24),
                               ErrStale));
  }
  const base::Duration ahead = *m.Generated - now;
  if (ahead > futureSkew) {
    // Rounded to the minute, halves away from zero.
    constexpr base::Duration minute = std::chrono::minutes(1);
    // `ahead` is positive here, so adding half a minute before the whole-number division is enough
    // to round: 1h1m30s becomes 1h2m0s.
    const base::Duration rounded = (ahead + minute / 2) / minute * minute;
    return base::Fail(base::Errorf("manifest is dated {}, which is {} in the future", formatGenerated(m),
                                   base::FormatDuration(rounded)));
  }
  return base::Ok();
}

}  // namespace

// Splits an address into lower-case scheme, host without user or port, and path without query or
// fragment. Pieces are cut off in a fixed order: fragment, scheme, query, authority. Nothing is
// percent-decoded. checkHTTPS and safeExt both build on it.
base::Result<parsedURL> parseURL(std::string_view raw) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(raw), why));
  };
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Runs over `raw` rather than `rest`, so a control character inside the fragment is refused too.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  parsedURL u;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); i++) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Any other character ends the search. In "kavrin.example/x" the slash comes before a colon,
    // so the scheme stays empty.
    if (letter || (more && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme.push_back(char(std::tolower(static_cast<unsigned char>(s))));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // After a scheme, "///x" means an empty host and the path "/x". Without a scheme, three slashes
  // are taken as a plain path.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    // User information ends at the last "@", so "user@host" leaves "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    // An IPv6 address has colons of its own, so the port is looked for after the closing bracket:
    // "[::1]:443" splits into "[::1]" and ":443".
    if (authority.starts_with('[')) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      host = authority.substr(0, close + 1);
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':')
        return fail(fmt::format("invalid port {} after host", base::Quote(port)));
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    // `port` still has its colon for the error text, and the loop skips it. A missing port and a
    // bare ":" both pass.
    for (char c : port.substr(port.empty() ? 0 : 1)) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", base::Quote(port)));
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`') {
        return fail(fmt::format("invalid character {} in host name", base::Quote(std::string(1, c))));
      }
    }
    u.host = std::string(host);
  } else if (u.scheme.empty()) {
    const size_t slash = rest.find('/');
    // Without a scheme, "a/b:c" is a valid relative path, but a colon before the first slash, as
    // in "1a:b", is refused.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

// Returns the extension with its dot, or an empty string when the address does not parse or its
// ending is not plain. Parsing first keeps dots in the query or fragment out of the search.
std::string safeExt(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return {};
  std::string_view last = u->path;
  // The search covers the last path segment alone, so "/dir.exe/installer" has no extension.
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = last.substr(dot);
  // The dot plus one to four characters: ".gz" passes, "." and ".appimage" do not.
  if (ext.size() < 2 || ext.size() > 5) return {};
  for (char c : ext.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return {};
  }
  return std::string(ext);
}

// Requires three things in turn: the address parses, its scheme is https and its host is not
// empty. "https:x" passes the first two and fails the third.
base::Result<void> checkHTTPS(std::string_view raw) {
  auto u = parseURL(raw);
  if (!u)
    return base::Fail(base::Error::WithCause(
        fmt::format("unparseable url {}: {}", base::Quote(raw), u.error()), u.error()));
  if (u->scheme != "https") {
    return base::Fail(base::Errorf("url {} is {}, want https", base::Quote(raw), base::Quote(u->scheme)));
  }
  if (u->host.empty()) return base::Fail(base::Errorf("url {} has no host", base::Quote(raw)));
  return base::Ok();
}

// The signature is verified over the raw bytes before the JSON is parsed, so unsigned content does
// not reach decode. After that come the version, the age and the addresses, and the first failure
// is returned.
base::Result<Manifest> Parse(base::ByteView body, std::string_view signature,
                             const std::vector<std::string>& keys, base::WallTime now) {
  auto sig = base::Base64URLDecode(signature);
  if (!sig) return base::Fail(base::Wrap("decode manifest signature", sig.error()));
  if (sig->size() != ed25519SignatureSize) {
    return base::Fail(
        base::Errorf("manifest signature is {} bytes, want {}", sig->size(), ed25519SignatureSize));
  }
  // The signature covers the label followed by the body, so the signer has to put the same label
  // in front of the manifest's bytes.
  base::Bytes msg(signatureLabel.begin(), signatureLabel.end());
  msg.insert(msg.end(), body.begin(), body.end());

  bool verified = false;
  std::optional<base::Error> keyErr;
  for (const std::string& text : keys) {
    auto key = base::Base64URLDecode(text);
    if (!key) {
      // A key that does not decode is remembered but does not end the loop, since a later key may
      // still verify. If several keys are malformed, the last one's error is kept.
      keyErr = base::Wrap("decode manifest public key", key.error());
      continue;
    }
    if (key->size() != ed25519KeySize) {
      keyErr = base::Errorf("manifest public key is {} bytes, want {}", key->size(), ed25519KeySize);
      continue;
    }
    if (verifyEd25519(*key, *sig, msg)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    // A key error comes to light here, and just when no key verified; with a matching key it is
    // dropped.
    if (keyErr) return base::Fail(base::Wrap("manifest signature did not verify", *keyErr));
    return base::Fail("manifest signature did not verify");
  }

  auto m = decode(body);
  if (!m) return base::Fail(base::Wrap("parse manifest", m.error()));
  if (m->Version.empty()) return base::Fail("manifest names no version");
  if (auto r = checkAge(*m, now); !r) return base::Fail(r.error());
  // The notes address is optional, whereas an artifact without an address fails below.
  if (!m->NotesURL.empty()) {
    if (auto r = checkHTTPS(m->NotesURL); !r) return base::Fail(base::Wrap("notes_url", r.error()));
  }
  // Artifacts for other platforms count as well: one ftp address under "macos" refuses the
  // manifest on Linux too.
  for (const auto& [name, a] : m->Artifacts) {
    if (auto r = checkHTTPS(a.URL); !r) return base::Fail(base::Wrap("artifact " + name, r.error()));
  }
  return m;
}

}  // namespace kavrin::update
