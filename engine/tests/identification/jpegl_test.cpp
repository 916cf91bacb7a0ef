// Lossless-JPEG header records and tables, and the IHead converters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/wsq/jpegl.h"

namespace READER_UNITY_ID {

using namespace wsq;

// These tests write header records to a byte buffer, read them back and compare fields, then spoil
// single bytes to reach particular error codes. The Huffman test reads hand-built segments into a
// table array and also generates tables from counts. The IHead test lays out raw header blocks,
// converts them to attribute lists and looks the attributes up by name. Calls expected to complain
// run between a capture of stderr and its release, and some tests compare the text as well.
std::string value(FET* f, const char* name) {
  char* v = nullptr;
  if (lookupfet(&v, name, f) != 1) return "<none>";
  std::string s = v ? v : "<absent>";
  std::free(v);
  return s;
}

// Builds a header block with three text fields: the identifier at 0, the density at 130 and the
// parent at 192. The zero fill terminates a text shorter than its field, while a longer one is cut
// at 80, 8 or 80 bytes.
std::vector<uint8_t> ihead(const std::string& id, const std::string& density, const std::string& parent) {
  std::vector<uint8_t> h(IHEAD_SIZE, 0);
  std::memcpy(h.data(), id.data(), std::min<size_t>(id.size(), 80));
  std::memcpy(h.data() + 130, density.data(), std::min<size_t>(density.size(), 8));
  std::memcpy(h.data() + 192, parent.data(), std::min<size_t>(parent.size(), 80));
  return h;
}

TEST(Jpegl, JfifHeaderRoundTripAndRefusals) {
  JFIF_HEADER* h = nullptr;
  ASSERT_EQ(setup_jfif_header(&h, 1, -1, 500), 0);
  EXPECT_EQ(h->units, 0);
  EXPECT_EQ(h->dx, 0);
  EXPECT_EQ(h->dy, 0);
  // 258 is 0x0102, the major version 1 in the high byte and the minor version 2 in the low one.
  EXPECT_EQ(h->ver, 258);
  h->units = 1;
  h->dx = h->dy = 500;
  uint8_t buf[32];
  int len = 0;
  ASSERT_EQ(putc_jfif_header(h, buf, sizeof buf, &len), 0);
  // The 2 marker bytes and a 16-byte segment: length 2, identifier 5, version 2, units 1,
  // densities 4, thumbnail sizes 2.
  EXPECT_EQ(len, 18);
  // The reader expects to start after the marker, so p skips 2 bytes. It is passed by address and
  // set again before each later read.
  const uint8_t* p = buf + 2;
  JFIF_HEADER* back = nullptr;
  ASSERT_EQ(getc_jfif_header(&back, &p, buf + len), 0);
  EXPECT_EQ(back->dx, 500);
  EXPECT_EQ(back->units, 1);
  std::free(back);
  buf[len - 1] = 1;  // a thumbnail
  p = buf + 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(getc_jfif_header(&back, &p, buf + len), -12);
  // The thumbnail byte is put back so that only the identifier is wrong in the next read; its
  // first letter is at 4, after the marker and the length.
  buf[len - 1] = 0;
  buf[4] = 'X';
  p = buf + 2;
  EXPECT_EQ(getc_jfif_header(&back, &p, buf + len), -5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR : getc_jfif_header : Can't handle thumbnails\nERROR : getc_jfif_header : Not a JFIF Header\n");
  std::free(h);
}

TEST(Jpegl, FrameAndScanHeaders) {
  const int hs[] = {2, 1, 1}, vs[] = {2, 1, 1};
  FRM_HEADER_JPEGL* f = nullptr;
  ASSERT_EQ(setup_frame_header_jpegl(&f, 300, 200, 24, 3, hs, vs), 0);
  uint8_t buf[64];
  int len = 0;
  ASSERT_EQ(putc_frame_header_jpegl(f, buf, sizeof buf, &len), 0);
  // The marker, 8 bytes of fixed fields, and 3 bytes for each of the 3 components.
  EXPECT_EQ(len, 2 + 8 + 9);
  EXPECT_EQ(buf[1], 0xC3);
  FRM_HEADER_JPEGL* g = nullptr;
  const uint8_t* p = buf + 2;
  ASSERT_EQ(getc_frame_header_jpegl(&g, &p, buf + len), 0);
  EXPECT_EQ(g->x, 300);
  EXPECT_EQ(g->y, 200);
  // Horizontal sampling is in the high four bits and vertical in the low four, so 2 and 2 give
  // 0x22.
  EXPECT_EQ(g->HV[0], 0x22);
  std::free(f);
  std::free(g);
  SCN_HEADER* s = nullptr;
  ASSERT_EQ(setup_scan_header(&s, 3, 2, 4, 0), 0);
  EXPECT_EQ(s->Ns, 1);
  EXPECT_EQ(s->Cs[0], 2);
  // The high four bits hold 2 and the low four 0: 2 << 4 is 0x20.
  EXPECT_EQ(s->Tda[0], 0x20);
  len = 0;
  ASSERT_EQ(putc_scan_header(s, buf, sizeof buf, &len), 0);
  EXPECT_EQ(len, 2 + 8);
  SCN_HEADER* t = nullptr;
  p = buf + 2;
  ASSERT_EQ(getc_scan_header(&t, &p, buf + len), 0);
  // In a lossless scan Ss carries the predictor number, here the 4 given to the setup call.
  EXPECT_EQ(t->Ss, 4);
  std::free(s);
  std::free(t);
  uint16_t m;
  // FF D9 is the end-of-image marker, so it is refused both where the start of an image is due and
  // where tables or a scan are.
  const uint8_t soi[] = {0xFF, 0xD9};
  p = soi;
  testing::internal::CaptureStderr();
  EXPECT_EQ(getc_marker_jpegl(&m, JPEGL_SOI_CLASS, &p, soi + 2), -2);
  p = soi;
  EXPECT_EQ(getc_marker_jpegl(&m, JPEGL_TBLS_N_SOS, &p, soi + 2), -5);
  testing::internal::GetCapturedStderr();
}

TEST(Jpegl, HuffmanTableIds) {
  // A segment is a 2-byte length that counts itself, the table id, 16 counts of codes by bit
  // length, then the values. Here the counts give two codes of 2 bits, for the values 0 and 1, and
  // the length is 21.
  auto segment = [](uint8_t id) {
    std::vector<uint8_t> s = {0, 0, id, 0, 2};
    s.resize(3 + 16, 0);
    s.push_back(0);
    s.push_back(1);
    s[1] = static_cast<uint8_t>(s.size());
    return s;
  };
  HUF_TABLE* tables[MAX_CMPNTS] = {};
  auto read = [&](std::vector<uint8_t> s) {
    const uint8_t* p = s.data();
    return getc_huffman_table_jpegl(tables, &p, s.data() + s.size());
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(read(segment(2)), 0);
  const std::string warn = testing::internal::GetCapturedStderr();
  EXPECT_NE(warn.find("huffman table index 2 not in range 16 - 19"), std::string::npos);
  EXPECT_NE(warn.find("Assuming index values 0-3 are being used.\n"), std::string::npos);
  ASSERT_NE(tables[2], nullptr);
  EXPECT_EQ(tables[2]->table_id, 18);
  // The two 2-bit codes are 00 and 01, so the largest is 1.
  EXPECT_EQ(tables[2]->maxcode[2], 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read(segment(20)), -4);
  // Id 18 belongs in slot 2, which the first read filled when it took id 2 as 18, so this is
  // refused as a duplicate. The order of the reads matters.
  EXPECT_EQ(read(segment(18)), -5);
  auto extra = segment(16);
  extra.push_back(9);
  // The length is raised to 22 to cover the added byte, leaving one value more than the counts
  // announce.
  extra[1] = static_cast<uint8_t>(extra.size());
  EXPECT_EQ(read(extra), -3);
  testing::internal::GetCapturedStderr();
  free_HUFF_TABLES(tables, MAX_CMPNTS);
  // Tables from coder counts.
  HUF_TABLE* gen[2] = {};
  for (auto& t : gen) {
    t = static_cast<HUF_TABLE*>(std::calloc(1, sizeof(HUF_TABLE)));
    t->freq = static_cast<int*>(std::calloc(MAX_HUFFCOUNTS_JPEGL + 1, sizeof(int)));
    // The counts fall from 512 to 2 by halves, so value 0 is the most frequent and gets the 1-bit
    // code checked below.
    for (int i = 0; i < 9; ++i) t->freq[i] = 1 << (9 - i);
  }
  ASSERT_EQ(gen_huff_tables(gen, 2), 0);
  EXPECT_EQ(gen[1]->table_id, 17);
  EXPECT_EQ(gen[0]->values[0], 0);
  EXPECT_EQ(gen[0]->huffcode_table[0].size, 1);
  free_HUFF_TABLES(gen, 2);
}

TEST(IHead, ConvertersAndClasses) {
  // The numeric classes depend on the hand: "12" is R on finger 3 but L on finger 7, and "60" is
  // the reverse. The letter classes here are each tried with one finger only.
  const struct {
    const char* cls;
    int finger;
    int rc;
    char want;
  } cases[] = {{"acaa", 3, 0, 'A'}, {"sr", 1, 0, 'S'}, {"tt", 1, 0, 'T'}, {"c12", 1, 0, 'W'}, {"x", 1, 0, 'W'},
               {"12", 3, 0, 'R'},   {"12", 7, 0, 'L'}, {"60", 3, 0, 'L'},  {"60", 7, 0, 'R'},  {"00", 3, -2, 0},
               {"zz", 3, -2, 0}};
  for (const auto& c : cases) {
    char got = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_class_from_ncic_class_string(c.cls, c.finger, &got), c.rc) << c.cls;
    testing::internal::GetCapturedStderr();
    if (c.rc == 0) {
      EXPECT_EQ(got, c.want) << c.cls << " " << c.finger;
    }
  }
  FET* f = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sd_ihead_to_nistcom(&f, ihead("x", "", "").data(), IHEAD_SIZE, 5), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR : sd_ihead_to_nistcom : invalid database id = 5\n        expecting SD 4,9,10,14, or 18\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sd_ihead_to_nistcom(&f, ihead("x", "", "").data(), IHEAD_SIZE - 1, 4), -3);
  testing::internal::GetCapturedStderr();
  // SD 4: file name, class word, sex.
  ASSERT_EQ(sd_ihead_to_nistcom(&f, ihead("f0001_01.pct Ta M", "500", "parent.pct").data(), IHEAD_SIZE, 4), 0);
  // NIST_COM counts the list's entries, itself included: the five looked up here.
  EXPECT_EQ(value(f, "NIST_COM"), "5");
  EXPECT_EQ(value(f, "SD_ID"), "4");
  // The sex letter is left out of the history, and the parent's name is added at the end.
  EXPECT_EQ(value(f, "HISTORY"), "f0001_01.pct Ta parent.pct");
  EXPECT_EQ(value(f, "FING_CLASS"), "T");
  EXPECT_EQ(value(f, "SEX"), "M");
  freefet(f);
  // SD 14: PPI from the density field, class from the NCIC string.
  const std::string id14 = "a0000003.wsq F R 12";
  char cls = 0;
  // Only the identifier is passed, so the finger that settles whether "12" is R or L has to come
  // from it too.
  ASSERT_EQ(get_sd_class(id14.c_str(), 14, &cls), 0);
  EXPECT_EQ(cls, 'R');
  ASSERT_EQ(sd_ihead_to_nistcom(&f, ihead(id14, "500", "p").data(), IHEAD_SIZE, 14), 0);
  EXPECT_EQ(value(f, "NIST_COM"), "7");
  EXPECT_EQ(value(f, "PPI"), "500");
  EXPECT_EQ(value(f, "FING_CLASS"), "R");
  EXPECT_EQ(value(f, "SEX"), "F");
  // This R is the scan letter copied from the identifier, whereas the R of FING_CLASS is worked
  // out from "12".
  EXPECT_EQ(value(f, "SCAN_TYPE"), "R");
  EXPECT_EQ(value(f, "HISTORY"), "a0000003.wsq 12 p");
  freefet(f);
  ASSERT_EQ(sd_ihead_to_nistcom(&f, ihead("f00001_1.pct M 42", "", "").data(), IHEAD_SIZE, 18), 0);
  EXPECT_EQ(value(f, "AGE"), "42");
  EXPECT_EQ(value(f, "SEX"), "M");
  // With an empty parent field the history is the file name alone, without a trailing space.
  EXPECT_EQ(value(f, "HISTORY"), "f00001_1.pct");
  EXPECT_EQ(value(f, "FACE_POS"), "f");
  freefet(f);
  // An identifier that fills its field has no terminator inside it: the scan stays in the field.
  const std::string full(80, 'q');
  testing::internal::CaptureStderr();
  EXPECT_LT(sd_ihead_to_nistcom(&f, ihead(full, "", "").data(), IHEAD_SIZE, 9), 0);
  testing::internal::GetCapturedStderr();
}

}  // namespace READER_UNITY_ID
