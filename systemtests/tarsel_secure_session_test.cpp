// The daemon end to end in a secure session, with the device-server stand-in serving its
// settings: session start, settings download, key roll and requests.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tarsel/tests/process_fixture.h"
#include "testsupport/wait.h"

namespace tarseltest {
namespace READER_UNITY_ID {
namespace {

// Fixture that gives the service and the simulated module the same SNMP key file and listens for
// look-ups and replies before the service runs. A test first prepares what the service will find,
// with writeModuleBaseKey() and startDovane() or without them, then calls start() and waits for
// events.
class TarselSecure : public TarselProcessTest {
 protected:
  void SetUp() override {
    TarselProcessTest::SetUp();
    module_->setCoreVersion(4, 3);
    keyDir_ = root_->path() + "/scbk";
    // Only the path is set here; a test that writes no key file starts the service without a base
    // key.
    keyPath_ = keyDir_ + "/scbk";
    const std::string keys = root_->file("snmp-keys.json");
    std::ofstream(keys) << R"({"authKey":"00112233445566778899AABBCCDDEEFF","privKey":"FFEEDDCCBBAA99887766554433221100"})";
    chmod(keys.c_str(), 0600);
    module_->sam().loadKeyFile(keys);
    extraEnv_ = {{"TARSEL_SCBK_PATH", keyPath_}, {"TARSEL_SNMP_KEY_FILE", keys}};
    requests_ = newClient();
    ASSERT_TRUE(requests_->subscribe("dovane/request"));
    replies_ = newClient();
    ASSERT_TRUE(replies_->subscribe("test/response"));
  }
  // Stores the module's own base key as hex text where the service looks for it; call it before
  // start().
  void writeModuleBaseKey() {
    mkdir(keyDir_.c_str(), 0700);
    std::ofstream(keyPath_) << sim::ReaderModuleSim::toHex(module_->session().baseKey());
    chmod(keyPath_.c_str(), 0600);
  }
  void start() {
    auto env = baseEnv();
    for (const auto& kv : extraEnv_) env[kv.first] = kv.second;
    env["TARSEL_READER_UART"] = pty_->slaveName();
    tarsel_ = startProcess({TARSEL_BIN}, env, root_->file("tarsel.log"));
  }
  // The stand-in serving `config`, once it answers; its probe requests are not the service's.
  void startDovane(const std::string& configText) {
    // Call this before start(): the loop below drops whatever arrives until 100 ms pass in
    // silence, and that would include the service's own look-ups.
    TarselProcessTest::startDovane(configText);
    while (requests_->waitMessage("dovane/request", 100)) {
    }
  }
  // The sample configuration without the named member of `av`, or of READER_SETTINGS.
  std::string configWithout(const char* avMember, const char* readerSetting) {
    Json c = Json::parse(readFile(DOVANE_SAMPLE));
    if (avMember) c["SYSTEM_CONFIGURATION"]["av"].erase(avMember);
    if (readerSetting) c["READER_SETTINGS"].erase(readerSetting);
    return c.dump(2);
  }
  // Returns the "response" member of the next message on test/response, or nothing if publishing
  // fails or the time runs out. The reply's correlationId is not compared, so take each reply
  // before sending the next request.
  std::optional<Json> request(const std::string& name, const Json& params, int timeoutMs) {
    Json r = {{"correlationId", "req-" + name},
              {"from", "test/response"},
              {"to", "tarsel/request"},
              {"type", "request"},
              {"request", {{"name", name}, {"params", params}, {"options", Json::object()}}}};
    if (!replies_->publish("tarsel/request", r.dump())) return std::nullopt;
    auto text = replies_->waitMessage("test/response", timeoutMs);
    if (!text) return std::nullopt;
    return Json::parse(*text)["response"];
  }
  std::vector<std::string> lookups(size_t n, int timeoutMs) {
    std::vector<std::string> keys;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (keys.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto m = requests_->waitMessage("dovane/request", 200);
      if (!m) continue;
      // Parsing without exceptions turns malformed text into a discarded value, which is_object()
      // rejects; the sender check then drops requests from others.
      Json j = Json::parse(*m, nullptr, false);
      if (j.is_object() && j.value("from", "") == "tarsel/response") keys.push_back(j["attributes"]["key"]["name"]);
    }
    return keys;
  }
  // The download's look-ups, split into runs at its first key: it starts over from there
  // whenever a look-up goes unanswered, and on a loaded machine an answer can come past its
  // 50 ms. Gathers runs until `whole` of them hold every key of `keys`, at most 60 s.
  std::vector<std::vector<std::string>> downloadRuns(const std::vector<std::string>& keys, size_t whole) {
    std::vector<std::vector<std::string>> runs;
    size_t complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (complete < whole && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& key : lookups(1, 1000)) {
        // A first key other than keys[0] still opens a run, so that expectPrefixes() can report
        // it.
        if (runs.empty() || key == keys[0]) runs.emplace_back();
        runs.back().push_back(key);
        // Equality counts a run once, when it reaches full length. Only the length matters here;
        // the order is left to expectPrefixes().
        if (runs.back().size() == keys.size()) ++complete;
      }
    }
    EXPECT_EQ(complete, whole);
    return runs;
  }
  // Every run is the first keys of `keys` in order, and none goes on past them.
  static void expectPrefixes(const std::vector<std::vector<std::string>>& runs, const std::vector<std::string>& keys) {
    for (size_t r = 0; r < runs.size(); ++r) {
      // This check is fatal so that the loop below cannot index past the end of keys.
      ASSERT_LE(runs[r].size(), keys.size()) << "run " << r << " went on past the key " << keys.back();
      for (size_t i = 0; i < runs[r].size(); ++i) EXPECT_EQ(runs[r][i], keys[i]) << "run " << r << ", key " << i;
    }
  }
  bool bodySeen(const std::string& body, int timeoutMs) {
    return testsupport::waitUntil(
        [&] {
          const auto bodies = module_->plainBodies();
          return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
        },
        timeoutMs, 20);
  }

  std::string keyDir_, keyPath_;
  Env extraEnv_;
  std::unique_ptr<testsupport::MqttTestClient> requests_, replies_;
};

// The order matters: downloadRuns() takes the first entry as the start of a run, and
// expectPrefixes() compares position by position.
const std::vector<std::string> kFirstEight = {
    "READER_SETTINGS.ledIdleColour",        "SYSTEM_CONFIGURATION.autonomousModeEnabled",
    "SYSTEM_CONFIGURATION.av",              "READER_SETTINGS.antiPassback",
    "SYSTEM_CONFIGURATION.cards",           "SYSTEM_CONFIGURATION.ble",
    "READER_MODE_AUTHENTICATION.modeName",  "READER_SETTINGS.enforceDravoPacs"};

TEST_F(TarselSecure, SessionThenSettingsDownloadThenPowerUpFeedback) {
  writeModuleBaseKey();
  startDovane(configWithout("powerupComplete", nullptr));
  start();
  auto session = waitEvent("SECURE_SESSION", 20000);
  ASSERT_TRUE(session) << tarselLog();
  EXPECT_EQ(session->dump(), R"({"description":"SECURE_SESSION","status":"OK","reason":"SS_OK"})")
      << tarselLog() << moduleTrace();
  ASSERT_TRUE(waitEvent("READER_FOUND", 30000)) << tarselLog() << moduleTrace();
  std::vector<std::string> expected = kFirstEight;
  // This configuration keeps enforceDravoPacs, and the download then goes on to a ninth key.
  expected.push_back("READER_SETTINGS.siteCode");
  expectPrefixes(downloadRuns(expected, 1), expected);
  EXPECT_TRUE(bodySeen("A616A114A012800200008102000182020009830102840102", 30000));
  // Every "A0" command after the handshake went protected.
  const auto frames = module_->frames();
  const auto bodies = module_->plainBodies();
  EXPECT_GT(module_->protectedFrames(), 0u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Two characters make a byte, so offset 16 is the ninth byte: in 000A440A44000000A002... it is
    // the A0. compare() throws on a frame shorter than 16 characters.
    if (frames[i].compare(16, 2, "A0") != 0) continue;
    // The handshake commands are exempt, as they are what sets the session up.
    if (bodies[i].rfind("A015AF13", 0) == 0 || bodies[i].rfind("A026B024", 0) == 0) continue;
    // Frames and bodies are paired by index; a plain body found inside its own frame was sent
    // unprotected.
    EXPECT_EQ(frames[i].find(bodies[i]), std::string::npos) << "in the clear: " << bodies[i];
  }
  // No buzzer pattern: powerupComplete plays light only.
  for (const auto& b : bodies) EXPECT_NE(b.rfind("A616A114A1", 0), 0u) << b;

  // Requests in the session.
  auto r = request("SET_LED_COLOUR", Json::array({{{"colour", "GREEN"}}}), 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["return"]["result"], 0);
  auto fw = request("REQUEST_FIRMWARE_VERSION", Json::array(), 30000);
  ASSERT_TRUE(fw);
  // The pair 4, 3 given to setCoreVersion() in SetUp(), as two digits each.
  EXPECT_EQ((*fw)["result"][0].value("Tarsel Core Version", ""), "0403");
  EXPECT_EQ((*fw)["result"][0].value("Core Serial Number", ""), "SIMCORE-000123");
  auto ble = request("REQUEST_BLE_SETTINGS", Json::array(), 30000);
  ASSERT_TRUE(ble);
  // Each hex byte is a signed number: 0xC4 is 196, and 196 - 256 = -60. Comparing the dumped text
  // also fixes the order of the members.
  EXPECT_EQ((*ble)["result"][0].dump(), R"({"TX Power":"0xC4 ==> -60dBm","Enabled":"PivotPass Only",)"
                                        R"("Tap Range":"0xBA ==> -70dBm","PivotPass Range":"0xB0 ==> -80dBm"})");
}

TEST_F(TarselSecure, WrongBaseKeyIsReportedAndNoContinueIsSent) {
  mkdir(keyDir_.c_str(), 0700);
  // Thirty-two hex digits, that is sixteen bytes of 0x55: readable text, but not the key the
  // module holds.
  std::ofstream(keyPath_) << std::string(32, '5');
  start();
  auto session = waitEvent("SECURE_SESSION", 20000);
  ASSERT_TRUE(session) << tarselLog();
  EXPECT_EQ(session->dump(), R"({"description":"SECURE_SESSION","status":"ERROR","reason":"SS_KEY_INVALID"})")
      << tarselLog() << moduleTrace();
  for (const auto& b : module_->plainBodies()) EXPECT_NE(b.rfind("A026B024", 0), 0u);
}

// No key file is written, so the service has to ask for the master key. The session events are
// then taken in order: the refusal, the roll once the key is given, and the normal session.
TEST_F(TarselSecure, KeyRollFromAHeldMasterKey) {
  start();
  auto session = waitEvent("SECURE_SESSION", 20000);
  ASSERT_TRUE(session) << tarselLog();
  EXPECT_EQ(session->dump(), R"({"description":"SECURE_SESSION","status":"ERROR","reason":"SS_MASTERKEY_REQUIRED"})")
      << tarselLog() << moduleTrace();
  // Without a session the module's "A0" commands go unsent: the reader is not found, and
  // the service keeps re-initialising it while it serves requests.
  Json key = Json::array();
  for (uint8_t b : module_->session().masterKey()) key.push_back(b);
  auto r = request("SS_KEY_ROLL_SET_MASTERKEY", {{"masterkey", key}}, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["return"]["result"], 0);
  // The next initialisation rolls the key.
  auto roll = waitEvent("SECURE_SESSION", 20000);
  ASSERT_TRUE(roll) << tarselLog();
  EXPECT_EQ(roll->value("reason", ""), "SS_KEY_ROLL_SUCCESS") << moduleTrace();
  auto ok = waitEvent("SECURE_SESSION", 30000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value("reason", ""), "SS_OK") << moduleTrace();
  ASSERT_TRUE(waitEvent("READER_FOUND", 30000)) << tarselLog() << moduleTrace();
  struct stat st{};
  // The test made neither the folder nor the file, so these modes are the service's own; masking
  // with 0777 drops the file-type bits.
  ASSERT_EQ(stat(keyDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(keyPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stored text has to match the key the module holds after the roll, or a later start could
  // not open a session with it.
  EXPECT_EQ(readFile(keyPath_), sim::ReaderModuleSim::toHex(module_->session().baseKey()));
}

TEST_F(TarselSecure, WithoutEnforcedPacsTheFirstEightRepeat) {
  writeModuleBaseKey();
  startDovane(configWithout(nullptr, "enforceDravoPacs"));
  start();
  ASSERT_TRUE(waitEvent("READER_FOUND", 20000)) << tarselLog() << moduleTrace();
  // The download starts over from its first key after the eighth here: every run is the first
  // keys in order and never goes on past the eighth; two runs are whole.
  expectPrefixes(downloadRuns(kFirstEight, 2), kFirstEight);
}

TEST_F(TarselSecure, CredentialWaitEndsWith20EvenInAutonomousMode) {
  writeModuleBaseKey();
  start();
  ASSERT_TRUE(waitEvent("READER_FOUND", 20000)) << tarselLog() << moduleTrace();
  auto zero = request("REQUEST_CREDENTIAL_ID", Json::array({{{"timeout", 0}}}), 3000);
  ASSERT_TRUE(zero);
  // A zero timeout is refused with 40, unlike a wait that runs out, which gives 20 below.
  EXPECT_EQ((*zero)["return"]["result"], 40);
  auto on = request("AUTONOMOUS_MODE", Json::array({{{"enable", true}}}), 3000);
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["return"]["result"], 0);
  // Taken before the request is published, so the whole wait is measured; the 1500 ms bound leaves
  // slack below the two seconds asked for.
  const auto t0 = std::chrono::steady_clock::now();
  auto wait = request("REQUEST_CREDENTIAL_ID", Json::array({{{"timeout", 2}}}), 6000);
  ASSERT_TRUE(wait);
  EXPECT_EQ((*wait)["return"]["result"], 20);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST_F(TarselSecure, PhoneCredentialIsReportedAndReleased) {
  writeModuleBaseKey();
  start();
  ASSERT_TRUE(waitEvent("READER_FOUND", 20000)) << tarselLog() << moduleTrace();
  sim::SimPhone phone;
  // After tag 80 and length 5 comes 06, the count of unused bits: 32 - 6 = 26 bits, and BD88EB80
  // shifted right by six is the 02F623AE expected below.
  phone.pacsElements = {0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
  module_->presentPhone(phone);
  auto card = waitEvent("CARD_DETECTED_IN_FIELD", 10000);
  ASSERT_TRUE(card) << tarselLog();
  EXPECT_EQ(card->value("readType", ""), "PACS");
  EXPECT_EQ(card->value("cardType", ""), "Dravo");
  EXPECT_EQ(card->value("rawBits", 0), 26);
  EXPECT_EQ(card->value("rawPacsData", ""), "02F623AE");
  // Fatal, because the next line reads the first entry.
  ASSERT_FALSE(module_->deactivations().empty());
  EXPECT_EQ(module_->deactivations()[0], 0x01);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarseltest
