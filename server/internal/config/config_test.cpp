/*
 * Runs the configuration store against real files in temporary folders and checks its answers, its
 * log records and the text left on disk. `Settings` gives a test its own folder and opens stores
 * on it with a fixed random byte and host name, so identities and whole files can be compared
 * exactly. Tests place a file before loading, inject a failure at a named file operation, or hold
 * a write at a chosen point to force an interleaving of threads. Where a change must have reached
 * the disk, a second store is usually loaded from the same folder and its record compared with the
 * first one's.
 */
#include "server/internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/exepath.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "server/internal/config/codec.h"
#include "server/internal/config/testing.h"

namespace kavrin::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace kavrin::config::testing;

// The default settings file as the store writes it, from the test data that
// the build copies beside this program (a path built into the program would
// name this checkout, and no other checkout could reuse its compile).
std::string defaultServerJSON() {
  const auto program = base::ExecutablePath();
  if (!program) {
    // A fatal gtest assertion can only be used in a function returning void, so this records a
    // failure and returns an empty text. The caller's comparison with the settings file then fails
    // too.
    ADD_FAILURE() << "no path for this program: " << program.error().message();
    return "";
  }
  const std::filesystem::path file = program->parent_path() / "testdata" / "default_server.json";
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "no test data at " << file.string();
  return readFile(file.string());
}

// The settings folder inside a temporary folder, so Load creates it.
struct Settings {
  // The order of these members matters: each path is built from the one declared before it, and
  // `tmp` must exist before `dir` uses it.
  TempDir tmp;
  std::string dir = tmp / "kavrin";
  std::string json = dir + "/server.json";
  std::string key = dir + "/server_key";

  // The random byte fills whatever the store draws: with 0x01 the seed is 32 bytes of 0x01 and the
  // server ID is 16 of them. Loading the same folder again with another byte therefore shows
  // whether an identity was kept or drawn anew. A null `fs` leaves the store on its default file
  // operations; a given one must outlive the returned store.
  base::Result<std::unique_ptr<Manager>> load(uint8_t randomByte = 0x01, FileSystem* fs = nullptr) const {
    std::vector<Option> opts{WithPath(json), WithRandom(fixedRandom(randomByte)),
                             WithHostName(fixedHostName("test-host"))};
    if (fs) opts.push_back(WithFileSystem(*fs));
    return Load(std::move(opts));
  }
  std::unique_ptr<Manager> mustLoad(uint8_t randomByte = 0x01) const {
    auto m = load(randomByte);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // successful load. On failure the caller gets null, which is why callers stop with ASSERT_TRUE
    // before using the store.
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  // Creates the folder itself because Load has not run yet. No key file is written, so the Load
  // that follows reads this record but generates a new server key beside it.
  void writeConfig(std::string_view text) const {
    std::filesystem::create_directories(dir);
    writeFile(json, text);
  }
};

// The text of a key file whose seed repeats one byte: 32 bytes become 43 characters without
// padding. The store ends the file with a newline, which callers add themselves when comparing.
std::string seedText(uint8_t byte) {
  base::Bytes seed(32, byte);
  return base::Base64URLEncode(seed);
}

TEST(LoadTest, FreshLoadWritesTheDefaultFile) {
  Settings s;
  // The capture has to exist before the load, as the records checked below are written while Load
  // runs.
  base::log::Capture logs;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);

  EXPECT_EQ(readFile(s.json), defaultServerJSON());
  EXPECT_EQ(readFile(s.key), seedText(0x01) + "\n");
  EXPECT_EQ(permissions(s.dir), 0700u);
  EXPECT_EQ(permissions(s.json), 0600u);
  EXPECT_EQ(permissions(s.key), 0600u);
  EXPECT_FALSE(exists(s.json + ".tmp"));
  EXPECT_FALSE(exists(s.key + ".tmp"));

  auto created = logs.Find("config: created new config");
  ASSERT_TRUE(created);
  // This is 16 bytes of 0x01 as unpadded base64url: 128 bits at 6 bits a character need 22
  // characters.
  EXPECT_EQ(base::log::Capture::AttrOf(*created, "server_id"), "AQEBAQEBAQEBAQEBAQEBAQ");
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "config: generated server identity key"));

  const Config c = m->Get();
  EXPECT_EQ(c.GestureMappings, defaultGestureMappings());
  EXPECT_EQ(c.SuppressNativeVKB, std::optional<bool>(true));
  EXPECT_EQ(c.UpdateCheck, std::optional<bool>(true));
  EXPECT_FALSE(c.LastUpdateCheck.has_value());
  EXPECT_EQ(m->Path(), s.json);
}

TEST(LoadTest, SettingsFolderComesFromXDGConfigHome) {
  TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may no longer hold the old value once
  // setenv has changed the variable.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  auto dir = ConfigDir();
  auto m = Load({WithRandom(fixedRandom()), WithHostName(fixedHostName("h"))});
  // The variable is put back before the first ASSERT, since a failed ASSERT returns at once and
  // would leave later tests in this process with the temporary folder as their settings home.
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "kavrin");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Path(), tmp / "kavrin/server.json");
  EXPECT_TRUE(exists(tmp / "kavrin/server_key"));
}

TEST(LoadTest, FolderPermissionsAreTightenedAtEveryStart) {
  Settings s;
  ASSERT_TRUE(s.mustLoad());
  // Loosens the folder the first load made, so the 0700 found at the end can only come from the
  // second load setting it on a folder that already exists.
  std::filesystem::permissions(s.dir, std::filesystem::perms(0755));
  ASSERT_TRUE(s.mustLoad());
  EXPECT_EQ(permissions(s.dir), 0700u);
}

TEST(LoadTest, SecondLoadKeepsIdentityAndDoesNotRewrite) {
  Settings s;
  auto first = s.mustLoad(0x01);
  ASSERT_TRUE(first);
  const std::string json = readFile(s.json);
  // This file system is handed to the second load alone, so its count of created files covers that
  // load only. Zero creations means neither the key nor the settings file was written again, and
  // the random byte 0x02 would have shown up in a regenerated identity.
  FaultyFileSystem fs;
  auto second = s.load(0x02, &fs);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Get(), first->Get());
  EXPECT_EQ(base::Bytes((*second)->ServerKey().begin(), (*second)->ServerKey().end()),
            base::Bytes(first->ServerKey().begin(), first->ServerKey().end()));
  EXPECT_EQ(fs.Creates(), 0);
  EXPECT_EQ(readFile(s.json), json);
}

// The store replaces the file while something reads it now and then: on
// Windows a file held open cannot be replaced (the store tries again), and a
// read opened during a replace must not fail.
TEST(LoadTest, WritesAndReadsOfTheFileGoSideBySide) {
  Settings s;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Plain variables are enough here: the reader thread alone changes them, and this thread looks
  // at them only after join().
  int failed = 0;
  std::string firstError;
  std::thread reader([&] {
    while (!done) {
      auto r = RealFileSystem().ReadFile(s.json);
      ++reads;
      // The post-increment keeps the text of the first failure while still counting the later
      // ones.
      if (!r && failed++ == 0) firstError = r.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // On a busy machine the writes could all be over before the reader first
  // runs: they start once it reads.
  while (reads == 0) std::this_thread::yield();
  for (int i = 0; i < 20; i++) {
    auto w = m->SetAutoStart(i % 2 == 0);
    // A non-fatal check on purpose: returning from the test while `reader` is still joinable would
    // end the process through std::terminate. The loop has to run through to `done` and join().
    EXPECT_TRUE(w) << "write " << i << ": " << w.error().message();
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0) << firstError;
}

TEST(LoadTest, ServerKeyIsDerivedFromTheStoredSeed) {
  // The first test vector of RFC 8032.
  const base::Bytes seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                            0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                            0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const base::Bytes pub = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                           0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                           0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  Settings s;
  std::filesystem::create_directories(s.dir);
  // White space around the text is ignored.
  const std::string keyText = "  " + base::Base64URLEncode(seed) + "\r\n\n";
  writeFile(s.key, keyText);
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  // The private key is the 32-byte seed followed by the 32-byte public key, so the expected value
  // is the two vectors joined, 64 bytes in all.
  base::Bytes want = seed;
  want.insert(want.end(), pub.begin(), pub.end());
  EXPECT_EQ(base::Bytes(m->ServerKey().begin(), m->ServerKey().end()), want);
  EXPECT_EQ(m->ServerPublicKey(), base::Base64URLEncode(pub));
  EXPECT_EQ(m->ServerPublicKey().size(), 43u);
  // The surrounding white space is still there: a usable key file is read as it is and not
  // rewritten in the store's own form.
  EXPECT_EQ(readFile(s.key), keyText);
}

// ---- damaged files ----

struct DamagedConfigCase {
  const char* name;
  const char* text;
};
// gtest finds this overload by argument-dependent lookup and prints the case by its name; without
// it, a failure message would show the raw bytes or pointers of the struct.
void PrintTo(const DamagedConfigCase& c, std::ostream* os) { *os << c.name; }

class DamagedConfigTest : public ::testing::TestWithParam<DamagedConfigCase> {};

// The load uses the byte 0x02 while the default test data was made with 0x01, so the new server ID
// proves that a fresh record was made. The damaged text must survive byte for byte in the ".bak"
// file.
TEST_P(DamagedConfigTest, IsBackedUpAndReplacedByDefaults) {
  Settings s;
  s.writeConfig(GetParam().text);
  base::log::Capture logs;
  auto m = s.mustLoad(0x02);
  ASSERT_TRUE(m);
  EXPECT_EQ(readFile(s.json + ".bak"), GetParam().text);
  auto warn = logs.Find("config: corrupted config file, backing up");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "path"), s.json);
  EXPECT_TRUE(base::log::Capture::AttrOf(*warn, "error").has_value());

  const Config c = m->Get();
  EXPECT_EQ(c.ServerID, "AgICAgICAgICAgICAgICAg");
  EXPECT_TRUE(c.Devices.empty());
  EXPECT_EQ(c.Port, 4444);
  // Apart from the server ID the replacement equals the default file, so the expected text is the
  // test data with its 22-character ID exchanged. The server key also differs with 0x02, but it is
  // not part of this file.
  EXPECT_EQ(readFile(s.json), [] {
    std::string want = defaultServerJSON();
    return want.replace(want.find("AQEBAQEBAQEBAQEBAQEBAQ"), 22, "AgICAgICAgICAgICAgICAg");
  }());
}

// Some of these are valid JSON that still cannot become a record: an array at the top level, a
// fractional port, a time that does not parse, and 300 fingers, which exceeds the 255 a uint8_t
// holds. An empty file counts as damaged as well. Oversized whole numbers for the port or the
// connection limit are treated differently; see the normalisation cases.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedConfigTest,
    ::testing::Values(DamagedConfigCase{"Truncated", "{\"server_id\": \"abc\", \"devices\": [{\"device_id\""},
                      DamagedConfigCase{"PortIsText", "{\"server_id\": \"abc\", \"port\": \"x\"}"},
                      DamagedConfigCase{"Empty", ""}, DamagedConfigCase{"NotAnObject", "[1, 2]"},
                      DamagedConfigCase{"FractionalPort", "{\"port\": 4444.5}"},
                      DamagedConfigCase{"BadTime", "{\"last_update_check\": \"yesterday\"}"},
                      DamagedConfigCase{"FingersTooLarge", "{\"gesture_mappings\": [{\"fingers\": 300}]}"},
                      DamagedConfigCase{"TrailingGarbage", "{} x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The load has to stop when the damaged file cannot be moved aside: going on would write defaults
// over the only copy of the user's devices. The check at the end confirms that the original text
// is still in place.
TEST(DamagedConfigTest, FailedBackupFailsLoad) {
  Settings s;
  s.writeConfig("{");
  FaultyFileSystem fs;
  fs.FailOn("rename", "server.json.bak");
  auto m = s.load(0x01, &fs);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), StartsWith("backup corrupted config: rename "));
  EXPECT_EQ(readFile(s.json), "{");
}

TEST(DamagedConfigTest, DeviceWithAnUnusableKeyStaysAndIsReported) {
  Settings s;
  const std::string shortKey = base::Base64URLEncode(base::Bytes(31, 7));
  // The record carries a value for every member that loading would otherwise fill in, so no save
  // is due and the file must stay identical. One device has a key of 31 bytes, the other none at
  // all; both must stay in the list.
  s.writeConfig(R"({"server_id": "sid", "friendly_name": "x", "port": 1, "max_connections": 2,
    "suppress_native_vkb": true, "update_check": true, "theme_mode": "dark",
    "gesture_mappings": [{"fingers": 3, "direction": 0, "keys": [1]}],
    "devices": [{"device_id": "d1", "name": "phone", "public_key": ")" +
                shortKey + R"("}, {"device_id": "d2", "name": "tab"}]})");
  const std::string before = readFile(s.json);
  base::log::Capture logs;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Get().Devices.size(), 2u);
  EXPECT_EQ(m->GetDevice("d1")->PublicKey, shortKey);
  // Nothing needed normalising, so the file is untouched.
  EXPECT_EQ(readFile(s.json), before);

  std::vector<std::string> reported;
  // Other records may be logged in between, so this picks out the warnings by message and joins
  // their attributes into one line each. ElementsAre then also fixes the count and the order,
  // which is that of the devices in the file.
  for (const auto& r : logs.Records()) {
    if (r.msg != "config: device has an unusable public key and cannot connect; re-pair it") continue;
    EXPECT_EQ(r.level, base::log::Level::kWarn);
    reported.push_back(base::log::Capture::AttrOf(r, "device_id").value_or("") + " " +
                       base::log::Capture::AttrOf(r, "name").value_or("") + " " +
                       base::log::Capture::AttrOf(r, "error").value_or(""));
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("d1 phone device public key is 31 bytes, want 32",
                                               "d2 tab device public key is 0 bytes, want 32"));
  auto loaded = logs.Find("config: loaded config");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(base::log::Capture::AttrOf(*loaded, "devices"), "2");
  EXPECT_EQ(base::log::Capture::AttrOf(*loaded, "server_id"), "sid");
}

struct DamagedKeyCase {
  const char* name;
  std::string text;
  bool decodeError;  // whether the warning carries the decoding error
};
// Prints the case by name, which also keeps control characters in the damaged texts out of the
// test output.
void PrintTo(const DamagedKeyCase& c, std::ostream* os) { *os << c.name; }

class DamagedKeyTest : public ::testing::TestWithParam<DamagedKeyCase> {};

// The replacement seed repeats 0x05, while the damaged keys that decode at all repeat 9, so the
// new file cannot be mistaken for a repaired old one. An `error` attribute is expected only when
// decoding failed; a text that decodes to the wrong length is reported without one.
TEST_P(DamagedKeyTest, IsBackedUpAndReplaced) {
  Settings s;
  std::filesystem::create_directories(s.dir);
  writeFile(s.key, GetParam().text);
  base::log::Capture logs;
  auto m = s.mustLoad(0x05);
  ASSERT_TRUE(m);
  EXPECT_EQ(readFile(s.key + ".bak"), GetParam().text);
  EXPECT_EQ(readFile(s.key), seedText(0x05) + "\n");
  EXPECT_EQ(permissions(s.key), 0600u);
  EXPECT_EQ(m->ServerKey().size(), 64u);
  auto warn = logs.Find(
      "config: corrupted server key file, backing up and regenerating; paired devices must re-pair");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "path"), s.key);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "error").has_value(), GetParam().decodeError);
}

// An empty file decodes to zero bytes, so like the 33-byte key it fails on length and not on
// decoding. The padded key holds 32 good bytes, yet it is refused because the expected form has no
// "=".
INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedKeyTest,
    ::testing::Values(DamagedKeyCase{"ThirtyThreeBytes", base::Base64URLEncode(base::Bytes(33, 9)) + "\n",
                                     false},
                      DamagedKeyCase{"Empty", "", false}, DamagedKeyCase{"NotBase64", "not*base64!\n", true},
                      DamagedKeyCase{"Padded", base::Base64URLEncode(base::Bytes(32, 9)) + "=\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Backs up the choice of 33 bytes above: 33 * 8 / 6 is exactly 44 characters, the same length as a
// 32-byte key written with its padding (43 characters and one "="). The length of the text alone
// therefore cannot tell the two apart.
TEST(DamagedKeyTest, ThirtyThreeByteKeyIsFortyFourCharacters) {
  EXPECT_EQ(base::Base64URLEncode(base::Bytes(33, 9)).size(), 44u);
}

// ---- load failures ----

struct LoadFailureCase {
  const char* name;
  const char* op;
  const char* suffix;
  const char* prefix;
};
void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailureTest : public ::testing::TestWithParam<LoadFailureCase> {};

// The folder does not exist at first, so Load goes through all its steps: folder, key, then
// settings. The injected failure stops it at one of them, and the error must begin with that
// step's own text. No temporary file may remain, whether the failure came before or after it was
// created.
TEST_P(LoadFailureTest, FailsWithTheStepsText) {
  Settings s;
  FaultyFileSystem fs;
  fs.FailOn(GetParam().op, GetParam().suffix);
  auto m = s.load(0x01, &fs);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), StartsWith(GetParam().prefix));
  EXPECT_FALSE(exists(s.key + ".tmp"));
  EXPECT_FALSE(exists(s.json + ".tmp"));
}

// The cases follow the order in which Load works. A read error on the key or the settings is fatal
// and not taken for a missing file, which would have led to a new identity. "FirstSave" fails the
// load because no settings file exists yet; a failed save of filled-in defaults into an existing
// record is only logged.
INSTANTIATE_TEST_SUITE_P(
    Steps, LoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"Mkdir", "mkdir", "kavrin", "create config dir: mkdir "},
        LoadFailureCase{"DirPermissions", "owner-only", "kavrin", "set dir permissions: chmod "},
        LoadFailureCase{"ReadKey", "read", "server_key", "read server key: read "},
        LoadFailureCase{"WriteKey", "write", "server_key.tmp", "write server key: write "},
        LoadFailureCase{"SyncKey", "sync", "server_key.tmp", "write server key: sync: sync "},
        LoadFailureCase{"CloseKey", "close", "server_key.tmp", "write server key: close: close "},
        LoadFailureCase{"KeyPermissions", "owner-only", "server_key.tmp",
                        "set server key permissions: chmod "},
        LoadFailureCase{"RenameKey", "rename", "server_key", "rename server key: rename "},
        LoadFailureCase{"ReadConfig", "read", "server.json", "read config: read "},
        LoadFailureCase{"FirstSave", "rename", "server.json", "rename config: rename "}),
    [](const auto& info) { return std::string(info.param.name); });

// Two draws are made on a fresh folder, and each failure must name the one it hit. The first
// source lets the seed through and fails for the server ID; the second fails at once, so Load ends
// before it needs a server ID.
TEST(LoadFailureTest, RandomSourceFailure) {
  Settings s;
  int calls = 0;
  auto failing = [&](std::span<uint8_t> out) -> base::Result<void> {
    // The key's seed is drawn first; the server ID second.
    if (calls++ == 0) {
      std::fill(out.begin(), out.end(), 1);
      return base::Ok();
    }
    return base::Fail("entropy exhausted");
  };
  auto m = Load({WithPath(s.json), WithRandom(failing), WithHostName(fixedHostName("h"))});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "generate server ID: entropy exhausted");

  TempDir other;
  auto k =
      Load({WithPath(other / "server.json"),
            WithRandom([](std::span<uint8_t>) -> base::Result<void> { return base::Fail("no entropy"); })});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "generate server key: no entropy");
}

TEST(LoadFailureTest, NoHomeFolder) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // No WithPath here, so Load has to work out the settings folder from the environment, which now
  // offers neither variable. Both are restored before the ASSERT for the same reason as in the
  // XDG_CONFIG_HOME test.
  auto m = Load();
  if (xdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "config dir: HOME environment variable not set");
}

// ---- normalisation ----

struct NormaliseCase {
  const char* name;
  std::string members;  // JSON members added to an otherwise complete record
  // Runs on the record after loading. `rewritten` tells whether the load had to save a correction,
  // which the test sees from the file's text.
  std::function<void(const Config&)> check;
  bool rewritten;
};
void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }

class NormaliseTest : public ::testing::TestWithParam<NormaliseCase> {};

// The case's members come after the complete ones, so many names occur twice and the later one
// counts. With "port": 5000 followed by "port": 0, for example, the record is read with port 0,
// which loading turns into 4444. A null given later likewise clears the earlier value and leaves
// the setting unset.
TEST_P(NormaliseTest, AtLoad) {
  Settings s;
  s.writeConfig(
      std::string(R"({"server_id": "sid", "friendly_name": "desk", "port": 5000, "max_connections": 4,
    "suppress_native_vkb": false, "update_check": false, "theme_mode": "light",
    "gesture_mappings": [{"fingers": 4, "direction": 1, "keys": [30]}])") +
      GetParam().members + "}");
  const std::string before = readFile(s.json);
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  GetParam().check(m->Get());
  if (GetParam().rewritten) {
    EXPECT_NE(readFile(s.json), before);
    // A second load of the corrected file must give an equal record, which shows that the
    // correction was really saved and that normalising does not change its own result.
    auto again = s.mustLoad();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Get(), m->Get());
  } else {
    EXPECT_EQ(readFile(s.json), before);
  }
}

// The table separates what loading corrects from what it leaves alone. Only a port of 0 is
// replaced; -1 and 70000 stay. A connection limit of 0 or less becomes the default 3 here,
// although SetMaxConnections(0) stores 1. An unknown theme such as "purple" is kept, although
// SetThemeMode would refuse it. Member names match in any letter case and unknown members are
// skipped, neither of which causes a save.
INSTANTIATE_TEST_SUITE_P(
    Members, NormaliseTest,
    ::testing::Values(
        NormaliseCase{"Nothing", "", [](const Config& c) { EXPECT_EQ(c.SuppressNativeVKB, false); }, false},
        NormaliseCase{"PortZero", R"(, "port": 0)", [](const Config& c) { EXPECT_EQ(c.Port, 4444); }, true},
        NormaliseCase{"PortNegative", R"(, "port": -1)", [](const Config& c) { EXPECT_EQ(c.Port, -1); },
                      false},
        NormaliseCase{"PortTooLarge", R"(, "port": 70000)", [](const Config& c) { EXPECT_EQ(c.Port, 70000); },
                      false},
        // Beyond the range of a 32-bit number: as out of range as 70000 (the
        // listening refuses it), not a damaged file that would lose the
        // paired devices.
        NormaliseCase{"PortBeyondInt", R"(, "port": 3000000000)",
                      [](const Config& c) {
                        // The ID "sid" shows that the file's own record was used; defaults after a
                        // damaged file would carry the generated ID. The port is held at the
                        // largest int, 2147483647, and is not written back.
                        EXPECT_EQ(c.ServerID, "sid");
                        EXPECT_EQ(c.Port, std::numeric_limits<int>::max());
                      },
                      false},
        NormaliseCase{"MaxZero", R"(, "max_connections": 0)",
                      [](const Config& c) { EXPECT_EQ(c.MaxConnections, 3); }, true},
        NormaliseCase{"MaxNegative", R"(, "max_connections": -5)",
                      [](const Config& c) { EXPECT_EQ(c.MaxConnections, 3); }, true},
        NormaliseCase{"MaxForty", R"(, "max_connections": 40)",
                      [](const Config& c) { EXPECT_EQ(c.MaxConnections, 16); }, true},
        // Beyond the range of a 32-bit number: still above the cap (or not
        // positive), not a damaged file that would lose the paired devices.
        NormaliseCase{"MaxBeyondInt", R"(, "max_connections": 5000000000)",
                      [](const Config& c) {
                        EXPECT_EQ(c.ServerID, "sid");
                        EXPECT_EQ(c.MaxConnections, 16);
                      },
                      true},
        NormaliseCase{"MaxBelowInt", R"(, "max_connections": -5000000000)",
                      [](const Config& c) {
                        EXPECT_EQ(c.ServerID, "sid");
                        EXPECT_EQ(c.MaxConnections, 3);
                      },
                      true},
        NormaliseCase{"DelayBeyondInt", R"(, "type_key_delay_ms": 99999999999)",
                      [](const Config& c) {
                        EXPECT_EQ(c.ServerID, "sid");
                        // The stored value is limited when it is read through TypeKeyDelay(), not
                        // at load, which is why the file stays as it was.
                        EXPECT_EQ(c.TypeKeyDelay(), MaxTypeKeyDelayMS);
                      },
                      false},
        NormaliseCase{"NameTooLong", R"(, "friendly_name": ")" + std::string(70, 'n') + R"(")",
                      [](const Config& c) { EXPECT_EQ(c.FriendlyName, std::string(64, 'n')); }, true},
        NormaliseCase{"NameBlank", R"(, "friendly_name": " \t ")",
                      [](const Config& c) { EXPECT_EQ(c.FriendlyName, "test-host"); }, true},
        NormaliseCase{"MappingsEmpty", R"(, "gesture_mappings": [])",
                      [](const Config& c) { EXPECT_EQ(c.GestureMappings, defaultGestureMappings()); }, true},
        NormaliseCase{"VKBAbsent", R"(, "suppress_native_vkb": null)",
                      [](const Config& c) { EXPECT_EQ(c.SuppressNativeVKB, true); }, true},
        NormaliseCase{"UpdateCheckAbsent", R"(, "update_check": null)",
                      [](const Config& c) { EXPECT_EQ(c.UpdateCheck, true); }, true},
        NormaliseCase{"ThemeUnknown", R"(, "theme_mode": "purple")",
                      [](const Config& c) { EXPECT_EQ(c.ThemeMode, "purple"); }, false},
        NormaliseCase{"ThemeEmpty", R"(, "theme_mode": "")",
                      [](const Config& c) { EXPECT_EQ(c.ThemeMode, "dark"); }, true},
        NormaliseCase{"ServerIDEmpty", R"(, "server_id": "")",
                      [](const Config& c) { EXPECT_EQ(c.ServerID, "AQEBAQEBAQEBAQEBAQEBAQ"); }, true},
        NormaliseCase{"KeysAnyCase", R"(, "PORT": 6000, "Theme_Mode": "system", "unknown": [1, {"x": 2}])",
                      [](const Config& c) {
                        EXPECT_EQ(c.Port, 6000);
                        EXPECT_EQ(c.ThemeMode, "system");
                      },
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// JSON null gives a record with every member unset instead of a damaged file, so there is no
// ".bak". Filling that in must end at exactly the text a fresh start writes, including the server
// ID drawn from the same random byte.
TEST(NormaliseTest, NullFileIsReadAsAllZeroAndNormalised) {
  Settings s;
  s.writeConfig("null");
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  EXPECT_FALSE(exists(s.json + ".bak"));
  EXPECT_EQ(readFile(s.json), defaultServerJSON());
}

// With a readable record the store can run even if its corrections cannot be saved: the port is
// 4444 in memory while the file keeps 0, and a warning carries the error. The injected failure
// matches the rename onto "server.json" and not the one onto "server_key", so the new key is still
// written.
TEST(NormaliseTest, FailedSaveIsOnlyLogged) {
  Settings s;
  s.writeConfig(R"({"server_id": "sid", "port": 0})");
  const std::string before = readFile(s.json);
  FaultyFileSystem fs;
  fs.FailOn("rename", "server.json");
  base::log::Capture logs;
  auto m = s.load(0x01, &fs);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Get().Port, 4444);
  EXPECT_EQ(readFile(s.json), before);
  auto warn = logs.Find("config: could not persist load-time defaults");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "path"), s.json);
  EXPECT_THAT(base::log::Capture::AttrOf(*warn, "error").value_or(""), StartsWith("rename config: "));
  EXPECT_TRUE(logs.Has("config: loaded config"));
}

// ---- saving ----

struct SaveFailureCase {
  const char* name;
  const char* op;
  const char* suffix;
  const char* prefix;
};
void PrintTo(const SaveFailureCase& c, std::ostream* os) { *os << c.name; }

class SaveFailureTest : public ::testing::TestWithParam<SaveFailureCase> {};

// One step of a save fails after a good save has been made, so there is an older file to compare
// with. The rule tested is that a failed save changes neither that file nor the folder's contents,
// but does not undo the change in memory.
TEST_P(SaveFailureTest, LeavesTheOldFileAndNoTemporary) {
  Settings s;
  FaultyFileSystem fs;
  auto loaded = s.load(0x01, &fs);
  ASSERT_TRUE(loaded);
  Manager& m = **loaded;
  ASSERT_TRUE(m.SetLatestVersion("1.2.3"));
  const std::string before = readFile(s.json);

  fs.FailOn(GetParam().op, GetParam().suffix);
  auto r = m.SetAutoStart(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(GetParam().prefix));
  EXPECT_EQ(readFile(s.json), before);
  EXPECT_FALSE(exists(s.json + ".tmp"));
  // The value is in effect in memory, and the next save writes it.
  EXPECT_TRUE(m.Get().AutoStart);
  fs.Heal();
  // This setter changes another member, yet the reload must also find AutoStart on, because a save
  // writes the whole record and so carries the change whose own save failed.
  ASSERT_TRUE(m.SetCaptureDisplay("DP-1"));
  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Get().AutoStart);
  EXPECT_EQ(again->Get().CaptureDisplay, "DP-1");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SaveFailureTest,
    ::testing::Values(
        SaveFailureCase{"Create", "create", "server.json.tmp", "write temp config: open "},
        SaveFailureCase{"Write", "write", "server.json.tmp", "write temp config: write "},
        SaveFailureCase{"Sync", "sync", "server.json.tmp", "write temp config: sync: sync "},
        SaveFailureCase{"Close", "close", "server.json.tmp", "write temp config: close: close "},
        SaveFailureCase{"Permissions", "owner-only", "server.json.tmp", "set file permissions: chmod "},
        SaveFailureCase{"Rename", "rename", "server.json", "rename config: rename "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SaveTest, EveryFieldSurvivesAReload) {
  Settings s;
  // The store has no setters for these two members, so they enter through the file. A stored delay
  // of 0 must also stay distinct from an unset one: it reads as 1, while an unset delay reads as
  // 2.
  s.writeConfig(R"({"text_injection": false, "type_key_delay_ms": 0})");
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  // The extra 120 milliseconds check that a fraction of a second survives being written as text
  // and read back.
  const auto when =
      base::WallTime(std::chrono::seconds(1'780'000'000) + std::chrono::nanoseconds(120'000'000));
  ASSERT_TRUE(m->SetFriendlyName("Desk <&> \"one\"\u2028 \xC3\xA9t\xC3\xA9"));
  ASSERT_TRUE(m->SetMaxConnections(7));
  ASSERT_TRUE(m->SetAutoStart(true));
  ASSERT_TRUE(m->SetCosmicDisplayMap("HDMI-A-1"));
  ASSERT_TRUE(m->SetCaptureDisplay("\\\\.\\DISPLAY2"));
  ASSERT_TRUE(m->SetThemeMode("system"));
  ASSERT_TRUE(m->SetUpdateCheck(false));
  ASSERT_TRUE(m->SetUpdateAutoApply(true));
  ASSERT_TRUE(m->SetLastUpdateCheck(when));
  ASSERT_TRUE(m->SetLatestVersion("2.0.1"));
  ASSERT_TRUE(m->SetSuppressNativeVKB(false));
  ASSERT_TRUE(m->SetFirewallAskedFor("ufw:4444"));
  ASSERT_TRUE(m->SuppressAppNotice("Krita.EXE"));
  ASSERT_TRUE(m->AddDevice({"dev1",
                            "Phone\n1",
                            base::Base64URLEncode(base::Bytes(32, 3)),
                            "2026-01-02T03:04:05Z",
                            {"tok1", "tok2"}}));
  ASSERT_TRUE(m->AddDevice({"dev2", "Tablet", "", "", {}}));

  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  const Config c = again->Get();
  EXPECT_EQ(c, m->Get());
  EXPECT_EQ(c.FriendlyName, "Desk <&> \"one\"\u2028 \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(c.MaxConnections, 7);
  EXPECT_EQ(c.LastUpdateCheck, std::optional(when));
  EXPECT_EQ(c.TextInjection, std::optional<bool>(false));
  EXPECT_EQ(c.TypeKeyDelayMS, std::optional<int>(0));
  EXPECT_EQ(c.TypeKeyDelay(), 1);
  EXPECT_EQ(c.SuppressedAppNotices, std::vector<std::string>{"krita.exe"});
  ASSERT_EQ(c.Devices.size(), 2u);
  EXPECT_EQ(c.Devices[0].HelloTokens, (std::vector<std::string>{"tok1", "tok2"}));
  EXPECT_THAT(readFile(s.json), HasSubstr(R"("friendly_name": "Desk \u003c\u0026\u003e \"one\"\u2028)"));
}

// ---- setters ----

TEST(SetterTest, LimitsAndRefusals) {
  Settings s;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  // The setter limits to the range 1 to 16: 0 becomes 1 and 40 becomes 16. Out-of-range numbers
  // are adjusted without an error, unlike an unknown theme.
  ASSERT_TRUE(m->SetMaxConnections(0));
  EXPECT_EQ(m->Get().MaxConnections, 1);
  ASSERT_TRUE(m->SetMaxConnections(40));
  EXPECT_EQ(m->Get().MaxConnections, 16);
  ASSERT_TRUE(m->SetFriendlyName(std::string(70, 'x')));
  EXPECT_EQ(m->Get().FriendlyName, std::string(64, 'x'));
  ASSERT_TRUE(m->SetFriendlyName(""));
  EXPECT_EQ(m->Get().FriendlyName, "");
  // An empty name is stored, and the next load replaces it.
  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get().FriendlyName, "test-host");

  // Read only now because loading `again` has just replaced the empty name in the file. Taken
  // earlier, the comparison below would fail over that save and say nothing about the refused
  // theme. "Dark" is refused because the match is case-sensitive.
  const std::string before = readFile(s.json);
  auto r = m->SetThemeMode("Dark");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid theme mode "Dark" (want "light", "dark" or "system"))");
  EXPECT_EQ(m->Get().ThemeMode, "dark");
  EXPECT_EQ(readFile(s.json), before);
  ASSERT_TRUE(m->SetThemeMode("light"));
  EXPECT_EQ(m->Get().ThemeMode, "light");
}

TEST(SetterTest, AppNoticesAreLowerCasedAndStoredOnce) {
  Settings s;
  FaultyFileSystem fs;
  auto loaded = s.load(0x01, &fs);
  ASSERT_TRUE(loaded);
  Manager& m = **loaded;
  EXPECT_FALSE(m.AppNoticeSuppressed(""));
  ASSERT_TRUE(m.SuppressAppNotice(""));
  // Each save of the settings creates one temporary file, so the number of creations stands in for
  // the number of saves. It is taken after the call with the empty identity, so whatever that call
  // did is not counted; the final list shows that it stored nothing.
  const int creates = fs.Creates();
  // The literal is split after \x89 because a hexadecimal escape takes in every hex digit that
  // follows, and the "D" would become part of it. The same goes for \xA9 before "ditor". The two
  // bytes are a capital E with an acute accent, so lower-casing must work beyond ASCII.
  ASSERT_TRUE(
      m.SuppressAppNotice("Org.Krita.\xC3\x89"
                          "DITOR"));
  EXPECT_EQ(fs.Creates(), creates + 1);
  EXPECT_TRUE(
      m.AppNoticeSuppressed("org.krita.\xC3\xA9"
                            "ditor"));
  EXPECT_TRUE(
      m.AppNoticeSuppressed("ORG.KRITA.\xC3\x89"
                            "DITOR"));
  EXPECT_FALSE(m.AppNoticeSuppressed("org.krita"));
  ASSERT_TRUE(
      m.SuppressAppNotice("ORG.KRITA.\xC3\x89"
                          "DITOR"));
  // The same identity in other capitals is already in the list, so it is accepted without another
  // save.
  EXPECT_EQ(fs.Creates(), creates + 1);
  EXPECT_EQ(m.Get().SuppressedAppNotices, std::vector<std::string>{"org.krita.\xC3\xA9"
                                                                   "ditor"});
}

TEST(DeviceTest, DuplicateIdentitiesAndUnknownDevices) {
  Settings s;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddDevice({"same", "first", "", "", {}}));
  ASSERT_TRUE(m->AddDevice({"other", "middle", "", "", {}}));
  ASSERT_TRUE(m->AddDevice({"same", "second", "", "", {}}));
  // With two records of the same ID, reading and updating both go to the first in list order; the
  // second keeps its empty LastSeen.
  EXPECT_EQ(m->GetDevice("same")->Name, "first");
  EXPECT_FALSE(m->GetDevice("none").has_value());

  ASSERT_TRUE(m->UpdateDevice("same", [](Device& d) { d.LastSeen = "2026-03-04T05:06:07Z"; }));
  const Config c = m->Get();
  ASSERT_EQ(c.Devices.size(), 3u);
  EXPECT_EQ(c.Devices[0].LastSeen, "2026-03-04T05:06:07Z");
  EXPECT_EQ(c.Devices[2].LastSeen, "");

  // An update of an unknown device must fail without running the callback and without touching the
  // file.
  const std::string before = readFile(s.json);
  bool ran = false;
  auto r = m->UpdateDevice("ghost", [&](Device&) { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device not found: ghost");
  EXPECT_FALSE(ran);
  EXPECT_EQ(readFile(s.json), before);

  // Removal differs from reading and updating: it takes out both records with this ID, leaving
  // only "middle". Removing an unknown device is not an error.
  ASSERT_TRUE(m->RemoveDevice("same"));
  ASSERT_EQ(m->Get().Devices.size(), 1u);
  EXPECT_EQ(m->Get().Devices[0].Name, "middle");
  ASSERT_TRUE(m->RemoveDevice("ghost"));
  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get().Devices, m->Get().Devices);
}

TEST(ReaderTest, CopiesAreIndependent) {
  Settings s;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddDevice({"d", "n", "", "", {"t"}}));
  // Changes made to the returned record and device, including inside their nested lists, must not
  // show up in later reads, which is what makes the copies deep.
  Config c = m->Get();
  c.Devices[0].HelloTokens.push_back("x");
  c.GestureMappings[0].Keys.push_back(1);
  auto d = m->GetDevice("d");
  d->HelloTokens.clear();
  EXPECT_EQ(m->GetDevice("d")->HelloTokens, std::vector<std::string>{"t"});
  EXPECT_EQ(m->GetGestureMapping(3, 0), (std::vector<uint16_t>{125, 15}));
}

TEST(ReaderTest, GestureMappingLookup) {
  Settings s;
  // Two mappings share four fingers up, and the first one wins. Three fingers up is a default
  // gesture but must not be found here, since defaults fill in only an empty list and are not
  // merged into one that has entries.
  s.writeConfig(R"({"gesture_mappings": [{"fingers": 3, "direction": 1, "keys": [1]},
    {"fingers": 4, "direction": 0, "keys": [2, 3]}, {"fingers": 4, "direction": 0, "keys": [9]}]})");
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetGestureMapping(4, 0), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(m->GetGestureMapping(3, 1), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(m->GetGestureMapping(3, 0).empty());
}

TEST(ConcurrencyTest, ParallelSettersAndReadersLoseNoUpdate) {
  Settings s;
  auto m = s.mustLoad();
  ASSERT_TRUE(m);
  constexpr int kWriters = 4;
  constexpr int kUpdates = 25;
  for (int w = 0; w < kWriters; w++) ASSERT_TRUE(m->AddDevice({"dev" + std::to_string(w), "n", "", "", {}}));

  // Declared before `threads` so that it outlives them: if an ASSERT returns early, the jthread
  // destructors join first, while the flag still exists.
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kUpdates; i++) {
        const std::string token = fmt::format("t{}-{}", w, i);
        EXPECT_TRUE(
            m->UpdateDevice("dev" + std::to_string(w), [&](Device& d) { d.HelloTokens.push_back(token); }));
        // The search in the file that follows includes the quotation marks, so that "app1-2" is
        // not found inside "app1-20". The identity is stored in lower case, hence "app".
        EXPECT_TRUE(m->SuppressAppNotice(fmt::format("App{}-{}", w, i)));
        // On disk once the setter returns, whichever write carried it.
        EXPECT_THAT(readFile(s.json), HasSubstr(fmt::format("\"app{}-{}\"", w, i)));
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const Config c = m->Get();
        EXPECT_EQ(c.Devices.size(), static_cast<size_t>(kWriters));
        EXPECT_TRUE(m->GetDevice("dev0").has_value());
        EXPECT_EQ(m->ServerKey().size(), 64u);
      }
    });
  }
  // Relies on the writers having been added first, so that indexes 0 to 3 are theirs. The readers
  // loop until `done` is set; waiting for them before that would never end. clear() then joins
  // them through the jthread destructors.
  for (int w = 0; w < kWriters; w++) threads[w].join();
  done = true;
  threads.clear();

  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  const Config c = again->Get();
  EXPECT_EQ(c, m->Get());
  // 4 writers with 25 notices each must leave 100 entries; a lost update would show as a smaller
  // number. Each writer appends only to its own device, one call after another, so there the
  // tokens must also be in order from 0 to 24.
  EXPECT_EQ(c.SuppressedAppNotices.size(), static_cast<size_t>(kWriters * kUpdates));
  for (int w = 0; w < kWriters; w++) {
    ASSERT_EQ(c.Devices[w].HelloTokens.size(), static_cast<size_t>(kUpdates));
    for (int i = 0; i < kUpdates; i++) EXPECT_EQ(c.Devices[w].HelloTokens[i], fmt::format("t{}-{}", w, i));
  }
}

// The real file system, where each durable write of "server.json" can be
// held at its flush until released, or made to fail there. Counts the writes
// that completed (renamed into place).
class GatedFileSystem final : public FileSystem {
 public:
  // The next write to start (counting from 1 after this call) waits at its
  // flush until Release.
  void HoldWrite(int n) {
    std::lock_guard lock(mu_);
    hold_ = started_ + n;
  }
  // Counts as HoldWrite does: if 9 writes have started, FailWrite(2) marks number 11. Write
  // numbers begin at 1, so the initial 0 in `hold_` and `fail_` matches no write.
  void FailWrite(int n) {
    std::lock_guard lock(mu_);
    fail_ = started_ + n;
  }
  // `held_` is set once and never cleared, so this waits for the first hold in the object's life;
  // after that it returns at once.
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  // Setting `hold_` to 0 makes the waiting flush's condition true, as no write has that number. A
  // write that has not reached its flush yet will then not stop there either.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = 0;
    cv_.notify_all();
  }
  int Completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  int Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  base::Result<std::string> ReadFile(const std::string& path) override { return real().ReadFile(path); }
  base::Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    return real().MkdirAll(path, perm);
  }
  base::Result<void> SetOwnerOnly(const std::string& path, bool inherit) override {
    return real().SetOwnerOnly(path, inherit);
  }
  base::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) override {
    auto f = real().Create(path, perm);
    // Only the two temporary names of the settings file are numbered and wrapped. The key's
    // temporary file and failed creations pass through unnumbered, so they cannot shift the count
    // a test relies on.
    if (!f || !(path.ends_with("server.json.tmp") || path.ends_with("server.json.1.tmp"))) return f;
    std::lock_guard lock(mu_);
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, ++started_, std::move(*f)));
  }
  base::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, uint32_t perm) override {
    return real().OpenAppend(path, perm);
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    auto r = real().Rename(from, to);
    // Counted after the real rename has succeeded, so a write that failed at its flush is never
    // included.
    if (r && to.ends_with("server.json")) {
      std::lock_guard lock(mu_);
      completed_++;
    }
    return r;
  }
  base::Result<void> Remove(const std::string& path) override { return real().Remove(path); }
  base::Result<void> SyncDir(const std::string& path) override { return real().SyncDir(path); }

 private:
  class File final : public WritableFile {
   public:
    File(GatedFileSystem* fs, int n, std::unique_ptr<WritableFile> f) : fs_(fs), n_(n), f_(std::move(f)) {}
    base::Result<void> Write(std::string_view data) override { return f_->Write(data); }
    // By the time of the flush the record has been encoded, so changes made during the hold cannot
    // be in this write. Waiting on `cv_` gives up `mu_`, which lets other threads number, count
    // and release writes meanwhile.
    base::Result<void> Sync() override {
      std::unique_lock lock(fs_->mu_);
      if (fs_->hold_ == n_) {
        fs_->held_ = true;
        fs_->cv_.notify_all();
        fs_->cv_.wait(lock, [&] { return fs_->hold_ != n_; });
      }
      if (fs_->fail_ == n_) return base::Fail(base::Error("injected flush failure"));
      // The real flush runs without the lock, so that a slow disk does not block the other
      // threads' use of the counters.
      lock.unlock();
      return f_->Sync();
    }
    base::Result<void> Close() override { return f_->Close(); }

   private:
    GatedFileSystem* fs_;
    int n_;
    std::unique_ptr<WritableFile> f_;
  };

  static FileSystem& real() { return RealFileSystem(); }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;    // guarded by mu_
  int completed_ = 0;  // guarded by mu_
  int hold_ = 0;       // guarded by mu_
  int fail_ = 0;       // guarded by mu_
  bool held_ = false;  // guarded by mu_
};

// Eight devices change their records while one write is held at its flush:
// the first setter's write, then one write shared by the seven that arrived
// meanwhile. `failSecond` makes that shared write fail.
class GroupCommitTest : public ::testing::Test {
 protected:
  static constexpr int kDevices = 8;
  Settings s;
  GatedFileSystem fs;
  std::vector<base::Result<void>> results = std::vector<base::Result<void>>(kDevices, base::Ok());
  std::vector<int> completedAtReturn = std::vector<int>(kDevices, 0);
  int writes = 0;
  int before = 0;  // writes completed before the setters started
  // Declared last so that it is destroyed first: the store uses `fs` and the folder in `s`, and
  // the file system must outlive it.
  std::unique_ptr<Manager> m;

  void run(bool failSecond) {
    auto loaded = s.load(0x01, &fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    m = std::move(*loaded);
    for (int i = 0; i < kDevices; i++) ASSERT_TRUE(m->AddDevice({"dev" + std::to_string(i), "n", "", "", {}}));
    before = fs.Completed();
    // Set only after the devices have been added, because the numbers count from the writes
    // started so far: 1 is the first setter's write and 2 the one shared by the other seven.
    fs.HoldWrite(1);
    if (failSecond) fs.FailWrite(2);
    auto update = [&](int i) {
      // Each thread has its own slot in both vectors, and the slots are read only after the
      // threads have been joined, so no lock is needed.
      results[i] = m->UpdateDevice("dev" + std::to_string(i), [&](Device& d) { d.LastSeen = "now"; });
      completedAtReturn[i] = fs.Completed() - before;
    };
    std::vector<std::jthread> threads;
    threads.emplace_back(update, 0);
    // The other setters start only when the first write is at its flush. Started earlier, some of
    // their changes could be encoded in that first write, and the counts the tests expect would
    // not be certain.
    fs.WaitUntilHeld();
    for (int i = 1; i < kDevices; i++) threads.emplace_back(update, i);
    // Every change is in memory (and so joined to the next write) before the
    // held write goes on.
    auto allChanged = [&] {
      // This can succeed during the hold because a setter changes the record before it waits for a
      // write, and readers are not kept out while a write is in progress.
      const Config c = m->Get();
      return std::ranges::all_of(c.Devices, [](const Device& d) { return d.LastSeen == "now"; });
    };
    while (!allChanged()) std::this_thread::yield();
    fs.Release();
    // Joins the setters, so that the results and the count of writes below are final.
    threads.clear();
    writes = fs.Completed() - before;
  }
};

// Eight changes need two renames instead of eight. The check is "at least", as the first setter's
// thread may run again only after the shared write has finished too; the other seven must not
// return before the second rename.
TEST_F(GroupCommitTest, ConcurrentSettersShareOneWriteAndAnswerAfterIt) {
  run(false);
  EXPECT_EQ(writes, 2);
  for (int i = 0; i < kDevices; i++) {
    EXPECT_TRUE(results[i]) << i;
    // Each answer comes only after the write that holds its change.
    EXPECT_GE(completedAtReturn[i], i == 0 ? 1 : 2) << i;
  }
  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  for (const Device& d : again->Get().Devices) EXPECT_EQ(d.LastSeen, "now") << d.DeviceID;
}

// The shared write never reaches its rename, so one completed write is counted. Its seven waiters
// all get the same failure, while the first setter, whose write had finished, still gets success.
TEST_F(GroupCommitTest, AFailedSharedWriteFailsEveryWaiter) {
  run(true);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(results[0]);
  for (int i = 1; i < kDevices; i++) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_THAT(results[i].error().message(), HasSubstr("injected flush failure"));
  }
  // The file still holds the last good write: only the first change.
  {
    auto onDisk = s.mustLoad();
    ASSERT_TRUE(onDisk);
    const Config c = onDisk->Get();
    for (size_t i = 0; i < c.Devices.size(); i++) EXPECT_EQ(c.Devices[i].LastSeen, i == 0 ? "now" : "") << i;
  }
}

// The changes of a failed write stay in memory, and the next write, made for
// whoever comes next, carries them all.
TEST_F(GroupCommitTest, TheWriteAfterAFailedOneCarriesItsChanges) {
  run(true);
  ASSERT_TRUE(m->SetAutoStart(true));
  // The first setter's write and this one make 2; the failed write is not counted. The injected
  // failure applies to a single write number, so this write goes through without any resetting.
  EXPECT_EQ(fs.Completed() - before, 2);
  auto onDisk = s.mustLoad();
  ASSERT_TRUE(onDisk);
  for (const Device& d : onDisk->Get().Devices) EXPECT_EQ(d.LastSeen, "now") << d.DeviceID;
  EXPECT_TRUE(onDisk->Get().AutoStart);
}

// ---- overlapping writes ----

// The friendly name "server.json" holds, with "+auto" when it also holds
// auto_start on; "?" when it cannot be read.
std::string describeFile(const std::string& path) {
  auto c = decodeConfig(readFile(path));
  if (!c) return "?";
  return c->FriendlyName + (c->AutoStart ? "+auto" : "");
}

struct OverlapCase {
  const char* name;
  const char* failOp;  // the injected failure; empty for none
  const char* failSuffix;
  const char* firstError;  // the start of the first setter's error; empty when it succeeds
  const char* secondError;
  std::vector<std::string> log;
  const char* onDisk;  // the file once both setters returned
};
void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class OverlapTest : public ::testing::TestWithParam<OverlapCase> {};

// Two writes overlapping: the first setter's write (the friendly name "one")
// is held before its rename from "server.json.tmp" while a second setter's
// write (auto_start on) prepares in "server.json.1.tmp"; the end of that
// preparation (its flush, or else the second setter's return) lets the first
// go on. The log lists the flushes of temporary files, the renames with what
// the file then holds, the folder flushes and the second setter's return, in
// order.
TEST_P(OverlapTest, RenamesKeepTheOrderOfEncoding) {
  const OverlapCase& tc = GetParam();
  Settings s;
  FaultyFileSystem fs;
  auto loaded = s.load(0x01, &fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Manager& m = **loaded;

  std::mutex mu;
  std::vector<std::string> log;  // guarded by mu
  auto note = [&](std::string event) {
    std::lock_guard lock(mu);
    log.push_back(std::move(event));
  };
  // A mutex and a condition variable: std::latch's wait, through mingw's
  // libstdc++, was seen to miss its wake-up here under wine on loaded cores
  // (both threads then waited for ever: this one for the flush, the first
  // setter for the release).
  base::WaitGroup firstFlushed;
  firstFlushed.Add(1);
  // Runs after a successful flush. The first write's flush lets this test start the second setter,
  // and the flush of "server.json.1.tmp" releases the first write's rename. That makes the two
  // writes overlap in the same way on each run.
  fs.onSynced = [&](const std::string& path) {
    note("sync " + std::filesystem::path(path).filename().string());
    if (path.ends_with("server.json.tmp")) {
      firstFlushed.Done();
    } else {
      fs.Release();
    }
  };
  fs.onDone = [&](std::string_view op, const std::string& path) {
    // For a rename, the note describes what the target holds right after it, so the log shows the
    // order of the contents as well as of the operations.
    note(op == "rename" ? "rename " + describeFile(path) : std::string(op));
  };
  // Set after the load, whose own save must not be held. The hold names the source file because
  // both writes have the same target, and only the temporary name tells them apart.
  fs.Hold("rename", "server.json.tmp");
  if (tc.failOp[0]) fs.FailOn(tc.failOp, tc.failSuffix);

  base::Result<void> first = base::Ok();
  std::string onDiskAtFirstReturn;
  std::jthread firstSetter([&] {
    first = m.SetFriendlyName("one");
    onDiskAtFirstReturn = describeFile(s.json);
  });
  firstFlushed.Wait();  // the record is encoded: the next change goes to the next write
  const base::Result<void> second = m.SetAutoStart(true);
  note("second returned");
  const std::string onDiskAtSecondReturn = describeFile(s.json);
  // Needed when the second write fails before or at its flush: `onSynced` then never releases the
  // first rename, and the join below would wait for ever.
  fs.Release();
  firstSetter.join();
  // The hooks are removed before the last save below, which uses "server.json.tmp" again and would
  // otherwise count the wait group down a second time.
  fs.onSynced = nullptr;
  fs.onDone = nullptr;

  EXPECT_EQ(log, tc.log);
  auto expectResult = [](const base::Result<void>& r, std::string_view wantError) {
    if (wantError.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(wantError));
    }
  };
  expectResult(first, tc.firstError);
  expectResult(second, tc.secondError);
  // A setter returns once its change is on disk.
  if (first) {
    // Only the beginning is compared, because the second write may already have been published
    // when the first setter's thread reads the file; "one+auto" is as good as "one" here.
    EXPECT_THAT(onDiskAtFirstReturn, StartsWith("one"));
  }
  if (second) {
    EXPECT_EQ(onDiskAtSecondReturn, "one+auto");
  }
  EXPECT_EQ(describeFile(s.json), tc.onDisk);
#ifndef _WIN32
  // Windows gives the file an owner-only access list instead.
  EXPECT_EQ(permissions(s.json), 0600u);
#endif
  EXPECT_FALSE(exists(s.json + ".tmp"));
  EXPECT_FALSE(exists(s.json + ".1.tmp"));

  // Memory kept both changes; the next write carries whatever failed.
  EXPECT_EQ(m.Get().FriendlyName, "one");
  EXPECT_TRUE(m.Get().AutoStart);
  // With the failures lifted, one more save of the whole record must bring the file level with
  // memory in each case, including those where a setter had failed.
  fs.Heal();
  ASSERT_TRUE(m.SetCaptureDisplay("DP-1"));
  auto again = s.mustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), m.Get());
}

// A failed operation adds no line to the log, so "EarlierRenameFails" shows just one rename and
// "LaterRenameFails" has no second one. In the latter the second setter returns only after the
// first write's folder flush, because its rename has to wait its turn before it can fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapTest,
    ::testing::Values(
        OverlapCase{"BothSucceed", "", "", "", "",
                    {"sync server.json.tmp", "sync server.json.1.tmp", "rename one", "syncdir",
                     "rename one+auto", "syncdir", "second returned"},
                    "one+auto"},
        // The later write holds the earlier one's change and still publishes.
        OverlapCase{"EarlierRenameFails", "rename", "server.json.tmp", "rename config: rename ", "",
                    {"sync server.json.tmp", "sync server.json.1.tmp", "rename one+auto", "syncdir",
                     "second returned"},
                    "one+auto"},
        // A later write that fails before its rename does not wait for the
        // earlier one.
        OverlapCase{"LaterFlushFails", "sync", "server.json.1.tmp", "", "write temp config: sync: sync ",
                    {"sync server.json.tmp", "second returned", "rename one", "syncdir"},
                    "one"},
        OverlapCase{"LaterRenameFails", "rename", "server.json.1.tmp", "", "rename config: rename ",
                    {"sync server.json.tmp", "sync server.json.1.tmp", "rename one", "syncdir",
                     "second returned"},
                    "one"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- package-level helpers ----

TEST(HelpersTest, DecodeDeviceKey) {
  auto ok = DecodeDeviceKey(base::Base64URLEncode(base::Bytes(32, 4)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, base::Bytes(32, 4));
  auto shortKey = DecodeDeviceKey(base::Base64URLEncode(base::Bytes(31, 4)));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "device public key is 31 bytes, want 32");
  // "+" and "/" belong to the standard base64 alphabet and not to the URL form, so this fails in
  // decoding, before any length is checked.
  auto bad = DecodeDeviceKey("a+b/");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              StartsWith("decode device public key: illegal base64 data at input byte"));
}

TEST(HelpersTest, ClampsAndTypeKeyDelay) {
  EXPECT_EQ(ClampTypeKeyDelay(0), 1);
  EXPECT_EQ(ClampTypeKeyDelay(-3), 1);
  EXPECT_EQ(ClampTypeKeyDelay(7), 7);
  EXPECT_EQ(ClampTypeKeyDelay(51), 50);
  Config c;
  EXPECT_EQ(c.TypeKeyDelay(), 2);
  // A value stored directly in the record can be out of range; the accessor limits 80 to 50 when
  // it is read.
  c.TypeKeyDelayMS = 80;
  EXPECT_EQ(c.TypeKeyDelay(), 50);
  // Code points, not bytes: 70 two-byte letters are cut to 64 letters.
  std::string name;
  for (int i = 0; i < 70; i++) name += "\xC3\xA9";
  // 64 letters of 2 bytes each are 128 bytes, so the cut falls between letters. Cutting at 64
  // bytes would have kept only 32 of them.
  EXPECT_EQ(ClampFriendlyName(name), name.substr(0, 128));
  // Only the length is limited; white space at the ends stays.
  EXPECT_EQ(ClampFriendlyName("  spaced  "), "  spaced  ");
}

// A missing file and a theme of the wrong type both give an empty text. Unlike Load, this function
// must leave a file it cannot use where it is, which the last check confirms. The member name
// matches in any letter case here too.
TEST(HelpersTest, ReadThemeMode) {
  TempDir tmp;
  EXPECT_EQ(ReadThemeMode(tmp.path()), "");
  writeFile(tmp / "server.json", R"({"Theme_Mode": "light"})");
  EXPECT_EQ(ReadThemeMode(tmp.path()), "light");
  writeFile(tmp / "server.json", R"({"theme_mode": 3})");
  EXPECT_EQ(ReadThemeMode(tmp.path()), "");
  EXPECT_EQ(readFile(tmp / "server.json"), R"({"theme_mode": 3})");
}

TEST(HelpersTest, DefaultFriendlyNameFallsBackAndIsCut) {
  struct Case {
    base::Result<std::string> host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string("host-a"), "host-a"},
      {std::string("   "), "kavrin Server"},
      {base::Result<std::string>(std::unexpected(base::Error("no name"))), "kavrin Server"},
      {std::string(80, 'h'), std::string(64, 'h')},
  };
  // A new folder for each case makes every load a first start, where the name comes from the
  // host-name source. A blank name and a failed lookup both give the fixed fallback, and an
  // 80-character name is cut to 64.
  for (const auto& c : cases) {
    TempDir tmp;
    auto m = Load(
        {WithPath(tmp / "server.json"), WithRandom(fixedRandom()), WithHostName([&] { return c.host; })});
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->Get().FriendlyName, c.want);
  }
}

}  // namespace
}  // namespace kavrin::config
