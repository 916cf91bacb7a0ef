/*
 * Reads, builds and writes the lossless-JPEG segment headers and Huffman tables, and turns IHead
 * records into NISTCOM lists. Each header kind has one parser on a memory range; the FILE readers
 * load a whole segment and run that same parser, and the FILE writers fill a small buffer through
 * the memory writer. A marker is read first, and its segment parser then starts at the length
 * field. Functions return 0 or a negative code, and headers, tables and lists are handed out
 * through the output pointer only on success, for the caller to free. The IHead part cuts fixed
 * text fields into column positions and derives the fingerprint class from them.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/identification/wsq/jpegl.h"

namespace wsq {

namespace {

// A segment of a file (its length field first) into memory, for the memory readers.
int file_segment(FILE* f, uint8_t** obuf, int* olen) {
  // The two length bytes are kept at the front of the buffer, because the memory parsers expect to
  // read the length themselves.
  uint8_t head[2];
  if (fread(head, 1, 2, f) != 2) {
    fprintf(stderr, "ERROR: read_ushort : fread : shrt_dat\n");
    return -34;
  }
  const int length = (head[0] << 8) | head[1];
  // The two extra bytes leave room for the length field even when the length read is 0 or 1, since
  // both bytes are stored before the value is checked.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 2));
  if (!buf) return -2;
  buf[0] = head[0];
  buf[1] = head[1];
  // The length counts its own two bytes, so a length of 16 means 14 more to read. Testing for less
  // than 2 first keeps the unsigned subtraction from wrapping to a huge count.
  if (length < 2 || fread(buf + 2, 1, length - 2u, f) != length - 2u) {
    std::free(buf);
    fprintf(stderr, "ERROR: read_byte : fread : char_dat\n");
    return -30;
  }
  *obuf = buf;
  *olen = length;
  return 0;
}

// Runs a memory parser over one segment taken from the file. The buffer is freed as soon as the
// reader returns, so the reader must copy whatever it keeps. The file is already past the whole
// segment at that point, even when the parser then rejects it.
template <typename Reader>
int from_file(FILE* f, Reader reader) {
  uint8_t* buf;
  int len;
  if (int ret = file_segment(f, &buf, &len)) return ret;
  const uint8_t* p = buf;
  const int ret = reader(&p, buf + len);
  std::free(buf);
  return ret;
}

// Collects the writer's output in memory first, so nothing reaches the file when the writer fails.
// The 64 bytes cover the writers used here: 18 for JFIF, 22 for a frame header and 16 for a scan
// header of four components. A longer segment needs a larger buffer.
template <typename Writer>
int to_file(FILE* f, Writer writer) {
  uint8_t buf[64];
  // The putc functions append at this offset and advance it, so it has to start at 0.
  int len = 0;
  if (int ret = writer(buf, static_cast<int>(sizeof buf), &len)) return ret;
  if (fwrite(buf, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) {
    fprintf(stderr, "ERROR : write_byte : fwrite : idata\n");
    return -31;
  }
  return 0;
}

// Takes the length field and sets end just past the segment, so that the parsers are bounded by
// their own segment and not by the whole buffer. With a length of 16, the cursor stands after the
// length field and 14 bytes must remain before e.
int segment_end(const uint8_t** p, const uint8_t* e, const uint8_t** end, uint16_t* len, const char* who) {
  if (int ret = getc_ushort(len, p, e)) return ret;
  if (*len < 2 || static_cast<int64_t>(*len) - 2 > e - *p) {
    fprintf(stderr, "ERROR : %s : segment of length %d passes the end of the buffer\n", who, *len);
    return -40;
  }
  *end = *p + (*len - 2);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- JFIF

int setup_jfif_header(JFIF_HEADER** ohdr, uint8_t units, int dx, int dy) {
  // Zeroed memory leaves tx and ty at 0, meaning no thumbnail, which is the only form parse_jfif
  // accepts.
  JFIF_HEADER* h = static_cast<JFIF_HEADER*>(std::calloc(1, sizeof(JFIF_HEADER)));
  if (!h) {
    fprintf(stderr, "ERROR : setup_jfif_header : malloc : jfif_header\n");
    return -2;
  }
  // 258 is 0x0102, the bytes 1 and 2 when written high byte first.
  h->ver = 258;
  // Five bytes include the terminating NUL, which is part of the identifier in the segment.
  std::memcpy(h->ident, "JFIF", 5);
  // A value of -1 in either direction stands for an unknown resolution and clears both densities
  // along with the units, whatever units the caller passed.
  if (dx == -1 || dy == -1) {
    h->units = 0;
    h->dx = h->dy = 0;
  } else {
    h->units = units;
    h->dx = static_cast<uint16_t>(dx);
    h->dy = static_cast<uint16_t>(dy);
  }
  *ohdr = h;
  return 0;
}

namespace {

// Parses a JFIF segment from its length field on; who only names the caller in messages. Once one
// read or check fails, ret stops all later steps, the header is freed and the output pointer is
// left as it was. On success the cursor moves to the segment end, which skips any bytes after the
// known fields.
int parse_jfif(JFIF_HEADER** ohdr, const uint8_t** p, const uint8_t* e, const char* who) {
  const uint8_t* end;
  uint16_t len;
  if (int ret = segment_end(p, e, &end, &len, who)) return ret;
  JFIF_HEADER* h = static_cast<JFIF_HEADER*>(std::calloc(1, sizeof(JFIF_HEADER)));
  if (!h) return -2;
  int ret = getc_bytes(reinterpret_cast<uint8_t*>(h->ident), 5, p, end);
  // The comparison covers the NUL as well, so a longer identifier that merely starts with JFIF is
  // refused.
  if (!ret && std::memcmp(h->ident, "JFIF", 5) != 0) {
    fprintf(stderr, "ERROR : %s : Not a JFIF Header\n", who);
    ret = -5;
  }
  if (!ret) ret = getc_ushort(&h->ver, p, end);
  if (!ret) ret = getc_byte(&h->units, p, end);
  if (!ret) ret = getc_ushort(&h->dx, p, end);
  if (!ret) ret = getc_ushort(&h->dy, p, end);
  if (!ret) ret = getc_byte(&h->tx, p, end);
  if (!ret) ret = getc_byte(&h->ty, p, end);
  if (!ret && (h->tx || h->ty)) {
    fprintf(stderr, "ERROR : %s : Can't handle thumbnails\n", who);
    ret = -12;
  }
  if (ret) {
    std::free(h);
    return ret;
  }
  if (debug > 0) fprintf(stderr, "ver = %d\nunits = %d\ndx = %d\ndy = %d\n", h->ver, h->units, h->dx, h->dy);
  *p = end;
  *ohdr = h;
  return 0;
}

}  // namespace

int getc_jfif_header(JFIF_HEADER** ohdr, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  return parse_jfif(ohdr, cbufptr, ebufptr, "getc_jfif_header");
}

int read_jfif_header(JFIF_HEADER** ohdr, FILE* f) {
  return from_file(f, [&](const uint8_t** p, const uint8_t* e) { return parse_jfif(ohdr, p, e, "read_jfif_header"); });
}

// Writes the marker and then a length of 16: 2 for the length itself, 5 for the identifier, 2 for
// the version, 1 for the units, 4 for the densities and 2 for the thumbnail size. No thumbnail
// data follows.
int putc_jfif_header(const JFIF_HEADER* h, uint8_t* odata, int oalloc, int* olen) {
  int ret = putc_ushort(APP0_JPEGL, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(16, odata, oalloc, olen);
  if (!ret) ret = putc_bytes(reinterpret_cast<const uint8_t*>(h->ident), 5, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(h->ver, odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->units, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(h->dx, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(h->dy, odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->tx, odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->ty, odata, oalloc, olen);
  return ret;
}

int write_jfif_header(const JFIF_HEADER* h, FILE* f) {
  return to_file(f, [&](uint8_t* b, int a, int* l) { return putc_jfif_header(h, b, a, l); });
}

// ---------------------------------------------------------------- frame header

int setup_frame_header_jpegl(FRM_HEADER_JPEGL** ohdr, int width, int height, int depth, int n_cmpnts,
                             const int* hor_sampfctr, const int* vrt_sampfctr) {
  // The range check comes before the division by n_cmpnts below and protects the arrays of
  // MAX_CMPNTS entries.
  if (n_cmpnts < 1 || n_cmpnts > MAX_CMPNTS) {
    fprintf(stderr, "ERROR : setup_frame_header_jpegl : %d components, at most %d\n", n_cmpnts, MAX_CMPNTS);
    return -3;
  }
  FRM_HEADER_JPEGL* h = static_cast<FRM_HEADER_JPEGL*>(std::calloc(1, sizeof(FRM_HEADER_JPEGL)));
  if (!h) {
    fprintf(stderr, "ERROR : setup_frame_header_jpegl : malloc : frm_header\n");
    return -2;
  }
  // The depth is that of a whole pixel and is shared evenly: 24 bits over 3 components give a
  // precision of 8.
  h->prec = static_cast<uint8_t>(depth / n_cmpnts);
  h->x = static_cast<uint16_t>(width);
  h->y = static_cast<uint16_t>(height);
  h->Nf = static_cast<uint8_t>(n_cmpnts);
  for (int i = 0; i < n_cmpnts; ++i) {
    h->C[i] = static_cast<uint8_t>(i);
    // Both sampling factors share one byte, horizontal in the high half: 2 across and 1 down give
    // 0x21.
    h->HV[i] = static_cast<uint8_t>((hor_sampfctr[i] << 4) | (vrt_sampfctr[i] & 0x0F));
    h->Tq[i] = 0;
  }
  *ohdr = h;
  return 0;
}

namespace {

// Parses a frame header from its length field on, with the same stop-and-free handling as
// parse_jfif. The cursor needs no final move to the segment end, because the exact length check
// means the fields use up every byte.
int parse_frame(FRM_HEADER_JPEGL** ohdr, const uint8_t** p, const uint8_t* e, const char* who) {
  const uint8_t* end;
  uint16_t len;
  if (int ret = segment_end(p, e, &end, &len, who)) return ret;
  FRM_HEADER_JPEGL* h = static_cast<FRM_HEADER_JPEGL*>(std::calloc(1, sizeof(FRM_HEADER_JPEGL)));
  if (!h) return -2;
  int ret = getc_byte(&h->prec, p, end);
  // The height comes before the width in the stream, the reverse of the order in the struct.
  if (!ret) ret = getc_ushort(&h->y, p, end);
  if (!ret) ret = getc_ushort(&h->x, p, end);
  if (!ret) ret = getc_byte(&h->Nf, p, end);
  // The fixed part takes 8 bytes with the length field and each component 3, so three components
  // need a length of exactly 17. The count must be checked before the loop, which stores into
  // arrays of MAX_CMPNTS entries.
  if (!ret && (h->Nf < 1 || h->Nf > MAX_CMPNTS || len != 8 + 3 * h->Nf)) {
    fprintf(stderr, "ERROR : %s : %d components in a frame header of length %d\n", who, h->Nf, len);
    ret = -98;
  }
  for (int i = 0; !ret && i < h->Nf; ++i) {
    ret = getc_byte(&h->C[i], p, end);
    if (!ret) ret = getc_byte(&h->HV[i], p, end);
    if (!ret) ret = getc_byte(&h->Tq[i], p, end);
  }
  if (ret) {
    std::free(h);
    return ret;
  }
  if (debug > 0) {
    fprintf(stderr, "Lf = %d\nP = %d\nY = %d\nX = %d\nNf = %d\n", len, h->prec, h->y, h->x, h->Nf);
    for (int i = 0; i < h->Nf; ++i) fprintf(stderr, "C%d = %d\nHV%d = %d\nTq%d = %d\n", i, h->C[i], i, h->HV[i], i, h->Tq[i]);
  }
  *ohdr = h;
  return 0;
}

}  // namespace

int getc_frame_header_jpegl(FRM_HEADER_JPEGL** ohdr, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  return parse_frame(ohdr, cbufptr, ebufptr, "getc_frame_header_jpegl");
}

int read_frame_header_jpegl(FRM_HEADER_JPEGL** ohdr, FILE* f) {
  return from_file(f, [&](const uint8_t** p, const uint8_t* e) { return parse_frame(ohdr, p, e, "read_frame_header_jpegl"); });
}

int putc_frame_header_jpegl(const FRM_HEADER_JPEGL* h, uint8_t* odata, int oalloc, int* olen) {
  int ret = putc_ushort(SOF3_JPEGL, odata, oalloc, olen);
  // This length must agree with the fields written below, since parse_frame accepts nothing but an
  // exact match.
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(8 + 3 * h->Nf), odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->prec, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(h->y, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(h->x, odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->Nf, odata, oalloc, olen);
  for (int i = 0; !ret && i < h->Nf && i < MAX_CMPNTS; ++i) {
    ret = putc_byte(h->C[i], odata, oalloc, olen);
    if (!ret) ret = putc_byte(h->HV[i], odata, oalloc, olen);
    if (!ret) ret = putc_byte(h->Tq[i], odata, oalloc, olen);
  }
  return ret;
}

int write_frame_header_jpegl(const FRM_HEADER_JPEGL* h, FILE* f) {
  return to_file(f, [&](uint8_t* b, int a, int* l) { return putc_frame_header_jpegl(h, b, a, l); });
}

// ---------------------------------------------------------------- scan header

int setup_scan_header(SCN_HEADER** ohdr, int n_cmpnts, int cmpnt_i, int predictor, int point_transform) {
  // A negative cmpnt_i passes this test on purpose: it selects a scan of all the components.
  if (n_cmpnts < 1 || n_cmpnts > MAX_CMPNTS || cmpnt_i >= n_cmpnts) {
    fprintf(stderr, "ERROR : setup_scan_header : component %d of %d\n", cmpnt_i, n_cmpnts);
    return -3;
  }
  SCN_HEADER* h = static_cast<SCN_HEADER*>(std::calloc(1, sizeof(SCN_HEADER)));
  if (!h) {
    fprintf(stderr, "ERROR : setup_scan_header : malloc : scn_header\n");
    return -2;
  }
  if (cmpnt_i >= 0) {
    h->Ns = 1;
    h->Cs[0] = static_cast<uint8_t>(cmpnt_i);
    // The high half of the byte names the Huffman table, and each component uses the table of its
    // own index: component 2 gives 0x20.
    h->Tda[0] = static_cast<uint8_t>(cmpnt_i << 4);
  } else {
    h->Ns = static_cast<uint8_t>(n_cmpnts);
    for (int i = 0; i < n_cmpnts; ++i) {
      h->Cs[i] = static_cast<uint8_t>(i);
      h->Tda[i] = static_cast<uint8_t>(i << 4);
    }
  }
  // In a lossless scan the Ss position carries the predictor and Ahl the point transform; Se stays
  // 0.
  h->Ss = static_cast<uint8_t>(predictor);
  h->Se = 0;
  h->Ahl = static_cast<uint8_t>(point_transform);
  *ohdr = h;
  return 0;
}

namespace {

// Parses a scan header from its length field on. As in parse_frame, the length must match exactly,
// so the cursor ends at the segment end without being set there, and on failure the header is
// freed and not handed out.
int parse_scan(SCN_HEADER** ohdr, const uint8_t** p, const uint8_t* e, const char* who) {
  const uint8_t* end;
  uint16_t len;
  if (int ret = segment_end(p, e, &end, &len, who)) return ret;
  SCN_HEADER* h = static_cast<SCN_HEADER*>(std::calloc(1, sizeof(SCN_HEADER)));
  if (!h) return -2;
  int ret = getc_byte(&h->Ns, p, end);
  // Six bytes are fixed, counting the length field and the three closing bytes, and each component
  // adds 2: a scan of one component has length 8.
  if (!ret && (h->Ns < 1 || h->Ns > MAX_CMPNTS || len != 6 + 2 * h->Ns)) {
    fprintf(stderr, "ERROR : %s : %d components in a scan header of length %d\n", who, h->Ns, len);
    ret = -98;
  }
  for (int i = 0; !ret && i < h->Ns; ++i) {
    ret = getc_byte(&h->Cs[i], p, end);
    if (!ret) ret = getc_byte(&h->Tda[i], p, end);
  }
  if (!ret) ret = getc_byte(&h->Ss, p, end);
  if (!ret) ret = getc_byte(&h->Se, p, end);
  if (!ret) ret = getc_byte(&h->Ahl, p, end);
  if (ret) {
    std::free(h);
    return ret;
  }
  if (debug > 0) fprintf(stderr, "Ls = %d\nNs = %d\nSs = %d\nSe = %d\nAhl = %d\n", len, h->Ns, h->Ss, h->Se, h->Ahl);
  *ohdr = h;
  return 0;
}

}  // namespace

int getc_scan_header(SCN_HEADER** ohdr, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  return parse_scan(ohdr, cbufptr, ebufptr, "getc_scan_header");
}

int read_scan_header(SCN_HEADER** ohdr, FILE* f) {
  return from_file(f, [&](const uint8_t** p, const uint8_t* e) { return parse_scan(ohdr, p, e, "read_scan_header"); });
}

int putc_scan_header(const SCN_HEADER* h, uint8_t* odata, int oalloc, int* olen) {
  int ret = putc_ushort(SOS_JPEGL, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(6 + 2 * h->Ns), odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->Ns, odata, oalloc, olen);
  for (int i = 0; !ret && i < h->Ns && i < MAX_CMPNTS; ++i) {
    ret = putc_byte(h->Cs[i], odata, oalloc, olen);
    if (!ret) ret = putc_byte(h->Tda[i], odata, oalloc, olen);
  }
  if (!ret) ret = putc_byte(h->Ss, odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->Se, odata, oalloc, olen);
  if (!ret) ret = putc_byte(h->Ahl, odata, oalloc, olen);
  return ret;
}

int write_scan_header(const SCN_HEADER* h, FILE* f) {
  return to_file(f, [&](uint8_t* b, int a, int* l) { return putc_scan_header(h, b, a, l); });
}

// ---------------------------------------------------------------- markers and tables

namespace {

// Checks a marker against what may stand at this point of the stream. Tables and comments may come
// before both the frame and the scan header, so DHT and COM are accepted in either of those
// classes. JPEGL_ANY only asks for a high byte of 0xFF and does not check that the marker is a
// known one.
int check_jpegl_marker(uint16_t m, int type, const char* who) {
  const bool tbl = m == DHT_JPEGL || m == COM_JPEGL;
  switch (type) {
    case JPEGL_SOI_CLASS:
      if (m != SOI_JPEGL) {
        fprintf(stderr, "ERROR : %s : No SOI marker. {%d}\n", who, m);
        return -2;
      }
      return 0;
    case JPEGL_APP0_CLASS:
      if (m != APP0_JPEGL) {
        fprintf(stderr, "ERROR : %s : No APP0 (JFIF) marker. {%d}\n", who, m);
        return -3;
      }
      return 0;
    case JPEGL_TBLS_N_SOF:
      if (!tbl && m != SOF3_JPEGL) {
        fprintf(stderr, "ERROR : %s : No DHT, COM, or SOF3 markers.\n", who);
        return -4;
      }
      return 0;
    case JPEGL_TBLS_N_SOS:
      if (!tbl && m != SOS_JPEGL) {
        fprintf(stderr, "ERROR : %s : No DHT, COM, or SOS markers.\n", who);
        return -5;
      }
      return 0;
    case JPEGL_ANY:
      if ((m & 0xFF00) != 0xFF00) {
        fprintf(stderr, "ERROR : %s : no marker found {%04X}\n", who, m);
        return -6;
      }
      return 0;
    default:
      fprintf(stderr, "ERROR : %s : Invalid marker -> {%4X}\n", who, m);
      return -6;
  }
}

}  // namespace

// Reads two bytes and checks them against the expected class. A rejected marker is not stored in
// omarker, but the cursor has already moved past it.
int getc_marker_jpegl(uint16_t* omarker, int type, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  uint16_t m;
  if (int ret = getc_ushort(&m, cbufptr, ebufptr)) return ret;
  if (int ret = check_jpegl_marker(m, type, "getc_marker_jpegl")) return ret;
  *omarker = m;
  return 0;
}

int read_marker_jpegl(uint16_t* omarker, int type, FILE* f) {
  uint16_t m;
  if (int ret = read_ushort(&m, f)) return ret;
  if (int ret = check_jpegl_marker(m, type, "read_marker_jpegl")) return ret;
  *omarker = m;
  return 0;
}

// Frees a table with the arrays it owns, which must therefore come from malloc or be null. A
// partly built table is fine as long as it started zeroed.
void free_HUFF_TABLE(HUF_TABLE* t) {
  if (!t) return;
  std::free(t->bits);
  std::free(t->values);
  std::free(t->freq);
  std::free(t->codesize);
  std::free(t->huffcode_table);
  std::free(t);
}

// Clears each slot after freeing, so a second call does no harm. The array of slots itself stays
// with the caller.
void free_HUFF_TABLES(HUF_TABLE** tables, int n) {
  for (int i = 0; i < n; ++i) {
    free_HUFF_TABLE(tables[i]);
    tables[i] = nullptr;
  }
}

// Reads one DHT segment, builds its decoding tables and stores the result in the slot for its id.
// The table is complete before it enters the slot, so a failure leaves the slots unchanged.
int getc_huffman_table_jpegl(HUF_TABLE** tables, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  uint8_t id, *bits = nullptr, *values = nullptr;
  int left = 0;
  if (int ret = getc_huffman_table(&id, &bits, &values, MAX_HUFFCOUNTS_JPEGL, cbufptr, ebufptr, 1, &left)) return ret;
  auto fail = [&](int ret) {
    std::free(bits);
    std::free(values);
    return ret;
  };
  // Just one table per segment is accepted; bytes left over after it are an error.
  if (left) {
    fprintf(stderr, "ERROR : getc_huffman_table_jpegl : ");
    fprintf(stderr, "extra bytes after huffman table ID = %d\n", id);
    return fail(-3);
  }
  // Ids 0 to 3 are moved up to 16 to 19 with a warning, so id 2 becomes 18 and goes to slot 2. Ids
  // 4 to 15, and those from 20 on, are refused.
  if (id < 4) {
    fprintf(stderr, "WARNING : getc_huffman_table_jpegl : huffman table index %d not in range %d - %d\n", id, 16,
            16 + MAX_CMPNTS - 1);
    fprintf(stderr, "Attempting to decode with given table index.");
    fprintf(stderr, " Assuming index values 0-3 are being used.\n");
    id = static_cast<uint8_t>(id + 16);
  } else if (id < 16 || id >= 16 + MAX_CMPNTS) {
    fprintf(stderr, "ERROR : getc_huffman_table_jpegl : huffman table index %d not in range %d - %d\n", id, 16,
            16 + MAX_CMPNTS - 1);
    return fail(-4);
  }
  const int slot = id - 16;
  // A slot may hold a table not yet marked as defined; that one is replaced below. A defined table
  // must not be overwritten.
  if (tables[slot] && tables[slot]->def) {
    fprintf(stderr, "ERROR : jpegl_decode_mem : huffman table %d illegally redefined\n", id);
    return fail(-5);
  }
  HUF_TABLE* t = static_cast<HUF_TABLE*>(std::calloc(1, sizeof(HUF_TABLE)));
  if (!t) return fail(-2);
  t->table_id = id;
  // From here on t owns bits and values, so later failures must go through free_HUFF_TABLE and not
  // through fail, or both arrays would be freed twice.
  t->bits = bits;
  t->values = values;
  int ret = build_huffsizes(&t->huffcode_table, &t->last_size, bits, MAX_HUFFCOUNTS_JPEGL);
  if (ret) {
    free_HUFF_TABLE(t);
    return -6;
  }
  // The codes must be assigned first, as gen_decode_table derives the limits for each code length
  // from them.
  build_huffcodes(t->huffcode_table);
  gen_decode_table(t->huffcode_table, t->maxcode, t->mincode, t->valptr, bits);
  t->def = 1;
  free_HUFF_TABLE(tables[slot]);
  tables[slot] = t;
  return 0;
}

int read_huffman_table_jpegl(HUF_TABLE** tables, FILE* f) {
  // The segment in memory starts with its length field, which the memory reader takes.
  return from_file(f, [&](const uint8_t** p, const uint8_t* e) { return getc_huffman_table_jpegl(tables, p, e); });
}

// Handles a segment whose marker has already been read. A comment is parsed only to move past it,
// and its text is dropped.
int getc_table_jpegl(uint16_t marker, HUF_TABLE** tables, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  if (marker == DHT_JPEGL) return getc_huffman_table_jpegl(tables, cbufptr, ebufptr);
  if (marker == COM_JPEGL) {
    // Starting from null keeps the free below valid if getc_comment fails before it sets the
    // pointer.
    char* c = nullptr;
    const int ret = getc_comment(&c, cbufptr, ebufptr);
    std::free(c);
    return ret;
  }
  fprintf(stderr, "ERROR: getc_table_jpegl : Invalid table defined -> {%u}\n", marker);
  return -2;
}

int read_table_jpegl(uint16_t marker, HUF_TABLE** tables, FILE* f) {
  if (marker == DHT_JPEGL) return read_huffman_table_jpegl(tables, f);
  if (marker == COM_JPEGL) {
    char* c = nullptr;
    const int ret = read_comment(&c, f);
    std::free(c);
    return ret;
  }
  fprintf(stderr, "ERROR: read_table_jpegl : Invalid table defined -> {%u}\n", marker);
  return -2;
}

// Builds the coder's tables from symbol counts: code sizes, the number of codes of each size, the
// symbols ordered by size, then the codes. It stops at the first failure; earlier tables are
// finished by then, and whatever was built for the failing one stays attached to it for
// free_HUFF_TABLE.
int gen_huff_tables(HUF_TABLE** tables, int n) {
  for (int i = 0; i < n; ++i) {
    HUF_TABLE* t = tables[i];
    if (!t || !t->freq) {
      fprintf(stderr, "ERROR : gen_huff_tables : table %d has no counts\n", i);
      return -2;
    }
    t->table_id = static_cast<uint8_t>(16 + i);
    // Results of an earlier run are released and their pointers cleared, so the function can be
    // called again on the same tables and a failure below leaves no dangling pointer.
    std::free(t->codesize);
    std::free(t->bits);
    std::free(t->values);
    std::free(t->huffcode_table);
    t->codesize = nullptr;
    t->bits = t->values = nullptr;
    t->huffcode_table = nullptr;
    int freq[MAX_HUFFCOUNTS_JPEGL + 1];
    // The size search works on a copy, which keeps the caller's counts out of its reach.
    std::memcpy(freq, t->freq, sizeof freq);
    // The reserved point counts as one occurrence, so it takes part in the code building and keeps
    // the code of all ones away from a real symbol.
    freq[MAX_HUFFCOUNTS_JPEGL] = 1;
    int ret = find_huff_sizes(&t->codesize, freq, MAX_HUFFCOUNTS_JPEGL);
    int adjust = 0;
    uint8_t* bits = nullptr;
    if (!ret) ret = find_num_huff_sizes(&bits, &adjust, t->codesize, MAX_HUFFCOUNTS_JPEGL);
    if (!ret) ret = sort_huffbits(bits);
    if (!ret) {
      // Only the first MAX_HUFFBITS counts are kept, after sort_huffbits has brought the longer
      // codes within that limit.
      t->bits = static_cast<uint8_t*>(std::malloc(MAX_HUFFBITS));
      if (!t->bits) ret = -2;
      else std::memcpy(t->bits, bits, MAX_HUFFBITS);
    }
    std::free(bits);
    if (!ret) ret = sort_code_sizes(&t->values, t->codesize, MAX_HUFFCOUNTS_JPEGL);
    HUFFCODE* sizes = nullptr;
    if (!ret) ret = build_huffsizes(&sizes, &t->last_size, t->bits, MAX_HUFFCOUNTS_JPEGL);
    if (!ret) {
      build_huffcodes(sizes);
      // Unlike the decoding side, which keeps the array from build_huffsizes, the coder's table is
      // made from it together with the symbol values. The intermediate array is therefore freed
      // below in every case.
      ret = build_huffcode_table(&t->huffcode_table, sizes, t->last_size, t->values, MAX_HUFFCOUNTS_JPEGL);
    }
    std::free(sizes);
    if (ret) return ret;
    t->def = 1;
  }
  return 0;
}

// ---------------------------------------------------------------- IHead

namespace {

// A text field of the header: its bytes up to the first NUL, within the field.
std::string field(const uint8_t* ihead, int at, int size) {
  std::string s;
  for (int i = 0; i < size && ihead[at + i]; ++i) s.push_back(static_cast<char>(ihead[at + i]));
  return s;
}

// Cuts out positions from1 to to1, counted from 1 and both included: positions 2 to 4 of "abcdef"
// give "bcd". A start past the end gives an empty string, and an end past it is clipped.
std::string chars(const std::string& s, size_t from1, size_t to1) {
  if (from1 > s.size()) return "";
  return s.substr(from1 - 1, to1 - from1 + 1);
}

std::string from(const std::string& s, size_t from1) { return from1 > s.size() ? "" : s.substr(from1 - 1); }

// The result is empty past the end of the text, which differs from a blank found at that position.
std::string at(const std::string& s, size_t pos1) { return pos1 > s.size() ? "" : s.substr(pos1 - 1, 1); }

// Must run before any call of field, which does not check the header length itself. The furthest
// field used ends at byte 273 (192 + 81), within the 296 required here.
int check_len(int ihead_len, const char* who) {
  if (ihead_len < IHEAD_SIZE) {
    fprintf(stderr, "ERROR : %s : IHead header of %d bytes, %d needed\n", who, ihead_len, IHEAD_SIZE);
    return -3;
  }
  return 0;
}

// Builds the list from name and value pairs and hands it out only when all of them are stored; a
// failure frees the partial list. The NIST_COM value passed by each caller equals its number of
// pairs, itself included, so adding a pair means raising that value too.
int put_all(FET** onistcom, const std::initializer_list<std::pair<const char*, std::string>>& items) {
  FET* f = nullptr;
  if (int ret = allocfet_ret(&f, 10)) return ret;
  for (const auto& it : items) {
    if (int ret = updatefet_ret(it.first, it.second.c_str(), f)) {
      freefet(f);
      return ret;
    }
  }
  *onistcom = f;
  return 0;
}

constexpr int kIdSize = 80, kDensityAt = 130, kDensitySize = 8, kParentAt = 192, kParentSize = 81;

}  // namespace

// Works on fixed columns of the id. For "f0001_01.pct AT m" the file name fills positions 1 to 12,
// the class text 14 and 15, and the sex starts at 17. HISTORY then begins "f0001_01.pct AT " and
// ends with the parent field.
int sd4_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len) {
  if (int ret = check_len(ihead_len, "sd4_ihead_to_nistcom")) return ret;
  const std::string id = field(ihead, 0, kIdSize), parent = field(ihead, kParentAt, kParentSize);
  // A blank at position 15 means a class text of one letter, which is then taken alone to avoid a
  // double blank.
  std::string hist = chars(id, 1, 12) + " " + (at(id, 15) == " " ? at(id, 14) : chars(id, 14, 15)) + " " + parent;
  // The class is the first character after the first run of blanks, A in the example above. An id
  // without one still gets a FING_CLASS entry, with empty text.
  const size_t blank = id.find(' ');
  std::string cls;
  if (blank != std::string::npos) {
    const size_t w = id.find_first_not_of(' ', blank);
    if (w != std::string::npos) cls = id.substr(w, 1);
  }
  return put_all(onistcom, {{"NIST_COM", "5"}, {"SD_ID", "4"}, {"HISTORY", hist}, {"FING_CLASS", cls},
                            {"SEX", from(id, 17)}});
}

int sd9_10_14_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len, int sd_id) {
  if (int ret = check_len(ihead_len, "sd9_10_14_ihead_to_nistcom")) return ret;
  const std::string id = field(ihead, 0, kIdSize), parent = field(ihead, kParentAt, kParentSize);
  char cls = 0;
  // The class comes first, so an id that cannot be classified ends the conversion before any list
  // is allocated.
  if (int ret = get_sd_class(id.c_str(), sd_id, &cls)) return ret;
  std::string tail = from(id, 18);
  // Blanks inside the class text become underscores, which keeps it one word within HISTORY: "aa
  // 12" turns into "aa_12".
  for (char& c : tail)
    if (c == ' ') c = '_';
  const std::string hist = chars(id, 1, 12) + " " + tail + " " + parent;
  const std::string sd = std::to_string(sd_id), fc(1, cls);
  // Database 14 adds the density field as PPI, hence seven entries where 9 and 10 have six.
  if (sd_id == 14)
    return put_all(onistcom, {{"NIST_COM", "7"}, {"PPI", field(ihead, kDensityAt, kDensitySize)}, {"SD_ID", sd},
                              {"HISTORY", hist}, {"FING_CLASS", fc}, {"SEX", at(id, 14)}, {"SCAN_TYPE", at(id, 16)}});
  return put_all(onistcom, {{"NIST_COM", "6"}, {"SD_ID", sd}, {"HISTORY", hist}, {"FING_CLASS", fc},
                            {"SEX", at(id, 14)}, {"SCAN_TYPE", at(id, 16)}});
}

// These ids carry no fingerprint class, so the list has the sex, the age and the face position,
// the last being the first character of the id. The parent field is not used.
int sd18_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len) {
  if (int ret = check_len(ihead_len, "sd18_ihead_to_nistcom")) return ret;
  const std::string id = field(ihead, 0, kIdSize);
  return put_all(onistcom, {{"NIST_COM", "6"}, {"SD_ID", "18"}, {"HISTORY", chars(id, 1, 12)}, {"SEX", at(id, 14)},
                            {"AGE", from(id, 16)}, {"FACE_POS", at(id, 1)}});
}

int sd_ihead_to_nistcom(FET** onistcom, const uint8_t* ihead, int ihead_len, int sd_id) {
  switch (sd_id) {
    case 4:
      return sd4_ihead_to_nistcom(onistcom, ihead, ihead_len);
    case 9:
    case 10:
    case 14:
      return sd9_10_14_ihead_to_nistcom(onistcom, ihead, ihead_len, sd_id);
    case 18:
      return sd18_ihead_to_nistcom(onistcom, ihead, ihead_len);
    default:
      fprintf(stderr, "ERROR : sd_ihead_to_nistcom : invalid database id = %d\n", sd_id);
      fprintf(stderr, "        expecting SD 4,9,10,14, or 18\n");
      return -2;
  }
}

// Takes the finger number and the class string from an id. For database 14, "f0000007.wsq m i aa"
// gives number 7 and class string "aa": one character is skipped, the digits up to the dot are
// read, and the rest of the name and two more words are passed over. Database 10 has two
// characters before the digits.
int get_sd_class(const char* id, int sd_id, char* oclass) {
  int seq = 0;
  // One byte more than the width of 80 in the scan formats, for the terminating NUL.
  char cls[kIdSize + 1] = {};
  switch (sd_id) {
    case 4:
      fprintf(stderr, "ERROR : get_sd_class : Cannot get class from SD 4 id\n");
      return -2;
    case 10:
      // Suppressed conversions are not counted by sscanf, so a full match returns 2.
      if (sscanf(id, "%*c%*c%d.%*s %*s %*s %80s", &seq, cls) != 2) {
        fprintf(stderr, "ERROR : get_sd_class : getting class string from id for SD 10\n");
        return -3;
      }
      break;
    case 9:
    case 14:
      if (sscanf(id, "%*c%d.%*s %*s %*s %80s", &seq, cls) != 2) {
        fprintf(stderr, "ERROR : get_sd_class : getting class string from id for SD %d\n", sd_id);
        return -4;
      }
      break;
    default:
      fprintf(stderr, "ERROR : get_sd_class : Invalid SD %d\n", sd_id);
      return -5;
  }
  return get_class_from_ncic_class_string(cls, seq, oclass);
}

// Maps a class string to one of A, S, T, W, R and L. After an optional "ac" prefix the letter
// codes are tried, in lower case only; anything else must start with a ridge count, whose
// hand-dependent meaning gives R or L. On failure oclass is not written.
int get_class_from_ncic_class_string(const char* cls, int finger, char* oclass) {
  const char* s = cls;
  if (std::strncmp(s, "ac", 2) == 0) s += 2;
  if (std::strncmp(s, "aa", 2) == 0) *oclass = 'A';
  else if (std::strncmp(s, "sr", 2) == 0) *oclass = 'S';
  else if (std::strncmp(s, "tt", 2) == 0) *oclass = 'T';
  else if (*s == 'c' || *s == 'd' || *s == 'p' || *s == 'x') *oclass = 'W';
  else {
    // The loop stops once the count reaches 1000, so a long run of digits cannot overflow; the
    // range check then refuses it. Characters after the digits are ignored.
    long count = 0;
    const char* p = s;
    while (*p >= '0' && *p <= '9' && count < 1000) count = count * 10 + (*p++ - '0');
    if (p == s || count < 1 || count > 99) {
      fprintf(stderr, "ERROR : get_class_from_ncic_class_string : invalid ridge count (%ld) from ncic string\n", count);
      return -2;
    }
    // Only the last digit of the number matters: 1 to 5 are the right hand, 6 to 9 and 0 the left.
    // Counts up to 49 mean a loop towards the finger's own hand, larger ones the opposite. Finger
    // 7 with count 12 gives L, with count 62 gives R; finger 2 with count 12 gives R.
    const int f = finger % 10;
    const bool right = f >= 1 && f <= 5;
    *oclass = (right == (count <= 49)) ? 'R' : 'L';
  }
  return 0;
}

}  // namespace wsq
