/*
 * Fills table records directly through record(), without going through the host's edit commands. A
 * table that is searched through an index also needs its index entry, so writeHolderWithTag
 * searches for the place and inserts there. resolveTerminalAt instead runs the name check until
 * the terminal's address is stored.
 */
#include "records.h"

#include <arpa/inet.h>

#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"

namespace brevane {
namespace test {

uint8_t* writeTerminal(int t, int location, int direction) {
  uint8_t* T = record(T_TERM, static_cast<size_t>(t));
  wr32(T, static_cast<uint32_t>(0x100 + t));
  T[8] = 1;
  T[10] = static_cast<uint8_t>(location);
  T[11] = static_cast<uint8_t>(direction);
  return T;
}

bool resolveTerminalAt(uint8_t a, int port) {
  uint8_t* t = record(T_TERM, a);
  t[termoff::kType] = 1;
  std::memcpy(t + termoff::kName, "127.0.0.1", 9);
  wr16(t + termoff::kPort, static_cast<uint16_t>(port));
  // One name is resolved per check; the check visits every controller and terminal.
  for (int i = 0; i < kControllers + kTerminals; ++i) {
    checkDnsTimer = 0;
    checkDNS();
  }
  return ntohs(loadSockAddr(t + termoff::kSockAddr).sin_port) == port;
}

uint8_t* writeAction(uint16_t n, uint16_t word, uint8_t kind, const std::vector<uint8_t>& params) {
  uint8_t* A = record(T_ACT, n);
  wr16(A, word);
  A[2] = kind;
  // Parameters after the eighteenth are dropped, and a shorter list leaves the remaining bytes as
  // they were.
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
  // The failed search leaves in pos the place where the key belongs, and the insert puts record 0
  // there.
  int64_t pos = 0, found = 0;
  searchMasterTable(holder, &pos, &found);
  insertMasterIndex(pos, 0);
  setApbNeutral(0, 0);
  uint8_t* T = record(T_TT, 0);
  wr64(T, 0xA001);
  wr32(T + 8, tagNumber);
  T[16] = 3;
  wr64(T + 40, holder);
  // The key repeats bytes 8 to 16 of the tag record: the number, four zero bytes, then the kind.
  uint8_t key[9] = {0};
  wr32(key, tagNumber);
  key[8] = 3;
  searchTagTable(key, &pos, &found);
  insertTagIndex(pos, 0);
}

}  // namespace test
}  // namespace brevane
