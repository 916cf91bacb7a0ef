/*
 * Fills one file-local record from two independent sources: the kernel command line gives the
 * product name, and a version command sent through sendMessageReader gives the core version. An
 * initialiser that fails leaves its part of the record as it was, and the getters return copies of
 * whatever it holds, so a getter called too early yields zeros.
 */
#include "product_info.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "reader_commands.h"
#include "reader_frame.h"
#include "settings.h"
#include "utils.h"

namespace tarsel {
namespace {

ProductInfo_t productInfo;
constexpr size_t kVersionBodyBytes = 24;

}  // namespace

int MainBaordInfo_Init() {
  const std::string path = settings::procCmdlinePath();
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[512];
  int found = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* p = std::strstr(line, "productId=");
    if (p == nullptr) continue;
    p += std::strlen("productId=");
    const std::string code(p, strnlen(p, 2));
    // An unlisted code also becomes TV90R and counts as found; 0 means the file did not open or
    // the marker was not met.
    if (code == "21") productInfo.productName = TV90R;
    else if (code == "16") productInfo.productName = KELDO62A;
    else if (code == "13") productInfo.productName = QEV;
    else if (code == "44") productInfo.productName = QEV2;
    else productInfo.productName = TV90R;
    found = 1;
    break;
  }
  std::fclose(f);
  return found;
}

CoreGetVersionInfoResponse_t ProcessCoreGetVersionInfoResponse(const char* buffer, size_t bufferLength) {
  uint8_t body[kVersionBodyBytes] = {};
  // A 20-character body fills 10 bytes, and the other 14 stay zero.
  const size_t digits = bufferLength < 2 * kVersionBodyBytes ? bufferLength : 2 * kVersionBodyBytes;
  HexStringToByteArray(body, buffer, digits);
  CoreGetVersionInfoResponse_t out;
  out.versionMajor = body[8];
  out.versionMinor = body[9];
  std::memcpy(out.firmwareId, body + 12, sizeof out.firmwareId);
  return out;
}

int ReaderInfo_Init() {
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, REQUEST_CORE_FIRMWARE_VERSION, "") != CMD_OK) return 0;
  // Two characters per header byte, since cmdTarsel holds the reply as hex text.
  const size_t bodyStart = 2 * READER_MESSAGE_HEADER_BYTE_LENGTH;
  const size_t available = cmdTarsel.size() > bodyStart ? cmdTarsel.size() - bodyStart : 0;
  productInfo.coreVersionInfo = ProcessCoreGetVersionInfoResponse(cmdTarsel.c_str() + bodyStart, available);
  return 1;
}

uint32_t ProductInfo_GetName() { return productInfo.productName; }
CoreGetVersionInfoResponse_t ProductInfo_GetCoreVersionInfo() { return productInfo.coreVersionInfo; }

}  // namespace tarsel
