// The identification database's file service: standard file calls, private modes whatever the
// umask, no links or special files, and free space of the path's own file system.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/runtime/FileServiceWin32.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

// Keeps the permission bits together with the set-id and sticky bits. A failed stat gives
// mode_t(-1), which no masked mode can equal, so a missing file never passes for one with the
// right mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// The umask belongs to the whole process, so the old value has to come back even when a failed
// ASSERT leaves the test early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileServiceWin32, FilesAre0600AndFoldersAre0700WhateverTheUmask) {
  // The masks pull in both directions. 0 removes nothing, so a wide creation mode would show; 0277
  // would cut 0600 down to 0400 and 0700 to 0500, so the service cannot leave the result to the
  // umask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    testsupport::TempDir dir;
    FileServiceWin32 fs;
    // Declared after the folder, so the temporary folder is made under the normal umask, and the
    // umask is restored before the folder object is destroyed.
    UmaskScope scope(mask);
    FILE* f = fs.fopen(dir.file("a.bin").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fs.fwrite("abc", 3, 1, f), 1u);
    EXPECT_EQ(fs.fclose(f), 0);
    EXPECT_EQ(ModeOf(dir.file("a.bin")), mode_t(0600));
    EXPECT_EQ(fs.mkdir(dir.file("Set1").c_str()), 1);
    EXPECT_EQ(ModeOf(dir.file("Set1")), mode_t(0700));
  }
}

TEST(FileServiceWin32, BehavesAsTheStandardLibrary) {
  testsupport::TempDir dir;
  FileServiceWin32 fs;
  const std::string path = dir.file("t.bin");
  EXPECT_EQ(fs.fopen(path.c_str(), "r+"), nullptr);  // r+ does not create
  FILE* f = fs.fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fs.fwrite("0123456789", 10, 1, f), 1u);
  EXPECT_EQ(fs.fseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(fs.ftell(f), 10);
  // C requires a seek or flush between writing and reading on the same stream, so this call does
  // more than choose the position.
  EXPECT_EQ(fs.fseek(f, 4, SEEK_SET), 0);
  char four[4];
  EXPECT_EQ(fs.fread(four, 4, 1, f), 1u);
  EXPECT_EQ(std::memcmp(four, "4567", 4), 0);
  // A partial item counts as 0 items, yet the position still moves from 8 to 10.
  EXPECT_EQ(fs.fread(four, 4, 1, f), 0u);  // only two bytes left
  EXPECT_EQ(fs.ftell(f), 10);              // past the two it read
  // Three back from 10 is 7, hence "789" next.
  EXPECT_EQ(fs.fseek(f, -3, SEEK_CUR), 0);
  EXPECT_EQ(fs.fread(four, 3, 1, f), 1u);
  EXPECT_EQ(std::memcmp(four, "789", 3), 0);
  // Seeking before the start fails and leaves the position at 10.
  EXPECT_NE(fs.fseek(f, -1, SEEK_SET), 0);
  EXPECT_EQ(fs.ftell(f), 10);
  EXPECT_EQ(fs.fflush(f), 0);
  EXPECT_EQ(fs.fclose(f), 0);
  // "w+" truncates an existing file and keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  f = fs.fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  fs.fclose(f);
  EXPECT_EQ(testsupport::readFile(path), "");
  // The fixed 0600 applies to newly created files; an existing one keeps the mode it was given.
  EXPECT_EQ(ModeOf(path), mode_t(0640));
  EXPECT_EQ(fs.remove(path.c_str()), 0);
  EXPECT_NE(fs.remove(path.c_str()), 0);
}

TEST(FileServiceWin32, FolderAnswers) {
  testsupport::TempDir dir;
  FileServiceWin32 fs;
  const std::string set = dir.file("Set7");
  // Mind the return values: mkdir gives 1 for success and 0 for failure, while rmdir gives 0 for
  // success and 1 for failure.
  EXPECT_EQ(fs.mkdir(set.c_str()), 1);
  EXPECT_EQ(fs.mkdir(set.c_str()), 1);  // already there
  // Missing parent folders are not created.
  EXPECT_EQ(fs.mkdir(dir.file("missing/Set1").c_str()), 0);
  EXPECT_EQ(fs.rmdir(dir.file("nothing").c_str()), 1);  // 1 on failure
  EXPECT_EQ(fs.rmdir(set.c_str()), 0);
  // A file where the folder should be is no folder.
  testsupport::TempDir other;
  FILE* f = fs.fopen(other.file("plain").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  fs.fclose(f);
  EXPECT_EQ(fs.mkdir(other.file("plain").c_str()), 0);
}

TEST(FileServiceWin32, OpensNoLinkAndNoSpecialFile) {
  testsupport::TempDir dir;
  FileServiceWin32 fs;
  const std::string target = dir.file("target.bin");
  {
    FILE* f = fs.fopen(target.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fs.fwrite("keep", 4, 1, f);
    fs.fclose(f);
  }
  // The link leads to an ordinary file that opens without trouble, so being a link is the only
  // reason to refuse it.
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.bin").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, so a service that did not guard
  // against this would hang here and not just fail.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  for (const char* name : {"link.bin", "fifo", "folder"})
    for (const char* mode : {"r+", "w+", "r"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      EXPECT_EQ(fs.fopen(dir.file(name).c_str(), mode), nullptr);
    }
  // A "w+" that followed the link would have emptied the target.
  EXPECT_EQ(testsupport::readFile(target), "keep");
}

TEST(FileServiceWin32, FreeSpaceOfThePathsOwnFileSystem) {
  FileServiceWin32 fs;
  testsupport::TempDir dir;
  auto figure = [](const char* path) {
    struct statvfs v;
    // Widens before multiplying, so the product is computed in 64 bits: 1000 free blocks of 4096
    // bytes give 4096000. f_bfree also counts blocks reserved for privileged users.
    return ::statvfs(path, &v) == 0 ? uint64_t(v.f_frsize) * v.f_bfree : 0;
  };
  // A path that cannot be examined reports no space at all.
  EXPECT_EQ(fs.checkfreespace("/nonexistent/folder"), 0u);
  // Free space moves as other tests write, so compare within a margin of a few megabytes.
  const auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < (uint64_t(64) << 20); };
  // The margin is 64 << 20, or 67108864 bytes, and the smaller figure is taken from the larger
  // because unsigned values would wrap.
  EXPECT_TRUE(near(fs.checkfreespace(dir.path().c_str()), figure(dir.path().c_str())));
  struct statvfs shm, usr;
  // The last checks need two file systems with different figures; otherwise the closing inequality
  // could not hold. The checks above have already run by the time the test is skipped.
  if (::statvfs("/dev/shm", &shm) != 0 || ::statvfs("/usr/local", &usr) != 0 || shm.f_fsid == usr.f_fsid ||
      figure("/dev/shm") == figure("/usr/local"))
    GTEST_SKIP() << "no separate small file system beside /usr/local here";
  EXPECT_TRUE(near(fs.checkfreespace("/dev/shm"), figure("/dev/shm")));
  EXPECT_NE(fs.checkfreespace("/dev/shm"), fs.checkfreespace("/usr/local"));
}

}  // namespace READER_UNITY_ID
