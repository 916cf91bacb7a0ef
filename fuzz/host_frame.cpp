// brevane: legacy host frames as they arrive on the host link (here as broker text, which
// joins the same receive ring as the UDP datagrams): line assembly, frame checks, the repeat
// table and the host command processing of the reader role, with its state files in a
// temporary folder.
//
// Input: one mode byte, then the text. Mode bit 0 set: the text is a frame without its CRC;
// the target adds the CRC and the carriage return, so the commands behind the check are
// reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/brevane_setup.h"

namespace {

// Reset (0x08) and cold start (0x09) end the process by design.
bool endsTheProcess(uint8_t command) { return command == 0x08 || command == 0x09; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::StartBrevane();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2 * brevane::kLineSize) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X",
                  brevane::computeCrc(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    text += crc;
    text += '\r';
  }
  brevane::resetInBuf();
  brevane::appendBrokerText(text.data(), text.size());
  for (int pass = 0; pass < 64 && (brevane::lineAvailable || brevane::circTail != brevane::circHead); ++pass) {
    if (!brevane::checkComms()) continue;
    if (endsTheProcess(brevane::msgCommand)) {
      brevane::resetInBuf();
      continue;
    }
    brevane::processCommand();
  }
  // Nothing is carried to the next input.
  brevane::circTail.store(brevane::circHead.load());
  brevane::resetInBuf();
  return 0;
}
