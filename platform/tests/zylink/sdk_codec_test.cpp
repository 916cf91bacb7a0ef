// Each K600 call's challenge byte for byte, the decoding of its reply, and replies the real
// engine never sends (error replies, foreign codes, lengths that lie), against a scripted
// engine library. The real engine's answers are in sdk_engine_test.cpp.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/zylink/K600.h"
#include "platform/zylink/ZylinkTestHooks.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

// Spaces between pairs are skipped, so "0D 56" and "0D56" both give 0D, 56. The loop needs two
// characters left, so a lone last digit is dropped without notice.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The record's raw memory, padding included, so comparing two results compares every byte. T must
// be trivially copyable, as the bytes are taken by memcpy.
template <typename T>
Bytes BytesOf(const T& r) {
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Least significant byte first, whatever the host's order: 2049 (0x0801) gives 01 08 00 00.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A packet: magic, code, argument or status, payload length, payload, trailer.
Bytes Packet(uint32_t code, uint16_t arg, const Bytes& payload) {
  // The length counts the payload alone, not the 12 bytes before it or the two zero bytes after
  // it. Packet(71, 4, {}) is therefore 14 bytes: 0D 56, 47 00 00 00, 04 00, 00 00 00 00, 00 00.
  // Expected challenges and scripted replies share this layout.
  return Cat({{0x0D, 0x56}, U32(code), {uint8_t(arg), uint8_t(arg >> 8)}, U32(uint32_t(payload.size())), payload,
              {0, 0}});
}

// Control functions of the scripted engine library, looked up by name in F(). A reply is keyed by
// the call's code and stays in force for later calls of that code until another is set, which
// several tests rely on.
struct Fake {
  void (*setReply)(uint32_t, const unsigned char*, uint32_t);
  void (*setStartResult)(int);
  int (*starts)();
  uint32_t (*count)();
  uint32_t (*challenge)(uint32_t, unsigned char*, uint32_t);

  void reply(uint32_t code, const Bytes& b) const { setReply(code, b.data(), uint32_t(b.size())); }
  // The newest recorded challenge, cut to the length the library returns. At least one must have
  // been sent: with a count of 0 the index would wrap to 4294967295.
  Bytes last() const {
    Bytes b(1 << 20);
    const uint32_t n = challenge(count() - 1, b.data(), uint32_t(b.size()));
    b.resize(n);
    return b;
  }
  // Indexes run over the whole process, not one test, so a caller notes count() first and goes on
  // from there.
  Bytes at(uint32_t i) const {
    Bytes b(1 << 20);
    b.resize(challenge(i, b.data(), uint32_t(b.size())));
    return b;
  }
};

testsupport::TempDir* g_dir = nullptr;

// Loaded on first use and never closed, so the function pointers stay valid for the life of the
// process. SetUp gives PELLAM_SDK_ENGINE the same path, and the dynamic loader keeps one shared
// copy of a library opened twice, so the replies scripted here are the ones a K600 call meets.
// Without the library no test can run, hence the abort.
const Fake& F() {
  static Fake fake = [] {
    void* lib = dlopen(ZYLINK_FAKE_ENGINE, RTLD_NOW);
    if (lib == nullptr) std::abort();
    Fake f{};
    f.setReply = reinterpret_cast<decltype(f.setReply)>(dlsym(lib, "FakeEngine_setReply"));
    f.setStartResult = reinterpret_cast<decltype(f.setStartResult)>(dlsym(lib, "FakeEngine_setStartResult"));
    f.starts = reinterpret_cast<decltype(f.starts)>(dlsym(lib, "FakeEngine_starts"));
    f.count = reinterpret_cast<decltype(f.count)>(dlsym(lib, "FakeEngine_challengeCount"));
    f.challenge = reinterpret_cast<decltype(f.challenge)>(dlsym(lib, "FakeEngine_challenge"));
    return f;
  }();
  return fake;
}

// Valid only between SetUp and TearDown, as g_dir is null outside them.
std::string TracePath() { return g_dir->file("trace.txt"); }

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new testsupport::TempDir;
    setenv("PELLAM_SDK_ENGINE", ZYLINK_FAKE_ENGINE, 1);
    setenv("PELLAM_SDK_REPLY_MS", "300", 1);
    setenv("PELLAM_SDK_TRACE", TracePath().c_str(), 1);
    unsetenv("PELLAM_SDK_DEVICE_CONFIG");
    unsetenv("PELLAM_SDK_FAULTS");
    // Open reads the configuration: a composite of 4 x 2.
    _K600_INTERFACE_CONFIGURATION_TYPE config{};
    // 4 x 2 is 8 bytes, the limit the composite image checks play against: 8 bytes are taken, 9
    // are refused.
    config.Composite_Image_Size_X = 4;
    config.Composite_Image_Size_Y = 2;
    F().reply(73, Packet(73, 0, BytesOf(config)));
  }
  void TearDown() override {
    delete g_dir;
    g_dir = nullptr;
  }
};
// Initialised before main, so GoogleTest runs SetUp ahead of the first test. GoogleTest owns the
// object from here on; it must not be deleted by this code.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// The zeroed record asks for device number 0. A failed open is recorded but does not stop the
// test, and the record is returned either way.
K600_DEVICE_TRANSPORT_INFO Open() {
  K600_DEVICE_TRANSPORT_INFO dev{};
  EXPECT_EQ(K600_Open(&dev), 0);
  return dev;
}

TEST(SdkStart, AFailedStartGives162AndIsTriedAgain) {
  // A failed start can only be seen while the engine is not yet running. If an earlier test has
  // opened the device, as in a shuffled run, the case is skipped.
  if (F().starts() > 0) GTEST_SKIP() << "needs the first start of this process";
  F().setStartResult(-1);
  K600_DEVICE_TRANSPORT_INFO dev{};
  EXPECT_EQ(K600_Open(&dev), 162);
  // The 9 shows that a failed count writes 0 and does not leave the caller's value.
  uint32_t count = 9;
  EXPECT_EQ(K600_Get_Num_USB_Devices(&count), 162);
  EXPECT_EQ(count, 0u);
  F().setStartResult(0);
  EXPECT_EQ(K600_Open(&dev), 0);
  EXPECT_EQ(K600_Get_Num_USB_Devices(&count), 0);
  EXPECT_EQ(count, 1u);
}

// One call: its challenge(s), and what the scripted reply decodes to.
struct Case {
  const char* name;
  uint32_t code;
  Bytes reply;
  // A plain function pointer, so the lambdas in the table cannot capture: each makes its own
  // arguments inside its body.
  int (*call)(K600_DEVICE_TRANSPORT_INFO*);
  Bytes challenge;
};

_JZ50_ID_USER_RECORD UserRecord() {
  // Zeroed first, so the bytes after the short user ID are fixed and whole records can be
  // compared. The one instance goes with the single template slot the calls below send and expect.
  _JZ50_ID_USER_RECORD r{};
  r.nGroupID = 3;
  std::strcpy(r.szUserID, "u-17");
  r.nFinger = 6;
  r.nInstances = 1;
  return r;
}

TEST(SdkCalls, ChallengesMatchTheLayoutsAndRepliesDecode) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  const _JZ50_ID_USER_RECORD user = UserRecord();
  const Bytes userBytes = BytesOf(user);
  _K600_INTERFACE_COMMAND_TYPE cmd{};
  cmd.TimeOut = 0x1234;
  cmd.PAD_5 = 0x5A5A;
  _JZ50_DB_INIT_STRUCT init{5, 100, 2, 3, 1, 0, 0, 0};
  _JZ50_ID_PARAMETERS params{4, 0x104, 7, 8, 9};

  // Calls whose replies carry no payload: the challenge is what matters.
  const Case cases[] = {
      {"Arm_Trigger", 71, Packet(71, 4, {}), [](K600_DEVICE_TRANSPORT_INFO* d) { return K600_Arm_Trigger(d, 4); },
       Hex("0D 56 47 00 00 00 04 00 00 00 00 00 00 00")},
      {"Cancel_Operation", 100, Packet(100, 0, {}), [](K600_DEVICE_TRANSPORT_INFO* d) { return K600_Cancel_Operation(d); },
       Hex("0D 56 64 00 00 00 00 00 00 00 00 00 00 00")},
      {"Set_Option", 88, Packet(88, 0x1001, {}),
       [](K600_DEVICE_TRANSPORT_INFO* d) {
         // 4097 is 0x1001, so the argument goes out as 01 10. The payload is a size word of 4 and
         // the value, 8 bytes in all. The scripted reply carries 0x1001 as its status, and the
         // call must still give 0.
         const uint32_t v = 1;
         return K600_Set_Option(d, 4097, &v, 4);
       },
       Hex("0D 56 58 00 00 00 01 10 08 00 00 00 04 00 00 00 01 00 00 00 00 00")},
      {"ID_Identify", 121, Packet(121, 0, {}), [](K600_DEVICE_TRANSPORT_INFO* d) { return K600_ID_Identify(d); },
       Hex("0D 56 79 00 00 00 00 00 00 00 00 00 00 00")},
      {"ID_Identify_378", 119, Packet(119, 0, {}),
       [](K600_DEVICE_TRANSPORT_INFO* d) {
         const unsigned char t[3] = {0xAA, 0xBB, 0xCC};
         return K600_ID_Identify_378(d, t, 3);
       },
       Hex("0D 56 77 00 00 00 00 00 07 00 00 00 03 00 00 00 AA BB CC 00 00")},
      {"ID_Verify_Many", 164, Packet(164, 0, {}),
       [](K600_DEVICE_TRANSPORT_INFO* d) {
         // The count comes first, then all the sizes, then the templates end to end: 4 + 2 x 4 + 3
         // = 15, the 0F in the challenge.
         const unsigned char a[1] = {0xAA}, b[2] = {0xBB, 0xCC};
         const unsigned char* t[2] = {a, b};
         const uint32_t sizes[2] = {1, 2};
         return K600_ID_Verify_Many(d, t, sizes, 2);
       },
       Hex("0D 56 A4 00 00 00 00 00 0F 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 AA BB CC 00 00")},
      {"ID_Set_Working_DB", 113, Packet(113, 0, {}), [](K600_DEVICE_TRANSPORT_INFO* d) { return K600_ID_Set_Working_DB(d, 7); },
       Hex("0D 56 71 00 00 00 00 00 04 00 00 00 07 00 00 00 00 00")},
      {"ID_Delete_DB", 120, Packet(120, 0, {}), [](K600_DEVICE_TRANSPORT_INFO* d) { return K600_ID_Delete_DB(d, 7); },
       Hex("0D 56 78 00 00 00 00 00 04 00 00 00 07 00 00 00 00 00")},
  };
  for (const Case& c : cases) {
    F().reply(c.code, c.reply);
    EXPECT_EQ(c.call(&dev), 0) << c.name;
    EXPECT_EQ(F().last(), c.challenge) << c.name;
  }

  // Calls that carry records.
  F().reply(118, Packet(118, 0, {}));
  EXPECT_EQ(K600_ID_Enroll_User_Record(&dev, user), 0);
  EXPECT_EQ(F().last(), Packet(118, 0, userBytes));

  // The last parameter becomes the packet's argument. The reply echoes 1 as its status, which is a
  // success for this code.
  F().reply(124, Packet(124, 1, {}));
  EXPECT_EQ(K600_ID_Delete_User_Record(&dev, user, 1), 0);
  EXPECT_EQ(F().last(), Packet(124, 1, userBytes));
  F().reply(124, Packet(124, 0, {}));
  EXPECT_EQ(K600_ID_Delete_User_Record(&dev, user, 0), 0);
  EXPECT_EQ(F().last(), Packet(124, 0, userBytes));

  F().reply(77, Packet(77, 0, {}));
  EXPECT_EQ(K600_Set_Cmd(&dev, &cmd), 0);
  // A size word of 64 goes before the record, unlike the user record above, which is the whole
  // payload by itself.
  EXPECT_EQ(F().last(), Packet(77, 0, Cat({U32(64), BytesOf(cmd)})));

  F().reply(112, Packet(112, 0, {}));
  EXPECT_EQ(K600_ID_Create_DB(&dev, &init), 0);
  EXPECT_EQ(F().last(), Packet(112, 0, Hex("05000000 64000000 02000000 03000000 01000000 00000000 00000000 00000000")));

  F().reply(127, Packet(127, 0, {}));
  EXPECT_EQ(K600_ID_Set_Parameters(&dev, &params), 0);
  EXPECT_EQ(F().last(), Packet(127, 0, Hex("04000000 04010000 07000000 08000000 09000000")));

  _JZ50_TEMPLATE_INSTANCE slot{};
  // Marks on the first and last of the 2048 bytes would show a template that is shifted or cut
  // short.
  slot.p378Template[0] = 0x46;
  slot.p378Template[2047] = 0x99;
  F().reply(117, Packet(117, 0, {}));
  EXPECT_EQ(K600_ID_Set_User_Record(&dev, user, &slot), 0);
  EXPECT_EQ(F().last(), Packet(117, 0, Cat({userBytes, BytesOf(slot)})));

  // Calls whose replies are decoded.
  F().reply(139, Packet(139, 0, Hex("76000000 01000000 02000000 0C000000")));
  _K600_OP_STATUS status{};
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 8B 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(status.eMacroCommand, 118u);
  EXPECT_EQ(status.nMode, 1u);
  EXPECT_EQ(status.nParameter, 2u);
  EXPECT_EQ(status.eAcqStatus, 12u);

  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  // No reply is scripted here: the one from SetUp still answers code 73.
  EXPECT_EQ(K600_Get_Config(&dev, &config), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 49 00 00 00 00 00 04 00 00 00 80 00 00 00 00 00"));
  EXPECT_EQ(config.Composite_Image_Size_X, 4);

  F().reply(76, Packet(76, 0, Cat({U32(64), BytesOf(cmd)})));
  _K600_INTERFACE_COMMAND_TYPE got{};
  EXPECT_EQ(K600_Get_Cmd(&dev, &got), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 4C 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(BytesOf(got), BytesOf(cmd));

  F().reply(69, Packet(69, 0, Hex("03000000 01 02 03")));
  unsigned char tmpl[2048] = {};
  uint32_t size = 0;
  EXPECT_EQ(K600_Get_Template(&dev, tmpl, &size), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 45 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Bytes(tmpl, tmpl + 3), Hex("01 02 03"));

  F().reply(67, Packet(67, 0, Hex("FBFFFFFF 08000000 11 22 33 44 55 66 77 88")));
  // The spoof score comes first and is signed: FB FF FF FF is -5. The size word 8 follows and just
  // fits the 4 x 2 composite.
  unsigned char image[8] = {};
  int32_t spoof = 0;
  EXPECT_EQ(K600_Get_Composite_Image(&dev, image, &size, &spoof), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 43 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(spoof, -5);
  EXPECT_EQ(Bytes(image, image + 8), Hex("11 22 33 44 55 66 77 88"));

  F().reply(89, Packet(89, 0, Hex("02000000 AA BB")));
  // The challenge holds the wanted limit, the template's size and its bytes: 100, 3, AA BB CC, so
  // 4 + 4 + 3 = 11 (0B). On return size is the reply's own length, 2, not the limit.
  unsigned char shortened[100] = {};
  const unsigned char full[3] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(K600_Truncate_378(&dev, 100, full, 3, shortened, &size), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 59 00 00 00 00 00 0B 00 00 00 64 00 00 00 03 00 00 00 AA BB CC 00 00"));
  EXPECT_EQ(size, 2u);

  _JZ50_ID_RESULT result{};
  result.eLastStatus = 34;
  std::strcpy(result.szUserID, "u-17");
  result.nIDScore = 12345;
  F().reply(123, Packet(123, 0, BytesOf(result)));
  _JZ50_ID_RESULT gotResult{};
  EXPECT_EQ(K600_ID_Get_Result(&dev, &gotResult), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 7B 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(BytesOf(gotResult), BytesOf(result));

  // One call makes three exchanges, in the order 91, 90, 92, for image, template and score, and
  // each challenge carries the capture type (21) as its payload. The count taken here is the index
  // of the first.
  const uint32_t before = F().count();
  F().reply(91, Packet(91, 0, Hex("04000000 01 02 03 04")));
  F().reply(90, Packet(90, 0, Hex("02000000 46 4D")));
  F().reply(92, Packet(92, 0, Hex("2A000000")));
  unsigned char grey[16] = {}, t2[2048] = {};
  // Capacities going in, actual lengths coming out: 16 becomes 4 and 2048 becomes 2.
  uint32_t greySize = sizeof grey, t2Size = sizeof t2;
  int32_t score = 0;
  EXPECT_EQ(K600_ID_Get_Capture_Data(&dev, CAPTURE_ENROLL_1, grey, &greySize, t2, &t2Size, &score, 1, true, true), 0);
  ASSERT_EQ(F().count(), before + 3);
  EXPECT_EQ(F().at(before), Hex("0D 56 5B 00 00 00 00 00 04 00 00 00 21 00 00 00 00 00"));
  EXPECT_EQ(F().at(before + 1), Hex("0D 56 5A 00 00 00 00 00 04 00 00 00 21 00 00 00 00 00"));
  EXPECT_EQ(F().at(before + 2), Hex("0D 56 5C 00 00 00 00 00 04 00 00 00 21 00 00 00 00 00"));
  EXPECT_EQ(greySize, 4u);
  EXPECT_EQ(t2Size, 2u);
  EXPECT_EQ(score, 42);

  _JZ50_ID_USER_RECORD asked = user;
  F().reply(116, Packet(116, 0, Cat({userBytes, BytesOf(slot)})));
  _JZ50_TEMPLATE_INSTANCE gotSlot{};
  // The argument has 16 bits, so 0xFFFFFFFF travels as 0xFFFF. The caller's record is the payload,
  // and its one instance matches the one slot in the reply.
  EXPECT_EQ(K600_ID_Get_User_Record(&dev, 0xFFFFFFFF, &asked, &gotSlot), 0);
  EXPECT_EQ(F().last(), Packet(116, 0xFFFF, userBytes));
  EXPECT_EQ(BytesOf(gotSlot), BytesOf(slot));

  _JZ50_ID_PARAMETERS gotParams{};
  F().reply(126, Packet(126, 0, BytesOf(params)));
  EXPECT_EQ(K600_ID_Get_Parameters(&dev, &gotParams), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 7E 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(BytesOf(gotParams), BytesOf(params));

  _JZ50_DB_METRICS m1{1, 100, 2, 3, 1, 4, 2}, m2{2, 50, 1, 1, 4, 0, 0};
  // For this code the reply's status is the number of records, so 2 is no error; the payload is 2
  // x 28 bytes.
  F().reply(125, Packet(125, 2, Cat({BytesOf(m1), BytesOf(m2)})));
  _JZ50_DB_METRICS* all = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(K600_ID_Get_System_Metrics(&dev, &all, &n), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 7D 00 00 00 00 00 00 00 00 00 00 00"));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(BytesOf(all[1]), BytesOf(m2));
  K600_ID_Release_System_Metrics(all);
  F().reply(125, Packet(125, 0, {}));
  // The variable still holds the released pointer, so the null below shows that an empty list
  // overwrites it.
  EXPECT_EQ(K600_ID_Get_System_Metrics(&dev, &all, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(all, nullptr);

  _JZ50_DB_METRICS one{};
  // The group number selects the database. The whole record goes out, zeros included, and the
  // reply overwrites all of it.
  one.nGroupID = 2;
  F().reply(122, Packet(122, 1, BytesOf(m2)));
  EXPECT_EQ(K600_ID_Get_DB_Metrics(&dev, &one, 1), 0);
  EXPECT_EQ(F().last(), Packet(122, 1, Hex("02000000 00000000 00000000 00000000 00000000 00000000 00000000")));
  EXPECT_EQ(BytesOf(one), BytesOf(m2));

  F().reply(133, Packet(133, 0, Hex("01000000 02000000 03000000 FEFFFFFF")));
  _K600_DB_METRICS last{};
  EXPECT_EQ(K600_Get_DB_Metrics(&dev, &last), 0);
  EXPECT_EQ(F().last(), Hex("0D 56 85 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(last.nLastSpoofScore, -2);
}

// Replies that are not a success: the code each gives, and the caller's record untouched.
TEST(SdkCalls, ErrorAndLyingRepliesNeverPassAsSuccess) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  struct Bad {
    const char* what;
    Bytes reply;
    int rc;
  };
  // A well-formed reply under code E0 gives 133, or its own status when that is not 0: 98 is 152.
  // An error status under the call's own code is passed on as it is. Malformed or foreign packets
  // give 164, and silence until the reply limit gives 139. The 4 GiB length matters because adding
  // the 14 bytes around a payload to FFFFFFFF wraps to 13 in 32 bits, which would look like it
  // fits.
  const Bad cases[] = {
      {"unrecognised", Hex("0D 56 E0 00 00 00 00 00 00 00 00 00 00 00"), 133},
      {"error reply", Hex("0D 56 E0 00 00 00 98 00 00 00 00 00 00 00"), 152},
      {"own code, error status", Packet(139, 168, {}), 168},
      {"another code", Packet(140, 0, Hex("76000000 01000000 02000000 0C000000")), 164},
      {"length past the bytes", Hex("0D 56 8B 00 00 00 00 00 10 00 00 00 01 02"), 164},
      {"length of 4 GiB", Hex("0D 56 8B 00 00 00 00 00 FF FF FF FF 01 02 03 04 00 00"), 164},
      {"payload too short", Packet(139, 0, Hex("76000000 01000000")), 164},
      {"shorter than a header", Hex("0D 56 8B 00 00"), 164},
      {"wrong magic", Hex("0D 57 8B 00 00 00 00 00 00 00 00 00 00 00"), 164},
      {"no reply", {}, 139},
  };
  for (const Bad& c : cases) {
    F().reply(139, c.reply);
    // Nines, not zeros, so that a write from a refused reply would show.
    _K600_OP_STATUS status{9, 9, 9, 9};
    EXPECT_EQ(K600_Get_OP_Status(&dev, &status), c.rc) << c.what;
    EXPECT_EQ(status.eMacroCommand, 9u) << c.what;
  }
  // The late reply of the timed-out exchange is never taken for the next one's.
  F().reply(139, Packet(139, 0, Hex("00000000 03000000 00000000 00000000")));
  _K600_OP_STATUS status{};
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);
  EXPECT_EQ(status.nMode, 3u);
  // The reply that never came is no longer owed: a reply of another code is refused, not
  // skipped as that late one.
  F().reply(139, Packet(140, 0, Hex("76000000 01000000 02000000 0C000000")));
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 164);

  // Blocks larger than the caller's buffer: 150, nothing copied; blocks that lie: 164.
  unsigned char tmpl[2048] = {};
  uint32_t size = 77;
  // One byte more than the template buffer has. The block is consistent in itself, so the answer
  // is 150 and not the 164 of a lying length; the 77 shows that size is not written either.
  Bytes big = Cat({U32(2049), Bytes(2049, 0xEE)});
  F().reply(69, Packet(69, 0, big));
  EXPECT_EQ(K600_Get_Template(&dev, tmpl, &size), 150);
  EXPECT_EQ(tmpl[0], 0);
  EXPECT_EQ(size, 77u);
  F().reply(69, Packet(69, 0, Hex("10000000 01 02")));
  EXPECT_EQ(K600_Get_Template(&dev, tmpl, &size), 164);

  // Nine bytes, so that a wrongly made copy would stay inside the array and show in image[0]. The
  // limit under test is the 8 bytes of the configuration.
  unsigned char image[9] = {};
  int32_t spoof = 0;
  F().reply(67, Packet(67, 0, Cat({U32(0), U32(9), Bytes(9, 0xEE)})));  // the composite is 4 x 2
  EXPECT_EQ(K600_Get_Composite_Image(&dev, image, &size, &spoof), 150);
  EXPECT_EQ(image[0], 0);

  _JZ50_DB_METRICS* all = nullptr;
  uint32_t n = 5;
  // The status claims two records, 56 bytes, but 28 are there. Both outputs are cleared, so the
  // caller has nothing to release.
  F().reply(125, Packet(125, 2, Bytes(28, 1)));
  EXPECT_EQ(K600_ID_Get_System_Metrics(&dev, &all, &n), 164);
  EXPECT_EQ(all, nullptr);
  EXPECT_EQ(n, 0u);

  _JZ50_ID_USER_RECORD user = UserRecord();
  user.nInstances = 0;  // no slots given
  _JZ50_ID_USER_RECORD stored = UserRecord();
  // Well formed, but it holds one slot more than the caller made room for.
  F().reply(116, Packet(116, 0, Cat({BytesOf(stored), Bytes(2048, 1)})));
  EXPECT_EQ(K600_ID_Get_User_Record(&dev, 0xFFFFFFFF, &user, nullptr), 150);
  stored.nInstances = 3;  // claims three slots, carries one
  F().reply(116, Packet(116, 0, Cat({BytesOf(stored), Bytes(2048, 1)})));
  _JZ50_TEMPLATE_INSTANCE slots[3];
  // Room for all three now, so the refusal comes from the 4096 missing bytes and not from the
  // caller's count.
  user.nInstances = 3;
  EXPECT_EQ(K600_ID_Get_User_Record(&dev, 0xFFFFFFFF, &user, slots), 164);
  EXPECT_EQ(user.nInstances, 3u);
}

TEST(SdkCalls, FaultHookGivesItsCodeWithoutAnExchange) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  F().reply(139, Packet(139, 0, Bytes(16, 0)));
  EXPECT_FALSE(zylinkSetFaultForTest("Get_OP_Status", 133, 1));  // not a transport code
  // The number is the first call to fail, counted from when the fault is set, and the fault stays
  // on from there: call 1 exchanges, calls 2 and 3 give 137.
  ASSERT_TRUE(zylinkSetFaultForTest("Get_OP_Status", 137, 2));
  _K600_OP_STATUS status{};
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);  // the first call still exchanges
  const uint32_t before = F().count();
  std::ifstream in(TracePath());
  // The trace grows over the whole process, so only the difference means anything: a faulted call
  // must add no line.
  const auto linesBefore = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 137);
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 137);
  EXPECT_EQ(F().count(), before);
  std::ifstream again(TracePath());
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(again), {}, '\n'), linesBefore);
  F().reply(100, Packet(100, 0, {}));
  EXPECT_EQ(K600_Cancel_Operation(&dev), 0);  // other calls keep exchanging
  EXPECT_EQ(F().count(), before + 1);
  zylinkClearFaultsForTest();
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);

  // A call of three exchanges counts once.
  F().reply(91, Packet(91, 0, Hex("01000000 07")));
  F().reply(90, Packet(90, 0, Hex("01000000 08")));
  F().reply(92, Packet(92, 0, Hex("01000000")));
  // If exchanges were counted, the first call would already fail at its second one, code 90.
  // Instead all of the first call passes and the second call fails.
  ASSERT_TRUE(zylinkSetFaultForTest("ID_Get_Capture_Data", 164, 2));
  unsigned char grey[4], tmpl[4];
  uint32_t greySize = 4, tmplSize = 4;
  int32_t spoof = 0;
  EXPECT_EQ(K600_ID_Get_Capture_Data(&dev, CAPTURE_VERIFY, grey, &greySize, tmpl, &tmplSize, &spoof, 1, true, true), 0);
  EXPECT_EQ(K600_ID_Get_Capture_Data(&dev, CAPTURE_VERIFY, grey, &greySize, tmpl, &tmplSize, &spoof, 1, true, true),
            164);
  zylinkClearFaultsForTest();
}

TEST(SdkDevices, HandlesAndDeviceNumbers) {
  // A record that was never opened and a null pointer are refused alike, with 163.
  K600_DEVICE_TRANSPORT_INFO never{};
  _K600_OP_STATUS status{};
  EXPECT_EQ(K600_Get_OP_Status(&never, &status), 163);
  EXPECT_EQ(K600_Get_OP_Status(nullptr, &status), 163);
  K600_DEVICE_TRANSPORT_INFO one{};
  one.DeviceNumber = 1;
  EXPECT_EQ(K600_Open(&one), 162);
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  EXPECT_NE(dev.hInstance, nullptr);
  F().reply(100, Packet(100, 0, {}));
  EXPECT_EQ(K600_Cancel_Operation(&dev), 0);
  EXPECT_EQ(K600_Close(&dev), 0);
  // After a close the handle is refused, for a second close too, yet the same variable can be
  // opened again.
  EXPECT_EQ(K600_Cancel_Operation(&dev), 163);
  EXPECT_EQ(K600_Close(&dev), 163);
  dev = Open();
  EXPECT_EQ(K600_Cancel_Operation(&dev), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
