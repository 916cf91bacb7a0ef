// Big-endian byte I/O on memory and files, WSQ markers, table and header segments, and
// the decimal scaling of table values.
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "engine/identification/wsq/wsq.h"

namespace wsq {

// ---------------------------------------------------------------- memory readers

int getc_byte(uint8_t* ocode, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  // ebufptr points one past the last readable byte, here and in the other memory readers.
  if (*cbufptr >= ebufptr) {
    fprintf(stderr, "ERROR : getc_byte : premature End Of Buffer\n");
    return -39;
  }
  *ocode = *(*cbufptr)++;
  return 0;
}

int getc_bytes(uint8_t* ochars, int ilen, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  // Compares the bytes left with the request instead of advancing the pointer first, so no pointer
  // past the buffer is formed. On failure nothing is consumed.
  if (ilen < 0 || ebufptr - *cbufptr < ilen) {
    fprintf(stderr, "ERROR : getc_bytes : premature End Of Buffer\n");
    return -40;
  }
  std::memcpy(ochars, *cbufptr, static_cast<size_t>(ilen));
  *cbufptr += ilen;
  return 0;
}

int getc_ushort(uint16_t* oshrt, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  uint8_t b[2];
  if (int ret = getc_bytes(b, 2, cbufptr, ebufptr)) return ret;
  *oshrt = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return 0;
}

int getc_uint(uint32_t* oint, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  uint8_t b[4];
  if (int ret = getc_bytes(b, 4, cbufptr, ebufptr)) return ret;
  *oint = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) | (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return 0;
}

// ---------------------------------------------------------------- memory writers

int putc_byte(uint8_t c, uint8_t* odata, int oalloc, int* olen) {
  // The sum is taken in 64 bits, so a large *olen cannot wrap and slip past the check.
  if (static_cast<int64_t>(*olen) + 1 > oalloc) {
    fprintf(stderr, "ERROR : putc_byte : buffer overlow : alloc = %d, request = %d\n", oalloc, *olen + 1);
    return -32;
  }
  odata[(*olen)++] = c;
  return 0;
}

// Appends all ilen bytes or none; *olen moves after the copy, so a failed call leaves the output
// as it was. ilen must not be negative, which this function does not test.
int putc_bytes(const uint8_t* idata, int ilen, uint8_t* odata, int oalloc, int* olen) {
  if (static_cast<int64_t>(*olen) + ilen > oalloc) {
    fprintf(stderr, "ERROR : putc_bytes : buffer overlow : alloc = %d, request = %lld\n", oalloc,
            static_cast<long long>(*olen) + ilen);
    return -33;
  }
  std::memcpy(odata + *olen, idata, static_cast<size_t>(ilen));
  *olen += ilen;
  return 0;
}

int putc_ushort(uint16_t s, uint8_t* odata, int oalloc, int* olen) {
  const uint8_t b[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
  return putc_bytes(b, 2, odata, oalloc, olen);
}

int putc_uint(uint32_t v, uint8_t* odata, int oalloc, int* olen) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  return putc_bytes(b, 4, odata, oalloc, olen);
}

// ---------------------------------------------------------------- file readers and writers

int read_byte(uint8_t* ochar, FILE* f) {
  if (fread(ochar, 1, 1, f) != 1) {
    fprintf(stderr, "ERROR: read_byte : fread : char_dat\n");
    return -30;
  }
  return 0;
}

int read_ushort(uint16_t* oshrt, FILE* f) {
  uint8_t b[2];
  // A short read may still have moved the file position; the output is not set in that case.
  if (fread(b, 1, 2, f) != 2) {
    fprintf(stderr, "ERROR: read_ushort : fread : shrt_dat\n");
    return -34;
  }
  *oshrt = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return 0;
}

int read_uint(uint32_t* oint, FILE* f) {
  uint8_t b[4];
  if (fread(b, 1, 4, f) != 4) {
    fprintf(stderr, "ERROR: read_uint : fread : int_dat\n");
    return -36;
  }
  *oint = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) | (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return 0;
}

int write_byte(uint8_t c, FILE* f) {
  if (fwrite(&c, 1, 1, f) != 1) {
    fprintf(stderr, "ERROR : write_byte : fwrite : idata\n");
    return -31;
  }
  return 0;
}

int write_ushort(uint16_t s, FILE* f) {
  const uint8_t b[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
  if (fwrite(b, 1, 2, f) != 2) {
    fprintf(stderr, "ERROR : write_ushort : fwrite : ishort\n");
    return -35;
  }
  return 0;
}

int write_uint(uint32_t v, FILE* f) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  if (fwrite(b, 1, 4, f) != 4) {
    fprintf(stderr, "ERROR : write_uint : fwrite : idata\n");
    return -37;
  }
  return 0;
}

// ---------------------------------------------------------------- segments

int getc_skip_marker_segment(uint16_t marker, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  // Expects the cursor just behind the marker. On success it stands on whatever follows the
  // segment; on a bad length only the two length bytes have been consumed.
  uint16_t length;
  if (int ret = getc_ushort(&length, cbufptr, ebufptr)) return ret;
  // The segment may not reach the end of the buffer: a marker must follow it.
  if (length < 2 || static_cast<int64_t>(length) - 2 >= ebufptr - *cbufptr) {
    fprintf(stderr, "ERROR : getc_skip_marker_segment : unexpected end of buffer when parsing marker %d segment of length %d\n",
            marker, length);
    return -2;
  }
  *cbufptr += length - 2;
  return 0;
}

int read_skip_marker_segment(uint16_t marker, FILE* f) {
  uint16_t length;
  if (int ret = read_ushort(&length, f)) return ret;
  // Seeking beyond the end of a file normally succeeds, so a truncated segment shows up at the
  // next read and not here, unlike in the memory form.
  if (length < 2 || fseek(f, length - 2, SEEK_CUR) != 0) {
    fprintf(stderr, "ERROR : read_skip_marker_segment : unable to advance file pointer to skip marker %d segment of length %d\n",
            marker, length);
    return -2;
  }
  return 0;
}

namespace {

bool is_table(uint16_t m) { return m == DTT_WSQ || m == DQT_WSQ || m == DHT_WSQ || m == COM_WSQ; }

// Class check shared by the memory and file readers; base is -88 (memory) or -70 (file).
int check_marker(uint16_t marker, int type, int base, const char* who) {
  // Each failure has its own offset from base, so a caller can tell the cases apart: an ANY_WSQ
  // value without the 0xFF prefix gives -91 from memory and -73 from a file. Keep the offsets in
  // step when adding a class.
  switch (type) {
    case SOI_WSQ_CLASS:
      if (marker != SOI_WSQ) {
        fprintf(stderr, "ERROR : %s : No SOI marker : {%04X}\n", who, marker);
        return base;
      }
      return 0;
    case TBLS_N_SOF:
      if (!is_table(marker) && marker != SOF_WSQ) {
        fprintf(stderr, "ERROR : %s : No SOF, Table, or comment markers : {%04X}\n", who, marker);
        return base - 1;
      }
      return 0;
    case TBLS_N_SOB:
      if (!is_table(marker) && marker != SOB_WSQ) {
        fprintf(stderr, "ERROR : %s : No SOB, Table, or comment markers : {%04X}\n", who, marker);
        return base - 2;
      }
      return 0;
    case ANY_WSQ:
      if ((marker & 0xFF00) != 0xFF00) {
        fprintf(stderr, "ERROR : %s : no marker found {%04X}\n", who, marker);
        return base - 3;
      }
      // A range test, not a list: it relies on SOI_WSQ being the lowest marker value and COM_WSQ
      // the highest.
      if (marker < SOI_WSQ || marker > COM_WSQ) {
        fprintf(stderr, "ERROR : %s : not a valid marker {%04X}\n", who, marker);
        return base - 4;
      }
      return 0;
    default:
      fprintf(stderr, "ERROR : %s : Invalid marker -> {%04X}\n", who, marker);
      return base - 5;
  }
}

}  // namespace

int getc_marker_wsq(uint16_t* omarker, int type, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  // The two bytes are consumed even when the class check fails, and *omarker is set only after it
  // passes.
  uint16_t marker;
  if (int ret = getc_ushort(&marker, cbufptr, ebufptr)) return ret;
  if (int ret = check_marker(marker, type, -88, "getc_marker_wsq")) return ret;
  *omarker = marker;
  return 0;
}

int read_marker_wsq(uint16_t* omarker, int type, FILE* f) {
  uint16_t marker;
  if (int ret = read_ushort(&marker, f)) return ret;
  if (int ret = check_marker(marker, type, -70, "read_marker_wsq")) return ret;
  *omarker = marker;
  return 0;
}

// ---------------------------------------------------------------- decimal scaling

fp scaled_to_fp(uint32_t value, int scale) {
  // Computes value / 10^scale. A value with the top bit set does not fit the signed mantissa, so
  // it is halved and the exponent raised by one, losing its lowest bit.
  fp v = value > 0x7FFFFFFFu ? fp{static_cast<int32_t>(value >> 1), 31} : fp{static_cast<int32_t>(value), 30};
  v = fp_normalize(v);
  // Normalising after each division refills the mantissa, so truncation costs only the last bits
  // of a full-width number. 44 with scale 2 becomes 4.4 and then 0.44, each rounded down. Zero has
  // no bits to refill and stops the loop.
  for (int i = 0; i < scale && v.mant != 0; ++i) v = fp_normalize(fp{v.mant / 10, v.exp});
  return v;
}

namespace {

// |v| as a positive normalised value.
fp fp_abs_norm(fp v) {
  v = fp_normalize(v);
  if (v.mant >= 0) return v;
  // INT32_MIN has no positive counterpart, and it does occur: -1.0 held as -0x40000000 with
  // exponent 0 normalises to INT32_MIN with exponent -1, and returns from here as 0x40000000 with
  // exponent 0.
  if (v.mant == INT32_MIN) return fp{0x40000000, fp_e16(v.exp + 1)};
  return fp_normalize(fp{-v.mant, v.exp});
}

// The common loop: u and E such that value = u x 2^(E - 30); multiplies by 10 while E < limit.
void scale_up(uint32_t* u, int* E, int* scale, int limit) {
  // Multiplies by 10 as 5 x 2: the 2 goes into the exponent and the 5 into the mantissa. *u must
  // enter with bit 31 or 30 set, which the callers ensure by doubling a normalised mantissa.
  while (*E < limit) {
    // Brings the highest bit to position 28, so u is below 2^29 and 5u fits in 32 bits. The
    // product again has bit 30 or 31 on top, so sh is 2 or 3 and E grows by 3 or 4 a round, ending
    // no more than 3 above limit.
    const int sh = (*u & 0x80000000u) ? 3 : (31 - __builtin_clz(*u)) - 28;
    *u >>= sh;
    *u *= 5;
    *E += sh + 1;
    ++*scale;
  }
}

}  // namespace

// Finds scale and value with |v| close to value / 10^scale, using as many digits as 16 bits hold.
// The sign is dropped, since this format has no field for it. Returns -1, with the outputs unset,
// when v is too large.
int fp_to_scaled16(fp v, uint8_t* scale, uint16_t* value) {
  v = fp_abs_norm(v);
  if (v.mant == 0) {
    *scale = 0;
    *value = 0;
    return 0;
  }
  // A normalised value lies from 2^exp up to 2^(exp + 1), so exponent 16 already means 65536 or
  // more.
  if (v.exp > 15) return -1;
  uint32_t u = static_cast<uint32_t>(v.mant) * 2u;
  int E = v.exp - 1, s = 0;
  scale_up(&u, &E, &s, 11);
  // E is now 11 to 14, and N is the scaled value with 16 fraction bits. For 1.0 the loop ends at u
  // = 2621440000, E = 12, s = 4, so N = 655360000 = 10000 x 65536, and the result is scale 4,
  // value 10000.
  uint32_t N = u >> (14 - E);
  // 429496729 is the largest number whose tenfold still fits in 32 bits; below it one more decimal
  // digit can be gained.
  if (N <= 429496729u) {
    N *= 10;
    ++s;
  }
  uint32_t out = N >> 16;
  // Rounds to nearest by the first dropped bit, except at 65535, where adding one would wrap the
  // 16-bit field to 0.
  if ((N & 0x8000u) && out < 65535) ++out;
  *scale = static_cast<uint8_t>(s);
  *value = static_cast<uint16_t>(out);
  return 0;
}

// The 32-bit form for filter taps, which keeps the sign in a field of its own. It follows
// fp_to_scaled16, but the result is truncated, not rounded.
int fp_to_scaled32(fp v, uint8_t* sign, uint8_t* scale, uint32_t* value) {
  *sign = v.mant < 0 ? 1 : 0;
  v = fp_abs_norm(v);
  if (v.mant == 0) {
    *sign = 0;
    *scale = 0;
    *value = 0;
    return 0;
  }
  if (v.exp > 31) return -1;
  uint32_t u = static_cast<uint32_t>(v.mant) * 2u;
  int E = v.exp - 1, s = 0;
  scale_up(&u, &E, &s, 27);
  // With E from 27 to 30 this leaves the integer part. For 1.0 the loop ends at u = 2000000000, E
  // = 29, s = 9, so N = 1000000000 and the pair reads 1000000000 / 10^9.
  uint32_t N = u >> (30 - E);
  if (N <= 429496729u) {
    N *= 10;
    ++s;
  }
  *scale = static_cast<uint8_t>(s);
  *value = N;
  return 0;
}

// ---------------------------------------------------------------- table segments

namespace {

// Reads the length of a segment and checks that it lies inside the buffer; *end: its end.
int segment_bounds(const uint8_t** cbufptr, const uint8_t* ebufptr, const uint8_t** end, uint16_t* length) {
  // The readers below pass *end instead of the buffer's end to the byte functions, so a field
  // cannot be taken from the segment that follows.
  if (int ret = getc_ushort(length, cbufptr, ebufptr)) return ret;
  if (*length < 2 || static_cast<int64_t>(*length) - 2 > ebufptr - *cbufptr) {
    fprintf(stderr, "ERROR : segment of length %d passes the end of the buffer\n", *length);
    return -40;
  }
  *end = *cbufptr + (*length - 2);
  return 0;
}

int length_mismatch(const char* who, int length, int expected) {
  fprintf(stderr, "ERROR : %s : segment length %d, expected %d\n", who, length, expected);
  return -98;
}

// Synthesis taps from the transmitted analysis halves: mirrored, odd distances negated.
void derive_synthesis(const fp* half, int len, fp* out) {
  // half[0] is the centre tap, and out receives 2c + 1 entries. For len 9 the centre lands at
  // out[4] and half[1], negated, at out[3] and out[5].
  const int c = len / 2;
  for (int i = 0; i <= c; ++i) {
    fp t = half[i];
    // Negating through unsigned keeps a mantissa of INT32_MIN defined; it wraps to itself.
    if (i & 1) t = fp{static_cast<int32_t>(0u - static_cast<uint32_t>(t.mant)), t.exp};
    out[c + i] = t;
    out[c - i] = t;
  }
}

}  // namespace

// Reads both analysis halves and stores the synthesis pair derived from them. dtt is written after
// the last field has been read, so a failed read leaves an earlier table intact.
int getc_transform_table(DTT_TABLE* dtt, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  const uint8_t* end;
  uint16_t length;
  if (int ret = segment_bounds(cbufptr, ebufptr, &end, &length)) return ret;
  uint8_t losz, hisz;
  if (int ret = getc_byte(&losz, cbufptr, end)) return ret;
  if (int ret = getc_byte(&hisz, cbufptr, end)) return ret;
  // Odd lengths give a filter a centre tap. The upper limits also protect the local arrays:
  // lengths 9 and 7 have halves of 5 and 4 entries, the sizes of lo and hi.
  if (!(losz & 1) || !(hisz & 1) || losz > MAX_LOFILT || hisz > MAX_HIFILT) {
    fprintf(stderr, "ERROR : getc_transform_table : filter lengths %d and %d are not odd lengths up to 9 and 7\n",
            losz, hisz);
    return -68;
  }
  const int nlo = (losz + 1) / 2, nhi = (hisz + 1) / 2;
  // Two bytes of length and two of filter sizes, then sign, scale and a 4-byte value per tap. For
  // sizes 9 and 7 this is 4 + 6 x (5 + 4) = 58.
  const int expected = 4 + 6 * (nlo + nhi);
  if (length != expected) return length_mismatch("getc_transform_table", length, expected);
  fp lo[5], hi[4];
  for (int i = 0; i < nlo + nhi; ++i) {
    uint8_t sign, scale;
    uint32_t value;
    int ret = getc_byte(&sign, cbufptr, end);
    if (!ret) ret = getc_byte(&scale, cbufptr, end);
    if (!ret) ret = getc_uint(&value, cbufptr, end);
    if (ret) return ret;
    fp t = scaled_to_fp(value, scale);
    if (sign) t.mant = static_cast<int32_t>(0u - static_cast<uint32_t>(t.mant));
    if (i < nlo) lo[i] = t;
    else hi[i - nlo] = t;
  }
  // The filters change places: synthesis lowpass comes from the analysis highpass taps and
  // synthesis highpass from the lowpass taps. The two sizes below must be swapped with them.
  derive_synthesis(hi, hisz, dtt->lofilt);
  derive_synthesis(lo, losz, dtt->hifilt);
  dtt->losz = hisz;
  dtt->hisz = losz;
  dtt->lodef = dtt->hidef = 1;
  return 0;
}

int getc_quantization_table(DQT_TABLE* dqt, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  const uint8_t* end;
  uint16_t length;
  if (int ret = segment_bounds(cbufptr, ebufptr, &end, &length)) return ret;
  // 389 is 2 for the length, 3 for the bin centre and 6 for each of 64 subbands, so the loop below
  // matches it with MAX_SUBBANDS at 64.
  if (length != 389) return length_mismatch("getc_quantization_table", length, 389);
  uint8_t scale;
  uint16_t value;
  if (int ret = getc_byte(&scale, cbufptr, end)) return ret;
  if (int ret = getc_ushort(&value, cbufptr, end)) return ret;
  dqt->bin_center = scaled_to_fp(value, scale);
  for (int k = 0; k < MAX_SUBBANDS; ++k) {
    uint8_t qs, zs;
    uint16_t qv, zv;
    int ret = getc_byte(&qs, cbufptr, end);
    if (!ret) ret = getc_ushort(&qv, cbufptr, end);
    if (!ret) ret = getc_byte(&zs, cbufptr, end);
    if (!ret) ret = getc_ushort(&zv, cbufptr, end);
    if (ret) return ret;
    dqt->q_bin[k] = scaled_to_fp(qv, qs);
    dqt->z_bin[k] = scaled_to_fp(zv, zs);
  }
  // Set last, once all the bins are in place.
  dqt->dqt_def = 1;
  return 0;
}

int getc_frame_header_wsq(FRM_HEADER_WSQ* hdr, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  const uint8_t* end;
  uint16_t length;
  if (int ret = segment_bounds(cbufptr, ebufptr, &end, &length)) return ret;
  // The fields add up to 2 + 1 + 1 + 2 + 2 + 3 + 3 + 1 + 2 = 17. Height precedes width, and
  // putc_frame_header_wsq writes the same order.
  if (length != 17) return length_mismatch("getc_frame_header_wsq", length, 17);
  uint8_t ms, rs;
  uint16_t mv, rv;
  int ret = getc_byte(&hdr->black, cbufptr, end);
  if (!ret) ret = getc_byte(&hdr->white, cbufptr, end);
  if (!ret) ret = getc_ushort(&hdr->height, cbufptr, end);
  if (!ret) ret = getc_ushort(&hdr->width, cbufptr, end);
  if (!ret) ret = getc_byte(&ms, cbufptr, end);
  if (!ret) ret = getc_ushort(&mv, cbufptr, end);
  if (!ret) ret = getc_byte(&rs, cbufptr, end);
  if (!ret) ret = getc_ushort(&rv, cbufptr, end);
  if (!ret) ret = getc_byte(&hdr->wsq_encoder, cbufptr, end);
  if (!ret) ret = getc_ushort(&hdr->software, cbufptr, end);
  if (ret) return ret;
  // The scale byte precedes its value in the stream, but scaled_to_fp takes the value first.
  hdr->m_shift = scaled_to_fp(mv, ms);
  hdr->r_scale = scaled_to_fp(rv, rs);
  return 0;
}

int getc_block_header(uint8_t* huff_table, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  const uint8_t* end;
  uint16_t length;
  if (int ret = segment_bounds(cbufptr, ebufptr, &end, &length)) return ret;
  if (length != 3) return length_mismatch("getc_block_header", length, 3);
  return getc_byte(huff_table, cbufptr, end);
}

// Returns a new string that the caller frees. The segment carries no terminator, so one is added;
// a comment of length 0 gives an empty string.
int getc_comment(char** ocomment, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  const uint8_t* end;
  uint16_t length;
  if (int ret = segment_bounds(cbufptr, ebufptr, &end, &length)) return ret;
  const int cs = length - 2;
  char* c = static_cast<char*>(std::malloc(static_cast<size_t>(cs) + 1));
  if (!c) {
    fprintf(stderr, "ERROR : getc_comment : malloc : comment\n");
    return -2;
  }
  std::memcpy(c, *cbufptr, static_cast<size_t>(cs));
  c[cs] = '\0';
  *cbufptr += cs;
  *ocomment = c;
  return 0;
}

int putc_comment(uint16_t marker, const char* comment, int cs, uint8_t* odata, int oalloc, int* olen) {
  // The length field counts itself, so 65533 + 2 = 65535 is the most it can express.
  if (cs < 0 || cs > 65533) {
    fprintf(stderr, "ERROR : putc_comment : comment of %d bytes does not fit a segment\n", cs);
    return -2;
  }
  int ret = putc_ushort(marker, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(cs + 2), odata, oalloc, olen);
  if (!ret) ret = putc_bytes(reinterpret_cast<const uint8_t*>(comment), cs, odata, oalloc, olen);
  return ret;
}

int getc_table_wsq(uint16_t marker, DTT_TABLE* dtt, DQT_TABLE* dqt, DHT_TABLE* dht, const uint8_t** cbufptr,
                   const uint8_t* ebufptr) {
  switch (marker) {
    case DTT_WSQ:
      return getc_transform_table(dtt, cbufptr, ebufptr);
    case DQT_WSQ:
      return getc_quantization_table(dqt, cbufptr, ebufptr);
    case DHT_WSQ:
      return getc_huffman_table_wsq(dht, cbufptr, ebufptr);
    case COM_WSQ: {
      char* c = nullptr;
      // A comment is parsed to move the cursor past it and then discarded. c stays null when
      // parsing fails, which free accepts.
      const int ret = getc_comment(&c, cbufptr, ebufptr);
      std::free(c);
      return ret;
    }
    default:
      fprintf(stderr, "ERROR: getc_table_wsq : Invalid table defined -> {%u}\n", marker);
      return -93;
  }
}

// ---------------------------------------------------------------- file forms of the segments

namespace {

// The whole segment body of a file into memory, then the memory reader.
int read_segment(FILE* f, uint8_t** obuf, int* olen) {
  uint16_t length;
  if (int ret = read_ushort(&length, f)) return ret;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(length));
  if (!buf) return -2;
  buf[0] = static_cast<uint8_t>(length >> 8);
  buf[1] = static_cast<uint8_t>(length);
  if (length < 2 || fread(buf + 2, 1, length - 2u, f) != length - 2u) {
    std::free(buf);
    fprintf(stderr, "ERROR: read_segment : fread : segment of length %d\n", length);
    return -30;
  }
  *obuf = buf;
  *olen = length;
  return 0;
}

template <typename F>
int via_memory(FILE* f, F reader) {
  // The buffer starts with the two length bytes put back in front of the body, so the memory
  // readers see a segment just as they would in a full image and repeat their own checks. It is
  // freed on return, so a reader must copy what it keeps, as getc_comment does.
  uint8_t* buf;
  int len;
  if (int ret = read_segment(f, &buf, &len)) return ret;
  const uint8_t* p = buf;
  const int ret = reader(&p, buf + len);
  std::free(buf);
  return ret;
}

}  // namespace

int read_transform_table(DTT_TABLE* dtt, FILE* f) {
  return via_memory(f, [&](const uint8_t** p, const uint8_t* e) { return getc_transform_table(dtt, p, e); });
}
int read_quantization_table(DQT_TABLE* dqt, FILE* f) {
  return via_memory(f, [&](const uint8_t** p, const uint8_t* e) { return getc_quantization_table(dqt, p, e); });
}
int read_huffman_table_wsq(DHT_TABLE* dht, FILE* f) {
  return via_memory(f, [&](const uint8_t** p, const uint8_t* e) { return getc_huffman_table_wsq(dht, p, e); });
}
int read_frame_header_wsq(FRM_HEADER_WSQ* hdr, FILE* f) {
  return via_memory(f, [&](const uint8_t** p, const uint8_t* e) { return getc_frame_header_wsq(hdr, p, e); });
}
int read_block_header(uint8_t* huff_table, FILE* f) {
  return via_memory(f, [&](const uint8_t** p, const uint8_t* e) { return getc_block_header(huff_table, p, e); });
}
// The string is a separate allocation that outlives the temporary buffer; the caller frees it.
int read_comment(char** ocomment, FILE* f) {
  return via_memory(f, [&](const uint8_t** p, const uint8_t* e) { return getc_comment(ocomment, p, e); });
}

int read_table_wsq(uint16_t marker, DTT_TABLE* dtt, DQT_TABLE* dqt, DHT_TABLE* dht, FILE* f) {
  // Must accept the same markers as getc_table_wsq, with the marker itself already consumed by the
  // caller.
  switch (marker) {
    case DTT_WSQ:
      return read_transform_table(dtt, f);
    case DQT_WSQ:
      return read_quantization_table(dqt, f);
    case DHT_WSQ:
      return read_huffman_table_wsq(dht, f);
    case COM_WSQ: {
      char* c = nullptr;
      const int ret = read_comment(&c, f);
      std::free(c);
      return ret;
    }
    default:
      fprintf(stderr, "ERROR: getc_table_wsq : Invalid table defined -> {%u}\n", marker);
      return -93;
  }
}

int write_comment(uint16_t marker, const char* comment, int cs, FILE* f) {
  if (cs < 0 || cs > 65533) {
    fprintf(stderr, "ERROR : write_comment : comment of %d bytes does not fit a segment\n", cs);
    return -2;
  }
  int ret = write_ushort(marker, f);
  if (!ret) ret = write_ushort(static_cast<uint16_t>(cs + 2), f);
  // An empty comment skips fwrite, so comment is not touched when cs is 0. If this write fails,
  // marker and length are already in the file.
  if (!ret && cs > 0 && fwrite(comment, 1, static_cast<size_t>(cs), f) != static_cast<size_t>(cs)) {
    fprintf(stderr, "ERROR : write_comment : fwrite : comment\n");
    ret = -3;
  }
  return ret;
}

// Returns the size in bytes, or a negative error code, so callers must test the sign before using
// the result as a size.
long filesize(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "ERROR : filesize : fopen : %s\n", path);
    return -2;
  }
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    fprintf(stderr, "ERROR : filesize : fseek : %s\n", path);
    return -3;
  }
  const long n = ftell(f);
  fclose(f);
  if (n < 0) {
    fprintf(stderr, "ERROR : filesize : ftell : %s\n", path);
    return -4;
  }
  return n;
}

int read_ascii_file(const char* path, char** ostr) {
  const long n = filesize(path);
  if (n < 0) {
    fprintf(stderr, "ERROR : read_ascii_file : fopen : %s\n", path);
    return -3;
  }
  // The extra zeroed byte terminates the string. The caller frees it.
  char* s = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1));
  if (!s) {
    fprintf(stderr, "ERROR : read_ascii_file : calloc : string\n");
    return -2;
  }
  FILE* f = fopen(path, "rb");
  if (!f) {
    std::free(s);
    fprintf(stderr, "ERROR : read_ascii_file : fopen : %s\n", path);
    return -3;
  }
  const size_t got = fread(s, 1, static_cast<size_t>(n), f);
  fclose(f);
  // The file is opened a second time after it was measured. If it shrank in between, the read
  // falls short and fails; if it grew, the added bytes are left out.
  if (got != static_cast<size_t>(n)) {
    std::free(s);
    fprintf(stderr, "ERROR : read_ascii_file : fread : %s\n", path);
    return -4;
  }
  *ostr = s;
  return 0;
}

// ---------------------------------------------------------------- table writers

int putc_transform_table(const fp* lofilt, int losz, const fp* hifilt, int hisz, uint8_t* odata, int oalloc,
                         int* olen) {
  const int nlo = (losz + 1) / 2, nhi = (hisz + 1) / 2;
  int ret = putc_ushort(DTT_WSQ, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(4 + 6 * (nlo + nhi)), odata, oalloc, olen);
  if (!ret) ret = putc_byte(static_cast<uint8_t>(losz), odata, oalloc, olen);
  if (!ret) ret = putc_byte(static_cast<uint8_t>(hisz), odata, oalloc, olen);
  for (int i = 0; !ret && i < nlo + nhi; ++i) {
    const bool low = i < nlo;
    // Writes from the centre tap outwards and leaves out the mirrored half, which the reader
    // rebuilds. For losz 9 these are entries 4 to 8, so the filters passed in must be symmetric
    // for the file to describe them fully.
    const fp t = low ? lofilt[losz / 2 + i] : hifilt[hisz / 2 + (i - nlo)];
    uint8_t sign, scale;
    uint32_t value;
    // Fails for a magnitude of 2^32 or more. The header and earlier taps are already in odata by
    // then, so the caller has to drop the partial segment.
    if (fp_to_scaled32(t, &sign, &scale, &value)) {
      fprintf(stderr, "ERROR : putc_transform_table : %s coefficient cannot be scaled\n", low ? "lopass" : "hipass");
      return low ? -82 : -83;
    }
    ret = putc_byte(sign, odata, oalloc, olen);
    if (!ret) ret = putc_byte(scale, odata, oalloc, olen);
    if (!ret) ret = putc_uint(value, odata, oalloc, olen);
  }
  return ret;
}

int putc_quantization_table(const QUANT_VALS* qv, uint8_t* odata, int oalloc, int* olen) {
  int ret = putc_ushort(DQT_WSQ, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(389, odata, oalloc, olen);
  // Scale 2 and value 44 make a bin centre of 0.44, which getc_quantization_table reads back into
  // bin_center.
  if (!ret) ret = putc_byte(2, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(44, odata, oalloc, olen);
  for (int k = 0; !ret && k < MAX_SUBBANDS; ++k) {
    uint8_t qs = 0, zs = 0;
    uint16_t qvv = 0, zv = 0;
    // Subbands beyond NUM_SUBBANDS, and those with a zero bin width, are written as four zero
    // fields to keep the segment at its fixed 389 bytes. In the second case zero_bin_width is not
    // consulted. A width of 1.0 goes out as scale 4, value 10000.
    if (k < NUM_SUBBANDS && qv->bin_width[k].mant != 0) {
      if (fp_to_scaled16(qv->bin_width[k], &qs, &qvv)) {
        fprintf(stderr, "ERROR : putc_quantization_table : %s[%d] to high at %f\n", "Q", k, -1.0);
        return -86;
      }
      if (fp_to_scaled16(qv->zero_bin_width[k], &zs, &zv)) {
        fprintf(stderr, "ERROR : putc_quantization_table : %s[%d] to high at %f\n", "Z", k, -1.0);
        return -87;
      }
    }
    ret = putc_byte(qs, odata, oalloc, olen);
    if (!ret) ret = putc_ushort(qvv, odata, oalloc, olen);
    if (!ret) ret = putc_byte(zs, odata, oalloc, olen);
    if (!ret) ret = putc_ushort(zv, odata, oalloc, olen);
  }
  return ret;
}

int putc_frame_header_wsq(int width, int height, fp m_shift, fp r_scale, uint8_t* odata, int oalloc, int* olen) {
  uint8_t ms = 0, rs = 0;
  uint16_t mv = 0, rv = 0;
  // A value of 65536 or more is written as scale 0 and value 0.
  if (fp_to_scaled16(m_shift, &ms, &mv)) ms = 0, mv = 0;
  if (fp_to_scaled16(r_scale, &rs, &rv)) rs = 0, rv = 0;
  int ret = putc_ushort(SOF_WSQ, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(17, odata, oalloc, olen);
  if (!ret) ret = putc_byte(0, odata, oalloc, olen);
  if (!ret) ret = putc_byte(255, odata, oalloc, olen);
  // Both sizes are cut to 16 bits without a check, so the caller must keep them within 65535.
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(height), odata, oalloc, olen);
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(width), odata, oalloc, olen);
  if (!ret) ret = putc_byte(ms, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(mv, odata, oalloc, olen);
  if (!ret) ret = putc_byte(rs, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(rv, odata, oalloc, olen);
  if (!ret) ret = putc_byte(2, odata, oalloc, olen);
  if (!ret) ret = putc_ushort(WSQ_SOFTWARE_NUMBER, odata, oalloc, olen);
  return ret;
}

int putc_block_header(int table, uint8_t* odata, int oalloc, int* olen) {
  int ret = putc_ushort(SOB_WSQ, odata, oalloc, olen);
  // The length is its own two bytes plus the table number. Coded data follow directly and are not
  // counted in it.
  if (!ret) ret = putc_ushort(3, odata, oalloc, olen);
  if (!ret) ret = putc_byte(static_cast<uint8_t>(table), odata, oalloc, olen);
  return ret;
}

}  // namespace wsq
