// Debug files of the own 1:N engine: the debug level, the configuration text, the search,
// enrolment and scoring dumps, the enrolment-table dump, and where and how they are written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/identification/OpalOneToN.h"
#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/tests/identification/records_test_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

// The search's debug counters (defined by the search).
extern std::atomic<uint32_t> g_nMatchNum;
// Both counters belong to the whole process, so the number in a dump's file name depends on what
// ran before. The tests therefore read a counter after the call whose files they want to open, and
// never assume a starting number.
extern std::atomic<uint32_t> g_nEnrollNum;

namespace READER_UNITY_ID {

namespace {

using recordstest::Bytes;
namespace fs = std::filesystem;

// The level and folder are what these tests vary. The template count also matters to them, because
// it appears in the names of the configuration and descriptor files (999 or 100).
QFX1NInit MakeInit(uint32_t level, const std::string& folder, uint32_t templates = 999) {
  QFX1NInit init{};
  init.maxAvailableMemory = 16777216;
  init.maxTemplates = templates;
  init.maxEnrollmentsPerUser = 3;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  init.maxRotationAngle = 45;
  init.minPairStrength = 2;
  init.debugLevel = level;
  // The copy stops one byte short of the array, and the braces above zeroed the struct, so the
  // folder text stays terminated whatever its length.
  std::strncpy(init.debugFolder, folder.c_str(), sizeof init.debugFolder - 1);
  return init;
}

// A record made from a seed: the same seed gives the same bytes within one build, so a probe and
// an enrolled finger can be made separately and still be identical. The standard does not fix the
// numbers a distribution draws, so expectations must compare results with each other and not with
// constants taken from one library.
Bytes Finger(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pos(40, 420), angle(0, 179);
  recordstest::ViewSpec v;
  for (int i = 0; i < 30; ++i) v.minutiae.push_back({1, pos(rng), pos(rng), angle(rng), 60});
  return recordstest::AnsiRecord({v});
}

// Reads the low byte first, whatever the byte order of the host. The index is not checked, so a
// test must assert the size of the file before it reads from it.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Uses lstat so that a symbolic link is reported as itself and not as its target. A missing file
// gives 0, which can't be mistaken for the 0600 the tests expect.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

// Runs the body with a fresh, empty working directory and answers what was left in it.
template <class F>
std::vector<std::string> LeftInWorkingDirectory(F body) {
  // Declared first, so the folder outlives everything below that uses its path and is removed only
  // when the function returns.
  testsupport::TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  body();
  // Goes back before the temporary folder is removed, so the process isn't left in a deleted
  // directory. A failed ASSERT in the body returns from the lambda alone, so this line still runs.
  fs::current_path(before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd.path())) names.push_back(e.path().filename());
  return names;
}

// The level is stored even when the folder is refused: a null or 255-character folder answers 4,
// yet DebugLevel gives the new value. A 254-character name is accepted.
TEST(OneToNDebug, DebugLevelAndFolder) {
  QFXOneToN e;
  EXPECT_EQ(e.SetDebugLevel(nullptr, 2), 4);
  EXPECT_EQ(e.DebugLevel(), 2u);
  EXPECT_EQ(e.SetDebugLevel(std::string(255, 'a').c_str(), 3), 4);
  EXPECT_EQ(e.DebugLevel(), 3u);
  EXPECT_EQ(e.SetDebugLevel(std::string(254, 'a').c_str(), 0), 0);
  EXPECT_EQ(e.DebugLevel(), 0u);

  OpalOneToNImp member;
  // The wrapper refuses both calls with 9 until InitEnrollment has succeeded. After that a null
  // folder gives the same 4 as the engine underneath.
  EXPECT_EQ(member.SetDebugLevel("/tmp", 2), 9u);
  EXPECT_EQ(member.WriteEnrollmentTable("/tmp", 0), 9u);
  L1NInit init{};
  init.maxAvailableMemory = 16777216;
  init.maxTemplates = 100;
  init.maxEnrollmentsPerUser = 1;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  ASSERT_EQ(member.InitEnrollment(&init), 0u);
  EXPECT_EQ(member.SetDebugLevel(nullptr, 2), 4u);
  // Not a folder: nothing can be written there.
  EXPECT_EQ(member.WriteEnrollmentTable("/nonexistent-folder", 0), 11u);
}

// At level 2 Init itself writes the configuration, into the given folder only. The 999 in the file
// name is the template limit.
TEST(OneToNDebug, ConfigurationTextAtInit) {
  testsupport::TempDir dir;
  QFXOneToN e;
  const QFX1NInit init = MakeInit(2, dir.path());
  // The ASSERT sits inside a lambda, so a failure ends the lambda and not the test. The listing
  // shows that nothing was written by a relative path.
  std::vector<std::string> left = LeftInWorkingDirectory([&] { ASSERT_EQ(e.Init(&init, false), 0); });
  EXPECT_TRUE(left.empty());
  const std::string path = dir.file("QFXOneToN_Configuration_999.txt");
  EXPECT_EQ(Mode(path), 0600u);
  const std::string text = testsupport::readFile(path);
  // The figures follow from MakeInit. 999 templates at 3 per user give 333 users, and 999 times
  // 250 features give an FT size of 249750. Sizes are in units of 1048576 bytes, so 16777216
  // prints as 16.0000, and the peaks 4.8125 and 6.3413 add up to 11.1538.
  const char* lines[] = {
      "\n--- Configuration ---\n\nMax Available Memory ------- 16.0000 mb\n",
      "Max Templates Enrolled ----- 999\nMax Enrollments/User ------- 3\n",
      "Max Features/Templet ------- 500\nMax Features/User ---------- 250\n",
      "Max Rotation Angle --------- 45\nMin Pair Strength ---------- 2\nDebug Level ---------------- 2\n",
      "\n--- MEDIAN PAIRS --------- 250\n\n\n--- MAX VOTES ------------ 500\n\n",
      "Max ET Size ---------------- 126781\nMax Users ------------------ 333\n",
      "Max FT Size ---------------- 249750\n",
      "\nEstimated Static Memory\nEnrollment Table ----------- 0.9673 mb\n",
      "Descriptors Table ---------- 0.0038 mb\nFeatures Table ------------- 0.0076 mb\n",
      "Users Table ---------------- 0.0229 mb\nMemory Pools\nGeneral (Generic) ---------- 1.0016 mb\n",
      "Secondary Features --------- 3.8109 mb\n\n\nEstimated Working Memory\n",
      "ANSI2Pairs Memory ---------- 0.2680 mb\nMatching Memory Pool ------- 6.0733 mb\n\n\n",
      "Total Memory Calculations\nPeak Static Memory --------- 4.8125 mb\n",
      "Peak Working Memory -------- 6.3413 mb\n\nTotal Peak Memory ---------- 11.1538 mb\n\n",
      "\n--- Structure Sizes (bytes) ---\n\nHashIdx -------------------- 4\nSFHash --------------------- 4\n",
      "EntryID -------------------- 2\nUserID --------------------- 4\nScore ---------------------- 4\n",
      "L1NTplHdr ------------------ 8\nL1NTplData ----------------- 8\nFeatIndex ------------------ 4\n",
  };
  for (const char* l : lines) EXPECT_NE(text.find(l), std::string::npos) << l;
  EXPECT_NE(text.find("Debug Output File Path ----- " + dir.path() + "\n\n"), std::string::npos);

  // No folder, or one that cannot take the file: 4, the engine set up all the same.
  for (const std::string& folder : {std::string(), dir.file("missing")}) {
    // A new engine for each folder, so that Initialised can't be true merely because of the
    // previous round.
    QFXOneToN f;
    const QFX1NInit bad = MakeInit(2, folder);
    EXPECT_EQ(f.Init(&bad, false), 4) << folder;
    EXPECT_TRUE(f.Initialised());
  }
}

TEST(OneToNDebug, SearchDumpsAtLevelTwo) {
  testsupport::TempDir dir;
  QFXOneToN e;
  const QFX1NInit init = MakeInit(2, dir.path());
  ASSERT_EQ(e.Init(&init, false), 0);
  const Bytes probe = Finger(1);
  MatchCandidate c[5] = {};
  // The count goes in as the room in the candidate array and comes back as the number found, which
  // is why it is set to 5 again before the next search.
  uint32_t count = 5;
  // Nothing enrolled: no votes.
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
  // Read after the search, because the dumps carry the number the counter holds once MatchANSI has
  // returned.
  uint32_t n = g_nMatchNum.load();
  EXPECT_TRUE(testsupport::readFileBytes(dir.file("QFXVoteTable_" + std::to_string(n) + ".bin")).empty());
  EXPECT_EQ(testsupport::readFileBytes(dir.file("QFXMatchTable_" + std::to_string(n) + ".bin")),
            std::vector<uint8_t>(4, 0));

  // The probe's own finger enrolled as user 77: its votes and its match, by user id. A link
  // planted at the next match table's name is replaced, not followed.
  const Bytes finger = Finger(1);
  uint32_t pairs = 0;
  ASSERT_EQ(e.Enrolling(true), 0);
  ASSERT_EQ(e.EnrollANSI(finger.data(), finger.size(), 77, &pairs), 0);
  testsupport::TempDir outside;
  const std::string target = outside.file("target");
  std::ofstream(target) << "keep";
  // The next search raises the counter by one, so its match table's name is known in advance and
  // the link can be put there first.
  const std::string planted = dir.file("QFXMatchTable_" + std::to_string(g_nMatchNum.load() + 1) + ".bin");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  count = 5;
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
  ASSERT_GE(count, 1u);
  n = g_nMatchNum.load();
  // The target keeps its text, and the mode check below sees a plain file with 0600 where the link
  // was.
  EXPECT_EQ(testsupport::readFile(target), "keep");
  const auto match = testsupport::readFileBytes(planted);
  EXPECT_EQ(Mode(planted), 0600u);
  // The match table is a 32-bit count followed by 8 bytes per match, user id then score. One match
  // makes 12 bytes, with the id at offset 4 and the score at 8.
  ASSERT_EQ(match.size(), 4 + 8 * size_t(Le32(match, 0)));
  EXPECT_EQ(Le32(match, 4), 77u);
  EXPECT_EQ(Le32(match, 8), c[0].score);
  const auto votes = testsupport::readFileBytes(dir.file("QFXVoteTable_" + std::to_string(n) + ".bin"));
  ASSERT_GE(votes.size(), 8u);
  EXPECT_EQ(Le32(votes, 0), 77u);
  // A user's block is the user id, the number of votes and then 6 bytes per vote, so 3 votes would
  // make 26 bytes. The exact size also shows that no second user's block follows.
  EXPECT_EQ(votes.size(), 8 + 6 * size_t(Le32(votes, 4)));
  // The same finger, unmoved: every vote of its pairs says no shift and no rotation is best.
  EXPECT_GT(Le32(votes, 4), 0u);
}

TEST(OneToNDebug, FeatureDumpsAtLevelThreeAndPassDumpsAtLevelFour) {
  testsupport::TempDir dir;
  QFXOneToN e;
  QFX1NInit init = MakeInit(3, dir.path());
  ASSERT_EQ(e.Init(&init, false), 0);
  const Bytes finger = Finger(2);
  uint32_t pairs = 0;
  std::vector<std::string> left = LeftInWorkingDirectory([&] {
    ASSERT_EQ(e.EnrollANSI(finger.data(), finger.size(), 5, &pairs), 0);
  });
  EXPECT_TRUE(left.empty());
  const std::string k = std::to_string(g_nEnrollNum.load());
  ASSERT_GT(pairs, 0u);
  // One 4-byte index and one 8-byte pair record are written for each pair that the enrolment
  // reported, so both file sizes follow from the same count.
  EXPECT_EQ(testsupport::readFileBytes(dir.file("QFXEnrollFeatIndices_" + k + ".bin")).size(), 4 * size_t(pairs));
  const auto mpairs = testsupport::readFileBytes(dir.file("QFXEnrollMPairFeats_" + k + ".bin"));
  ASSERT_EQ(mpairs.size(), 8 * size_t(pairs));
  for (size_t i = 0; i < pairs; ++i) {
    // In each 8-byte record, byte 1 and the last two bytes are written as zero, and the 16-bit
    // value at offset 2 stays within 511.
    EXPECT_EQ(mpairs[8 * i + 1], 0);
    EXPECT_EQ(Le16(mpairs, 8 * i + 6), 0);
    EXPECT_LE(Le16(mpairs, 8 * i + 2), 511);
  }
  MatchCandidate c[1] = {};
  uint32_t count = 1;
  ASSERT_EQ(e.MatchANSI(finger.data(), finger.size(), c, &count), 0);
  const std::string n = std::to_string(g_nMatchNum.load());
  const auto probeIndices = testsupport::readFileBytes(dir.file("QFXMatchFeatIndices_" + n + ".bin"));
  const auto probePairs = testsupport::readFileBytes(dir.file("QFXMatchMPairFeats_" + n + ".bin"));
  ASSERT_GT(probeIndices.size(), 0u);
  // The search does not report its number of pairs, so the two files are checked against each
  // other: 6 bytes per pair in one, 4 per index in the other.
  EXPECT_EQ(probePairs.size() / 6, probeIndices.size() / 4);
  // Each probe record starts with the direction in whole degrees. The largest byte, 255, gives 255
  // * 360 / 256 = 358.6, cut to 358.
  for (size_t i = 0; i < probePairs.size(); i += 6) EXPECT_LE(Le16(probePairs, i), 358);

  // Level 4: the scoring passes of the search that follows, and the medians of its last pass.
  ASSERT_EQ(e.SetDebugLevel(dir.path().c_str(), 4), 0);
  left = LeftInWorkingDirectory([&] {
    count = 1;
    ASSERT_EQ(e.MatchANSI(finger.data(), finger.size(), c, &count), 0);
  });
  EXPECT_TRUE(left.empty());
  const std::string m = std::to_string(g_nMatchNum.load());
  // The five files of a pass run in parallel, one value per vote in each, so they must have equal
  // sizes. The last number in the name is the pass.
  const auto x1 = testsupport::readFileBytes(dir.file("QFXAllX_" + m + "_1.bin"));
  EXPECT_GT(x1.size(), 0u);
  for (const char* kind : {"Y", "A", "CosA", "SinA"})
    EXPECT_EQ(testsupport::readFileBytes(dir.file(std::string("QFXAll") + kind + "_" + m + "_1.bin")).size(),
              x1.size())
        << kind;
  const auto medians = testsupport::readFileBytes(dir.file("QFXMedianVals_" + m + ".bin"));
  // Five signed 32-bit values: the two shifts, the cosine, one value this test leaves unchecked,
  // and the rotation at offset 16.
  ASSERT_EQ(medians.size(), 20u);
  // The same finger: the medians say no shift, a cosine of 1024 and no rotation.
  EXPECT_EQ(int32_t(Le32(medians, 0)), 0);
  EXPECT_EQ(int32_t(Le32(medians, 4)), 0);
  EXPECT_EQ(int32_t(Le32(medians, 8)), 1024);
  EXPECT_EQ(int32_t(Le32(medians, 16)), 0);
}

TEST(OneToNDebug, EnrolmentTableDump) {
  testsupport::TempDir dir;
  QFXOneToN e;
  const QFX1NInit init = MakeInit(0, "", 100);
  EXPECT_EQ(e.WriteEnrollmentTable(dir.path().c_str(), 0), -1);  // not initialised
  ASSERT_EQ(e.Init(&init, false), 0);
  // Two pairs of user 9 in bucket 300 and one in bucket 7: direction 64 is 90 degrees.
  Bytes t(8 + 24, 0);
  // The header states 3 pairs and version 1. Each pair then takes 8 bytes, the hash index followed
  // by the packed word, both low byte first.
  t[4] = 3;
  t[6] = 1;
  const struct {
    uint32_t h;
    int8_t direction;
    uint16_t x, y;
  } pairs[] = {{300, 64, 10, 20}, {7, -128, 600, 5}, {300, 0, 30, 40}};
  for (int i = 0; i < 3; ++i) {
    const uint32_t w = PackSecFeat(pairs[i].direction, pairs[i].x, pairs[i].y);
    for (int k = 0; k < 4; ++k) {
      t[8 + 8 * i + k] = static_cast<unsigned char>(pairs[i].h >> (8 * k));
      t[12 + 8 * i + k] = static_cast<unsigned char>(w >> (8 * k));
    }
  }
  ASSERT_EQ(e.EnrollL1N(t.data(), t.size(), 9), 0);
  ASSERT_EQ(e.WriteEnrollmentTable(dir.path().c_str(), 0), 0);
  const auto b = testsupport::readFileBytes(dir.file("QFXEnrollmentTable.bin"));
  EXPECT_EQ(Mode(dir.file("QFXEnrollmentTable.bin")), 0600u);
  // Two buckets with 8 bytes of index and count, and three pairs of 10 bytes (user id, direction,
  // x, y), make 46 bytes.
  ASSERT_EQ(b.size(), 2 * 8 + 3 * 10u);
  // Buckets are written in ascending index, so 7 comes before 300 although its pair was enrolled
  // between the other two.
  EXPECT_EQ(Le32(b, 0), 7u);
  EXPECT_EQ(Le32(b, 4), 1u);
  EXPECT_EQ(Le32(b, 8), 9u);
  EXPECT_EQ(Le16(b, 12), 180u);  // 128 as an unsigned byte
  EXPECT_EQ(Le16(b, 14), 511u);  // the key keeps at most 511
  EXPECT_EQ(Le16(b, 16), 5u);
  EXPECT_EQ(Le32(b, 18), 300u);
  EXPECT_EQ(Le32(b, 22), 2u);
  EXPECT_EQ(Le16(b, 30), 90u);
  EXPECT_EQ(Le16(b, 32), 10u);
  // The second pair of bucket 300 starts at 26 + 10 = 36 and its x lies 6 bytes further on.
  // Finding 30 there shows that the pairs keep their enrolment order.
  EXPECT_EQ(Le16(b, 42), 30u);
  // A second argument of 0 gives the plain file name, and 4 is added to the name as a suffix. The
  // content is the same.
  ASSERT_EQ(e.WriteEnrollmentTable(dir.path().c_str(), 4), 0);
  EXPECT_EQ(testsupport::readFileBytes(dir.file("QFXEnrollmentTable_4.bin")), b);
  EXPECT_EQ(e.WriteEnrollmentTable("", 1), -1);

  ASSERT_EQ(e.WriteDescriptorsTable(dir.path().c_str()), 0);
  const auto d = testsupport::readFileBytes(dir.file("QFXDescriptorsTable_100.bin"));
  // One 32-bit pair count for each of the 100 possible templates. Entry ids start at 1, so the
  // first value belongs to id 1.
  ASSERT_EQ(d.size(), 400u);
  EXPECT_EQ(Le32(d, 0), 3u);
  EXPECT_EQ(Le32(d, 4), 0u);
}

// The return values differ between the helpers: WriteBinFile, ApendBinFile and writeOneToNFeats
// answer 0 for success, while WriteToFile answers 1 for success and 0 for failure.
TEST(OneToNDebug, FileWriters) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f.bin");
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Updating a missing file is refused; an existing one is written at its start, not cut.
  EXPECT_EQ(ApendBinFile(path.c_str(), ten, 4), -1);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(WriteBinFile(path.c_str(), ten, 10), 0);
  const uint8_t two[2] = {0xAA, 0xBB};
  ASSERT_EQ(ApendBinFile(path.c_str(), two, 2), 0);
  EXPECT_EQ(testsupport::readFileBytes(path), (std::vector<uint8_t>{0xAA, 0xBB, 3, 4, 5, 6, 7, 8, 9, 10}));
  // ...and never through a link.
  const std::string link = dir.file("link.bin");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(ApendBinFile(link.c_str(), ten, 2), -1);
  EXPECT_EQ(testsupport::readFileBytes(path)[0], 0xAA);

  EXPECT_EQ(WriteToFile(dir.path().c_str(), "t.txt", "abc", 3), 1);
  EXPECT_EQ(testsupport::readFile(dir.file("t.txt")), "abc");
  EXPECT_EQ(WriteToFile("", "t.txt", "abc", 3), 0);
  EXPECT_EQ(WriteToFile(dir.file("none").c_str(), "t.txt", "abc", 3), 0);

  // Each pair becomes three 16-bit values: direction in degrees, x and y. Direction 64 gives 64 *
  // 360 / 256 = 90, and -1 is the byte 255, which gives 358, stored as 102 and 1.
  const MPairFeat p[2] = {{64, 0, 100, 200, 0}, {-1, 0, 3, 4, 0}};
  ASSERT_EQ(writeOneToNFeats(p, 2, dir.path().c_str(), "m.bin"), 0);
  EXPECT_EQ(testsupport::readFileBytes(dir.file("m.bin")),
            (std::vector<uint8_t>{90, 0, 100, 0, 200, 0, 102, 1, 3, 0, 4, 0}));  // 255 is 358 degrees
}

}  // namespace

}  // namespace READER_UNITY_ID
