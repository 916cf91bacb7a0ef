// Huffman table segments, code construction from symbol counts, decoding tables and the
// bit reader of coded data.
#include <cstdlib>
#include <cstring>

#include "engine/identification/wsq/wsq.h"

namespace wsq {

namespace {

// Highest code length the construction may produce before limiting (bounded by the
// number of symbols).
constexpr int MAX_CODE_SIZE = MAX_HUFFCOUNTS_WSQ + 1;

// A count set is a prefix code only when no length runs out of codes.
bool counts_form_code(const uint8_t* bits) {
  // The running value is the number of codes used up so far, rescaled to the current length.
  // Counts 1, 2 give 1 of 2 and then 2 + 2 = 4 of 4, which passes; counts 2, 1 give 2 of 2 and
  // then 4 + 1 = 5 of 4, which is refused.
  uint32_t code = 0;
  for (int l = 1; l <= MAX_HUFFBITS; ++l) {
    code += bits[l - 1];
    // Equality passes, so a full set that contains an all-ones code is accepted when reading; the
    // encoder's stricter test is check_huffcodes_wsq. Returning at the first excess also keeps the
    // doubled value far below 32 bits.
    if (code > (1u << l)) return false;
    code <<= 1;
  }
  return true;
}

}  // namespace

// Parses one table definition in one of two modes. With read_table_len set it reads the segment
// length itself; otherwise *bytes_left gives the bytes this definition may use. On success the two
// arrays belong to the caller, who releases them with free, and *bytes_left holds what remains of
// the segment. On failure the outputs are left unset, though the cursor may have moved.
int getc_huffman_table(uint8_t* otable_id, uint8_t** ohuffbits, uint8_t** ohuffvalues, int max_huffcounts,
                       const uint8_t** cbufptr, const uint8_t* ebufptr, int read_table_len, int* bytes_left) {
  const uint8_t* end = ebufptr;
  if (read_table_len) {
    uint16_t length;
    if (int ret = getc_ushort(&length, cbufptr, ebufptr)) return ret;
    // The length counts its own two bytes, which are already consumed here, so 2 is the smallest
    // legal value and length - 2 bytes must still be in the buffer.
    if (length < 2 || static_cast<int64_t>(length) - 2 > ebufptr - *cbufptr) {
      fprintf(stderr, "ERROR : getc_huffman_table : segment of length %d passes the end of the buffer\n", length);
      return -40;
    }
    end = *cbufptr + (length - 2);
  } else {
    if (*bytes_left < 0 || *bytes_left > ebufptr - *cbufptr) {
      fprintf(stderr, "ERROR : getc_huffman_table : segment passes the end of the buffer\n");
      return -40;
    }
    end = *cbufptr + *bytes_left;
  }
  uint8_t id;
  if (int ret = getc_byte(&id, cbufptr, end)) return ret;
  uint8_t* bits = static_cast<uint8_t*>(std::calloc(MAX_HUFFBITS, 1));
  if (!bits) {
    fprintf(stderr, "ERROR : getc_huffman_table : calloc : huffbits\n");
    return -2;
  }
  if (int ret = getc_bytes(bits, MAX_HUFFBITS, cbufptr, end)) {
    std::free(bits);
    return ret;
  }
  int num = 0;
  for (int i = 0; i < MAX_HUFFBITS; ++i) num += bits[i];
  // This must come before the values are read: the array below has max_huffcounts + 1 bytes, while
  // 16 counts of up to 255 could ask for 4080.
  if (num > max_huffcounts) {
    fprintf(stderr, "ERROR : getc_huffman_table : ");
    fprintf(stderr, "num_hufvals (%d) is larger", num);
    fprintf(stderr, "than MAX_HUFFCOUNTS (%d)\n", max_huffcounts);
    std::free(bits);
    return -2;
  }
  if (!counts_form_code(bits)) {
    fprintf(stderr, "ERROR : getc_huffman_table : the code counts of table %d form no prefix code\n", id);
    std::free(bits);
    return -69;
  }
  // Sized for the largest table and zeroed, not sized by num, because getc_huffman_table_wsq
  // copies the whole array whatever the number of values.
  uint8_t* values = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(max_huffcounts) + 1, 1));
  if (!values) {
    std::free(bits);
    fprintf(stderr, "ERROR : getc_huffman_table : calloc : huffvalues\n");
    return -3;
  }
  if (int ret = getc_bytes(values, num, cbufptr, end)) {
    std::free(bits);
    std::free(values);
    return ret;
  }
  *otable_id = id;
  *ohuffbits = bits;
  *ohuffvalues = values;
  *bytes_left = static_cast<int>(end - *cbufptr);
  return 0;
}

// Reads a segment that may hold several tables back to back. Each call of getc_huffman_table
// lowers left by what it consumed, and the loop runs until nothing remains. Tables stored before a
// failure stay in dht.
int getc_huffman_table_wsq(DHT_TABLE* dht, const uint8_t** cbufptr, const uint8_t* ebufptr) {
  uint16_t length;
  if (int ret = getc_ushort(&length, cbufptr, ebufptr)) return ret;
  if (length < 2 || static_cast<int64_t>(length) - 2 > ebufptr - *cbufptr) {
    fprintf(stderr, "ERROR : getc_huffman_table_wsq : segment of length %d passes the end of the buffer\n", length);
    return -40;
  }
  int left = length - 2;
  bool first = true;
  // The body runs at least once, so a segment of length 2, with no table in it, fails on reading
  // the id instead of passing as empty.
  do {
    uint8_t id, *bits, *values;
    if (int ret = getc_huffman_table(&id, &bits, &values, MAX_HUFFCOUNTS_WSQ, cbufptr, ebufptr, 0, &left)) return ret;
    if (id >= MAX_DHT_TABLES) {
      fprintf(stderr, "ERROR : getc_huffman_table_wsq : huffman table ID = %d not in 0 - %d\n", id, MAX_DHT_TABLES - 1);
      std::free(bits);
      std::free(values);
      return -69;
    }
    // The first table of a segment may replace one that is already defined. A later table may not,
    // whether its id was set by this segment or by an earlier one.
    if (!first && dht[id].tabdef) {
      fprintf(stderr, "ERROR : getc_huffman_table_wsq : huffman table ID = %d already defined\n", id);
      std::free(bits);
      std::free(values);
      return -2;
    }
    std::memcpy(dht[id].huffbits, bits, MAX_HUFFBITS);
    // Copies the zeroed tail too, so a shorter replacement leaves no values of the table it
    // overwrites.
    std::memcpy(dht[id].huffvalues, values, MAX_HUFFCOUNTS_WSQ + 1);
    dht[id].tabdef = 1;
    std::free(bits);
    std::free(values);
    first = false;
  } while (left > 0);
  return 0;
}

// File counterpart of getc_huffman_table. *bytes_left is set from the file when read_table_len is
// nonzero and is the caller's own count otherwise; either way it is reduced by this definition's
// size. A length field of 30 gives 28, and a table with 11 values takes 1 + 16 + 11 = 28, leaving
// 0.
int read_huffman_table(uint8_t* otable_id, uint8_t** ohuffbits, uint8_t** ohuffvalues, int max_huffcounts, FILE* f,
                       int read_table_len, int* bytes_left) {
  // Reads the definition into memory first: the id, 16 counts and their values.
  int n = 0;
  // Bytes 0 and 1 are for the segment length and stay unset when the caller has read it already;
  // the id is at 2 and the counts start at 3. Keeping these offsets fixed lets both modes share
  // the code below.
  uint8_t head[2 + 1 + MAX_HUFFBITS];
  if (read_table_len) {
    if (fread(head, 1, 2, f) != 2) return -30;
    *bytes_left = ((head[0] << 8) | head[1]) - 2;
  }
  if (fread(head + 2, 1, 1 + MAX_HUFFBITS, f) != 1 + MAX_HUFFBITS) {
    fprintf(stderr, "ERROR: read_huffman_table : fread : table\n");
    return -30;
  }
  for (int i = 0; i < MAX_HUFFBITS; ++i) n += head[3 + i];
  // Checked before the allocation and the second read, so both sizes are bounded by
  // max_huffcounts.
  if (n > max_huffcounts) {
    fprintf(stderr, "ERROR : read_huffman_table : ");
    fprintf(stderr, "num_hufvals (%d) is larger", n);
    fprintf(stderr, "than MAX_HUFFCOUNTS (%d)\n", max_huffcounts);
    return -2;
  }
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(1 + MAX_HUFFBITS + static_cast<size_t>(n)));
  if (!buf) return -2;
  std::memcpy(buf, head + 2, 1 + MAX_HUFFBITS);
  if (n && fread(buf + 1 + MAX_HUFFBITS, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
    std::free(buf);
    fprintf(stderr, "ERROR: read_huffman_table : fread : values\n");
    return -30;
  }
  const uint8_t* p = buf;
  int left = 1 + MAX_HUFFBITS + n;
  // The buffer holds exactly one definition without a length field, hence mode 0 and a budget
  // equal to its size. A local left is passed because the parser overwrites it, and *bytes_left
  // has to keep counting the file's segment.
  const int ret = getc_huffman_table(otable_id, ohuffbits, ohuffvalues, max_huffcounts, &p, buf + left, 0, &left);
  std::free(buf);
  *bytes_left -= 1 + MAX_HUFFBITS + n;
  return ret;
}

namespace {

// Writes id, counts and values. The number of values is not passed in; it is the sum of the
// counts, so huffvalues must hold at least that many bytes.
int put_table_body(uint8_t table_id, const uint8_t* huffbits, const uint8_t* huffvalues, uint8_t* odata, int oalloc,
                   int* olen) {
  int n = 0;
  for (int i = 0; i < MAX_HUFFBITS; ++i) n += huffbits[i];
  int ret = putc_byte(table_id, odata, oalloc, olen);
  if (!ret) ret = putc_bytes(huffbits, MAX_HUFFBITS, odata, oalloc, olen);
  if (!ret) ret = putc_bytes(huffvalues, n, odata, oalloc, olen);
  return ret;
}

}  // namespace

// Emits marker, length and body. Once a write fails the later ones are skipped, but *olen keeps
// the bytes already written, so the caller has to discard the partial segment.
int putc_huffman_table(uint16_t marker, uint8_t table_id, const uint8_t* huffbits, const uint8_t* huffvalues,
                       uint8_t* odata, int oalloc, int* olen) {
  int n = 0;
  for (int i = 0; i < MAX_HUFFBITS; ++i) n += huffbits[i];
  int ret = putc_ushort(marker, odata, oalloc, olen);
  // The length covers itself (2), the id (1), the 16 counts and the values, but not the marker. A
  // table of 24 values is written as 3 + 16 + 24 = 43.
  if (!ret) ret = putc_ushort(static_cast<uint16_t>(3 + MAX_HUFFBITS + n), odata, oalloc, olen);
  if (!ret) ret = put_table_body(table_id, huffbits, huffvalues, odata, oalloc, olen);
  return ret;
}

int write_huffman_table(uint16_t marker, uint8_t table_id, const uint8_t* huffbits, const uint8_t* huffvalues,
                        FILE* f) {
  // Room for marker, length, id, counts and the largest value list. Counts that add up to more are
  // stopped by the bounds check in putc_bytes before anything is copied.
  uint8_t buf[2 + 2 + 1 + MAX_HUFFBITS + MAX_HUFFCOUNTS_WSQ + 1];
  int len = 0;
  if (int ret = putc_huffman_table(marker, table_id, huffbits, huffvalues, buf, sizeof buf, &len)) return ret;
  if (fwrite(buf, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) {
    fprintf(stderr, "ERROR : write_huffman_table : fwrite : table\n");
    return -31;
  }
  return 0;
}

// ---------------------------------------------------------------- code construction

int count_block(int** ocounts, int max_huffcounts, const int16_t* sip, int sip_siz, int max_coeff, int max_zrun) {
  // Tallies the symbols that compress_block emits for the same data, so the two must classify runs
  // and coefficients identically; a symbol missed here would have no code there. The caller frees
  // the array, which has one extra slot for the reserved code point.
  int* counts = static_cast<int*>(std::calloc(static_cast<size_t>(max_huffcounts) + 1, sizeof(int)));
  if (!counts) {
    fprintf(stderr, "ERROR : count_block : MALLOC : counts\n");
    return -48;
  }
  // The reserved code point keeps every code from being all ones.
  counts[max_huffcounts] = 1;
  int zrun = 0;
  auto flush = [&]() {
    if (zrun == 0) return;
    // Runs up to max_zrun are symbols of their own. Longer ones use 105 with an 8-bit length or
    // 106 with a 16-bit length; the length bits go out raw and are not counted.
    if (zrun <= max_zrun) ++counts[zrun];
    else if (zrun <= 255) ++counts[105];
    else ++counts[106];
    zrun = 0;
  };
  for (int i = 0; i < sip_siz; ++i) {
    const int v = sip[i];
    if (v == 0) {
      // Splitting at 65535 keeps the length within 16 bits. 70000 zeros become a run of 65535 and
      // one of 4465, counted as 106 twice.
      if (++zrun == 0xFFFF) flush();
      continue;
    }
    flush();
    // Direct symbols cover -(max_coeff - 1) to max_coeff. With max_coeff 74 that is 180 - 73 = 107
    // up to 180 + 74 = 254, just above the escapes: 75 goes to 101, -74 to 102, 256 to 103 and
    // -256 to 104.
    if (v > max_coeff) ++counts[v > 255 ? 103 : 101];
    else if (v < -(max_coeff - 1)) ++counts[v < -255 ? 104 : 102];
    else ++counts[180 + v];
  }
  flush();
  *ocounts = counts;
  return 0;
}

// Finds the least and second least nonzero entries, or -1 where there is none. The <= lets the
// higher index win ties: {3, 1, 1} gives value1 = 2 and value2 = 1. The reserved code point has
// the highest index and count 1, so it is taken first and ends among the longest codes.
void find_least_freq(int* value1, int* value2, const int* freq, int max_huffcounts) {
  int v1 = -1, v2 = -1;
  for (int i = 0; i <= max_huffcounts; ++i) {
    if (freq[i] == 0) continue;
    if (v1 < 0 || freq[i] <= freq[v1]) {
      v2 = v1;
      v1 = i;
    } else if (v2 < 0 || freq[i] <= freq[v2]) {
      v2 = i;
    }
  }
  *value1 = v1;
  *value2 = v2;
}

// Huffman merging without a tree: others links the symbols of each merged group into a list, and a
// merge adds one bit to every symbol on both lists. Counts {3, 1, 1} end with sizes {1, 2, 2}.
// freq is used up in the process, and the caller frees the sizes.
int find_huff_sizes(int** ocodesize, int* freq, int max_huffcounts) {
  int* codesize = static_cast<int*>(std::calloc(static_cast<size_t>(max_huffcounts) + 1, sizeof(int)));
  int* others = static_cast<int*>(std::malloc((static_cast<size_t>(max_huffcounts) + 1) * sizeof(int)));
  if (!codesize || !others) {
    std::free(codesize);
    std::free(others);
    fprintf(stderr, "ERROR : find_huff_sizes : calloc : codesize\n");
    return -2;
  }
  for (int i = 0; i <= max_huffcounts; ++i) others[i] = -1;
  while (true) {
    int v1, v2;
    find_least_freq(&v1, &v2, freq, max_huffcounts);
    if (v1 < 0 || v2 < 0) break;
    // The merged group lives on under v1 with the joint weight, and a zero at v2 removes that
    // entry from later searches.
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++codesize[v1];
    // This walk also leaves v1 at the tail of its list, which is where the second list has to be
    // attached; linking at the head would lose symbols.
    while (others[v1] != -1) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] != -1) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  std::free(others);
  *ocodesize = codesize;
  return 0;
}

// Turns sizes per symbol into counts per size, the reserved code point included. adjust reports
// sizes above MAX_HUFFBITS, but gen_hufftable_wsq runs sort_huffbits regardless, since that step
// also takes the reserved code point out.
int find_num_huff_sizes(uint8_t** obits, int* adjust, const int* codesize, int max_huffcounts) {
  // Counts per size 1 .. MAX_CODE_SIZE (index size - 1); more than 255 per size cannot occur.
  uint8_t* bits = static_cast<uint8_t*>(std::calloc(MAX_CODE_SIZE + 1, 1));
  if (!bits) {
    fprintf(stderr, "ERROR : find_num_huff_sizes : calloc : bits\n");
    return -2;
  }
  *adjust = 0;
  for (int i = 0; i <= max_huffcounts; ++i) {
    if (codesize[i] > 0 && codesize[i] <= MAX_CODE_SIZE) ++bits[codesize[i] - 1];
    if (codesize[i] > MAX_HUFFBITS) *adjust = 1;
  }
  *obits = bits;
  return 0;
}

// Limits code sizes to MAX_HUFFBITS without changing the number of codes or the code space they
// fill, then drops the reserved code point. It works in place on the longer array from
// find_num_huff_sizes, whose sizes beyond the limit end at zero.
int sort_huffbits(uint8_t* bits) {
  // bits[i - 1] counts codes of size i.
  int i = MAX_CODE_SIZE;
  while (i > MAX_HUFFBITS) {
    while (bits[i - 1] > 0) {
      int j = i - 2;
      while (j > 0 && bits[j - 1] == 0) --j;
      if (j <= 0) {
        fprintf(stderr, "ERROR : sort_huffbits : no code size to borrow from\n");
        return -2;
      }
      // Two codes of size i leave: their common prefix becomes one code of size i - 1, and a
      // shorter code of size j is split into two of size j + 1, one of them for the other symbol.
      // With two codes of size 17 and one of size 15, size 16 gains three and the other two sizes
      // fall to zero.
      bits[i - 1] = static_cast<uint8_t>(bits[i - 1] - 2);
      bits[i - 2] = static_cast<uint8_t>(bits[i - 2] + 1);
      bits[j] = static_cast<uint8_t>(bits[j] + 2);
      bits[j - 1] = static_cast<uint8_t>(bits[j - 1] - 1);
    }
    --i;
  }
  while (i > 0 && bits[i - 1] == 0) --i;
  // Takes one code from the longest size in use, which is the reserved code point's. Codes are
  // handed out in rising order, so the one left unassigned is the all-ones code.
  if (i > 0) bits[i - 1] = static_cast<uint8_t>(bits[i - 1] - 1);
  return 0;
}

// Lists symbols by rising code size and then by symbol number, leaving out the reserved index. The
// unlimited sizes still serve after sort_huffbits, because limiting changes how many codes a size
// has and not the order of the symbols.
int sort_code_sizes(uint8_t** ovalues, const int* codesize, int max_huffcounts) {
  uint8_t* values = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(max_huffcounts) + 1, 1));
  if (!values) {
    fprintf(stderr, "ERROR : sort_code_sizes : calloc : values\n");
    return -2;
  }
  int k = 0;
  for (int size = 1; size <= MAX_CODE_SIZE; ++size)
    for (int s = 0; s < max_huffcounts; ++s)
      if (codesize[s] == size) values[k++] = static_cast<uint8_t>(s);
  *ovalues = values;
  return 0;
}

// Expands the counts into one entry per code, shortest first. The bound on k keeps a slot free for
// the entry of size 0 that build_huffcodes needs as its end mark.
int build_huffsizes(HUFFCODE** ohuffcode_table, int* last_size, const uint8_t* huffbits, int max_huffcounts) {
  HUFFCODE* table = static_cast<HUFFCODE*>(std::calloc(static_cast<size_t>(max_huffcounts) + 1, sizeof(HUFFCODE)));
  if (!table) {
    fprintf(stderr, "ERROR : build_huffsizes : calloc : huffcode_table\n");
    return -2;
  }
  int k = 0;
  for (int size = 1; size <= MAX_HUFFBITS; ++size)
    for (int n = 0; n < huffbits[size - 1] && k < max_huffcounts; ++n) table[k++].size = size;
  table[k].size = 0;
  *last_size = k;
  *ohuffcode_table = table;
  return 0;
}

// Assigns consecutive codes within a size and appends a zero bit for each step up in size. Sizes
// 1, 2, 3 get 0, 10 and 110; sizes 2, 2, 4 get 00, 01 and 1000. An empty table is left untouched.
void build_huffcodes(HUFFCODE* table) {
  unsigned code = 0;
  int k = 0;
  int size = table[0].size;
  if (size == 0) return;
  while (true) {
    do {
      table[k++].code = code++;
    } while (table[k].size == size);
    if (table[k].size == 0) break;
    do {
      code <<= 1;
      ++size;
    } while (table[k].size != size);
  }
}

// Reorders the table from code order to symbol order, so compress_block can index it by symbol.
// Symbols without a code keep size 0, for which BitWriter::put writes nothing.
int build_huffcode_table(HUFFCODE** ohuffcode_table, const HUFFCODE* in_table, int last_size,
                         const uint8_t* values, int max_huffcounts) {
  HUFFCODE* table = static_cast<HUFFCODE*>(std::calloc(static_cast<size_t>(max_huffcounts) + 1, sizeof(HUFFCODE)));
  if (!table) {
    fprintf(stderr, "ERROR : build_huffcode_table : calloc : new_huffcode_table\n");
    return -2;
  }
  for (int i = 0; i < last_size; ++i) {
    table[values[i]].code = in_table[i].code;
    table[values[i]].size = in_table[i].size;
  }
  *ohuffcode_table = table;
  return 0;
}

int check_huffcodes_wsq(const HUFFCODE* hufftable, int last_size) {
  bool all_ones = false;
  for (int i = 0; i < last_size; ++i) {
    const int s = hufftable[i].size;
    // For size 3 the value looked for is 7. A 32-bit shift by 32 is undefined, hence the separate
    // constant.
    if (s > 0 && hufftable[i].code == (s >= 32 ? 0xFFFFFFFFu : ((1u << s) - 1))) all_ones = true;
  }
  if (all_ones) {
    fprintf(stderr, "WARNING: A code in the hufftable contains an ");
    fprintf(stderr, "all 1's code.\n         This image may still be ");
    fprintf(stderr, "decodable.\n         It is not compliant with ");
    fprintf(stderr, "the WSQ standard.\n");
    return -1;
  }
  return 0;
}

// Builds the encoder's table for one or more blocks of sip lying back to back: counts, sizes,
// limiting, symbol order, codes, and last the table by symbol. num_sizes must be at least 1, since
// the first block is counted unconditionally. On success the caller frees the three arrays; on
// failure none is handed out.
int gen_hufftable_wsq(HUFFCODE** ohufftable, uint8_t** ohuffbits, uint8_t** ohuffvalues, const int16_t* sip,
                      const int* block_sizes, int num_sizes) {
  int* counts = nullptr;
  if (int ret = count_block(&counts, MAX_HUFFCOUNTS_WSQ, sip, block_sizes[0], MAX_HUFFCOEFF, MAX_HUFFZRUN)) return ret;
  const int16_t* at = sip + block_sizes[0];
  for (int b = 1; b < num_sizes; ++b) {
    int* more = nullptr;
    if (int ret = count_block(&more, MAX_HUFFCOUNTS_WSQ, at, block_sizes[b], MAX_HUFFCOEFF, MAX_HUFFZRUN)) {
      std::free(counts);
      return ret;
    }
    // The reserved entry is left out of the sum, so it stays 1 however many blocks there are.
    // Blocks are counted separately, so a zero run ends at a block boundary and compress_block has
    // to be run on the same blocks.
    for (int i = 0; i < MAX_HUFFCOUNTS_WSQ; ++i) counts[i] += more[i];
    std::free(more);
    at += block_sizes[b];
  }
  int* codesize = nullptr;
  int ret = find_huff_sizes(&codesize, counts, MAX_HUFFCOUNTS_WSQ);
  std::free(counts);
  if (ret) return ret;
  uint8_t* bits = nullptr;
  int adjust;
  ret = find_num_huff_sizes(&bits, &adjust, codesize, MAX_HUFFCOUNTS_WSQ);
  if (!ret) ret = sort_huffbits(bits);
  uint8_t* values = nullptr;
  if (!ret) ret = sort_code_sizes(&values, codesize, MAX_HUFFCOUNTS_WSQ);
  std::free(codesize);
  HUFFCODE* sizes = nullptr;
  int last = 0;
  if (!ret) ret = build_huffsizes(&sizes, &last, bits, MAX_HUFFCOUNTS_WSQ);
  if (!ret) build_huffcodes(sizes);
  if (!ret) ret = check_huffcodes_wsq(sizes, last);
  // The checker's -1 is mere advice on a table that was read, but here it stays in ret and ends
  // the build.
  if (ret == -1) {
    fprintf(stderr, "ERROR: This huffcode warning is an error ");
    fprintf(stderr, "for the encoder.\n");
  }
  HUFFCODE* table = nullptr;
  if (!ret) ret = build_huffcode_table(&table, sizes, last, values, MAX_HUFFCOUNTS_WSQ);
  std::free(sizes);
  if (ret) {
    std::free(bits);
    std::free(values);
    return ret;
  }
  // Only the 16 counts leave: bits holds sizes beyond 16 while limiting.
  uint8_t* bits16 = static_cast<uint8_t*>(std::malloc(MAX_HUFFBITS));
  if (!bits16) {
    std::free(bits);
    std::free(values);
    std::free(table);
    return -2;
  }
  std::memcpy(bits16, bits, MAX_HUFFBITS);
  std::free(bits);
  *ohufftable = table;
  *ohuffbits = bits16;
  *ohuffvalues = values;
  return 0;
}

// ---------------------------------------------------------------- entropy coding

namespace {

// Packs codes into bytes, highest bit first, and stuffs a zero after each 0xFF so that data cannot
// be mistaken for a marker. Running out of room sets overflow, which stays set; the user must test
// it at the end.
struct BitWriter {
  uint8_t* out;
  int alloc;
  int len;
  uint32_t acc;
  int nbits;
  bool overflow;
  void byte(uint8_t b) {
    if (len >= alloc) {
      overflow = true;
      return;
    }
    out[len++] = b;
    if (b == 0xFF) {
      if (len >= alloc) {
        overflow = true;
        return;
      }
      out[len++] = 0x00;
    }
  }
  void put(uint32_t code, int size) {
    for (int i = size - 1; i >= 0; --i) {
      acc = (acc << 1) | ((code >> i) & 1);
      if (++nbits == 8) {
        byte(static_cast<uint8_t>(acc));
        acc = 0;
        nbits = 0;
      }
    }
  }
  void finish() {
    if (nbits) {
      // Padding with ones is harmless because the encoder's tables hold no all-ones code, so up to
      // seven ones cannot complete a symbol. Pending bits 101 go out as 10111111.
      while (nbits < 8) {
        acc = (acc << 1) | 1;
        ++nbits;
      }
      byte(static_cast<uint8_t>(acc));
      acc = 0;
      nbits = 0;
    }
  }
};

}  // namespace

// Encodes one block with the symbol choice of count_block, adding the raw bits that follow each
// escape. The output is padded to whole bytes, and *obytes is set on success alone.
int compress_block(uint8_t* outbuf, int* obytes, int out_alloc, const int16_t* sip, int sip_siz, int max_coeff,
                   int max_zrun, const HUFFCODE* codes) {
  BitWriter w{outbuf, out_alloc, 0, 0, 0, false};
  auto sym = [&](int s) { w.put(codes[s].code, codes[s].size); };
  int zrun = 0;
  auto flush = [&]() {
    if (zrun == 0) return;
    if (zrun <= max_zrun) sym(zrun);
    else if (zrun <= 255) {
      sym(105);
      w.put(static_cast<uint32_t>(zrun), 8);
    } else {
      sym(106);
      w.put(static_cast<uint32_t>(zrun), 16);
    }
    zrun = 0;
  };
  for (int i = 0; i < sip_siz && !w.overflow; ++i) {
    const int v = sip[i];
    if (v == 0) {
      // Runs longer than 16 bits are split.
      if (++zrun == 0xFFFF) flush();
      continue;
    }
    flush();
    if (v > max_coeff) {
      if (v > 255) {
        sym(103);
        w.put(static_cast<uint32_t>(v), 16);
      } else {
        sym(101);
        w.put(static_cast<uint32_t>(v), 8);
      }
    } else if (v < -(max_coeff - 1)) {
      if (v < -255) {
        sym(104);
        // The symbol carries the sign and the raw bits the magnitude: -300 is sent as 104 followed
        // by 300 in 16 bits. v is an int, so even -32768 negates without overflow.
        w.put(static_cast<uint32_t>(-v), 16);
      } else {
        sym(102);
        w.put(static_cast<uint32_t>(-v), 8);
      }
    } else {
      sym(180 + v);
    }
  }
  flush();
  w.finish();
  if (w.overflow) {
    fprintf(stderr, "ERROR : compress_block : coded data pass the huffman buffer of %d bytes\n", out_alloc);
    return -65;
  }
  *obytes = w.len;
  return 0;
}

// ---------------------------------------------------------------- decoding

int gen_decode_table(const HUFFCODE* huffcode_table, int* maxcode, int* mincode, int* valptr,
                     const uint8_t* huffbits) {
  // The arrays need MAX_HUFFBITS + 1 entries, index 0 unused. A maxcode of -1 marks a length
  // without codes: every code compares greater, so decode_symbol goes on to the next length.
  for (int i = 0; i <= MAX_HUFFBITS; ++i) {
    maxcode[i] = -1;
    mincode[i] = 0;
    valptr[i] = 0;
  }
  int p = 0;
  for (int l = 1; l <= MAX_HUFFBITS; ++l) {
    if (huffbits[l - 1]) {
      valptr[l] = p;
      // Relies on entries in code order, as build_huffcodes leaves them, not the symbol order of
      // build_huffcode_table. For codes 0, 10, 110, length 2 gets valptr 1 and mincode and maxcode
      // 2.
      mincode[l] = static_cast<int>(huffcode_table[p].code);
      p += huffbits[l - 1];
      maxcode[l] = static_cast<int>(huffcode_table[p - 1].code);
    }
  }
  return 0;
}

namespace {

// One byte of coded data: 0xFF 0x00 is a data byte 0xFF, 0xFF with anything else a marker.
template <typename NextByte>
int next_coded_byte(NextByte next, uint8_t* code, uint16_t* marker, bool* is_marker) {
  // On a marker both of its bytes are consumed and *code keeps its old value, so the caller must
  // test is_marker before using it.
  uint8_t b;
  if (int ret = next(&b)) return ret;
  *is_marker = false;
  if (b == 0xFF) {
    uint8_t b2;
    if (int ret = next(&b2)) return ret;
    if (b2 != 0x00) {
      *marker = static_cast<uint16_t>(0xFF00 | b2);
      *is_marker = true;
      return 0;
    }
  }
  *code = b;
  return 0;
}

// *code and *bit_count carry the unread bits from one call to the next, and *bit_count must start
// at 0 to force a first read. With *code 10110000 and 8 bits left, a request for 3 returns 5 and
// leaves 5 bits. The result holds at most 16 bits.
template <typename NextByte>
int nextbits(uint16_t* obits, uint16_t* marker, int* bit_count, uint8_t* code, int bits_req, NextByte next,
             int no_stuff_code, const char* who) {
  uint32_t bits = 0;
  for (int i = 0; i < bits_req; ++i) {
    if (*bit_count == 0) {
      bool is_marker;
      if (int ret = next_coded_byte(next, code, marker, &is_marker)) return ret;
      if (is_marker) {
        // A marker met while fetching a single bit is the normal end of a block and is reported
        // through *marker. In a longer request it would cut raw bits short, so that is an error.
        if (bits_req == 1) {
          *obits = 0;
          return 0;
        }
        fprintf(stderr, "ERROR: %s : No stuffed zeros\n", who);
        return no_stuff_code;
      }
      *bit_count = 8;
    }
    --*bit_count;
    bits = (bits << 1) | ((*code >> *bit_count) & 1);
  }
  *obits = static_cast<uint16_t>(bits);
  return 0;
}

// Reads bit by bit until the code is no greater than the largest of its length. A marker, even in
// the middle of a code, yields node -1 with return 0, which is how trailing padding is dropped.
template <typename NextBits>
int decode_symbol(int* onodeptr, const int* mincode, const int* maxcode, const int* valptr,
                  const uint8_t* huffvalues, int num_values, uint16_t* marker, NextBits nextbit) {
  uint16_t bit;
  *marker = 0;
  if (int ret = nextbit(&bit)) return ret;
  if (*marker) {
    *onodeptr = -1;
    return 0;
  }
  int code = bit;
  int l = 1;
  while (code > maxcode[l]) {
    // Tested before maxcode[l] is read again, as that array ends at MAX_HUFFBITS.
    if (++l > MAX_HUFFBITS) {
      fprintf(stderr, "ERROR: decode_data : code longer than %d bits\n", MAX_HUFFBITS);
      return -52;
    }
    if (int ret = nextbit(&bit)) return ret;
    if (*marker) {
      *onodeptr = -1;
      return 0;
    }
    code = (code << 1) | bit;
  }
  // The offset within the length is added to the position of its first value. With codes 0, 10,
  // 110, the bits 1, 0 give l = 2, code = 2 and idx = 1 + 2 - 2 = 1.
  const int idx = valptr[l] + code - mincode[l];
  if (code < mincode[l] || idx < 0 || idx >= num_values) {
    fprintf(stderr, "ERROR: decode_data : code %d of length %d outside the table\n", code, l);
    return -52;
  }
  *onodeptr = huffvalues[idx];
  return 0;
}

}  // namespace

// Memory and file forms share the template and differ in the byte source and in the code returned
// for an unexpected marker, -41 here and -38 for files.
int getc_nextbits_wsq(uint16_t* obits, uint16_t* marker, const uint8_t** cbufptr, const uint8_t* ebufptr,
                      int* bit_count, uint8_t* code, int bits_req) {
  auto next = [&](uint8_t* b) { return getc_byte(b, cbufptr, ebufptr); };
  return nextbits(obits, marker, bit_count, code, bits_req, next, -41, "getc_nextbits_wsq");
}

int nextbits_wsq(uint16_t* obits, uint16_t* marker, FILE* f, int* bit_count, uint8_t* code, int bits_req) {
  auto next = [&](uint8_t* b) { return read_byte(b, f); };
  return nextbits(obits, marker, bit_count, code, bits_req, next, -38, "nextbits_wsq");
}

// Bits are requested one at a time, which is what makes a marker come back as an end instead of an
// error.
int decode_data_mem(int* onodeptr, const int* mincode, const int* maxcode, const int* valptr,
                    const uint8_t* huffvalues, int num_values, const uint8_t** cbufptr, const uint8_t* ebufptr,
                    int* bit_count, uint8_t* code, uint16_t* marker) {
  auto bit = [&](uint16_t* b) { return getc_nextbits_wsq(b, marker, cbufptr, ebufptr, bit_count, code, 1); };
  return decode_symbol(onodeptr, mincode, maxcode, valptr, huffvalues, num_values, marker, bit);
}

int decode_data_file(int* onodeptr, const int* mincode, const int* maxcode, const int* valptr,
                     const uint8_t* huffvalues, int num_values, FILE* f, int* bit_count, uint8_t* code,
                     uint16_t* marker) {
  auto bit = [&](uint16_t* b) { return nextbits_wsq(b, marker, f, bit_count, code, 1); };
  return decode_symbol(onodeptr, mincode, maxcode, valptr, huffvalues, num_values, marker, bit);
}

}  // namespace wsq
