// The transaction log: 128-byte legacy transaction records in a ring of
// 1,000,000 slots (TRNS_T), the legacy event codes they carry, the status line
// that announces how many wait, the host's two transaction requests, re-send
// and log clear, and the unit's own four-entry queue of local transactions.
#pragma once

#include <cstdint>
#include <vector>

namespace brevane {

constexpr int kInfoSize = 120;      // the information record of an event
constexpr int kTransSize = 128;     // one transaction record
constexpr int64_t kTransSlots = 1000000;
constexpr int kTransQueue = 4;      // local transaction queue entries
constexpr uint8_t kTamperCode = 67; // credential code of the tamper entry

// Builds and stores the transaction of event `code` for `terminal` (two
// records when a continuation follows); `info` is the 120-byte information
// record or null. store = 0 runs only the side effects.
void raiseEvent(uint8_t terminal, uint16_t code, int store, const uint8_t* info);
// The same for the events of the tag decision and arming requests that carry
// the presented transaction: where a data record (class 5) would be stored, an
// access record (class 1) is, with the credential bytes at 40 and the holder at
// 32, so that the decision's own log scans find its earlier tag events.
void raiseAccessEvent(uint8_t terminal, uint16_t code, int store, const uint8_t* info);
// Record class of a code (4 system, 2 short, 5 data) when an info record is used.
int transClassOf(uint16_t code);
// Copies one record into the slot at the head and advances it; a store that
// reaches the tail moves the tail on, so only the oldest record is lost.
void storeTransaction(const uint8_t* record);
// Records waiting for the host: (head - tail) mod 1,000,000.
int64_t pendingTransactions();

// Main-loop steps.
void checkPendingTransactions();  // status line when the head moved
void checkTransactions();         // tamper entry, queue expiry

// Host requests (dispatched by the command processor; the kind C field, if
// any, has been answered already and inPos stands at the count byte).
void requestContrTransactions();    // 0xC7 0x98, V1 texts
void requestContrTransactionsV2();  // 0xC7 0xCC, V2 texts
// Reply texts of one record at outPos.
void outputTransFixed(const uint8_t* record);
void outputTransFixedV2(const uint8_t* record, uint16_t type);
// Re-send: the tail steps back over up to n stored records (0x93).
void resendTransactions(int n);
// Log clear: head, tail and re-send budget to 0 (0xC7 0x97).
void clearTransactionLog();

// Local transaction queue (terminal 0).
extern uint8_t transBuf[kTransQueue][kInfoSize];
extern uint8_t transHead, transTail, transCount;
void decrementTransBuffer();
void initialiseTerminalTransactions();

// The last raised events (at most 256), for diagnostics and tests.
struct RaisedEvent {
  uint8_t terminal;
  uint16_t code;
  int store;
  uint8_t info[kInfoSize];
  bool hasInfo;
};
const std::vector<RaisedEvent>& raisedEvents();
void clearRaisedEvents();

}  // namespace brevane
