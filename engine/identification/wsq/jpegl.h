// Header utilities of the lossless-JPEG fingerprint format (JFIF APP0, frame and scan
// headers, Huffman tables of 16-symbol alphabets) and the IHead-to-NISTCOM converters of
// the NIST special databases. No coder uses them in the engine; they are exported with the
// codec.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/identification/wsq/wsq.h"
#include "engine/identification/wsq/wsq_fet.h"

namespace wsq {

constexpr uint16_t SOI_JPEGL = 0xFFD8, APP0_JPEGL = 0xFFE0, DHT_JPEGL = 0xFFC4, SOF3_JPEGL = 0xFFC3,
                   SOS_JPEGL = 0xFFDA, EOI_JPEGL = 0xFFD9;
constexpr int JPEGL_SOI_CLASS = 0, JPEGL_APP0_CLASS = 1, JPEGL_TBLS_N_SOF = 2, JPEGL_TBLS_N_SOS = 3,
              JPEGL_ANY = 4;
constexpr int MAX_CMPNTS = 4;
constexpr int MAX_HUFFCOUNTS_JPEGL = 16;
constexpr int IHEAD_SIZE = 296;

struct JFIF_HEADER {
  uint16_t ver;
  char ident[5];
  uint8_t units;
  uint16_t dx, dy;
  uint8_t tx, ty;
};

struct FRM_HEADER_JPEGL {
  uint8_t prec;
  uint16_t x, y;  // width, height
  uint8_t Nf;
  uint8_t C[MAX_CMPNTS], HV[MAX_CMPNTS], Tq[MAX_CMPNTS];
};

struct SCN_HEADER {
  uint8_t Ns;
  uint8_t Cs[MAX_CMPNTS], Tda[MAX_CMPNTS];
  uint8_t Ss, Se, Ahl;
};

struct HUF_TABLE {
  int def;
  uint8_t table_id;
  uint8_t* bits;
  uint8_t* values;
  int last_size;
  int* freq;  // counts of a coder, MAX_HUFFCOUNTS_JPEGL + 1 (the last is the reserved point)
  int* codesize;
  HUFFCODE* huffcode_table;
  int maxcode[MAX_HUFFBITS + 1];
  int mincode[MAX_HUFFBITS + 1];
  int valptr[MAX_HUFFBITS + 1];
};

int setup_jfif_header(JFIF_HEADER** ohdr, uint8_t units, int dx, int dy);
int getc_jfif_header(JFIF_HEADER** ohdr, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_jfif_header(JFIF_HEADER** ohdr, FILE* f);
int putc_jfif_header(const JFIF_HEADER* hdr, uint8_t* odata, int oalloc, int* olen);
int write_jfif_header(const JFIF_HEADER* hdr, FILE* f);

int setup_frame_header_jpegl(FRM_HEADER_JPEGL** ohdr, int width, int height, int depth, int n_cmpnts,
                             const int* hor_sampfctr, const int* vrt_sampfctr);
int getc_frame_header_jpegl(FRM_HEADER_JPEGL** ohdr, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_frame_header_jpegl(FRM_HEADER_JPEGL** ohdr, FILE* f);
int putc_frame_header_jpegl(const FRM_HEADER_JPEGL* hdr, uint8_t* odata, int oalloc, int* olen);
int write_frame_header_jpegl(const FRM_HEADER_JPEGL* hdr, FILE* f);

// cmpnt_i >= 0: a scan of that one component; -1: of all n_cmpnts.
int setup_scan_header(SCN_HEADER** ohdr, int n_cmpnts, int cmpnt_i, int predictor, int point_transform);
int getc_scan_header(SCN_HEADER** ohdr, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_scan_header(SCN_HEADER** ohdr, FILE* f);
int putc_scan_header(const SCN_HEADER* hdr, uint8_t* odata, int oalloc, int* olen);
int write_scan_header(const SCN_HEADER* hdr, FILE* f);

int getc_marker_jpegl(uint16_t* omarker, int type, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_marker_jpegl(uint16_t* omarker, int type, FILE* f);
// tables: MAX_CMPNTS slots for ids 16..19.
int getc_table_jpegl(uint16_t marker, HUF_TABLE** tables, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_table_jpegl(uint16_t marker, HUF_TABLE** tables, FILE* f);
int getc_huffman_table_jpegl(HUF_TABLE** tables, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_huffman_table_jpegl(HUF_TABLE** tables, FILE* f);
void free_HUFF_TABLE(HUF_TABLE* table);
void free_HUFF_TABLES(HUF_TABLE** tables, int n);
// For each of n tables with their freq counts filled: id 16 + index, sizes, counts, order, codes.
int gen_huff_tables(HUF_TABLE** tables, int n);

// IHead headers of NIST special databases 4, 9, 10, 14 and 18.
int sd_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len, int sd_id);
int sd4_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len);
int sd9_10_14_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len, int sd_id);
int sd18_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len);
int get_sd_class(const char* id, int sd_id, char* oclass);
int get_class_from_ncic_class_string(const char* cls, int finger, char* oclass);

}  // namespace wsq
