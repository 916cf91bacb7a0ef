// The seeded generator of the model files and USB ids (tools/gen/quintor_gen.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/QNMemoryManager.h"
#include "engine/tests/engine_config_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Builds only the quoted command prefix, and each caller appends a subcommand and its options. The
// single quotes keep a path with spaces as one shell word.
std::string Generator() { return "'" + PythonPath() + "' '" + SourceDir() + "/tools/gen/quintor_gen.py'"; }

TEST(ModelGenerator, CommittedOutputsRegenerateBitForBit) {
  EXPECT_EQ(RunCommand(Generator() + " check --root '" + SourceDir() + "'"), 0);
}

TEST(ModelGenerator, SameArgumentsGiveSameBytesAndTheSeedChangesThem) {
  testsupport::TempDir dir;
  ASSERT_TRUE(GenerateModel(dir.file("a.bin"), 9, 40, 16, 5));
  ASSERT_TRUE(GenerateModel(dir.file("b.bin"), 9, 40, 16, 5));
  // Differs from the two calls above in the last argument alone, the seed, so a change in the
  // bytes can come from nothing else.
  ASSERT_TRUE(GenerateModel(dir.file("c.bin"), 9, 40, 16, 6));
  EXPECT_EQ(ReadBytes(dir.file("a.bin")), ReadBytes(dir.file("b.bin")));
  EXPECT_NE(ReadBytes(dir.file("a.bin")), ReadBytes(dir.file("c.bin")));
}

TEST(ModelGenerator, ThreeSectionsWithTheirHeaders) {
  testsupport::TempDir dir;
  // With these numbers M is 800 and T is 160, so a section is 28 + 800 + 160 = 988 bytes and the
  // file of three is 2964.
  const uint32_t rows = 50, pairs = 20, M = rows * 16, T = pairs * 8;
  ASSERT_TRUE(GenerateModel(dir.file("m.bin"), 9, rows, pairs, 3));
  const std::vector<unsigned char> f = ReadBytes(dir.file("m.bin"));
  // Has to be fatal: the loop below indexes by computed offsets, which would run past the end of a
  // shorter file.
  ASSERT_EQ(f.size(), 3u * (28 + M + T));
  for (uint32_t k = 0; k < 3; ++k) {
    const std::size_t s = k * (28 + M + T);
    EXPECT_EQ(U32At(f, s + 4), 9u);
    EXPECT_EQ(U32At(f, s + 16), M);
    EXPECT_EQ(U32At(f, s + 20), T);
    EXPECT_EQ(std::vector<unsigned char>(f.begin() + s + 24, f.begin() + s + 28),
              (std::vector<unsigned char>{0xEE, 0xFF, 0xC0, 0x00}));
    // The engine's own CRC-32 agrees with the stored one.
    EXPECT_EQ(U32At(f, s + 12), Get_CRC32(f.data() + s + 28, M + T));
  }
}

TEST(ModelGenerator, CrcFieldsEqualZlibCrc32) {
  testsupport::TempDir dir;
  ASSERT_TRUE(GenerateModel(dir.file("m.bin"), 12, 33, 7, 11));
  const std::string script = dir.file("check.py");
  // The script recomputes the sums outside the engine's code. Word w[3] is the field at offset 12,
  // and w[4] and w[5] are the lengths at 16 and 20. For 33 rows and 7 pairs a section is 28 + 528
  // + 56 = 612 bytes, so off must end at 1836. A failed assert makes Python exit with a non-zero
  // status.
  WriteText(script,
            "import struct, sys, zlib\n"
            "d = open(sys.argv[1], 'rb').read()\n"
            "off = 0\n"
            "for k in range(3):\n"
            "    w = struct.unpack_from('<7I', d, off)\n"
            "    m, t = w[4], w[5]\n"
            "    assert d[off + 24:off + 28] == bytes([0xEE, 0xFF, 0xC0, 0x00])\n"
            "    assert w[3] == zlib.crc32(d[off + 28:off + 28 + m + t]), k\n"
            "    off += 28 + m + t\n"
            "assert off == len(d)\n");
  EXPECT_EQ(RunCommand("'" + PythonPath() + "' '" + script + "' '" + dir.file("m.bin") + "'"), 0);
}

TEST(ModelGenerator, TablesAreLimitedButModelsMayOutgrowTheEngineBuffer) {
  testsupport::TempDir dir;
  EXPECT_TRUE(GenerateModel(dir.file("t.bin"), 9, 1, 2560, 1));   // T = 20480
  EXPECT_FALSE(GenerateModel(dir.file("u.bin"), 9, 1, 2561, 1));  // T = 20488
  // 5500 rows give 88000 bytes, 88028 with the header, and three sections make 264084, just above
  // 262144.
  ASSERT_TRUE(GenerateModel(dir.file("big.bin"), 9, 5500, 0, 1));
  EXPECT_GT(ReadBytes(dir.file("big.bin")).size(), 262144u);
}

}  // namespace

}  // namespace READER_UNITY_ID
