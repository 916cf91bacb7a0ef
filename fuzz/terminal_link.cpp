// brevane: the text of a terminal's UDP datagram as the terminal receive thread puts it in the
// terminal ring (appendTerminalRing), then the main loop's reply handling (checkResponseT: line
// assembly, the reply check against the last frame sent, the authentication field, the relay of
// a pass-through reply to the host) and the parser of the transaction a poll reply carries.
//
// Input: a mode byte, the command byte of the last frame sent to the terminal, then the text.
// Mode bit 0 set: the text is a line without its CRC; the target adds the CRC and the carriage
// return, so what lies behind the check is reached. Mode bits 2..7: the terminal addressed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "brevane/xmComms.h"
#include "brevane/xmPoll.h"
#include "fuzz/brevane_setup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::StartBrevane();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A datagram is at most the receive thread's buffer.
  if (size < 2 || size > brevane::kOutBufTSize + 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t terminal = static_cast<uint8_t>(1 + (mode >> 2) % brevane::kTerminals);
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (mode & 1) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X",
                  brevane::computeCrc(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    text += crc;
    text += '\r';
  }
  // The frame the reply answers.
  brevane::insertHeaderT(terminal, data[1]);
  brevane::resetInBufT();
  brevane::appendTerminalRing(text.data(), text.size());
  for (int pass = 0; pass < 64 && brevane::circTailT != brevane::circHeadT.load(); ++pass)
    brevane::checkResponseT();
  // A poll reply's payload: the transaction it carries.
  brevane::TerminalTransaction transaction;
  int position = 0;
  brevane::getTerminalTransaction(&transaction, text.data(), static_cast<int>(text.size()), &position);
  // Nothing is carried to the next input.
  brevane::circTailT = brevane::circHeadT.load();
  brevane::resetInBufT();
  brevane::circTail.store(brevane::circHead.load());
  brevane::resetInBuf();
  brevane::outPosT = 0;
  return 0;
}
