/*
 * Sets up and tears down two test environments around stream 1000, and supplies the byte, logging
 * and provider helpers they lean on. LineFixture assembles the sensor instance, image server and
 * command host by hand, while EngineFixture goes through the QuintorCore entry points and receives
 * its image server from a factory. In both, a challenge is written on a client end of the stream
 * and the reply is read back from it. The test seams are process-wide, so they are set before the
 * engine starts and put back after it stops. Both fixtures also drain the stream at each end of
 * their life, so that no block passes from one test to the next.
 */
#include "engine/tests/core/protocol_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fstream>

#include "engine/core/BootMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/ZylinkInstance.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/runtime/QNThread.h"
#include "testsupport/threads.h"
#include "testsupport/wait.h"

namespace enginetest {

// Any character that is not a hex digit is skipped without ending a pair, so "0D56", "0D 56" and
// "0 D5 6" all give the bytes 0D 56. A last digit without a partner adds no byte.
Bytes_t Hex(const std::string& text) {
  Bytes_t out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) continue;
    v = v * 16 + unsigned(d);
    if (++digits == 2) {
      out.push_back(static_cast<unsigned char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

std::string ToHex(const Bytes_t& bytes) {
  std::string s;
  // Room for the longest piece: a space, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += buf;
  }
  return s;
}

// Low byte first: the bytes 34 12 give 0x1234. A read past the end gives 0xFFFF instead of
// failing, so a short reply shows up as a wrong value in the test's comparison.
uint16_t U16(const Bytes_t& b, size_t o) {
  return o + 2 <= b.size() ? static_cast<uint16_t>(b[o] | b[o + 1] << 8) : 0xFFFF;
}
uint32_t U32(const Bytes_t& b, size_t o) { return o + 4 <= b.size() ? U32At(b, o) : 0xFFFFFFFF; }

// Keeps the text alone, dropping level and file. A null text is stored as an empty line, since a
// std::string may not be built from null.
void RecordingLogger::Log_String(QNLoggerLevel, const char*, const char* text) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Lines.emplace_back(text != nullptr ? text : "");
}

// Compares whole lines, so a part of a logged line does not match.
bool RecordingLogger::Has(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_Lock);
  for (const std::string& l : m_Lines)
    if (l == text) return true;
  return false;
}

// Polls every millisecond and looks before it checks the deadline, so a time-out of 0 still gets
// one look. Has takes the lock for each look only, which lets other threads log in between.
bool RecordingLogger::WaitFor(const std::string& text, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Has(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool TestProvider::Sleep(uint32_t ms) {
  {
    // The lock covers the record and not the sleep itself; otherwise one sleeping thread would
    // block the others, and SleepsOf, for the whole time.
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Sleeps.push_back(ms);
  }
  return POSIXServiceProvider::Sleep(ms);
}

int TestProvider::SleepsOf(uint32_t ms) {
  std::lock_guard<std::mutex> lock(m_Lock);
  int n = 0;
  for (uint32_t s : m_Sleeps) n += s == ms ? 1 : 0;
  return n;
}

// The semaphore and the busy flag are stored before resets is raised, so a test that sees the new
// count can already read both. The result is loaded after the gate opens, so a test may still
// change it while the reset is held.
bool TestProvider::ResetDvc(Configuration*, ISemaphore* semaphore) {
  resetSemaphore.store(semaphore);
  AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
  busyDuringReset.store(app != nullptr && app->GetMacroCmdBrokerState());
  ++resets;
  std::unique_lock<std::mutex> lock(m_ResetLock);
  // Passes straight through when nothing holds the reset; the predicate also sends a spurious
  // wake-up back to waiting.
  m_ResetGate.wait(lock, [this] { return !m_bResetHeld; });
  return resetResult.load();
}

void TestProvider::HoldReset() {
  std::lock_guard<std::mutex> lock(m_ResetLock);
  m_bResetHeld = true;
}

void TestProvider::ReleaseReset() {
  {
    std::lock_guard<std::mutex> lock(m_ResetLock);
    m_bResetHeld = false;
  }
  m_ResetGate.notify_all();
}

void TestProvider::ClearSleeps() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Sleeps.clear();
}

void DrainCommandStream() {
  std::unique_ptr<IStreamDvc> server(CreateStreamDvc(1000));
  std::unique_ptr<IStreamDvc> client(CreateStreamDvc(1000));
  server->ConnectStream("drain", nullptr, StreamServer, 0);
  client->ConnectStream("drain", nullptr, StreamClient, 0);
  uint32_t length = 0;
  // Each end reads one direction of the stream. The loop goes on until a read with a 1 ms time-out
  // fails, which is taken as empty.
  while (server->ReadStream(nullptr, &length, 1) != kStreamFailed) {
  }
  while (client->ReadStream(nullptr, &length, 1) != kStreamFailed) {
  }
}

// The folders and simulated boards must be in place before Initialize, which runs against them. If
// it fails, the server, host and client stay null, and Read and the destructor both cope with
// that.
LineFixture::LineFixture(Options options) {
  DrainCommandStream();
  SetLogFolderForTest(EngineLogDir().path().c_str());
  SetSpoofModelFolderForTest(dir.path().c_str());
  simboard::InstallSimBoards(true);
  Configuration* configuration = Configuration::Create(options.sensor);
  configuration->SetAssetManager(&assets);
  if (options.sensor == SensorType::Quenby)
    configuration->Initialize("QuintorTest", "QuintorService", "0", "0");
  // The identification database in the test's folder, not at its fixed default.
  configuration->SetIDDBDirectory(dir.path());
  SensorInstance::Destroy();
  m_bInitialized = SensorInstance::GetInstance()->Initialize(&provider, configuration);
  if (!m_bInitialized) {
    // The instance keeps the configuration and deletes it with itself.
    return;
  }
  if (options.imageServer) {
    m_pServer.reset(new simserver::SimImageServer(&provider));
    // The server thread is started and waited for before the command host exists, so it comes up
    // ahead of the first command.
    m_pServer->StartThread();
    m_pServer->WaitThreadStarted(10000);
  }
  if (options.pipe) {
    m_pHost = new ZylinkHostThread(&provider);
    m_pHost->StartThread();
    m_pHost->WaitThreadStarted(10000);
    m_pClient = CreateStreamDvc(1000);
    m_pClient->ConnectStream("client", nullptr, StreamClient, 0);
  }
}

// Stops the command host first, then drops the client and the server, and only then the sensor
// instance they work with. The provider, folder and assets are members, so they outlive this whole
// body.
LineFixture::~LineFixture() {
  if (m_pHost != nullptr) {
    m_pHost->PostQuitMessage();
    m_pHost->WaitForCompletion(10000);
    delete m_pHost;
  }
  delete m_pClient;
  m_pServer.reset();
  SensorInstance::Destroy();
  simboard::InstallSimBoards(false);
  simboard::ResetNextBoard();
  SetSpoofModelFolderForTest(nullptr);
  DrainCommandStream();
}

void LineFixture::Write(const Bytes_t& challenge) {
  // A failed ASSERT returns from Write alone, so Transact still goes on to Read, which gives an
  // empty reply when there is no client.
  ASSERT_NE(m_pClient, nullptr);
  ASSERT_EQ(m_pClient->WriteStream(challenge.data(), static_cast<uint32_t>(challenge.size()), 0), kStreamOk);
}

Bytes_t LineFixture::Read(uint32_t timeoutMs) {
  // Sized for the largest block first, then cut to the length actually received.
  Bytes_t buffer(kStreamMaxBlock);
  uint32_t length = 0;
  if (m_pClient == nullptr || m_pClient->ReadStream(buffer.data(), &length, timeoutMs) != kStreamOk)
    return {};
  buffer.resize(length);
  return buffer;
}

Bytes_t LineFixture::Transact(const Bytes_t& challenge) {
  Write(challenge);
  return Read();
}

simboard::SimBSP* LineFixture::board() {
  // Null when the instance's board is not a simulated one.
  return dynamic_cast<simboard::SimBSP*>(instance()->GetBSP());
}

simboard::SimStreamBSP* LineFixture::streamBoard() {
  return dynamic_cast<simboard::SimStreamBSP*>(instance()->GetStreamBSP());
}

// ---- EngineFixture

namespace {

// Guards the three variables below, which the factory shares with the fixture's static accessors.
std::mutex g_ServerLock;
// Borrowed: Shutdown only forgets the pointer and does not delete the server.
simserver::SimImageServer* g_pServer = nullptr;
std::vector<std::string> g_ServersAsked;
bool g_bServerInstalled = true;

BaseThread* MakeStandInServer(const SensorLine& line, ISensorInstance*, IXServiceProvider* provider) {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  // Recorded before the installed check, so ServersAsked also lists requests that were answered
  // with no server.
  g_ServersAsked.push_back(line.server);
  if (!g_bServerInstalled) return nullptr;
  g_pServer = new simserver::SimImageServer(provider);
  return g_pServer;
}

}  // namespace

int ProcessThreadCount() { return testsupport::processThreadCount(); }

// The log's size is taken first, so LogTexts later skips what earlier tests wrote.
EngineFixture::EngineFixture() : m_logFrom(EngineLogSize()) {
  DrainCommandStream();
  SetLogFolderForTest(EngineLogDir().path().c_str());
  SetSpoofModelFolderForTest((SourceDir() + "/tools/gen/out/SPM").c_str());
  simboard::InstallSimBoards(true);
  {
    std::lock_guard<std::mutex> lock(g_ServerLock);
    g_ServersAsked.clear();
    g_bServerInstalled = true;
  }
  BootMgr::SetImageServerFactory(MakeStandInServer);
  assets.config = kDeviceText;
  assets.configSize = static_cast<uint32_t>(assets.config.size());
  assets.model = ReadBytes(SourceDir() + "/tools/gen/out/SPM/eMSPM.bin");
  assets.modelSize = static_cast<uint32_t>(assets.model.size());
  QuintorCore_setAssetManager(&assets);
  GetServiceProvider();
}

EngineFixture::~EngineFixture() {
  // Must come first: the engine stops while its provider, asset manager and seams are still in
  // place.
  Shutdown();
  ReleaseServiceProvider();
  QuintorCore_setAssetManager(nullptr);
  BootMgr::SetImageServerFactory(nullptr);
  simboard::InstallSimBoards(false);
  simboard::ResetNextBoard();
  SetSpoofModelFolderForTest(nullptr);
  SetDeviceConfigFoldersForTest(nullptr, nullptr);
  DrainCommandStream();
}

std::vector<std::string> EngineFixture::Argv(const std::string& device) {
  return {"quintorcore", "-D", device, "-C", "pipe", "-S", "svc", "-I", "1", "-U", "0", "-L", "1"};
}

int EngineFixture::Start(const std::vector<std::string>& args) {
  // QuintorCore_start takes writable char pointers, so they point into this copy, which must not
  // change while argv is in use. The closing null is not counted: the 13 strings of Argv give argc
  // 13 and 14 pointers.
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int rc = QuintorCore_start(static_cast<int>(args.size()), argv.data());
  // A client that already exists is kept, so a second successful Start does not replace it.
  if (rc == 0 && m_pClient == nullptr) {
    m_pClient = GetServiceProvider()->GetStreamDvc(1000);
    m_pClient->ConnectStream("pipe", nullptr, StreamClient, 0);
  }
  return rc;
}

// Can be called by a test and again by the destructor, because the client pointer is cleared after
// its delete. The lock is taken only once the engine has stopped.
void EngineFixture::Shutdown() {
  delete m_pClient;
  m_pClient = nullptr;
  QuintorCore_shutdown();
  std::lock_guard<std::mutex> lock(g_ServerLock);
  g_pServer = nullptr;
}

Bytes_t EngineFixture::Transact(const Bytes_t& challenge) {
  if (m_pClient == nullptr ||
      m_pClient->WriteStream(challenge.data(), static_cast<uint32_t>(challenge.size()), 0) != kStreamOk)
    return {};
  Bytes_t buffer(kStreamMaxBlock);
  uint32_t length = 0;
  if (m_pClient->ReadStream(buffer.data(), &length, 10000) != kStreamOk) return {};
  buffer.resize(length);
  return buffer;
}

std::vector<std::string> EngineFixture::LogTexts() {
  std::ifstream in(EngineLogPath());
  in.seekg(m_logFrom);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first tab, so a stamp, a tab and "Ready" give "Ready". A line without a tab is
    // kept whole.
    const auto tab = line.find('\t');
    texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return texts;
}

bool EngineFixture::WaitLog(const std::string& text, uint32_t timeoutMs) {
  // Each poll reads the log again from m_logFrom, so a line written before the call counts too.
  return testsupport::waitUntil(
      [&] {
        for (const std::string& t : LogTexts())
          if (t == text) return true;
        return false;
      },
      static_cast<int>(timeoutMs));
}

simserver::SimImageServer* EngineFixture::Server() {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  return g_pServer;
}

std::vector<std::string> EngineFixture::ServersAsked() {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  return g_ServersAsked;
}

void EngineFixture::SetServerInstalled(bool on) {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  // Read when the factory runs, so it affects later requests and not a server already built.
  g_bServerInstalled = on;
}

}  // namespace enginetest
