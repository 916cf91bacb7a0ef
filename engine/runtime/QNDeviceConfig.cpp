/*
 * Turns XML settings text into a Settings record and writes that record into a Configuration. File
 * and stream reads meet in Parse, which checks the root and passes the known sections to their
 * readers. Values are stored as they are met, so a read that returns false may already have
 * changed some settings, and a later read overlays an earlier one. ApplyTo changes nothing in the
 * reader itself; it passes on whatever the reads so far have left, defaults included.
 */
#include "engine/runtime/QNDeviceConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/Configuration.h"

namespace {

constexpr const char* kConfigFolder = "/usr/local/Corvel/Opalyne/var/lib/xml";
// A relative path, so it is resolved against the working directory of the process.
constexpr const char* kDefaultConfigFolder = "../dat";
constexpr const char* kDefaultFileName = "DefaultQNDevConfig.xml";

// Empty means no override. The constructor copies the chosen folders, so a change here does not
// reach readers that already exist.
std::string g_ConfigFolderForTest;
std::string g_DefaultConfigFolderForTest;

// Reads a whole regular file; false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* out) {
  // Close-on-exec keeps the descriptor out of programs the process may start while the file is
  // open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A folder can be opened read-only without an error, so the type check is what refuses it.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out->clear();
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before it delivers data; that is no failure and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file and leaves ok true; a negative count has just set it to false.
    if (n <= 0) break;
    out->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // On false, out may hold the part read before the error, so callers must not use it.
  return ok;
}

// Decimal text as a 32-bit number: leading digits count, text that is no number reads as 0,
// values beyond 32 bits saturate.
int32_t Number(const char* text) {
  // "12ab" gives 12 and "abc" gives 0. Text beyond 64 bits is already clamped by strtoll, so it
  // still ends at the matching 32-bit limit below.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

using tinyxml2::XMLElement;

// The text of a child element of parent; null when the child or its text is missing.
const char* ChildText(const XMLElement& parent, const char* name) {
  // Only the first child of that name counts; a repeated one is ignored.
  const XMLElement* child = parent.FirstChildElement(name);
  return child != nullptr ? child->GetText() : nullptr;
}

// The terminator counts towards capacity: a folder of 259 characters fits a buffer of 260, one of
// 260 does not. All tests come before the copy, so a refusal writes nothing.
bool CopyFolder(const std::string& folder, char* buffer, std::size_t capacity) {
  if (buffer == nullptr || folder.empty() || folder.size() + 1 > capacity) return false;
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return true;
}

}  // namespace

void SetDeviceConfigFoldersForTest(const char* configFolder, const char* defaultFolder) {
  g_ConfigFolderForTest = configFolder != nullptr ? configFolder : "";
  g_DefaultConfigFolderForTest = defaultFolder != nullptr ? defaultFolder : "";
}

// The log folder starts empty, so GetLogFolder returns false until a LogFolder element or
// SetLogFolder gives it a value.
QNDeviceConfig::QNDeviceConfig()
    : m_strConfigFolder(g_ConfigFolderForTest.empty() ? kConfigFolder : g_ConfigFolderForTest),
      m_strDefaultConfigFolder(g_DefaultConfigFolderForTest.empty() ? kDefaultConfigFolder
                                                                    : g_DefaultConfigFolderForTest) {}

// Picks the folder by exact file name, composes the path and parses the whole text. A missing
// file, a path that is too long and bad XML all give the same false.
bool QNDeviceConfig::ReadConfigFile(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') return false;
  const std::string& folder =
      std::strcmp(fileName, kDefaultFileName) == 0 ? m_strDefaultConfigFolder : m_strConfigFolder;
  char path[kPathCapacity];
  // snprintf returns the length the full path needs without its terminator, so 259 fits the 260
  // bytes and 260 means it was cut.
  const int n = std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), fileName);
  // A path that does not fit is refused, never cut.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
  std::string text;
  if (!ReadWholeFile(path, &text)) return false;
  return Parse(text.data(), text.size());
}

bool QNDeviceConfig::ReadConfigStream(const char* text, uint32_t length) {
  if (text == nullptr || length == 0) return false;
  return Parse(text, length);
}

bool QNDeviceConfig::LoadDefaultConfig() { return ReadConfigFile(kDefaultFileName); }

// Walks the sections in file order and stops at the first that fails. Sections with unknown names
// are skipped, so a file may carry more than is read here. A section that appears twice is read
// twice, and the later values win.
bool QNDeviceConfig::Parse(const char* text, std::size_t length) {
  // A value's outer white space is dropped and inner runs of it read as one space, as the
  // files written for TinyXML's default expect.
  tinyxml2::XMLDocument doc(true, tinyxml2::COLLAPSE_WHITESPACE);
  // The parser copies exactly length bytes and never reads past them.
  if (doc.Parse(text, length) != tinyxml2::XML_SUCCESS) return false;
  const XMLElement* root = doc.FirstChildElement("YDConfigSettings");
  if (root == nullptr) return false;
  const XMLElement* section = root->FirstChildElement();
  // A root without any section counts as a failed read, not as a file that keeps all defaults.
  if (section == nullptr) return false;
  for (; section != nullptr; section = section->NextSiblingElement()) {
    const std::string name = section->Name();
    bool ok = true;
    if (name == "ConfigInfo") {
      // A known section must hold at least one element; the three section readers apply the same
      // rule.
      if (section->FirstChildElement() == nullptr) return false;
      for (const XMLElement* e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        // Other elements are passed over before their text is looked at, so only an empty Version
        // fails the read.
        if (std::strcmp(e->Name(), "Version") != 0) continue;
        if (e->GetText() == nullptr) return false;
        m_Settings.version = e->GetText();
      }
    } else if (name == "General") {
      ok = ReadGeneral(*section);
    } else if (name == "IDConfig") {
      ok = ReadIDConfig(*section);
    } else if (name == "QNLogger") {
      ok = ReadQNLogger(*section);
    }
    if (!ok) return false;
  }
  return true;
}

// Each known name selects one target, a number or a flag, and the shared code below converts the
// text once. A new setting needs only its line in the chain.
bool QNDeviceConfig::ReadGeneral(const XMLElement& section) {
  if (section.FirstChildElement() == nullptr) return false;
  Settings& s = m_Settings;
  for (const XMLElement* e = section.FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string name = e->Name();
    int32_t* number = nullptr;
    bool* flag = nullptr;
    if (name == "SpoofEnabled") number = &s.spoofEnabled;
    else if (name == "ExtractorEnabled") number = &s.extractorEnabled;
    else if (name == "DefaultTimeout") number = &s.defaultTimeout;
    else if (name == "TemplateFormat") number = &s.templateFormat;
    else if (name == "PresenceDetection") flag = &s.presenceDetection;
    else if (name == "LatentDetection") flag = &s.latentDetection;
    else continue;
    const char* text = e->GetText();
    // A known element without text fails the read. Unknown ones have left through continue and may
    // be empty.
    if (text == nullptr) return false;
    if (number != nullptr) *number = Number(text);
    // Flags are numbers in the file: "1" gives true, while "0" and a word such as "true", which
    // reads as 0, give false.
    if (flag != nullptr) *flag = Number(text) != 0;
    // Set for a value of 0 as well, so that ApplyTo can tell an explicit "off" from an absent
    // element.
    if (flag == &s.latentDetection) s.latentDetectionRead = true;
  }
  return true;
}

// Handles two shapes of element: option groups, whose settings are child elements, and single
// values held in the element's own text.
bool QNDeviceConfig::ReadIDConfig(const XMLElement& section) {
  if (section.FirstChildElement() == nullptr) return false;
  Settings& s = m_Settings;
  struct Option {
    const char* name;
    bool* value;
  };
  for (const XMLElement* e = section.FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string name = e->Name();
    if (name == "EnrollmentOpts" || name == "VerificationOpts" || name == "SpoofOpts") {
      // Every named setting of an option group must be there, with its text.
      const Option enrol[] = {{"InterEnrlMatching", &s.interEnrlMatching},
                              {"DuplicateCheck", &s.duplicateCheck}};
      const Option verify[] = {{"MatchAll", &s.matchAll}};
      const Option spoof[] = {{"Enrollment", &s.spoofEnrollment},
                              {"Verification", &s.spoofVerification},
                              {"Identification", &s.spoofIdentification}};
      // The count on the next line must match the length of the chosen table (2, 1 or 3); a row
      // added to a table is read only when its count grows too.
      const Option* first = name == "EnrollmentOpts" ? enrol : name == "VerificationOpts" ? verify : spoof;
      const std::size_t count = name == "EnrollmentOpts" ? 2 : name == "VerificationOpts" ? 1 : 3;
      for (std::size_t i = 0; i < count; ++i) {
        const char* text = ChildText(*e, first[i].name);
        // Options before the missing one are already stored: with DuplicateCheck absent,
        // InterEnrlMatching has its new value although the read fails.
        if (text == nullptr) return false;
        *first[i].value = Number(text) != 0;
      }
      // A group has no text of its own, so it must not reach the single-value test below, which
      // would fail it.
      continue;
    }
    int32_t* number = nullptr;
    std::string* str = nullptr;
    if (name == "IDDBLocation") str = &s.idDbLocation;
    else if (name == "SecurityLevel") number = &s.securityLevel;
    else if (name == "MaxUserFingersPerIdentifyDB") number = &s.maxUserFingersPerIdentifyDB;
    else if (name == "MaxTemplatesPerVerifyDB") number = &s.maxTemplatesPerVerifyDB;
    else continue;
    const char* text = e->GetText();
    if (text == nullptr) return false;
    if (number != nullptr) *number = Number(text);
    if (str != nullptr) *str = text;
  }
  return true;
}

// Filters by name first, then treats LogFolder as text and the rest as numbers.
bool QNDeviceConfig::ReadQNLogger(const XMLElement& section) {
  if (section.FirstChildElement() == nullptr) return false;
  Settings& s = m_Settings;
  for (const XMLElement* e = section.FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string name = e->Name();
    // This list guards the last else of the chain below: a name added here without a branch of its
    // own would be stored as the severity level.
    const bool known = name == "YDSLoggingEnabled" || name == "QNLoggingEnabled" ||
                       name == "LogFolder" || name == "MaxLogFileSize" || name == "MaxMsgQSize" ||
                       name == "Reserved" || name == "SeverityLevel";
    if (!known) continue;
    const char* text = e->GetText();
    if (text == nullptr) return false;
    if (name == "LogFolder") {
      // A folder text of 260 characters or more fails the whole read instead of being cut.
      if (!SetLogFolder(text)) return false;
      continue;
    }
    const int32_t v = Number(text);
    // Only exactly 1 switches logging on; 2 leaves it off, unlike the flags of General, where any
    // non-zero number counts.
    if (name == "YDSLoggingEnabled") s.ydsLoggingEnabled = v == 1;
    else if (name == "QNLoggingEnabled") s.qnLoggingEnabled = v == 1;
    else if (name == "MaxLogFileSize") s.maxLogFileSize = v;
    // These three are read as booleans: any non-zero value is held as 1.
    else if (name == "MaxMsgQSize") s.maxMsgQSize = v != 0;
    else if (name == "Reserved") s.reserved = v != 0;
    else s.severityLevel = v != 0;
  }
  return true;
}

bool QNDeviceConfig::GetConfigFolder(char* buffer, std::size_t capacity) const {
  return CopyFolder(m_strConfigFolder, buffer, capacity);
}

bool QNDeviceConfig::GetHexFolder(char* buffer, std::size_t capacity) const {
  return CopyFolder(m_strHexFolder, buffer, capacity);
}

bool QNDeviceConfig::GetLogFolder(char* buffer, std::size_t capacity) const {
  return CopyFolder(m_strLogFolder, buffer, capacity);
}

bool QNDeviceConfig::SetLogFolder(const char* folder) {
  if (folder == nullptr || std::strlen(folder) >= kLogFolderCapacity) return false;
  m_strLogFolder = folder;
  return true;
}

// One of the two match flags is always present, chosen by matchAll; the others are added
// independently. The default settings give FLAG_VERIFICATION_MUST_MATCH_ONE with
// FLAG_ENROLLMENT_QUALIFICATION.
uint32_t QNDeviceConfig::IDFlags() const {
  const Settings& s = m_Settings;
  uint32_t flags = s.matchAll ? FLAG_VERIFICATION_MUST_MATCH_ALL : FLAG_VERIFICATION_MUST_MATCH_ONE;
  if (s.spoofEnrollment) flags |= FLAG_FAIL_ENROLL_ON_SPOOF;
  if (s.spoofVerification) flags |= FLAG_FAIL_VERIFY_ON_SPOOF;
  if (s.spoofIdentification) flags |= FLAG_FAIL_IDENTIFY_ON_SPOOF;
  if (s.interEnrlMatching) flags |= FLAG_ENROLLMENT_QUALIFICATION;
  if (s.duplicateCheck) flags |= FLAG_FAIL_ENROLL_ON_DUPLICATE;
  return flags;
}

// Copies each setting to its place in the configuration, some to several fields: the spoof value
// goes to two and the extractor value to four.
void QNDeviceConfig::ApplyTo(Configuration& configuration) const {
  const Settings& s = m_Settings;
  _K600_INTERFACE_COMMAND_TYPE& cmd = *configuration.GetInterfaceCommand();
  _K600_INTERFACE_CONFIGURATION_TYPE& cfg = *configuration.GetInterfaceConfiguration();
  // The record fields are 16 bits wide and keep the low 16 bits of each value.
  const uint16_t spoof = static_cast<uint16_t>(static_cast<uint32_t>(s.spoofEnabled) * 17u);
  // The product is taken unsigned so that a large value wraps instead of overflowing a signed
  // integer. An enabled value of 1 gives 3 here and 17 for spoof; 30000 gives 90000, of which
  // 24464 is kept.
  const uint16_t extractor = static_cast<uint16_t>(static_cast<uint32_t>(s.extractorEnabled) * 3u);
  cmd.Select_Spoof_Model = spoof;
  cfg.Spoof_Available = spoof;
  cmd.Select_Matcher = extractor;
  cmd.Select_Extractor = extractor;
  cfg.Feature_Extract_Available = extractor;
  cfg.Template_Match_Available = extractor;
  cmd.TimeOut = static_cast<uint16_t>(s.defaultTimeout);
  cmd.Select_Template_Format = static_cast<uint16_t>(s.templateFormat);
  // The sense is reversed: presence detection on means no override of the trigger.
  cmd.Override_Trigger = s.presenceDetection ? 0 : 1;
  configuration.SetIDDBDirectory(s.idDbLocation);
  configuration.GetIDParameters()->nFlags = IDFlags();
  if (s.latentDetectionRead) configuration.SetLatentDetection(s.latentDetection);
  // The cast keeps the bit pattern, so a negative number in the file arrives as a large unsigned
  // one: -1 becomes 4294967295. The two limits below behave alike.
  configuration.GetIDParameters()->nSecurityLevel = static_cast<uint32_t>(s.securityLevel);
  configuration.SetMaxUserFingersPerIdentifyDB(static_cast<uint32_t>(s.maxUserFingersPerIdentifyDB));
  configuration.SetMaxTemplatesPerVerifyDB(static_cast<uint32_t>(s.maxTemplatesPerVerifyDB));
}
