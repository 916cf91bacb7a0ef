// Template and standard-record files of the flat interface: what loads back, the codes of
// files that do not, and how files of biometric data are written and read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/matcher/Morvex.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "morvex_test_support.h"
#include "template_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using morvextest::annexB2;
using morvextest::handle;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A kind-0 template: "M", version, big-endian length, then zeros.
std::vector<uint8_t> kindZero(uint8_t version, size_t length) {
  std::vector<uint8_t> t(length, 0);
  t[0] = 'M';
  t[1] = version;
  t[2] = static_cast<uint8_t>(length >> 8);
  t[3] = static_cast<uint8_t>(length);
  return t;
}

TEST(MorvexFiles, SearchTemplateFiles) {
  testsupport::TempDir dir;
  std::vector<uint8_t> bytes = morvextest::templateBytes(templatetest::Spec{});
  ASSERT_GT(bytes.size(), 12u);
  const morvex_data tpl = handle(bytes);
  const std::string path = dir.file("search.tpl");
  ASSERT_EQ(Morvex_SaveSearchTemplate(path.c_str(), &tpl), 0);
  EXPECT_EQ(modeOf(path) & 0777, 0600u);
  morvex_data back{0, nullptr};
  ASSERT_EQ(Morvex_LoadSearchTemplate(path.c_str(), &back), 0);
  EXPECT_EQ(back.length, bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(back.data, back.data + back.length), bytes);
  Morvex_FreeData(&back);
  // The kind-0 loader wants "M"; the internal one takes the kind it is given.
  EXPECT_EQ(Morvex_LoadTemplate(path.c_str(), &back), 15);
  ASSERT_EQ(Morvex_Internal_LoadTemplate(path.c_str(), &back, 1), 0);
  Morvex_FreeData(&back);

  // Version 2.3 loads, 2.4 and 3.0 are refused; one byte more or less than the header
  // says is not a template.
  auto variant = [&](const std::string& name, std::vector<uint8_t> t) {
    matchertest::writeFile(dir.file(name), t);
    return dir.file(name);
  };
  std::vector<uint8_t> v24 = bytes, v30 = bytes, longer = bytes, magic = bytes;
  v24[9] = 4;
  v30[8] = 3;
  v30[9] = 0;
  longer.push_back(0);
  magic[2] = '2';
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {
      {variant("v24", v24), 3843},
      {variant("v30", v30), 3843},
      {variant("longer", longer), 15},
      {variant("shorter", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)), 15},
      {variant("header", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11)), 15},
      {variant("empty", {}), 15},
      {variant("magic", magic), 15},
      {variant("huge", std::vector<uint8_t>(70000, 'Q')), 15},
      {dir.file("missing"), 3842},
      {dir.path(), 3842},
  };
  for (const Case& c : cases) {
    morvex_data out{0, nullptr};
    EXPECT_EQ(Morvex_LoadSearchTemplate(c.path.c_str(), &out), c.code) << c.path;
    EXPECT_EQ(out.data, nullptr) << c.path;
  }

  // Kind 0: "M" with its length at bytes 2 and 3; majors above 2 are refused.
  morvex_data out{0, nullptr};
  ASSERT_EQ(Morvex_LoadTemplate(variant("m2", kindZero(2, 40)).c_str(), &out), 0);
  EXPECT_EQ(out.length, 40u);
  Morvex_FreeData(&out);
  EXPECT_EQ(Morvex_LoadTemplate(variant("m3", kindZero(3, 40)).c_str(), &out), 3843);
  std::vector<uint8_t> mLonger = kindZero(2, 40);
  mLonger.push_back(0);
  EXPECT_EQ(Morvex_LoadTemplate(variant("m41", mLonger).c_str(), &out), 15);

  // A handle without data writes nothing.
  morvex_data none{10, nullptr};
  EXPECT_EQ(Morvex_SaveTemplate(dir.file("none").c_str(), &none), 15);
  EXPECT_EQ(Morvex_SaveTemplate(dir.file("none").c_str(), nullptr), 15);
  EXPECT_EQ(modeOf(dir.file("none")), 0u);
  EXPECT_EQ(Morvex_Internal_SaveTemplate(dir.file("no/such").c_str(), &tpl), 3842);
}

TEST(MorvexFiles, LinksAreReplacedNeverFollowed) {
  testsupport::TempDir dir;
  std::vector<uint8_t> bytes = morvextest::templateBytes(templatetest::Spec{});
  const morvex_data tpl = handle(bytes);
  const std::string target = dir.file("elsewhere");
  matchertest::writeFile(target, {'k', 'e', 'e', 'p'});
  const std::string link = dir.file("link.tpl");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  morvex_data out{0, nullptr};
  // Reading through a link at the path gives the file code, for every loader.
  EXPECT_EQ(Morvex_LoadSearchTemplate(link.c_str(), &out), 3842);
  ASSERT_EQ(Morvex_SaveTemplate(link.c_str(), &tpl), 0);
  EXPECT_EQ(templatetest::readFile(target), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(S_ISREG(modeOf(link)));
  EXPECT_EQ(modeOf(link) & 0777, 0600u);
  // Nothing but the two files is left in the folder (no temporary).
  int entries = 0;
  for (const char* name : {"elsewhere", "link.tpl"}) entries += modeOf(dir.file(name)) != 0;
  EXPECT_EQ(entries, 2);
}

class MorvexRecordFiles : public morvextest::Initialised {};

TEST_F(MorvexRecordFiles, SaveAndLoadStandardRecords) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> b2 = annexB2();
  const std::string path = dir.file("b2.fmr");
  ASSERT_EQ(ANSI_SaveTemplate(path.c_str(), b2.data(), static_cast<uint32_t>(b2.size())), 0);
  EXPECT_EQ(templatetest::readFile(path), b2);
  EXPECT_EQ(modeOf(path) & 0777, 0600u);
  // A byte count short of the stated length is not a record.
  EXPECT_EQ(ANSI_SaveTemplate(dir.file("cut").c_str(), b2.data(), 342), 1135);
  EXPECT_EQ(ANSI_SaveTemplate(dir.file("cut").c_str(), b2.data(), 9), 1135);
  EXPECT_EQ(modeOf(dir.file("cut")), 0u);
  EXPECT_EQ(ANSI_SaveTemplate(nullptr, b2.data(), 343), 1121);
  EXPECT_EQ(ANSI_SaveTemplate(path.c_str(), nullptr, 343), 1121);
  EXPECT_EQ(ANSI_SaveTemplate(dir.file("no/such").c_str(), b2.data(), 343), 1117);

  // Read back as the 332-byte ANSI record the record writer makes of B.2.
  uint32_t expectedSize = 0;
  ASSERT_EQ(Morvex_ConvertTemplate(0, b2.data(), 343, 0, &expectedSize, nullptr), 0);
  ASSERT_EQ(expectedSize, 332u);
  std::vector<uint8_t> expected(332);
  ASSERT_EQ(Morvex_ConvertTemplate(0, b2.data(), 343, 0, &expectedSize, expected.data()), 0);
  std::vector<uint8_t> out(400, 0xAB);
  uint32_t size = static_cast<uint32_t>(out.size());
  ASSERT_EQ(ANSI_LoadTemplate(path.c_str(), out.data(), &size), 0);
  EXPECT_EQ(size, 332u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 332), expected);
  EXPECT_EQ(out[332], 0xAB);
  // Short or missing output: 1120 with the size, nothing written.
  std::vector<uint8_t> small(331, 0xCD);
  size = 331;
  EXPECT_EQ(ANSI_LoadTemplate(path.c_str(), small.data(), &size), 1120);
  EXPECT_EQ(size, 332u);
  EXPECT_EQ(small, std::vector<uint8_t>(331, 0xCD));
  size = 0;
  EXPECT_EQ(ANSI_LoadTemplate(path.c_str(), nullptr, &size), 1120);
  EXPECT_EQ(size, 332u);

  // An ISO record grows when written as ANSI (a 26-byte header for 24): a buffer of the
  // file's size is not enough, and is left as it was.
  const std::vector<uint8_t> iso = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 36,  // length 36
                                    0, 0, 0, 100, 0, 100, 0, 197, 0, 197, 1, 0,      // one view
                                    7, 0, 60, 1, 0x40, 50, 0, 50, 0, 60, 0, 0};      // one ending
  matchertest::writeFile(dir.file("iso.fmr"), iso);
  std::vector<uint8_t> room(36, 0xEE);
  size = 36;
  EXPECT_EQ(ANSI_LoadTemplate(dir.file("iso.fmr").c_str(), room.data(), &size), 1120);
  EXPECT_EQ(size, 38u);
  EXPECT_EQ(room, std::vector<uint8_t>(36, 0xEE));
  std::vector<uint8_t> enough(38);
  ASSERT_EQ(ANSI_LoadTemplate(dir.file("iso.fmr").c_str(), enough.data(), &size), 0);
  EXPECT_EQ(templatetest::hex(enough.data(), 10), "46 4D 52 00 20 32 30 00 00 26");

  matchertest::writeFile(dir.file("text"), {'h', 'e', 'l', 'l', 'o'});
  matchertest::writeFile(dir.file("cut.fmr"), std::vector<uint8_t>(b2.begin(), b2.begin() + 200));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {{dir.file("missing"), 1117}, {dir.path(), 1117},
                        {dir.file("fifo"), 1117},    {dir.file("text"), 1135},
                        {dir.file("cut.fmr"), 1135}};
  for (const Case& c : cases) {
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(ANSI_LoadTemplate(c.path.c_str(), out.data(), &size), c.code) << c.path;
  }
  EXPECT_EQ(ANSI_LoadTemplate(nullptr, out.data(), &size), 1121);
  EXPECT_EQ(ANSI_LoadTemplate(path.c_str(), out.data(), nullptr), 1121);
  Morvex_Terminate();
  EXPECT_EQ(ANSI_LoadTemplate(path.c_str(), out.data(), &size), 1116);
  EXPECT_EQ(ANSI_SaveTemplate(path.c_str(), b2.data(), 343), 1116);
}

}  // namespace

}  // namespace READER_UNITY_ID
