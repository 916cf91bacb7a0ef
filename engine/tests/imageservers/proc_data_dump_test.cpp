// The processing-data dump: its trigger, its 28 fields, the file's safe creation and reading
// files of any length back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/imageservers/ProcDataBinWriter.h"
#include "engine/spoof/ProcINT16Imp.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// A file that cannot be opened yields an empty vector, not an error, so callers notice a missing
// dump through the size or content they compare.
std::vector<unsigned char> Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The stream-buffer iterator hands over raw characters without skipping whitespace, and the
  // empty braces build the end-of-stream iterator.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Assembles a little-endian word, so the bytes 70 02 00 00 (hex) give 624. The index is not
// checked: at + 3 must lie inside the file.
uint32_t Word(const std::vector<unsigned char>& f, size_t at) {
  uint32_t v = 0;
  // Each byte is widened to uint32_t before the shift; shifted by 24 as a plain int, a byte of 128
  // or more would reach the sign bit.
  for (int i = 0; i < 4; ++i) v |= uint32_t{f[at + i]} << (8 * i);
  return v;
}

// A capture's records with distinct bytes everywhere; the buffers live in the object.
struct Capture {
  // Sets up both records as if a w x h capture with P planes had been processed to pw x ph, with F
  // features, a model of M bytes and a table of T bytes. The records hold raw pointers into the
  // vectors, so the object must outlive their use, and a copy's records would still point at the
  // original's buffers.
  Capture(int w, int h, int P, int pw, int ph, uint32_t F, uint32_t M, int32_t T, bool quality = false) {
    // The pattern i x 7 + seed repeats after 256 bytes. Each buffer has its own seed, so a block
    // written from the wrong buffer, or shifted by a few bytes, no longer compares equal.
    auto fill = [](std::vector<unsigned char>& v, size_t n, int seed) {
      v.resize(n);
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed);
    };
    fill(raw, size_t(P) * w * h, 1);
    fill(rawMask, size_t(w) * h, 2);
    fill(stack, size_t(P) * pw * ph, 3);
    fill(procMask, size_t(pw) * ph, 4);
    fill(composite, size_t(pw) * ph, 5);
    fill(colour, 12, 6);
    // One byte per whole 8 x 8 block, rounding down: 24 x 16 gives 2 x 3 = 6 bytes, and 23 x 17
    // gives 2 x 2 = 4.
    fill(qmap, size_t(h / 8) * (w / 8), 7);
    // Three models' and three tables' worth of bytes are laid out while the lengths set below
    // describe one, so a writer that copied more than one would change the file's size.
    fill(models, 3 * size_t(M), 8);
    fill(tables, 3 * size_t(T), 9);
    feats.resize(F);
    // Steps of a quarter are exact in a float, so the values can be compared with plain equality
    // after a round trip.
    for (uint32_t i = 0; i < F; ++i) feats[i] = 0.25f * i - 3.0f;
    d.width = w;
    d.height = h;
    d.planeCount = P;
    d.levelCount = 3;
    d.nativeDpi = 603;
    d.rawPlanes = raw.data();
    d.rawMask = rawMask.data();
    d.procWidth = pw;
    d.procHeight = ph;
    d.imageStack = stack.data();
    d.procMask = procMask.data();
    d.compositeImage = composite.data();
    d.procWidthAgain = pw;
    d.procHeightAgain = ph;
    d.spoofEnabled = true;
    d.colourCalPresent = true;
    d.colourCal = colour.data();
    d.colourCalLength = 12;
    const int32_t cv[4] = {84, 84, 230, -400}, ex[4] = {1, 2, 3, 4};
    std::memcpy(d.calibrationValues, cv, sizeof cv);
    std::memcpy(d.exposures, ex, sizeof ex);
    d.qualityMapEnabled = quality;
    // With the map switched off the pointer is null, so the flag and the pointer agree as they do
    // for a capture without one.
    d.qualityMap = quality ? qmap.data() : nullptr;
    s.features = feats.data();
    s.featureCount = F;
    s.rawScore = 0.75f;
    s.score = 412;
    s.models = models.data();
    s.modelLength = M;
    s.scoreTables = tables.data();
    s.tableLength = T;
  }
  std::vector<unsigned char> raw, rawMask, stack, procMask, composite, colour, qmap, models, tables;
  std::vector<float> feats;
  ProcData d;
  eSpoofData s;
};

// The folder is set through a static call, so it is shared by every writer in the process. SetUp
// aims it at this test's temporary directory, and TearDown resets it before that directory object
// is destroyed.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcDataBinWriter::SetFolder(dir.path().c_str()); }
  void TearDown() override { ProcDataBinWriter::SetFolder(nullptr); }
  std::string Dump() const { return dir.file(ProcDataBinWriter::kDumpName); }
  std::string Trigger() const { return dir.file(ProcDataBinWriter::kTriggerName); }
  testsupport::TempDir dir;
};

TEST_F(DumpTest, ACaptureDumpHasTheFormatsSizeAndLeadingWords) {
  // With these sizes, 5 x 249,600 covers four raw planes and their mask, and 6 x 191,488 covers
  // four processed planes, their mask and the composite.
  Capture c(624, 400, 4, 352, 544, 887, 32000, 2048);
  ProcDataBinWriter w;
  EXPECT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 1);
  const std::vector<unsigned char> f = Read(Dump());
  EXPECT_EQ(f.size(), 2434652u);  // 116 + 12 + 4 x 887 + 32,000 + 2,048 + 5 x 249,600 + 6 x 191,488
  // The predicted size must agree with the bytes on disk, so a field added to the writer has to be
  // added to FileSize as well.
  EXPECT_EQ(ProcDataBinWriter::FileSize(&c.d, &c.s), 2434652u);
  // The file opens with width, height, plane count, level count and resolution as consecutive
  // words at offsets 0, 4, 8, 12 and 16.
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(Word(f, 4 * k), (std::vector<uint32_t>{624, 400, 4, 3, 603})[k]);
  struct stat st {};
  ASSERT_EQ(::stat(Dump().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and leaves the permissions: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Overwritten, not appended.
  EXPECT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 1);
  EXPECT_EQ(Read(Dump()).size(), 2434652u);
}

TEST_F(DumpTest, QualityMapAndOnlyTheFirstModelAndTable) {
  // The two quality cases have sides that are not multiples of 8: rounding up would give 3 x 3 = 9
  // bytes instead of 4. The last case adds 4,800 + 400 = 5,200 bytes for one model and one table.
  struct Case {
    int w, h;
    bool quality;
    uint32_t M;
    int32_t T;
    uint64_t extra;  // bytes beyond the fixed fields, planes and features
  } cases[] = {
      {20, 20, true, 0, 0, 4},
      {23, 17, true, 0, 0, 4},
      {20, 20, false, 4800, 400, 5200},
  };
  for (const Case& k : cases) {
    Capture c(k.w, k.h, 4, 16, 8, 887, k.M, k.T, k.quality);
    // For 20 x 20 this is 116 + 12 + 3,548 + 2,000 + 768 = 6,444 bytes, so the first case's file
    // has 6,448.
    const uint64_t base = 116 + 12 + 4 * 887 + 5ull * k.w * k.h + 6ull * 16 * 8;
    EXPECT_EQ(ProcDataBinWriter::FileSize(&c.d, &c.s), base + k.extra) << k.w << "x" << k.h;
    ProcDataBinWriter w;
    ASSERT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 1);
    EXPECT_EQ(Read(Dump()).size(), base + k.extra);
  }
}

TEST_F(DumpTest, WhatIsWrittenReadsBackFieldForField) {
  Capture c(24, 16, 4, 16, 8, 887, 4800, 400, true);
  // Negative indexes and an odd value in a reserved field show that the signed words and the
  // reserved ones are carried through unchanged.
  c.d.excludedPlane = -1;
  c.d.secondPlaneIndex = -1;
  c.d.reserved1 = 2;
  ProcDataBinWriter w;
  ASSERT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 1);
  ProcData* d = nullptr;
  eSpoofData* s = nullptr;
  // A second object does the reading, so what comes back cannot be state left in the one that
  // wrote.
  ProcDataBinWriter r;
  ASSERT_EQ(r.ReadData(ProcDataBinWriter::kDumpName, &d, &s), 1);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::vector<int>({d->width, d->height, d->planeCount, d->levelCount, d->nativeDpi, d->procWidth,
                              d->procHeight, d->excludedPlane, d->secondPlaneIndex, d->maskLevelImages,
                              d->reserved0, d->procWidthAgain, d->procHeightAgain, d->reserved1,
                              d->colourCalLength}),
            std::vector<int>({24, 16, 4, 3, 603, 16, 8, -1, -1, 0, 0, 16, 8, 2, 12}));
  // The null check comes first so that a field left unset fails the expectation instead of
  // crashing in memcmp.
  auto same = [](const unsigned char* p, const std::vector<unsigned char>& v, size_t n) {
    return p != nullptr && std::memcmp(p, v.data(), n) == 0;
  };
  EXPECT_TRUE(same(d->rawPlanes, c.raw, c.raw.size()));
  EXPECT_TRUE(same(d->rawMask, c.rawMask, c.rawMask.size()));
  EXPECT_TRUE(same(d->imageStack, c.stack, c.stack.size()));
  EXPECT_TRUE(same(d->procMask, c.procMask, c.procMask.size()));
  EXPECT_TRUE(same(d->compositeImage, c.composite, c.composite.size()));
  EXPECT_TRUE(same(d->colourCal, c.colour, 12));
  // The 24 x 16 capture has 2 x 3 = 6 map bytes.
  EXPECT_TRUE(same(d->qualityMap, c.qmap, 6));
  EXPECT_EQ(std::vector<int>(d->calibrationValues, d->calibrationValues + 4), std::vector<int>({84, 84, 230, -400}));
  EXPECT_EQ(std::vector<int>(d->exposures, d->exposures + 4), std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(d->reservedByte, 0);
  EXPECT_TRUE(d->spoofEnabled && d->colourCalPresent && d->qualityMapEnabled);
  EXPECT_EQ(s->featureCount, 887u);
  EXPECT_EQ(std::vector<float>(s->features, s->features + 887), c.feats);
  EXPECT_FLOAT_EQ(s->rawScore, 0.75f);
  EXPECT_EQ(s->score, 412);
  // One model and one table.
  EXPECT_EQ(s->modelLength, 4800u);
  EXPECT_EQ(s->tableLength, 400);
  EXPECT_TRUE(same(s->models, c.models, 4800));
  EXPECT_TRUE(same(s->scoreTables, c.tables, 400));
  EXPECT_TRUE(same(d->spoofModelFile, c.models, 4800));
  // The model's bytes are reachable from both records, yet at different addresses, so code must
  // not assume that the two pointers are interchangeable.
  EXPECT_NE(d->spoofModelFile, s->models);
  // Release comes last because the comparisons above still read through d and s.
  EXPECT_EQ(r.ReleaseMemory(), 1);
}

TEST_F(DumpTest, ShortOrOverrunningFilesAreRefusedWithOutPointersUntouched) {
  Capture c(24, 16, 4, 16, 8, 887, 4800, 400, true);
  ProcDataBinWriter w;
  ASSERT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 1);
  const std::vector<unsigned char> good = Read(Dump());
  std::vector<std::vector<unsigned char>> bad;
  // The cuts leave an empty file, less than one word, just the five leading words, half the file,
  // and all but the last byte.
  for (size_t n : {size_t(0), size_t(3), size_t(20), good.size() / 2, good.size() - 1})
    bad.emplace_back(good.begin(), good.begin() + long(n));
  // Lengths that run past the end: huge plane count, width, L, F, M, T.
  auto patched = [&](size_t at, uint32_t v) {
    std::vector<unsigned char> f = good;
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<unsigned char>(v >> (8 * i));
    bad.push_back(f);
  };
  patched(8, 0x7FFFFFFF);
  patched(0, 0x7FFFFFFF);
  patched(0, 0xFFFFFFFF);  // negative width
  // Adds up what precedes L: five leading words, raw planes and mask, the two processed sizes, the
  // processed planes, then 28 and 3 bytes of fixed fields. The sum is 2,747; a change in the
  // file's layout means changing these offsets too.
  const size_t afterPlanes = 20 + 5 * 24 * 16 + 8 + 6 * 16 * 8 + 28 + 3;
  patched(afterPlanes, 0xFFFFFFF0);                           // L
  // Steps over L, its 12 colour bytes, 32 bytes of calibration and exposure values, the quality
  // flag and 6 map bytes. The count 0x40000000 times 4 bytes is exactly 2^32, which wraps to 0 in
  // 32-bit arithmetic, so the bound has to be computed more widely.
  patched(afterPlanes + 4 + 12 + 32 + 1 + 6, 0x40000000);    // F
  patched(afterPlanes + 4 + 12 + 32 + 1 + 6 + 4 + 4 * 887 + 8, 0xFFFFFFFF);  // M
  for (const auto& f : bad) {
    Write(dir.file("bad.bin"), f);
    // The odd addresses are markers and are not dereferenced; finding them unchanged shows that a
    // refused read assigned neither out pointer.
    ProcData* d = reinterpret_cast<ProcData*>(0x1);
    eSpoofData* s = reinterpret_cast<eSpoofData*>(0x2);
    ProcDataBinWriter r;
    EXPECT_EQ(r.ReadData("bad.bin", &d, &s), 0) << f.size();
    EXPECT_EQ(d, reinterpret_cast<ProcData*>(0x1));
    EXPECT_EQ(s, reinterpret_cast<eSpoofData*>(0x2));
  }
  ProcData* d = nullptr;
  eSpoofData* s = nullptr;
  ProcDataBinWriter r;
  EXPECT_EQ(r.ReadData("missing.bin", &d, &s), 0);
  EXPECT_EQ(d, nullptr);
}

TEST_F(DumpTest, TheTriggerCountsOnlyAsOurRegularFile) {
  ProcDataBinWriter w;
  // With no trigger in the folder the answer is no, which sets the baseline for the cases below.
  EXPECT_FALSE(w.IsProcDataRequested());
  Write(Trigger(), {1});
  EXPECT_TRUE(w.IsProcDataRequested());
  ::unlink(Trigger().c_str());
  // The name has to be removed between cases, since mkdir and symlink both fail when it already
  // exists.
  ASSERT_EQ(::mkdir(Trigger().c_str(), 0700), 0);
  EXPECT_FALSE(w.IsProcDataRequested()) << "a directory";
  ::rmdir(Trigger().c_str());
  Write(dir.file("elsewhere"), {1});
  // The link leads to a regular file of the same user, which would count under the trigger's own
  // name, so the refusal is due to the link itself.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), Trigger().c_str()), 0);
  EXPECT_FALSE(w.IsProcDataRequested()) << "a link";
  ::unlink(Trigger().c_str());
  // Changing a file's owner takes privileges, so this case is left out for ordinary users.
  if (::geteuid() == 0) {
    // Root may hand the file to another user: then it no longer counts.
    Write(Trigger(), {1});
    ASSERT_EQ(::chown(Trigger().c_str(), 12345, 12345), 0);
    EXPECT_FALSE(w.IsProcDataRequested()) << "another user's file";
  }
}

TEST_F(DumpTest, TheDumpIsNeverWrittenThroughALinkOrIntoAnotherKindOfFile) {
  Capture c(16, 8, 4, 8, 8, 887, 0, 0);
  const std::string target = dir.file("target");
  // Three known bytes make it visible if the dump followed the link: the target would be truncated
  // or overwritten.
  Write(target, {9, 9, 9});
  ASSERT_EQ(::symlink(target.c_str(), Dump().c_str()), 0);
  ProcDataBinWriter w;
  EXPECT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 0);
  EXPECT_EQ(Read(target), std::vector<unsigned char>({9, 9, 9}));
  ::unlink(Dump().c_str());
  // Opening a FIFO for writing normally blocks until a reader appears. There is none here, so a
  // writer that opened it that way would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(Dump().c_str(), 0600), 0);
  EXPECT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 0);
  ::unlink(Dump().c_str());
  // A folder that is gone: nothing written, no failure beyond the result.
  ProcDataBinWriter::SetFolder(dir.file("gone").c_str());
  EXPECT_EQ(w.WriteData(ProcDataBinWriter::kDumpName, &c.d, &c.s), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
