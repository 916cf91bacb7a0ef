// The engine's start and stop through the exported entry points, on the simulated boards
// with the image-server stand-in, and the parsing of the start-up arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QNThread.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/engine/stepped_clock.h"
#include "engine/usb/BoardSupport.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// The two commands differ only in their third byte, 4A against 4C. Read little-endian, the first
// four bytes of this one are 0x004A560D, the value the tests below look for at the start of a
// reply.
const Bytes_t kGetStatus = Hex("0D 56 4A 00 00 00 00 00 00 00 00 00 00 00");
const Bytes_t kGetCmd = Hex("0D 56 4C 00 00 00 00 00 00 00 00 00 00 00");

// The argument pointers refer to the strings of the by-value vector, which live until the call
// returns. &a[0] is also valid for an empty string, where it points at the terminator, so empty
// option values can be passed.
bool Parse(std::vector<std::string> args, BootParameters& p) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  return ParseCmdLineArguements(static_cast<int>(argv.size()), argv.data(), p);
}

// Puts a program name in front, so that the option pairs begin at index 1 as in a real argument
// vector.
std::vector<std::string> Vector(const std::vector<std::string>& pairs) {
  std::vector<std::string> v{"quintorcore"};
  v.insert(v.end(), pairs.begin(), pairs.end());
  return v;
}

// Whether `expected` occurs in `lines` in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // One pass with a single cursor: a line is used for at most one expected entry. Text listed
  // twice, such as "UNKNOWN" in kStartLines, therefore needs two separate log lines.
  size_t next = 0;
  for (const std::string& l : lines)
    if (next < expected.size() && l == expected[next]) ++next;
  return next == expected.size();
}

// Compares whole lines, so a longer line that merely contains the text is not counted.
int CountOf(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l == text ? 1 : 0;
  return n;
}

// The two "UNKNOWN" entries have the same text as the two version strings that
// GetVersionInformation yields in the argument tests. Lines that are not listed may appear between
// these without failing InOrder.
const std::vector<std::string> kStartLines = {
    "Quintor Starting...",
    "UNKNOWN",
    "UNKNOWN",
    "Configuration Set Successfully",
    "Creating Sensor Instance...",
    "Sensor Instance Created",
    "Creating Threads...",
    "Starting Threads...",
    "Image Server Thread started successfully",
    "Macro Command Thread started successfully",
    "Zylink Host Thread started successfully",
    "Quintor Started Successfully",
};

// ---- arguments

TEST(StartArguments, ParserTable) {
  BootParameters p;
  ASSERT_TRUE(Parse({"quintorcore", "-D", "Tellis", "-C", "pipe", "-S", "svc", "-I", "1", "-U", "0", "-L", "1"}, p));
  EXPECT_EQ(p.m_SensorType, 4u);
  EXPECT_TRUE(p.m_bLogging);
  EXPECT_EQ(p.m_strConnectionPipe, "pipe");
  EXPECT_EQ(p.m_strServicePipe, "svc");
  EXPECT_EQ(p.m_strDeviceID, "1");
  EXPECT_EQ(p.m_strUSBIndex, "0");

  const std::vector<std::string> rest = {"-C", "p", "-S", "s", "-I", "1", "-U", "0"};
  struct Case {
    const char* device;
    bool ok;
    uint32_t type;
  };
  // Device names match by exact case, so "tellis" is refused although "Tellis" is accepted. A
  // refused name leaves the sensor type at 0, which is why both outcomes can share one table.
  for (const Case& c : {Case{"Quenby", true, 3}, Case{"R50", true, 5}, Case{"Tellis-10", true, 6},
                        Case{"Foo", false, 0}, Case{"tellis", false, 0}}) {
    std::vector<std::string> pairs{"-D", c.device};
    pairs.insert(pairs.end(), rest.begin(), rest.end());
    BootParameters q;
    EXPECT_EQ(Parse(Vector(pairs), q), c.ok) << c.device;
    EXPECT_EQ(q.m_SensorType, c.type) << c.device;
  }
  // The first vector gives "-C" with an empty value, the second lacks "-U" altogether. Either one
  // alone is enough to refuse the arguments.
  BootParameters emptyPipe, noUsb;
  EXPECT_FALSE(Parse(Vector({"-D", "Quenby", "-C", "", "-S", "s", "-I", "1", "-U", "0"}), emptyPipe));
  EXPECT_FALSE(Parse(Vector({"-D", "Quenby", "-C", "p", "-S", "s", "-I", "1"}), noUsb));

  struct Logging {
    std::vector<std::string> tail;
    bool on;
  };
  // The value counts by its leading number: "7x" acts as 7 and turns logging on, while "abc" has
  // no number and acts as 0. Leaving the option out is accepted and means off.
  for (const Logging& l : {Logging{{"-L", "0"}, false}, Logging{{"-L", "abc"}, false}, Logging{{}, false},
                           Logging{{"-L", "2"}, true}, Logging{{"-L", "7x"}, true}}) {
    std::vector<std::string> pairs{"-D", "Quenby"};
    pairs.insert(pairs.end(), rest.begin(), rest.end());
    pairs.insert(pairs.end(), l.tail.begin(), l.tail.end());
    BootParameters q;
    ASSERT_TRUE(Parse(Vector(pairs), q));
    EXPECT_EQ(q.m_bLogging, l.on) << (l.tail.empty() ? "absent" : l.tail[1]);
  }
}

TEST(StartArguments, PairsOverridesUnknownOptionsAndKeptValues) {
  // If only "-X" were skipped, the "-C" after it would take "-S" as its value and the service pipe
  // would be lost, so the whole pair has to go.
  BootParameters p;
  // "-X" and its value are skipped; the later "-C" wins; the trailing "-L" has no value.
  ASSERT_TRUE(Parse(Vector({"-D", "Quenby", "-C", "first", "-X", "-C", "-S", "s", "-I", "12", "-U", "3",
                            "-C", "second", "-spoofpath", "/models", "-fid", "F7", "-L"}),
                    p));
  EXPECT_EQ(p.m_strConnectionPipe, "second");
  EXPECT_EQ(p.m_strSpoofPath, "/models");
  EXPECT_EQ(p.m_strFID, "F7");
  EXPECT_FALSE(p.m_bLogging);
  // A value that looks like an option is still the value of its pair.
  BootParameters q;
  ASSERT_TRUE(Parse(Vector({"-D", "Quenby", "-C", "-S", "-S", "s", "-I", "1", "-U", "0"}), q));
  EXPECT_EQ(q.m_strConnectionPipe, "-S");
  EXPECT_EQ(q.m_strServicePipe, "s");
  BootParameters v;
  GetVersionInformation(v);
  EXPECT_EQ(v.m_strVersion1, "UNKNOWN");
  EXPECT_EQ(v.m_strVersion2, "UNKNOWN");
}

// ---- start and stop

TEST(EngineStart, QuenbyStartsLogsInOrderAndAnswersWithTheLayeredCommandRecord) {
  // Must be read before the start below, which itself brings the log up and would make this false
  // in every run.
  const bool firstStart = !EngineLogStarted();
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  // The text log has a writer thread of its own, so lines can arrive after Start has returned.
  // Waiting for the last start line makes sure the earlier ones are there when the order is
  // checked.
  ASSERT_TRUE(engine.WaitLog("Quintor Started Successfully"));
  const Bytes_t reply = engine.Transact(kGetCmd);
  // The reply is 16 bytes, then the 64-byte record compared below, then 2 closing bytes that this
  // test does not look at.
  ASSERT_EQ(reply.size(), 82u);
  Bytes_t expected = Hex("00 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 01 00 03 00 03 00 11 00 01 00 00 00");
  // The hex text gives the first 28 bytes; the rest of the record is zero except for the two bytes
  // set at offsets 42 and 50.
  expected.resize(64, 0);
  expected[42] = 0x40;
  expected[50] = 0x06;
  EXPECT_EQ(ToHex(Bytes_t(reply.begin() + 16, reply.begin() + 80)), ToHex(expected));
  ASSERT_TRUE(engine.WaitLog("ZylinkInstance Connected to Pipe (as Server): \\\\.\\PIPE\\pipe"));
  EXPECT_TRUE(InOrder(engine.LogTexts(), kStartLines));
  EXPECT_EQ(EngineFixture::ServersAsked(), std::vector<std::string>{"QuenbyImageServerCntThread"});

  // The binary log begins with the record that enabled it (at the first start in the process).
  if (!firstStart) return;
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  static_cast<QNLogger*>(GetLogger())->GetLog(&buffer, &size);
  ASSERT_NE(buffer, nullptr);
  ASSERT_GT(size, 8u);
  EXPECT_EQ(std::memcmp(buffer, "QNLM", 4), 0);
  // Only the first 200 bytes at most are searched, since the record of interest is at the very
  // front of the log.
  const std::string head(reinterpret_cast<const char*>(buffer), std::min<uint32_t>(size, 200));
  EXPECT_NE(head.find("Logging Enabled for level: Trace"), std::string::npos);
  const size_t second = head.find("QNLM", 4);
  // The text must come before the second "QNLM" mark, which shows that it belongs to the first
  // record. When no second mark lies within the searched bytes, their end serves as the bound.
  EXPECT_GT(second == std::string::npos ? head.size() : second, head.find("Logging Enabled"));
}

TEST(EngineStart, EachLineReachesItsConfigurationBoardAndServer) {
  struct Case {
    const char* device;
    SensorType sensor;
    bool streamBoard;
    const char* server;
  };
  // One host process starting each line in turn.
  EngineFixture engine;
  // Log lines of earlier rounds stay in the list, so the number of stops so far is needed to
  // recognise the newest one.
  int stops = 0;
  for (const Case& c : {Case{"Quenby", SensorType::Quenby, false, "QuenbyImageServerCntThread"},
                        Case{"Tellis", SensorType::Tellis, false, "TellisImageServerCntThread"},
                        Case{"R50", SensorType::QuenbySA, true, "QuenbySAImageServerCntThread"},
                        Case{"Tellis-10", SensorType::TellisSA, true, "TellisSAImageServerCntThread"}}) {
    ASSERT_EQ(engine.Start(c.device), 0) << c.device;
    SensorInstance* si = SensorInstance::GetInstance();
    ASSERT_NE(si->GetConfiguration(), nullptr);
    EXPECT_EQ(si->GetConfiguration()->GetSensorType(), c.sensor) << c.device;
    // Exactly one kind of board is present for each line: the stream board for R50 and Tellis-10,
    // the other board for Quenby and Tellis. The next check is the mirror image of this one.
    EXPECT_EQ(si->GetStreamBSP() != nullptr, c.streamBoard) << c.device;
    EXPECT_EQ(si->GetBSP() != nullptr, !c.streamBoard) << c.device;
    ASSERT_FALSE(EngineFixture::ServersAsked().empty());
    EXPECT_EQ(EngineFixture::ServersAsked().back(), c.server);
    if (c.sensor == SensorType::QuenbySA) {
      const auto* sa = static_cast<QuenbySAConfiguration*>(si->GetConfiguration());
      EXPECT_EQ(sa->GetSpoofModel().Size(), engine.assets.modelSize);
    }
    // Both Tellis lines must carry a model as large as the eSPM_1.bin file in the source tree,
    // whereas the R50 model above is measured against the fixture's asset manager.
    if (c.sensor == SensorType::Tellis || c.sensor == SensorType::TellisSA) {
      const auto* t = static_cast<TellisLineConfiguration*>(si->GetConfiguration());
      EXPECT_EQ(t->GetSpoofModel().Size(),
                ReadBytes(SourceDir() + "/tools/gen/out/SPM/eSPM_1.bin").size());
    }
    EXPECT_EQ(U32(engine.Transact(kGetStatus), 0), 0x004A560Du) << c.device;
    engine.Shutdown();
    ++stops;
    // After the third round exactly three such lines must exist. Waiting for the text alone would
    // be satisfied at once by the line of an earlier round.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return CountOf(engine.LogTexts(), "Quintor Shut Down Successfully") == stops; }, 10000))
        << c.device;
  }
  // The list grows across starts of one fixture, so four starts must have asked four times, once
  // each.
  EXPECT_EQ(EngineFixture::ServersAsked().size(), 4u);
}

TEST(EngineStart, ShutdownLeavesNoThreadAndARestartBuildsAnew) {
  // The text log's writer starts with the first start in the process and then stays. Adding 1 when
  // it is not yet running gives the same expected count whether this test runs first or later.
  const int before = ProcessThreadCount() + (EngineLogStarted() ? 0 : 1);
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  engine.Shutdown();
  ASSERT_TRUE(engine.WaitLog("Quintor Shut Down Successfully"));
  EXPECT_TRUE(InOrder(engine.LogTexts(), {"BootMgr::SendSystemTerminationNotice",
                                          "BootMgr::WaitForSystemCompletion",
                                          "Quintor Shut Down Successfully"}));
  // Only the text log's writer stays.
  EXPECT_EQ(ProcessThreadCount(), before);
  engine.Shutdown();  // a second one does nothing
  EXPECT_EQ(CountOf(engine.LogTexts(), "Quintor Shut Down Successfully"), 1);

  // The asset manager set last is the one the next start uses.
  FakeAssetManager other;
  // A timeout of 7 is set here so that its arrival in the command record below proves that this
  // configuration was the one read.
  other.config = "<YDConfigSettings><General><DefaultTimeout>7</DefaultTimeout></General></YDConfigSettings>";
  other.configSize = static_cast<uint32_t>(other.config.size());
  QuintorCore_setAssetManager(&other);
  ASSERT_EQ(engine.Start("Quenby"), 0);
  EXPECT_GT(other.configCalls, 0);
  // A new sensor instance and new threads: the line's server was asked for again.
  EXPECT_EQ(EngineFixture::ServersAsked().size(), 2u);
  ASSERT_NE(SensorInstance::GetInstance()->GetDataMgr(), nullptr);
  // The 7 from DefaultTimeout in the configuration text has come through to the new instance's
  // command record.
  EXPECT_EQ(SensorInstance::GetInstance()->GetDataMgr()->GetCMD()->TimeOut, 7);
  // The first start's lines are kept: the text log is truncated only once per process.
  ASSERT_TRUE(testsupport::waitUntil([&] { return CountOf(engine.LogTexts(), "Quintor Started Successfully") == 2; }, 10000));
  EXPECT_EQ(CountOf(engine.LogTexts(), "Quintor Starting..."), 2);
  engine.Shutdown();
  EXPECT_EQ(ProcessThreadCount(), before);
  // The fixture's manager goes back in before the local one is destroyed, so the engine is not
  // left with a pointer to a dead object.
  QuintorCore_setAssetManager(&engine.assets);
}

// The host did not read its last answer before the stop: the stop drops it, so after a
// restart every answer belongs to its own command.
TEST(EngineStart, AnAnswerLeftUnreadAtTheStopIsDropped) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  {
    // The inner scope closes the host's end of the pipe before the shutdown, with the answer still
    // unread.
    std::unique_ptr<IStreamDvc> host(GetServiceProvider()->GetStreamDvc(1000));
    ASSERT_TRUE(host->ConnectStream("pipe", nullptr, StreamClient, 0));
    // The code 8B differs from the 4A sent after the restart, so a leftover answer can be told
    // from the right one by the word at offset 2.
    const Bytes_t opStatus = Hex("0D 56 8B 00 00 00 00 00 00 00 00 00 00 00");
    ASSERT_EQ(host->WriteStream(opStatus.data(), static_cast<uint32_t>(opStatus.size()), 0), kStreamOk);
    // Logged as the command runs; its answer is written before the command thread stops.
    ASSERT_TRUE(engine.WaitLog("Atomic_Get_OP_Status"));
  }
  engine.Shutdown();
  ASSERT_EQ(engine.Start("Quenby"), 0);
  const Bytes_t reply = engine.Transact(kGetStatus);
  // U32 at offset 2 reads bytes 2 to 5, hence at least 6 bytes.
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(U32(reply, 2), 0x4Au) << ToHex(reply);
}

TEST(EngineStart, ASecondStartWhileRunningChangesNothing) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  SensorInstance* si = SensorInstance::GetInstance();
  DataMgr* store = si->GetDataMgr();
  // A refused second start must also stay silent, unlike a start with bad arguments, which prints
  // the usage text.
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine.Start("Quenby"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The same pointer as before shows that the running data manager was not replaced.
  EXPECT_EQ(SensorInstance::GetInstance()->GetDataMgr(), store);
  // An asset manager set now waits for the next start.
  FakeAssetManager later;
  // The call reports 1 although the running engine goes on using the fixture's manager, as the
  // next check shows.
  EXPECT_EQ(QuintorCore_setAssetManager(&later), 1);
  EXPECT_EQ(GetServiceProvider()->GetAssetManager(), &engine.assets);
  // Replaces the waiting manager before it goes out of scope; otherwise the next start would pick
  // up a dangling pointer.
  QuintorCore_setAssetManager(&engine.assets);
  const Bytes_t reply = engine.Transact(kGetStatus);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(ToHex(Bytes_t(reply.begin(), reply.begin() + 8)), "0D 56 4A 00 00 00 00 00");
}

TEST(EngineStart, WaitReturnsOnceEveryThreadHasEnded) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  std::atomic<bool> done{false};
  std::thread host([&] {
    // Blocks this helper thread until the engine's threads have ended; the flag after it tells the
    // test that the call has returned.
    QuintorCore_wait();
    done = true;
  });
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  // Ends two of the three engine threads and waits for each, so that only the host thread is still
  // running when the flag is checked.
  for (ThreadType type : {ThreadType::ImageServer, ThreadType::MacroCommand}) {
    IThread* thread = registry->GetThreadByType(type);
    ASSERT_NE(thread, nullptr);
    thread->PostQuitMessage();
    EXPECT_TRUE(thread->WaitForCompletion(10000));
  }
  // The host thread, started last, is waited for first and still runs.
  EXPECT_FALSE(done.load());
  // Has to come before the join: the helper cannot return while this last thread runs, and the
  // test would hang.
  registry->GetThreadByType(ThreadType::ZylinkHost)->PostQuitMessage();
  host.join();
  EXPECT_TRUE(engine.WaitLog("Quintor Shut Down Successfully"));
  testing::internal::CaptureStdout();
  // The first wait has already taken the engine down, so a further call finds no boot manager,
  // returns at once and says so on standard output.
  QuintorCore_wait();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nQuintorCore_wait: no BootMgr - no-op\n");
}

TEST(EngineStart, BadVectorsGetTheUsageText) {
  EngineFixture engine;
  std::vector<std::string> unknown = EngineFixture::Argv("Foo");
  std::vector<std::string> emptyPipe = EngineFixture::Argv("Quenby");
  emptyPipe[4] = "";
  // Only the length of the text is compared. An unknown device, an empty pipe name and the null
  // vector below must each print the same 293 characters.
  for (const auto& args : {unknown, emptyPipe}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine.Start(args), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 293u);
  }
  testing::internal::CaptureStdout();
  // A count of 13 with no array behind it must be refused before any element is read.
  EXPECT_EQ(QuintorCore_start(13, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 293u);
  EXPECT_TRUE(EngineFixture::ServersAsked().empty());
  // The vectors were refused before any engine part was built.
  EXPECT_EQ(SensorInstance::GetInstance()->GetConfiguration(), nullptr);
  // Refused vectors leave nothing behind that would block a proper start in the same process.
  ASSERT_EQ(engine.Start("Quenby"), 0);
}

// ---- failed starts

class FailedStart : public ::testing::Test {
 protected:
  // Runs a start that must fail, with its standard error captured.
  void StartFails(const std::string& device = "Quenby") {
    // Capturing has to begin before the start, since the message is written while it fails.
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.Start(device), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nBootMgr::Initialize failed, asking to terminate\n");
    EXPECT_TRUE(engine.WaitLog("<Ask YDS to shut me down>"));
  }
  // After a failure a new start succeeds, with or without a shutdown between.
  void RestartsBothWays() {
    // A failed ASSERT here leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_EQ(engine.Start("Quenby"), 0);
    EXPECT_EQ(U32(engine.Transact(kGetStatus), 0), 0x004A560Du);
    engine.Shutdown();
  }

  // The framework builds a new test object for each test, so every failure case begins with its
  // own engine fixture.
  EngineFixture engine;
};

TEST_F(FailedStart, NoDeviceFile) {
  testsupport::TempDir empty;
  // With both folders empty and no asset manager set, the start has nowhere to get the device file
  // from.
  SetDeviceConfigFoldersForTest(empty.path().c_str(), empty.path().c_str());
  QuintorCore_setAssetManager(nullptr);
  const int before = ProcessThreadCount();
  StartFails();
  EXPECT_TRUE(InOrder(engine.LogTexts(), {"Quintor Starting...", "Error Reading QNDevConfig.xml File!",
                                          "Starting Quintor Failed - Setting Configuration Failed!",
                                          "<Ask YDS to shut me down>"}));
  EXPECT_EQ(CountOf(engine.LogTexts(), "Creating Sensor Instance..."), 0);
  // No engine thread: at most the text log's writer, which the first start brings up.
  EXPECT_LE(ProcessThreadCount(), before + 1);
  EXPECT_TRUE(EngineFixture::ServersAsked().empty());
  EXPECT_EQ(GetServiceProvider()->GetConfiguration(), nullptr);
  // The folders and the asset manager must be restored before the restart, which would otherwise
  // fail for the same reason.
  SetDeviceConfigFoldersForTest(nullptr, nullptr);
  QuintorCore_setAssetManager(&engine.assets);
  RestartsBothWays();
}

TEST_F(FailedStart, BoardThatDoesNotOpen) {
  // Set ahead of the start, because the board is opened in the course of it.
  simboard::NextBoard().initializeFails = true;
  StartFails();
  EXPECT_TRUE(InOrder(engine.LogTexts(), {"Creating Sensor Instance...",
                                          "Starting Quintor Failed - Creating Sensor Instance Failed!",
                                          "<Ask YDS to shut me down>"}));
  // Takes the order to fail back, so that the starts below get a board that opens.
  simboard::ResetNextBoard();
  // Straight into a new start: the first attempt's leftovers go first.
  ASSERT_EQ(engine.Start("Quenby"), 0);
  EXPECT_EQ(U32(engine.Transact(kGetStatus), 0), 0x004A560Du);
  engine.Shutdown();
  RestartsBothWays();
}

std::atomic<bool> g_releaseInitialize{false};
// Keeps the macro thread inside its initialization until the test sets the flag. The limit of 30
// seconds lets the thread go on even if the test fails before releasing it.
void HoldInitialize() {
  testsupport::waitUntil([] { return g_releaseInitialize.load(); }, 30000, 1);
}

TEST_F(FailedStart, MacroThreadHeldPastItsStartedWait) {
  // With the text log's writer, which the first start in the process brings up.
  const int before = ProcessThreadCount() + (EngineLogStarted() ? 0 : 1);
  // The flag is global and stays true after a run, so it is cleared here in case the test is
  // repeated in one process.
  g_releaseInitialize = false;
  IdentificationMgr::SetInitializeHookForTest(HoldInitialize);
  {
    // The macro thread's started-wait runs out on the stepped clock, stepped once the image
    // server's wait is over.
    SteppedClock clock;
    // Stepping waits for the image server's success line. If the clock moved from the beginning,
    // that server's own wait could run out first and the wrong thread would be reported as failed.
    clock.StepDuring(100, [&] { StartFails(); },
                     [&] { return CountOf(engine.LogTexts(), "Image Server Thread started successfully") > 0; });
  }
  const std::vector<std::string> lines = engine.LogTexts();
  EXPECT_TRUE(InOrder(lines, {"Image Server Thread started successfully", "Macro Command Thread start failed.",
                              "Starting Quintor Failed - One or more threads failed to start!",
                              "BootMgr::SendSystemTerminationNotice", "<Ask YDS to shut me down>"}));
  // Neither success nor failure is logged for the host thread, which shows that starting stops at
  // the first thread that fails.
  EXPECT_EQ(CountOf(lines, "Zylink Host Thread started successfully"), 0);
  EXPECT_EQ(CountOf(lines, "Zylink Host Thread start failed."), 0);
  // The held thread is joined, not left behind, when its object goes.
  g_releaseInitialize = true;
  // The hook is removed so that later starts are not held. The flag is already set at this point,
  // so the shutdown that follows does not have to sit out the 30-second limit.
  IdentificationMgr::SetInitializeHookForTest(nullptr);
  engine.Shutdown();
  EXPECT_EQ(ProcessThreadCount(), before);
  RestartsBothWays();
}

TEST_F(FailedStart, LineWithoutImageServer) {
  // With no server behind the seam the very first thread cannot start, so the macro thread must
  // not be tried either.
  EngineFixture::SetServerInstalled(false);
  StartFails();
  EXPECT_TRUE(InOrder(engine.LogTexts(), {"Starting Threads...", "Image Server Thread start failed.",
                                          "Starting Quintor Failed - One or more threads failed to start!"}));
  EXPECT_EQ(CountOf(engine.LogTexts(), "Macro Command Thread started successfully"), 0);
  // Put back before the restart, which needs the image server to succeed.
  EngineFixture::SetServerInstalled(true);
  RestartsBothWays();
}

// Drives BootMgr directly, without the engine fixture, so the log folder, the logger and the
// service provider are set up and released by hand.
TEST(BootManager, UnsupportedSensorTypeFailsBeforeAnythingIsCreated) {
  SetLogFolderForTest(EngineLogDir().path().c_str());
  // Remembers the present end of the log, so that only lines added by this test are counted.
  const std::streamoff from = EngineLogSize();
  GetLogger()->Init(0);
  // The parser's device names give types 3 to 6. The values 2 and 7 lie just outside that range,
  // and 0 is what a refused name leaves behind.
  for (uint32_t type : {0u, 2u, 7u}) {
    BootMgr boot;
    BootParameters p;
    p.m_SensorType = type;
    // All strings are filled in, so the sensor type is the only thing left to refuse.
    p.m_strConnectionPipe = p.m_strServicePipe = p.m_strDeviceID = p.m_strUSBIndex = "x";
    EXPECT_FALSE(boot.Initialize(p)) << type;
    EXPECT_EQ(SensorInstance::GetInstance()->GetConfiguration(), nullptr);
    EXPECT_FALSE(boot.IsRunning());
  }
  ReleaseServiceProvider();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        // Each poll opens the file afresh and counts again from the remembered position, so lines
        // seen by an earlier poll are not added twice.
        std::ifstream in(EngineLogPath());
        in.seekg(from);
        int n = 0;
        // Compares only the last 21 characters, the length of the message, so whatever stands
        // before it on the line does not matter. The size check comes first because the
        // subtraction would wrap on a shorter line.
        for (std::string line; std::getline(in, line);)
          n += line.size() >= 21 && line.compare(line.size() - 21, 21, "unsupported device...") == 0;
        // One line for each of the three refused types, no more and no fewer.
        return n == 3;
      },
      10000));
  SetLogFolderForTest(nullptr);
}

}  // namespace

}  // namespace READER_UNITY_ID
