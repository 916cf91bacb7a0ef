/*
 * Tests the two outputs of QNLogger: binary "QNLM" records gathered in a pair of memory buffers,
 * and stamped text lines in QNLog.txt. The fixture gives its tests a fresh temporary folder and
 * logger; a test calls Init, usually Enable, logs something, then takes the records with GetLog or
 * ends the logger and reads the file. GetLog hands out the current buffer and moves logging to the
 * other one, so a second call shows just what was logged in between. The last group looks at the
 * process-wide logger, then loads the built shared library, checks which symbols it exports and
 * calls its entry points through dlsym.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// Builds a little-endian number byte by byte, so it works at unaligned offsets such as buf + 103
// and on any host byte order. Bytes 67 00 00 00 (hex) give 103.
uint32_t U32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of a log line, after its "HH:MM:SS:mmm:\t" stamp.
std::string TextOf(const std::string& line) {
  const auto tab = line.find('\t');
  return tab == std::string::npos ? std::string() : line.substr(tab + 1);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolderForTest(dir.path().c_str());
    logger = std::make_unique<QNLogger>();
  }
  void TearDown() override {
    // Ends the logger before the folder setting is cleared. After FinishAndRead the pointer is
    // already null and this does nothing.
    logger.reset();
    SetLogFolderForTest(nullptr);
  }
  // Ends the logger so that every queued line is in the file.
  std::vector<std::string> FinishAndRead() {
    logger.reset();
    return ReadLines(dir.file("QNLog.txt"));
  }

  // Declared before the logger so that it is destroyed after it: the folder outlasts an open log
  // file.
  testsupport::TempDir dir;
  std::unique_ptr<QNLogger> logger;
};

TEST_F(LoggerTest, EnablingRecordThenAStringRecord) {
  logger->Init(0);
  logger->Enable();
  logger->Log_String(QNLoggerWarning, "a", "bc");
  unsigned char* buf = nullptr;
  uint32_t size = 0;
  logger->GetLog(&buf, &size);
  ASSERT_NE(buf, nullptr);
  // 111 = 40 fixed bytes + 26 for the file name with its zero + 4 + 33 for the text with its zero
  // + 8 closing bytes. For "a" and "bc" the same sum is 40 + 2 + 4 + 3 + 8 = 57.
  ASSERT_EQ(size, 111u + 57u);

  // The enabling record.
  EXPECT_EQ(std::memcmp(buf, "QNLM", 4), 0);
  // The length at offset 4 leaves out the record's first 8 bytes: 111 - 8 = 103 here, 57 - 8 = 49
  // in the record after it.
  EXPECT_EQ(U32(buf + 4), 103u);
  EXPECT_EQ(U32(buf + 8), 4u);
  EXPECT_EQ(U32(buf + 12), 257u);
  EXPECT_EQ(U32(buf + 16), 8u);
  EXPECT_EQ(U32(buf + 28), 4u);
  EXPECT_EQ(U32(buf + 32), 0x605u);
  EXPECT_EQ(U32(buf + 36), 26u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf + 40), "QNLoggerLite/src/QNLogger");
  EXPECT_EQ(U32(buf + 66), 33u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf + 70), "Logging Enabled for level: Trace");
  EXPECT_EQ(U32(buf + 103), 4u);
  EXPECT_EQ(U32(buf + 107), 33u);

  const unsigned char* r = buf + 111;
  EXPECT_EQ(std::memcmp(r, "QNLM", 4), 0);
  EXPECT_EQ(U32(r + 4), 49u);
  EXPECT_EQ(U32(r + 12), 257u);
  EXPECT_EQ(U32(r + 32), 0x603u);
  EXPECT_EQ(U32(r + 36), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 40), "a");
  EXPECT_EQ(U32(r + 42), 3u);
  EXPECT_EQ(std::memcmp(r + 46, "bc\0", 3), 0);
  EXPECT_EQ(U32(r + 49), 4u);
  EXPECT_EQ(U32(r + 53), 3u);

  // GetLog handed that buffer out: the next records start the other one.
  logger->Log_String(QNLoggerWarning, "a", "bc");
  unsigned char* other = nullptr;
  logger->GetLog(&other, &size);
  EXPECT_NE(other, buf);
  EXPECT_EQ(size, 57u);
}

TEST_F(LoggerTest, StructAndImageRecords) {
  logger->Init(0);
  logger->Enable();
  unsigned char* buf = nullptr;
  uint32_t size = 0;
  logger->GetLog(&buf, &size);  // drop the enabling record
  const unsigned char st[5] = {1, 2, 3, 4, 5};
  logger->Log_Struct(QNLoggerDebug, "s", 77, st, 5);
  const unsigned char px[6] = {10, 20, 30, 40, 50, 60};
  logger->Log_Image(QNLoggerInfo, "i", static_cast<Image_Type>(9), px, 3, 2);
  // A negative width must add no bytes: the total below has room for one structure and one image.
  logger->Log_Image(QNLoggerInfo, "i", static_cast<Image_Type>(9), px, -3, 2);  // refused
  logger->GetLog(&buf, &size);
  // Structure: 42 bytes up to the file "s", then 4+5, 4+4, 4+4; image: 42, 4+6, 3 x (4+4).
  ASSERT_EQ(size, 67u + 76u);
  EXPECT_EQ(U32(buf + 12), 258u);
  EXPECT_EQ(U32(buf + 42), 5u);
  // The payload runs from 46 to 50, so this is its last byte. Each number after it has a 4-byte
  // length in front, which puts the size 5 at 55 and the type 77 at 63.
  EXPECT_EQ(buf[50], 5);
  EXPECT_EQ(U32(buf + 55), 5u);
  EXPECT_EQ(U32(buf + 63), 77u);
  const unsigned char* r = buf + 67;
  EXPECT_EQ(U32(r + 4), 68u);
  EXPECT_EQ(U32(r + 12), 256u);
  EXPECT_EQ(U32(r + 42), 6u);
  EXPECT_EQ(r[46], 10);
  EXPECT_EQ(U32(r + 56), 3u);
  EXPECT_EQ(U32(r + 64), 2u);
  EXPECT_EQ(U32(r + 68), 4u);
  EXPECT_EQ(U32(r + 72), 9u);
}

TEST_F(LoggerTest, NotEnabledWritesNoRecordButTheTextLine) {
  logger->Init(0);
  logger->Log_String(QNLoggerFatal, "file.cpp", "only text");
  unsigned char* buf = nullptr;
  uint32_t size = 99;
  logger->GetLog(&buf, &size);
  EXPECT_EQ(size, 0u);
  const auto lines = FinishAndRead();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "only text");
}

TEST_F(LoggerTest, RecordsPastThreeQuartersStartTheOtherBuffer) {
  logger->Init(0);
  logger->Enable();
  const std::string text(1000, 'r');
  // Each record: 40 + 2 (file "f") + 4 + 1001 + 8 = 1055 bytes.
  uint64_t fill = 111;
  // Tracks the logger's fill level; 786432 is three quarters of 1048576. From 111, 745 records
  // reach 786086, still within the limit, so a 746th goes in and ends at 787141. The next record
  // must then open the other buffer.
  while (fill <= 786432) {
    logger->Log_String(QNLoggerTrace, "f", text.c_str());
    fill += 1055;
  }
  logger->Log_String(QNLoggerTrace, "f", "next");
  unsigned char* buf = nullptr;
  uint32_t size = 0;
  logger->GetLog(&buf, &size);
  EXPECT_EQ(size, 40u + 2u + 4u + 5u + 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf + 46), "next");
}

TEST_F(LoggerTest, RecordTooBigForTheSpaceLeftOrForAnyBuffer) {
  logger->Init(0);
  logger->Enable();
  std::vector<unsigned char> chunk(600000, 0xC3);
  logger->Log_Struct(QNLoggerInfo, "f", 1, chunk.data(), 600000);  // fill about 600 KB
  // The buffer holds 111 + 600062 = 600173 bytes, below the three-quarter mark, so it is the lack
  // of room for another 500062 that forces the change.
  logger->Log_Struct(QNLoggerInfo, "f", 2, chunk.data(), 500000);  // does not fit: other buffer
  unsigned char* buf = nullptr;
  uint32_t size = 0;
  logger->GetLog(&buf, &size);
  EXPECT_EQ(size, 42u + 4u + 500000u + 16u);
  EXPECT_EQ(std::memcmp(buf, "QNLM", 4), 0);
  // The structure type is the last number in a record, so 2 shows that the second record was
  // handed out, not the first.
  EXPECT_EQ(U32(buf + size - 4), 2u);

  // The payload alone is one byte more than a buffer, so changing buffers cannot help.
  std::vector<unsigned char> huge(QNLogger::kBufferSize + 1, 1);
  logger->Log_Struct(QNLoggerInfo, "f", 3, huge.data(), static_cast<uint32_t>(huge.size()));
  logger->GetLog(&buf, &size);
  EXPECT_EQ(size, 0u) << "a record larger than a buffer is dropped";
}

TEST_F(LoggerTest, TextLinesAreStampedVerbatimAndCut) {
  logger->Init(0);
  logger->Log_String(QNLoggerInfo, "x", "ZylinkInstance::Close");
  // Percent signs must come through unchanged, which they would not if the text were used as a
  // printf format.
  logger->Log_String(QNLoggerInfo, "x", "100%s done %d");
  logger->Log_String(QNLoggerInfo, "x", std::string(5000, 'L').c_str());
  logger->Log_String(QNLoggerInfo, nullptr, nullptr);
  const auto lines = FinishAndRead();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(^\d\d:\d\d:\d\d:\d{3}:\t.*$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  EXPECT_EQ(TextOf(lines[0]), "ZylinkInstance::Close");
  EXPECT_EQ(TextOf(lines[1]), "100%s done %d");
  // 1022 + newline + terminating zero = 1024. The stamp takes 14 of the 1022, leaving 1008 of the
  // 5000 letters.
  EXPECT_EQ(lines[2].size(), 1022u) << "cut to the 1024-byte line buffer with its newline";
  EXPECT_EQ(TextOf(lines[3]), "");
}

TEST_F(LoggerTest, FirstInitTruncatesLaterInitsAppend) {
  {
    std::ofstream old(dir.file("QNLog.txt"));
    old << "left from an earlier run\n";
  }
  logger->Init(0);
  logger->Log_String(QNLoggerInfo, "x", "one");
  // Must append, where the first Init emptied the file: the old line is gone but "one" stays.
  logger->Init(0);  // a restart in the same process
  logger->Log_String(QNLoggerInfo, "x", "two");
  const auto lines = FinishAndRead();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "one");
  EXPECT_EQ(TextOf(lines[1]), "two");
}

TEST_F(LoggerTest, MissingFolderLeavesTheTextLogClosed) {
  SetLogFolderForTest(dir.file("absent").c_str());
  logger->Init(0);
  logger->Enable();
  logger->Log_String(QNLoggerInfo, "x", "nowhere");
  unsigned char* buf = nullptr;
  uint32_t size = 0;
  logger->GetLog(&buf, &size);
  // Records do not depend on the file: 111 for enabling, then 40 + 2 + 4 + 8 + 8 = 62 for "x" and
  // "nowhere".
  EXPECT_EQ(size, 111u + 62u);
  logger.reset();
  std::ifstream probe(dir.file("absent//QNLog.txt"));
  EXPECT_FALSE(probe.good());
}

TEST_F(LoggerTest, UpdateConfigurationReenables) {
  logger->Init(0);
  logger->Enable();
  logger->UpdateConfiguration();
  logger->ConnectToServer();
  unsigned char* buf = nullptr;
  uint32_t size = 0;
  logger->GetLog(&buf, &size);
  // 222 = 2 x 111: one record from Enable and one more from the two calls after it.
  EXPECT_EQ(size, 222u) << "the enabling record is written once more";
  logger->Disable();
  logger->Log_String(QNLoggerFatal, "x", "y");
  logger->GetLog(&buf, &size);
  EXPECT_EQ(size, 0u);
  logger->GetLog(nullptr, &size);  // needs both outputs
}

TEST(ProcessLogger, OneLoggerForTheProcess) {
  ASSERT_NE(GetLogger(), nullptr);
  EXPECT_EQ(GetLogger(), GetLogger());
  POSIXServiceProvider provider;
  EXPECT_EQ(provider.GetLogger(), GetLogger());
}

TEST(ProcessLogger, SharedLibraryExportsTheEntryPointsButNoTestSetter) {
  // The shared library sits beside this test program in the build tree.
  char self[4096] = {};
  // readlink adds no terminating zero; the byte held back from the zeroed array supplies it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string lib(self);
  lib = lib.substr(0, lib.rfind('/')) + "/libquintor.so";
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "GetLogger"), nullptr);
  EXPECT_NE(dlsym(handle, "GetServiceProvider"), nullptr);
  EXPECT_NE(dlsym(handle, "ReleaseServiceProvider"), nullptr);
  for (const char* name : {"QuintorCore_setAssetManager", "QuintorCore_start", "QuintorCore_wait",
                           "QuintorCore_shutdown"})
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  // dlsym looks up raw names, so C++ functions have to be given in mangled form, while the entry
  // points above are found by their plain names.
  EXPECT_EQ(dlsym(handle, "_Z19SetLogFolderForTestPKc"), nullptr);
  EXPECT_EQ(dlsym(handle, "_ZN10POSIXEvent21FailNextCreateForTestEi"), nullptr);
  // Left loaded: its process-wide objects stay reachable.
}

std::string LibraryPath() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  const std::string exe(self);
  return exe.substr(0, exe.rfind('/')) + "/libquintor.so";
}

TEST(ProcessLogger, DynamicSymbolsAreTheEntryPointsOnly) {
  const std::string command = "nm -D --defined-only '" + LibraryPath() + "'";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, nm)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(nm), 0);
  // nm marks a defined global function with T. Matching " T " before the name and the newline
  // after it keeps a longer name with the same beginning from passing for QuintorCore_start.
  for (const char* name : {"GetLogger", "GetServiceProvider", "ReleaseServiceProvider",
                           "QuintorCore_setAssetManager", "QuintorCore_start", "QuintorCore_wait",
                           "QuintorCore_shutdown"})
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string(" T ") + name + "\n"))) << name;
  for (const char* hidden : {"ForTest", "SetImageServerFactory", "BootMgr", "ParseCmdLineArguements"})
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
}

TEST(ProcessLogger, SharedLibraryStartAndStopWithoutAnEngine) {
  void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Start = int (*)(int, char**);
  using Plain = void (*)();
  using Provider = IXServiceProvider* (*)();
  auto start = reinterpret_cast<Start>(dlsym(handle, "QuintorCore_start"));
  auto wait = reinterpret_cast<Plain>(dlsym(handle, "QuintorCore_wait"));
  auto shutdown = reinterpret_cast<Plain>(dlsym(handle, "QuintorCore_shutdown"));
  auto provider = reinterpret_cast<Provider>(dlsym(handle, "GetServiceProvider"));
  ASSERT_TRUE(start && wait && shutdown && provider);

  testing::internal::CaptureStdout();
  wait();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nQuintorCore_wait: no BootMgr - no-op\n");

  // Program name and five valid pairs: one entry short of the minimum.
  std::vector<std::string> args = {"quintorcore", "-D", "Quenby", "-C", "pipe", "-S", "svc",
                                   "-I", "1", "-U", "0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  testing::internal::CaptureStdout();
  EXPECT_EQ(start(static_cast<int>(argv.size()), argv.data()), -1);
  const std::string usage = testing::internal::GetCapturedStdout();
  EXPECT_EQ(usage.size(), 293u);
  // rfind with position 0 can match at the start only, which makes it a prefix test.
  EXPECT_EQ(usage.rfind("\nUsage: quintorcore <arguments>\n------------------------------------------\n"
                        "-D <Quenby|Tellis>",
                        0),
            0u);
  const std::string tail = "\n\nThis process will only start from the Opalyne Device Service Manager.\n";
  ASSERT_GE(usage.size(), tail.size());
  EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);

  shutdown();
  IXServiceProvider* p = provider();
  ASSERT_NE(p, nullptr);
  IStreamDvc* stream = p->GetStreamDvc(1000);
  EXPECT_NE(stream, nullptr);
  // The caller owns the stream that GetStreamDvc returns.
  delete stream;
}

}  // namespace

}  // namespace READER_UNITY_ID
