// The WSQ encoder: pixels to a stream of SOI, comments, DTT, DQT, SOF, two Huffman tables
// and three blocks, EOI.
#include <cmath>
#include <cstdlib>

#include "engine/identification/wsq/wsq.h"
#include "engine/identification/wsq/wsq_fet.h"

namespace wsq {

namespace {

// Frees everything the encode holds on every exit path.
struct EncodeBuffers {
  fp* plane = nullptr;
  int16_t* qdata = nullptr;
  uint8_t* out = nullptr;
  uint8_t* huff = nullptr;
  HUFFCODE* table = nullptr;
  uint8_t* bits = nullptr;
  uint8_t* values = nullptr;
  ~EncodeBuffers() {
    std::free(plane);
    std::free(qdata);
    std::free(out);
    std::free(huff);
    release_table();
  }
  // Runs after each table's blocks and again from the destructor. Resetting the pointers to null
  // makes the repeat call free nothing and gives the next gen_hufftable_wsq empty slots to fill.
  void release_table() {
    std::free(table);
    std::free(bits);
    std::free(values);
    table = nullptr;
    bits = values = nullptr;
  }
};

// Runs before the encoder allocates or writes anything, so a refused call leaves *odata and *olen
// as they were.
int check_arguments(uint8_t** odata, int* olen, const uint8_t* idata, int width, int height, int depth,
                    float r_bitrate) {
  if (!odata || !olen || !idata) {
    fprintf(stderr, "ERROR : wsq_encode_mem : null argument\n");
    return -60;
  }
  if (depth != 8) {
    fprintf(stderr, "ERROR : wsq_encode_mem : depth %d is not 8\n", depth);
    return -64;
  }
  if (width < MIN_SIDE || height < MIN_SIDE || width > MAX_SIDE || height > MAX_SIDE) {
    fprintf(stderr, "ERROR : wsq_encode_mem : image of %d x %d pixels: each side must be %d to %d\n", width, height,
            MIN_SIDE, MAX_SIDE);
    return -61;
  }
  // The product is formed in 64 bits so that it cannot overflow before the comparison; the encoder
  // later computes the same product as an int.
  if (static_cast<int64_t>(width) * height > MAX_PIXELS) {
    fprintf(stderr, "ERROR : wsq_encode_mem : %lld pixels above %lld\n",
            static_cast<long long>(width) * height, static_cast<long long>(MAX_PIXELS));
    return -62;
  }
  // The rate is later stored as a 16-bit count of 1/256 steps, so its rounded value has to stay
  // below 65536. NaN and infinity are refused because converting them to an integer is undefined.
  if (!std::isfinite(r_bitrate) || !(r_bitrate > 0.0f) ||
      static_cast<double>(r_bitrate) * 256.0 + 0.5 >= 65536.0) {
    fprintf(stderr, "ERROR : wsq_encode_mem : bit rate %f is not a positive rate below 256\n",
            static_cast<double>(r_bitrate));
    return -63;
  }
  return 0;
}

}  // namespace

// On success the caller owns *odata and releases it with free; on failure neither output is
// written. The trees and quant_vals live outside this function and carry results from step to
// step, so nothing else may change them while it runs.
int wsq_encode_mem_locked(uint8_t** odata, int* olen, const uint8_t* idata, int width, int height, int depth,
                          int ppi, const char* comment_text, float r_bitrate) {
  if (int ret = check_arguments(odata, olen, idata, width, height, depth, r_bitrate)) return ret;
  const int n = width * height;
  EncodeBuffers b;
  b.plane = static_cast<fp*>(std::malloc(static_cast<size_t>(n) * sizeof(fp)));
  if (!b.plane) {
    fprintf(stderr, "ERROR : wsq_encode_1 : MALLOC : fdata\n");
    return -10;
  }
  fp m_shift, r_scale;
  if (int ret = conv_img_2_flt(b.plane, &m_shift, &r_scale, idata, n)) return ret;
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, width, height);
  if (int ret = wsq_decompose(b.plane, width, height, w_tree, W_TREE_LEN, hifilt_enc, 7, lofilt_enc, 9)) return ret;
  // Rounds to the nearest 1/256: a rate of 0.75 gives 192.5, stored as 192, and 2.25 gives 576.5,
  // stored as 576.
  quant_vals.rate = static_cast<uint16_t>(static_cast<double>(r_bitrate) * 256.0 + 0.5);
  variance(&quant_vals, q_tree, Q_TREE_LEN, b.plane, width, height);
  int qsize = 0;
  if (int ret = quantize(&b.qdata, &qsize, &quant_vals, q_tree, Q_TREE_LEN, b.plane, width, height)) return ret;
  // Only the quantized values are needed from here on, so the plane goes before the two output
  // buffers are allocated. The null keeps the destructor from freeing it twice.
  std::free(b.plane);
  b.plane = nullptr;
  int sizes[3];
  quant_block_sizes(&sizes[0], &sizes[1], &sizes[2], &quant_vals, w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN);
  // The loop below advances through qdata by these three sizes, so a sum other than qsize would
  // make it read past the values or leave some uncoded.
  if (sizes[0] + sizes[1] + sizes[2] != qsize) {
    fprintf(stderr, "ERROR : wsq_encode_1 : problem w/quantization block sizes\n");
    return -11;
  }
  // The stream gets n bytes, as many as the raw 8-bit image, and each writer below is handed that
  // limit together with the running length.
  b.out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
  if (!b.out) {
    fprintf(stderr, "ERROR : wsq_encode_1 : MALLOC : wsq_data\n");
    return -12;
  }
  int len = 0;
  int ret = putc_ushort(SOI_WSQ, b.out, n, &len);
  if (!ret) ret = putc_nistcom_wsq(comment_text, width, height, depth, ppi, 1, r_bitrate, b.out, n, &len);
  if (!ret) ret = putc_transform_table(lofilt_enc, 9, hifilt_enc, 7, b.out, n, &len);
  if (!ret) ret = putc_quantization_table(&quant_vals, b.out, n, &len);
  if (!ret) ret = putc_frame_header_wsq(width, height, m_shift, r_scale, b.out, n, &len);
  if (ret) return ret;
  b.huff = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
  if (!b.huff) {
    fprintf(stderr, "ERROR : wsq_encode_1 : MALLOC : huff_buf\n");
    return -13;
  }
  // Block 1 with table 0; blocks 2 and 3 share table 1.
  const int16_t* at = b.qdata;
  for (int table = 0; table < 2; ++table) {
    const int* block_sizes = table == 0 ? &sizes[0] : &sizes[1];
    const int nblocks = table == 0 ? 1 : 2;
    // Covers all blocks of this table in one go, so it has to run before the inner loop moves the
    // read position.
    if ((ret = gen_hufftable_wsq(&b.table, &b.bits, &b.values, at, block_sizes, nblocks))) return ret;
    if ((ret = putc_huffman_table(DHT_WSQ, static_cast<uint8_t>(table), b.bits, b.values, b.out, n, &len))) return ret;
    for (int k = 0; k < nblocks; ++k) {
      int hsize = 0;
      if ((ret = compress_block(b.huff, &hsize, n, at, block_sizes[k], MAX_HUFFCOEFF, MAX_HUFFZRUN, b.table)))
        return ret;
      if ((ret = putc_block_header(table, b.out, n, &len))) return ret;
      if ((ret = putc_bytes(b.huff, hsize, b.out, n, &len))) return ret;
      // Moves past the block just coded; after the last pass of the outer loop all qsize values
      // have been consumed.
      at += block_sizes[k];
    }
    b.release_table();
  }
  if ((ret = putc_ushort(EOI_WSQ, b.out, n, &len))) return ret;
  *odata = b.out;
  *olen = len;
  // Ownership has passed to the caller, so the destructor must no longer see this buffer.
  b.out = nullptr;
  return 0;
}

}  // namespace wsq
