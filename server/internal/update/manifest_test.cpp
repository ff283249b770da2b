/*
 * Signs sample manifests with a test key and checks what Parse accepts, what it refuses and the
 * exact error texts. Times are measured against one fixed moment, so age limits can be tested to
 * the second. Address and extension rules are checked directly through tables of cases. The
 * fetching and checking code runs against a fake client that records the requested addresses, so
 * no network is needed. The last tests cover how the update address follows from an environment
 * value and a built-in host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "server/internal/update/testing.h"
#include "server/internal/update/update.h"

namespace kavrin::update {
namespace {

using testing::bytesOf;
using testing::signingKey;

// Dereferences the result without checking it, so the text has to be a valid time.
base::WallTime at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The "now" of the parsing tests. Expected ages and the dates near the limits are worked out from
// it, so changing it means changing them too.
const base::WallTime kNow = at("2026-01-02T03:04:05Z");

// Builds a complete, valid manifest. `extra` lands right after the last field, so a non-empty
// value must begin with a comma. Literal braces are doubled because the text is a fmt pattern.
// "future_field" stands for a field that decode does not know, and the first hash has spaces
// around it on purpose to show what decoding does with them.
std::string manifestJSON(std::string_view generated = "2026-01-01T00:00:00Z", std::string_view extra = "") {
  return fmt::format(R"({{
  "generated": "{}",
  "version": "1.4.0",
  "security": true,
  "notes_url": "https://kavrin.example/notes/1.4.0",
  "summary": "Faster screen tiles.",
  "drivers": {{"vmulti": "1.0.0.2", "vigem": "1.21.442.0"}},
  "artifacts": {{
    "windows-amd64": {{"url": "https://dl.kavrin.example/kavrin-1.4.0.exe", "sha256": " {} ", "size": 1234}},
    "linux-amd64": {{"url": "https://dl.kavrin.example/kavrin-1.4.0.run", "sha256": "{}", "size": 99}}
  }},
  "future_field": [1, 2, 3]{}
}})",
                     generated, std::string(64, 'a'), std::string(64, 'b'), extra);
}

// Parses bodies signed with the fixture's own key, so that a refusal comes from the content and
// not from the signature.
class ParseTest : public ::testing::Test {
 protected:
  base::Result<Manifest> parse(const std::string& body, base::WallTime now = kNow) {
    return Parse(bytesOf(body), key.sign(body), {key.pub()}, now);
  }
  // GoogleTest builds a new fixture for each test, so tests do not share this object.
  signingKey key;
};

TEST_F(ParseTest, ASignedManifestDecodes) {
  auto m = parse(manifestJSON());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Generated, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_TRUE(m->Security);
  EXPECT_EQ(m->NotesURL, "https://kavrin.example/notes/1.4.0");
  EXPECT_EQ(m->Summary, "Faster screen tiles.");
  EXPECT_EQ(m->Drivers, (std::map<std::string, std::string>{{"vigem", "1.21.442.0"}, {"vmulti", "1.0.0.2"}}));
  // Checked before the lookup below, because indexing the map would silently add a missing entry.
  ASSERT_EQ(m->Artifacts.size(), 2u);
  // The spaces around the hash survive: decoding copies the text and leaves trimming to whoever
  // uses it.
  EXPECT_EQ(m->Artifacts["windows-amd64"],
            (Artifact{"https://dl.kavrin.example/kavrin-1.4.0.exe", " " + std::string(64, 'a') + " ", 1234}));
}

TEST_F(ParseTest, TheSecondKeyIsTriedWhenTheFirstDoesNotDecodeOrVerify) {
  const std::string body = manifestJSON();
  signingKey other;
  // The first key fails at base64 decoding here and at verification in the next line; both must
  // lead on to the second key.
  EXPECT_TRUE(Parse(bytesOf(body), key.sign(body), {"not*base64", key.pub()}, kNow));
  EXPECT_TRUE(Parse(bytesOf(body), key.sign(body), {other.pub(), key.pub()}, kNow));
  // A line end after the signature, as a text file would have, must not matter.
  EXPECT_TRUE(Parse(bytesOf(body), key.sign(body) + "\n", {key.pub()}, kNow));
}

// Compares whole messages, since they tell apart a mismatch, a malformed key and a malformed
// signature.
TEST_F(ParseTest, SignatureFailures) {
  const std::string body = manifestJSON();
  const std::string sig = key.sign(body);
  signingKey other;
  struct Case {
    std::string name;
    std::string body;
    std::string sig;
    std::vector<std::string> keys;
    std::string want;
  };
  // The added space would still be valid JSON, but the signature covers the exact bytes. Base64
  // carries six bits per character, so the 22-character key decodes to 16 bytes and "AAAA" to 3.
  // In "abc=" the padding character at index 3 is what gets refused. With two bad keys, the second
  // one's error is the one reported.
  const Case cases[] = {
      {"one added byte", body + " ", sig, {key.pub()}, "manifest signature did not verify"},
      {"another key", body, sig, {other.pub()}, "manifest signature did not verify"},
      {"no keys", body, sig, {}, "manifest signature did not verify"},
      {"malformed key",
       body,
       sig,
       {other.pub(), "a*b"},
       "manifest signature did not verify: decode manifest public key: illegal base64 data at input byte 1"},
      {"short key",
       body,
       sig,
       {"AAAAAAAAAAAAAAAAAAAAAA", other.pub()},
       "manifest signature did not verify: manifest public key is 16 bytes, want 32"},
      {"later key error wins",
       body,
       sig,
       {"a*b", "AAAAAAAAAAAAAAAAAAAAAA"},
       "manifest signature did not verify: manifest public key is 16 bytes, want 32"},
      {"signature not base64",
       body,
       "abc=",
       {key.pub()},
       "decode manifest signature: illegal base64 data at input byte 3"},
      {"short signature", body, "AAAA", {key.pub()}, "manifest signature is 3 bytes, want 64"},
  };
  for (const Case& c : cases) {
    auto m = Parse(bytesOf(c.body), c.sig, c.keys, kNow);
    // Stops the test at the first case that passes, because a success has no error to read below.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

// These bodies are correctly signed, so each case gets past the signature and fails at a later
// step of Parse.
TEST_F(ParseTest, ContentFailures) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the error's text, or its start when it ends in "..."
  };
  // The dated cases sit just beyond the limits around 2026-01-02T03:04:05Z. 06:05:35+02:00 is
  // 04:05:35Z, which is 1h1m30s ahead and is reported rounded to 1h2m0s, in the zone it was
  // written in. A missing time counts from the year 1: 739617 days.
  const Case cases[] = {
      {"not JSON", "{version", "parse manifest: ..."},
      {"a list", "[1]",
       "parse manifest: json: cannot unmarshal array into manifest field \"(manifest)\" of type object"},
      {"version of the wrong type", R"({"generated":"2026-01-01T00:00:00Z","version":5})",
       "parse manifest: json: cannot unmarshal number into manifest field \"version\" of type string"},
      {"size of the wrong type",
       R"({"version":"1","artifacts":{"x":{"url":"https://a/b","sha256":"","size":1.5}}})",
       "parse manifest: json: cannot unmarshal number into manifest field \"size\" of type int64"},
      {"bad time", R"({"generated":"yesterday","version":"1"})", "parse manifest: parsing time ..."},
      {"no version", R"({"generated":"2026-01-01T00:00:00Z"})", "manifest names no version"},
      {"empty version", R"({"generated":"2026-01-01T00:00:00Z","version":""})", "manifest names no version"},
      {"no generated time", R"({"version":"1.0.0"})",
       "manifest is stale: generated 0001-01-01T00:00:00Z, 739617 days ago"},
      {"30 days and a second", manifestJSON("2025-12-03T03:04:04Z"),
       "manifest is stale: generated 2025-12-03T03:04:04Z, 30 days ago"},
      {"61 minutes ahead", manifestJSON("2026-01-02T04:05:05Z"),
       "manifest is dated 2026-01-02T04:05:05Z, which is 1h1m0s in the future"},
      {"ahead, in another zone", manifestJSON("2026-01-02T06:05:35+02:00"),
       "manifest is dated 2026-01-02T06:05:35+02:00, which is 1h2m0s in the future"},
      {"http notes",
       R"({"generated":"2026-01-01T00:00:00Z","version":"1","notes_url":"http://kavrin.example/n"})",
       R"(notes_url: url "http://kavrin.example/n" is "http", want https)"},
      {"artifact without host",
       R"({"generated":"2026-01-01T00:00:00Z","version":"1","artifacts":{"linux-amd64":{"url":"https:///k.run"}}})",
       R"(artifact linux-amd64: url "https:///k.run" has no host)"},
      {"another platform's artifact",
       R"({"generated":"2026-01-01T00:00:00Z","version":"1","artifacts":{"macos":{"url":"ftp://a/k"}}})",
       R"(artifact macos: url "ftp://a/k" is "ftp", want https)"},
  };
  for (const Case& c : cases) {
    auto m = parse(c.body);
    ASSERT_FALSE(m) << c.name;
    // The tail of these messages comes from the JSON library or the time parser, so just the part
    // before the dots is compared.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(m.error().message(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 3))) << c.name;
    } else {
      EXPECT_EQ(m.error().message(), c.want) << c.name;
    }
  }
}

// One second beyond either limit would fail; the limits themselves must pass.
TEST_F(ParseTest, AgeLimitsAreInclusive) {
  EXPECT_TRUE(parse(manifestJSON("2025-12-03T03:04:05Z")));  // exactly 30 days old
  EXPECT_TRUE(parse(manifestJSON("2026-01-02T04:03:05Z")));  // 59 minutes ahead
  EXPECT_TRUE(parse(manifestJSON("2026-01-02T04:04:05Z")));  // exactly an hour ahead
  auto stale = parse(manifestJSON("2025-11-01T00:00:00Z"));
  ASSERT_FALSE(stale);
  // The cause has to survive the way out through Parse, both for an old manifest and for one
  // without a time.
  EXPECT_TRUE(base::Is(stale.error(), ErrStale));
  auto missing = parse(R"({"version":"1.0.0"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrStale));
}

TEST(CheckHTTPSTest, Addresses) {
  struct Case {
    std::string url;
    std::string want;  // empty: passes
  };
  // The passing cases cover an upper-case scheme, a port with query and fragment, an IPv6 host and
  // user information. In the raw strings "\x01" is four visible characters, the form in which
  // base::Quote prints the control byte that the plain string contains.
  const Case cases[] = {
      {"https://kavrin.example/version.json", ""},
      {"HTTPS://kavrin.example:8443/a?b#c", ""},
      {"https://[::1]:443/x", ""},
      {"https://user@host/x", ""},
      {"http://kavrin.example/", R"(url "http://kavrin.example/" is "http", want https)"},
      {"kavrin.example/x", R"(url "kavrin.example/x" is "", want https)"},
      {"https:///x", R"(url "https:///x" has no host)"},
      {"https:x", R"(url "https:x" has no host)"},
      {"https://host\x01/",
       R"(unparseable url "https://host\x01/": parse "https://host\x01/": net/url: invalid control character in URL)"},
      {":foo", R"(unparseable url ":foo": parse ":foo": missing protocol scheme)"},
      {"https://host:port/",
       R"(unparseable url "https://host:port/": parse "https://host:port/": invalid port ":port" after host)"},
  };
  for (const Case& c : cases) {
    auto r = checkHTTPS(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(SafeExtTest, KeepsOnlyShortPlainExtensions) {
  struct Case {
    const char* url;
    const char* want;
  };
  // "k.tar.gz" keeps its last part alone, and the query after "kavrin.run" is cut off before the
  // search. ".%2e" is short enough but fails because of the percent sign, and the last address
  // fails to parse at all.
  const Case cases[] = {
      {"https://a/kavrin-setup.exe", ".exe"},
      {"https://a/dir.v2/kavrin.run?x=1#y", ".run"},
      {"https://a/k.tar.gz", ".gz"},
      {"https://a/k.7z", ".7z"},
      {"https://a/k.appimage", ""},
      {"https://a/k.", ""},
      {"https://a/k.e-e", ""},
      {"https://a/dir.exe/installer", ""},
      {"https://a/installer", ""},
      {"https://a/k.%2e", ""},
      {"https://a\x01/k.exe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(safeExt(c.url), c.want) << c.url;
}

// A client that answers every request with one status and body.
class fakeClient final : public Client {
 public:
  fakeClient(Status s, std::string body) : status_(std::move(s)), body_(std::move(body)) {}
  // Records the address first, so failed requests are listed too. A status other than 200 delivers
  // no body, and a false from the callback ends the delivery early.
  base::Result<Status> Get(const std::string& url, std::stop_token, const BodyFunc& body) override {
    urls.push_back(url);
    if (status_.code == 200) {
      // In pieces, as a transfer delivers them.
      for (size_t at = 0; at < body_.size(); at += 1000) {
        if (!body(bytesOf(std::string_view(body_).substr(at, 1000)))) break;
      }
    }
    return status_;
  }
  // In the order of the requests, which CheckerTest relies on.
  std::vector<std::string> urls;

 private:
  Status status_;
  std::string body_;
};

TEST(FetchTest, BodiesUpToTheLimitAreRead) {
  // Exactly at the limit; the next client sends one byte more and must be refused.
  fakeClient exact(Status{200, "OK"}, std::string(65536, 'x'));
  auto got = fetch(exact, "https://a/version.json", {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 65536u);

  fakeClient over(Status{200, "OK"}, std::string(65537, 'x'));
  got = fetch(over, "https://a/version.json", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "https://a/version.json: larger than 65536 bytes");

  // The status text is empty, yet the message must read "404 Not Found", so the wording has to
  // follow from the code.
  fakeClient missing(Status{404, ""}, "");
  got = fetch(missing, "https://a/version.json", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "https://a/version.json: 404 Not Found");
}

TEST(CheckerTest, FetchesBothAddressesAndVerifiesAtTheClocksTime) {
  signingKey key;
  const std::string body = manifestJSON();
  // Shared with the checker, so the test can read the recorded addresses after the check.
  auto client = std::make_shared<fakeClient>(Status{200, "OK"}, body);
  Checker c{"https://a/version.json", "https://a/version.json.sig", {key.pub()}, client, [] { return kNow; }};
  auto m = c.Check({});
  // The fake answers the signature address with the manifest itself.
  ASSERT_FALSE(m);
  // Byte 0 is the manifest's opening brace, which is not a base64 character. The check thus ends
  // at the signature's decoding.
  EXPECT_EQ(m.error().message(), "decode manifest signature: illegal base64 data at input byte 0");
  EXPECT_EQ(client->urls, (std::vector<std::string>{"https://a/version.json", "https://a/version.json.sig"}));
}

TEST(DefaultTest, AddressesComeFromTheBuildOrTheEnvironment) {
  // A null first argument stands for an environment variable that is not set, so the addresses are
  // built from the host.
  Checker c = defaultWith(nullptr, "updates.kavrin.example", {"k1", "k2"});
  EXPECT_EQ(c.ManifestURL, "https://updates.kavrin.example/version.json");
  EXPECT_EQ(c.SignatureURL, "https://updates.kavrin.example/version.json.sig");
  EXPECT_EQ(c.Keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_FALSE(c.HTTP);
  EXPECT_FALSE(c.Now);

  // The environment's address wins over the host, loses its surrounding white space, and gets
  // ".sig" added for the signature.
  c = defaultWith("  https://rehearsal.example/m.json\n", "updates.kavrin.example", {});
  EXPECT_EQ(c.ManifestURL, "https://rehearsal.example/m.json");
  EXPECT_EQ(c.SignatureURL, "https://rehearsal.example/m.json.sig");

  // White space alone counts as not set. With no host either, the address stays empty and Check
  // must report that instead of fetching.
  c = defaultWith(" ", "", {});
  EXPECT_EQ(c.ManifestURL, "");
  auto m = c.Check({});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(),
              ::testing::StartsWith("fetch manifest: this build names no update server"));
}

TEST(DefaultTest, UpdatesAreOfferedOnlyWithAServerToAsk) {
  struct Case {
    const char* env;
    const char* host;
    bool offered;
  } cases[] = {{nullptr, "", false},
               {" \n", "", false},
               {"https://rehearsal.example/m.json", "", true},
               {nullptr, "updates.kavrin.example", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(offeredWith(c.env, c.host), c.offered) << (c.env ? c.env : "(unset)") << " / " << c.host;
    // offeredWith and defaultWith have to agree: updates are offered exactly when there is a
    // manifest address.
    EXPECT_EQ(offeredWith(c.env, c.host), !defaultWith(c.env, c.host, {}).ManifestURL.empty());
  }
}

}  // namespace
}  // namespace kavrin::update
