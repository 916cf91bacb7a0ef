// Commands 151, 150 and 97: the spoof side of a capture.
#pragma once

#include "engine/core/ICmd.h"
#include "engine/runtime/DeviceRecords.h"

// Holds the 880-byte record by value, so there is nothing to free. The answering side sets it
// before PackResponse; the asking side reads it after UnpackResponse returned true.
class Atomic_Get_Spoof_Details_V2 : public ICmd {
 public:
  Atomic_Get_Spoof_Details_V2();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  void SetSpoofMetrics(const _K600_SPOOF_METRICS_V2* record);
  // The reference points into this object: it ends with the command, and a later UnpackResponse
  // changes what it shows.
  const _K600_SPOOF_METRICS_V2& GetSpoofMetrics() const { return m_Metrics; }

 private:
  _K600_SPOOF_METRICS_V2 m_Metrics;
};

// Same exchange with the 296-byte record. The setter and getter copy the whole record, so the
// caller's copy is independent of the command.
class Atomic_Get_Spoof_Details : public ICmd {
 public:
  Atomic_Get_Spoof_Details();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  void SetSpoofMetrics(const _K600_SPOOF_METRICS& record) { m_Metrics = record; }
  void GetSpoofMetrics(_K600_SPOOF_METRICS& record) const { record = m_Metrics; }

 private:
  _K600_SPOOF_METRICS m_Metrics;
};

// The challenge can carry a source block and the response carries the template. Both are heap
// arrays owned by this object and freed in its destructor.
class Atomic_Spoof_Get_Template : public ICmd {
 public:
  Atomic_Spoof_Get_Template();
  ~Atomic_Spoof_Get_Template() override;
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  // Copies the bytes, so the caller may release its own buffer afterwards. It returns false for
  // null data with a nonzero size or when memory runs out.
  bool SetData(const unsigned char* data, uint32_t size);
  // Null while no block is held. Do not keep the pointer across SetData or UnpackChallenge, which
  // may replace the block.
  const unsigned char* GetData() const { return m_pData; }
  uint32_t GetDataSize() const { return m_nDataSize; }
  bool SetSpoofTemplate(const unsigned char* data, uint32_t size);
  const unsigned char* GetSpoofTemplate() const { return m_pTemplate; }
  uint32_t GetSpoofTemplateSize() const { return m_nTemplateSize; }

 private:
  unsigned char* m_pData = nullptr;
  uint32_t m_nDataSize = 0;
  // Pointer and size change together; a null pointer goes with size 0.
  unsigned char* m_pTemplate = nullptr;
  uint32_t m_nTemplateSize = 0;
};
