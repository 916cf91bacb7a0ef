// Firmware download against the simulated FX2 controller, with HEX files made by srec_cat and
// cross-checked with python3-intelhex.
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/tests/usb/usb_fixture.h"
#include "engine/usb/FWDL_8051.h"
#include "engine/usb/FirmwareHex.h"
#include "sim/usb/fx2_boot_model.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::Fx2BootModel;

// The boot id is one below the running id, and the download looks for the controller under boot id
// + 1 once the firmware has started.
const uint16_t kTellisBoot = usb_ids::kTellisProductId - 1;
const uint16_t kQuenbyBoot = usb_ids::kQuenbyProductId - 1;

// Takes the place of the system log and keeps the Open arguments and the lines in order. The -1
// defaults are what a test would see if Open had not been called.
struct RecordingLog : FWDL_8051::ISysLog {
  void Open(const char* i, int o, int f) override {
    ident = i;
    option = o;
    facility = f;
  }
  void Write(int priority, const std::string& text) override { lines.push_back({priority, text}); }
  std::string ident;
  int option = -1, facility = -1;
  std::vector<std::pair<int, std::string>> lines;
};

// The download's provider: its pauses are recorded and last a millisecond.
class PauseRecorder : public POSIXServiceProvider {
 public:
  bool Sleep(uint32_t ms) override {
    sleeps.push_back(ms);
    // The requested time is recorded but not waited for, so a hundred polls of 100 ms take about
    // 0.1 s here instead of 10 s.
    return POSIXServiceProvider::Sleep(1);
  }
  std::vector<unsigned> sleeps;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the contents are flushed before
  // another program or the download opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and gives its exit status; a failing command is reported with its
  // text, and the test goes on with whatever was printed.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// One record with its checksum.
std::string HexRecord(int type, unsigned address, const std::vector<uint8_t>& data) {
  char b[16];
  std::string s = ":";
  // The sum covers the count, both address bytes, the type and the data. For data 01 02 0A at
  // 0x0010 it is 3 + 0x10 + 1 + 2 + 0x0A = 0x20, so the checksum is 0xE0.
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + static_cast<unsigned>(type);
  std::snprintf(b, sizeof b, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
  s += b;
  for (uint8_t v : data) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
    sum += v;
  }
  // The outer mask matters when the sum's low byte is 0: 0x100 - 0 would otherwise print as three
  // digits.
  std::snprintf(b, sizeof b, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return s + b;
}
const std::string kEnd = ":00000001FF\n";

// Gives a test its own directory holding the same 300-byte image as fw.bin and fw.hex, with the
// log and the pauses captured. Tests plug in a controller, run Download, then compare the
// simulator's requests with the recorded lines and sleeps.
class FirmwareDownload : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    // The download code now points at a member of this fixture, so TearDown has to take it out
    // before the fixture is destroyed.
    FWDL_8051::SetSysLogForTest(&log);
    binary.resize(300);
    // 37 is odd, so the pattern runs through 256 different values before it repeats, and data
    // landing in the wrong record shows up.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    WriteFile(dir.file("fw.bin"), binary);
    // Sixteen data bytes a record make 19 records of the 300 bytes: 18 full ones and one of 12.
    // Two-byte addresses keep out the type 04 record that srec_cat writes by default, which the
    // download refuses.
    RunCommand("srec_cat " + dir.file("fw.bin") + " -binary -o " + dir.file("fw.hex") +
        " -intel -address-length=2 -obs=16");
    hex = ReadFile(dir.file("fw.hex"));
  }
  void TearDown() override {
    FWDL_8051::SetSysLogForTest(nullptr);
    UsbTest::TearDown();
  }

  // Plugs in a controller under its boot id. delayMs is how long it takes to come back after the
  // firmware starts; a negative value means it does not come back.
  std::shared_ptr<Fx2BootModel> Controller(uint16_t boot, int delayMs = 20) {
    Fx2BootModel::Options o;
    o.reenumerateDelayMs = delayMs;
    o.runModel = std::make_shared<usbsim::VendorPacketModel>();
    auto m = std::make_shared<Fx2BootModel>(usb_ids::kVendorId, boot, o);
    m->plug();
    return m;
  }

  bool Download(const std::string& path, uint16_t boot = kTellisBoot) {
    return FWDL_8051::DownloadHex(0, path.c_str(), usb_ids::kVendorId, boot, &pauses);
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& l : log.lines) t.push_back(l.second);
    return t;
  }

  testsupport::TempDir dir;
  RecordingLog log;
  PauseRecorder pauses;
  // An alias, not a copy: clearing it in a test clears the recorder's own list.
  std::vector<unsigned>& sleeps = pauses.sleeps;
  std::string binary;
  std::string hex;
};

TEST_F(FirmwareDownload, LoadsTheControllerAndFindsItUnderItsRunId) {
  auto fx2 = Controller(kTellisBoot);
  ASSERT_TRUE(Download(dir.file("fw.hex")));

  const auto reqs = fx2->requests();
  // One hold, 19 writes, 19 reads back and one release: 40 requests.
  ASSERT_EQ(reqs.size(), 1u + 19 + 19 + 1);
  EXPECT_TRUE(reqs[0].write);
  EXPECT_EQ(reqs[0].address, 0xE600);
  EXPECT_EQ(reqs[0].data, std::vector<uint8_t>{1});
  // The writes are finished before the first read back, so write i is request 1 + i and its read
  // is request 20 + i. The last pair is at 16 * 18 = 288 with 12 bytes.
  for (int i = 0; i < 19; ++i) {
    const auto& w = reqs[1 + i];
    const auto& r = reqs[20 + i];
    EXPECT_TRUE(w.write);
    EXPECT_EQ(w.address, 16 * i);
    EXPECT_EQ(w.data.size(), i < 18 ? 16u : 12u);
    EXPECT_FALSE(r.write);
    EXPECT_EQ(r.address, w.address);
    EXPECT_EQ(r.length, w.data.size());
  }
  EXPECT_EQ(reqs.back().address, 0xE600);
  EXPECT_EQ(reqs.back().data, std::vector<uint8_t>{0});
  for (const auto& rec : usbsim::records(fx2->bootDevice())) EXPECT_EQ(rec.timeoutMs, 1000u);

  const auto mem = fx2->memory();
  EXPECT_EQ(std::string(mem.begin(), mem.begin() + 300), binary);
  const std::string python = std::getenv("READER_PYTHON") != nullptr ? std::getenv("READER_PYTHON") : "/usr/bin/python3";
  // intelhex decodes the same file independently of the engine's parser, so a misreading of the
  // format would show as a difference between memory and ref.
  const std::string ref = RunCommand(python + " -c \"import intelhex,sys; sys.stdout.buffer.write(bytes(intelhex.IntelHex('" +
                              dir.file("fw.hex") + "').tobinarray()))\"");
  EXPECT_EQ(std::string(mem.begin(), mem.begin() + static_cast<long>(ref.size())), ref);
  EXPECT_EQ(ref.size(), 300u);

  // Two long pauses come first, then the wait for the controller polls at 100 ms. How many polls
  // occur depends on timing, so just the lower bound is fixed.
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 1000u);
  EXPECT_EQ(sleeps[1], 2000u);
  for (size_t i = 2; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 100u);

  EXPECT_EQ(log.ident, "FWDL_8051");
  EXPECT_EQ(log.option, LOG_NDELAY);
  EXPECT_EQ(log.facility, LOG_DAEMON);
  char node[64];
  // The node carries the address of the device that came back, not the boot device's, so the last
  // log line must be about the new one.
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", usbsim::address(fx2->runDevice()));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], std::make_pair(int(LOG_INFO), std::string("Pre-enumerated Opalyne Tellis streaming device found - downloading firmware")));
  EXPECT_EQ(log.lines[1], std::make_pair(int(LOG_INFO), std::string("Opalyne Tellis streaming device found - firmware download complete - wait for renumeration")));
  EXPECT_EQ(log.lines[2], std::make_pair(int(LOG_INFO), "Opalyne Tellis streaming device found at " + std::string(node) + " - renumeration complete"));
  EXPECT_TRUE(usbsim::present(fx2->runDevice()));
  EXPECT_FALSE(usbsim::present(fx2->bootDevice()));
  EXPECT_EQ(usbsim::openHandles(), 0);
  EXPECT_EQ(usbsim::liveContexts(), 0);

  // The R70 line's controller is named Quenby.
  log.lines.clear();
  Controller(kQuenbyBoot, 0);
  ASSERT_TRUE(Download(dir.file("fw.hex"), kQuenbyBoot));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0].second, "Pre-enumerated Opalyne Quenby streaming device found - downloading firmware");
}

TEST_F(FirmwareDownload, EdgeFilesAndAControllerAlreadyRunning) {
  // Only an end record: hold and release, nothing written, then the wait.
  auto fx2 = Controller(kTellisBoot);
  WriteFile(dir.file("end.hex"), kEnd);
  ASSERT_TRUE(Download(dir.file("end.hex")));
  const auto reqs = fx2->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].data, std::vector<uint8_t>{1});
  EXPECT_EQ(reqs[1].data, std::vector<uint8_t>{0});

  // A 255-byte record goes out whole, in one request.
  usbsim::resetBus();
  fx2 = Controller(kTellisBoot);
  std::vector<uint8_t> big(255);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(255 - i);
  const std::string line = HexRecord(0, 0x0100, big);
  // A colon and two digits for each of 260 bytes (count, two address bytes, type, 255 data bytes,
  // checksum) make 521 characters, plus the newline.
  EXPECT_EQ(line.size(), 521u + 1);
  // The newline is replaced by CR LF, so this file also covers that line ending.
  WriteFile(dir.file("big.hex"), line.substr(0, line.size() - 1) + "\r\n" + kEnd);
  ASSERT_TRUE(Download(dir.file("big.hex")));
  ASSERT_EQ(fx2->requests().size(), 4u);
  EXPECT_EQ(fx2->requests()[1].data, big);
  EXPECT_EQ(fx2->requests()[1].address, 0x0100);

  // A controller already under boot id + 1 is loaded again and found again.
  usbsim::resetBus();
  Fx2BootModel::Options o;
  o.reenumerateDelayMs = 5;
  // The controller starts and returns under the same product id, so the id alone cannot tell the
  // old device from the new one.
  o.runProduct = usb_ids::kTellisProductId;
  auto running = std::make_shared<Fx2BootModel>(usb_ids::kVendorId, usb_ids::kTellisProductId, o);
  running->plug();
  ASSERT_TRUE(Download(dir.file("fw.hex")));
  EXPECT_EQ(running->requests().size(), 40u);
  EXPECT_NE(running->runDevice(), running->bootDevice());
}

TEST_F(FirmwareDownload, BadFilesSendNothing) {
  std::string checksum = hex;
  const size_t eol = checksum.find('\n');
  // Swapping to 0, or to 1 if it was 0, guarantees a digit that differs from the right one.
  checksum[eol - 1] = checksum[eol - 1] == '0' ? '1' : '0';
  std::string shortLine = hex;
  // The last two characters are the checksum, so this removes the low digit of the last data byte
  // and leaves an odd number of digits.
  shortLine.erase(eol - 3, 1);
  RunCommand("srec_cat " + dir.file("fw.bin") + " -binary -o " + dir.file("default.hex") + " -intel");
  const std::string withType04 = ReadFile(dir.file("default.hex"));
  // The type follows the colon, two count digits and four address digits. This makes sure the
  // default output really has the record that the "type 04" case needs.
  ASSERT_EQ(withType04.substr(7, 2), "04");
  const std::string noEnd = hex.substr(0, hex.find(":00000001"));
  struct Case {
    const char* name;
    std::string text;
  };
  // The zero-count record has a correct checksum, so its count is what gets it refused. The two
  // range cases start below a limit and cross it: 0x3FF8 to 0x4007, and 0xE5F8 to 0xE607, which
  // would overwrite the register that holds the CPU.
  const Case cases[] = {
      {"checksum", checksum},
      {"type 04", withType04},
      {"count 0", ":0000000000\n" + kEnd},
      {"one digit short", shortLine},
      {"past program memory", HexRecord(0, 0x3FF8, std::vector<uint8_t>(16, 1)) + kEnd},
      {"over 0xE600", HexRecord(0, 0xE5F8, std::vector<uint8_t>(16, 1)) + kEnd},
      {"no end record", noEnd},
      {"lone CR", ":0100000001FE\r" + kEnd},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    usbsim::resetBus();
    log.lines.clear();
    auto fx2 = Controller(kTellisBoot);
    WriteFile(dir.file("bad.hex"), c.text);
    EXPECT_FALSE(Download(dir.file("bad.hex"))) << c.name;
    // Not even the hold may go out: the whole file has to be accepted before the controller is
    // touched, otherwise a bad file would stop a working one.
    EXPECT_TRUE(fx2->requests().empty()) << c.name;
    EXPECT_TRUE(usbsim::records(fx2->bootDevice()).empty()) << c.name;
    ASSERT_FALSE(log.lines.empty()) << c.name;
    EXPECT_EQ(log.lines.back(), std::make_pair(int(LOG_ERR), std::string("Opalyne Tellis streaming device - firmware download error."))) << c.name;
  }
  EXPECT_EQ(usbsim::openHandles(), 0);
  EXPECT_EQ(usbsim::liveContexts(), 0);
}

TEST_F(FirmwareDownload, FailuresOnTheWayReportTheirStep) {
  auto fx2 = Controller(kTellisBoot);
  usbsim::failNextInit(LIBUSB_ERROR_NO_MEM);
  EXPECT_FALSE(Download(dir.file("fw.hex")));
  // The whole log is compared, so a failed libusb start must produce this one line and no later
  // step's message.
  EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{{LOG_ERR, "unable to initialize libusb-1.0"}}));
  EXPECT_TRUE(fx2->requests().empty());

  // A missing file: its path in the message, nothing sent.
  log.lines.clear();
  const std::string missing = dir.file("missing.hex");
  EXPECT_FALSE(Download(missing));
  EXPECT_EQ(Texts(), std::vector<std::string>{"Opalyne Tellis streaming device - firmware file '" + missing + "' not found."});
  EXPECT_TRUE(fx2->requests().empty());

  // No device under either id: no message at all.
  usbsim::resetBus();
  log.lines.clear();
  EXPECT_FALSE(Download(dir.file("fw.hex")));
  EXPECT_TRUE(log.lines.empty());

  // The hold refused.
  usbsim::resetBus();
  log.lines.clear();
  fx2 = Controller(kTellisBoot);
  fx2->refuseHold(true);
  EXPECT_FALSE(Download(dir.file("fw.hex")));
  EXPECT_EQ(Texts().back(), "Opalyne Tellis streaming device - unable to hold reset.");
  // The refused hold is the one request made: without the CPU held, no firmware byte may be
  // written.
  EXPECT_EQ(fx2->requests().size(), 1u);

  // A refused write, or a byte that lands altered: the CPU stays held.
  for (int hook = 0; hook < 2; ++hook) {
    usbsim::resetBus();
    log.lines.clear();
    fx2 = Controller(kTellisBoot);
    // 0x0020 is the start of the third record, so two writes succeed before this one is refused.
    if (hook == 0) fx2->refuseWriteAt(0x0020);
    // 0x0101 lies in the record at 0x0100. The write itself succeeds, and the change is found by
    // comparing the bytes read back.
    if (hook == 1) fx2->alterByte(0x0101, 0x40);
    EXPECT_FALSE(Download(dir.file("fw.hex"))) << hook;
    EXPECT_EQ(Texts().back(), "Opalyne Tellis streaming device - firmware download error.") << hook;
    EXPECT_TRUE(fx2->cpuHeld()) << hook;
    // The last request must not be the release, since that would start the CPU on incomplete or
    // altered firmware.
    EXPECT_NE(fx2->requests().back().data, std::vector<uint8_t>{0}) << hook;
    EXPECT_TRUE(usbsim::present(fx2->bootDevice())) << hook;
  }

  // The controller never comes back.
  usbsim::resetBus();
  log.lines.clear();
  sleeps.clear();
  fx2 = Controller(kTellisBoot, -1);
  EXPECT_FALSE(Download(dir.file("fw.hex")));
  EXPECT_EQ(Texts().back(), "Opalyne Tellis streaming device - renumeration failed.");
  // The wait gives up after 100 polls of 100 ms, about ten seconds of requested pauses.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100u), 100);
  // The firmware was loaded and the CPU released before the wait began, so this failure leaves it
  // running, unlike the two above.
  EXPECT_FALSE(fx2->cpuHeld());
  EXPECT_EQ(usbsim::openHandles(), 0);
  EXPECT_EQ(usbsim::liveContexts(), 0);
}

TEST(FirmwareHex, ParsesStrictly) {
  std::vector<fwhex::Record> records;
  std::string why;
  // Parsing stops at the end record, so the invalid line after it does no harm.
  ASSERT_TRUE(fwhex::ParseText(":0300100001020AE0\r\n:00000001FF\r\n:ZZ trailing text is not read", records, &why)) << why;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, 0x0010);
  EXPECT_EQ(records[0].data, (std::vector<uint8_t>{1, 2, 0x0A}));
  // Lower-case digits are hexadecimal digits too; an end record without a final newline.
  EXPECT_TRUE(fwhex::ParseText(":0300100001020ae0\n:00000001ff", records, &why)) << why;
  // In turn: no colon, a trailing space, an empty line, and an end record that carries a data
  // byte. The last has a correct checksum (01 + 01 + AA = AC, giving 54), so the data is the
  // reason it is refused.
  for (const char* bad : {"0300100001020AE0\n:00000001FF\n", ":0300100001020AE0 \n:00000001FF\n",
                          ":0300100001020AE0\n\n:00000001FF\n", ":01000001AA54\n:00000001FF\n"}) {
    EXPECT_FALSE(fwhex::ParseText(bad, records, &why)) << bad;
  }
  // No line, however long, overruns anything.
  EXPECT_FALSE(fwhex::ParseText(":" + std::string(100000, '0') + "\n:00000001FF\n", records, &why));
}

}  // namespace

}  // namespace READER_UNITY_ID
