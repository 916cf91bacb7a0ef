#include "records.h"

#include "brevane/bytes.h"
#include "brevane/xmTables.h"

namespace brevane {
namespace test {

uint8_t* writeAction(uint16_t n, uint16_t word, uint8_t kind, const std::vector<uint8_t>& params) {
  uint8_t* A = record(T_ACT, n);
  wr16(A, word);
  A[2] = kind;
  for (size_t i = 0; i < params.size() && i < 18; ++i) A[4 + i] = params[i];
  return A;
}

void writeHolderWithTag(uint64_t holder, uint32_t tagNumber, uint8_t groupFlags) {
  uint8_t* P = record(T_ATP, 1);
  P[0] = 0x7F;
  wr16(P + 4, 1440);
  uint8_t* G = record(T_TAGT, 1);
  G[1] = 1;
  G[2] = groupFlags;
  wr64(G + 26, 1);
  uint8_t* M = record(T_MST, 0);
  wr64(M, holder);
  wr16(M + 18, 1);
  int64_t pos = 0, found = 0;
  searchMasterTable(holder, &pos, &found);
  insertMasterIndex(pos, 0);
  setApbNeutral(0, 0);
  uint8_t* T = record(T_TT, 0);
  wr64(T, 0xA001);
  wr32(T + 8, tagNumber);
  T[16] = 3;
  wr64(T + 40, holder);
  uint8_t key[9] = {0};
  wr32(key, tagNumber);
  key[8] = 3;
  searchTagTable(key, &pos, &found);
  insertTagIndex(pos, 0);
}

}  // namespace test
}  // namespace brevane
