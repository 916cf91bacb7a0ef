// Finger image records in both standards: the one-call builder, views and their numbering, the
// unpacking checks, and files of a real fingerprint image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "engine/identification/FIRecordAPI.h"
#include "engine/identification/records/FIRecord.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/cbeff_owner.h"
#include "engine/tests/identification/records_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using recordstest::Bytes;

const auto kPos = [](uint32_t p) { return static_cast<tagOPAL_FINGER_PALM_POSITION>(p); };
const auto kImp = [](uint32_t i) { return static_cast<tagOPAL_IMPRESSION_TYPE>(i); };

// Runs the one-call builder at 8 bits per pixel with position 3, which later checks look for in
// the view header. The returned block is copied and then released with std::free. A refused call
// leaves out null, so the caller gets an empty vector and can read the status through rc.
Bytes Record(const Bytes& image, uint32_t w, uint32_t h, _K600_FIR_RECORD_TYPE type, int* rc = nullptr) {
  unsigned char* out = nullptr;
  uint32_t size = 0;
  const int r = FIRecordAPI::GetFIRecord(image.data(), w, h, 8, type,
                                         static_cast<_K600_FINGER_PALM_POSITION>(3), 0, &out, size);
  if (rc != nullptr) *rc = r;
  Bytes b;
  if (out != nullptr) b.assign(out, out + size);
  std::free(out);
  return b;
}

// Unpacks from a heap block of exactly the record's size, so that a read past the end can be
// caught by a memory checker instead of landing in spare vector capacity. An empty input still
// gets a one-byte block, and memcpy is skipped because data() may then be null.
int Unpack(const Bytes& b, tagOPAL_FIR_STANDARD s) {
  FIRecord r;
  std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size() ? b.size() : 1]);
  if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
  return r.FIRecordUnpack(exact.get(), b.size(), s);
}

// The i / 7 term matters: i * 31 alone repeats after 256 pixels, so in a 256-wide image all rows
// would be equal and swapped rows would go unnoticed.
Bytes Pattern(uint32_t w, uint32_t h) {
  Bytes p(size_t(w) * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 31 + i / 7);
  return p;
}

TEST(FingerImageRecord, OneImageInBothForms) {
  const Bytes image = Pattern(256, 360);
  const Bytes iso = Record(image, 256, 360, FIR_ISO);
  // 32 bytes of general header, 14 of view header and 256 * 360 = 92160 pixels.
  ASSERT_EQ(iso.size(), 92206u);
  // The record length is a six-byte big-endian number: 92206 is 0x1682E.
  EXPECT_EQ(Bytes(iso.begin() + 8, iso.begin() + 14), (Bytes{0, 0, 0, 1, 0x68, 0x2E}));
  EXPECT_EQ(Bytes(iso.begin(), iso.begin() + 8), (Bytes{'F', 'I', 'R', 0, '0', '1', '0', 0}));
  EXPECT_EQ(iso[14 + 4], 1);   // fingers
  // Offset 32 is where the first view header starts in the ISO form; the position follows its
  // four-byte length.
  EXPECT_EQ(iso[32 + 4], 3);   // position
  EXPECT_EQ(iso[32 + 5], 1);   // count of views
  EXPECT_EQ(iso[32 + 6], 1);   // view number
  EXPECT_EQ(iso[32 + 7], 100);
  EXPECT_EQ(Bytes(iso.begin() + 46, iso.end()), image);
  EXPECT_EQ(Unpack(iso, OPAL_FIR_ISO), 0);

  const Bytes ansi = Record(image, 256, 360, FIR_ANSI);
  // Four bytes longer than ISO, because the product owner field sits at offsets 14 to 17. Whatever
  // follows moves by four, so the first view starts at 36 and its quality is at 36 + 7.
  ASSERT_EQ(ansi.size(), 92210u);
  EXPECT_EQ(ansi[14] << 8 | ansi[15], kCbeffProductOwner);
  EXPECT_EQ(ansi[16], 0);
  EXPECT_EQ(ansi[17], 0);
  EXPECT_EQ(ansi[36 + 7], 254);
  EXPECT_EQ(Unpack(ansi, OPAL_FIR_ANSI), 0);

  int rc = 0;
  // A marker no allocation would return, so the check below can tell an untouched pointer from one
  // reset to null.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  uint32_t size = 0;
  EXPECT_TRUE(Record(image, 256, 360, static_cast<_K600_FIR_RECORD_TYPE>(2), &rc).empty());
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(FIRecordAPI::GetFIRecord(image.data(), 256, 360, 16, FIR_ISO, {}, 0, &out, size), 8);
  EXPECT_EQ(out, reinterpret_cast<unsigned char*>(1));  // untouched
  EXPECT_EQ(FIRecordAPI::GetFIRecord(image.data(), 0, 360, 8, FIR_ISO, {}, 0, &out, size), 2);
  // Width and height share the four bytes between impression and the reserved byte, so each has 16
  // bits; 70000 is above 65535 and cannot be stored.
  EXPECT_EQ(FIRecordAPI::GetFIRecord(image.data(), 70000, 1, 8, FIR_ISO, {}, 0, &out, size), 2);
  EXPECT_EQ(FIRecordAPI::GetFIRecord(nullptr, 256, 360, 8, FIR_ISO, {}, 0, &out, size), 2);
}

TEST(FingerImageRecord, ViewsNumberingAndOrder) {
  const Bytes a = Pattern(4, 3), b = Pattern(5, 2);
  FIRecord r;
  uint32_t number = 0;
  // Status 9 is the answer while no record has been created.
  EXPECT_EQ(r.FIRecordAddView(a.data(), 4, 3, kPos(7), kImp(0), &number), 9);
  EXPECT_EQ(r.FIRecordCreate(8, OPAL_COMPRESSION_NONE, OPAL_FIR_ISO), 0);
  ASSERT_EQ(r.FIRecordAddView(a.data(), 4, 3, kPos(7), kImp(0), &number), 0);
  EXPECT_EQ(number, 1u);
  // Views are numbered per position from 1, so a second image of position 7 becomes view 2 even
  // with another impression type.
  ASSERT_EQ(r.FIRecordAddView(b.data(), 5, 2, kPos(7), kImp(1), &number), 0);
  EXPECT_EQ(number, 2u);
  uint32_t count = 0, quality = 0, impression = 0, w = 0, h = 0;
  ASSERT_EQ(r.FIRecordGetViewParameters(kPos(7), 2, &count, &quality, &impression, &w, &h), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(impression, 1u);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(r.FIRecordGetViewParameters(kPos(7), 3, &count, &quality, &impression, &w, &h), 2);
  EXPECT_EQ(r.FIRecordGetViewParameters(kPos(8), 1, &count, &quality, &impression, &w, &h), 2);
  // Removing view 1 moves the later view down: the 5-pixel-wide image, formerly number 2, must now
  // answer as number 1. A view number held across a removal may therefore mean another image.
  ASSERT_EQ(r.FIRecordRemoveView(kPos(7), 1), 0);
  ASSERT_EQ(r.FIRecordGetViewParameters(kPos(7), 1, &count, &quality, &impression, &w, &h), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(r.FIRecordRemoveView(kPos(7), 0), 2);

  ASSERT_EQ(r.FIRecordAddView(a.data(), 4, 3, kPos(2), kImp(0), &number), 0);
  unsigned char* out = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(r.FIRecordGet(&out, &size), 0);
  // Two views remain, each a 14-byte header followed by its pixels: 4 * 3 = 12 for position 2 and
  // 5 * 2 = 10 for position 7, 82 bytes in total.
  ASSERT_EQ(size, 32u + 14 + 12 + 14 + 10);
  EXPECT_EQ(out[18], 2);       // fingers
  EXPECT_EQ(out[32 + 4], 2);   // position 2 first
  // The second view starts 14 + 12 = 26 bytes after the first, although position 7 was added
  // earlier.
  EXPECT_EQ(out[32 + 26 + 4], 7);
  std::free(out);
  Bytes pixels(12);
  // One byte less than the 12 pixels needed is refused, not filled partway.
  EXPECT_EQ(r.FIRecordGetImage(kPos(2), 1, pixels.data(), 11, &w, &h), 2);
  ASSERT_EQ(r.FIRecordGetImage(kPos(2), 1, pixels.data(), pixels.size(), &w, &h), 0);
  EXPECT_EQ(pixels, a);
  EXPECT_EQ(r.FIRecordRelease(), 0);
  EXPECT_EQ(r.FIRecordGet(&out, &size), 9);
  // Compression is refused before the record is created; depth and standard after.
  EXPECT_EQ(r.FIRecordCreate(8, static_cast<tagOPAL_COMPRESSION_TYPE>(1), OPAL_FIR_ISO), 8);
  EXPECT_EQ(r.FIRecordAddView(a.data(), 4, 3, kPos(2), kImp(0), &number), 9);
  EXPECT_EQ(r.FIRecordCreate(16, OPAL_COMPRESSION_NONE, OPAL_FIR_ISO), 8);
  // Both kinds of refused Create report 8, and the add that follows tells them apart: 9 after the
  // compression refusal, 0 here.
  EXPECT_EQ(r.FIRecordAddView(a.data(), 4, 3, kPos(2), kImp(0), &number), 0);
}

TEST(FingerImageRecord, UnpackingChecks) {
  const Bytes iso = Record(Pattern(16, 8), 16, 8, FIR_ISO);
  ASSERT_EQ(iso.size(), 32u + 14 + 128);
  // Acquisition level 35 is ISO only.
  Bytes level = iso;
  // Offset 17 is the low byte of the acquisition level. The ANSI form has it at 21, after the four
  // product owner bytes.
  level[17] = 35;
  EXPECT_EQ(Unpack(level, OPAL_FIR_ISO), 0);
  Bytes ansi = Record(Pattern(16, 8), 16, 8, FIR_ANSI);
  ansi[21] = 35;
  EXPECT_EQ(Unpack(ansi, OPAL_FIR_ANSI), 5);
  EXPECT_EQ(Unpack(iso, static_cast<tagOPAL_FIR_STANDARD>(2)), 9);

  // Cuts the 174-byte record at each shorter length, from nothing to 173 bytes, so each field and
  // the pixels are met half present at some point.
  for (size_t n = 0; n < iso.size(); ++n)
    EXPECT_EQ(Unpack(Bytes(iso.begin(), iso.begin() + n), OPAL_FIR_ISO), 5) << n;
  // Each row changes one byte of a valid record, so a refusal can be traced to that field. View
  // length is normally 14 + 128 = 142; 200 would end at 232, past the 174 bytes. Offset 43 is the
  // high byte of the height, turning 8 rows into 0x0908 = 2312. At 27, 0xF5 makes the image
  // resolution 501 against a scan resolution of 500. At 13, 0xAF claims 175 bytes.
  struct Case {
    const char* what;
    size_t offset;
    unsigned char value;
  } cases[] = {
      {"view length below 14", 35, 13},  {"view length past the end", 35, 200},
      {"too few pixels", 43, 9},         {"position 17", 36, 17},
      {"view number 0", 38, 0},          {"ISO quality 101", 39, 101},
      {"impression 5", 40, 5},           {"reserved", 45, 1},
      {"pixel depth 16", 28, 16},        {"scale units 3", 19, 3},
      {"image above scan resolution", 27, 0xF5}, {"record length above the bytes", 13, 0xAF},
      {"no fingers", 18, 0},
  };
  for (const Case& c : cases) {
    Bytes b = iso;
    b[c.offset] = c.value;
    EXPECT_EQ(Unpack(b, OPAL_FIR_ISO), 5) << c.what;
  }
  // Bytes after the record are ignored; a record not ending at its views is refused.
  Bytes padded = iso;
  padded.resize(iso.size() + 100, 0);
  EXPECT_EQ(Unpack(padded, OPAL_FIR_ISO), 0);
  Bytes longer = padded;
  // The claimed length becomes 175 while the view ends at 174. The padding supplies enough bytes,
  // so the refusal comes from the mismatch and not from a short buffer.
  longer[13] = static_cast<unsigned char>(longer[13] + 1);
  EXPECT_EQ(Unpack(longer, OPAL_FIR_ISO), 5);
}

TEST(FingerImageRecord, RealImageSavedAndLoaded) {
  const std::string path = testsupport::testdataPath("fvc2002_db1_b/101_1.tif");
  std::unique_ptr<GrayImage> img(GrayImage::loadTiff(path.c_str()));
  ASSERT_NE(img, nullptr);
  const uint32_t w = img->getWidth(), h = img->getHeight();
  const Bytes pixels(img->getImageArray(), img->getImageArray() + size_t(w) * h);
  testsupport::TempDir dir;
  for (auto type : {FIR_ISO, FIR_ANSI}) {
    SCOPED_TRACE(type);
    const Bytes rec = Record(pixels, w, h, type);
    // 46 bytes of ISO headers or 50 of ANSI, plus 145112 pixels.
    ASSERT_EQ(rec.size(), type == FIR_ISO ? 145158u : 145162u);
    EXPECT_EQ(Bytes(rec.end() - pixels.size(), rec.end()), pixels);

    // This cast relies on the builder's and the record class's enums using the same numbers for
    // ISO and ANSI.
    const auto standard = static_cast<tagOPAL_FIR_STANDARD>(type);
    FIRecord source;
    ASSERT_EQ(source.FIRecordUnpack(rec.data(), rec.size(), standard), 0);
    const std::string file = dir.file(type == FIR_ISO ? "iso.fir" : "ansi.fir");
    ASSERT_EQ(source.FIRecordSaveToFile(file.c_str()), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds a fingerprint image, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FIRecord loaded;
    ASSERT_EQ(loaded.FIRecordLoadFromFile(file.c_str(), standard), 0);
    uint16_t p16[6];
    uint8_t p8[4];
    // Starts at a value that is neither standard, so the check below fails if the call leaves it
    // unwritten; impression = 9 further down works the same way.
    uint32_t s = 9;
    // The arguments follow the order of the header fields, which mixes 16-bit and 8-bit values, so
    // the array slots do not run in sequence.
    ASSERT_EQ(loaded.FIRecordGetParameters(&p16[0], &p16[1], &p8[0], &p8[1], &p16[2], &p16[3],
                                           &p16[4], &p16[5], &p8[2], &p8[3], &s), 0);
    EXPECT_EQ(p16[1], 31);
    EXPECT_EQ(p8[0], 1);
    EXPECT_EQ(p8[1], 1);
    EXPECT_EQ(p16[2], 500);
    EXPECT_EQ(p16[5], 500);
    EXPECT_EQ(p8[2], 8);
    EXPECT_EQ(s, uint32_t(standard));
    uint32_t count = 0, quality = 0, impression = 9, vw = 0, vh = 0;
    ASSERT_EQ(loaded.FIRecordGetViewParameters(kPos(3), 1, &count, &quality, &impression, &vw, &vh), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(quality, type == FIR_ISO ? 100u : 254u);
    EXPECT_EQ(impression, 0u);
    EXPECT_EQ(vw, w);
    EXPECT_EQ(vh, h);
    unsigned char* again = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(loaded.FIRecordGet(&again, &size), 0);
    // Unpacking, saving, loading and packing again must give back the builder's bytes exactly.
    EXPECT_EQ(Bytes(again, again + size), rec);
    std::free(again);
  }
  // Links, folders and missing files are not read.
  const std::string link = dir.file("link.fir");
  // The link leads to a valid record, so the refusal is due to the link and not to the contents.
  ASSERT_EQ(::symlink(dir.file("iso.fir").c_str(), link.c_str()), 0);
  FIRecord r;
  EXPECT_EQ(r.FIRecordLoadFromFile(link.c_str(), OPAL_FIR_ISO), 4);
  EXPECT_EQ(r.FIRecordLoadFromFile(dir.path().c_str(), OPAL_FIR_ISO), 4);
  EXPECT_EQ(r.FIRecordLoadFromFile(dir.file("none").c_str(), OPAL_FIR_ISO), 4);
  // The same link now gives 9 instead of 4: the standard is checked ahead of the file.
  EXPECT_EQ(r.FIRecordLoadFromFile(link.c_str(), static_cast<tagOPAL_FIR_STANDARD>(2)), 9);
  // The temporary stream closes at the end of the statement, so the three bytes are written before
  // the load.
  std::ofstream(dir.file("short.fir"), std::ios::binary) << "FIR";
  EXPECT_EQ(r.FIRecordLoadFromFile(dir.file("short.fir").c_str(), OPAL_FIR_ISO), 5);
  // The failed loads have left r without a record, hence 9; once one is created, a missing folder
  // gives 3.
  EXPECT_EQ(r.FIRecordSaveToFile(dir.file("x.fir").c_str()), 9);
  ASSERT_EQ(r.FIRecordCreate(8, OPAL_COMPRESSION_NONE, OPAL_FIR_ISO), 0);
  EXPECT_EQ(r.FIRecordSaveToFile(dir.file("missing/x.fir").c_str()), 3);
}

}  // namespace READER_UNITY_ID
