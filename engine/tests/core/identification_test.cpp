// The identification side of the engine: the 1:N interface and its exports, the template
// adapter, the manager's start-up and group operations, and the identification commands on
// stream 1000.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/IdentificationCommands.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorOneToN.h"
#include "engine/core/TAdapter.h"
#include "engine/identification/ILib1ToN.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/FileServiceWin32.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/annexb2_views.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Ids for QueryInterface, AddRef and Release, which compare the full 24 bytes. This one leads to
// an IQuintorProc whose object is a QuintorProcINT16; the one below leads to the 1:N database
// interface.
const unsigned char kProcId[24] = {0xDE, 0x79, 0x8E, 0xDB, 0, 0, 0, 0, 0xD8, 0x16, 0x13, 0x48,
                                   0x97, 0x61, 0xF3, 0x38, 0x76, 0xF2, 0xCC, 0x06, 0, 0, 0, 0};
const unsigned char kOneToNId[24] = {0x41, 0xF1, 0xC3, 0x45, 0, 0, 0, 0, 0x52, 0x48, 0x45, 0x4A,
                                     0xA0, 0x6F, 0x05, 0x5D, 0xCB, 0x90, 0x9A, 0x87, 0, 0, 0, 0};

// The library is looked for beside the test binary, so the two have to be put in the same folder.
// readlink writes no terminator; reading one byte less than the zeroed buffer leaves room for it.
std::string LibraryPath() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "";
  std::string lib(self);
  return lib.substr(0, lib.rfind('/')) + "/libquintor.so";
}

Bytes_t AnnexB2() { return ReadBytes(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr")); }

// The Annex B.2 record cut to its first view with n minutiae.
Bytes_t WithMinutiae(uint32_t n) {
  // Offsets in the record: a 26-byte record header, a 4-byte view header whose last byte (29) is
  // the minutia count, then 6 bytes a minutia. n must not exceed the 27 minutiae of the first
  // view, or the copy runs on into the bytes behind them.
  const Bytes_t b = AnnexB2();
  Bytes_t r(b.begin(), b.begin() + 30);
  r[24] = 1;  // one view
  r[29] = static_cast<unsigned char>(n);
  r.insert(r.end(), b.begin() + 30, b.begin() + 30 + 6 * n);
  r.push_back(0);
  r.push_back(0);  // no extended data
  // The total length is stored high byte first, unlike the little-endian words of the protocol.
  // With n = 7 the record has 30 + 42 + 2 = 74 bytes, so byte 8 is 0 and byte 9 is 0x4A.
  r[8] = static_cast<unsigned char>(r.size() >> 8);
  r[9] = static_cast<unsigned char>(r.size());
  return r;
}

// Appends v low byte first, whatever the host's byte order: 343 (0x157) becomes 57 01 00 00.
void Put(Bytes_t& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The header is 12 bytes: magic, code at 2, argument at 6, payload length at 8. Replies use the
// same layout, which is why the tests read payloads from offset 12 and expect 14 bytes for an
// empty reply (12 plus the two closing zeros). An argument of -1 travels as FF FF.
Bytes_t Packet(uint32_t code, int16_t argument, const Bytes_t& payload) {
  Bytes_t p = {0x0D, 0x56};
  Put(p, code);
  p.push_back(static_cast<unsigned char>(argument));
  p.push_back(static_cast<unsigned char>(static_cast<uint16_t>(argument) >> 8));
  Put(p, static_cast<uint32_t>(payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  p.push_back(0);
  p.push_back(0);
  return p;
}

// A 44-byte record: group at 0, id at 4, finger at 36, instances at 40. An id of 32 or more
// characters is cut to 32 and leaves no terminating zero, which RefusedChallengesPostNothing uses
// on purpose.
Bytes_t UserRecord(uint32_t group, const std::string& id, uint32_t finger, uint32_t instances) {
  Bytes_t r;
  Put(r, group);
  Bytes_t name(32, 0);
  std::memcpy(name.data(), id.data(), id.size() < 32 ? id.size() : 32);
  r.insert(r.end(), name.begin(), name.end());
  Put(r, finger);
  Put(r, instances);
  return r;
}

// Eight words, 32 bytes; the last three are sent as zero.
Bytes_t InitRecord(uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags) {
  Bytes_t r;
  for (uint32_t v : {group, users, fingers, instances, flags, 0u, 0u, 0u}) Put(r, v);
  return r;
}

// Templates travel in fixed slots of 2048 bytes, zero-filled behind the template. Anything longer
// would be cut here without notice.
Bytes_t Slot(const Bytes_t& t) {
  Bytes_t s(t);
  s.resize(2048, 0);
  return s;
}

Bytes_t Word(uint32_t v) {
  Bytes_t b;
  Put(b, v);
  return b;
}

// A reply carries its status where the challenge carried its argument, so a reply that echoes the
// argument reads as that status.
uint16_t Status(const Bytes_t& reply) { return U16(reply, 6); }

// ---- the 1:N interface and its exports

TEST(OneToNExports, SharedLibraryListsTheThreeEntryPoints) {
  // Lists the dynamic symbols the library itself defines. The names searched for below include the
  // leading " T " and the line end, so a C++-mangled name or a longer one with the same beginning
  // does not count as a match.
  FILE* nm = popen(("nm -D --defined-only " + LibraryPath()).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::string all;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) all += line;
  pclose(nm);
  for (const char* name : {" T QueryInterface\n", " T AddRef\n", " T Release\n"})
    EXPECT_NE(all.find(name), std::string::npos) << name;
}

TEST(OneToNExports, IdsCountsAndLifetime) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(QueryInterface(kProcId, &a), 1);
  // A void pointer has to be cast back to the interface type it was made from before dynamic_cast
  // can look at the real object.
  EXPECT_NE(dynamic_cast<QuintorProcINT16*>(static_cast<IQuintorProc*>(a)), nullptr);
  // Asking for the interface does not raise the count: after these two queries one AddRef and one
  // Release are enough to destroy the object. Both queries give the same object.
  ASSERT_EQ(QueryInterface(kOneToNId, &a), 1);
  ASSERT_EQ(QueryInterface(kOneToNId, &b), 1);
  EXPECT_EQ(a, b);
  // Every byte counts, the trailing zeros included.
  for (const unsigned char* known : {kProcId, kOneToNId}) {
    unsigned char id[24];
    std::memcpy(id, known, 24);
    id[23] = 1;
    // The out pointer starts at a known address rather than null, so that a refused query which
    // wrote anything, even null, would be noticed.
    void* untouched = &id;
    EXPECT_EQ(QueryInterface(id, &untouched), 0);
    EXPECT_EQ(untouched, &id);
    // Release answers 0 for an unknown id and also when it has just destroyed the object, so a 0
    // from it does not tell the two apart. For AddRef 0 means refused and 1 means done; it is not
    // the count.
    EXPECT_EQ(AddRef(id), 0);
    EXPECT_EQ(Release(id), 0);
  }
  EXPECT_EQ(AddRef(kOneToNId), 1);
  EXPECT_EQ(Release(kOneToNId), 0);  // destroyed
  void* c = nullptr;
  ASSERT_EQ(QueryInterface(kOneToNId, &c), 1);
  EXPECT_NE(c, nullptr);
  // At count 0 the count wraps: 1, nothing destroyed. Kept as the interface defines it.
  EXPECT_EQ(Release(kOneToNId), 1);
  void* d = nullptr;
  ASSERT_EQ(QueryInterface(kOneToNId, &d), 1);
  EXPECT_EQ(c, d);
  // Back to 0 from the wrapped maximum destroys it.
  EXPECT_EQ(AddRef(kOneToNId), 1);
  EXPECT_EQ(AddRef(kOneToNId), 1);
  EXPECT_EQ(Release(kOneToNId), 0);
  EXPECT_EQ(AddRef(kProcId), 1);
  EXPECT_EQ(Release(kProcId), 0);
}

TEST(OneToN, LoadedGroupEntriesWithoutAGroupAndInit) {
  // The loaded group is shared by every database object in the process, so it is cleared at both
  // ends of the test to keep other tests from seeing it.
  ILib1ToN::ResetForTest();
  QuintorOneToN one, other;
  ASSERT_TRUE(one.Destroy());
  uint32_t u = 0;
  int32_t s = 0;
  char id[32] = {};
  IDMatchCandidate c[1];
  IDMatchCandidate* lists[3] = {};
  uint32_t n1 = 1, n2 = 0, n3 = 0;
  // With no group loaded each of these calls answers 21. The null templates and lists passed to
  // some of them are therefore not reached.
  EXPECT_EQ(one.SetGroupID(1), 21);
  EXPECT_EQ(one.GetCurrentlyLoadedGroupID(u), 21);
  EXPECT_EQ(one.Identify(nullptr, 0, c, n1), 21);
  EXPECT_EQ(one.IdentifyInternal(nullptr, 0, &lists[0], &lists[1], &lists[2], n1, n2, n3), 21);
  EXPECT_EQ(one.GetUserHeaderByLogicalIndex(0, id, u, u), 21);
  EXPECT_EQ(one.GetTotalNumberOfRecords(u), 21);
  EXPECT_EQ(one.Flush(), 21);
  (void)s;
  FileServiceWin32 files;
  testsupport::TempDir root;
  // The file service and the root folder are set first, since Init looks for the group's files
  // through them. Init fails for group 7 and succeeds for group 1 after CreateDB has made it.
  ASSERT_EQ(one.SetFileService(_K600_SENSOR_TYPE::Quenby, &files), 0);
  ASSERT_EQ(one.SetRootPath(root.path().c_str()), 0);
  EXPECT_FALSE(one.Init(_K600_SENSOR_TYPE::Quenby, &files, 7));  // no such group
  ASSERT_EQ(one.CreateDB(1, 10, 1, 3, 9), 0);
  ASSERT_EQ(one.CreateDB(2, 10, 1, 3, 9), 0);
  ASSERT_TRUE(one.Init(_K600_SENSOR_TYPE::Quenby, &files, 1));
  ASSERT_EQ(one.SetGroupID(1), 0);
  // A loaded group stays, whatever id Init gets; every object sees it.
  EXPECT_TRUE(other.Init(_K600_SENSOR_TYPE::Quenby, &files, 2));
  ASSERT_EQ(other.GetCurrentlyLoadedGroupID(u), 0);
  EXPECT_EQ(u, 1u);
  // Destroying through the second object lets the shared group go, so the first object's Flush is
  // back to 21.
  EXPECT_TRUE(other.Destroy());
  EXPECT_EQ(one.Flush(), 21);
  ILib1ToN::ResetForTest();
}

// ---- template adapter

TEST(TemplateAdapter, ModesAndLimits) {
  const Bytes_t b2 = AnnexB2();
  ASSERT_EQ(b2.size(), 343u);
  TAdapter adapter;
  unsigned char* out = nullptr;
  uint32_t n = 0;
  // In ANSI mode the template comes back byte for byte. The adapter supplies the buffer through
  // out, and the test does not free it.
  ASSERT_TRUE(adapter.ConvertFrom378(kTemplateAnsi378, b2.data(), 343, &out, &n));
  EXPECT_EQ(Bytes_t(out, out + n), b2);
  ASSERT_TRUE(adapter.AdaptTo378(kTemplateAnsi378, b2.data(), 343, &out, &n));
  ASSERT_TRUE(adapter.ConvertFrom378(kTemplateIsoNormal, b2.data(), 343, &out, &n));
  // The ISO form is copied because the next call takes it as input while it overwrites out and n
  // with its own result.
  const Bytes_t iso(out, out + n);
  ASSERT_TRUE(adapter.AdaptTo378(kTemplateIsoNormal, iso.data(), n, &out, &n));
  EXPECT_EQ(Bytes_t(out, out + 3), Bytes_t({'F', 'M', 'R'}));
  // One byte above the 2048-byte limit, the size of a template slot.
  const Bytes_t big(2049, 0);
  EXPECT_FALSE(adapter.ConvertFrom378(kTemplateAnsi378, big.data(), 2049, &out, &n));
  for (uint32_t mode : {kTemplateNone, kTemplateProp}) {
    EXPECT_FALSE(adapter.ConvertFrom378(mode, b2.data(), 343, &out, &n));
    EXPECT_FALSE(adapter.AdaptTo378(mode, b2.data(), 343, &out, &n));
  }
  const Bytes_t junk(64, 0x5A);
  EXPECT_FALSE(adapter.AdaptTo378(kTemplateAnsi378, junk.data(), 64, &out, &n));
}

// ---- translation

TEST(IdentificationTranslation, BothTables) {
  // Indexed by the database's status. The first table gives the parameter of an operation's final
  // status, the second the status of a direct reply. Status 16 becomes 27 in one and 156 in the
  // other, the numbers GroupsFromCreationToDeletion meets for a group that does not exist.
  // Statuses 9 and 10 stay distinct as 20 and 21 in the first but are both 0 in the second.
  const uint32_t error[28] = {0,  16, 17, 18, 36, 34, 35, 19, 37, 20, 21, 22, 23, 24,
                              25, 26, 27, 28, 29, 30, 31, 32, 33, 2,  38, 32, 32, 40};
  const uint32_t atomic[28] = {0,   132, 132, 161, 159, 132, 132, 158, 132, 0,   0,   132, 132, 132,
                               132, 149, 156, 132, 147, 132, 132, 132, 132, 157, 160, 132, 132, 132};
  for (int32_t s = 0; s < 28; ++s) {
    EXPECT_EQ(IdentificationMgr::MarshalError(s), error[s]) << s;
    EXPECT_EQ(IdentificationMgr::MarshalAtomicError(s), atomic[s]) << s;
  }
  // Unknown statuses are failures, never STATUS_OK.
  for (int32_t s : {28, 99}) {
    EXPECT_EQ(IdentificationMgr::MarshalError(s), 32u);
    EXPECT_EQ(IdentificationMgr::MarshalAtomicError(s), 132u);
  }
}

// ---- the engine with its identification database

struct Calls {
  // Names of the recorded calls in the order they came in. DeleteDB and EnrollTemplate are not
  // listed here; enrolments go to enrolled instead.
  std::vector<std::string> names;
  IFileService* files = nullptr;
  _K600_SENSOR_TYPE sensor = _K600_SENSOR_TYPE::None;
  std::string root;
  IDConfigParameters config{};
  IDParameters parameters{};
  // Makes SetRootPath answer 13 without setting anything, to break the start-up at its second
  // step.
  bool failRoot = false;
  // Any value but 0 is returned by DeleteDB in place of deleting, so the group stays.
  int32_t deleteAnswer = 0;
  // One entry an enrolment: template count, finger, user id and whether it came from a capture, as
  // in "3,2,alice,false".
  std::vector<std::string> enrolled;
};
Calls g_Calls;

// Each override notes its call and then passes it to the real database, so the engine works on
// true files while the tests read the order and the arguments. The two answers set in g_Calls
// replace the real call when they are in use.
class RecordingOneToN : public QuintorOneToN {
 public:
  int32_t SetFileService(_K600_SENSOR_TYPE sensor, IFileService* files) override {
    g_Calls.names.push_back("SetFileService");
    g_Calls.sensor = sensor;
    g_Calls.files = files;
    return QuintorOneToN::SetFileService(sensor, files);
  }
  int32_t SetRootPath(const char* folder) override {
    g_Calls.names.push_back("SetRootPath");
    g_Calls.root = folder;
    return g_Calls.failRoot ? 13 : QuintorOneToN::SetRootPath(folder);
  }
  int32_t SetNotifier(IIDEventNotify* n, void* p) override {
    g_Calls.names.push_back("SetNotifier");
    return QuintorOneToN::SetNotifier(n, p);
  }
  int32_t SetConfigParameters(IDConfigParameters* p) override {
    g_Calls.names.push_back("SetConfigParameters");
    // The words are copied before the call is passed on, so the record holds what the manager
    // handed over.
    g_Calls.config = *p;
    return QuintorOneToN::SetConfigParameters(p);
  }
  int32_t SetIDParameters(_K600_SENSOR_TYPE s, IDParameters* p) override {
    g_Calls.names.push_back("SetIDParameters");
    g_Calls.parameters = *p;
    return QuintorOneToN::SetIDParameters(s, p);
  }
  int32_t CreateDB(uint32_t g, uint32_t u, uint32_t f, uint32_t i, uint32_t flags) override {
    g_Calls.names.push_back("CreateDB");
    return QuintorOneToN::CreateDB(g, u, f, i, flags);
  }
  int32_t ReleaseMemForStaticFuncs() override {
    g_Calls.names.push_back("ReleaseMemForStaticFuncs");
    return QuintorOneToN::ReleaseMemForStaticFuncs();
  }
  bool Destroy() override {
    g_Calls.names.push_back("Destroy");
    return QuintorOneToN::Destroy();
  }
  int32_t DeleteDB(uint32_t g) override {
    return g_Calls.deleteAnswer != 0 ? g_Calls.deleteAnswer : QuintorOneToN::DeleteDB(g);
  }
  int32_t EnrollTemplate(uint32_t g, const unsigned char* t, uint32_t n, uint32_t finger,
                         const char* id, bool fromCapture) override {
    g_Calls.enrolled.push_back(std::to_string(n) + "," + std::to_string(finger) + "," + id + "," +
                               (fromCapture ? "true" : "false"));
    return QuintorOneToN::EnrollTemplate(g, t, n, finger, id, fromCapture);
  }
};

IQuintorOneToN* MakeRecording() { return new RecordingOneToN; }

class IdentificationEngine : public ::testing::Test {
 protected:
  // The recording factory has to be in place before Start, because the manager makes its database
  // during the engine's start-up. A fresh Calls drops names and forced answers left by the test
  // before.
  void SetUp() override {
    ILib1ToN::ResetForTest();
    g_Calls = Calls{};
    IdentificationMgr::SetOneToNFactoryForTest(MakeRecording);
  }
  void TearDown() override {
    // Shutdown comes first: the manager still calls ReleaseMemForStaticFuncs and Destroy on the
    // recording database as it ends. Then the factory goes back to its default and the shared
    // loaded group is cleared.
    engine.Shutdown();
    IdentificationMgr::SetOneToNFactoryForTest(nullptr);
    ILib1ToN::ResetForTest();
  }
  // Starts the engine with its database in the test's temporary folder. extra is inserted inside
  // the IDConfig element, so a test can add a setting such as MaxUserFingersPerIdentifyDB.
  int Start(const std::string& extra = "") {
    engine.assets.config =
        "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General><IDConfig>"
        "<IDDBLocation>" + engine.dir.path() + "</IDDBLocation>" + extra +
        "</IDConfig></YDConfigSettings>";
    engine.assets.configSize = static_cast<uint32_t>(engine.assets.config.size());
    const int rc = engine.Start("Quenby");
    if (rc == 0) {
      // The macro thread has initialised the manager once the last step was asked.
      testsupport::waitUntil([] { return g_Calls.names.size() >= 5 || g_Calls.failRoot; }, 10000);
    }
    return rc;
  }
  // Posts a macro challenge and waits for the operation to end; the final status words.
  Bytes_t Run(uint32_t code, const Bytes_t& payload, int16_t argument = 0) {
    // The first reply only says the operation was posted. Code 139 is then polled until the mode
    // word at offset 16 is no longer 1, in progress. A full status reply has 30 bytes, of which 12
    // to 27 are command, mode, parameter and acquisition status. After a timeout the last status
    // is returned as it is, so the comparison with Op fails.
    const Bytes_t reply = engine.Transact(Packet(code, argument, payload));
    EXPECT_EQ(reply.size(), 14u);
    Bytes_t status;
    testsupport::waitUntil(
        [&] {
          status = engine.Transact(Packet(139, 0, {}));
          return status.size() >= 30 && U32(status, 16) != 1;
        },
        10000);
    return status.size() >= 30 ? Bytes_t(status.begin() + 12, status.begin() + 28) : Bytes_t{};
  }
  // Builds the 16 bytes Run returns. Mode is 3 for an operation that succeeded and 2 for one that
  // failed, with the error in parameter.
  static Bytes_t Op(uint32_t code, uint32_t mode, uint32_t parameter, uint32_t acq) {
    Bytes_t b;
    for (uint32_t v : {code, mode, parameter, acq}) Put(b, v);
    return b;
  }
  EngineFixture engine;
};

TEST_F(IdentificationEngine, InitializeHandsTheDatabaseItsSetUpInOrder) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(g_Calls.names, (std::vector<std::string>{"SetFileService", "SetRootPath", "SetNotifier",
                                                     "SetConfigParameters", "SetIDParameters"}));
  EXPECT_EQ(g_Calls.sensor, _K600_SENSOR_TYPE::Quenby);
  EXPECT_NE(dynamic_cast<FileServiceWin32*>(g_Calls.files), nullptr);
  EXPECT_EQ(g_Calls.root, engine.dir.path());
  // The start-up file names only the timeout and the folder, so these are the values the engine
  // uses when the file is silent: 1000 in the first word, and flags of 24 (0x18) at level 0.
  EXPECT_EQ(g_Calls.config.nWords[0], 1000u);
  EXPECT_EQ(g_Calls.config.nWords[1] | g_Calls.config.nWords[2] | g_Calls.config.nWords[3], 0u);
  const uint32_t expected[5] = {0, 24, 0, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_Calls.parameters.nWords[i], expected[i]) << i;
  // The parameters read back as the device file set them.
  const Bytes_t reply = engine.Transact(Packet(126, 0, {}));
  ASSERT_EQ(reply.size(), 34u);
  EXPECT_EQ(Bytes_t(reply.begin() + 12, reply.begin() + 32),
            Hex("00 00 00 00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  Bytes_t set;
  // Level 4 with flags 0x118, which is the 24 from start-up plus 0x100.
  for (uint32_t v : {4u, 0x118u, 0u, 0u, 0u}) Put(set, v);
  EXPECT_EQ(Status(engine.Transact(Packet(127, 0, set))), 0);
  const Bytes_t back = engine.Transact(Packet(126, 0, {}));
  ASSERT_EQ(back.size(), 34u);
  EXPECT_EQ(Bytes_t(back.begin() + 12, back.begin() + 32), set);
}

TEST_F(IdentificationEngine, AFailingStepGivesElevenAndStops) {
  g_Calls.failRoot = true;
  // Start still returns 0: a database that fails to start up does not stop the engine from
  // starting.
  ASSERT_EQ(Start(), 0);
  testsupport::waitUntil([] { return g_Calls.names.size() >= 2; }, 10000);
  // Give the macro thread a transaction's time; nothing follows the failed step.
  engine.Transact(Packet(139, 0, {}));
  EXPECT_EQ(g_Calls.names, (std::vector<std::string>{"SetFileService", "SetRootPath"}));
  // The macro thread is idle: the same start-up, asked again, gives 11.
  EXPECT_EQ(SensorInstance::GetInstance()->GetIdentificationMgr()->Initialize(), 11);
}

TEST_F(IdentificationEngine, TheManagerReleasesTheDatabaseWhenItEnds) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Run(112, InitRecord(1, 10, 1, 3, 1)), Op(112, 3, 0, 0));
  ASSERT_EQ(Run(113, Word(1)), Op(113, 3, 0, 0));
  // Cleared so that the list holds just the calls of the shutdown.
  g_Calls.names.clear();
  engine.Shutdown();
  EXPECT_EQ(g_Calls.names, (std::vector<std::string>{"ReleaseMemForStaticFuncs", "Destroy"}));
  // The loaded group went with it.
  QuintorOneToN db;
  uint32_t group = 0;
  EXPECT_EQ(db.GetCurrentlyLoadedGroupID(group), 21);
}

TEST_F(IdentificationEngine, AStartUpAgainLetsTheLoadedGroupGo) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Run(112, InitRecord(1, 10, 1, 3, 1)), Op(112, 3, 0, 0));
  ASSERT_EQ(Run(113, Word(1)), Op(113, 3, 0, 0));
  g_Calls.names.clear();
  IdentificationMgr* mgr = SensorInstance::GetInstance()->GetIdentificationMgr();
  EXPECT_EQ(mgr->Initialize(), 0);
  // The group goes before the root is set again, and the engine knows it.
  ASSERT_GE(g_Calls.names.size(), 3u);
  // Without a loaded group there is no Destroy between these two steps, as the start-up order in
  // the first test of this fixture shows.
  EXPECT_EQ(std::vector<std::string>(g_Calls.names.begin(), g_Calls.names.begin() + 3),
            (std::vector<std::string>{"SetFileService", "Destroy", "SetRootPath"}));
  QuintorOneToN db;
  uint32_t group = 0;
  EXPECT_EQ(db.GetCurrentlyLoadedGroupID(group), 21);
  _JZ50_DB_METRICS metrics{};
  EXPECT_EQ(mgr->GetDBMetrics(&metrics, true), uint32_t(GEN_ERROR_DB_NOT_LOADED));
}

TEST_F(IdentificationEngine, GroupsFromCreationToDeletion) {
  ASSERT_EQ(Start(), 0);
  const Bytes_t create = Packet(112, 0, InitRecord(1, 100, 1, 3, 1));
  // Spelled out in bytes to pin the helpers to the wire format: 0x70 is code 112, 0x20 the 32
  // payload bytes, 0x64 the 100 users.
  ASSERT_EQ(create, Hex("0D 56 70 00 00 00 00 00 20 00 00 00 01 00 00 00 64 00 00 00 01 00 00 00 "
                        "03 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(engine.Transact(create), Hex("0D 56 70 00 00 00 00 00 00 00 00 00 00 00"));
  Bytes_t status;
  testsupport::waitUntil(
      [&] {
        status = engine.Transact(Packet(139, 0, {}));
        return status.size() >= 30 && U32(status, 16) != 1;
      },
      10000);
  ASSERT_EQ(status.size(), 30u);
  EXPECT_EQ(Bytes_t(status.begin() + 12, status.begin() + 28),
            Hex("70 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00"));
  QuintorOneToN db;
  uint32_t flags = 0;
  ASSERT_EQ(db.GetDBFlags(1, flags), 0);
  // The group was asked for with flags 1 and is stored with 9, so 8 has been added on the way. The
  // metrics read below report 1 again.
  EXPECT_EQ(flags, 9u);
  Bytes_t ask;
  Put(ask, 1);
  // The payload is a metrics record of seven words with the group in the first. Argument 0 asks
  // for the group named there, argument 1 for the loaded one; once the group is deleted they fail
  // differently, with 156 and 155.
  ask.resize(28, 0);
  const Bytes_t metrics = engine.Transact(Packet(122, 0, ask));
  ASSERT_EQ(metrics.size(), 42u);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(U32(metrics, 12 + 4 * i), (std::vector<uint32_t>{1, 100, 1, 3, 1, 0, 0})[i]) << i;
  // A group that exists.
  EXPECT_EQ(Run(112, InitRecord(1, 100, 1, 3, 1)), Op(112, 2, 17, 0));
  // Selection.
  EXPECT_EQ(Run(113, Word(9)), Op(113, 2, 27, 99));
  EXPECT_EQ(Run(113, Word(1)), Op(113, 3, 0, 0));
  ASSERT_EQ(engine.Transact(Packet(122, 1, ask)).size(), 42u);  // status: the argument
  // Deleting the loaded group unloads it first.
  EXPECT_EQ(Run(120, Word(1)), Op(120, 3, 0, 0));
  EXPECT_EQ(Status(engine.Transact(Packet(122, 1, ask))), 155);
  EXPECT_EQ(Status(engine.Transact(Packet(122, 0, ask))), 156);
  // A refused deletion is reported, not assumed done.
  EXPECT_EQ(Run(112, InitRecord(2, 10, 1, 3, 1)), Op(112, 3, 0, 0));
  // The database's 25 is translated to 32 by the table in BothTables.
  g_Calls.deleteAnswer = 25;
  EXPECT_EQ(Run(120, Word(2)), Op(120, 2, 32, 0));
}

TEST_F(IdentificationEngine, CreateChecksBeforeTheDatabase) {
  ASSERT_EQ(Start(), 0);
  struct Case {
    uint32_t users, fingers, instances, flags;
    uint32_t error;  // 0: reaches the database
  };
  // Error 16 is a group too large: by default 4000 user fingers pass and 4001 do not, and 4000 x
  // 37 = 148,000 templates pass while 4000 x 38 = 152,000 do not. 65536 x 65536 is 2^32, which
  // would be 0 in 32 bits and look small. Error 22 is a bad combination: two instances, 0x4
  // together with 0x1, 0x10 without 0x1, no users or no flags.
  const Case cases[] = {
      {4000, 1, 3, 0x1, 0},      {4001, 1, 3, 0x1, 16},     {65536, 65536, 3, 0x1, 16},
      {4000, 1, 37, 0x11, 0},    {4000, 1, 38, 0x11, 16},   {10, 1, 2, 0x1, 22},
      {10, 1, 3, 0x5, 22},       {10, 1, 3, 0x15, 22},      {10, 1, 3, 0x10, 22},
      {0, 1, 3, 0x1, 22},        {10, 1, 3, 0, 22},
  };
  // Each row gets a new group id, so none can fail because its group exists already.
  uint32_t group = 10;
  for (const Case& c : cases) {
    const size_t before = g_Calls.names.size();
    const Bytes_t end = Run(112, InitRecord(group++, c.users, c.fingers, c.instances, c.flags));
    if (c.error == 0) {
      EXPECT_EQ(end, Op(112, 3, 0, 0)) << c.users << " " << c.instances;
      EXPECT_EQ(g_Calls.names.size(), before + 1);
    } else {
      // A refusal by these checks ends with acquisition status 99 and leaves the call list as it
      // was. A refusal by the database itself, such as a group that exists, ends with 0.
      EXPECT_EQ(end, Op(112, 2, c.error, 99)) << c.users << " " << c.instances;
      EXPECT_EQ(g_Calls.names.size(), before);
    }
  }
}

TEST_F(IdentificationEngine, CreateTakesTheDeviceFilesIdentifyLimit) {
  // The file raises the user-finger limit to 60,000, so the number of templates decides: 50,000 x
  // 3 = 150,000 is accepted and 50,001 x 3 = 150,003 is refused although its fingers are within
  // the limit.
  ASSERT_EQ(Start("<MaxUserFingersPerIdentifyDB>60000</MaxUserFingersPerIdentifyDB>"), 0);
  EXPECT_EQ(Run(112, InitRecord(1, 50000, 1, 3, 1)), Op(112, 3, 0, 0));
  EXPECT_EQ(Run(112, InitRecord(2, 50001, 1, 3, 1)), Op(112, 2, 16, 99));
}

TEST_F(IdentificationEngine, CreateReportsProgress) {
  ASSERT_EQ(Start(), 0);
  // The manager is the notifier; progress shows in the status while the database works.
  std::vector<std::vector<uint32_t>> progress;
  IdentificationMgr* manager = SensorInstance::GetInstance()->GetIdentificationMgr();
  // Puts the manager into a running operation by hand, so the notifications have a status to
  // update. The command, the mode and the 99 set here must survive each one; just the parameter
  // follows the percentage.
  manager->UpdateSystemStatus(112, OP_IN_PROGRESS, 0, ACQ_BUSY, false);
  for (uint32_t p : {15u, 30u, 60u, 80u, 100u}) {
    manager->NotifyStatus(1, p, nullptr);
    _K600_OP_STATUS s{};
    manager->GetSystemStatus(s);
    progress.push_back({s.eMacroCommand, s.nMode, s.nParameter, s.eAcqStatus});
  }
  for (size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i], (std::vector<uint32_t>{112, 1, (std::vector<uint32_t>{15, 30, 60, 80, 100})[i], 99}));
  // Ends the operation begun by hand, so the engine is not left busy for the shutdown.
  manager->UpdateSystemStatus(112, OP_COMPLETE, 0, ACQ_DONE, true);
}

TEST_F(IdentificationEngine, SystemMetrics) {
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(engine.Transact(Packet(125, 0, {})), Hex("0D 56 7D 00 00 00 00 00 00 00 00 00 00 00"));
  for (uint32_t g : {1u, 2u, 3u}) ASSERT_EQ(Run(112, InitRecord(g, 10, 1, 3, 1)), Op(112, 3, 0, 0));
  const Bytes_t reply = engine.Transact(Packet(125, 0, {}));
  ASSERT_EQ(reply.size(), 98u);
  // The status is the number of groups, not an error. The payload holds one 28-byte record a
  // group, 3 x 28 = 84, and the last check reads the group id of the third.
  EXPECT_EQ(Status(reply), 3);
  EXPECT_EQ(U32(reply, 8), 84u);
  EXPECT_EQ(U32(reply, 12 + 28 * 2), 3u);
}

TEST_F(IdentificationEngine, UserRecords) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Run(112, InitRecord(1, 100, 1, 3, 1)), Op(112, 3, 0, 0));
  ASSERT_EQ(Run(113, Word(1)), Op(113, 3, 0, 0));
  const Bytes_t b2 = AnnexB2();
  Bytes_t set = UserRecord(1, "alice", 2, 3);
  for (int i = 0; i < 3; ++i) {
    const Bytes_t s = Slot(b2);
    set.insert(set.end(), s.begin(), s.end());
  }
  ASSERT_EQ(Status(engine.Transact(Packet(117, 0, set))), 0);
  ASSERT_EQ(g_Calls.enrolled, (std::vector<std::string>{"3,2,alice,false"}));
  // Argument -1 looks the user up by the id and finger in the record; an argument of 0, used
  // further down, is an index and the id stays empty. The reply is 12 + 44 + 3 x 2048 + 2 = 6202
  // bytes.
  const Bytes_t record = engine.Transact(Packet(116, -1, UserRecord(1, "alice", 2, 0)));
  ASSERT_EQ(record.size(), 6202u);
  EXPECT_EQ(Bytes_t(record.begin() + 12, record.begin() + 56), UserRecord(1, "alice", 2, 3));
  // The own back end keeps each instance cut to its first view.
  const Bytes_t stored = Slot(testsupport::annexB2View(0));
  for (int i = 0; i < 3; ++i) {
    // Slots start behind the 12-byte header and the 44-byte user record.
    const size_t at = 56 + 2048 * size_t(i);
    EXPECT_EQ(Bytes_t(record.begin() + at, record.begin() + at + 2048), stored) << i;
  }
  const Bytes_t byIndex = engine.Transact(Packet(116, 0, UserRecord(1, "", 0, 0)));
  ASSERT_EQ(byIndex.size(), 6202u);
  EXPECT_EQ(Bytes_t(byIndex.begin() + 12, byIndex.begin() + 56), UserRecord(1, "alice", 2, 3));
  const Bytes_t header = engine.Transact(Packet(163, 0, {}));
  ASSERT_EQ(header.size(), 58u);
  // The header names the user, finger and instances; no group is asked for.
  EXPECT_EQ(Bytes_t(header.begin() + 12, header.begin() + 56), UserRecord(0, "alice", 2, 3));
  // Slots that do not make good templates.
  Bytes_t seven = UserRecord(1, "bob", 1, 1);
  const Bytes_t s7 = Slot(WithMinutiae(7));
  seven.insert(seven.end(), s7.begin(), s7.end());
  // A well-formed template with too few minutiae gives 134, bytes that are no template give 148.
  // Neither reaches EnrollTemplate, so the count below is still 1.
  EXPECT_EQ(Status(engine.Transact(Packet(117, 0, seven))), 134);
  Bytes_t junk = UserRecord(1, "bob", 1, 1);
  junk.resize(44 + 2048, 0x5A);
  EXPECT_EQ(Status(engine.Transact(Packet(117, 0, junk))), 148);
  EXPECT_EQ(g_Calls.enrolled.size(), 1u);
  // Deleting one finger of the working group unloads it.
  Bytes_t ask(28, 0);
  ask[0] = 1;
  ASSERT_EQ(engine.Transact(Packet(122, 1, ask)).size(), 42u);  // status: the argument
  EXPECT_EQ(Status(engine.Transact(Packet(124, 0, UserRecord(1, "alice", 2, 0)))), 0);
  EXPECT_EQ(Status(engine.Transact(Packet(122, 1, ask))), 155);
  EXPECT_EQ(Status(engine.Transact(Packet(163, 0, {}))), 132);
}

TEST_F(IdentificationEngine, ResultAndPerCaptureData) {
  ASSERT_EQ(Start(), 0);
  SensorInstance* instance = SensorInstance::GetInstance();
  _JZ50_ID_RESULT* result = instance->GetDataMgr()->GetIDResult();
  result->eLastStatus = 20;
  // Six bytes take the terminating zero along.
  std::memcpy(result->szUserID, "carol", 6);
  result->nFinger = 4;
  result->nIDScore = 321;
  Bytes_t reply = engine.Transact(Packet(123, 0, {}));
  ASSERT_EQ(reply.size(), 82u);
  EXPECT_EQ(U32(reply, 12), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[16])), "carol");
  EXPECT_EQ(U32(reply, 48), 4u);
  EXPECT_EQ(U32(reply, 52), 321u);
  instance->GetDataMgr()->ClearIDResult();
  // A cleared result is 68 bytes (0x44): status 255, the id "-1", then 34 zeros for the other 30
  // id bytes and the finger, then seven words of -1.
  Bytes_t cleared = Hex("0D 56 7B 00 00 00 00 00 44 00 00 00 FF 00 00 00 2D 31");
  cleared.resize(cleared.size() + 34, 0);
  cleared.resize(cleared.size() + 28, 0xFF);
  cleared.push_back(0);
  cleared.push_back(0);
  EXPECT_EQ(engine.Transact(Packet(123, 0, {})), cleared);
  EXPECT_EQ(Status(engine.Transact(Packet(92, 0, Word(33)))), 168);
  // 33 is a known capture type with nothing captured yet, 168; 7 is not a capture type, 134.
  EXPECT_EQ(Status(engine.Transact(Packet(92, 0, Word(7)))), 134);
  EXPECT_EQ(Status(engine.Transact(Packet(90, 0, Word(33)))), 168);
  EXPECT_EQ(Status(engine.Transact(Packet(161, 0, {}))), 135);
}

TEST_F(IdentificationEngine, CaptureAndMatchCodesReachTheirFlows) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Run(112, InitRecord(1, 100, 1, 3, 1)), Op(112, 3, 0, 0));
  // Refused by the flows before any capture: a group that does not exist, no working group.
  EXPECT_EQ(Run(118, UserRecord(9, "alice", 2, 3)), Op(118, 2, 27, 99));
  // Group 1 exists but was not selected with code 113, and creating it does not select it.
  EXPECT_EQ(Run(121, {}), Op(121, 2, 28, 99));
}

// ---- posting, with a recording thread in the macro thread's place

class IdentificationPosting : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread must be running before the first challenge, since the posted message is delivered
    // to it.
    ASSERT_TRUE(line.initialized());
    ASSERT_NE(macro.StartThread(), nullptr);
    ASSERT_TRUE(macro.WaitThreadStarted(10000));
  }
  // The one message the challenge posted.
  std::pair<uint32_t, Bytes_t> Posted(const Bytes_t& challenge, int16_t argument) {
    // Counts first and then waits for one more, as the message arrives on another thread after the
    // reply. The reply's status must echo the argument. If nothing arrives, the result is code 0
    // with no payload.
    const size_t before = macro.Received().size();
    const Bytes_t reply = line.Transact(challenge);
    EXPECT_EQ(reply.size(), 14u);
    EXPECT_EQ(Status(reply), static_cast<uint16_t>(argument)) << ToHex(reply);
    testsupport::waitUntil([&] { return macro.Received().size() > before; }, 10000);
    // Posting made the operation busy; end it as the macro thread would.
    line.instance()->GetIdentificationMgr()->UpdateSystemStatus(0, OP_COMPLETE, 0, ACQ_DONE, true);
    const auto all = macro.Received();
    if (all.size() <= before) return {0, {}};
    return {all.back().first, Bytes_t(all.back().second.begin(), all.back().second.end())};
  }
  LineFixture line;
  // Declared after line because it uses line's provider; members are destroyed in reverse order,
  // so the thread goes first.
  simboard::RecordingThread macro{&line.provider, ThreadType::MacroCommand};
};

TEST_F(IdentificationPosting, PayloadsAsTheOperationsTakeThem) {
  auto p = Posted(Packet(115, 0, UserRecord(1, "alice", 2, 0)), 0);
  EXPECT_EQ(p.first, 115u);
  ASSERT_EQ(p.second.size(), 44u);
  // With argument 0 the finger sent is replaced by 0xFFFFFFFF before posting; with argument 1 the
  // 2 is kept.
  EXPECT_EQ(U32(p.second, 36), 0xFFFFFFFFu);
  p = Posted(Packet(115, 1, UserRecord(1, "alice", 2, 0)), 1);
  EXPECT_EQ(U32(p.second, 36), 2u);
  EXPECT_EQ(Posted(Packet(118, 0, UserRecord(1, "alice", 2, 3)), 0).second, UserRecord(1, "alice", 2, 3));
  EXPECT_TRUE(Posted(Packet(121, 0, {}), 0).second.empty());
  EXPECT_EQ(Posted(Packet(112, 0, InitRecord(5, 6, 7, 8, 9)), 0).second, InitRecord(5, 6, 7, 8, 9));
  EXPECT_EQ(Posted(Packet(113, 0, Word(4)), 0).second, Word(4));
  EXPECT_EQ(Posted(Packet(120, 0, Word(4)), 0).second, Word(4));
  const Bytes_t b2 = AnnexB2();
  Bytes_t block = Word(343);
  block.insert(block.end(), b2.begin(), b2.end());
  p = Posted(Packet(119, 0, block), 0);
  // The length word in front of the template is dropped; the operation takes the length from the
  // message.
  EXPECT_EQ(p.second, b2);
  Bytes_t verify = UserRecord(1, "alice", 2, 0);
  verify.insert(verify.end(), block.begin(), block.end());
  p = Posted(Packet(160, 1, verify), 1);
  // Here the length word stays, at 44 behind the user record, and must agree with the bytes that
  // follow it.
  EXPECT_EQ(p.second.size(), 48u + U32(p.second, 44));
  EXPECT_EQ(U32(p.second, 36), 2u);
  Bytes_t many = Word(2);
  Put(many, 343);
  // The second template is five bytes that could not be converted. It is posted all the same,
  // because for this code conversion is left to the operation.
  Put(many, 5);
  many.insert(many.end(), b2.begin(), b2.end());
  for (unsigned char c : {1, 2, 3, 4, 5}) many.push_back(c);
  p = Posted(Packet(164, 0, many), 0);
  EXPECT_EQ(p.second, many);  // unconverted
  p = Posted(Packet(154, 0, block), 0);
  EXPECT_EQ(p.first, 154u);
  EXPECT_EQ(p.second, b2);
}

TEST_F(IdentificationPosting, RefusedChallengesPostNothing) {
  // The refusal has code 224 (0xE0) in place of the one sent, with status 0, so the code is what
  // shows it.
  const Bytes_t unrecognised = Hex("0D 56 E0 00 00 00 00 00 00 00 00 00 00 00");
  // A template length above 2048.
  Bytes_t big = Word(2049);
  // The stated 2049 bytes are really there, so the length limit alone is what refuses it.
  big.resize(4 + 2049, 0);
  EXPECT_EQ(line.Transact(Packet(119, 0, big)), unrecognised);
  // Lying lengths and counts, measured in 64 bits against the bytes received.
  Bytes_t wraps = UserRecord(1, "alice", 2, 2097152);
  wraps.resize(44 + 4096, 0);
  EXPECT_EQ(line.Transact(Packet(117, 0, wraps)), unrecognised);
  Bytes_t manyN = Word(1u << 30);
  manyN.resize(64, 0);
  EXPECT_EQ(line.Transact(Packet(164, 0, manyN)), unrecognised);
  Bytes_t longer = UserRecord(1, "alice", 2, 0);
  // States 400 bytes and brings 343.
  Put(longer, 400);
  longer.resize(longer.size() + 343, 0);
  EXPECT_EQ(line.Transact(Packet(160, 0, longer)), unrecognised);
  // One byte short of a user record.
  EXPECT_EQ(line.Transact(Packet(115, 0, Bytes_t(43, 0))), unrecognised);
  // A template that does not convert.
  Bytes_t junk = Word(64);
  junk.resize(68, 0x5A);
  EXPECT_EQ(Status(line.Transact(Packet(119, 0, junk))), 148);
  // User ids without a terminator in their 32 bytes.
  Bytes_t noZero = UserRecord(1, std::string(32, 'x'), 2, 1);
  for (uint32_t code : {115u, 118u, 124u, 116u}) EXPECT_EQ(Status(line.Transact(Packet(code, 1, noZero))), 134) << code;
  Bytes_t setNoZero = noZero;
  setNoZero.resize(44 + 2048, 0);
  EXPECT_EQ(Status(line.Transact(Packet(117, 0, setNoZero))), 134);
  Bytes_t verifyNoZero = noZero;
  Put(verifyNoZero, 343);
  const Bytes_t b2 = AnnexB2();
  verifyNoZero.insert(verifyNoZero.end(), b2.begin(), b2.end());
  EXPECT_EQ(Status(line.Transact(Packet(160, 0, verifyNoZero))), 134);
  EXPECT_TRUE(macro.Received().empty());
}

TEST_F(IdentificationPosting, BusyRefusesAllButThePerCaptureCodes) {
  // The recording thread takes this message but does not run it, so the engine stays busy for the
  // rest of the test.
  ASSERT_EQ(line.Transact(Packet(112, 0, InitRecord(1, 100, 1, 3, 1))).size(), 14u);
  // Code 224 again, this time with status 152 (0x98), which tells busy from an unrecognised
  // challenge.
  const Bytes_t busy = Hex("0D 56 E0 00 00 00 98 00 00 00 00 00 00 00");
  const Bytes_t b2 = AnnexB2();
  Bytes_t block = Word(343);
  block.insert(block.end(), b2.begin(), b2.end());
  Bytes_t verify = UserRecord(1, "a", 1, 0);
  verify.insert(verify.end(), block.begin(), block.end());
  Bytes_t many = Word(1);
  Put(many, 343);
  many.insert(many.end(), b2.begin(), b2.end());
  const std::vector<std::pair<uint32_t, Bytes_t>> all = {
      {112, InitRecord(1, 100, 1, 3, 1)}, {113, Word(1)}, {115, UserRecord(1, "a", 1, 0)},
      {116, UserRecord(1, "a", 1, 0)}, {117, UserRecord(1, "a", 1, 0)}, {118, UserRecord(1, "a", 1, 0)},
      {119, block}, {120, Word(1)}, {121, {}}, {122, Bytes_t(28, 0)}, {123, {}},
      {124, UserRecord(1, "a", 1, 0)}, {125, {}}, {126, {}}, {127, Bytes_t(20, 0)}, {154, block},
      {160, verify}, {161, {}}, {163, {}}, {164, many}};
  for (const auto& c : all) EXPECT_EQ(line.Transact(Packet(c.first, 0, c.second)), busy) << c.first;
  // 168 comes from the command itself finding no capture, so it got past the busy check; the log
  // entry confirms that it ran.
  EXPECT_EQ(Status(line.Transact(Packet(92, 0, Word(33)))), 168);
  EXPECT_TRUE(line.provider.logger.Has("ID_Get_Spoof_Score Start"));
  // Just the create that made the engine busy; no refused challenge was posted.
  EXPECT_EQ(macro.Received().size(), 1u);
}

// ---- host side

TEST(IdentificationHostSide, VerifyManyRefusesBadSets) {
  Macro_ID_Verify_Many cmd;
  const Bytes_t t(10, 1), big(5001, 1);
  // The 31 entries point to the same ten bytes. A set needs 1 to 30 templates, and one of 5001
  // bytes is refused by its size even when it is alone. The accepted set totals 30 x 10 = 300
  // bytes.
  std::vector<const unsigned char*> ptrs(31, t.data());
  std::vector<uint32_t> lengths(31, 10);
  EXPECT_FALSE(cmd.SetTemplates(ptrs.data(), lengths.data(), 0));
  EXPECT_FALSE(cmd.SetTemplates(ptrs.data(), lengths.data(), 31));
  const unsigned char* one[1] = {big.data()};
  const uint32_t oneLength[1] = {5001};
  EXPECT_FALSE(cmd.SetTemplates(one, oneLength, 1));
  ASSERT_TRUE(cmd.SetTemplates(ptrs.data(), lengths.data(), 30));
  EXPECT_EQ(cmd.GetTotalBytes(), 300u);
}

}  // namespace

}  // namespace READER_UNITY_ID
