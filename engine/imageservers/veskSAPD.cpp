/*
 * Keeps a checked copy of the presence calibration and lends it to the process-wide detector
 * g_R66_PD. Initialize must succeed before CheckFingerPlacedWell has this object's block to work
 * with. The detector holds one pointer, so with several objects the latest successful Initialize
 * decides what all of them check against.
 */
#include "engine/imageservers/veskSAPD.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"

namespace {
const char kTag[] = "veskSAPD";
}

veskSAPD::~veskSAPD() { Release(); }

void veskSAPD::Release() {
  // The detector must not keep reading a block that is gone.
  if (g_R66_PD.params == m_pBlock) g_R66_PD.params = nullptr;
  delete[] m_pBlock;
  m_pBlock = nullptr;
}

unsigned char* veskSAPD::Initialize(const EEPROM_SA_Cal_Format_Type* cal) {
  Release();
  if (cal == nullptr) return nullptr;
  // The old block is already gone here, so a failure leaves this object with none. Checking a
  // local copy first means a refused record is never published.
  unsigned char copy[r66pd::kBlockBytes] = {};
  std::memcpy(copy, cal, r66pd::kCopiedBytes);
  if (!r66pd::BlockFits(copy, 264, 208)) {
    IQNLogger* logger = m_pProvider != nullptr ? m_pProvider->GetLogger() : nullptr;
    if (logger != nullptr) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "Presence calibration outside the sensor: centre %u/%u side %u rows %u/%u edge %u check %u",
                    copy[r66pd::kCentreRow], copy[r66pd::kCentreCol], copy[r66pd::kSideCol], copy[r66pd::kTopRow],
                    copy[r66pd::kBottomRow], copy[r66pd::kEdgeCol], copy[r66pd::kCheckCol]);
      logger->Log_String(QNLoggerError, kTag, text);
    }
    return nullptr;
  }
  m_pBlock = new (std::nothrow) unsigned char[r66pd::kBlockBytes];
  if (m_pBlock == nullptr) return nullptr;
  std::memcpy(m_pBlock, copy, r66pd::kCopiedBytes);
  g_R66_PD.params = m_pBlock;
  return m_pBlock;
}

bool veskSAPD::CheckFingerPlacedWell(const unsigned char* stack) {
  // The detector's second result is dropped; callers get only its return value.
  bool present = false;
  return g_R66_PD.IsFingerPlacedWell(stack, present);
}
