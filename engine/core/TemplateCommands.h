// The template and match commands: read the probe of the last capture, store a gallery,
// match 1:1 through the image server, and shorten an ANSI/INCITS 378 template to a budget.
// Each class serves both ends: the engine unpacks challenges and packs responses, the host
// packs challenges and unpacks responses.
#pragma once

#include <cstdint>

#include "engine/core/IdentificationCommands.h"

// ---- 69

class Atomic_Get_Template : public IDCommand {
 public:
  Atomic_Get_Template() : IDCommand(CMD_GET_TEMPLATE) {}
  bool SetTemplate(const unsigned char* bytes, uint32_t size) { return m_Template.Set(bytes, size); }
  const unsigned char* GetTemplate(uint32_t& size) const {
    size = m_Template.size;
    return m_Template.data;
  }

 protected:
  uint64_t ResponsePayloadSize() override { return 4 + uint64_t(m_Template.size); }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  IDBlock m_Template;
};

// ---- 70

class Atomic_Set_Template : public IDCommand {
 public:
  Atomic_Set_Template() : IDCommand(CMD_SET_TEMPLATE) {}
  bool SetTemplate(const unsigned char* bytes, uint32_t size) { return m_Template.Set(bytes, size); }
  const unsigned char* GetTemplate(uint32_t& size) const {
    size = m_Template.size;
    return m_Template.data;
  }

 protected:
  uint64_t ChallengePayloadSize() override { return 4 + uint64_t(m_Template.size); }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

 private:
  IDBlock m_Template;
};

// ---- 4

class Macro_Match : public IDCommand {
 public:
  Macro_Match() : IDCommand(CMD_MATCH) {}
  bool SetProbeTemplateData(const unsigned char* bytes, uint32_t size) { return m_Probe.Set(bytes, size); }
  bool SetGalleryTemplateData(const unsigned char* bytes, uint32_t size) { return m_Gallery.Set(bytes, size); }
  const unsigned char* GetProbeTemplate() const { return m_Probe.data; }
  uint32_t GetProbeTemplateSize() const { return m_Probe.size; }
  const unsigned char* GetGalleryTemplate() const { return m_Gallery.data; }
  uint32_t GetGalleryTemplateSize() const { return m_Gallery.size; }
  uint32_t GetMatchScore() const { return m_nMatchScore; }
  void SetMatchScore(uint32_t score) { m_nMatchScore = score; }

 protected:
  uint64_t ChallengePayloadSize() override { return 8 + uint64_t(m_Probe.size) + m_Gallery.size; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  uint64_t ResponsePayloadSize() override { return 4; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  IDBlock m_Gallery;
  IDBlock m_Probe;
  uint32_t m_nMatchScore = 0;
};

// ---- 96: the argument counts the template blocks of the challenge (1 probe, 2 probe and
// gallery).

class Atomic_Match_Ex : public IDCommand {
 public:
  Atomic_Match_Ex() : IDCommand(CMD_MATCH_EX) {}
  // Sets the argument to the number of templates held, then packs.
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool SetProbeTemplate(const unsigned char* bytes, uint32_t size) { return m_Probe.Set(bytes, size); }
  bool SetGalleryTemplate(const unsigned char* bytes, uint32_t size) { return m_Gallery.Set(bytes, size); }
  const unsigned char* GetProbeTemplate(uint32_t& size) const {
    size = m_Probe.size;
    return m_Probe.data;
  }
  const unsigned char* GetGalleryTemplate(uint32_t& size) const {
    size = m_Gallery.size;
    return m_Gallery.data;
  }
  uint32_t GetMatchScore() const { return m_nMatchScore; }
  void SetMatchScore(uint32_t score) { m_nMatchScore = score; }
  int32_t GetSpoofScore() const { return m_nSpoofScore; }
  void SetSpoofScore(int32_t score) { m_nSpoofScore = score; }

 protected:
  uint64_t ChallengePayloadSize() override;
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  uint64_t ResponsePayloadSize() override { return 8; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  bool HoldsProbe() const { return m_Probe.data != nullptr; }
  bool HoldsGallery() const { return m_Gallery.data != nullptr; }

  IDBlock m_Probe;
  IDBlock m_Gallery;
  int32_t m_nSpoofScore = 0;
  uint32_t m_nMatchScore = 0;
};

// ---- 89

class Atomic_Truncate_378 : public IDCommand {
 public:
  Atomic_Truncate_378() : IDCommand(CMD_TRUNCATE_378) {}
  void SetMaxTemplateSize(uint32_t size) { m_nMaxTemplateSize = size; }
  void GetMaxTemplateSize(uint32_t& size) const { size = m_nMaxTemplateSize; }
  bool SetTemplate(const unsigned char* bytes, uint32_t size) { return m_Template.Set(bytes, size); }
  uint32_t GetTemplateSize() const { return m_Template.size; }
  // Copies the template into buffer, whose capacity size gives; false (nothing copied) when
  // it does not fit. size then holds the template's length.
  bool GetTemplate(unsigned char* buffer, uint32_t& size) const;

 protected:
  uint64_t ChallengePayloadSize() override { return 8 + uint64_t(m_Template.size); }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  uint64_t ResponsePayloadSize() override { return 4 + uint64_t(m_Template.size); }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  IDBlock m_Template;
  uint32_t m_nMaxTemplateSize = 0;
};

// The command object for one of the five codes, or null.
ICmd* NewTemplateCommand(uint32_t code);
