/*
 * Tests the parts of driver handling that need no real driver store: reading a pnputil listing,
 * picking out versions and INF names, deciding which packages and device nodes are ours, and
 * hashing a file. The listing below is parsed into entries, and ourPackages then narrows those
 * down by original INF name and digest. The digest lookup is passed in as a function, so a test
 * can supply a match, a mismatch or a read error for each published name. Removal choices are
 * checked as a table of nodes and flags.
 */
#include "server/internal/drvinstall/drvinstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace kavrin::drvinstall {
namespace {

using ::testing::ElementsAre;

// Two packages staged from ViGEmBus.inf (one with a digest not ours), one
// from another INF, a German block and a block without a version.
constexpr const char* listing =
    "Microsoft PnP Utility\r\n"
    "\r\n"
    "Published Name:     oem3.inf\r\n"
    "Original Name:      netfoo.inf\r\n"
    "Driver Version:     01/01/2020 1.2.3.4\r\n"
    "\r\n"
    "Published Name:     OEM7.INF\r\n"
    "Original Name:      ViGEmBus.inf\r\n"
    "Provider Name:      Nefarius Software Solutions e.U.\r\n"
    "Class Name:         System\r\n"
    "Driver Version:     06/21/2006 10.0.19041.1\r\n"
    "Signer Name:        Microsoft Windows Hardware Compatibility Publisher\r\n"
    "\r\n"
    "Veröffentlichter Name: oem9.inf\r\n"
    "Ursprünglicher Name:   vigembus.inf\r\n"
    "Treiberversion:        1.17.333.0\r\n"
    "\r\n"
    "Published Name: oem12.inf\r\n"
    "Original Name: ViGEmBus.inf\r\n"
    "Driver Version: none\r\n";

// The labels change with the system's language, so a block is recognised by a value of the form
// oemN.inf. The German block therefore parses like the English ones. The published name is kept
// apart from the other values.
TEST(ParseEnumDriversTest, BlocksByValueOnly) {
  const auto entries = parseEnumDrivers(listing);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].published, "oem3.inf");
  EXPECT_EQ(entries[1].published, "OEM7.INF");  // as written
  EXPECT_THAT(entries[1].values,
              ElementsAre("ViGEmBus.inf", "Nefarius Software Solutions e.U.", "System",
                          "06/21/2006 10.0.19041.1", "Microsoft Windows Hardware Compatibility Publisher"));
  EXPECT_TRUE(entries[1].has("vigembus.INF"));
  EXPECT_FALSE(entries[0].has("vigembus.inf"));
  EXPECT_EQ(entries[1].version(), "10.0.19041.1");
  EXPECT_EQ(entries[2].published, "oem9.inf");
  EXPECT_EQ(entries[2].version(), "1.17.333.0");
  EXPECT_EQ(entries[3].version(), "");
}

TEST(ParseEnumDriversTest, ValuesOutsideABlockThatAreNoINFAreIgnored) {
  // Neither x.inf nor oemx.inf opens a block, as the second has no number after oem. The value
  // oem1.inf does, although its label is foo, and y then becomes its single value.
  const auto entries =
      parseEnumDrivers("Original Name: x.inf\nPublished Name: oemx.inf\nfoo: oem1.inf\nbar: y\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].published, "oem1.inf");
  EXPECT_THAT(entries[0].values, ElementsAre("y"));
  EXPECT_TRUE(parseEnumDrivers("").empty());
}

TEST(DriverVerTest, Table) {
  // The first run of four dotted numbers wins. The date in the first row is passed over for its
  // slashes, 1.2.3 is one number short, a fifth part is cut off, and a letter directly before the
  // number rules it out.
  const std::pair<const char*, const char*> cases[] = {
      {"06/21/2006 10.0.19041.1", "10.0.19041.1"},
      {"1.17.333.0", "1.17.333.0"},
      {"v1.2.3", ""},
      {"1.2.3.4.5", "1.2.3.4"},
      {"a1.2.3.4", ""},
      {"x 2.0.0.7 y 3.0.0.0", "2.0.0.7"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(driverVer(in), want) << in;
}

TEST(OEMINFTest, Table) {
  EXPECT_TRUE(isOEMINF("oem7.inf"));
  EXPECT_TRUE(isOEMINF("OEM12.INF"));
  // At least one digit is required, and the whole name has to match, with nothing before or after
  // it.
  EXPECT_FALSE(isOEMINF("oem.inf"));
  EXPECT_FALSE(isOEMINF("oem7.inf.bak"));
  EXPECT_FALSE(isOEMINF("xoem7.inf"));
}

const std::string ourDigest(64, 'a');

// The recorded digest is in upper case with spaces around it, while ourDigest is lower case. A
// match therefore shows that case and outer spaces do not count.
Package vigemLike(std::vector<std::string> digests = {"  " + std::string(64, 'A') + " "}) {
  return Package{
      .Name = "vigem", .INFName = "ViGEmBus.inf", .INFDigests = std::move(digests), .Shared = true};
}

TEST(OurPackagesTest, DigestDecides) {
  // One case for each listed package: oem3.inf has our digest but another original name, OEM7.INF
  // matches in both, oem9.inf has a different digest, and oem12.inf cannot be read. The last is
  // passed over and does not fail the search.
  const std::map<std::string, base::Result<std::string>> digests = {
      {"oem3.inf", ourDigest},
      {"OEM7.INF", ourDigest},
      {"oem9.inf", std::string(64, 'b')},
      {"oem12.inf", base::Result<std::string>(base::Fail("open: denied"))},
  };
  const auto entries = parseEnumDrivers(listing);
  auto got = ourPackages(vigemLike(), entries, [&](const std::string& p) { return digests.at(p); });
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(StorePackage{"OEM7.INF", "10.0.19041.1"}));
}

TEST(OurPackagesTest, NoDigestsRecorded) {
  // The digest lookup is null here, so the error must be returned before anything tries to call
  // it.
  auto got = ourPackages(vigemLike({}), {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "ViGEmBus.inf: no INF digests recorded, so nothing can be identified as ours");
  // Told apart from a store that cannot be read.
  EXPECT_TRUE(base::Is(got.error(), ErrNoDriverFiles));
}

TEST(ChooseRemovalTest, Table) {
  struct tc {
    const char* name;
    std::vector<deviceNode> nodes;
    bool shared;
    std::vector<std::string> remove;
    bool deleteStore, leftSome;
  };
  // A shared package loses just its marked nodes, and the store package goes only if at least one
  // node was ours and none belonged to others. An unshared package loses all its nodes, and its
  // store package goes even when there are no nodes.
  const tc cases[] = {
      {"shared, others and ours", {{"A", false}, {"B", true}, {"C", false}}, true, {"B"}, false, true},
      {"shared, all ours", {{"A", true}, {"B", true}}, true, {"A", "B"}, true, false},
      {"shared, none at all", {}, true, {}, false, false},
      {"shared, only others", {{"A", false}}, true, {}, false, true},
      {"not shared, others too", {{"A", false}, {"B", true}}, false, {"A", "B"}, true, false},
      {"not shared, none at all", {}, false, {}, true, false},
  };
  for (const tc& c : cases) {
    const removalPlan p = chooseRemoval(c.nodes, c.shared);
    EXPECT_EQ(p.remove, c.remove) << c.name;
    EXPECT_EQ(p.deleteStore, c.deleteStore) << c.name;
    EXPECT_EQ(p.leftSome, c.leftSome) << c.name;
  }
}

TEST(DiffersTest, EmptyInstalledVersionCountsAsADifference) {
  EXPECT_TRUE(Differs("", "1.17.333.0"));
  EXPECT_TRUE(Differs("1.16.0.0", "1.17.333.0"));
  EXPECT_FALSE(Differs("1.17.333.0", "1.17.333.0"));
}

TEST(FileSHA256Test, KnownVector) {
  std::random_device rd;
  const auto path = std::filesystem::temp_directory_path() / ("kavrin-sha-" + std::to_string(rd()));
  // The stream is a temporary that closes at the end of this statement, so the three bytes are in
  // the file before it is hashed.
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_EQ(*fileSHA256(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(path);
  // A missing file is an error and not the digest of empty input.
  EXPECT_FALSE(fileSHA256(path));
}

}  // namespace
}  // namespace kavrin::drvinstall
