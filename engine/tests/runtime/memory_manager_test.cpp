/*
 * Tests QN::MemoryManager, a first-fit allocator working inside a buffer the caller supplies,
 * along with the static pool functions of QN::IMemMgr and the CRC-32 helpers. A pool must be given
 * its buffer by Init before it can allocate. A block carries a 32-byte header in front of its
 * data, and a first node takes one more at the start of the pool, so the expected figures build on
 * 32 and on sizes rounded up to 4. Exported metrics are read at fixed offsets: a 48-byte head,
 * then one 20-byte entry per node as far as space allows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/QNMemoryManager.h"

namespace READER_UNITY_ID {

namespace {

uint32_t U32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t U64(const unsigned char* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }

// A buffer whose usable start is at an address ending in 8.
struct Arena {
  alignas(16) unsigned char bytes[4096 + 16];
  unsigned char* at8() { return bytes + 8; }
};

TEST(MemoryManagerTest, InitAlignsAndRefusesASecondInit) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  // Init rounds the start up from bytes + 8 to bytes + 16, losing 8 of the 1000 bytes; the end
  // stays where the caller put it.
  EXPECT_EQ(pool.GetRemaining(), 992u);
  EXPECT_FALSE(pool.Init(arena.at8(), 1000));
  unsigned char rec[68];
  pool.ExportMemoryMetrics(rec, sizeof rec);
  EXPECT_EQ(U64(rec + 0), reinterpret_cast<uintptr_t>(arena.bytes + 16));
  EXPECT_EQ(U64(rec + 8), reinterpret_cast<uintptr_t>(arena.at8() + 1000));
  EXPECT_EQ(U32(rec + 32), 992u);
  EXPECT_TRUE(pool.Close());
  EXPECT_EQ(pool.GetRemaining(), 0u);
  EXPECT_TRUE(pool.Init(arena.at8(), 1000));
}

TEST(MemoryManagerTest, TooSmallBufferIsRefused) {
  Arena arena;
  QN::MemoryManager pool;
  EXPECT_FALSE(pool.Init(arena.at8(), 39));  // 8 skipped + 32 header do not fit
  EXPECT_FALSE(pool.Init(nullptr, 1000));
  EXPECT_EQ(pool.alloc(4), nullptr);
}

TEST(MemoryManagerTest, AllocUsesFourByteGranularityAndHeaders) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  void* p = pool.alloc(5);
  ASSERT_NE(p, nullptr);
  // The first node's header fills 16 to 47 and the new block's 48 to 79, so the data starts at
  // bytes + 80. The 5 bytes asked for become 8, and 32 more make the 40 counted below.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(p), arena.bytes + 16 + 32 + 32);
  EXPECT_EQ(pool.GetCurrentMem(), 40u);
  EXPECT_EQ(pool.GetPeakMem(), 40u);
  EXPECT_TRUE(pool.CheckHeapIntegrity());
  EXPECT_TRUE(pool.release(p));
  EXPECT_EQ(pool.GetCurrentMem(), 0u);
  EXPECT_EQ(pool.GetPeakMem(), 40u);
  EXPECT_FALSE(pool.release(arena.bytes + 4000));  // outside the pool
}

TEST(MemoryManagerTest, FirstFitFromTheSearchStartReusesTheHole) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  void* a = pool.alloc(16);
  void* b = pool.alloc(64);
  void* c = pool.alloc(16);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(pool.release(b));
  EXPECT_EQ(pool.alloc(64), b);
  EXPECT_EQ(pool.alloc(2000), nullptr);
  // The rest of the pool: the first node's header is not in the figures, the new one's is.
  const uint32_t rest = pool.GetRemaining() - 64;
  // Three blocks use 48 + 96 + 48 = 192 and leave 800, so rest is 736 and 740 is too much. Taking
  // 736 uses 768 and leaves 32, the first node's header, which is reported as remaining but cannot
  // be allocated.
  EXPECT_EQ(pool.alloc(rest + 4), nullptr);
  void* last = pool.alloc(rest);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(pool.GetRemaining(), 32u);
  EXPECT_EQ(pool.alloc(1), nullptr);
  EXPECT_TRUE(pool.CheckHeapIntegrity());
}

TEST(MemoryManagerTest, MetricsOfAPoolNeverInitialised) {
  QN::MemoryManager pool;
  std::vector<unsigned char> rec(64, 0xAA);
  pool.ExportMemoryMetrics(rec.data(), 64);
  // With no nodes the 48-byte head is all that gets written, and it is all zero.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(rec[i], 0) << i;
  for (int i = 48; i < 64; ++i) EXPECT_EQ(rec[i], 0xAA) << i;
  EXPECT_TRUE(pool.CheckHeapIntegrity());
}

TEST(MemoryManagerTest, MetricsOfAFreshPool) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  std::vector<unsigned char> rec(131072, 0xAA);
  pool.ExportMemoryMetrics(rec.data(), static_cast<uint32_t>(rec.size()));
  EXPECT_EQ(U32(rec.data() + 36), 0u);
  EXPECT_EQ(U32(rec.data() + 44), 1u);
  EXPECT_EQ(U64(rec.data() + 48), reinterpret_cast<uintptr_t>(arena.bytes + 16));
  EXPECT_EQ(U64(rec.data() + 56), 0u);
  EXPECT_EQ(U32(rec.data() + 64), 0u);
  EXPECT_EQ(rec[68], 0xAA);
}

TEST(MemoryManagerTest, MetricsNeverPassTheCapacity) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  for (int i = 0; i < 4; ++i) ASSERT_NE(pool.alloc(8), nullptr);
  std::vector<unsigned char> rec(200, 0xAA);
  // 88 = 48 + 2 x 20, so two of the five nodes fit (the first node and four blocks). The count at
  // offset 44 gives the entries written, not the nodes that exist.
  pool.ExportMemoryMetrics(rec.data(), 88);
  EXPECT_EQ(U32(rec.data() + 44), 2u);
  EXPECT_EQ(U32(rec.data() + 36), 4u * 40u);
  EXPECT_EQ(U64(rec.data() + 68), U64(rec.data() + 56)) << "second entry is the first's next";
  for (std::size_t i = 88; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0xAA) << i;
  std::vector<unsigned char> tiny(47, 0xAA);
  pool.ExportMemoryMetrics(tiny.data(), 47);
  for (unsigned char v : tiny) ASSERT_EQ(v, 0xAA);
}

TEST(MemoryManagerTest, BrokenMarkerIsFoundAndNotReleased) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  unsigned char* a = static_cast<unsigned char*>(pool.alloc(16));
  unsigned char* b = static_cast<unsigned char*>(pool.alloc(16));
  ASSERT_TRUE(a && b);
  // The marker is the last 4 bytes of the header, just before the data. It is put back further
  // down so that both blocks can be released.
  std::memcpy(a - 4, "opaX", 4);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pool.CheckHeapIntegrity());
  EXPECT_FALSE(pool.release(a));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nNode corrupted.\n Rezuduri has broken wing.");
  EXPECT_EQ(pool.GetCurrentMem(), 96u);
  // A block that is not on the list (its neighbour does not point at it) is refused too.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pool.release(b + 8));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool.GetCurrentMem(), 96u);
  std::memcpy(a - 4, "opal", 4);
  EXPECT_TRUE(pool.CheckHeapIntegrity());
  EXPECT_TRUE(pool.release(a));
  EXPECT_TRUE(pool.release(b));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pool.release(b)) << "a second release finds the header wiped";
  testing::internal::GetCapturedStdout();
}

TEST(MemoryManagerTest, BlockGraphImage) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  const uint32_t width = 128, height = 4;
  std::vector<unsigned char> img(width * height + 16, 0x55);
  // The image starts with the metrics, 68 bytes for one node, and the cells begin at the second
  // row, offset 128.
  pool.ImprintBlockGraph(img.data(), width, height);
  EXPECT_EQ(U32(img.data() + 44), 1u);
  EXPECT_EQ(img[68], 0x80);
  // 64 x 2 cells of 992 / 128 = 7 bytes; the first node's 32 bytes take 4 cells.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(img[128 + i], 0xFF) << i;
  EXPECT_EQ(img[132], 0x00);
  // A run of 64 cells is followed by one 0x80 byte: cells at 128 to 191, divider at 192, cells at
  // 193 to 256, divider at 257.
  EXPECT_EQ(img[128 + 64], 0x80);
  EXPECT_EQ(img[128 + 65], 0x00);
  EXPECT_EQ(img[128 + 65 + 64], 0x80);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(img[258 + i], 0x80) << i;
  EXPECT_EQ(img[322], 0x55);
  EXPECT_EQ(img[width * height], 0x55) << "nothing past the image";
}

TEST(MemoryManagerTest, DisplaysWriteTheirFigures) {
  Arena arena;
  QN::MemoryManager pool;
  ASSERT_TRUE(pool.Init(arena.at8(), 1000));
  ASSERT_NE(pool.alloc(5), nullptr);
  testing::internal::CaptureStdout();
  pool.DisplaySummary();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n**** Current Memory Usage.\n        40 bytes allocated.       952 bytes remaining\n");
  // Static so that the lambda can use it without a capture; cleared in case the test is repeated
  // in one process.
  static std::vector<std::string> lines;
  lines.clear();
  pool.DisplaySummary([](const char* line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "**** Current Memory Usage.");
  EXPECT_EQ(lines[1], "        40 bytes allocated");
  EXPECT_EQ(lines[2], "       952 bytes remaining");
  testing::internal::CaptureStdout();
  pool.DisplayBlockGraph();
  pool.DisplayMemoryUsage();
  pool.DisplayAllocatedMemBlocks();
  const std::string out = testing::internal::GetCapturedStdout();
  // 72 = 32 + 40: unlike the summary, this figure counts the first node's header.
  EXPECT_NE(out.find("Total Bytes Allocated:   72"), std::string::npos) << out;
  EXPECT_NE(out.find("(  1)         8 allocated at 0x"), std::string::npos) << out;
}

TEST(MemoryManagerTest, StaticPoolOperations) {
  Arena a0, a1;
  QN::IMemMgr* pool0 = QN::IMemMgr::GetMemoryManager(0);
  QN::IMemMgr* pool1 = QN::IMemMgr::GetMemoryManager(1);
  ASSERT_NE(pool0, nullptr);
  EXPECT_EQ(QN::IMemMgr::GetMemoryManager(4), nullptr);
  testing::internal::CaptureStdout();
  // The pools belong to the process and this check needs them uninitialised. Both are closed at
  // the end, before the stack buffers they use go away.
  EXPECT_EQ(QN::IMemMgr::lmalloc(8), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "mem[0] Cannot allocate 8 bytes, 0 remaining.\nmem[1] Cannot allocate 8 bytes, 0 remaining.\n");
  ASSERT_TRUE(pool0->Init(a0.bytes, 256));
  ASSERT_TRUE(pool1->Init(a1.bytes, 1024));
  unsigned char* p = static_cast<unsigned char*>(QN::IMemMgr::lmalloc(100));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  // The first block already takes 132 of the 256 bytes in pool 0, so 400 has to come from pool 1,
  // and lfree must find the right pool by itself.
  unsigned char* big = static_cast<unsigned char*>(QN::IMemMgr::lmalloc(400));  // pool 1
  ASSERT_NE(big, nullptr);
  EXPECT_GT(pool1->GetCurrentMem(), 0u);
  QN::IMemMgr::lfree(big);
  EXPECT_EQ(pool1->GetCurrentMem(), 0u);
  unsigned char* q = static_cast<unsigned char*>(QN::IMemMgr::lrealloc(p, 20));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
  // 20 + 32 = 52: the old 132-byte block is no longer counted, though its content was carried
  // over.
  EXPECT_EQ(pool0->GetCurrentMem(), 52u);
  QN::IMemMgr::lfree(q);
  QN::IMemMgr::lfree(nullptr);
  EXPECT_EQ(pool0->GetCurrentMem(), 0u);
  pool0->Close();
  pool1->Close();
}

TEST(Crc32Test, PublishedCheckValues) {
  const struct {
    const char* text;
    uint32_t crc;
  } cases[] = {
      {"123456789", 0xCBF43926u},                                    // CRC-32/ISO-HDLC check value
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},  // zlib crc32 of the pangram
      {"", 0u},
  };
  uint32_t table[256];
  CRC32_Init(table);
  EXPECT_EQ(table[1], 0x77073096u);  // first entries of the zlib table
  EXPECT_EQ(table[255], 0x2D02EF8Du);
  // Both routes, with a caller's table and without one, must agree; empty input gives 0.
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.text);
    const auto len = static_cast<uint32_t>(std::strlen(c.text));
    EXPECT_EQ(Cal_CRC32(table, data, len), c.crc) << c.text;
    EXPECT_EQ(Get_CRC32(data, len), c.crc) << c.text;
  }
}

TEST(Crc32Test, Reflect) {
  EXPECT_EQ(CRC32_Reflect(0x1u, 8), 0x80u);
  // All four bits are set, so mirroring changes nothing. The next line turns the CRC-32 polynomial
  // into its usual reversed form, and a width of 0 keeps no bits.
  EXPECT_EQ(CRC32_Reflect(0x0Fu, 4), 0x0Fu);
  EXPECT_EQ(CRC32_Reflect(0x04C11DB7u, 32), 0xEDB88320u);
  EXPECT_EQ(CRC32_Reflect(0xFFu, 0), 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
