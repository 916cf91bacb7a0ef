// varnel in controller mode as a process: a simulated OSDP peripheral at address 1 on its
// OSDP pty (frames written from the OSDP standard), a real mosquitto, and a test client
// playing the device server with flat requests on "varnel/request".
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "harness.h"
#include "osdp_pd_sim.h"
#include "osdp_test_cp.h"
#include "testsupport/fixtures.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using nlohmann::json;
using osdptest::Bytes;
using varneltest::Rig;

namespace {

// The reply time-out of every request whose reply the test expects. The daemon runs as a
// process here, so its clock cannot be stood still; on a loaded machine the peripheral on the
// pty can answer long after the product's default time-outs (200 ms for actions, 500 ms for
// reports). Requests that test a lost reply keep a short one.
constexpr int kReplyMs = 20000;
// How long the test waits for a response: longer than the reply time-out with its repeats.
constexpr int kResponseMs = 3 * kReplyMs + 10000;

// One command as the peripheral saw it.
struct Command {
  // Kept as it came from the wire, so bit 0x80 may be set; handle() masks it before comparing.
  uint8_t address = 0;
  // The two low bits are the sequence number, 0x04 marks a two-byte check and 0x08 a security
  // block.
  uint8_t control = 0;
  uint8_t code = 0;
  Bytes securityBlock;  // length, type, data
  Bytes data;
};

// A reply: code and data.
struct Reply {
  uint8_t code;
  Bytes data;
};

// The peripheral: answers commands to address 1 (and records every command it sees).
// Replies come from the queue of scripted poll replies first, else from `answer`.
class SimPd {
 public:
  using Answer = std::function<std::optional<Reply>(const Command&)>;

  // The thread starts in the constructor body, when every member it uses has been built.
  explicit SimPd(testsupport::PtyPair& line) : line_(line) { thread_ = std::thread([this] { run(); }); }
  ~SimPd() {
    stop_ = true;
    // run() looks at stop_ at least after each 20 ms poll, so the join is short.
    thread_.join();
  }
  void setAnswer(Answer a) {
    // handle() calls the answer with mu_ held, so an answer function must not call back into
    // count(), last() or another method that locks.
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }
  void queuePoll(Reply r) {
    std::lock_guard<std::mutex> lock(mu_);
    polls_.push_back(std::move(r));
  }
  // Silence stops the replies but not the recording, so a test can still wait for a command to
  // arrive. Commands met in silence do not become lastFrame_, and queued poll replies stay queued.
  void setSilent(bool on) { silent_ = on; }
  // While held, polls get a plain ACK whatever is queued.
  void hold(bool on) { held_ = on; }
  std::vector<Command> commands() {
    // Returns a copy, so the caller can walk through it while the thread goes on recording.
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }
  size_t count(uint8_t code) {
    size_t n = 0;
    // Counts repeats and commands to other addresses too. Tests therefore compare with a count
    // taken earlier instead of expecting an exact number.
    for (const auto& c : commands()) n += c.code == code ? 1 : 0;
    return n;
  }
  std::optional<Command> last(uint8_t code) {
    std::optional<Command> out;
    for (const auto& c : commands())
      if (c.code == code) out = c;
    return out;
  }

  // A repeat of the last command (same frame, sequence number above 0) gets the last reply
  // again, as from a real peripheral: the panel repeats a command whose reply came too late.
  // The standard replies of a peripheral that serves one reader.
  static std::optional<Reply> standard(const Command& c) {
    switch (c.code) {
      case 0x61: return Reply{0x45, osdptest::hex("00 11 22 01 02 00 00 30 39 01 02 03")};  // PDID
      case 0x62: return Reply{0x46, osdptest::hex("01 01 04 08 00 00 09 00 00")};  // PDCAP: 4 inputs, checksum, no SC
      case 0x65: return Reply{0x49, osdptest::hex("01 00 01 00")};
      // Echoing the request's data back says that the asked address and speed were accepted.
      case 0x6E: return Reply{0x54, Bytes{c.data.begin(), c.data.end()}};  // COM: as asked
      default: return Reply{0x40, {}};
    }
  }

 private:
  void run() {
    // Holds bytes across reads, since one read can end inside a frame or bring several frames.
    Bytes buf;
    while (!stop_) {
      pollfd p{line_.masterFd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t tmp[512];
      const ssize_t n = ::read(line_.masterFd(), tmp, sizeof(tmp));
      if (n <= 0) continue;
      buf.insert(buf.end(), tmp, tmp + n);
      for (;;) {
        while (!buf.empty() && buf[0] != 0x53) buf.erase(buf.begin());
        // Too short for a header: the bytes stay in the buffer until more arrive.
        if (buf.size() < 6) break;
        // The length is sent low byte first and counts the whole frame from 0x53 to the check
        // bytes. A poll with a CRC has 08 00: start, address, two length bytes, control, code and
        // two check bytes.
        const size_t len = buf[2] | (buf[3] << 8);
        if (len < 7 || len > 1440) {
          // A length outside 7 to 1440 means that this 0x53 did not start a frame. Dropping just
          // that byte lets the search find a real start among the bytes behind it.
          buf.erase(buf.begin());
          continue;
        }
        // The rest of the frame is still on its way; the next read appends to what is here.
        if (buf.size() < len) break;
        Bytes frame(buf.begin(), buf.begin() + static_cast<long>(len));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
        handle(frame);
      }
    }
  }
  // Takes one whole frame apart, records it and sends at most one reply. run() guarantees at least
  // seven bytes, so the header fields can be read without further checks.
  void handle(const Bytes& f) {
    Command c;
    c.address = f[1];
    c.control = f[4];
    // The check bytes are measured so that they can be cut off the end of the data.
    const size_t check = (c.control & 0x04) ? 2 : 1;
    size_t at = 5;
    if (c.control & 0x08) {
      // The block's first byte is its own length and includes itself. With 03 11 00 the block
      // fills offsets 5 to 7 and the command code follows at offset 8.
      const size_t sl = f[5];
      c.securityBlock.assign(f.begin() + 5, f.begin() + 5 + static_cast<long>(sl));
      at += sl;
    }
    // No byte is left for a command code, so the frame is neither recorded nor answered.
    if (at >= f.size() - check) return;
    c.code = f[at];
    c.data.assign(f.begin() + static_cast<long>(at) + 1, f.end() - static_cast<long>(check));
    std::optional<Reply> r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the decision to answer, so silent periods and probes of other addresses
      // show up in commands() as well.
      seen_.push_back(c);
      if ((c.address & 0x7F) != 1 || silent_) return;
      // A repeated poll must get the old reply: taking another one from the queue would lose the
      // reply the panel missed. Sequence number 0 restarts the numbering, so such a frame counts
      // as new even when its bytes are the same.
      const bool repeated = (c.control & 0x03) != 0 && f == lastFrame_;
      lastFrame_ = f;
      if (repeated) {
        r = lastReply_;
      } else if (c.code == 0x60 && held_) {
        // The queue is left alone, so a test can fill it completely before the first entry goes
        // out.
        r = Reply{0x40, {}};
      } else if (c.code == 0x60 && !polls_.empty()) {
        // Each scripted reply serves one new poll, in the order queued; with the queue empty,
        // polls fall through to the answer function.
        r = polls_.front();
        polls_.pop_front();
      } else {
        r = answer_ ? answer_(c) : standard(c);
      }
      // An empty reply is stored too, so a repeat of an unanswered command stays unanswered.
      lastReply_ = r;
    }
    if (!r) return;
    // Address 0x81 is address 1 with the reply bit set. The mask 0x07 copies the sequence number
    // and the check type from the command but drops the security bit, since these replies carry no
    // security block.
    Bytes out = {0x53, 0x81, 0, 0, static_cast<uint8_t>(c.control & 0x07), r->code};
    out.insert(out.end(), r->data.begin(), r->data.end());
    // The mark byte goes ahead of the frame and is not part of what close() works on.
    Bytes wire{0xFF};
    const Bytes closed = osdptest::close(out);
    wire.insert(wire.end(), closed.begin(), closed.end());
    line_.write(wire);
  }

  // Borrowed from the Rig, which must therefore outlive this object; TearDown() keeps that order.
  testsupport::PtyPair& line_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> held_{false};
  // Guards the answer, the queue, the record and the last frame and reply. The three atomic flags
  // are set without it.
  std::mutex mu_;
  Answer answer_;
  std::deque<Reply> polls_;
  std::vector<Command> seen_;
  Bytes lastFrame_;
  std::optional<Reply> lastReply_;
  std::thread thread_;
};

// Fixture for one daemon with its own broker client and peripheral. A test calls start(), which
// leaves the daemon in reader mode, then controller() to switch it over, and after that sends
// requests through request(). Helpers that use ASSERT or FAIL return void because those macros
// leave the function with a plain return.
class CpDaemon : public testsupport::BrokerTest {
 protected:
  void start(bool verbose = false, bool simulator = true) {
    client_ = newClient();
    // Subscribed before the daemon starts, otherwise its first event could be published with
    // nobody listening.
    for (const char* t : {"t/r", "varnel/event"}) ASSERT_TRUE(client_->subscribe(t));
    varneltest::Options options;
    options.verbose = verbose;
    rig_ = std::make_unique<Rig>(brokerPort(), options);
    auto online = client_->waitMessage("varnel/event", 10000);
    ASSERT_TRUE(online) << "varnel did not come online: " << rig_->stderrText();
    // Both start-up frames are taken here so that a later nextNewFrame() reports just what was
    // sent afterwards.
    ASSERT_TRUE(rig_->nextNewFrame(10000));  // start-up: line speed to the coprocessor
    ASSERT_TRUE(rig_->nextNewFrame(10000));  // start-up: inputs
    // Without the simulator the master end is left to the test's own peer. Two readers on one
    // descriptor would take bytes from each other.
    if (simulator) pd_ = std::make_unique<SimPd>(rig_->osdp());
  }
  void controller() {
    // The switch is made as in service, by a configuration event on the broker. Nothing confirms
    // it directly, hence the loop below.
    json e{{"type", "event"},
           {"from", "dovane/event"},
           {"name", "CONFIGURATION_CHANGED"},
           {"attributes", {{"name", "OSDP"}, {"value", {{"osdp", {{"mode", "cp"}}}}}}}};
    ASSERT_TRUE(client_->publish("dovane/event", e.dump()));
    // The mode is in place once a request of the table is answered by it.
    for (int i = 0; i < 50; ++i) {
      // Until the switch the daemon answers this request with an error, which has another name. Up
      // to 50 tries with 100 ms between them leave time for the change.
      if (request("REQUEST_MAX_ADDRESS", json::object())["name"] == "RESPONSE_MAX_ADDRESS") return;
      usleep(100000);
    }
    FAIL() << "controller mode not reached";
  }
  void TearDown() override {
    // The peripheral's thread uses the pty that the Rig owns, so it must end first.
    pd_.reset();
    rig_.reset();
    BrokerTest::TearDown();
  }
  std::string nextCid() {
    char text[40];
    // The counter fills the last group with 12 hex digits, which gives 36 characters and fits the
    // buffer. A new id for each request is what exposes a response that belongs to an earlier one.
    std::snprintf(text, sizeof(text), "0b8e2f4a-6c1d-4e3f-9a7b-%012x", ++counter_);
    return text;
  }
  // Sends one request and returns its response (null after the time-out).
  json request(const std::string& name, const json& attributes, int timeoutMs = kResponseMs) {
    const std::string cid = nextCid();
    json r{{"type", "request"}, {"from", "t/r"}, {"correlationId", cid}, {"name", name}};
    // A null value leaves "attributes" out of the message altogether, while json::object() sends
    // it empty; the tests use both forms.
    if (!attributes.is_null()) r["attributes"] = attributes;
    EXPECT_TRUE(client_->publish("varnel/request", r.dump()));
    ++sent_;
    // Takes the next message on the topic, whichever request it answers; the id comparison below
    // then fails for a late or doubled response.
    auto m = client_->waitMessage("t/r", timeoutMs);
    if (!m) return json();
    // The parsed object sorts its members by name, so a check of their order needs the text as it
    // came.
    lastRaw_ = *m;
    json answer = json::parse(*m);
    EXPECT_EQ(answer["correlationId"], cid) << *m;
    return answer;
  }
  json event(int timeoutMs = 15000) {
    auto m = client_->waitMessage("varnel/event", timeoutMs);
    // Returns null when no event came, which tests use to show that nothing was published.
    return m ? json::parse(*m) : json();
  }
  static json result(const std::string& value, int code) { return json{{"value", value}, {"valueCode", code}}; }
  // No second response for any request of the test.
  void expectNoMoreResponses() { EXPECT_FALSE(client_->waitMessage("t/r", 500)); }
  void discover() {
    // One address and one speed keep the scan short. The device is whitelisted by the scan itself,
    // so the table shows it with "blacklisted" false and no separate request is needed.
    json r = request("REQUEST_DISCOVERY",
                     {{"min_address", 1},
                      {"max_address", 1},
                      {"baud", 115200},
                      {"auto_whitelist", true},
                      {"response_timeout", kReplyMs}});
    ASSERT_EQ(r["attributes"], json::parse(R"({"devices":[{"address":1,"baud":115200,"blacklisted":false}]})")) << r;
    ASSERT_EQ(r["result"], result("Success", 0));
  }

  std::unique_ptr<testsupport::MqttTestClient> client_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<SimPd> pd_;
  std::string lastRaw_;
  unsigned counter_ = 0;
  unsigned sent_ = 0;
};

// Shows that the same request is declined in reader mode and answered after the switch, then goes
// through the requests that need no peripheral: secure mode, table, address limit, installation
// mode and the coprocessor commands.
TEST_F(CpDaemon, ReaderModeDeclinesTheTableThenControllerModeAnswersIt) {
  start();
  json r = request("REQUEST_DEVICE_TABLE", json::object());
  EXPECT_EQ(r["name"], "error");
  EXPECT_EQ(r["result"], result("Unrecognised command", -4));
  controller();

  r = request("REQUEST_SECURE_MODE", {{"mode", "NONE"}});
  const std::vector<std::string> order{"deviceID", "correlationId", "from", "type", "to", "name", "attributes", "result"};
  // The order is compared on the raw text, because comparing parsed objects would accept any
  // order.
  EXPECT_EQ(varneltest::memberOrder(lastRaw_), order);
  EXPECT_EQ(r["deviceID"], Rig::kFallbackMac);
  EXPECT_EQ(r["from"], "varnel/response");
  EXPECT_EQ(r["type"], "response");
  EXPECT_EQ(r["to"], "t/r");
  EXPECT_EQ(r["name"], "RESPONSE_SECURE_MODE");
  EXPECT_EQ(r["result"], result("Success", 0));
  r = request("REQUEST_SECURE_MODE", {{"mode", "try"}});
  EXPECT_EQ(r["result"], result("Invalid mode", -3));

  r = request("REQUEST_DEVICE_TABLE", json::object());
  EXPECT_EQ(r["name"], "RESPONSE_DISCOVERY");
  EXPECT_EQ(r["attributes"], json::parse(R"({"devices":[]})"));
  // Sent without attributes, so there is no range to scan and the request is refused.
  r = request("REQUEST_DISCOVERY", json());
  EXPECT_EQ(r["name"], "RESPONSE_DISCOVERY");
  EXPECT_EQ(r["result"], result("Invalid range", -3));
  r = request("REQUEST_MAX_ADDRESS", {{"max_devices", 2}});
  EXPECT_EQ(r["attributes"], json::parse(R"({"max_devices":2})"));
  // 127 is the broadcast address, so it cannot be a device limit. 300 and -1 would become 44 and
  // 255 if cut to one byte; the refusal shows that the value is checked before any such cut.
  for (int bad : {127, 300, -1}) {
    r = request("REQUEST_MAX_ADDRESS", {{"max_devices", bad}});
    EXPECT_EQ(r["result"], result("Invalid range", -3)) << bad;
    EXPECT_EQ(r["attributes"], json::object());
  }
  // The refused values must have left the earlier limit of 2 in place.
  EXPECT_EQ(request("REQUEST_MAX_ADDRESS", json::object())["attributes"], json::parse(R"({"max_devices":2})"));

  r = request("REQUEST_INSTALLATION_MODE", {{"mode", true}});
  EXPECT_EQ(r["name"], "RESPONSE_INSTALLATION_MODE");
  EXPECT_EQ(r["attributes"], json::parse(R"({"mode":true})"));
  // A number is accepted as well as a boolean: 0 comes back as false.
  EXPECT_EQ(request("REQUEST_INSTALLATION_MODE", {{"mode", 0}})["attributes"], json::parse(R"({"mode":false})"));

  for (const char* name : {"REQUEST_LPC_RESET", "REQUEST_LPC_FWVER"}) {
    r = request(name, json::object());
    EXPECT_EQ(r["result"], result("Not supported", -1)) << name;
  }
  // The coprocessor heard only its two start-up commands.
  EXPECT_FALSE(rig_->nextNewFrame(300));

  expectNoMoreResponses();
}

// Covers the ways a key enters the daemon and checks that none of them makes it appear in a
// response or, at the end, in the traces. The selector in the challenge tells from outside whether
// a set key is in use.
TEST_F(CpDaemon, DeviceKeysAreSetWholeAndNeverEchoed) {
  start(true);  // with traces, which must not show a key either
  controller();
  // Keys: refused whole, never echoed.
  json r;
  const std::string key32 = "00112233445566778899aabbccddeeff";
  // The refused cases are 30 digits, 33 digits, an address out of range, a missing key and a
  // missing address.
  for (const json& a : {json{{"address", 1}, {"key", key32.substr(0, 30)}}, json{{"address", 1}, {"key", key32 + "0"}},
                        json{{"address", 200}, {"key", key32}}, json{{"address", 1}}, json{{"key", key32}}}) {
    r = request("REQUEST_PD_KEY", a);
    EXPECT_EQ(r["name"], "RESPONSE_PD_KEY");
    EXPECT_EQ(r["result"], result("Invalid key", -3)) << a;
    // The first eight digits are searched for, so a partly printed key is found too, including the
    // shortened one of the first case.
    EXPECT_EQ(r.dump().find("00112233"), std::string::npos);
  }
  // A device that reports secure-channel support; with the default key the handshake asks
  // for selector 0.
  ASSERT_EQ(request("REQUEST_SECURE_MODE", {{"mode", "NONE"}})["result"], result("Success", 0));
  // Entries 08 and 09 carry 01 here where standard() has 00. The panel learns this from the
  // TERMINAL_CAP request below, which must therefore come before the handshake.
  pd_->setAnswer([](const Command& c) -> std::optional<Reply> {
    if (c.code == 0x62) return Reply{0x46, osdptest::hex("08 01 00 09 01 00")};
    return SimPd::standard(c);
  });
  ASSERT_EQ(request("TERMINAL_CAP", {{"address", 1}, {"timeout", kReplyMs}})["result"], result("Success", 0));
  // The handshake need not finish: the challenge alone carries the selector, and silence keeps a
  // late reply from disturbing the next request.
  pd_->setSilent(true);
  // The silent peripheral may take the challenge only after the short time-out has passed.
  auto challengeTaken = [&](size_t before) {
    // The caller takes the count before sending its request; taken afterwards, it could already
    // include the new challenge and the wait would fail.
    return testsupport::waitUntil([&] { return pd_->count(0x76) > before; }, 3000);
  };
  size_t challenges = pd_->count(0x76);
  r = request("REQUEST_SECURE", {{"address", 1}, {"timeout", 50}});
  EXPECT_EQ(r["name"], "RESPONSE_SECURE");
  ASSERT_TRUE(challengeTaken(challenges));
  auto chlng = pd_->last(0x76);
  ASSERT_TRUE(chlng);
  // The block reads as length 3, type 0x11 and selector 0, which stands for the default key.
  EXPECT_EQ(chlng->securityBlock, osdptest::hex("03 11 00"));
  r = request("REQUEST_PD_KEY", {{"address", 1}, {"key", key32}});
  EXPECT_EQ(r["result"], result("Success", 0));
  // Counted anew, because last() would otherwise be content with the challenge of the first
  // handshake.
  challenges = pd_->count(0x76);
  r = request("REQUEST_SECURE", {{"address", 1}, {"timeout", 50}});
  ASSERT_TRUE(challengeTaken(challenges));
  chlng = pd_->last(0x76);
  ASSERT_TRUE(chlng);
  // With a key set for the device, the selector changes from 0 to 1.
  EXPECT_EQ(chlng->securityBlock, osdptest::hex("03 11 01"));
  // A handshake with a key given in the request: the key never comes back.
  r = request("REQUEST_SECURE", {{"address", 1}, {"timeout", 50}, {"key", key32}});
  EXPECT_EQ(r.dump().find("00112233"), std::string::npos);
  EXPECT_EQ(r["name"], "RESPONSE_SECURE");
  // Just the absence of the key is checked here; the outcome of the request does not matter to
  // this test.
  r = request("REQUEST_KEYSET", {{"address", 1}, {"key_type", 1}, {"key", key32}});
  EXPECT_EQ(r.dump().find("00112233"), std::string::npos);
  expectNoMoreResponses();
  const std::string traces = rig_->stdoutText();
  // Proves that traces were written at all; without it the search for the key below would also
  // pass on empty output.
  EXPECT_NE(traces.find("REQUEST_PD_KEY"), std::string::npos) << "no traces to check";
  EXPECT_EQ(traces.find("00112233"), std::string::npos);
}

// Sends requests that must fail on their parameters alone. Each has to come back once, with its
// own error text and empty attributes, and without a command going to the peripheral.
TEST_F(CpDaemon, FailedRequestsAreAnsweredOnceWithTheirError) {
  start();
  controller();
  struct Case {
    const char* name;
    json attributes;
    json result;
  };
  // Addresses 300 and 256 would turn into 44 and 0 if cut to one byte, and 128 lies just above the
  // seven-bit range. "001" and "abc" have an odd number of digits and cannot form whole bytes. The
  // output cases have no control code or an unsupported one. The first LED case sets a temporary
  // state with both durations 0, and the second names a colour that does not exist.
  const std::vector<Case> cases{
      {"POLL_TERMINAL", json::object(), result("Invalid address", -3)},
      {"TERMINAL_ID", json::object(), result("Invalid address", -3)},
      {"TERMINAL_ID", {{"address", 300}}, result("Invalid address", -3)},
      {"REQUEST_LSTAT", {{"address", -1}}, result("Invalid address", -3)},
      {"REQUEST_MAXREPLY", {{"address", 1}}, result("Invalid Params", -3)},
      {"REQUEST_MAXREPLY", {{"address", 128}, {"bytes", 100}}, result("Invalid address", -3)},
      {"REQUEST_MAXREPLY", {{"address", 256}, {"bytes", 100}}, result("Invalid address", -3)},
      {"REQUEST_KEYSET", {{"address", 1}, {"key_type", 1}, {"key", "001"}}, result("In needs to even length", -3)},
      {"REQUEST_MFG", {{"address", 1}, {"vendor_code", 1}}, result("Invalid Params", -3)},
      {"REQUEST_MFG", {{"address", 1}, {"vendor_code", 1}, {"command", 1}, {"data", "abc"}},
       result("In needs to even length", -3)},
      {"REQUEST_OUT", {{"address", 1}, {"output_number", 0}, {"duration", 3000}}, result("Invalid Parameters", -3)},
      {"REQUEST_OUT", {{"address", 1}, {"output_number", 0}, {"duration", 3000}, {"control_code", 7}},
       result("Invalid Parameters", -3)},
      {"REQUEST_LED",
       {{"address", 1},
        {"led", 0},
        {"temporary_code_string", "SET"},
        {"temporary_on_duration", 0},
        {"temporary_off_duration", 0},
        {"temporary_on_colour", "RED"},
        {"temporary_off_colour", "BLACK"},
        {"temporary_duration", 1000},
        {"permanent_on_duration", 0},
        {"permanent_off_duration", 0},
        {"permanent_on_colour", "RED"},
        {"permanent_off_colour", "BLACK"}},
       result("Invalid Parameters", -3)},
      {"REQUEST_LED",
       {{"address", 1},
        {"led", 0},
        {"temporary_on_duration", 100},
        {"temporary_off_duration", 100},
        {"temporary_on_colour", "PINK"},
        {"temporary_off_colour", "BLACK"},
        {"temporary_duration", 1000},
        {"permanent_on_duration", 0},
        {"permanent_off_duration", 0},
        {"permanent_on_colour", "RED"},
        {"permanent_off_colour", "BLACK"}},
       result("Requested the colour value but it hasn't been set.", -3)},
      {"REQUEST_BLACKLIST", {{"devices", {{{"address", 500}}}}}, result("Invalid address", -3)},
      {"REQUEST_WHITELIST", {{"devices", {{{"address", 128}}}}}, result("Invalid address", -3)},
  };
  for (const auto& c : cases) {
    json r = request(c.name, c.attributes);
    EXPECT_EQ(r["result"], c.result) << c.name << " " << c.attributes;
    EXPECT_EQ(r["attributes"], json::object()) << c.name;
  }
  // Catches a request that was answered twice, once by the parameter check and again later.
  expectNoMoreResponses();
  // None of them reached the line.
  for (const auto& c : pd_->commands()) EXPECT_EQ(c.code, 0x60) << int(c.code);
}

// Takes each report and action through the broker to the line and back. Replies are checked as
// JSON and commands as the bytes the peripheral received. Later parts rely on the peripheral being
// answering again after each silent stretch.
TEST_F(CpDaemon, ReportsAndActions) {
  start();
  controller();
  // Without a secure-channel policy a discovered device without secure channel takes only CAP.
  ASSERT_EQ(request("REQUEST_SECURE_MODE", {{"mode", "NONE"}})["result"], result("Success", 0));
  json r = request("TERMINAL_ID", {{"address", 1}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "ID_RESPONSE");
  EXPECT_EQ(r["result"], result("Success", 0));
  // Decoded from the reply in standard(): 00 11 22 is 4386, 00 00 30 39 is 12345 and 01 02 03 is
  // 66051, each read here with the high byte first.
  EXPECT_EQ(r["attributes"],
            json::parse(R"({"vendor_code":4386,"model":1,"version":2,"serial":12345,"firmware_version":66051})"));
  r = request("REQUEST_ISTAT", {{"address", 1}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "RESPONSE_ISTAT");
  // The reply 01 00 01 00 has one byte for each input, so inputs 0 and 2 are active.
  EXPECT_EQ(r["attributes"], json::parse(R"({"inputs":4,"functions":[{"input":0,"status":"ACTIVE"},
      {"input":1,"status":"INACTIVE"},{"input":2,"status":"ACTIVE"},{"input":3,"status":"INACTIVE"}]})"));
  r = request("TERMINAL_CAP", {{"address", 1}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "CAPABILITES_RESPONSE");
  // The nine data bytes of the reply are three entries of three bytes.
  EXPECT_EQ(r["attributes"]["number_of_functions"], 3);

  // Answers the identification request with the busy reply 0x79. The response then carries the
  // text "Busy" with code 0 and no attributes.
  pd_->setAnswer([](const Command& c) -> std::optional<Reply> {
    if (c.code == 0x61) return Reply{0x79, {}};
    return SimPd::standard(c);
  });
  r = request("TERMINAL_ID", {{"address", 1}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["result"], result("Busy", 0));
  EXPECT_EQ(r["attributes"], json::object());
  pd_->setSilent(true);
  // Taken before the request, so that the wait below can tell this question from the earlier ones.
  const size_t ids = pd_->count(0x61);
  r = request("TERMINAL_ID", {{"address", 1}, {"timeout", 100}});
  EXPECT_EQ(r["result"], result("No response", -2));
  EXPECT_EQ(r["attributes"], json::object());
  // Silent until it has taken the question: an answer after the time-out would meet the next one.
  ASSERT_TRUE(testsupport::waitUntil([&] { return pd_->count(0x61) > ids; }, 3000));
  pd_->setSilent(false);
  // Removes the busy answer, which is still installed from above.
  pd_->setAnswer(SimPd::standard);

  r = request("REQUEST_OUT", {{"address", 1}, {"output_number", 0}, {"control_string", "TEMP_ON"}, {"duration", 3000},
                              {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "RESPONSE_OUT");
  EXPECT_EQ(r["result"], result("Success", 0));
  ASSERT_TRUE(pd_->last(0x68));
  // Output 0, code 5 for TEMP_ON, then the time in units of 100 ms with the low byte first: 3000
  // ms is 30, or 1E 00.
  EXPECT_EQ(pd_->last(0x68)->data, osdptest::hex("00 05 1E 00"));
  EXPECT_EQ(request("REQUEST_OUT", {{"address", 1}, {"output_number", 2}, {"control_code", 1}, {"duration", 30000},
                                    {"timeout", kReplyMs}})["result"],
            result("Success", 0));
  // 30000 ms is 300 units, 0x012C, which shows that the time uses both bytes. The numeric
  // control_code goes out as given.
  EXPECT_EQ(pd_->last(0x68)->data, osdptest::hex("02 01 2C 01"));
  const size_t outs = pd_->count(0x68);
  EXPECT_EQ(request("REQUEST_OUT", {{"address", 1}, {"output_number", 0}, {"duration", 3000}})["result"],
            result("Invalid Parameters", -3));
  // The count shows that the refused request sent nothing; last() alone would still return the
  // earlier command.
  EXPECT_EQ(pd_->count(0x68), outs);

  r = request("REQUEST_TEXT",
              {{"address", 1}, {"reader", 0}, {"command_string", "TEMP_WRAP"}, {"seconds", 5}, {"row", 1}, {"col", 2},
               {"string", "Hi"}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "RESPONSE_TEXT");
  EXPECT_EQ(r["result"], result("Success", 0));
  ASSERT_TRUE(pd_->last(0x6B));
  // Reader 0, command 4, 5 seconds, row 1, column 2, length 2, then "Hi" as 48 69. The length is
  // worked out from the string, since the request does not give it.
  EXPECT_EQ(pd_->last(0x6B)->data, osdptest::hex("00 04 05 01 02 02 48 69"));

  r = request("REQUEST_MAXREPLY", {{"address", 1}, {"bytes", 300}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["result"], result("Success", 0));
  // 300 is 0x012C, sent low byte first.
  EXPECT_EQ(pd_->last(0x7B)->data, osdptest::hex("2C 01"));

  // A base key goes only inside a secure session, installation mode or not.
  for (bool install : {false, true}) {
    request("REQUEST_INSTALLATION_MODE", {{"mode", install}});
    r = request("REQUEST_KEYSET", {{"address", 1}, {"key_type", 1}, {"key", "00112233445566778899aabbccddeeff"}});
    EXPECT_EQ(r["name"], "RESPONSE_KEYSET");
    EXPECT_EQ(r["result"], result("Security error", -1));
  }
  // The refusal comes before the line: no key command was seen in either pass.
  EXPECT_EQ(pd_->count(0x75), 0u);

  r = request("REQUEST_MFG",
              {{"address", 1}, {"vendor_code", 0x001122}, {"command", 1}, {"data", "0a0b"}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "RESPONSE_MFG");
  // The peripheral gives a plain ACK without manufacturer data, so the fields are 0 and do not
  // repeat the vendor code of the request.
  EXPECT_EQ(r["attributes"], json::parse(R"({"vendor_code":0,"ID":0})"));
  // The vendor code goes out high byte first as 00 11 22, followed by the command number and the
  // data.
  EXPECT_EQ(pd_->last(0x80)->data, osdptest::hex("00 11 22 01 0A 0B"));

  // POLL_TERMINAL: sent, answered at once; with a time-out the reply's event comes first.
  // The peripheral stays silent to the first: a late reply to it would be left on the line and
  // taken for the reply to the next poll.
  pd_->setSilent(true);
  const size_t polls = pd_->count(0x60);
  // Without a time-out the response reports success although the peripheral stays silent, so it
  // confirms the request and not a reply.
  r = request("POLL_TERMINAL", {{"address", 1}});
  EXPECT_EQ(r["name"], "POLL_RESPONSE");
  EXPECT_EQ(r["result"], result("Success", 0));
  ASSERT_TRUE(testsupport::waitUntil([&] { return pd_->count(0x60) > polls; }, 3000)) << "the poll was not sent";
  pd_->setSilent(false);
  // Drops messages already received, so that waitAny() below starts with those of the next poll.
  client_->clear();
  pd_->queuePoll(Reply{0x50, osdptest::hex("00 00 1A 00 AA F3 7B C0")});
  const std::string cid = nextCid();
  // Built by hand because request() looks at the response topic alone, while here the order of
  // messages across two topics is tested.
  json poll{{"type", "request"}, {"from", "t/r"}, {"correlationId", cid}, {"name", "POLL_TERMINAL"},
            {"attributes", {{"address", 1}, {"timeout", kReplyMs}}}};
  ASSERT_TRUE(client_->publish("varnel/request", poll.dump()));
  // The card event has to arrive before the response, so the two are taken in order of arrival.
  auto first = client_->waitAny(kResponseMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "varnel/event");
  EXPECT_EQ(json::parse(first->payload)["name"], "RAW_CARD");
  auto second = client_->waitAny(kResponseMs);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->topic, "t/r");
  EXPECT_EQ(json::parse(second->payload)["result"], result("Success", 0));
  expectNoMoreResponses();
}

// Discovers the device, lets the poller collect one scripted reply after another and compares the
// resulting events in the same order. Then the silence of the device leads to blacklisting, and
// the table requests are checked on the result. The events below must stay in step with the queue.
TEST_F(CpDaemon, DiscoveryPollEventsAndBlacklisting) {
  start();
  controller();
  ASSERT_EQ(request("REQUEST_SECURE_MODE", {{"mode", "NONE"}})["result"], result("Success", 0));
  discover();
  // The poller's next polls take these in turn, then find the device silent.
  pd_->hold(true);
  // Filled while polls are held, so the poller cannot start on a half-filled list.
  pd_->queuePoll(Reply{0x50, osdptest::hex("00 00 1A 00 AA F3 7B C0")});
  pd_->queuePoll(Reply{0x50, osdptest::hex("00 01 1A 00 BD 88 EB 80")});
  pd_->queuePoll(Reply{0x50, osdptest::hex("00 07 1A 00 BD 88 EB 80")});
  pd_->queuePoll(Reply{0x48, osdptest::hex("01 01")});
  pd_->queuePoll(Reply{0x49, osdptest::hex("01 00 01 00")});
  pd_->queuePoll(Reply{0x4B, osdptest::hex("01 02")});
  pd_->queuePoll(Reply{0x51, osdptest::hex("00 01 02 31 32")});
  pd_->queuePoll(Reply{0x51, osdptest::hex("00 00 05 31 32")});  // announces 5, carries 2
  pd_->queuePoll(Reply{0x53, osdptest::hex("00 03 31 32 33")});
  pd_->queuePoll(Reply{0x57, osdptest::hex("00 01 07 10 00 00")});
  pd_->queuePoll(Reply{0x57, osdptest::hex("00 FF 07 10 00 00")});
  pd_->queuePoll(Reply{0x57, osdptest::hex("00 03 12 10 02 00 AB CD")});
  // Takes effect for polls once the queue is empty; other commands still get their standard reply.
  // It is installed before the hold ends, so no standard ACK can slip in behind the last scripted
  // reply.
  pd_->setAnswer([](const Command& c) -> std::optional<Reply> {
    if (c.code == 0x60) return std::nullopt;
    return SimPd::standard(c);
  });
  pd_->hold(false);

  // Keeps just the name and attributes, so the comparison does not depend on the other members of
  // the event.
  auto attrs = [this]() {
    json e = event();
    return e.is_null() ? e : json{{"name", e["name"]}, {"attributes", e["attributes"]}};
  };
  auto expect = [&](const char* name, const char* attributes) {
    json e = attrs();
    EXPECT_EQ(e, json({{"name", name}, {"attributes", json::parse(attributes)}}));
  };
  // 1A 00 is 26 bits, sent from the top of the first byte. AA F3 7B C0 moved right by the 6 unused
  // bits gives 02abcdef.
  expect("RAW_CARD", R"({"address":1,"reader":0,"format":"RAW","bits":26,"data":"02abcdef"})");
  // BD 88 EB 80 moved right by 6 gives 02f623ae. The second byte chooses the format: 0 is RAW, 1
  // is WIEGAND.
  expect("RAW_CARD", R"({"address":1,"reader":0,"format":"WIEGAND","bits":26,"data":"02f623ae"})");
  // Format 7 has no name, yet the card data is still passed on.
  expect("RAW_CARD", R"({"address":1,"reader":0,"format":"UNKNOWN","bits":26,"data":"02f623ae"})");
  // One status reply with both bytes set, 01 01, produces two events: this one and the power
  // failure after it.
  expect("TERMINAL_TAMPER", R"({"address":1})");
  expect("POWER_FAIL", R"({"address":1})");
  // Bit n stands for input n: inputs 0 and 2 give 1 + 4 = 5, and four reported inputs give the
  // mask 15.
  expect("INPUT_STATUS", R"({"address":1,"state":5,"mask":15})");
  // Two readers give the mask 3. The value 2 at reader 1 sets bit 1, while the value 1 at reader 0
  // sets nothing.
  expect("READER_TAMPER", R"({"address":1,"state":2,"mask":3})");
  // Direction byte 1 is REVERSE; the two characters 31 32 are the text "12".
  expect("CARD", R"({"address":1,"reader":0,"direction":"REVERSE","character_count":2,"data":"12"})");
  // Not taken through expect(), because that would also compare the character count, which this
  // reply announces wrongly.
  json card = event();
  EXPECT_EQ(card["name"], "CARD");
  EXPECT_EQ(card["attributes"]["direction"], "FORWARD");
  EXPECT_EQ(card["attributes"]["data"], "12");  // only what came
  expect("KEYPAD", R"({"address":1,"reader":0,"digit_count":3,"data":"123"})");
  // The bytes are reader 0, status 1, type 7, quality 0x10, which is 16, and a two-byte length of
  // 0.
  expect("SCAN",
         R"({"address":1,"reader":0,"status":"TIMEOUT","type":"LEFT_INDEX_FINGER","quality":16,"length":0,"data":""})");
  // Status FF has no name and is reported as UNKNOWN instead of being dropped.
  expect("SCAN",
         R"({"address":1,"reader":0,"status":"UNKNOWN","type":"LEFT_INDEX_FINGER","quality":16,"length":0,"data":""})");
  // Here the type 0x12 is the unnamed value, and the length 02 00 is 2, low byte first, matching
  // AB CD.
  expect("SCAN",
         R"({"address":1,"reader":0,"status":"UNRECOGNISED","type":"UNKNOWN","quality":16,"length":2,"data":"abcd"})");
  // Then silence: ten failed polls blacklist the device, once.
  json failed = event(kResponseMs);
  EXPECT_EQ(failed["name"], "READ_FAILED");
  EXPECT_EQ(failed["attributes"], json::parse(R"({"address":1,"description":"Blacklisted due to errors","code":2})"));
  // Waits long enough for a second report to show if the device were blacklisted again.
  EXPECT_TRUE(event(1500).is_null());

  json r = request("REQUEST_DEVICE_TABLE", json::object());
  EXPECT_EQ(r["attributes"], json::parse(R"({"devices":[{"address":1,"baud":115200,"blacklisted":true}]})"));
  // Compared after the whitelisting to show that it changes the table without sending a speed
  // command to the device.
  const size_t comsets = pd_->count(0x6E);
  r = request("REQUEST_WHITELIST", {{"devices", {{{"address", 1}}}}});
  EXPECT_EQ(r["attributes"], json::parse(R"({"devices":[{"address":1,"baud":115200,"blacklisted":false}]})"));
  EXPECT_EQ(pd_->count(0x6E), comsets);
  r = request("REQUEST_BLACKLIST", {{"devices", {{{"address", 1}}}}});
  EXPECT_EQ(r["attributes"], json::parse(R"({"devices":[{"address":1,"baud":115200,"blacklisted":true}]})"));
  // "BUSY" and "DISCOVERY" never appear.
  pd_->setAnswer(SimPd::standard);
  EXPECT_TRUE(event(500).is_null());
  expectNoMoreResponses();
}

// The range asked for runs to 200, but the scan has to end at 126. That makes seven addresses, 120
// to 126, none of which the peripheral answers.
TEST_F(CpDaemon, DiscoveryStopsBelowTheBroadcastAddress) {
  start();
  controller();
  json r = request("REQUEST_DISCOVERY", {{"min_address", 120}, {"max_address", 200}, {"baud", 115200},
                                         {"response_timeout", 10}}, 20000);
  // The upper limit is cut down and the request succeeds, unlike the address limit request, which
  // refuses a value that is too high.
  EXPECT_EQ(r["result"], result("Success", 0));
  EXPECT_EQ(r["attributes"], json::parse(R"({"devices":[]})"));
  // The last probe may still be on its way to the peripheral.
  uint8_t highest = 0;
  // Goes through the whole record on each try and keeps the highest address, so probes that arrive
  // after the response are included.
  testsupport::waitUntil([&] {
    for (const auto& c : pd_->commands()) highest = std::max<uint8_t>(highest, c.address & 0x7F);
    return highest >= 126;
  }, 10000);
  EXPECT_EQ(highest, 126);
  // Checked on every command, since the maximum above is read at one moment and a later probe
  // could still have arrived.
  for (const auto& c : pd_->commands()) EXPECT_NE(c.address & 0x7F, 0x7F);
}

// Against the secure-channel peripheral simulator: the handshake with the default key, a new
// base key inside the session, and the next handshake with that key.
TEST_F(CpDaemon, SecureChannelAndKeyChangeThroughTheBroker) {
  // Starts without SimPd, because the bus below reads the same master descriptor.
  start(false, false);
  osdpsim::Bus bus(rig_->osdp().masterFd());
  osdpsim::Device device;
  bus.add(device);
  controller();
  ASSERT_EQ(request("REQUEST_SECURE_MODE", {{"mode", "NONE"}})["result"], result("Success", 0));
  // The panel has to learn of the device's secure-channel support before it is asked for a
  // session.
  json r = request("TERMINAL_CAP", {{"address", 1}, {"timeout", kReplyMs}});
  ASSERT_EQ(r["result"], result("Success", 0));
  r = request("REQUEST_SECURE", {{"address", 1}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "RESPONSE_SECURE");
  EXPECT_EQ(r["result"], result("Success", 0));
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  // Accepted here, unlike in ReportsAndActions, because the handshake above has opened a session.
  r = request("REQUEST_KEYSET", {{"address", 1}, {"key_type", 1}, {"key", key}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["name"], "RESPONSE_KEYSET");
  EXPECT_EQ(r["result"], result("Success", 0));
  EXPECT_EQ(r.dump().find(key), std::string::npos);
  bool stored = false;
  // Looks into the simulated device itself: the last byte of the key, 0x0f, must be at index 15,
  // so the key arrived and was stored, not merely acknowledged.
  bus.with(1, [&](osdpsim::Device& d) { stored = d.hasScbk && d.scbk[15] == 0x0f; });
  EXPECT_TRUE(stored);
  // Forgets the first handshake, whose challenge used the default key, so the loop below sees just
  // the second.
  bus.clearReceived();
  r = request("REQUEST_SECURE", {{"address", 1}, {"timeout", kReplyMs}});
  EXPECT_EQ(r["result"], result("Success", 0));
  // Index 7 is the selector: five header bytes, then the block's length at 5, its type at 6 and
  // its data at 7. The value 1 means that the handshake used the new key.
  bool selectorOne = false;
  for (const auto& f : bus.received())
    if (f.code == 0x76 && f.frame.size() > 7) selectorOne = f.frame[7] == 0x01;
  EXPECT_TRUE(selectorOne);
  expectNoMoreResponses();
}

}  // namespace

}  // namespace READER_UNITY_ID
