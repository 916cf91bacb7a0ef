// The WSQ decoder: tables in any order before and between blocks, the frame header, three
// (or more) Huffman-coded blocks, dequantisation, synthesis and pixels.
#include <cstdlib>
#include <cstring>

#include "engine/identification/wsq/wsq.h"
#include "engine/identification/wsq/wsq_fet.h"

namespace wsq {

namespace {

// SOB and EOI are left out because the block loop handles them itself; a marker that is none of
// these ends the decode with -93.
bool is_table_marker(uint16_t m) { return m == DTT_WSQ || m == DQT_WSQ || m == DHT_WSQ || m == COM_WSQ; }

struct DecodeTable {
  int maxcode[MAX_HUFFBITS + 1];
  int mincode[MAX_HUFFBITS + 1];
  int valptr[MAX_HUFFBITS + 1];
  int num_values;
};

// Works from the code-length counts alone: sizes, then codes, then the per-length arrays, each
// step using the result of the one before. The symbol values stay in the DHT_TABLE and reach
// decode_block separately. The HUFFCODE array is scratch and is freed once the arrays are filled.
int build_decode_table(const DHT_TABLE& t, DecodeTable* d) {
  HUFFCODE* sizes = nullptr;
  int last = 0;
  if (int ret = build_huffsizes(&sizes, &last, t.huffbits, MAX_HUFFCOUNTS_WSQ)) return ret;
  build_huffcodes(sizes);
  gen_decode_table(sizes, d->maxcode, d->mincode, d->valptr, t.huffbits);
  std::free(sizes);
  d->num_values = last;
  return 0;
}

int too_many(int64_t capacity) {
  fprintf(stderr, "ERROR : huffman_decode_data_mem : coded values pass the %lld coefficients of the image\n",
          static_cast<long long>(capacity));
  return -66;
}

// One block's coded data into ip from *at; returns the marker that ended it.
int decode_block(int16_t* ip, int64_t capacity, int64_t* at, const DecodeTable& d, const uint8_t* huffvalues,
                 const uint8_t** cbufptr, const uint8_t* ebufptr, uint16_t* omarker) {
  // These two carry unused bits from one read to the next, so both readers below must share them.
  // Starting at zero makes each block begin on a fresh byte.
  int bit_count = 0;
  uint8_t code = 0;
  while (true) {
    uint16_t marker = 0;
    int sym;
    if (int ret = decode_data_mem(&sym, d.mincode, d.maxcode, d.valptr, huffvalues, d.num_values, cbufptr, ebufptr,
                                  &bit_count, &code, &marker))
      return ret;
    // -1 is not a symbol: the coded data has ended at a marker, which goes back to the caller in
    // place of a fresh marker read.
    if (sym == -1) {
      *omarker = marker;
      return 0;
    }
    uint16_t extra = 0;
    int64_t run = 0;
    int value = 0;
    bool is_value = false;
    // Symbols 1 to 100 are zero runs of that length, so symbol 5 moves *at on by 5.
    if (sym >= 1 && sym <= 100) {
      run = sym;
    } else if (sym >= 101 && sym <= 106) {
      // These symbols are escapes followed by raw bits: 101 and 102 a positive and a negative
      // 8-bit magnitude, 103 and 104 the same in 16 bits, 105 and 106 a zero run in 8 or 16 bits.
      // Symbol 102 followed by 200 gives -200.
      const int nbits = (sym == 101 || sym == 102 || sym == 105) ? 8 : 16;
      if (int ret = getc_nextbits_wsq(&extra, &marker, cbufptr, ebufptr, &bit_count, &code, nbits)) return ret;
      if (sym == 105 || sym == 106) {
        run = extra;
      } else {
        // Values beyond 16 signed bits are clamped.
        const int mag = extra > 32767 ? 32767 : extra;
        value = (sym == 101 || sym == 103) ? mag : -mag;
        is_value = true;
      }
    } else if (sym >= 107 && sym <= 254) {
      // Small values are held in the symbol itself, offset by 180: 107 is -73, 180 is 0 and 254 is
      // 74.
      value = sym - 180;
      is_value = true;
    } else {
      fprintf(stderr, "ERROR: huffman_decode_data_mem : Invalid code %d (%x).\n", sym, sym);
      return -52;
    }
    if (is_value) {
      if (*at >= capacity) return too_many(capacity);
      ip[(*at)++] = static_cast<int16_t>(value);
    } else {
      // *at never passes capacity, so the subtraction cannot go negative. With capacity 9409 and
      // *at 9400, a run of 9 just fits and a run of 10 is refused.
      if (run > capacity - *at) return too_many(capacity);
      *at += run;  // the buffer is zeroed
    }
  }
}

}  // namespace

// Reads tables up to the first block, then blocks and further tables until EOI. The position runs
// on across blocks, so their values form one sequence in ip. ip must arrive zeroed, and *count is
// set only on success.
int huffman_decode_data_mem(int16_t* ip, int64_t capacity, int64_t* count, DTT_TABLE* dtt, DQT_TABLE* dqt,
                            DHT_TABLE* dht, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  uint16_t marker;
  if (int ret = getc_marker_wsq(&marker, TBLS_N_SOB, cbufptr, ebufptr)) return ret;
  while (marker != SOB_WSQ) {
    if (int ret = getc_table_wsq(marker, dtt, dqt, dht, cbufptr, ebufptr)) return ret;
    if (int ret = getc_marker_wsq(&marker, TBLS_N_SOB, cbufptr, ebufptr)) return ret;
  }
  int64_t at = 0;
  while (marker != EOI_WSQ) {
    if (marker == SOB_WSQ) {
      uint8_t table;
      if (int ret = getc_block_header(&table, cbufptr, ebufptr)) return ret;
      // The id comes from the stream, so its range is tested before it indexes dht.
      if (table >= MAX_DHT_TABLES || !dht[table].tabdef) {
        fprintf(stderr, "ERROR : huffman_decode_data_mem : huffman table {%d} undefined.\n", table);
        return -51;
      }
      // Built afresh for each block, since a DHT segment between blocks may redefine the same
      // table id.
      DecodeTable d;
      if (int ret = build_decode_table(dht[table], &d)) return ret;
      // decode_block leaves the next marker in marker, so this branch loops without reading one;
      // the table branch has to read its own.
      if (int ret = decode_block(ip, capacity, &at, d, dht[table].huffvalues, cbufptr, ebufptr, &marker)) return ret;
      continue;
    }
    if (is_table_marker(marker)) {
      if (int ret = getc_table_wsq(marker, dtt, dqt, dht, cbufptr, ebufptr)) return ret;
      if (int ret = getc_marker_wsq(&marker, ANY_WSQ, cbufptr, ebufptr)) return ret;
      continue;
    }
    fprintf(stderr, "ERROR : huffman_decode_data_mem : Invalid marker -> {%04X}\n", marker);
    return -93;
  }
  *count = at;
  return 0;
}

// Outputs are written only after the last step that can fail, so an error leaves them untouched.
// On success the caller owns *odata, one byte per pixel.
int wsq_decode_mem_locked(uint8_t** odata, int* ow, int* oh, int* od, int* oppi, int* lossyflag,
                          const uint8_t* idata, int ilen) {
  if (!odata || !ow || !oh || !od || !oppi || !lossyflag || !idata) {
    fprintf(stderr, "ERROR : wsq_decode_mem : null argument\n");
    return -60;
  }
  if (ilen < 0) {
    fprintf(stderr, "ERROR : wsq_decode_mem : negative stream length\n");
    return -40;
  }
  // The destructor releases the decoder resources on every return from here on, early errors
  // included.
  struct Release {
    ~Release() { free_wsq_decoder_resources(); }
  } release;
  init_wsq_decoder_resources();
  const uint8_t* p = idata;
  const uint8_t* e = idata + ilen;
  uint16_t marker;
  if (int ret = getc_marker_wsq(&marker, SOI_WSQ_CLASS, &p, e)) return ret;
  if (int ret = getc_marker_wsq(&marker, TBLS_N_SOF, &p, e)) return ret;
  while (marker != SOF_WSQ) {
    if (int ret = getc_table_wsq(marker, &dtt_table, &dqt_table, dht_table, &p, e)) return ret;
    if (int ret = getc_marker_wsq(&marker, TBLS_N_SOF, &p, e)) return ret;
  }
  if (int ret = getc_frame_header_wsq(&frm_header_wsq, &p, e)) return ret;
  const int width = frm_header_wsq.width, height = frm_header_wsq.height;
  // The buffer sizes below rest on these bounds: at most 32767 x 32767 = 1,073,676,289
  // coefficients.
  if (width < MIN_SIDE || height < MIN_SIDE || width > MAX_SIDE || height > MAX_SIDE) {
    fprintf(stderr, "ERROR : wsq_decode_mem : frame of %d x %d pixels: each side must be %d to %d\n", width, height,
            MIN_SIDE, MAX_SIDE);
    return -67;
  }
  int ppi = -1;
  // Searches the stream from its start rather than from p, so the decoding position does not move.
  if (int ret = getc_ppi_wsq(&ppi, idata, ilen)) return ret;
  // Must come before coded_value_count and unquantize, which both read q_tree for this frame size.
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, width, height);
  const int64_t n = static_cast<int64_t>(width) * height;
  // calloc matters: decode_block steps over zero runs without writing them.
  int16_t* qdata = static_cast<int16_t*>(std::calloc(static_cast<size_t>(n), sizeof(int16_t)));
  if (!qdata) {
    fprintf(stderr, "ERROR: wsq_decode_mem : malloc : qdata1\n");
    return -20;
  }
  int64_t count = 0;
  int ret = huffman_decode_data_mem(qdata, n, &count, &dtt_table, &dqt_table, dht_table, &p, e);
  // Tested only after the last block, because a DQT segment may also arrive between blocks. The
  // limit is tighter than n when some subbands have no bin width.
  if (!ret && dqt_table.dqt_def && count > coded_value_count(&dqt_table, q_tree)) {
    fprintf(stderr, "ERROR : wsq_decode_mem : %lld coded values, the coded subbands hold %lld\n",
            static_cast<long long>(count), static_cast<long long>(coded_value_count(&dqt_table, q_tree)));
    ret = -66;
  }
  fp* plane = nullptr;
  if (!ret) ret = unquantize(&plane, &dqt_table, q_tree, Q_TREE_LEN, qdata, count, width, height);
  // Freed before ret is tested, so success and failure both release it.
  std::free(qdata);
  if (ret) return ret;
  if ((ret = wsq_reconstruct(plane, width, height, w_tree, W_TREE_LEN, &dtt_table))) {
    std::free(plane);
    return ret;
  }
  uint8_t* cdata = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
  if (!cdata) {
    std::free(plane);
    fprintf(stderr, "ERROR: wsq_decode_mem : malloc : cdata\n");
    return -21;
  }
  // The shift and scale come from the frame header, so the pixels return to the range the encoder
  // recorded.
  conv_img_2_uchar(cdata, plane, width, height, frm_header_wsq.m_shift, frm_header_wsq.r_scale);
  std::free(plane);
  *odata = cdata;
  *ow = width;
  *oh = height;
  *od = 8;
  *oppi = ppi;
  *lossyflag = 1;
  return 0;
}

}  // namespace wsq
