// The K600 calls against the real engine of libquintor-sim.so on the simulated Quenby line:
// open and handles, the challenges as the trace records them, the values the engine gives,
// refused settings, the fault hook, concurrent callers, and what libquintor.so exports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zylink/K600.h"
#include "platform/zylink/ZylinkTestHooks.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

testsupport::TempDir* g_dir = nullptr;

// The environment wins over the built-in path; a variable that is set but empty still counts as
// set.
std::string Source() {
  const char* s = std::getenv("READER_SOURCE_DIR");
  return s != nullptr ? s : READER_SOURCE_FALLBACK;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// The simulation and device files of the Quenby line in a temporary root, and the settings
// that point the SDK layer at them.
std::map<std::string, std::string> SimSettings(const testsupport::TempDir& dir) {
  // The timeout of 0 is what OptionsAndCommandRecord reads back. The database location lies inside
  // the given directory, so callers with their own directories do not share databases.
  Write(dir.file("device.xml"),
        "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General>"
        "<IDConfig><IDDBLocation>" + dir.path() + "/iddb</IDDBLocation></IDConfig></YDConfigSettings>");
  // 305419896 is 0x12345678, and the configuration test expects its low half, 0x5678. The
  // boresight pair comes back as Boresight_X and Boresight_Y.
  Write(dir.file("sim.json"),
        R"({"root":")" + dir.path() + R"(","board":{"dsmSerialNumber":305419896,"pdBoresight":[100,200]}})");
  mkdir(dir.file("iddb").c_str(), 0700);
  for (const char* model : {"eMSPM.bin", "eSPM_1.bin"})
    Copy(Source() + "/tools/gen/out/SPM/" + model, dir.file(model));
  // The map has two uses: SetUp puts it into this process's environment, and Probe hands it to a
  // child process, with an entry changed or added first.
  return {{"PELLAM_SDK_ENGINE", QUINTOR_SIM_LIBRARY},
          {"QUINTOR_SIM", dir.file("sim.json")},
          {"PELLAM_SDK_SENSOR", "Quenby"},
          {"PELLAM_SDK_DEVICE_CONFIG", dir.file("device.xml")},
          {"PELLAM_SDK_SPOOF_MODEL", dir.file("eMSPM.bin")},
          {"PELLAM_SDK_TRACE", dir.file("trace.txt")}};
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new testsupport::TempDir;
    // These must be in place before the first K600 call, since the engine it starts goes on
    // serving the later tests of this process.
    for (const auto& [k, v] : SimSettings(*g_dir)) setenv(k.c_str(), v.c_str(), 1);
    unsetenv("PELLAM_SDK_FAULTS");
    unsetenv("PELLAM_SDK_REPLY_MS");
  }
  void TearDown() override {
    delete g_dir;
    g_dir = nullptr;
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

std::vector<std::string> Trace() {
  // Read afresh at each call, as the file grows with the exchanges. If there is no file yet, the
  // list is empty.
  std::ifstream in(g_dir->file("trace.txt"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string LastTrace() {
  // This is the exchange just made only while no other thread is calling.
  const auto t = Trace();
  return t.empty() ? "" : t.back();
}

K600_DEVICE_TRANSPORT_INFO Open() {
  K600_DEVICE_TRANSPORT_INFO dev{};
  EXPECT_EQ(K600_Open(&dev), 0);
  return dev;
}

TEST(SdkEngine, OpenServesDeviceZeroAndClosedHandlesAreRefused) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  uint32_t count = 0;
  EXPECT_EQ(K600_Get_Num_USB_Devices(&count), 0);
  EXPECT_EQ(count, 1u);
  K600_DEVICE_TRANSPORT_INFO one{};
  one.DeviceNumber = 1;
  EXPECT_EQ(K600_Open(&one), 162);
  EXPECT_EQ(K600_Close(&dev), 0);
  _K600_OP_STATUS status{};
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 163);
  // The engine keeps running: the next open takes it as it is.
  dev = Open();
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);
}

TEST(SdkEngine, StatusArmAndCancelTravelAsTheirPackets) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  // All ones in each field, so one that the reply did not fill is caught even when the call
  // returns 0.
  _K600_OP_STATUS status{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);
  EXPECT_EQ(LastTrace(), "code=139 argument=0 length=0 result=0");
  EXPECT_NE(status.nMode, 0xFFFFFFFFu);
  EXPECT_NE(status.eAcqStatus, 0xFFFFFFFFu);
  // The reply's status is the mode (4): still a success.
  EXPECT_EQ(K600_Arm_Trigger(&dev, 4), 0);
  EXPECT_EQ(LastTrace(), "code=71 argument=4 length=0 result=0");
  EXPECT_EQ(K600_Arm_Trigger(&dev, 0), 0);
  EXPECT_EQ(K600_Cancel_Operation(&dev), 0);
  EXPECT_EQ(LastTrace(), "code=100 argument=0 length=0 result=0");
}

TEST(SdkEngine, ConfigurationOfTheSimulatedLine) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  EXPECT_EQ(K600_Get_Config(&dev, &config), 0);
  EXPECT_EQ(LastTrace(), "code=73 argument=0 length=4 result=0");
  EXPECT_EQ(config.Composite_Image_Size_X, 280);
  EXPECT_EQ(config.Composite_Image_Size_Y, 352);
  EXPECT_EQ(config.Boresight_X, 100);
  EXPECT_EQ(config.Boresight_Y, 200);
  EXPECT_EQ(config.Device_Serial_Number, 0x5678);
}

TEST(SdkEngine, OptionsAndCommandRecord) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  const uint32_t on = 1;
  // The traced length of 8 is a size word and the four-byte value.
  EXPECT_EQ(K600_Set_Option(&dev, 4097, &on, 4), 0);
  EXPECT_EQ(LastTrace(), "code=88 argument=4097 length=8 result=0");
  // The SDK's finger-lift option travels as the engine's 0x2001; the engine takes 1 and 2 only.
  const uint32_t off = 2, other = 3;
  EXPECT_EQ(K600_Set_Option(&dev, OPTION_SET_FORCE_FINGER_LIFT_MODE, &off, 4), 0);
  EXPECT_EQ(LastTrace(), "code=88 argument=8193 length=8 result=0");
  EXPECT_EQ(K600_Set_Option(&dev, OPTION_SET_FORCE_FINGER_LIFT_MODE, &other, 4), 134);
  // The tests of this process share one engine, so the option is not left at 2.
  EXPECT_EQ(K600_Set_Option(&dev, OPTION_SET_FORCE_FINGER_LIFT_MODE, &on, 4), 0);

  _K600_INTERFACE_COMMAND_TYPE cmd{};
  EXPECT_EQ(K600_Get_Cmd(&dev, &cmd), 0);
  EXPECT_EQ(cmd.TimeOut, 0);  // the device file's DefaultTimeout
  EXPECT_EQ(cmd.Select_Spoof_Model, 17);
  EXPECT_EQ(cmd.Select_Extractor, 3);
  // One field differs from what the engine itself returned, so the refusal can only be about that
  // field. The traced length of 68 is a size word and the 64-byte record. The fresh read at the
  // end shows that the refused level was not kept.
  _K600_INTERFACE_COMMAND_TYPE changed = cmd;
  changed.Select_Crop_Level = 1;
  EXPECT_EQ(K600_Set_Cmd(&dev, &changed), 134);
  EXPECT_EQ(LastTrace(), "code=77 argument=0 length=68 result=134");
  _K600_INTERFACE_COMMAND_TYPE again{};
  EXPECT_EQ(K600_Get_Cmd(&dev, &again), 0);
  EXPECT_EQ(again.Select_Crop_Level, 0);
}

TEST(SdkEngine, FaultHookReplacesTheExchange) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  const size_t before = Trace().size();
  ASSERT_TRUE(zylinkSetFaultForTest("Get_OP_Status", 137, 1));
  _K600_OP_STATUS status{};
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 137);
  EXPECT_EQ(Trace().size(), before);
  zylinkClearFaultsForTest();
  EXPECT_EQ(K600_Get_OP_Status(&dev, &status), 0);
  EXPECT_EQ(Trace().size(), before + 1);
}

TEST(SdkEngine, ConcurrentCallersGetTheirOwnReplies) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  // Two threads use one handle, with 200 calls each of a different code. A reply handed to the
  // wrong caller would give a nonzero result or a value that fails the check. The threads only
  // count, into an atomic, and the expectation is made after both joins, when the number is final.
  std::atomic<int> wrong{0};
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) {
      _K600_OP_STATUS status{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
      if (K600_Get_OP_Status(&dev, &status) != 0 || status.nMode > 3) ++wrong;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) {
      _K600_INTERFACE_CONFIGURATION_TYPE config{};
      if (K600_Get_Config(&dev, &config) != 0 || config.Composite_Image_Size_X != 280) ++wrong;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

TEST(SdkEngine, DatabaseCallsMeetTheIdentificationCommands) {
  K600_DEVICE_TRANSPORT_INFO dev = Open();
  _JZ50_ID_PARAMETERS params{};
  EXPECT_EQ(K600_ID_Get_Parameters(&dev, &params), 0);
  // Writes back what was just read, so the call is tested without changing the parameters for
  // later tests.
  EXPECT_EQ(K600_ID_Set_Parameters(&dev, &params), 0);

  _K600_OP_STATUS status{};
  // A group 7 left by an earlier run of this test in the process goes first.
  if (K600_ID_Delete_DB(&dev, 7) == 0) {
    // A 0 from the call means that the command was accepted, not that it has finished. The status
    // must leave OP_IN_PROGRESS before the group is created again.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return K600_Get_OP_Status(&dev, &status) == 0 && status.nMode != OP_IN_PROGRESS; }, 10000, 10));
  }
  _JZ50_DB_INIT_STRUCT init{7, 10, 2, 3, DB_INIT_FLAG_ID_DEFAULT, 0, 0, 0};
  ASSERT_EQ(K600_ID_Create_DB(&dev, &init), 0);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return K600_Get_OP_Status(&dev, &status) == 0 && status.nMode != OP_IN_PROGRESS; }, 10000, 10));
  // 112 is the code of the create call, so the finished command is this one and not the earlier
  // deletion, 120.
  EXPECT_EQ(status.eMacroCommand, 112u);
  EXPECT_EQ(status.nMode, OP_COMPLETE) << "parameter " << status.nParameter;

  _JZ50_DB_METRICS* all = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(K600_ID_Get_System_Metrics(&dev, &all, &count), 0);
  bool found = false;
  // Searched for, not taken by position, since other databases may be listed too. The result is
  // kept in a flag so that the array can be released before the expectation.
  for (uint32_t i = 0; i < count; ++i) found = found || all[i].nGroupID == 7;
  K600_ID_Release_System_Metrics(all);
  EXPECT_TRUE(found);
  _JZ50_DB_METRICS one{};
  // The group number is the request; the 10 checked below is the user limit given at creation.
  one.nGroupID = 7;
  EXPECT_EQ(K600_ID_Get_DB_Metrics(&dev, &one, 0), 0);
  EXPECT_EQ(one.nMaxUsers, 10u);
}

// A probe process with its own engine start.
std::string Probe(const std::string& scenario, const std::map<std::string, std::string>& env) {
  // Declared before the process and so destroyed after it: the output file still exists whenever
  // p.output() is read.
  testsupport::TempDir out;
  testsupport::ChildProcess::Options o;
  o.argv = {ZYLINK_PROBE, scenario};
  o.env = env;
  o.outPath = out.file("out.txt");
  testsupport::ChildProcess p(o);
  const auto status = p.waitExit(120000);
  // A nonzero exit includes the probe's own codes: 2 when a simulation hook is not found, 1 for an
  // unknown scenario.
  EXPECT_TRUE(status && testsupport::ChildProcess::exitCode(*status) == 0) << p.output();
  return p.output();
}

TEST(SdkEngineProcess, MissingEngineGivesNoDevice) {
  testsupport::TempDir dir;
  auto env = SimSettings(dir);
  // A file that does not exist in a new directory. The probe starts its count at 77, so count=0
  // was written by the call.
  env["PELLAM_SDK_ENGINE"] = dir.file("absent/libquintor.so");
  const std::string out = Probe("count", env);
  EXPECT_NE(out.find("devices=162 count=0"), std::string::npos) << out;
  EXPECT_NE(out.find("open=162"), std::string::npos) << out;
}

TEST(SdkEngineProcess, LateReplyIsDrainedBeforeTheNextChallenge) {
  testsupport::TempDir dir;
  auto env = SimSettings(dir);
  // The probe stops the engine from taking messages, so arming gives 139 after 200 ms. It then
  // lets the engine go on, and the late arming reply is due ahead of the status reply. Both later
  // calls must still get their own.
  env["PELLAM_SDK_REPLY_MS"] = "200";
  const std::string out = Probe("held", env);
  EXPECT_NE(out.find("open=0"), std::string::npos) << out;
  EXPECT_NE(out.find("arm=139"), std::string::npos) << out;
  EXPECT_NE(out.find("status=0 mode="), std::string::npos) << out;
  EXPECT_NE(out.find("config=0 x=280"), std::string::npos) << out;
}

TEST(SdkEngineProcess, FaultsFromTheEnvironment) {
  testsupport::TempDir dir;
  auto env = SimSettings(dir);
  // Each entry is a call, a code and the first call to fail. Status call 1 passes, 2 and 3 give
  // 139. The cancel fails from its first call, so code 100 must be missing from the trace. 133 is
  // not a transport code, and the entries before it still take effect.
  env["PELLAM_SDK_FAULTS"] = "Get_OP_Status:139:2,Cancel_Operation:165:1,Arm_Trigger:133:1";
  const std::string out = Probe("faults", env);
  for (const char* line : {"open=0", "status1=0", "status2=139", "status3=139", "cancel=165"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  std::ifstream in(dir.file("trace.txt"));
  std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(trace.find("code=100"), std::string::npos) << trace;
}

TEST(SdkEngineProcess, WithoutASimulationFileTheSimulatedEngineIsThePlainOne) {
  testsupport::TempDir dir;
  auto env = SimSettings(dir);
  env["QUINTOR_SIM"] = "";
  const std::string sim = Probe("count", env);
  // The probe prints -1 when the hook is not found, so 0 means that it was found and reported no
  // simulation.
  EXPECT_NE(sim.find("simulated=0"), std::string::npos) << sim;
  env["PELLAM_SDK_ENGINE"] = QUINTOR_LIBRARY;
  const std::string plain = Probe("count", env);
  // Compares the devices and open lines only. The simulated= line is cut off, as the plain library
  // has no such hook and would print -1.
  EXPECT_EQ(sim.substr(0, sim.find("simulated=")), plain.substr(0, plain.find("simulated="))) << sim << plain;
}

TEST(SdkEngineProcess, TheEngineLibraryExportsNoSimulationSymbol) {
  FILE* nm = popen("nm -D --defined-only " QUINTOR_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::string symbols;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) symbols += line;
  // A failed nm would give an empty list, in which no simulation name is found either. Its exit
  // status and the search for QuintorCore_start rule that out.
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_NE(symbols.find("QuintorCore_start"), std::string::npos);
  for (const char* word : {"QuintorSim", "simboard", "simserver", "SimBoard", "SimImageServer"})
    EXPECT_EQ(symbols.find(word), std::string::npos) << word;
}

}  // namespace

}  // namespace READER_UNITY_ID
