// The development helpers beside the transform: private new files only, no reads through
// links, and the development image whose path only a test moves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBMemory.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

// Pins the contract of writeBuffer: it returns the number of bytes written, or -1 when the path
// already exists or cannot be created.
TEST(DevHelpers, WriteBufferCreatesAPrivateNewFileOnly) {
  testsupport::TempDir dir;
  const std::string path = dir.file("buffer.raw");
  const std::vector<uint8_t> bytes = {1, 2, 3, 250};
  EXPECT_EQ(writeBuffer(path.c_str(), bytes.data(), 4), 4);
  EXPECT_EQ(testsupport::readFileBytes(path), bytes);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file, or a link to one, is never written.
  EXPECT_EQ(writeBuffer(path.c_str(), bytes.data(), 2), -1);
  const std::string link = dir.file("link.raw");
  // The link dangles on purpose. Opening it for creation without an exclusive flag would create
  // the target, which is why the target's absence is checked after the refused write.
  ASSERT_EQ(symlink(dir.file("target.raw").c_str(), link.c_str()), 0);
  EXPECT_EQ(writeBuffer(link.c_str(), bytes.data(), 2), -1);
  EXPECT_NE(access(dir.file("target.raw").c_str(), F_OK), 0);
  EXPECT_EQ(writeBuffer(dir.file("none/x.raw").c_str(), bytes.data(), 2), -1);
  // Zero bytes is a valid request that returns 0, distinct from the -1 of a refusal.
  EXPECT_EQ(writeBuffer(dir.file("empty.raw").c_str(), bytes.data(), 0), 0);
}

TEST(DevHelpers, ReadBufferReadsRegularFilesNotLinks) {
  testsupport::TempDir dir;
  const std::string path = dir.file("in.raw");
  const std::vector<uint8_t> bytes = {9, 8, 7};
  ASSERT_EQ(writeBuffer(path.c_str(), bytes.data(), 3), 3);
  std::vector<uint8_t> got(8, 0);
  EXPECT_EQ(readBuffer(path.c_str(), got.data(), 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 3), bytes);
  EXPECT_EQ(readBuffer(path.c_str(), got.data(), 8), 3);  // a short file gives what it holds
  const std::string link = dir.file("link.raw");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(readBuffer(link.c_str(), got.data(), 3), -1);
  // A directory is refused with the same -1 as a link or a missing file.
  EXPECT_EQ(readBuffer(dir.path().c_str(), got.data(), 3), -1);
  EXPECT_EQ(readBuffer(dir.file("missing").c_str(), got.data(), 3), -1);
}

// Separates the two failures of unit_getInImage: -1 when memory runs out, -2 when the file is
// missing or too short. On success the caller frees the image.
TEST(DevHelpers, UnitInImage) {
  EXPECT_STREQ(UnitInImagePath(), "/mnt/ramdisk/unit_in_image_640x480.raw");
  testsupport::TempDir dir;
  const std::string path = dir.file("in640x480.raw");
  std::vector<uint8_t> pixels(640 * 480);
  // The pattern modulo 256 differs between neighbours and moves by 128 from one row to the next
  // (640 * 7 = 4480), so data shifted by a pixel or a row would not compare equal.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(writeBuffer(path.c_str(), pixels.data(), static_cast<int>(pixels.size())), 640 * 480);
  SetUnitInImagePathForTest(path.c_str());
  uint8_t* image = nullptr;
  int dims[3] = {0, 0, 0};
  ASSERT_EQ(unit_getInImage(&image, dims), 0);
  EXPECT_EQ(std::vector<int>(dims, dims + 3), (std::vector<int>{640, 480, 1}));
  EXPECT_EQ(std::vector<uint8_t>(image, image + pixels.size()), pixels);
  free(image);

  // The path still names the complete file, so the failed allocation is the one possible cause of
  // the -1.
  kalqb::FailAllocationForTest(0);
  EXPECT_EQ(unit_getInImage(&image, dims), -1);
  kalqb::FailAllocationForTest(-1);
  const std::string shortFile = dir.file("short.raw");
  ASSERT_EQ(writeBuffer(shortFile.c_str(), pixels.data(), 1000), 1000);
  SetUnitInImagePathForTest(shortFile.c_str());
  // Clears the pointer freed above, so that the null check after the short read says something
  // about this call.
  image = nullptr;
  EXPECT_EQ(unit_getInImage(&image, dims), -2);
  EXPECT_EQ(image, nullptr);
  SetUnitInImagePathForTest(dir.file("missing.raw").c_str());
  EXPECT_EQ(unit_getInImage(&image, dims), -2);
  // A null path brings back the built-in one. Without this, later tests in the process would keep
  // using a path in a deleted directory.
  SetUnitInImagePathForTest(nullptr);
  EXPECT_STREQ(UnitInImagePath(), "/mnt/ramdisk/unit_in_image_640x480.raw");
}

}  // namespace READER_UNITY_ID
