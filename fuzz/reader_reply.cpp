// tarsel: reader-module reply frames, as the exchange checks and decrypts them and as the card
// reads decode their fields (scan reply, PACS reply, error codes, the BER-TLV walk).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card_data.h"
#include "fuzz/fuzz_support.h"
#include "reader_commands.h"
#include "reader_frame.h"
#include "reader_poll.h"
#include "utils.h"

namespace {

// A stand-in for the session's decryption: the plain length is the cipher length less a
// padding count taken from the last byte, as a real decryption's result may be anything.
int decryptAnyLength(uint8_t* bytes, int length) {
  if (length <= 0) return -1;
  return length - bytes[length - 1] % 33;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<uint8_t> frame(data, data + size);
  tarsel::frameCrcOk(frame.data(), frame.size());
  const std::string text = tarsel::bytesToHex(frame.data(), frame.size());

  tarsel::ScannedCard card;
  tarsel::parseScanReply(text, card);
  tarsel::PacsRead pacs;
  tarsel::parsePacsReply(text, pacs);
  std::string errorCode, statusWord;
  tarsel::getErrorCode(text, errorCode, statusWord);

  const std::vector<uint8_t> body = tarsel::replyBodyBytes(text);
  size_t valuePos = 0, valueLength = 0;
  for (int n = 1; n <= 64 && tarsel::walkToElement(body, n, valuePos, valueLength); ++n) {
  }

  // Decryption in place, with room as the exchange gives it.
  std::vector<uint8_t> work(frame);
  work.resize(2048 > frame.size() ? 2048 : frame.size());
  tarsel::decryptReaderMessage(work.data(), frame.size(), work.size(), decryptAnyLength);
  return 0;
}
