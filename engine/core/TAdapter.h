// Converts templates between the host's template mode and ANSI INCITS 378. Every buffer it
// hands out stays valid until the adapter is destroyed; callers copy what they keep.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/QNMemoryBase.h"

// _K600_TEMPLATE_MODE values as the adapter takes them.
constexpr uint32_t kTemplateNone = 0;
constexpr uint32_t kTemplateAnsi378 = 1;
constexpr uint32_t kTemplateIsoNormal = 2;
constexpr uint32_t kTemplateProp = 3;

class TAdapter : public QN::MemoryBase_1 {
 public:
  static constexpr uint32_t kMaxCopy = 2048;

  TAdapter() = default;
  ~TAdapter();
  TAdapter(const TAdapter&) = delete;
  TAdapter& operator=(const TAdapter&) = delete;

  bool AdaptTo378(uint32_t mode, const unsigned char* source, uint32_t length,
                  unsigned char** out, uint32_t* outLength);
  bool ConvertFrom378(uint32_t mode, const unsigned char* source, uint32_t length,
                      unsigned char** out, uint32_t* outLength);
  bool AllocateAndTrack(unsigned char** out, uint32_t size);
  bool Track(unsigned char* buffer);
  // Test-only: called as each conversion starts (null: nothing), so that a test can move
  // its stepped clock there. Not exported.
  static void SetConversionHookForTest(void (*hook)());

 private:
  std::vector<unsigned char*> m_Buffers;
};
