// The device configuration file: reading rules, applying order and the provider's part.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/Configuration.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/tests/engine_config_support.h"
#include "engine/tests/engine_log.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Wraps sections in the declaration and the expected root element. An empty argument gives a root
// without sections, which the reader refuses.
std::string Doc(const std::string& sections) {
  return "<?xml version=\"1.0\"?>\n<YDConfigSettings>\n" + sections + "</YDConfigSettings>\n";
}

const std::string kGeneralDefaults =
    "<General><SpoofEnabled>1</SpoofEnabled><ExtractorEnabled>1</ExtractorEnabled>"
    "<DefaultTimeout>0</DefaultTimeout><TemplateFormat>1</TemplateFormat>"
    "<PresenceDetection>1</PresenceDetection></General>\n";

// Only the option groups vary between callers. The security level 3 and the limits 1000 and 5000
// stay fixed, and the identification flags test relies on these numbers.
std::string IDConfig(const std::string& enrol, const std::string& verify, const std::string& spoof,
                     const std::string& extra = "") {
  return "<IDConfig><IDDBLocation>/data/iddb</IDDBLocation><SecurityLevel>3</SecurityLevel>"
         "<MaxUserFingersPerIdentifyDB>1000</MaxUserFingersPerIdentifyDB>"
         "<MaxTemplatesPerVerifyDB>5000</MaxTemplatesPerVerifyDB>"
         "<EnrollmentOpts>" + enrol + "</EnrollmentOpts>"
         "<VerificationOpts>" + verify + "</VerificationOpts>"
         "<SpoofOpts>" + spoof + "</SpoofOpts>" + extra + "</IDConfig>\n";
}

// Together with the two defaults below, these options give the flag value 24, the same as a reader
// that has read nothing.
const std::string kEnrolDefault = "<InterEnrlMatching>1</InterEnrlMatching><DuplicateCheck>0</DuplicateCheck>";
const std::string kVerifyDefault = "<MatchAll>0</MatchAll>";
const std::string kSpoofDefault =
    "<Enrollment>0</Enrollment><Verification>0</Verification><Identification>0</Identification>";

// Well-formed fixtures (each also passes xmllint), named after what they hold.
struct Fixture {
  // Serves as the key for Find and as a file name in the well-formedness test, so it must be
  // unique and usable in a path.
  const char* name;
  std::string text;
  // The result expected from reading the text both as a file and as a stream.
  bool reads;
};

// Each text is well-formed XML, so a false entry is refused for its content: a missing or empty
// section, an element without text, an absent option, another root or a value that is too long.
// The two log folder entries sit on either side of the limit: a slash and 258 letters make 259
// characters, which still fit with a terminator, while 260 do not.
std::vector<Fixture> Fixtures() {
  return {
      {"minimal", Doc("<General><SpoofEnabled>1</SpoofEnabled></General>\n"), true},
      {"all-defaults",
       Doc("<ConfigInfo><Version>4.00</Version></ConfigInfo>\n" + kGeneralDefaults +
           IDConfig(kEnrolDefault, kVerifyDefault, kSpoofDefault) +
           "<QNLogger><YDSLoggingEnabled>0</YDSLoggingEnabled><QNLoggingEnabled>0</QNLoggingEnabled>"
           "<LogFolder>/mnt/ramdisk</LogFolder><MaxLogFileSize>100</MaxLogFileSize>"
           "<MaxMsgQSize>500</MaxMsgQSize><Reserved>0</Reserved>"
           "<SeverityLevel>1537</SeverityLevel></QNLogger>\n"),
       true},
      {"everything-on",
       Doc(IDConfig("<InterEnrlMatching>1</InterEnrlMatching><DuplicateCheck>1</DuplicateCheck>",
                    "<MatchAll>1</MatchAll>",
                    "<Enrollment>1</Enrollment><Verification>1</Verification>"
                    "<Identification>1</Identification>")),
       true},
      {"duplicate-check-only",
       Doc(IDConfig("<InterEnrlMatching>1</InterEnrlMatching><DuplicateCheck>1</DuplicateCheck>",
                    kVerifyDefault, kSpoofDefault)),
       true},
      {"presence-off-latent-off",
       Doc("<General><PresenceDetection>0</PresenceDetection><LatentDetection>0</LatentDetection>"
           "<DefaultTimeout>25</DefaultTimeout><TemplateFormat>2</TemplateFormat></General>\n"),
       true},
      {"not-a-number",
       Doc("<General><DefaultTimeout>abc</DefaultTimeout><SpoofEnabled>2x</SpoofEnabled></General>\n"
           "<IDConfig><SecurityLevel>abc</SecurityLevel></IDConfig>\n"),
       true},
      {"unknown-section-and-elements",
       Doc("<Vendor><Anything>1</Anything></Vendor>\n"
           "<General><Colour>blue</Colour><ExtractorEnabled>0</ExtractorEnabled></General>\n"),
       true},
      {"severity-read-as-boolean",
       Doc("<QNLogger><SeverityLevel>1537</SeverityLevel><MaxMsgQSize>0</MaxMsgQSize>"
           "<YDSLoggingEnabled>2</YDSLoggingEnabled><QNLoggingEnabled>1</QNLoggingEnabled></QNLogger>\n"),
       true},
      {"log-folder-259", Doc("<QNLogger><LogFolder>/" + std::string(258, 'a') + "</LogFolder></QNLogger>\n"), true},
      {"log-folder-260", Doc("<QNLogger><LogFolder>/" + std::string(259, 'a') + "</LogFolder></QNLogger>\n"), false},
      {"empty-general", Doc("<General></General>\n"), false},
      {"empty-config-info", Doc("<ConfigInfo/>\n"), false},
      {"root-without-sections", Doc(""), false},
      {"other-root", "<?xml version=\"1.0\"?>\n<Settings><General><SpoofEnabled>1</SpoofEnabled></General></Settings>\n", false},
      {"element-without-text", Doc("<General><DefaultTimeout></DefaultTimeout></General>\n"), false},
      {"empty-element-tag", Doc("<General><SpoofEnabled/></General>\n"), false},
      {"spoof-opts-without-identification",
       Doc(IDConfig(kEnrolDefault, kVerifyDefault, "<Enrollment>0</Enrollment><Verification>0</Verification>")),
       false},
      {"enrollment-opts-option-without-text",
       Doc(IDConfig("<InterEnrlMatching/><DuplicateCheck>0</DuplicateCheck>", kVerifyDefault, kSpoofDefault)),
       false},
      {"later-section-fails", Doc(kGeneralDefaults + "<IDConfig/>\n"), false},
  };
}

const Fixture& Find(const char* name) {
  // Built once and kept for the whole run, so references to a fixture or its text stay valid after
  // the call returns.
  static const std::vector<Fixture> all = Fixtures();
  for (const Fixture& f : all)
    if (std::strcmp(f.name, name) == 0) return f;
  // An unknown name fails the test but still returns a real fixture, because the caller needs
  // something to refer to.
  ADD_FAILURE() << "no fixture " << name;
  return all.front();
}

class DeviceConfigTest : public ::testing::Test {
 protected:
  // Points the reader at two separate folders, one for the device file and one for the default
  // file, so a test can tell which of them was used. No file is written yet, so a test that writes
  // none sees a missing file.
  void SetUp() override {
    SetDeviceConfigFoldersForTest(dir.path().c_str(), defaults.path().c_str());
  }
  // The folder override lives outside the fixture object, so it has to be cleared or it would
  // carry over into later tests.
  void TearDown() override { SetDeviceConfigFoldersForTest(nullptr, nullptr); }
  // Writes the fixture as the device file and has the provider apply it to the line.
  bool Apply(const std::string& text, Configuration& config) {
    // The file must be in place before the provider is called, since SetConfiguration does the
    // reading. This route applies only to a configuration without an asset manager; with one, the
    // asset text is read instead.
    WriteText(dir.file("QNDevConfig.xml"), text);
    return provider.SetConfiguration(&config);
  }
  testsupport::TempDir dir;
  testsupport::TempDir defaults;
  POSIXServiceProvider provider;
};

TEST_F(DeviceConfigTest, FixturesAreWellFormedXml) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    // Each text goes into a file of its own, and the quotes in the command below keep the path as
    // one argument. The test needs xmllint to be installed.
    const std::string path = dir.file(std::string(f.name) + ".xml");
    WriteText(path, f.text);
    EXPECT_EQ(RunCommand("xmllint --noout '" + path + "'"), 0);
  }
}

TEST_F(DeviceConfigTest, EachFixtureReadsOrFailsAsItsNameSays) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    WriteText(dir.file("QNDevConfig.xml"), f.text);
    // Separate readers for the file and the text, so that values left by the first read cannot
    // influence the second.
    QNDeviceConfig fromFile;
    EXPECT_EQ(fromFile.ReadConfigFile("QNDevConfig.xml"), f.reads);
    QNDeviceConfig fromText;
    EXPECT_EQ(fromText.ReadConfigStream(f.text.data(), static_cast<uint32_t>(f.text.size())), f.reads);
  }
}

TEST_F(DeviceConfigTest, MalformedTextFails) {
  // Three ways to be malformed: a closing tag that does not match, no markup at all, and elements
  // that are never closed.
  const char* bad[] = {"<YDConfigSettings><General><SpoofEnabled>1</General></YDConfigSettings>",
                       "not xml at all", "<YDConfigSettings><General>"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    QNDeviceConfig reader;
    EXPECT_FALSE(reader.ReadConfigStream(text, static_cast<uint32_t>(std::strlen(text))));
  }
  QNDeviceConfig reader;
  // A null pointer is refused even with a length, and a valid pointer is refused when the length
  // is 0.
  EXPECT_FALSE(reader.ReadConfigStream(nullptr, 10));
  EXPECT_FALSE(reader.ReadConfigStream("<a/>", 0));
  EXPECT_FALSE(reader.ReadConfigFile("QNDevConfig.xml"));  // no file
  EXPECT_FALSE(reader.ReadConfigFile(nullptr));
}

TEST_F(DeviceConfigTest, StreamIsParsedForExactlyItsLength) {
  const std::string text = Find("minimal").text;
  // No terminator after the text: the reader must stop at its length.
  std::unique_ptr<char[]> exact(new char[text.size()]);
  // The copy fills the allocation exactly, so a read of one byte more would leave the block, which
  // a memory checker can report.
  std::memcpy(exact.get(), text.data(), text.size());
  QNDeviceConfig reader;
  EXPECT_TRUE(reader.ReadConfigStream(exact.get(), static_cast<uint32_t>(text.size())));
  // Bytes after the length are not part of the document.
  const std::string followed = text + "<General></General>";
  QNDeviceConfig second;
  // The extra text would be a second root element, which XML does not allow, so success shows that
  // parsing stopped at the given length.
  EXPECT_TRUE(second.ReadConfigStream(followed.data(), static_cast<uint32_t>(text.size())));
  // A length that cuts the document short makes it malformed.
  QNDeviceConfig cut;
  // The closing tag and its newline take 20 characters, so dropping 10 leaves the text ending in
  // "</YDConfig".
  EXPECT_FALSE(cut.ReadConfigStream(text.data(), static_cast<uint32_t>(text.size() - 10)));
}

TEST_F(DeviceConfigTest, DefaultFileComesFromTheDefaultFolder) {
  // Only the default folder gets a file, and its PresenceDetection of 0 proves that the value came
  // from there, because a General section without that element leaves presence detection on.
  WriteText(defaults.file("DefaultQNDevConfig.xml"), Find("presence-off-latent-off").text);
  QNDeviceConfig reader;
  ASSERT_TRUE(reader.LoadDefaultConfig());
  EXPECT_FALSE(reader.GetSettings().presenceDetection);
  QNDeviceConfig other;
  EXPECT_FALSE(other.ReadConfigFile("QNDevConfig.xml"));  // not in the configuration folder
}

TEST_F(DeviceConfigTest, APathThatDoesNotFitIsRefusedNotCut) {
  // The slash counts too: the suffix is 16 characters long.
  const std::size_t name = std::strlen("/QNDevConfig.xml");
  // Folders whose path with the file name takes 259 characters (fits with its terminator)
  // and 260 (does not).
  for (const std::size_t total : {std::size_t(259), std::size_t(260)}) {
    SCOPED_TRACE(total);
    // Solves for the folder name that brings the full path to the wanted total. If the temporary
    // folder's path has 20 characters, 259 - 16 - 20 - 1 gives 222, and 20 + 1 + 222 + 16 is 259
    // again.
    const std::size_t component = total - name - dir.path().size() - 1;
    // A single path component is commonly limited to 255 bytes, and mkdir would fail beyond that.
    // The subtraction is unsigned, so a temporary path that is too long wraps to a huge number and
    // is stopped here as well.
    ASSERT_LT(component, 256u);
    const std::string folder = dir.path() + "/" + std::string(component, 'f');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The file exists at both lengths, so the refusal at 260 comes from the length of the path and
    // not from a missing file.
    WriteText(folder + "/QNDevConfig.xml", Find("minimal").text);
    SetDeviceConfigFoldersForTest(folder.c_str(), nullptr);
    QNDeviceConfig reader;
    EXPECT_EQ(reader.ReadConfigFile("QNDevConfig.xml"), total < QNDeviceConfig::kPathCapacity);
  }
}

TEST_F(DeviceConfigTest, FolderGettersTakeACapacity) {
  QNDeviceConfig reader;
  const std::string folder = dir.path();
  // One byte more than the folder's length, for the terminator. The filler 'x' lets the next
  // checks see that a refused call writes nothing to the first byte.
  std::vector<char> buffer(folder.size() + 1, 'x');
  EXPECT_FALSE(reader.GetConfigFolder(buffer.data(), folder.size()));  // no room for the end
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_TRUE(reader.GetConfigFolder(buffer.data(), buffer.size()));
  EXPECT_EQ(std::string(buffer.data()), folder);
  EXPECT_FALSE(reader.GetConfigFolder(nullptr, 100));
  char small[64] = {};
  // A folder that was never set is reported as a failure, not as success with an empty text.
  EXPECT_FALSE(reader.GetHexFolder(small, sizeof small));  // unset
  EXPECT_FALSE(reader.GetLogFolder(small, sizeof small));  // unset
  EXPECT_TRUE(reader.SetLogFolder("/var/log/engine"));
  EXPECT_TRUE(reader.GetLogFolder(small, sizeof small));
  EXPECT_STREQ(small, "/var/log/engine");
  // 260 characters leave no room for the terminator. The refusal must not disturb the stored
  // folder, which the next two checks read back.
  EXPECT_FALSE(reader.SetLogFolder(std::string(260, 'a').c_str()));
  EXPECT_TRUE(reader.GetLogFolder(small, sizeof small));
  EXPECT_STREQ(small, "/var/log/engine");
}

TEST_F(DeviceConfigTest, SettingsOfTheFixtures) {
  QNDeviceConfig numbers;
  const std::string& nan = Find("not-a-number").text;
  ASSERT_TRUE(numbers.ReadConfigStream(nan.data(), static_cast<uint32_t>(nan.size())));
  // Text without leading digits counts as 0 and does not fail the read, unlike an element with no
  // text at all.
  EXPECT_EQ(numbers.GetSettings().defaultTimeout, 0);
  EXPECT_EQ(numbers.GetSettings().securityLevel, 0);
  EXPECT_EQ(numbers.GetSettings().spoofEnabled, 2);  // leading digits count

  QNDeviceConfig logger;
  const std::string& sev = Find("severity-read-as-boolean").text;
  ASSERT_TRUE(logger.ReadConfigStream(sev.data(), static_cast<uint32_t>(sev.size())));
  // The fixture's 1537 comes out as 1, while a reader that has read nothing holds 1537, as checked
  // further down.
  EXPECT_EQ(logger.GetSettings().severityLevel, 1);
  // An explicit 0 is kept and does not fall back to the default of 500.
  EXPECT_EQ(logger.GetSettings().maxMsgQSize, 0);
  EXPECT_FALSE(logger.GetSettings().ydsLoggingEnabled);  // only 1 counts
  EXPECT_TRUE(logger.GetSettings().qnLoggingEnabled);

  // This reader never reads anything, so it shows the built-in values. The local name hides the
  // fixture's default folder within this test.
  QNDeviceConfig defaults;
  EXPECT_EQ(defaults.GetSettings().severityLevel, 1537);
  EXPECT_EQ(defaults.GetSettings().maxMsgQSize, 500);
  EXPECT_EQ(defaults.GetSettings().version, "4.00");
  EXPECT_EQ(defaults.IDFlags(), 24u);
}

TEST_F(DeviceConfigTest, IdentificationFlagsOfTheFixtures) {
  struct Case {
    const char* fixture;
    uint32_t flags;
  };
  // 24 is 16 + 8. The duplicate check alone adds 128, giving 152. With each option on, the value
  // is 256 + 128 + 32 + 8 + 4 + 2 = 430, so the 16 is gone: switching options on can also clear a
  // bit, and the flags are no plain sum of the options.
  const Case cases[] = {{"all-defaults", 24}, {"everything-on", 430}, {"duplicate-check-only", 152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    QuenbyConfiguration config;
    config.GetIDParameters()->nFlags = 0xFFFF;  // rebuilt from the file, not merged
    ASSERT_TRUE(Apply(Find(c.fixture).text, config));
    EXPECT_EQ(config.GetIDParameters()->nFlags, c.flags);
    // This and the checks below match the fixed numbers in the IDConfig helper, and show that the
    // section's other values are applied along with the flags.
    EXPECT_EQ(config.GetIDParameters()->nSecurityLevel, 3u);
    EXPECT_EQ(config.GetIDDBDirectory(), "/data/iddb");
    EXPECT_EQ(config.GetMaxUserFingersPerIdentifyDB(), 1000u);
    EXPECT_EQ(config.GetMaxTemplatesPerVerifyDB(), 5000u);
  }
}

TEST_F(DeviceConfigTest, MinimalFileGivesTheGoldenCommandRecord) {
  TellisConfiguration tellis;
  ASSERT_TRUE(Apply(Find("minimal").text, tellis));
  // The whole 64-byte record is compared, starting from zeros, so a stray write into a byte that
  // is not listed also fails the test.
  std::vector<unsigned char> expected(64, 0);
  const unsigned char head[26] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                  0, 1, 0, 1, 0, 3, 0, 3, 0, 17, 0, 1, 0};
  std::memcpy(expected.data(), head, sizeof head);
  expected[42] = 0x40;
  expected[50] = 0x06;
  EXPECT_EQ(Bytes(*tellis.GetInterfaceCommand()), expected);
  // The interface configuration is a second record, apart from the command compared above, and the
  // same call has to fill both.
  const _K600_INTERFACE_CONFIGURATION_TYPE& k = *tellis.GetInterfaceConfiguration();
  EXPECT_EQ(k.Spoof_Available, 17);
  EXPECT_EQ(k.Feature_Extract_Available, 3);
  EXPECT_EQ(k.Template_Match_Available, 3);
  // No IDConfig: its defaults replace the line's.
  EXPECT_EQ(tellis.GetIDParameters()->nSecurityLevel, 0u);
  EXPECT_EQ(tellis.GetIDParameters()->nFlags, 24u);
  EXPECT_EQ(tellis.GetMaxUserFingersPerIdentifyDB(), 4000u);
  EXPECT_EQ(tellis.GetMaxTemplatesPerVerifyDB(), 200000u);
  // This differs from the folder a new TellisConfiguration starts with, which ends in IDDB/Tellis,
  // so the default really was written over it.
  EXPECT_EQ(tellis.GetIDDBDirectory(), "/usr/local/Corvel/Opalyne/var/lib/IDDB");
  EXPECT_TRUE(tellis.GetLatentDetection());  // no LatentDetection: the line's default stays
}

TEST_F(DeviceConfigTest, GeneralValuesReachTheRecords) {
  QuenbyConfiguration config;
  ASSERT_TRUE(Apply(Find("presence-off-latent-off").text, config));
  // The sense is reversed: PresenceDetection 0 sets the override to 1. The second configuration,
  // whose file does not mention presence, ends with 0.
  EXPECT_EQ(config.GetInterfaceCommand()->Override_Trigger, 1);
  EXPECT_EQ(config.GetInterfaceCommand()->TimeOut, 25);
  EXPECT_EQ(config.GetInterfaceCommand()->Select_Template_Format, 2);
  EXPECT_FALSE(config.GetLatentDetection());
  QuenbyConfiguration off;
  ASSERT_TRUE(Apply(Find("unknown-section-and-elements").text, off));
  // One element drives two fields: ExtractorEnabled 0 switches off the selection of the extractor
  // and of the matcher.
  EXPECT_EQ(off.GetInterfaceCommand()->Select_Extractor, 0);
  EXPECT_EQ(off.GetInterfaceCommand()->Select_Matcher, 0);
  EXPECT_EQ(off.GetInterfaceCommand()->Override_Trigger, 0);
}

TEST_F(DeviceConfigTest, AFailedReadLeavesEveryRecordAsItWas) {
  // The last entry matters most: its General section is valid and only the IDConfig after it
  // fails. Nothing may be applied until the whole document has been read, or the General values
  // would already be in the records.
  const char* failing[] = {"empty-general", "spoof-opts-without-identification", "log-folder-260",
                           "later-section-fails"};
  for (const char* name : failing) {
    SCOPED_TRACE(name);
    TellisConfiguration config;
    const auto cmd = Bytes(*config.GetInterfaceCommand());
    const auto cfg = Bytes(*config.GetInterfaceConfiguration());
    const auto id = Bytes(*config.GetIDParameters());
    EXPECT_FALSE(Apply(Find(name).text, config));
    EXPECT_EQ(Bytes(*config.GetInterfaceCommand()), cmd);
    EXPECT_EQ(Bytes(*config.GetInterfaceConfiguration()), cfg);
    EXPECT_EQ(Bytes(*config.GetIDParameters()), id);
    // The folder the configuration started with, not the reader's default path that a successful
    // read without IDConfig would put there.
    EXPECT_EQ(config.GetIDDBDirectory(), "/usr/local/Corvel/Opalyne/IDDB/Tellis");
    // The provider takes over the configuration pointer even when the read fails, so the
    // configuration has to live as long as the provider may use it.
    EXPECT_EQ(provider.GetConfiguration(), &config);
  }
  TellisConfiguration config;
  const auto cmd = Bytes(*config.GetInterfaceCommand());
  EXPECT_FALSE(Apply("<YDConfigSettings><General><SpoofEnabled>0</General>", config));
  EXPECT_EQ(Bytes(*config.GetInterfaceCommand()), cmd);
  // A missing configuration is answered with false.
  EXPECT_FALSE(provider.SetConfiguration(nullptr));
}

TEST_F(DeviceConfigTest, AssetTextIsReadInsteadOfTheFile) {
  // A valid device file lies ready as a decoy. Its values differ from the asset text, so the
  // checks below can tell which source was used.
  WriteText(dir.file("QNDevConfig.xml"), Find("presence-off-latent-off").text);
  const std::string text = Find("unknown-section-and-elements").text;
  FakeAssetManager assets;
  assets.config.assign(text.begin(), text.end());  // std::string has room past size(); use size
  assets.configSize = static_cast<uint32_t>(text.size());
  QuenbyConfiguration config;
  config.SetAssetManager(&assets);
  ASSERT_TRUE(provider.SetConfiguration(&config));
  // The text is fetched once per SetConfiguration call.
  EXPECT_EQ(assets.configCalls, 1);
  EXPECT_EQ(provider.GetAssetManager(), &assets);
  EXPECT_EQ(config.GetInterfaceCommand()->Override_Trigger, 0);  // the file would give 1
  EXPECT_EQ(config.GetInterfaceCommand()->Select_Extractor, 0);

  FakeAssetManager bad;
  // A null text with a length of 40. The readable device file is still in the folder, so the
  // refusal also shows that a failed asset read does not fall back to the file.
  bad.configNull = true;
  bad.configSize = 40;
  QuenbyConfiguration other;
  other.SetAssetManager(&bad);
  const auto cmd = Bytes(*other.GetInterfaceCommand());
  EXPECT_FALSE(provider.SetConfiguration(&other));
  EXPECT_EQ(Bytes(*other.GetInterfaceCommand()), cmd);
}

// The engine log of this process, the logger set up in its folder.
std::string EngineLog() {
  // The initialiser of a static runs once, so the logger is set up by the first caller only and
  // later calls just return the path.
  static const bool started = [] {
    // The folder must be set before Init for the logger to open its file there. The override is
    // cleared right afterwards so that it does not affect other code.
    SetLogFolderForTest(enginetest::EngineLogDir().path().c_str());
    GetLogger()->Init(0);
    SetLogFolderForTest(nullptr);
    return true;
  }();
  (void)started;
  return enginetest::EngineLogPath();
}

// Waits (bounded) for the engine log thread to write a line with the text after `from`.
bool LogHasLine(const std::string& path, std::streamoff from, const std::string& text) {
  // Up to 500 rounds with a 10 ms pause, so a missing line costs about 5 seconds before the answer
  // is false. The file is opened anew each time, because a stream that has hit the end stays in
  // that state; a file that does not exist yet simply counts as a round without a match.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    // Skips what was logged earlier, so the same message from a previous test cannot satisfy this
    // one.
    in.seekg(from);
    // Only the end of a line is compared, which allows for whatever the logger writes in front of
    // the message. A line caught half written does not match and is read again in the next round.
    for (std::string line; std::getline(in, line);)
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DeviceConfigTest, FailuresAreLoggedByTheirSource) {
  // Starts the logger before the size is taken, so the starting offset belongs to a log that is
  // already set up.
  const std::string log = EngineLog();
  std::streamoff from = enginetest::EngineLogSize();
  QuenbyConfiguration fromFile;
  // No device file was written in this test, so the file route fails and logs its own message.
  EXPECT_FALSE(provider.SetConfiguration(&fromFile));
  EXPECT_TRUE(LogHasLine(log, from, "Error Reading QNDevConfig.xml File!"));
  // The offset is taken again before the second failure, so only lines written from here on are
  // searched.
  from = enginetest::EngineLogSize();
  FakeAssetManager assets;
  // A root that is never closed makes the text route fail, whose message ends differently from
  // that of the file route.
  assets.config = "<YDConfigSettings>";
  assets.configSize = static_cast<uint32_t>(assets.config.size());
  QuenbyConfiguration fromText;
  fromText.SetAssetManager(&assets);
  EXPECT_FALSE(provider.SetConfiguration(&fromText));
  EXPECT_TRUE(LogHasLine(log, from, "Error Reading QNDevConfig.xml File Stream!"));
}

}  // namespace

}  // namespace READER_UNITY_ID
