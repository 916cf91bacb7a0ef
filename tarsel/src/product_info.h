// What the service learns of the board and of the reader core at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel {

constexpr unsigned MAJOR_VERSION = 2;
constexpr unsigned MINOR_VERSION = 5;
constexpr const char* TARSEL_TITLE = "tarsel reader";

enum Product_Names_e : uint32_t { TV90R = 1, KELDO62A = 2, QEV = 3, QEV2 = 4 };

constexpr uint8_t GEN1_TARSEL_SS_MIN_VERSION_MAJOR = 4;
constexpr uint8_t GEN1_TARSEL_SS_MIN_VERSION_MINOR = 3;

struct CoreGetVersionInfoResponse_t {
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint8_t firmwareId[6] = {};
};

struct ProductInfo_t {
  uint32_t productName = 0;
  CoreGetVersionInfoResponse_t coreVersionInfo;
};

// Reads the product code after "productId=" in the kernel command line; 1 when found.
int MainBaordInfo_Init();
// Asks the module for its core firmware version; 1 when it answered.
int ReaderInfo_Init();
// Decodes the 24 body bytes of a version reply given as hex text of bufferLength
// characters; missing characters count as zeros.
CoreGetVersionInfoResponse_t ProcessCoreGetVersionInfoResponse(const char* buffer, size_t bufferLength);
uint32_t ProductInfo_GetName();
CoreGetVersionInfoResponse_t ProductInfo_GetCoreVersionInfo();

}  // namespace tarsel
