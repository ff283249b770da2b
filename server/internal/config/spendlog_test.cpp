/*
 * Checks the spend log from the single line up to a store that crashes at any step. The first
 * tests call the encode, decode and apply functions directly. The next ones run a store in a
 * temporary folder, change tokens through setTokens and read them back through tokensOf, often
 * from a second store loaded on a copy of the folder; a file system that fails or holds chosen
 * operations drives the fallback paths. The last test runs the store on an in-memory disk, takes
 * an image after each step and loads every image again.
 */
#include "server/internal/config/spendlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "server/internal/config/fs.h"
#include "server/internal/config/testing.h"

namespace kavrin::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace kavrin::config::testing;

// ---- the records ----

TEST(SpendRecordTest, LinesReadBackAsWritten) {
  // The third identity holds a quote, a tab and a line feed, which must come out escaped for the
  // record to stay on one line. Its empty After list is the case of a device that has spent its
  // last token.
  const std::vector<Spend> records{
      {"dev-a", {"t1", "t2"}, {"t2"}},
      {"dev-b", {"u1"}, {"n1", "n2", "n3", "n4", "n5"}},
      {"odd \"id\"\twith\nbreaks", {"x"}, {}},
  };
  std::string text;
  for (const Spend& s : records) {
    const std::string line = encodeSpend(s);
    EXPECT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(std::ranges::count(line, '\n'), 1) << "one line per record: " << line;
    text += line;
  }
  const SpendLog log = decodeSpendLog(text);
  EXPECT_EQ(log.Records, records);
  EXPECT_EQ(log.DamagedLine, 0u);
  EXPECT_FALSE(log.TornTail);
}

struct DamageCase {
  const char* name;
  // Applied to the text of three records.
  std::function<std::string(const std::vector<std::string>& lines)> text;
  size_t records;  // read before the damage
  size_t damagedLine;
  bool torn;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class SpendDamageTest : public ::testing::TestWithParam<DamageCase> {};

// A line with the right checksum for any body.
std::string withChecksum(std::string_view body) {
  // The checksum is worked out here without the code under test. Bodies wrapped this way pass the
  // checksum comparison, so they reach the JSON and shape checks behind it.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string out;
  for (int i = 0; i < 8; i++) out += fmt::format("{:02x}", md[i]);
  return out + " " + std::string(body) + "\n";
}

// Changes the character at the given place whatever it was: 'a' becomes 'b', anything else becomes
// 'a'. The place must lie inside the line. Places 0 to 15 are the checksum, 16 is the space, and
// the body starts at 17.
std::string flipped(std::string line, size_t at) {
  line[at] = line[at] == 'a' ? 'b' : 'a';
  return line;
}

TEST_P(SpendDamageTest, ReadsUpToTheDamage) {
  std::vector<std::string> lines;
  // The Before lists b0, b1 and b2 number the records, so the loop below can tell that the ones
  // kept are the first ones, in order.
  for (int i = 0; i < 3; i++) lines.push_back(encodeSpend({"dev", {"b" + std::to_string(i)}, {"a"}}));
  const SpendLog log = decodeSpendLog(GetParam().text(lines));
  ASSERT_EQ(log.Records.size(), GetParam().records);
  for (size_t i = 0; i < log.Records.size(); i++)
    EXPECT_EQ(log.Records[i].Before[0], "b" + std::to_string(i));
  EXPECT_EQ(log.DamagedLine, GetParam().damagedLine);
  EXPECT_EQ(log.TornTail, GetParam().torn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpendDamageTest,
    ::testing::Values(
        DamageCase{"LastCutOff", [](const auto& l) { return l[0] + l[1] + l[2].substr(0, l[2].size() / 2); },
                   2, 0, true},
        DamageCase{"LastWithoutLineFeed",
                   [](const auto& l) { return l[0] + l[1] + l[2].substr(0, l[2].size() - 1); }, 2, 0, true},
        DamageCase{"LastBadChecksum", [](const auto& l) { return l[0] + l[1] + flipped(l[2], 3); }, 2, 0,
                   true},
        DamageCase{"LastBodyChanged", [](const auto& l) { return l[0] + l[1] + flipped(l[2], 25); }, 2, 0,
                   true},
        DamageCase{"LastZeros", [](const auto& l) { return l[0] + l[1] + std::string(40, '\0'); }, 2, 0,
                   true},
        DamageCase{"MiddleBadChecksum", [](const auto& l) { return l[0] + flipped(l[1], 20) + l[2]; }, 1, 2,
                   false},
        DamageCase{"FirstNotARecord", [](const auto& l) { return "garbage\n" + l[1] + l[2]; }, 0, 1, false},
        DamageCase{"RightChecksumWrongShape",
                   [](const auto& l) { return l[0] + withChecksum(R"(["dev",[1],[]])") + l[2]; }, 1, 2,
                   false},
        DamageCase{"RightChecksumNotJSON",
                   [](const auto& l) { return l[0] + l[1] + withChecksum("[\"dev\","); }, 2, 0, true},
        DamageCase{"Empty", [](const auto&) { return std::string(); }, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpendRecordTest, ApplyOnlyWhereTheTokensBeforeMatch) {
  Config c;
  c.Devices = {{"a", "A", "", "", {"a1", "a2"}}, {"b", "B", "", "", {"b1"}}, {"a", "A2", "", "", {"zz"}}};
  const std::vector<Spend> records{
      {"a", {"old"}, {"a1", "a2"}},       // already in the file
      {"a", {"a1", "a2"}, {"a2"}},        // applies
      {"gone", {"g1"}, {}},               // no such device
      {"b", {"b1", "b2"}, {"b2"}},        // another list than the file's
      {"a", {"a2"}, {"n1", "n2", "n3"}},  // follows the one applied
  };
  // The second record turns [a1, a2] into [a2], and the fifth matches only because of that, so the
  // order of the list matters. The other three are skipped without stopping the replay.
  EXPECT_EQ(applySpends(c, records), 2u);
  EXPECT_EQ(c.Devices[0].HelloTokens, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(c.Devices[1].HelloTokens, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(c.Devices[2].HelloTokens, (std::vector<std::string>{"zz"}))
      << "only the first record of an identity";
}

TEST(FileSystemTest, OpenAppendWritesAtTheEndAndCreatesWithThePermissions) {
  TempDir dir;
  const std::string path = dir / "log";
  writeFile(path, "a\n");
  // Opening the file anew for each line shows that an open neither empties it nor starts writing
  // at its beginning.
  for (std::string_view line : {"b\n", "c\n"}) {
    auto f = RealFileSystem().OpenAppend(path, 0600);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Write(line));
    ASSERT_TRUE((*f)->Sync());
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(readFile(path), "a\nb\nc\n");
  const std::string fresh = dir / "fresh";
  auto f = RealFileSystem().OpenAppend(fresh, 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE(exists(fresh));
#ifndef _WIN32
  EXPECT_EQ(permissions(fresh), 0600u);
#endif
}

// ---- the store ----

struct Folder {
  // Members are initialised in the order they are declared, and each path below is built from one
  // above it, so this order must stay.
  TempDir tmp;
  std::string dir = tmp / "kavrin";
  std::string json = dir + "/server.json";
  std::string log = dir + "/server.spends";

  // An empty path stands for the folder's own server.json; loadCopy passes the path of its copy
  // instead. Without a file system argument the option is left out and the store uses its default.
  base::Result<std::unique_ptr<Manager>> load(FileSystem* fs = nullptr, const std::string& path = {}) const {
    std::vector<Option> opts{WithPath(path.empty() ? json : path), WithRandom(fixedRandom(0x01)),
                             WithHostName(fixedHostName("test-host"))};
    if (fs) opts.push_back(WithFileSystem(*fs));
    return Load(std::move(opts));
  }
  std::unique_ptr<Manager> mustLoad(FileSystem* fs = nullptr) const {
    auto m = load(fs);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  // A store with one paired phone, "dev", holding the hello token "t0".
  std::unique_ptr<Manager> withPhone(FileSystem* fs) const {
    auto m = mustLoad(fs);
    if (!m) return nullptr;
    auto added = m->AddDevice({"dev", "Phone", "", "", {"t0"}});
    EXPECT_TRUE(added) << added.error().message();
    return added ? std::move(m) : nullptr;
  }
  // What a crash would leave if every write so far had reached the disk:
  // the folder copied aside, loaded by a new store.
  std::unique_ptr<Manager> loadCopy(const std::string& name = "copy") const {
    const std::string copy = tmp / name;
    // Copying onto files that already exist is an error, so an earlier copy under the same name
    // has to go first. The new store works on the copy alone: the fold it does while loading
    // leaves the original folder and its open store as they were.
    std::filesystem::remove_all(copy);
    std::filesystem::copy(dir, copy);
    auto m = load(nullptr, copy + "/server.json");
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
};

// An unknown device and a device without tokens both give an empty list. A test that must tell
// them apart has to ask GetDevice itself.
std::vector<std::string> tokensOf(const Manager& m, std::string_view id) {
  auto d = m.GetDevice(id);
  return d ? d->HelloTokens : std::vector<std::string>{};
}

using Tokens = std::vector<std::string>;

// Replaces the whole list. The record's Before is whatever the store held at that moment, so
// successive calls make a chain in the log.
base::Result<void> setTokens(Manager& m, std::string_view id, Tokens to) {
  return m.UpdateHelloTokens(id, [&](Tokens& t) { t = to; });
}

TEST(SpendLogTest, ATokenChangeIsOneAppendedRecordThatTheNextLoadApplies) {
  Folder f;
  // Declared before the store so that it is destroyed after it: a closing store may still fold its
  // log through this file system. Keep that order in new tests.
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  // Both values are taken after the device was added, so the checks below see the effect of the
  // two token changes alone.
  const std::string json = readFile(f.json);
  const int creates = fs.Creates();
  std::vector<std::string> synced;
  fs.onSynced = [&](const std::string& p) { synced.push_back(p); };

  ASSERT_TRUE(setTokens(*m, "dev", {"t1", "t2"}));
  ASSERT_TRUE(m->UpdateHelloTokens("dev", [](Tokens& t) { t.erase(t.begin()); }));
  // The callback refers to synced, which is destroyed before the store is. A flush made while the
  // store closes would otherwise reach a vector that no longer exists.
  fs.onSynced = nullptr;

  EXPECT_EQ(fs.Creates(), creates) << "no file written whole";
  EXPECT_EQ(readFile(f.json), json) << "server.json keeps its tokens until the log is folded";
  // One flush for each change, both of the log: a change is on the disk before its call returns.
  EXPECT_EQ(synced, (std::vector<std::string>{m->SpendLogPath(), m->SpendLogPath()}));
#ifndef _WIN32
  EXPECT_EQ(permissions(f.log), 0600u);
#endif
  // The second record starts from the list the first one left, which is what lets a replay follow
  // the chain from [t0] to [t2].
  EXPECT_EQ(readFile(f.log),
            encodeSpend({"dev", {"t0"}, {"t1", "t2"}}) + encodeSpend({"dev", {"t1", "t2"}, {"t2"}}));
  EXPECT_EQ(tokensOf(*m, "dev"), Tokens{"t2"});

  base::log::Capture logs;
  auto after = f.loadCopy();
  ASSERT_TRUE(after);
  EXPECT_EQ(tokensOf(*after, "dev"), Tokens{"t2"});
  auto applied = logs.Find("config: applied spend log");
  ASSERT_TRUE(applied);
  EXPECT_EQ(base::log::Capture::AttrOf(*applied, "applied"), "2");
  // The load folded the log: server.json holds the tokens, and the log is gone.
  EXPECT_FALSE(exists(f.tmp / "copy/server.spends"));
  EXPECT_THAT(readFile(f.tmp / "copy/server.json"), HasSubstr("\"t2\""));
  EXPECT_THAT(readFile(f.tmp / "copy/server.json"), ::testing::Not(HasSubstr("\"t0\"")));
}

TEST(SpendLogTest, UnknownDeviceChangesNothing) {
  Folder f;
  auto m = f.mustLoad();
  ASSERT_TRUE(m);
  auto r = setTokens(*m, "nobody", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device not found: nobody");
  EXPECT_FALSE(exists(f.log));
}

TEST(SpendLogTest, TokensFromNoneAreSavedWhole) {
  Folder f;
  auto m = f.mustLoad();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddDevice({"dev", "Phone", "", "", {}}));
  // Were this a record, its empty Before would match whenever the device has no tokens, for
  // example after it was removed and added again, and a replay would bring old tokens back.
  ASSERT_TRUE(setTokens(*m, "dev", {"n1", "n2"}));
  EXPECT_FALSE(exists(f.log));
  EXPECT_THAT(readFile(f.json), HasSubstr("\"n1\""));
}

// A log written by hand over a file with one device holding [x].
struct ReplayCase {
  const char* name;
  std::function<std::string()> log;
  Tokens want;
  // True only for a bad line with others behind it. A bad or cut-off last line is an append that
  // never finished, and the load passes over it without this warning.
  bool damagedWarning;
};
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class SpendReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(SpendReplayTest, AppliesWhatTheLogHolds) {
  Folder f;
  {
    // This store is closed before the log is written by hand. Its own fold at closing could
    // otherwise remove that log, and server.json is sure to hold [x] by then.
    auto m = f.mustLoad();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->AddDevice({"dev", "Phone", "", "", {"x"}}));
  }
  writeFile(f.log, GetParam().log());
  base::log::Capture logs;
  auto m = f.mustLoad();
  ASSERT_TRUE(m);
  EXPECT_EQ(tokensOf(*m, "dev"), GetParam().want);
  EXPECT_EQ(logs.Has(base::log::Level::kWarn,
                     "config: damaged spend log record; the records after it are not applied"),
            GetParam().damagedWarning);
  EXPECT_FALSE(exists(f.log));
  // The log is gone by now, so the tokens of this second load can come from server.json alone.
  auto again = f.mustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(tokensOf(*again, "dev"), GetParam().want) << "folded into server.json";
}

// In StaleRecordsFirst the file holds [x]: the record from [old] is skipped, the one from [x]
// gives [y], and the one for another device finds nobody. In BadRecordInTheMiddle the step from
// [y] to [q] can't be read, so the device stays at [y] and the step from [q] to [r] is never
// tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpendReplayTest,
    ::testing::Values(
        ReplayCase{"Chain",
                   [] {
                     return encodeSpend({"dev", {"x"}, {"y", "z"}}) + encodeSpend({"dev", {"y", "z"}, {"z"}});
                   },
                   {"z"},
                   false},
        ReplayCase{"StaleRecordsFirst",
                   [] {
                     return encodeSpend({"dev", {"old"}, {"x"}}) + encodeSpend({"dev", {"x"}, {"y"}}) +
                            encodeSpend({"other", {"o"}, {}});
                   },
                   {"y"},
                   false},
        ReplayCase{"StaleOnly",
                   [] {
                     return encodeSpend({"dev", {"w"}, {"v"}});
                   },
                   {"x"},
                   false},
        ReplayCase{"TornTail",
                   [] {
                     const std::string last = encodeSpend({"dev", {"y"}, {"q"}});
                     return encodeSpend({"dev", {"x"}, {"y"}}) + last.substr(0, last.size() / 2);
                   },
                   {"y"},
                   false},
        ReplayCase{"BadChecksumLast",
                   [] {
                     std::string last = encodeSpend({"dev", {"y"}, {"q"}});
                     // The digit becomes a different digit, so the line keeps its form and only
                     // the comparison of checksums can reject it.
                     last[0] = last[0] == '0' ? '1' : '0';
                     return encodeSpend({"dev", {"x"}, {"y"}}) + last;
                   },
                   {"y"},
                   false},
        ReplayCase{"BadRecordInTheMiddle",
                   [] {
                     std::string mid = encodeSpend({"dev", {"y"}, {"q"}});
                     mid[0] = mid[0] == '0' ? '1' : '0';
                     return encodeSpend({"dev", {"x"}, {"y"}}) + mid + encodeSpend({"dev", {"q"}, {"r"}});
                   },
                   {"y"},
                   true},
        ReplayCase{"Empty", [] { return std::string(); }, {"x"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpendLogTest, AnUnreadableLogFailsLoad) {
  Folder f;
  {
    auto m = f.mustLoad();
    ASSERT_TRUE(m);
  }
  writeFile(f.log, encodeSpend({"dev", {"x"}, {"y"}}));
  FaultyFileSystem fs;
  // The log is well formed and only reading it fails. The load must fail too, since going on
  // without the records would bring spent tokens back into use.
  fs.FailOn("read", "server.spends");
  auto m = f.load(&fs);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), StartsWith("read spend log: "));
}

TEST(SpendLogTest, AFailedFoldAtLoadKeepsTheLogAndAppendsNothingBehindIt) {
  Folder f;
  {
    auto m = f.mustLoad();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->AddDevice({"dev", "Phone", "", "", {"x"}}));
  }
  // Keeps 30 of the line's 37 characters: the checksum, the space and 13 characters of the body,
  // without the line feed.
  const std::string torn = encodeSpend({"dev", {"y"}, {"q"}}).substr(0, 30);
  writeFile(f.log, encodeSpend({"dev", {"x"}, {"y"}}) + torn);
  FaultyFileSystem fs;
  // With the rename failing, the load can't fold, and the log keeps its torn end. A record
  // appended now would join the cut-off text on one line, fail the checksum and be lost at the
  // next load.
  fs.FailOn("rename", "server.json");
  auto m = f.mustLoad(&fs);
  ASSERT_TRUE(m);
  EXPECT_EQ(tokensOf(*m, "dev"), Tokens{"y"});
  fs.Heal();
  const std::string log = readFile(f.log);
  // This change is saved whole; the save also folds the log away.
  ASSERT_TRUE(setTokens(*m, "dev", {"z"}));
  EXPECT_FALSE(exists(f.log));
  EXPECT_THAT(readFile(f.json), HasSubstr("\"z\""));
  // And the next change is appended to a new log.
  ASSERT_TRUE(setTokens(*m, "dev", {"w"}));
  EXPECT_EQ(readFile(f.log), encodeSpend({"dev", {"z"}, {"w"}}));
  (void)log;
}

// op is the step on the log that fails. After a failed write the last line may be incomplete;
// after a failed flush it may not be on the disk. Either way the store can't build on the end of
// the log.
struct FallbackCase {
  const char* name;
  const char* op;
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class SpendFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SpendFallbackTest, AFailedAppendSavesTheWholeFileUntilAFold) {
  Folder f;
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  ASSERT_TRUE(setTokens(*m, "dev", {"t1"}));  // the log exists

  fs.FailOn(GetParam().op, "server.spends");
  base::log::Capture logs;
  const int creates = fs.Creates();
  ASSERT_TRUE(setTokens(*m, "dev", {"t2"}));
  // The one file created is the temporary one that is then renamed to server.json.
  EXPECT_EQ(fs.Creates(), creates + 1) << "the whole file was written";
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn,
                       "config: could not append to the spend log; token changes rewrite the config file") ||
              logs.Has(base::log::Level::kWarn,
                       "config: could not flush the spend log; token changes rewrite the config file"));
  // The whole save held every record, so it folded the log away: no record
  // can follow one that may be torn.
  EXPECT_FALSE(exists(f.log));
  EXPECT_THAT(readFile(f.json), HasSubstr("\"t2\""));
  fs.Heal();

  ASSERT_TRUE(setTokens(*m, "dev", {"t3"}));
  // The new log starts at [t2], because the earlier steps are in server.json and went away with
  // the old log.
  EXPECT_EQ(readFile(f.log), encodeSpend({"dev", {"t2"}, {"t3"}}));
  auto after = f.loadCopy();
  ASSERT_TRUE(after);
  EXPECT_EQ(tokensOf(*after, "dev"), Tokens{"t3"});
}

INSTANTIATE_TEST_SUITE_P(Steps, SpendFallbackTest,
                         ::testing::Values(FallbackCase{"Write", "write"}, FallbackCase{"Sync", "sync"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpendLogTest, ALogThatCannotBeOpenedSavesWhole) {
  Folder f;
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  // Here the log can't even be opened, so no line is in doubt and no log is left behind. The store
  // must still return to appending at the next change.
  fs.FailOn("append", "server.spends");
  ASSERT_TRUE(setTokens(*m, "dev", {"t1"}));
  EXPECT_FALSE(exists(f.log));
  EXPECT_THAT(readFile(f.json), HasSubstr("\"t1\""));
  fs.Heal();
  ASSERT_TRUE(setTokens(*m, "dev", {"t2"}));
  EXPECT_EQ(readFile(f.log), encodeSpend({"dev", {"t1"}, {"t2"}}));
}

TEST(SpendLogTest, AChangeNeitherAppendedNorSavedFails) {
  Folder f;
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  // Flushing fails for the temporary config as well as for the log, so neither way of keeping the
  // change works. The caller gets the error of the whole save, which is tried last.
  fs.FailOn("sync", "");
  auto r = setTokens(*m, "dev", {"t1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("write temp config: sync: "));
  // As with every failed save, the change stays in effect in memory.
  EXPECT_EQ(tokensOf(*m, "dev"), Tokens{"t1"});
  fs.Heal();
}

TEST(SpendLogTest, TheLogStaysUntilAFoldsRenameIsSureToLast) {
  Folder f;
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  ASSERT_TRUE(setTokens(*m, "dev", {"t1"}));
  const std::string log = readFile(f.log);
  ASSERT_FALSE(log.empty());

  // The folder cannot be flushed: after a power loss the rename of
  // server.json may be undone, and the record is then in the log alone.
  fs.FailOn("syncdir", "");
  // Compact succeeds all the same, because server.json was saved. Only the removal of the log has
  // to wait until the folder can be flushed.
  ASSERT_TRUE(m->Compact());
  EXPECT_EQ(readFile(f.log), log) << "folded by a save whose rename may not last";
  // Meanwhile changes are saved whole: nothing grows behind the records.
  ASSERT_TRUE(setTokens(*m, "dev", {"t2"}));
  EXPECT_EQ(readFile(f.log), log) << "appended to";
  EXPECT_THAT(readFile(f.json), HasSubstr("\"t2\""));
  m.reset();
  EXPECT_EQ(readFile(f.log), log) << "folded as the store closed";
  // Nor does a load fold it then, and nothing is appended behind its records.
  m = f.mustLoad(&fs);
  ASSERT_TRUE(m);
  // server.json holds [t2] and the log's one record goes from [t0] to [t1], so applying it again
  // changes nothing.
  EXPECT_EQ(tokensOf(*m, "dev"), Tokens{"t2"});
  EXPECT_EQ(readFile(f.log), log) << "folded by the load";

  fs.Heal();
  ASSERT_TRUE(setTokens(*m, "dev", {"t3"}));
  EXPECT_FALSE(exists(f.log)) << "the whole save folds the log once the folder is flushed";
  EXPECT_THAT(readFile(f.json), HasSubstr("\"t3\""));
}

TEST(SpendLogTest, AGrownLogIsFolded) {
  Folder f;
  auto m = f.mustLoad();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddDevice({"dev", "Phone", "", "", {"t0"}}));
  const std::string filler(40, 'f');
  size_t size = 0;
  // The first pass runs because i is 0; after that the loop ends once a change leaves no log
  // behind. size then keeps the log's length from before that change, and i, raised once more, is
  // the number in the last token set.
  int i = 0;
  // Records of about 100 bytes until one takes the log past its limit.
  for (; exists(f.log) || i == 0; i++) {
    ASSERT_TRUE(setTokens(*m, "dev", {filler + std::to_string(i + 1)}));
    if (exists(f.log)) size = std::filesystem::file_size(f.log);
    // Ends the test instead of looping for ever should the log never be folded.
    ASSERT_LT(i, 2000);
  }
  EXPECT_GE(size + 100, kSpendLogFoldSize);
  EXPECT_LE(size, kSpendLogFoldSize);
  EXPECT_THAT(readFile(f.json), HasSubstr(filler + std::to_string(i)));
  ASSERT_TRUE(setTokens(*m, "dev", {"next"}));
  EXPECT_EQ(readFile(f.log), encodeSpend({"dev", {filler + std::to_string(i)}, {"next"}}));
}

TEST(SpendLogTest, TheStoreFoldsTheLogWhenItCloses) {
  Folder f;
  {
    auto m = f.mustLoad();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->AddDevice({"dev", "Phone", "", "", {"t0"}}));
    ASSERT_TRUE(setTokens(*m, "dev", {"t1"}));
    // Shows that the change was still in the log, so the checks after the block are about what
    // closing the store does.
    EXPECT_TRUE(exists(f.log));
  }
  EXPECT_FALSE(exists(f.log));
  EXPECT_THAT(readFile(f.json), HasSubstr("\"t1\""));
}

TEST(SpendLogTest, ASaveOfOtherSettingsLeavesTheLog) {
  Folder f;
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  ASSERT_TRUE(setTokens(*m, "dev", {"t1"}));
  ASSERT_TRUE(m->UpdateDevice("dev", [](Device& d) { d.LastSeen = "2026-01-01T00:00:00Z"; }));
  ASSERT_TRUE(setTokens(*m, "dev", {"t2"}));
  EXPECT_EQ(readFile(f.log), encodeSpend({"dev", {"t0"}, {"t1"}}) + encodeSpend({"dev", {"t1"}, {"t2"}}))
      << "the log stays open, and its first record is harmless once server.json holds it";
  // The settings save put [t1] into server.json. On loading, the record from [t0] is skipped and
  // the one from [t1] applies, which gives [t2].
  auto after = f.loadCopy();
  ASSERT_TRUE(after);
  EXPECT_EQ(tokensOf(*after, "dev"), Tokens{"t2"});
  EXPECT_EQ(after->GetDevice("dev")->LastSeen, "2026-01-01T00:00:00Z");
}

TEST(SpendLogTest, ARecordAppendedWhileAFoldSavesIsKept) {
  Folder f;
  FaultyFileSystem fs;
  auto m = f.withPhone(&fs);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddDevice({"other", "Tablet", "", "", {"o0"}}));
  ASSERT_TRUE(setTokens(*m, "dev", {"t1"}));
  // A save that would fold the log (a fallback save after a failed
  // append) is held before its rename while another record is appended.
  fs.FailOn("write", "server.spends");
  fs.Hold("rename", "server.json");
  std::jthread fold([&] { EXPECT_TRUE(setTokens(*m, "dev", {"t2"})); });
  while (!exists(f.json + ".tmp")) std::this_thread::yield();
  fs.Heal();
  // The log is broken until the held save folds it: this change waits for a
  // save of its own.
  std::jthread other([&] { EXPECT_TRUE(setTokens(*m, "other", {"o1"})); });
  while (tokensOf(*m, "other") != Tokens{"o1"}) std::this_thread::yield();
  // Released only once the second change shows in memory, so that it is made while the first save
  // is still held. An earlier release could let the fold finish first, and the two would never
  // overlap. The wait above also relies on the store answering reads during a save.
  fs.Release();
  fold.join();
  other.join();
  // The fold may remove the log only if server.json holds everything the log did, so both changes
  // have to be in the copy.
  auto after = f.loadCopy();
  ASSERT_TRUE(after);
  EXPECT_EQ(tokensOf(*after, "dev"), Tokens{"t2"});
  EXPECT_EQ(tokensOf(*after, "other"), Tokens{"o1"});
}

// ---- crashes ----

// A file system in memory that keeps apart what was written and what a crash
// would leave: file data is on the disk once the file is flushed, and a
// name (made, renamed, removed) once its folder is flushed. Everything lives
// in one folder.
class CrashFileSystem final : public FileSystem {
 public:
  using Image = std::map<std::string, std::string>;

  CrashFileSystem() = default;
  // The disk as a crash left it.
  explicit CrashFileSystem(const Image& image) {
    for (const auto& [name, data] : image) {
      // What a crash left is on the disk, so both contents start out equal. Both maps share the
      // node, so a later flush of the file's data shows under its durable name too.
      auto n = std::make_shared<Node>(Node{data, data});
      names_[name] = n;
      durableNames_[name] = n;
    }
  }

  // What a crash now would leave; with `torn`, each file that has been
  // appended to since its flush keeps half of what was appended.
  Image crash(bool torn) const {
    std::lock_guard lock(mu_);
    Image out;
    // Goes by the durable names: a new file is missing until its folder is flushed, even if its
    // data was, and a removed file is still there until then.
    for (const auto& [name, n] : durableNames_) {
      std::string data = n->durable;
      // With "ab" flushed and "abcdef" written, the torn image holds "abcd": the flushed part and
      // half of the four characters after it. A file that was emptied and rewritten doesn't start
      // with its flushed content and keeps that content whole.
      if (torn && n->data.size() > data.size() && n->data.starts_with(data))
        data += n->data.substr(data.size(), (n->data.size() - data.size()) / 2);
      out[name] = data;
    }
    return out;
  }

  std::vector<std::string> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

  // Called after every step that changes the files or what is on the disk.
  std::function<void()> onStep;

  base::Result<std::string> ReadFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = names_.find(path);
    if (it == names_.end()) return base::Fail(base::Wrap("open " + path, ErrNotExist));
    return it->second->data;
  }
  base::Result<void> MkdirAll(const std::string&, uint32_t) override { return base::Ok(); }
  base::Result<void> SetOwnerOnly(const std::string&, bool) override { return base::Ok(); }
  base::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t) override {
    return open(path, true);
  }
  base::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, uint32_t) override {
    return open(path, false);
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard lock(mu_);
      auto it = names_.find(from);
      if (it == names_.end()) return base::Fail(base::Wrap("rename " + from, ErrNotExist));
      // Only the current names change. The file that had the target name lives on through
      // durableNames_, so a crash before the next SyncDir finds the old content under it.
      names_[to] = it->second;
      names_.erase(it);
    }
    step();
    return base::Ok();
  }
  base::Result<void> Remove(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      if (names_.erase(path) == 0) return base::Fail(base::Wrap("remove " + path, ErrNotExist));
      removed_.push_back(path);
    }
    step();
    return base::Ok();
  }
  base::Result<void> SyncDir(const std::string&) override {
    {
      std::lock_guard lock(mu_);
      // Makes names durable but not data: a file that was never flushed gets its name on the disk
      // with empty content.
      durableNames_ = names_;
    }
    step();
    return base::Ok();
  }

 private:
  // data is what a reader sees now, durable what the last Sync kept. The name maps and open files
  // share the node, so it outlives a rename or removal of its name.
  struct Node {
    std::string data;
    std::string durable;
  };

  class File final : public WritableFile {
   public:
    File(CrashFileSystem* fs, std::shared_ptr<Node> n) : fs_(fs), n_(std::move(n)) {}
    base::Result<void> Write(std::string_view data) override {
      {
        std::lock_guard lock(fs_->mu_);
        n_->data.append(data);
      }
      fs_->step();
      return base::Ok();
    }
    base::Result<void> Sync() override {
      {
        std::lock_guard lock(fs_->mu_);
        n_->durable = n_->data;
      }
      fs_->step();
      return base::Ok();
    }
    // Closing flushes nothing, so data written without a Sync is still missing from a crash image.
    base::Result<void> Close() override { return base::Ok(); }

   private:
    CrashFileSystem* fs_;
    std::shared_ptr<Node> n_;
  };

  base::Result<std::unique_ptr<WritableFile>> open(const std::string& path, bool truncate) {
    std::shared_ptr<Node> n;
    {
      std::lock_guard lock(mu_);
      auto& slot = names_[path];
      if (!slot) slot = std::make_shared<Node>();
      // Empties the current data alone. Until the next Sync a crash still gives the content
      // flushed before, as on a real disk where the truncation hadn't arrived yet.
      if (truncate) slot->data.clear();
      n = slot;
    }
    step();
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, std::move(n)));
  }
  // Call it with mu_ released: the callback takes a crash image, which locks mu_, and a thread
  // can't lock a std::mutex it already holds. That is why the callers lock in an inner block.
  void step() {
    if (onStep) onStep();
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> names_;         // guarded by mu_
  std::map<std::string, std::shared_ptr<Node>> durableNames_;  // guarded by mu_
  std::vector<std::string> removed_;                           // guarded by mu_
};

TEST(SpendCrashTest, EveryStepLeavesTheLastAnsweredTokensOrTheNextOnes) {
  const std::string json = "/kavrin/server.json";
  CrashFileSystem fs;
  auto load = [&](FileSystem& on) {
    return Load({WithPath(json), WithFileSystem(on), WithRandom(fixedRandom(0x01)),
                 WithHostName(fixedHostName("test-host"))});
  };
  auto loaded = load(fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  std::unique_ptr<Manager> m = std::move(*loaded);
  ASSERT_TRUE(m->AddDevice({"dev", "Phone", "", "", {"p0"}}));
  ASSERT_TRUE(m->AddDevice({"other", "Tablet", "", "", {"o0"}}));

  // The device's tokens as the last change that returned left them
  // (`answered`), and as the change under way would leave them.
  Tokens answered{"p0"};
  Tokens next = answered;
  struct Crash {
    CrashFileSystem::Image image;
    Tokens answered, next;
    bool torn;
  };
  std::vector<Crash> crashes;
  fs.onStep = [&] {
    // Runs in the middle of a store call, so each image is kept with the two token lists that were
    // acceptable at that moment.
    for (bool torn : {false, true}) crashes.push_back({fs.crash(torn), answered, next, torn});
  };
  auto change = [&](Tokens to) {
    // next is set before the store is called and answered only after it returned. Images taken in
    // between may hold either list, but nothing older. Once the call is over both are equal, and a
    // settings save must then leave exactly that list.
    next = to;
    ASSERT_TRUE(setTokens(*m, "dev", to));
    answered = to;
  };

  // A connect: the spend stores five new tokens; then a spend by another
  // device's HELLO takes one; then settings saved whole between spends.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 12; i++) {
    const std::string n = std::to_string(i);
    change({"a" + n, "b" + n, "c" + n, "d" + n, "e" + n});
    change({"b" + n, "c" + n, "d" + n, "e" + n});
    // True for i = 1, 5 and 9, so three whole saves fall between token changes.
    if (i % 4 == 1) {
      ASSERT_TRUE(m->SetFriendlyName("name " + n));
    }
  }
  // Spends of long tokens until the log is folded for its size (a record of
  // about 2 KiB).
  const int folding = static_cast<int>(kSpendLogFoldSize / (2 * filler.size())) + 4;
  // Each record holds the old and the new token of about 1000 characters, hence the division by
  // twice the filler's size. The first one still has short tokens before it, which the four extra
  // rounds make up for.
  for (int i = 0; i < folding; i++) change({filler + std::to_string(i)});
  change({"last1", "last2"});
  // The spend log folded as the store closes.
  next = answered;
  // The callback is still set, so the steps of the closing fold are checked as well; the tokens
  // must stay the same through all of them.
  m.reset();
  fs.onStep = nullptr;

  // Each step adds two images, so this asks for more than 150 steps. Without it the loop below
  // could pass with next to nothing to check.
  ASSERT_GT(crashes.size(), 300u);
  const std::string log = std::string("/kavrin") + kPathSeparator + "server.spends";
  EXPECT_EQ(fs.Removed(), (std::vector<std::string>{log, log}))
      << "folded once for its size and once as the store closed";
  const base::log::Level level = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kError);
  size_t seenNext = 0;
  for (size_t i = 0; i < crashes.size(); i++) {
    const Crash& c = crashes[i];
    // Each image gets a file system of its own, since a load may fold the log and so write. It is
    // declared before the loaded store and therefore outlives it.
    CrashFileSystem after(c.image);
    auto back = load(after);
    ASSERT_TRUE(back) << "crash " << i << ": " << back.error().message();
    const Tokens got = tokensOf(**back, "dev");
    EXPECT_TRUE(got == c.answered || got == c.next)
        << "crash " << i << (c.torn ? " (torn)" : "") << ": " << ::testing::PrintToString(got) << ", want "
        << ::testing::PrintToString(c.answered) << " or " << ::testing::PrintToString(c.next);
    // This device's tokens never change after it was added, so a replay that touched the wrong
    // device would show here.
    EXPECT_EQ(tokensOf(**back, "other"), Tokens{"o0"}) << "crash " << i;
    // Counts the images where a change had reached the disk while its call was still running. A
    // count of zero would mean that the images never caught that moment.
    if (got == c.next && c.next != c.answered) seenNext++;
  }
  base::log::SetLevel(level);
  EXPECT_GT(seenNext, 0u) << "some crashes come after a change reached the disk, before it returned";
}

}  // namespace
}  // namespace kavrin::config
