// The WSQ fingerprint image codec: trees, transform, quantiser, stream I/O, Huffman coding,
// NISTCOM comments, encoder and decoder. Internal to the engine; the exported entry points
// are in wsq_api.h.
//
// Failures return 0 or a negative code after an "ERROR : " message on the error stream.
// Codes of our own, beside those of the codec's tables:
//   -60 a null argument                 -61 a side below 97 or above 32767 (encoder)
//   -62 more than 8,421,504 pixels      -63 a bit rate not finite, not positive or too large
//   -64 a depth other than 8            -65 a block's coded data would pass the Huffman buffer
//   -66 coded values beyond the coded subbands
//   -67 a frame width or height of 0, below 97, or 32768 and above
//   -68 filter lengths other than odd up to 9 (low-pass) and 7 (high-pass)
//   -69 a Huffman table id of 8 or more, or counts that form no prefix code
//   -98 a table segment whose length disagrees with its contents
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "engine/identification/wsq/wsq_fp.h"

namespace wsq {

// Debug level of the codec: trees are printed at 2 and above.
extern int debug;

constexpr int W_TREE_LEN = 20;
constexpr int Q_TREE_LEN = 64;
constexpr int NUM_SUBBANDS = 60;
constexpr int MAX_SUBBANDS = 64;
constexpr int MIN_SIDE = 97;
constexpr int MAX_SIDE = 32767;
constexpr int64_t MAX_PIXELS = 8421504;  // n x 255 stays below 2^31
constexpr int MAX_HUFFBITS = 16;
constexpr int MAX_HUFFCOUNTS_WSQ = 256;
constexpr int MAX_HUFFCOEFF = 74;
constexpr int MAX_HUFFZRUN = 100;
constexpr int MAX_DHT_TABLES = 8;
constexpr int MAX_LOFILT = 9;
constexpr int MAX_HIFILT = 7;

// Markers.
constexpr uint16_t SOI_WSQ = 0xFFA0, EOI_WSQ = 0xFFA1, SOF_WSQ = 0xFFA2, SOB_WSQ = 0xFFA3,
                   DTT_WSQ = 0xFFA4, DQT_WSQ = 0xFFA5, DHT_WSQ = 0xFFA6, DRT_WSQ = 0xFFA7,
                   COM_WSQ = 0xFFA8;
// Marker classes for the readers.
constexpr int SOI_WSQ_CLASS = 0, TBLS_N_SOF = 1, TBLS_N_SOB = 2, ANY_WSQ = 3;

// The software implementation number written in every frame header.
extern const uint16_t WSQ_SOFTWARE_NUMBER;

struct W_TREE {
  int x, y, dx, dy;
  int ir, ic;  // the row / column pass writes its high-pass half first
};
struct Q_TREE {
  int16_t x, y, lx, ly;
};

struct QUANT_VALS {
  uint16_t rate;
  fp bin_width[MAX_SUBBANDS];
  fp recip_width[MAX_SUBBANDS];
  fp zero_bin_width[MAX_SUBBANDS];
  fp band_var[MAX_SUBBANDS];
};

struct DTT_TABLE {
  // Synthesis taps derived from the stream, centred: lofilt from the transmitted
  // high-pass filter, hifilt from the transmitted low-pass filter.
  fp lofilt[MAX_HIFILT];
  fp hifilt[MAX_LOFILT];
  int losz, hisz;  // lengths of the synthesis taps above
  int lodef, hidef;
};

struct DQT_TABLE {
  fp bin_center;
  fp q_bin[MAX_SUBBANDS];
  fp z_bin[MAX_SUBBANDS];
  int dqt_def;
};

struct DHT_TABLE {
  int tabdef;
  uint8_t huffbits[MAX_HUFFBITS];
  uint8_t huffvalues[MAX_HUFFCOUNTS_WSQ + 1];
};

struct FRM_HEADER_WSQ {
  uint8_t black, white;
  uint16_t width, height;
  fp m_shift, r_scale;
  uint8_t wsq_encoder;
  uint16_t software;
};

struct HUFFCODE {
  int size;
  unsigned code;
};

// Codec state: one encode or decode at a time, serialised by wsq_codec_mutex.
extern W_TREE w_tree[W_TREE_LEN];
extern Q_TREE q_tree[Q_TREE_LEN];
extern QUANT_VALS quant_vals;
extern DTT_TABLE dtt_table;
extern DQT_TABLE dqt_table;
extern DHT_TABLE dht_table[MAX_DHT_TABLES];
extern FRM_HEADER_WSQ frm_header_wsq;
std::mutex& wsq_codec_mutex();

// Analysis taps.
extern const fp big_lofilt_fp[9];
extern const fp big_hifilt_fp[7];
extern const fp* const lofilt_enc;
extern const fp* const hifilt_enc;

// ---- Trees, conversion and filter banks ----
void build_wsq_trees(W_TREE* w, int w_len, Q_TREE* q, int q_len, int width, int height);
void build_w_tree(W_TREE* w, int width, int height);
void w_tree4(W_TREE* w, int a, int b, int dx, int dy, int x, int y, int stop);
void build_q_tree(W_TREE* w, Q_TREE* q);
void q_tree16(Q_TREE* q, int start, int dx, int dy, int x, int y, int rw, int cl);
void q_tree4(Q_TREE* q, int start, int dx, int dy, int x, int y);
// Refuses more than MAX_PIXELS pixels (-62) and an empty image (-61).
int conv_img_2_flt(fp* plane, fp* m_shift, fp* r_scale, const uint8_t* pixels, int64_t num_pix);
void conv_img_2_uchar(uint8_t* pixels, const fp* plane, int width, int height, fp m_shift, fp r_scale);
int wsq_decompose(fp* plane, int width, int height, const W_TREE* w, int w_len, const fp* hifilt, int hisz,
                  const fp* lofilt, int losz);
int get_lets(fp* out, const fp* in, int lines, int len, int pitch, int stride, const fp* hi, int hsz, const fp* lo,
             int lsz, int inv);
int wsq_reconstruct(fp* plane, int width, int height, const W_TREE* w, int w_len, const DTT_TABLE* dtt);
void join_lets(fp* out, const fp* in, int lines, int len, int pitch, int stride, const fp* lo, int lsz, const fp* hi,
               int hsz, int inv);
// Test-only: the largest line served by the static position table.
constexpr int STATIC_POSITION_LINE = 512;
void wsq_set_force_allocated_positions(bool on);
void wsq_set_fail_position_allocation(bool on);

// ---- Quantiser ----
// Weights A / 10: subbands 0..51, then 52..59.
extern const fp quantize_A[9];
void variance(QUANT_VALS* qv, const Q_TREE* q, int q_len, const fp* plane, int width, int height);
fp variance_region(const fp* plane, int width, int x, int y, int lx, int ly);
bool variance_whole_area(const fp low4[4]);
int quantize(int16_t** osip, int* ocmp_siz, QUANT_VALS* qv, const Q_TREE* q, int q_len, const fp* plane, int width,
             int height);
fp quantize_coefficient_value(fp x, fp recip, fp zbin_width, int* out);
void quant_block_sizes(int* s1, int* s2, int* s3, const QUANT_VALS* qv, const W_TREE* w, int w_len, const Q_TREE* q,
                       int q_len);
// Coded values the decoder's table allows for (subbands with a transmitted bin width).
int64_t coded_value_count(const DQT_TABLE* dqt, const Q_TREE* q);
int unquantize(fp** ofip, const DQT_TABLE* dqt, const Q_TREE* q, int q_len, const int16_t* sip, int64_t count,
               int width, int height);

// ---- Byte I/O, markers and segments (memory and file) ----
int getc_byte(uint8_t* ocode, const uint8_t** cbufptr, const uint8_t* ebufptr);
int getc_bytes(uint8_t* ochars, int ilen, const uint8_t** cbufptr, const uint8_t* ebufptr);
int getc_ushort(uint16_t* oshrt, const uint8_t** cbufptr, const uint8_t* ebufptr);
int getc_uint(uint32_t* oint, const uint8_t** cbufptr, const uint8_t* ebufptr);
int putc_byte(uint8_t c, uint8_t* odata, int oalloc, int* olen);
int putc_bytes(const uint8_t* idata, int ilen, uint8_t* odata, int oalloc, int* olen);
int putc_ushort(uint16_t s, uint8_t* odata, int oalloc, int* olen);
int putc_uint(uint32_t v, uint8_t* odata, int oalloc, int* olen);
int read_byte(uint8_t* ochar, FILE* f);
int read_ushort(uint16_t* oshrt, FILE* f);
int read_uint(uint32_t* oint, FILE* f);
int write_byte(uint8_t c, FILE* f);
int write_ushort(uint16_t s, FILE* f);
int write_uint(uint32_t v, FILE* f);
int getc_skip_marker_segment(uint16_t marker, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_skip_marker_segment(uint16_t marker, FILE* f);
int getc_marker_wsq(uint16_t* omarker, int type, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_marker_wsq(uint16_t* omarker, int type, FILE* f);
int getc_table_wsq(uint16_t marker, DTT_TABLE* dtt, DQT_TABLE* dqt, DHT_TABLE* dht, const uint8_t** cbufptr,
                   const uint8_t* ebufptr);
int read_table_wsq(uint16_t marker, DTT_TABLE* dtt, DQT_TABLE* dqt, DHT_TABLE* dht, FILE* f);
int getc_transform_table(DTT_TABLE* dtt, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_transform_table(DTT_TABLE* dtt, FILE* f);
int getc_quantization_table(DQT_TABLE* dqt, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_quantization_table(DQT_TABLE* dqt, FILE* f);
int getc_frame_header_wsq(FRM_HEADER_WSQ* hdr, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_frame_header_wsq(FRM_HEADER_WSQ* hdr, FILE* f);
int getc_block_header(uint8_t* huff_table, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_block_header(uint8_t* huff_table, FILE* f);
int getc_comment(char** ocomment, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_comment(char** ocomment, FILE* f);
int putc_comment(uint16_t marker, const char* comment, int cs, uint8_t* odata, int oalloc, int* olen);
int write_comment(uint16_t marker, const char* comment, int cs, FILE* f);
int read_ascii_file(const char* path, char** ostr);
long filesize(const char* path);
// Scaled-integer forms of the tables.
int fp_to_scaled16(fp v, uint8_t* scale, uint16_t* value);  // -1 when the value is 65536 or more
int fp_to_scaled32(fp v, uint8_t* sign, uint8_t* scale, uint32_t* value);  // -1 when it cannot be written
fp scaled_to_fp(uint32_t value, int scale);
int putc_transform_table(const fp* lofilt, int losz, const fp* hifilt, int hisz, uint8_t* odata, int oalloc,
                         int* olen);
int putc_quantization_table(const QUANT_VALS* qv, uint8_t* odata, int oalloc, int* olen);
int putc_frame_header_wsq(int width, int height, fp m_shift, fp r_scale, uint8_t* odata, int oalloc, int* olen);
int putc_block_header(int table, uint8_t* odata, int oalloc, int* olen);

// ---- Huffman ----
// One table definition of a DHT segment; *bytes_left: segment bytes after it.
int getc_huffman_table(uint8_t* otable_id, uint8_t** ohuffbits, uint8_t** ohuffvalues, int max_huffcounts,
                       const uint8_t** cbufptr, const uint8_t* ebufptr, int read_table_len, int* bytes_left);
int read_huffman_table(uint8_t* otable_id, uint8_t** ohuffbits, uint8_t** ohuffvalues, int max_huffcounts, FILE* f,
                       int read_table_len, int* bytes_left);
int getc_huffman_table_wsq(DHT_TABLE* dht, const uint8_t** cbufptr, const uint8_t* ebufptr);
int read_huffman_table_wsq(DHT_TABLE* dht, FILE* f);
int putc_huffman_table(uint16_t marker, uint8_t table_id, const uint8_t* huffbits, const uint8_t* huffvalues,
                       uint8_t* odata, int oalloc, int* olen);
int write_huffman_table(uint16_t marker, uint8_t table_id, const uint8_t* huffbits, const uint8_t* huffvalues,
                        FILE* f);
int count_block(int** ocounts, int max_huffcounts, const int16_t* sip, int sip_siz, int max_coeff, int max_zrun);
void find_least_freq(int* value1, int* value2, const int* freq, int max_huffcounts);
int find_huff_sizes(int** ocodesize, int* freq, int max_huffcounts);
int find_num_huff_sizes(uint8_t** obits, int* adjust, const int* codesize, int max_huffcounts);
int sort_huffbits(uint8_t* bits);
int sort_code_sizes(uint8_t** ovalues, const int* codesize, int max_huffcounts);
int build_huffsizes(HUFFCODE** ohuffcode_table, int* last_size, const uint8_t* huffbits, int max_huffcounts);
void build_huffcodes(HUFFCODE* huffcode_table);
int build_huffcode_table(HUFFCODE** ohuffcode_table, const HUFFCODE* in_table, int last_size,
                         const uint8_t* values, int max_huffcounts);
int check_huffcodes_wsq(const HUFFCODE* hufftable, int last_size);
// Counts of one or more blocks summed, then the canonical table.
int gen_hufftable_wsq(HUFFCODE** ohufftable, uint8_t** ohuffbits, uint8_t** ohuffvalues, const int16_t* sip,
                      const int* block_sizes, int num_sizes);
int compress_block(uint8_t* outbuf, int* obytes, int out_alloc, const int16_t* sip, int sip_siz, int max_coeff,
                   int max_zrun, const HUFFCODE* codes);
// Canonical decoding arrays: 17 entries each; an unused length has maxcode -1.
int gen_decode_table(const HUFFCODE* huffcode_table, int* maxcode, int* mincode, int* valptr,
                     const uint8_t* huffbits);
int getc_nextbits_wsq(uint16_t* obits, uint16_t* marker, const uint8_t** cbufptr, const uint8_t* ebufptr,
                      int* bit_count, uint8_t* code, int bits_req);
int nextbits_wsq(uint16_t* obits, uint16_t* marker, FILE* f, int* bit_count, uint8_t* code, int bits_req);
int decode_data_mem(int* onodeptr, const int* mincode, const int* maxcode, const int* valptr,
                    const uint8_t* huffvalues, int num_values, const uint8_t** cbufptr, const uint8_t* ebufptr,
                    int* bit_count, uint8_t* code, uint16_t* marker);
int decode_data_file(int* onodeptr, const int* mincode, const int* maxcode, const int* valptr,
                     const uint8_t* huffvalues, int num_values, FILE* f, int* bit_count, uint8_t* code,
                     uint16_t* marker);

// ---- Support ----
// Print the message and return the failure code in place of ending the process.
int fatalerr(const char* s1, const char* s2, const char* s3);
int syserr(const char* funcname, const char* syscall, const char* msg);
int int_sign(int power);
int image_size(int blocklen, const short* huffbits1, const short* huffbits2);
void* CALLOC(size_t n, size_t size);
char* STRDUP(const char* s);
void init_wsq_decoder_resources();
void free_wsq_decoder_resources();

// ---- Encoder and decoder (callers hold wsq_codec_mutex) ----
int wsq_encode_mem_locked(uint8_t** odata, int* olen, const uint8_t* idata, int width, int height, int depth,
                          int ppi, const char* comment_text, float r_bitrate);
int wsq_decode_mem_locked(uint8_t** odata, int* ow, int* oh, int* od, int* oppi, int* lossyflag,
                          const uint8_t* idata, int ilen);
int huffman_decode_data_mem(int16_t* ip, int64_t capacity, int64_t* count, DTT_TABLE* dtt, DQT_TABLE* dqt,
                            DHT_TABLE* dht, const uint8_t** cbufptr, const uint8_t* ebufptr);

}  // namespace wsq
