// Record queries, metrics and the integrity check on both back ends: records by logical index
// and by user, their template output, group metrics and flags from the cache, the group list,
// the pairwise instance check and the dataset report, each from the files and from a loaded
// manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"

namespace READER_UNITY_ID {

namespace {

using idsearchtest::Bytes;
using idsearchtest::Finger;
using idsearchtest::Record;

// A file service that fails every call and counts them.
class DeadFileService : public IFileService {
 public:
  // The comma operator bumps the counter before the fixed answer is given, so a call is counted
  // even when its caller ignores the result.
  FILE* fopen(const char*, const char*) override { return ++calls, nullptr; }
  int fclose(FILE*) override { return ++calls, -1; }
  size_t fread(void*, size_t, size_t, FILE*) override { return ++calls, 0; }
  size_t fwrite(const void*, size_t, size_t, FILE*) override { return ++calls, 0; }
  int fseek(FILE*, long, int) override { return ++calls, -1; }
  int fflush(FILE*) override { return ++calls, -1; }
  long ftell(FILE*) override { return ++calls, -1; }
  int remove(const char*) override { return ++calls, -1; }
  int rmdir(const char*) override { return ++calls, -1; }
  int mkdir(const char*) override { return ++calls, 0; }
  uint64_t checkfreespace(const char*) override { return ++calls, 0; }
  // Stays at 0 as long as no file call reached this service, which is how a test shows that an
  // answer came from memory.
  int calls = 0;
};

// Fixture over both back ends. A helper call is served from the files until the matching global
// manager has the group loaded, so tests repeat their checks before and after SetGroupID on Own()
// or Tarnic().
class Query : public idmgrtest::MgrFixture {
 protected:
  // Runs even after a failed ASSERT. The hooks and the score table outlive a single test, so they
  // go back to their defaults here; otherwise a fake scorer or converter would still be in place
  // for the next test.
  void TearDown() override {
    IDMgrHelper::SetMatchScoreForTest(nullptr);
    TarnicIDMgrHelper::SetMatchScoreForTest(nullptr);
    TarnicIDMgrHelper::SetConvertForTest(nullptr);
    TarnicV2_SetScoreTransformTable(0);
    MgrFixture::TearDown();
  }
  // Creates the manager on first use and stores it in the global that the own helper consults. A
  // test that deletes it must also null the global, or the next call would return a dangling
  // reference.
  IDMgr& Own() {
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12N;
  }
  // The matcher back end has its own global, so one back end can have a group loaded while the
  // other still works from files.
  TarnicIDMgr& Tarnic() {
    if (g_p12NTarnic == nullptr) g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12NTarnic;
  }
  // Frees the directory slots without touching the tables.
  void FreeSlots(uint32_t group, const std::vector<uint32_t>& slots) {
    // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
    IDGroupFiles f;
    ASSERT_EQ(IDMgrHelper::OpenGroupFiles(group, 0, f), ID_OK);
    for (uint32_t s : slots) ASSERT_TRUE(f.directory->DeleteIndex(s));
  }
  // Reads one record straight from the table file, as a reference independent of the helpers. Slot
  // 2 with 3 instances of 512 bytes starts at 2 * 3 * 512 = 3072 and is 1536 bytes long. A file
  // too short for that gives an empty result, so callers check the size.
  Bytes StoredRecord(uint32_t group, uint32_t slot, uint32_t slotSize, uint32_t n, const char* table) const {
    const Bytes all = testsupport::readFileBytes(Set(group, table));
    const size_t at = size_t(slot) * n * slotSize;
    if (all.size() < at + size_t(n) * slotSize) return {};
    return Bytes(all.begin() + at, all.begin() + at + size_t(n) * slotSize);
  }
};

// Result of one lookup by logical index, gathered so that a test can compare status, identity and
// template bytes separately.
struct Listing {
  int32_t status;
  std::string user;
  int32_t finger;
  uint32_t instances;
  Bytes templates;
};

// The own helper's listing of a logical index through a buffer of instances x largest bytes,
// with a guard behind it that must stay untouched.
Listing OwnByIndex(uint32_t group, int16_t index, size_t bytes) {
  // The start values -5, 99 and 0xEE differ from what the tests expect, so an output the helper
  // did not write shows up as a mismatch. The buffer is 64 bytes longer than the size under test;
  // those bytes are the guard.
  Listing l{0, {}, -5, 99, Bytes(bytes + 64, 0xEE)};
  char id[32] = {};
  l.status = IDMgrHelper::GetUserByLogicalIndex(group, index, id, l.finger, l.instances, l.templates.data());
  l.user = id;
  for (size_t k = bytes; k < l.templates.size(); ++k) EXPECT_EQ(l.templates[k], 0xEE) << "written past at " << k;
  // Drops the guard, so callers can compare the whole buffer with another listing.
  l.templates.resize(bytes);
  return l;
}

// Logical indexes number the enrolled records, not the directory slots. With A and B freed, C in
// slot 2 becomes index 0, and its templates must still be read from slot 2 of the table.
TEST_F(Query, LogicalIndexCountsSlotsInUseAndTemplatesAreTheStoredSlots) {
  // Flags 9 keep 512 bytes a template; flags 1 a 2048-byte slot, the stored 512 bytes at its start.
  for (const uint32_t flags : {9u, 1u}) {
    SCOPED_TRACE(flags);
    const uint32_t g = flags;  // one group of each
    // Distance between templates in the output buffer. The table itself is read with 512-byte
    // slots under both flag values, so the two layouts differ for flags 1.
    const uint32_t stride = flags == 9 ? 512 : 2048;
    ASSERT_EQ(IDMgrHelper::CreateDB(g, 4, 2, 3, flags), ID_OK);
    const Bytes a = Finger(1000), b = Finger(1001), c = Finger(1002, 3, 4, 25);
    idsearchtest::Fill(g, {{"A", 1, {a, a, a}}, {"B", 1, {b, b, b}}, {"C", 2, {a, b, c}}});
    // Leaves slot 2 as the single enrolled record. The tables keep the bytes of A and B, so a
    // lookup that ignored the directory would return the wrong templates instead of failing.
    FreeSlots(g, {0, 1});
    const Bytes stored = StoredRecord(g, 2, 512, 3, "378Table.bin");
    ASSERT_EQ(stored.size(), 3u * 512);
    uint32_t n = 0, largest = 0;
    ASSERT_EQ(IDMgrHelper::GetNumberOfInstancesPerUserRecord(g, n, largest), ID_OK);
    ASSERT_EQ(n, 3u);
    ASSERT_EQ(largest, stride);

    // The first pass runs with no group loaded and so reads the files; the second loads the group
    // first. Both must give the same answers.
    for (const bool loaded : {false, true}) {
      SCOPED_TRACE(loaded);
      if (loaded) {
        ASSERT_EQ(Own().SetGroupID(g), ID_OK);
      }
      const Listing l = OwnByIndex(g, 0, size_t(n) * largest);
      ASSERT_EQ(l.status, ID_OK);
      EXPECT_EQ(l.user, "C");
      EXPECT_EQ(l.finger, 2);
      EXPECT_EQ(l.instances, 3u);
      // Instance i sits at i * stride: 512 stored bytes, then zeros up to the next one. As the
      // buffer began as 0xEE, the zeros must have been written by the helper. For a stride of 512
      // the second comparison is between two empty ranges.
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(l.templates.begin() + i * stride, l.templates.begin() + i * stride + 512),
                  Bytes(stored.begin() + i * 512, stored.begin() + (i + 1) * 512));
        EXPECT_EQ(Bytes(l.templates.begin() + i * stride + 512, l.templates.begin() + (i + 1) * stride),
                  Bytes(stride - 512, 0));
      }
      // One enrolled record: index 1 is past the end, a negative index names none.
      EXPECT_EQ(OwnByIndex(g, 1, size_t(n) * largest).status, ID_RECORD_NOT_FOUND);
      EXPECT_EQ(OwnByIndex(g, -1, size_t(n) * largest).status, ID_RECORD_NOT_FOUND);
      char id[32];
      int32_t finger = 0;
      // The index is valid here, so the null template buffer alone causes the refusal.
      EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(g, 0, id, finger, n, nullptr), ID_PARAMETER);

      uint32_t count = 0;
      Bytes out(size_t(n) * largest + 64, 0xEE);
      ASSERT_EQ(IDMgrHelper::GetTemplatesByUser(g, "C", 2, count, out.data()), ID_OK);
      EXPECT_EQ(count, 3u);
      // Lookup by user and lookup by index must agree byte for byte, padding included.
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n * largest), l.templates);
      EXPECT_EQ(Bytes(out.begin() + n * largest, out.end()), Bytes(64, 0xEE));
      // A was freed in the directory and so is gone, although its templates are still in the
      // table. C exists but under finger 2, so asking for finger 1 finds nothing either.
      EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(g, "A", 1, count, out.data()), ID_USER_NOT_ENROLLED);
      EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(g, "C", 1, count, out.data()), ID_USER_NOT_ENROLLED);
      EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(g, "C", 2, count, nullptr), ID_PARAMETER);
    }
    // The loaded manager's own listing of record headers.
    char id[32] = {};
    // The group is still loaded from the second pass above, which the calls on the manager itself
    // rely on.
    uint32_t finger = 0, instances = 0, records = 0;
    EXPECT_EQ(Own().GetUserHeaderByLogicalIndex(0, id, finger, instances), ID_OK);
    EXPECT_STREQ(id, "C");
    EXPECT_EQ(finger, 2u);
    EXPECT_EQ(instances, 3u);
    EXPECT_EQ(Own().GetUserHeaderByLogicalIndex(1, id, finger, instances), ID_RECORD_NOT_FOUND);
    EXPECT_EQ(Own().GetUserHeaderByLogicalIndex(-1, id, finger, instances), ID_RECORD_NOT_FOUND);
    EXPECT_EQ(Own().GetTotalNumberOfRecords(records), ID_OK);
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(Own().Flush(), ID_OK);
    // Dropping the manager makes the next flag value start from files again; Own() then builds a
    // new one.
    delete g_p12N;
    g_p12N = nullptr;
  }
}

// The steps build on one another: a failing read, a truncated table, a deleted table, and last a
// manager marked as loaded without data. Each later step leaves the group more damaged, so their
// order matters.
TEST_F(Query, TemplatesFromMissingTableOrUnreadableRecord) {
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, 1, 3, 9), ID_OK);
  const Bytes a = Finger(1000);
  idsearchtest::Fill(1, {{"A", 1, {a, a, a}}});
  Bytes out(3 * 512);
  uint32_t count = 0;
  int32_t finger = 0;
  char id[32];
  // A record that cannot be read.
  // The directory and the check values are read twice (for the lookup, then with the table).
  fs.failRead = fs.reads + 5;
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(1, "A", 1, count, out.data()), ID_INTERNAL);
  // The read counter keeps running, so the target is worked out afresh from its current value. The
  // first four reads of the call are the directory and check values, twice; the fifth is the
  // record.
  fs.failRead = fs.reads + 5;
  EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, 0, id, finger, count, out.data()), ID_INTERNAL);
  // Switches the injected failure off, so the errors below come from the state of the files.
  fs.failRead = 0;
  // A table cut short is a damaged group.
  {
    // Leaves 100 bytes where one record needs 3 * 512 = 1536. The enclosing block closes the
    // stream, so the bytes are on disk before the helper reads.
    std::ofstream cut(Set(1, "378Table.bin"), std::ios::binary | std::ios::trunc);
    cut.write(reinterpret_cast<const char*>(a.data()), 100);
  }
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(1, "A", 1, count, out.data()), ID_FILE);
  EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, 0, id, finger, count, out.data()), ID_FILE);
  // So is a missing one, whichever record is asked for.
  ASSERT_EQ(std::remove(Set(1, "378Table.bin").c_str()), 0);
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(1, "A", 1, count, out.data()), ID_FILE);
  EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, 0, id, finger, count, out.data()), ID_FILE);
  // User Z is not enrolled and index 1 is past the end, yet the answer is ID_FILE: the missing
  // table is reported ahead of a failed lookup.
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(1, "Z", 1, count, out.data()), ID_FILE);
  EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, 1, id, finger, count, out.data()), ID_FILE);
  // Group 2 was never created, which is a different answer from a group whose table is lost.
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(2, "A", 1, count, out.data()), ID_DB_DOESNT_EXIST);
  // A loaded group without its table answers 14.
  Own().SetLoadedGroupForTest(1);
  // Marking the group as loaded is enough to send the helper to the manager. It has no directory,
  // so the answer changes from ID_FILE to ID_NOT_INITIALIZED.
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(1, "A", 1, count, out.data()), ID_NOT_INITIALIZED);
  EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, 0, id, finger, count, out.data()), ID_NOT_INITIALIZED);
  EXPECT_EQ(IDMgrHelper::VerifyUserExists(1, "A", 1, false), ID_NOT_INITIALIZED);
}

// Leaves the output and its size unwritten, as a converter that fails at once would.
int32_t FailingConversion(const unsigned char*, uint32_t, unsigned char*, uint32_t*) { return ID_PARAMETER; }
// Fails from the second call on.
int g_conversions = 0;
// The first call goes through the real converter, so the failure comes after one good template.
// The counter must be set to 0 before each use.
int32_t FailSecond(const unsigned char* record, uint32_t length, unsigned char* ansi, uint32_t* size) {
  if (++g_conversions >= 2) return ID_PARAMETER;
  return TarnicIDMgrHelper::PropRecordToANSI378(record, length, ansi, size);
}

// The matcher back end stores its own record format and converts on output, so the expected bytes
// come from running the same converter on the source record rather than from the file.
TEST_F(Query, MatcherTemplatesAreTheConvertedRecordsAndAFailedConversionIs21) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(2);
  ASSERT_FALSE(users[1].slot.empty());
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(4, 4, 1, 3, 0x11), ID_OK);
  tarnictest::FillGroup(4, users);
  uint32_t n = 0, largest = 0;
  ASSERT_EQ(TarnicIDMgrHelper::GetNumberOfInstancesPerUserRecord(4, n, largest), ID_OK);
  ASSERT_EQ(n, 3u);
  ASSERT_EQ(largest, 2048u);
  Bytes expected(2048, 0);
  uint32_t size = 0;
  ASSERT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(users[1].slot.data(), uint32_t(users[1].slot.size()),
                                                   expected.data(), &size),
            ID_OK);
  // Makes sure the reference is a real template; an empty one would let the comparisons below pass
  // without proving anything.
  ASSERT_GT(size, 30u);
  // Clears whatever follows the converted size, so the comparison also demands that each 2048-byte
  // output slot is padded with zeros.
  std::fill(expected.begin() + size, expected.end(), 0);
  ASSERT_EQ(std::memcmp(expected.data(), "FMR", 3), 0);

  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    if (loaded) {
      ASSERT_EQ(Tarnic().SetGroupID(4), ID_OK);
    }
    Bytes out(3 * 2048 + 64, 0xEE);
    uint32_t count = 0;
    ASSERT_EQ(TarnicIDMgrHelper::GetTemplatesByUser(4, "user1", 2, count, out.data()), ID_OK);
    EXPECT_EQ(count, 3u);
    // The three instances of a user are copies of one record, so one reference serves for each
    // slot.
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(Bytes(out.begin() + 2048 * i, out.begin() + 2048 * (i + 1)), expected) << i;
    EXPECT_EQ(Bytes(out.begin() + 3 * 2048, out.end()), Bytes(64, 0xEE));
    char id[32] = {};
    int32_t finger = 0;
    // Overwrites the previous listing of the same user; without it, stale bytes could pass for
    // fresh output.
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(TarnicIDMgrHelper::GetUserByLogicalIndex(4, 1, id, finger, count, out.data()), ID_OK);
    EXPECT_STREQ(id, "user1");
    EXPECT_EQ(finger, 2);
    // Checks the third instance, at 2 * 2048 = 4096, which is right only if the helper advanced
    // through the whole record.
    EXPECT_EQ(Bytes(out.begin() + 4096, out.begin() + 6144), expected);

    // Every conversion failing, or only the second: 21 either way.
    TarnicIDMgrHelper::SetConvertForTest(FailingConversion);
    EXPECT_EQ(TarnicIDMgrHelper::GetTemplatesByUser(4, "user0", 2, count, out.data()), ID_INTERNAL);
    g_conversions = 0;
    TarnicIDMgrHelper::SetConvertForTest(FailSecond);
    EXPECT_EQ(TarnicIDMgrHelper::GetUserByLogicalIndex(4, 0, id, finger, count, out.data()), ID_INTERNAL);
    // Two calls for a record of three instances: the helper stops at the first failure and does
    // not convert the rest.
    EXPECT_EQ(g_conversions, 2);
    // The next pass begins with listings that must succeed, so the real converter has to be back
    // by then.
    TarnicIDMgrHelper::SetConvertForTest(nullptr);
  }
  // A missing record table is damage.
  delete g_p12NTarnic;
  // With the global null, the lookup below goes to the files and meets the deleted table.
  g_p12NTarnic = nullptr;
  ASSERT_EQ(std::remove(Set(4, "TarnicPropRecordTable.bin").c_str()), 0);
  Bytes out(3 * 2048);
  uint32_t count = 0;
  EXPECT_EQ(TarnicIDMgrHelper::GetTemplatesByUser(4, "user0", 2, count, out.data()), ID_FILE);
}

// One set of records goes into a group of each back end, and the same questions are asked of both,
// first from files and then from loaded managers. The expected values do not change between the
// passes.
TEST_F(Query, UserExistsAndMetricsFromFilesAndLoadedManager) {
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 5, 2, 3, 9), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(3, 6, 2, 2, 0x11), ID_OK);
  const Bytes a = Finger(1000);
  // X has two fingers and Y one, so the metrics must show 2 enrolled users but 3 enrolled records.
  const std::vector<Record> records{{"X", 1, {a, a, a}}, {"X", 2, {a, a, a}}, {"Y", 1, {a, a, a}}};
  idsearchtest::Fill(2, records);
  idsearchtest::Fill(3, records, true);
  struct Side {
    // The expected values follow the struct's order: group, users, fingers per user, instances per
    // finger, flags, enrolled users, enrolled records, reserved. For group 2 that is 2, 5, 2, 3,
    // 9, 2, 3 and 0xFFFFFFFF.
    uint32_t group;
    IDDBMetrics expected;
  } sides[] = {{2, {2, 5, 2, 3, 9, 2, 3, 0xFFFFFFFF}}, {3, {3, 6, 2, 2, 0x11, 2, 3, 0xFFFFFFFF}}};
  for (const bool loaded : {false, true}) {
    if (loaded) {
      ASSERT_EQ(Own().SetGroupID(2), ID_OK);
      ASSERT_EQ(Tarnic().SetGroupID(3), ID_OK);
    }
    for (const Side& s : sides) {
      SCOPED_TRACE(testing::Message() << "loaded " << loaded << " group " << s.group);
      const bool matcher = s.group == 3;
      // Sends the question to the back end that owns the group; the last argument makes the finger
      // irrelevant.
      auto exists = [&](const char* user, uint32_t finger, bool any) {
        return matcher ? TarnicIDMgrHelper::VerifyUserExists(s.group, user, finger, any)
                       : IDMgrHelper::VerifyUserExists(s.group, user, finger, any);
      };
      EXPECT_EQ(exists("X", 2, false), ID_USER_EXISTS);
      EXPECT_EQ(exists("Y", 2, false), ID_USER_NOT_ENROLLED);
      // Y has no finger 7, but with the last argument true any finger of the user will do.
      EXPECT_EQ(exists("Y", 7, true), ID_USER_EXISTS);
      EXPECT_EQ(exists("Z", 1, true), ID_USER_NOT_ENROLLED);
      // Finger ids are one byte in the directory: 257 is not finger 1.
      EXPECT_EQ(exists("Y", 257, false), ID_USER_NOT_ENROLLED);
      EXPECT_EQ(exists(nullptr, 1, true), ID_PARAMETER);
      IDDBMetrics m{};
      // The group id is the input field of the struct; the call fills in the others.
      m.nGroupID = s.group;
      ASSERT_EQ(matcher ? TarnicIDMgrHelper::GetDBMetrics(m) : IDMgrHelper::GetDBMetrics(m), ID_OK);
      // Compares the raw bytes, so the reserved field counts too. On a mismatch the fields are
      // printed, since memcmp does not tell which one differs.
      EXPECT_EQ(std::memcmp(&m, &s.expected, sizeof m), 0)
          << m.nUsers << " " << m.nFingersPerUser << " " << m.nInstancesPerFinger << " " << m.nFlags << " "
          << m.nEnrolledUsers << " " << m.nEnrolledRecords << " " << m.nReserved;
    }
    uint32_t records = 0;
    if (loaded) {
      EXPECT_EQ(Tarnic().GetTotalNumberOfRecords(records), ID_OK);
      EXPECT_EQ(records, 3u);
      EXPECT_EQ(Tarnic().Flush(), ID_OK);
    }
  }
  IDDBMetrics m{};
  m.nGroupID = 9;
  EXPECT_EQ(IDMgrHelper::GetDBMetrics(m), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(IDMgrHelper::VerifyUserExists(9, "X", 1, true), ID_DB_DOESNT_EXIST);
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, nullptr);
  m.nGroupID = 2;
  // Group 2 exists and was loaded above, so the missing file service is what decides the answer.
  EXPECT_EQ(IDMgrHelper::GetDBMetrics(m), ID_FS);
  EXPECT_EQ(IDMgrHelper::VerifyUserExists(2, "X", 1, true), ID_FS);
}

// A record enrolled from host memory must be visible to the very next lookup, with no reload
// between, whether the group is loaded or served from files.
TEST_F(Query, AHostStoredEnrolmentIsFoundAtOnce) {
  // Lays three copies of one template side by side, as the single buffer that EnrollTemplate takes
  // for 3 instances.
  auto slots = [](const Bytes& r) { return idmgrtest::Slots({r, r, r}); };
  const Bytes own = slots(Finger(1000));
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(1);
  const Bytes matcher = slots(users[0].probe);
  // The enrolment cross-check passes copies of one record.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  // Score of the probe against itself. The score table must be chosen before this, since the limit
  // below is derived from the result.
  int32_t self = 0;
  ASSERT_EQ(TarnicIDMgrHelper::GetMatchScore(users[0].probe.data(), uint32_t(users[0].probe.size()),
                                             users[0].probe.data(), uint32_t(users[0].probe.size()), self),
            ID_OK);
  // The current parameters are read first and one word is changed, so the others keep their
  // values.
  IDSecurityParameters security{};
  ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&security), ID_OK);
  // One below the self score, so identical copies pass whether the limit has to be reached or
  // exceeded.
  security.nWords[8] = uint32_t(self - 1);
  ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&security), ID_OK);
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, 1, 3, 9), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(2, 4, 1, 3, 0x11), ID_OK);
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  ASSERT_EQ(Tarnic().SetGroupID(2), ID_OK);
  // Into the loaded groups, then into the groups served from their files.
  for (const bool loaded : {true, false}) {
    SCOPED_TRACE(loaded);
    if (!loaded) {
      // Drops the managers and starts again on the same directory, so the groups are found on disk
      // but not loaded. The security parameters are set again because this pass enrols under the
      // same limit.
      idmgrtest::ResetAll();
      ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), 0);
      ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&security), ID_OK);
    }
    // H1 is already stored in the group from the first pass, so the second needs another name.
    const char* user = loaded ? "H1" : "H2";
    ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, own.data(), 3, 1, user, false), ID_OK);
    EXPECT_EQ(IDMgrHelper::VerifyUserExists(1, user, 1, false), ID_USER_EXISTS);
    ASSERT_EQ(TarnicIDMgrHelper::EnrollTemplate(2, matcher.data(), 3, 1, user, false), ID_OK);
    EXPECT_EQ(TarnicIDMgrHelper::VerifyUserExists(2, user, 1, false), ID_USER_EXISTS);
  }
}

// Both managers are built but never given a group. The two kinds of refusal differ: the header
// lookup says ID_NOT_INITIALIZED, the count and group id ID_DB_NOT_LOADED, while Flush with
// nothing to write succeeds.
TEST_F(Query, ManagersWithoutADirectory) {
  char id[32];
  uint32_t finger = 0, instances = 0, count = 0, group = 0;
  for (ILib1ToN* m : std::vector<ILib1ToN*>{&Own(), &Tarnic()}) {
    EXPECT_EQ(m->GetUserHeaderByLogicalIndex(0, id, finger, instances), ID_NOT_INITIALIZED);
    EXPECT_EQ(m->GetTotalNumberOfRecords(count), ID_DB_NOT_LOADED);
    EXPECT_EQ(m->GetCurrentlyLoadedGroupID(group), ID_DB_NOT_LOADED);
    EXPECT_EQ(m->Flush(), ID_OK);
  }
}

TEST_F(Query, FlagsAndInstancesComeFromTheCacheWithoutAFile) {
  // The groups are created while the real service is in place; the dead one comes in afterwards,
  // so what follows can rest only on what was remembered at creation.
  ASSERT_EQ(IDMgrHelper::CreateDB(5, 3, 2, 3, 12), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(6, 3, 1, 2, 0x15), ID_OK);
  DeadFileService dead;
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &dead);
  TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &dead);
  struct Case {
    uint32_t group, flags, instances, largest;
  } cases[] = {{5, 12, 3, 512}, {6, 0x15, 2, 2048}};
  for (const Case& c : cases) {
    // Each group is asked about through both helpers, whichever one created it, which shows that
    // they share the cache.
    for (const bool matcher : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.group << " " << matcher);
      uint32_t flags = 0, instances = 0, largest = 0;
      EXPECT_EQ(matcher ? TarnicIDMgrHelper::GetDBFlags(c.group, flags) : IDMgrHelper::GetDBFlags(c.group, flags),
                ID_OK);
      EXPECT_EQ(flags, c.flags);
      EXPECT_EQ(matcher ? TarnicIDMgrHelper::GetNumberOfInstancesPerUserRecord(c.group, instances, largest)
                        : IDMgrHelper::GetNumberOfInstancesPerUserRecord(c.group, instances, largest),
                ID_OK);
      EXPECT_EQ(instances, c.instances);
      EXPECT_EQ(largest, c.largest);
    }
  }
  uint32_t flags = 0, instances = 0, largest = 0;
  // An unknown group is also settled from the cache, so the call count below stays 0.
  EXPECT_EQ(IDMgrHelper::GetDBFlags(7, flags), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(IDMgrHelper::GetNumberOfInstancesPerUserRecord(7, instances, largest), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(dead.calls, 0);
  // A loaded group answers from its manager, 14 while it has no directory.
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
  TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
  Own().SetLoadedGroupForTest(5);
  EXPECT_EQ(IDMgrHelper::GetDBFlags(5, flags), ID_NOT_INITIALIZED);
  EXPECT_EQ(IDMgrHelper::GetNumberOfInstancesPerUserRecord(5, instances, largest), ID_NOT_INITIALIZED);
  EXPECT_EQ(TarnicIDMgrHelper::GetDBFlags(5, flags), ID_OK);  // not the matcher manager's group
  // Takes the loaded mark away again, so the calls after it are no longer sent to a manager
  // without a directory.
  Own().SetLoadedGroupForTest(-1);
  ASSERT_EQ(IDMgrHelper::DeleteDB(5), ID_OK);
  EXPECT_EQ(IDMgrHelper::GetDBFlags(5, flags), ID_DB_DOESNT_EXIST);
  // Deleted through the own helper, yet gone for the matcher helper too, as both look at one
  // cache.
  EXPECT_EQ(TarnicIDMgrHelper::GetNumberOfInstancesPerUserRecord(5, instances, largest), ID_DB_DOESNT_EXIST);
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, nullptr);
  // Group 6 still exists; without a file service the helper refuses before it looks the group up.
  EXPECT_EQ(IDMgrHelper::GetDBFlags(6, flags), ID_FS);
}

// The list is an array of pointers ended by a null pointer, and the caller gives it back through
// ReleaseGroupDBMetricRecords.
TEST_F(Query, GroupListAndCountFromTheCache) {
  IDDBMetrics** empty = IDMgrHelper::GetActiveGroupsDBMetrics();
  ASSERT_NE(empty, nullptr);
  // With no groups the list is still a real array holding just the end mark, so it has to be
  // released like any other.
  EXPECT_EQ(empty[0], nullptr);
  EXPECT_EQ(IDMgrHelper::ReleaseGroupDBMetricRecords(empty), ID_OK);
  // Starts at 7 so that the expected 0 must have been written by the call.
  int32_t count = 7;
  EXPECT_EQ(TarnicIDMgrHelper::GetTotalNumberOfGroups(count), ID_OK);
  EXPECT_EQ(count, 0);

  ASSERT_EQ(IDMgrHelper::CreateDB(8, 3, 2, 3, 9), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(4, 5, 1, 2, 0x11), ID_OK);
  idsearchtest::Fill(8, {{"X", 1, std::vector<Bytes>(3, Finger(1000))}});
  for (const bool matcher : {false, true}) {
    SCOPED_TRACE(matcher);
    IDDBMetrics** list =
        matcher ? TarnicIDMgrHelper::GetActiveGroupsDBMetrics() : IDMgrHelper::GetActiveGroupsDBMetrics();
    ASSERT_NE(list, nullptr);
    // Group 8 comes before group 4, the order of creation and not of number. The enrolled counts
    // are 0xFFFFFFFF even for group 8, which holds a record: the list does not count enrolments,
    // unlike GetDBMetrics.
    const IDDBMetrics expected[2] = {{8, 3, 2, 3, 9, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                                     {4, 5, 1, 2, 0x11, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
    for (int k = 0; k < 2; ++k) {
      ASSERT_NE(list[k], nullptr);
      EXPECT_EQ(std::memcmp(list[k], &expected[k], sizeof expected[k]), 0) << k;
    }
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(matcher ? TarnicIDMgrHelper::ReleaseGroupDBMetricRecords(list)
                      : IDMgrHelper::ReleaseGroupDBMetricRecords(list),
              ID_OK);
    EXPECT_EQ(matcher ? TarnicIDMgrHelper::GetTotalNumberOfGroups(count) : IDMgrHelper::GetTotalNumberOfGroups(count),
              ID_OK);
    EXPECT_EQ(count, 2);
  }
  EXPECT_EQ(IDMgrHelper::ReleaseGroupDBMetricRecords(nullptr), ID_PARAMETER);
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, nullptr);
  // A null result means failure and differs from the list for no groups, which is not null.
  EXPECT_EQ(IDMgrHelper::GetActiveGroupsDBMetrics(), nullptr);
  // The same null argument gave ID_PARAMETER above; the check for a file service comes first.
  EXPECT_EQ(IDMgrHelper::ReleaseGroupDBMetricRecords(nullptr), ID_FS);
  EXPECT_EQ(IDMgrHelper::GetTotalNumberOfGroups(count), ID_FS);
  // On failure the count is set to -1, so the 2 from before does not survive.
  EXPECT_EQ(count, -1);
  // A list given back after the file service went is still freed (the leak checker sees it).
  IDDBMetrics** late = TarnicIDMgrHelper::GetActiveGroupsDBMetrics();
  // The own helper has lost its service but the matcher helper has not, so a list can still be
  // obtained here.
  ASSERT_NE(late, nullptr);
  TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, nullptr);
  EXPECT_EQ(TarnicIDMgrHelper::ReleaseGroupDBMetricRecords(late), ID_FS);
}

// Scores by the first byte of the pair's first instance: a[0] x 1000; 0xFF fails.
int g_scoreCalls = 0;
// Ignores the second instance, so the score tells which instance led the pair. On failure the
// score is left untouched.
int32_t PairScore(const unsigned char* a, uint32_t, const unsigned char*, uint32_t, int32_t& score) {
  ++g_scoreCalls;
  if (a[0] == 0xFF) return ID_PARAMETER;
  score = a[0] * 1000;
  return ID_OK;
}

// The call counts pin down the walk: neighbours are compared, first with second, then second with
// third, until a score falls below 20000 or a comparison fails.
TEST_F(Query, InstanceRecordAnswersTheFirstPairBelow20000) {
  auto list = [](std::vector<uint8_t> heads) {
    IDInstanceList l;
    for (uint8_t h : heads) l.push_back(Bytes(512, h));
    return l;
  };
  // For heads 25, 15, 0 the first pair scores 25000 and passes, the second scores 15000 and is
  // returned after 2 calls. If no pair is below the limit the answer is 0xFFFFFFFF. A count of 5
  // on a list of 2 yields one comparison, so the list's length bounds the walk; a failed
  // comparison gives 0.
  struct Case {
    const char* name;
    IDInstanceList instances;
    uint32_t count, expected;
    int calls;
  } cases[] = {
      {"25000 then 15000", list({25, 15, 0}), 3, 15000, 2},
      {"15000 first", list({15, 25, 0}), 3, 15000, 1},
      {"20000 is not below", list({20, 20, 0}), 3, 0xFFFFFFFF, 2},
      {"one instance", list({1}), 1, 0xFFFFFFFF, 0},
      {"count beyond the list", list({25, 0}), 5, 0xFFFFFFFF, 1},
      {"a failed comparison", list({0xFF, 30}), 2, 0, 1},
  };
  for (const bool matcher : {false, true}) {
    IDMgrHelper::SetMatchScoreForTest(PairScore);
    TarnicIDMgrHelper::SetMatchScoreForTest(PairScore);
    for (const Case& c : cases) {
      g_scoreCalls = 0;
      const uint32_t got = matcher ? TarnicIDMgrHelper::VerifyInstanceRecord(c.instances, c.count)
                                   : IDMgrHelper::VerifyInstanceRecord(c.instances, c.count);
      EXPECT_EQ(got, c.expected) << c.name << " matcher " << matcher;
      EXPECT_EQ(g_scoreCalls, c.calls) << c.name;
    }
  }
}

// The return value tells whether the dataset could be examined, not whether it is sound: groups
// with errors still return true, and the findings go to standard output.
TEST_F(Query, AnalyzeDatasetReportsCorruptionAndMatchErrors) {
  const Bytes a = Finger(1000), b = Finger(1001);
  Bytes broken = a;
  // The template is spoiled before it is stored, so the report names a corrupt template, unlike
  // the later case where the stored bytes change after enrolment.
  broken[0] = 'X';
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, 1, 3, 9), ID_OK);
  idsearchtest::Fill(1, {{"A", 1, {a, broken, a}}});
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 4, 1, 3, 9), ID_OK);
  idsearchtest::Fill(2, {{"A", 1, {a, a, a}}, {"B", 1, {b, b, b}}});

  // The numbers match the shape given to CreateDB: 3 instances, 1 finger, 4 users. Groups compared
  // with this text must keep that shape.
  const std::string header = "\n *** Header Info *\nm_DBHdr->nDirectoryVersion:\t1\nm_DBHdr->nInstancesPerFinger:\t3"
                             "\nm_DBHdr->nFingersPerUser:\t1\nm_DBHdr->nUsers:\t\t4\n\n";
  // Capturing must start before the call and end with GetCapturedStdout, one pair for each report.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IDMgrHelper::AnalyzeDataset(1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            header + "\n *** Template Corruption, record 3\n *** Template Match Status:  1 errors found.");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IDMgrHelper::AnalyzeDataset(2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), header + "\n *** Template Match Status:  0 errors found.");

  // A record with a mismatched pair and a corrupt instance is one error, numbered by the
  // instances examined so far.
  ASSERT_EQ(IDMgrHelper::CreateDB(3, 4, 1, 3, 9), ID_OK);
  // Record A accounts for 3 instances and B for 3 more, hence record 6 in the report although B is
  // the second record.
  idsearchtest::Fill(3, {{"A", 1, {a, a, a}}, {"B", 1, {b, a, broken}}});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IDMgrHelper::AnalyzeDataset(3));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            header + "\n *** Template Corruption, record 6\n *** Template Match Status:  1 errors found.");

  // A record that fails its check value (a byte of its second instance changed) is one error.
  ASSERT_EQ(IDMgrHelper::CreateDB(5, 4, 1, 3, 9), ID_OK);
  idsearchtest::Fill(5, {{"A", 1, {a, a, a}}, {"B", 1, {b, b, b}}});
  Bytes table = testsupport::readFileBytes(Set(5, "378Table.bin"));
  // Skips record A (3 * 512) and B's first instance (512), then goes 40 bytes in: offset 2088. The
  // stored check value stays as it was and no longer matches. No corruption line is expected, just
  // the count.
  table[3 * 512 + 512 + 40] ^= 0x01;
  idtest::WriteFile(Set(5, "378Table.bin"), table);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IDMgrHelper::AnalyzeDataset(5));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), header + "\n *** Template Match Status:  1 errors found.");

  // Groups that cannot be read, and matcher groups, which keep no 378 table.
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(4, 4, 1, 3, 0x11), ID_OK);
  EXPECT_FALSE(TarnicIDMgrHelper::AnalyzeDataset(4));
  EXPECT_FALSE(IDMgrHelper::AnalyzeDataset(9));
  ASSERT_EQ(std::remove(Set(2, "378Table.bin").c_str()), 0);
  // This group gave a full report above, so the deleted table alone turns the result to false.
  EXPECT_FALSE(IDMgrHelper::AnalyzeDataset(2));
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, nullptr);
  EXPECT_FALSE(IDMgrHelper::AnalyzeDataset(1));
}

// The index is a signed 16-bit number, so it covers 0 to 32767. The users in slots 32768 and 32769
// lie beyond it and can be found by id alone.
TEST_F(Query, LogicalIndexReachesOnly32768RecordsWhileEveryRecordIsReachableById) {
  // A verification-only group of 32,770 one-finger users, every slot enrolled.
  constexpr uint32_t kUsers = 32770;
  // Creates the group's files and registers it; the directory and check values are then replaced
  // on disk with a full set.
  ASSERT_EQ(IDMgrHelper::CreateDB(1, kUsers, 1, 1, 4), ID_OK);
  Bytes dir(kIDDirectoryHdrSize + size_t(kIDUserIDHdrSize) * kUsers);
  // The header repeats the shape passed to CreateDB: one instance, one finger, kUsers users and
  // flags 4.
  idfile::Write(dir.data(), dir.size(), IDDirectoryHdr{1, 1, 1, kUsers, 4, 2048, 2008});
  for (uint32_t i = 0; i < kUsers; ++i) {
    // Zeroed first, so the bytes after the name are defined; the check value below covers the
    // whole slot.
    IDUserIDHdr slot{};
    // The name carries the slot number, so a lookup result shows directly which slot was reached.
    std::snprintf(slot.szUserID, sizeof slot.szUserID, "u%u", i);
    slot.bActive = 1;
    slot.nFinger = 1;
    idfile::Write(dir.data() + kIDDirectoryHdrSize + size_t(kIDUserIDHdrSize) * i, kIDUserIDHdrSize, slot);
  }
  idtest::WriteFile(Set(1, "Dir.bin"), dir);
  // The slots' check values as enrolment would have written them.
  Bytes checks = testsupport::readFileBytes(Set(1, "RecordCheck.bin"));
  // One entry for each slot after the header. This also keeps the writes in the loop below inside
  // the buffer.
  ASSERT_EQ(checks.size(), IDRecordChecks::kHeaderSize + size_t(IDRecordChecks::kEntrySize) * kUsers);
  for (uint32_t i = 0; i < kUsers; ++i)
    QN::ByteWriter(checks.data(), checks.size())
        .Le32At(IDRecordChecks::kHeaderSize + size_t(IDRecordChecks::kEntrySize) * i,
                IDRecordChecks::Crc(&dir[kIDDirectoryHdrSize + size_t(kIDUserIDHdrSize) * i], kIDUserIDHdrSize));
  idtest::WriteFile(Set(1, "RecordCheck.bin"), checks);
  Bytes out(2048);
  char id[32] = {};
  int32_t finger = 0;
  uint32_t count = 0;
  ASSERT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, INT16_MAX, id, finger, count, out.data()), ID_OK);
  // With every slot in use, logical index and slot number coincide, so index 32767 is u32767.
  EXPECT_STREQ(id, "u32767");
  EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, INT16_MIN, id, finger, count, out.data()), ID_RECORD_NOT_FOUND);
  // u32769 sits in the last slot, so the search by id has to run through the whole directory.
  EXPECT_EQ(IDMgrHelper::VerifyUserExists(1, "u32769", 1, false), ID_USER_EXISTS);
  EXPECT_EQ(IDMgrHelper::GetTemplatesByUser(1, "u32769", 1, count, out.data()), ID_OK);
}

}  // namespace

}  // namespace READER_UNITY_ID
