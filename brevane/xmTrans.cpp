/*
 * Turns events into 128-byte records, keeps them in a ring until the host fetches them, and writes
 * the fetched ones as hex text. raiseEvent runs the event's actions, builds the record and hands
 * it to storeTransaction, which writes at the head; a host request reads from the tail and moves
 * it on, and a re-send moves it back. Head, tail, sequence number and re-send budget live in cVars
 * and the slots in tTRA, so without both nothing is stored or fetched. The small transBuf queue,
 * filled by the tamper switch, is separate from all this.
 */
#include "brevane/xmTrans.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmUpa.h"

namespace brevane {

uint8_t transBuf[kTransQueue][kInfoSize];
uint8_t transHead = 0, transTail = 0, transCount = 0;

namespace {
constexpr size_t kRaisedKept = 256;
std::vector<RaisedEvent> gRaised;
// No slot has the number -1, so the first checkPendingTransactions after a start sends a status
// line even if the log has not changed.
int64_t gAnnouncedHead = -1;
uint8_t gTamperState = 0;

struct Range {
  uint16_t from, to;
};
// Codes whose records are of class 4 (system) when an info record is used.
constexpr Range kSystemCodes[] = {{69, 84},   {89, 94},   {117, 138}, {141, 495}, {674, 674}, {680, 711},
                                  {714, 715}, {746, 773}, {781, 781}, {786, 786}, {788, 788}, {791, 795},
                                  {800, 813}, {900, 905}, {912, 912}, {914, 918}};

void remember(uint8_t terminal, uint16_t code, int store, const uint8_t* info) {
  RaisedEvent e{};
  e.terminal = terminal;
  e.code = code;
  e.store = store;
  e.hasInfo = info != nullptr;
  if (info) std::memcpy(e.info, info, kInfoSize);
  if (gRaised.size() >= kRaisedKept) gRaised.erase(gRaised.begin());
  gRaised.push_back(e);
}

bool logReady() { return cVars != nullptr && tTRA != nullptr; }

// A stored position outside 0 to 999,999 counts as 0, so a damaged value cannot index past the
// ring.
int64_t slotOf(int offset) {
  int64_t v = cvGet(offset);
  return v >= 0 && v < kTransSlots ? v : 0;
}
int64_t nextSlot(int64_t s) { return s + 1 >= kTransSlots ? 0 : s + 1; }
int64_t prevSlot(int64_t s) { return s == 0 ? kTransSlots - 1 : s - 1; }
uint8_t* slot(int64_t s) { return tTRA + static_cast<size_t>(s) * kTransSize; }

bool hostValidation(uint8_t terminal) {
  if (!tTERM || terminal > 64) return false;
  return (record(T_TERM, terminal)[27] & 0x01) != 0;
}

// One time field: "YYYY-MM-DDThh:mm:ss.000".
void outTime(int64_t seconds) {
  char text[24];
  longsecondsToIso8601(seconds, text);
  for (int i = 0; i < 23 && outPos < kLineSize - 7; ++i) outBuf[outPos++] = text[i];
}

void outChar(char c) {
  if (outPos < kLineSize - 7) outBuf[outPos++] = c;
}

int16_t recordOffset(const uint8_t* r) { return static_cast<int16_t>(rd16(r + 26)); }

// The record count byte n of a request; false (status 0x02) when above 10.
bool requestCount(int* n) {
  // While this timer is not 0, raiseEvent gives codes up to 12 of host-validated terminals the
  // +595 form instead of the +639 one.
  if (fallbackMode == 0) fallbackTimer = 10;
  *n = hexToByte(inBuf, &inPos);
  if (*n > 10) {
    unitStatus |= 0x02;
    return false;
  }
  return true;
}

void consumeTail(int64_t* tail) { *tail = nextSlot(*tail); }

// Counts the records sent, up to 65,535; resendTransactions takes the tail back over no more
// records than this.
void countResend() {
  int64_t budget = cvGet(cvoff::kResendBudget);
  if (budget < 65535) cvSet(cvoff::kResendBudget, budget + 1);
}

void writeCount(int at, int count) {
  outBuf[at] = nibbleToHexCh(static_cast<unsigned>(count) >> 4);
  outBuf[at + 1] = nibbleToHexCh(static_cast<unsigned>(count));
}
}  // namespace

// The system ranges are tried first, then 51 to 68, and the rest is data: 92 gives 4, 60 gives 2
// and 1 gives 5.
int transClassOf(uint16_t code) {
  for (const Range& r : kSystemCodes)
    if (code >= r.from && code <= r.to) return 4;
  if (code >= 51 && code <= 68) return 2;
  return 5;
}

namespace {
bool gAccessClass = false;
}

void raiseAccessEvent(uint8_t terminal, uint16_t code, int store, const uint8_t* info) {
  gAccessClass = true;
  raiseEvent(terminal, code, store, info);
  gAccessClass = false;
}

void raiseEvent(uint8_t terminal, uint16_t code, int store, const uint8_t* info) {
  const bool access = gAccessClass;
  // Taken and cleared at once, so that an event raised while this one is handled does not inherit
  // the access class.
  gAccessClass = false;
  remember(terminal, code, store, info);
  uint8_t I[kInfoSize] = {0};
  // Info whose byte 1 is 0 counts as none: the record then gets class 4 whatever its code, with
  // zeros for its fields.
  bool useInfo = info != nullptr && info[1] != 0;
  if (useInfo) {
    std::memcpy(I, info, kInfoSize);
    I[1] &= 0x7F;
  }
  // A transaction decided by a terminal while it was off line (its offline
  // stamp) ran its actions there; its event takes the time of the stamp.
  const bool stamped = offline.code != 0;
  if (controllerRole() && !stamped) findActions(terminal, code);
  const bool hostValid = hostValidation(terminal);
  // With host validation and no fallback time running, code 1 becomes 640 and its actions run as
  // well as those of code 1. The new code is above 12, so the fallback step below cannot add to it
  // again.
  if (hostValid && fallbackTimer == 0 && code <= 12) {
    code = static_cast<uint16_t>(code + 639);
    if (controllerRole() && !stamped) findActions(terminal, code);
  }
  // With store = 0 the event ends here, before a sequence number is used up.
  if (store == 0 || !logReady()) return;

  uint8_t R[kTransSize] = {0};
  int cls = useInfo ? transClassOf(code) : 4;
  if (cls == 5 && access) cls = 1;
  uint8_t kind = I[1] & 0x0F;
  // Class in bits 4 to 6, kind in the low four; kind 12 is kept as 9, so class 1 with kind 12
  // gives 0x19. The log scans map 12 to 9 in the same way when they compare keys. The class is
  // never 0 here, which leaves a zero first byte free to mark empty and continuation slots.
  R[0] = static_cast<uint8_t>(cls * 16 + (kind == 12 ? 9 : kind));
  wr64(R + 16, static_cast<uint64_t>(stamped ? offline.time : longSeconds.load()));
  wr16(R + 26, static_cast<uint16_t>(timeDiffUTC.load()));
  // The fallback form, 1 to 596, is set after the actions have run, so it shows in the stored
  // record only.
  if (hostValid && fallbackTimer != 0 && code <= 12) code = static_cast<uint16_t>(code + 595);
  wr16(R + 24, code);
  R[28] = terminal;
  // The sequence number has 31 bits and goes from 0x7FFFFFFF back to 0; bit 31 tells the host that
  // a continuation follows.
  uint64_t seq = static_cast<uint64_t>(cvGet(cvoff::kSequence)) & 0x7FFFFFFFu;
  cvSet(cvoff::kSequence, static_cast<int64_t>((seq + 1) & 0x7FFFFFFFu));
  wr64(R + 8, I[0] == 1 ? (seq | 0x80000000u) : seq);

  if (cls == 4) {
    switch (code) {
      case 94:
        R[116] = 1;
        R[117] = I[40];
        break;
      case 714: case 715: case 750: case 751: case 752: case 753:
        R[116] = I[6];
        break;
      case 746: case 747: case 748: case 749: {
        // Group number and count go in high byte first, as searchTagGrpCountTrans reads them back:
        // group 300 is stored as 0x01, 0x2C. A change of order here would break the group
        // counters.
        uint16_t a = rd16(I + 48), b = rd16(I + 50);
        R[116] = static_cast<uint8_t>(a >> 8);
        R[117] = static_cast<uint8_t>(a);
        R[118] = static_cast<uint8_t>(b >> 8);
        R[119] = static_cast<uint8_t>(b);
        break;
      }
      case 791: {
        uint16_t a = rd16(I + 48);
        uint64_t v = rd64(I + 56);
        R[116] = static_cast<uint8_t>(a >> 8);
        R[117] = static_cast<uint8_t>(a);
        R[118] = static_cast<uint8_t>(v >> 16);
        R[119] = static_cast<uint8_t>(v >> 8);
        R[120] = static_cast<uint8_t>(v);
        break;
      }
      case 792:
        R[116] = I[48];
        R[117] = I[49];
        R[118] = I[50];
        break;
      case 800: {
        uint16_t a = rd16(I + 48);
        uint16_t interval = tCNTR ? rd16(tCNTR + 4) : 0;
        R[116] = static_cast<uint8_t>(a >> 8);
        R[117] = static_cast<uint8_t>(a);
        R[118] = I[50];
        R[119] = static_cast<uint8_t>(interval >> 8);
        R[120] = static_cast<uint8_t>(interval);
        break;
      }
      case 801:
        R[116] = I[59];
        R[117] = I[58];
        R[118] = I[57];
        R[119] = I[56];
        break;
      default:
        break;
    }
  } else if (cls == 1) {
    // The scans for PIN lockout and timed lockout match these eight credential bytes, and the
    // search for waiting holders reads the holder at 32, so both places must stay as they are.
    std::memcpy(R + 40, I + 48, 8);
    R[116] = (I[1] & 0x20) ? I[40] : 0;
    wr64(R + 32, rd64(I + 16));
  } else if (cls == 5) {
    wr16(R + 50, rd16(I + 48));
    // The 64 text bytes fill 52 to 115 and end just before byte 116, which has its own meaning.
    std::memcpy(R + 52, I + 50, 64);
    R[116] = (I[1] & 0x20) ? I[40] : 0;
    wr64(R + 32, rd64(I + 16));
  }

  if (I[0] == 1) {
    R[0] |= 0x80;
    storeTransaction(R);
    // The first byte of the continuation stays 0, so re-send and log scans do not take it for a
    // record of its own.
    uint8_t C[kTransSize] = {0};
    C[8] = I[24];
    wr64(C + 16, rd64(I + 32));
    storeTransaction(C);
  } else {
    storeTransaction(R);
  }
}

int64_t pendingTransactions() {
  if (!cVars) return 0;
  int64_t head = slotOf(cvoff::kTransHead), tail = slotOf(cvoff::kTransTail);
  // The added ring size keeps the result positive once the head has wrapped: head 5 and tail
  // 999,998 give 7. Continuations take a slot and are counted too.
  return ((head - tail) % kTransSlots + kTransSlots) % kTransSlots;
}

void storeTransaction(const uint8_t* rec) {
  if (!logReady()) return;
  int64_t head = slotOf(cvoff::kTransHead);
  int64_t tail = slotOf(cvoff::kTransTail);
  std::memcpy(slot(head), rec, kTransSize);
  head = nextSlot(head);
  // Full: the oldest waiting record gives way; the rest stay waiting.
  if (head == tail) cvSet(cvoff::kTransTail, nextSlot(tail));
  // The head is written after the tail. The other way round, a full ring would for a moment have
  // head equal to tail, which reads as empty.
  cvSet(cvoff::kTransHead, head);
  int64_t pending = pendingTransactions();
  // These events are stored through this same function. The nested call finds 900,001 or 999,991
  // waiting, matches neither mark and ends the recursion.
  if (pending == 900000) raiseEvent(0, 92, 1, nullptr);
  if (pending == 999990) raiseEvent(0, 93, 1, nullptr);
}

void checkPendingTransactions() {
  if (!cVars) return;
  int64_t head = cvGet(cvoff::kTransHead);
  if (head == gAnnouncedHead) return;
  gAnnouncedHead = head;
  char text[64];
  longsecondsToIso8601(longSeconds.load(), text);
  // Writes over the terminator after the 23 time characters, so the line reads as the time, a
  // comma and the number waiting.
  std::snprintf(text + 23, sizeof text - 23, ", %lld", static_cast<long long>(pendingTransactions()));
  sendMessageMqtt(topicFromStatus, text);
}

void checkTransactions() {
  // Entries not taken before the timer runs out are dropped together.
  if (transCount > 0 && transPendingTimer == 0) {
    transCount = 0;
    transHead = 0;
    transTail = 0;
  }
  if (readTamperSwitch()) {
    // Only the change from released to active makes an entry; a switch that stays active adds no
    // more.
    if (gTamperState != 1) {
      gTamperState = 1;
      transPendingTimer = 15;
      // When the queue is full, head and tail are equal and this overwrites the oldest entry; with
      // both at 2, entry 2 is replaced and both move to 3.
      transBuf[transHead][1] = kTamperCode;
      transHead = static_cast<uint8_t>((transHead + 1) % kTransQueue);
      if (transCount < kTransQueue)
        ++transCount;
      else
        transTail = transHead;
    }
  } else {
    gTamperState = 0;
  }
}

void decrementTransBuffer() {
  if (transCount == 0) return;
  --transCount;
  transTail = static_cast<uint8_t>((transTail + 1) % kTransQueue);
}

void initialiseTerminalTransactions() {
  std::memset(transBuf, 0, sizeof transBuf);
  transHead = transTail = transCount = 0;
  // A tamper switch active at start is reported only after a release.
  gTamperState = 1;
  gAnnouncedHead = -1;
}

void outputTransFixed(const uint8_t* r) {
  int64_t t = static_cast<int64_t>(rd64(r + 16));
  outLongToHex(static_cast<uint32_t>(rd64(r + 8)));
  outTime(t);
  outTime(t + recordOffset(r));
  outWordToHex(rd16(r + 24));
  outByteToHex(unitAddress());
  outByteToHex(r[28]);
  outLongToHex(static_cast<uint32_t>(rd64(r + 32)));
  // Bit 7 of byte 0 goes out with the class, so a class 1 record with a continuation shows as 9.
  outNibbleToHex(r[0] >> 4);
}

void outputTransFixedV2(const uint8_t* r, uint16_t type) {
  int64_t t = static_cast<int64_t>(rd64(r + 16));
  outWordToHex(0x004C);
  outWordToHex(type);
  outLongToHex(static_cast<uint32_t>(rd64(r + 8)));
  outTime(t);
  outTime(t - recordOffset(r));
  outWordToHex(rd16(r + 24));
  outByteToHex(unitAddress());
  outByteToHex(r[28]);
  outLongToHex(static_cast<uint32_t>(rd64(r + 32)));
  outByteToHex((r[0] >> 4) & 0x0F);
}

namespace {
// The access fields of a class 1 record: byte 116, the credential kind, two
// zero bytes and bytes 47 down to 40.
void outAccessFields(const uint8_t* r) {
  outByteToHex(r[116]);
  outByteToHex(r[0] & 0x0F);
  outByteToHex(0);
  outByteToHex(0);
  for (int b = 47; b >= 40; --b) outByteToHex(r[b]);
}

// Writes the reply text of one record in the first (V1) or second (V2) form;
// false when its class is skipped.
bool outRecord(const uint8_t* r, bool v2) {
  int cls = (r[0] >> 4) & 0x07;
  if (cls == 4) {
    if (v2)
      outputTransFixedV2(r, 0x0014);
    else
      outputTransFixed(r);
    for (int b = 116; b <= 120; ++b) outByteToHex(r[b]);
  } else if (cls == 1) {
    if (v2)
      outputTransFixedV2(r, 0x0022);
    else
      outputTransFixed(r);
    outAccessFields(r);
  } else if (cls == 5 && v2) {
    outputTransFixedV2(r, 0x0022);
    outWordToHex(rd16(r + 50));
    int i = 0;
    for (; i < 64 && r[52 + i] != 0; ++i) outChar(static_cast<char>(r[52 + i]));
    for (; i < 64; ++i) outChar(' ');
    return true;
  } else {
    return false;
  }
  // Ten zero digits hold the place of the continuation's byte and long value; requestTransactions
  // steps back by ten to overwrite them, so both lengths must change together.
  if (v2) {
    outByteToHex(0);
    outLongToHex(0);
  }
  return true;
}

// The host's request for up to n records from the tail: the count, then the
// records; skipped records are consumed all the same.
void requestTransactions(bool v2) {
  int n = 0;
  if (!requestCount(&n) || !logReady()) return;
  // The count is known only after the loop, so two digits are reserved here and writeCount fills
  // them in.
  int countAt = outPos;
  outByteToHex(0);
  int written = 0;
  int64_t head = slotOf(cvoff::kTransHead);
  int64_t tail = slotOf(cvoff::kTransTail);
  while (tail != head && written < n) {
    const uint8_t* r = slot(tail);
    bool out = outRecord(r, v2);
    if (out) {
      ++written;
      countResend();
    }
    consumeTail(&tail);
    if (v2 && (r[0] & 0x80) && tail != head) {
      const uint8_t* c = slot(tail);
      // Only a record just written has the trailing fields to replace.
      if (c[0] == 0 && out && outPos - 10 >= countAt + 2) {
        outPos -= 10;
        outByteToHex(c[8]);
        outLongToHex(static_cast<uint32_t>(rd64(c + 16)));
      }
      consumeTail(&tail);
    }
  }
  cvSet(cvoff::kTransTail, tail);
  writeCount(countAt, written);
}
}  // namespace

void requestContrTransactions() { requestTransactions(false); }
void requestContrTransactionsV2() { requestTransactions(true); }

// Steps the tail back until n records or the budget are used up; continuation slots are crossed
// without being counted. With records in slots 0 and 999,998, a continuation in 999,999 and the
// tail at 1, n = 2 puts the tail at 999,998.
void resendTransactions(int n) {
  if (!logReady()) return;
  int64_t head = slotOf(cvoff::kTransHead);
  int64_t tail = slotOf(cvoff::kTransTail);
  int64_t budget = cvGet(cvoff::kResendBudget);
  int64_t wanted = n < budget ? n : budget;
  // Every slot is visited at most once.
  for (int64_t steps = 0; wanted > 0 && steps < kTransSlots; ++steps) {
    int64_t prev = prevSlot(tail);
    // A tail moved onto the head would make the whole log read as empty.
    if (prev == head) break;
    tail = prev;
    if (slot(tail)[0] != 0) {
      --wanted;
      --budget;
    }
  }
  cvSet(cvoff::kTransTail, tail);
  cvSet(cvoff::kResendBudget, budget < 0 ? 0 : budget);
}

// Only positions and budget are reset. The records stay in tTRA, where scans that go back from the
// head can still meet them, and the sequence number runs on.
void clearTransactionLog() {
  if (!cVars) return;
  cvSet(cvoff::kTransHead, 0);
  cvSet(cvoff::kTransTail, 0);
  cvSet(cvoff::kResendBudget, 0);
}

const std::vector<RaisedEvent>& raisedEvents() { return gRaised; }
void clearRaisedEvents() { gRaised.clear(); }

}  // namespace brevane
