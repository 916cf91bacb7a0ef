// The device configuration text is read within its length: input that ends inside a
// multi-byte character, a cut document and deep nesting are refused, never read past.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/runtime/Configuration.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/tests/engine_config_support.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Bytes that end right before an inaccessible page, so any read past the last byte faults
// even inside a library that is not instrumented.
class GuardedBytes {
 public:
  // Places the bytes so that the last one touches a page that cannot be read. When the mapping
  // fails, the test is marked failed and the object stays empty, with a null pointer and length 0.
  explicit GuardedBytes(const std::string& bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and adds one spare, so even an empty input has a readable page
    // before the guard. With 4096-byte pages, 3 bytes give 2 data pages and a 12288-byte mapping;
    // the guard starts at 8192 and the data at 8189.
    const std::size_t dataPages = (bytes.size() + page_ - 1) / page_ + 1;
    size_ = (dataPages + 1) * page_;
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    base_ = static_cast<char*>(map);
    char* guard = base_ + dataPages * page_;
    EXPECT_EQ(::mprotect(guard, page_, PROT_NONE), 0);
    // Counting back from the guard, not forward from the base, is what puts the end of the bytes
    // on the page boundary. The start is therefore usually unaligned.
    data_ = guard - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    length_ = bytes.size();
  }
  // Unmaps the data pages and the guard together. The null check covers a constructor that
  // returned early.
  ~GuardedBytes() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  // A copy would hold the same mapping and unmap it a second time, so copying is ruled out.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  const char* data() const { return data_; }
  uint32_t size() const { return static_cast<uint32_t>(length_); }

 private:
  std::size_t page_ = 0;
  std::size_t size_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
  std::size_t length_ = 0;
};

// Takes two digits at a time, so "41d3" becomes the bytes 0x41 and 0xD3. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A declaration without an encoding, then text ending in a UTF-8 lead byte and nothing after.
const std::string kLeadByteAtEnd = FromHex(
    "3c3f786d6c2076657273696f6e3d22312e30223f3e3c5944436f6e66696753657474696e67733e3c514e4c6f676765"
    "723e41d3");

// Asset text served straight from a guarded buffer.
class GuardedAssets : public IAssetManager {
 public:
  // Keeps only a reference, so the guarded buffer must outlive this object.
  explicit GuardedAssets(const GuardedBytes& bytes) : bytes_(bytes) {}
  unsigned char* GetSpoofModelData() override { return nullptr; }
  uint32_t GetSpoofModelSize() override { return 0; }
  const char* GetConfigData() override { return bytes_.data(); }
  uint32_t GetConfigSize() override { return bytes_.size(); }

 private:
  const GuardedBytes& bytes_;
};

TEST(DeviceConfigBoundsTest, TheGuardPageFaultsOnAReadPastTheEnd) {
  const GuardedBytes bytes("abc");
  EXPECT_EQ(bytes.data()[2], 'c');
  // The read runs in a child process, so the fault does not end the test run. Index 3 is the first
  // byte of the guard page, and volatile keeps the compiler from dropping the unused read.
  EXPECT_DEATH({ [[maybe_unused]] volatile char c = bytes.data()[3]; }, "");
}

TEST(DeviceConfigBoundsTest, LeadByteAtTheEndAndEveryPrefixAreRefused) {
  // Pins the length and last byte of the hex text, so a slip in it cannot quietly turn this into a
  // different test. 0xD3 opens a two-byte character whose second byte never comes.
  ASSERT_EQ(kLeadByteAtEnd.size(), 51u);
  ASSERT_EQ(static_cast<unsigned char>(kLeadByteAtEnd.back()), 0xD3);
  for (std::size_t length = 1; length <= kLeadByteAtEnd.size(); ++length) {
    SCOPED_TRACE(length);
    // Each prefix gets its own mapping, because the cut itself has to lie against the guard.
    const GuardedBytes bytes(kLeadByteAtEnd.substr(0, length));
    QNDeviceConfig reader;
    EXPECT_FALSE(reader.ReadConfigStream(bytes.data(), bytes.size()));
  }
}

TEST(DeviceConfigBoundsTest, TheProviderRefusesSuchAssetTextAndChangesNothing) {
  const GuardedBytes bytes(kLeadByteAtEnd);
  GuardedAssets assets(bytes);
  QuenbyConfiguration config;
  config.SetAssetManager(&assets);
  // Byte copies taken before the provider runs; comparing them afterwards also catches a change in
  // a field that no check names.
  const auto cmd = Bytes(*config.GetInterfaceCommand());
  const auto id = Bytes(*config.GetIDParameters());
  POSIXServiceProvider provider;
  EXPECT_FALSE(provider.SetConfiguration(&config));
  EXPECT_EQ(Bytes(*config.GetInterfaceCommand()), cmd);
  EXPECT_EQ(Bytes(*config.GetIDParameters()), id);
}

TEST(DeviceConfigBoundsTest, AWholeDocumentEndingAtTheGuardReads) {
  const std::string text =
      "<?xml version=\"1.0\"?><YDConfigSettings><General><DefaultTimeout>7</DefaultTimeout>"
      "</General></YDConfigSettings>";
  // The counterpart of the refusals: a complete document in the same kind of buffer, with no
  // terminator behind it, must still read.
  const GuardedBytes bytes(text);
  QNDeviceConfig reader;
  ASSERT_TRUE(reader.ReadConfigStream(bytes.data(), bytes.size()));
  EXPECT_EQ(reader.GetSettings().defaultTimeout, 7);
}

TEST(DeviceConfigBoundsTest, ValuesLoseOuterWhiteSpaceAndKeepOneInnerSpace) {
  const std::string text =
      "<YDConfigSettings>\n"
      "  <ConfigInfo><Version>\n   4.10 \t beta \n</Version></ConfigInfo>\n"
      "  <IDConfig><IDDBLocation>  /data/id&amp;db  </IDDBLocation></IDConfig>\n"
      "  <QNLogger><LogFolder>\r\n/mnt/ram disk\r\n</LogFolder></QNLogger>\n"
      "</YDConfigSettings>\n";
  QNDeviceConfig reader;
  ASSERT_TRUE(reader.ReadConfigStream(text.data(), static_cast<uint32_t>(text.size())));
  // The line breaks and spaces around the value go, and the inner run of space, tab and space
  // shrinks to a single space.
  EXPECT_EQ(reader.GetSettings().version, "4.10 beta");
  EXPECT_EQ(reader.GetSettings().idDbLocation, "/data/id&db");
  char folder[QNDeviceConfig::kLogFolderCapacity] = {};
  ASSERT_TRUE(reader.GetLogFolder(folder, sizeof folder));
  EXPECT_STREQ(folder, "/mnt/ram disk");
  // White space alone is no value.
  const std::string blank = "<YDConfigSettings><General><DefaultTimeout>  \n </DefaultTimeout></General></YDConfigSettings>";
  QNDeviceConfig other;
  EXPECT_FALSE(other.ReadConfigStream(blank.data(), static_cast<uint32_t>(blank.size())));
}

TEST(DeviceConfigBoundsTest, DeepNestingIsRefusedNotRecursedThrough) {
  std::string text = "<YDConfigSettings><General>";
  // The document is well formed, and unknown elements are otherwise skipped, so depth is what gets
  // it refused. A parser or tree walk that recursed once per level would risk running out of stack
  // at 100000 levels.
  for (int i = 0; i < 100000; ++i) text += "<a>";
  for (int i = 0; i < 100000; ++i) text += "</a>";
  text += "<DefaultTimeout>1</DefaultTimeout></General></YDConfigSettings>";
  const GuardedBytes bytes(text);
  QNDeviceConfig reader;
  EXPECT_FALSE(reader.ReadConfigStream(bytes.data(), bytes.size()));
}

}  // namespace

}  // namespace READER_UNITY_ID
