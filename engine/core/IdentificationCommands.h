// The identification commands: database groups, user records, enrolment, verification and
// 1:N identification, parameters, metrics, the last result and the per-capture data.
#pragma once

#include <cstdint>

#include "engine/core/ICmd.h"
#include "engine/core/IDRecords.h"

// The common frame: a payload written and read by the class's own fields, every read bounded
// by the bytes received.
class IDCommand : public ICmd {
 public:
  // Both sizes handed to ICmd are the bare packet overhead, which fits the default payload sizes
  // of 0 below. A subclass that carries a payload overrides the size, the writer and the reader of
  // that direction together, because the three must describe the same bytes.
  explicit IDCommand(uint32_t code) : ICmd(code, kPacketOverhead, kPacketOverhead) {}
  // Framing is shared by the commands here and payloads differ through the protected hooks. The
  // exceptions are Macro_Verify_378, which replaces UnpackResponse, and
  // Atomic_ID_Get_System_Metrics, which replaces PackResponse.
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

 protected:
  // The writers fill the payload of the size given; a field past it fails the writer and the
  // packet is not handed out.
  virtual uint64_t ChallengePayloadSize() { return 0; }
  // The default hooks succeed without touching a byte, so a command with no payload in a
  // direction, such as Macro_ID_Identify, needs no override for it.
  virtual bool WriteChallenge(QN::ByteWriter&) { return true; }
  // A reader gets only a pointer and no length. It has to obtain its bounds through Need or
  // Remaining before it touches the payload.
  virtual bool ReadChallenge(const unsigned char*) { return true; }
  virtual uint64_t ResponsePayloadSize() { return 0; }
  virtual bool WriteResponse(QN::ByteWriter&) { return true; }
  virtual bool ReadResponse(const unsigned char*) { return true; }
  // Fixed-size reads: null when the received payload does not hold them.
  const unsigned char* Need(const unsigned char* p, uint64_t count) const {
    // The null test comes first, so a failed earlier read can be passed on and simply yields null
    // again. The count is 64-bit, so a size computed from received numbers is compared without
    // being cut to 32 bits.
    return p != nullptr && count <= Remaining(p) ? p : nullptr;
  }
};

// A copied block with its length.
struct IDBlock {
  unsigned char* data = nullptr;
  uint32_t size = 0;
  // The block owns its bytes, so whatever is stored in data must come from new[].
  ~IDBlock() { delete[] data; }
  // The template and image setters pass this result straight to their callers, which is where a
  // failed copy has to be noticed.
  bool Set(const unsigned char* bytes, uint32_t n);
  void Clear();
};

// ---- per-capture data (90-92)

class Atomic_ID_Get_Template : public IDCommand {
 public:
  Atomic_ID_Get_Template() : IDCommand(CMD_ID_GET_TEMPLATE) {}
  bool SetTemplate(const unsigned char* data, uint32_t size) { return m_Template.Set(data, size); }
  // The pointer leads into the command's own block. It is good only while the command lives and
  // the block is not set again.
  const unsigned char* GetTemplate(uint32_t& size) const { size = m_Template.size; return m_Template.data; }
  uint32_t GetCaptureType() const { return m_nCaptureType; }
  void SetCaptureType(uint32_t type) { m_nCaptureType = type; }

 protected:
  // The request is a fixed four bytes, the width of the capture type, while the template travels
  // only in the reply.
  uint64_t ChallengePayloadSize() override { return 4; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  // The widening to 64 bits keeps the sum exact: a size of 4294967295 gives 4294967299, where
  // 32-bit arithmetic would wrap to 3.
  uint64_t ResponsePayloadSize() override { return 4 + uint64_t(m_Template.size); }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  IDBlock m_Template;
  uint32_t m_nCaptureType = 0;
};

// The exchange has the same shape as Atomic_ID_Get_Template, with the image block in place of the
// template, so a change to the layout of one usually concerns the other.
class Atomic_ID_Get_Image : public IDCommand {
 public:
  Atomic_ID_Get_Image() : IDCommand(CMD_ID_GET_IMAGE) {}
  bool SetImage(const unsigned char* data, uint32_t size) { return m_Image.Set(data, size); }
  const unsigned char* GetImage(uint32_t& size) const { size = m_Image.size; return m_Image.data; }
  uint32_t GetCaptureType() const { return m_nCaptureType; }
  void SetCaptureType(uint32_t type) { m_nCaptureType = type; }

 protected:
  uint64_t ChallengePayloadSize() override { return 4; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  uint64_t ResponsePayloadSize() override { return 4 + uint64_t(m_Image.size); }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  IDBlock m_Image;
  uint32_t m_nCaptureType = 0;
};

class Atomic_ID_Get_Spoof_Score : public IDCommand {
 public:
  Atomic_ID_Get_Spoof_Score() : IDCommand(CMD_ID_GET_SPOOF_SCORE) {}
  int32_t GetSpoofScore() const { return m_nSpoofScore; }
  void SetSpoofScore(int32_t score) { m_nSpoofScore = score; }
  uint32_t GetCaptureType() const { return m_nCaptureType; }
  void SetCaptureType(uint32_t type) { m_nCaptureType = type; }

 protected:
  uint64_t ChallengePayloadSize() override { return 4; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  // The score has a fixed width, so this reply does not vary in size as the template and image
  // replies do.
  uint64_t ResponsePayloadSize() override { return 4; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  int32_t m_nSpoofScore = 0;
  uint32_t m_nCaptureType = 0;
};

// ---- groups (112, 113, 120)

class Macro_ID_Create_DB : public IDCommand {
 public:
  Macro_ID_Create_DB() : IDCommand(CMD_ID_CREATE_DB) {}
  // The caller fills the record in place through this reference, and must do so before the
  // challenge is packed.
  _JZ50_DB_INIT_STRUCT& GetInitRecord() { return m_Init; }

 protected:
  // The payload is sized by the wire constant rather than by sizeof, so padding in the structure
  // does not reach the packet.
  uint64_t ChallengePayloadSize() override { return kDBInitSize; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

 private:
  _JZ50_DB_INIT_STRUCT m_Init{};
};

// One group id as the payload (113, 120).
class IDGroupCommand : public IDCommand {
 public:
  using IDCommand::IDCommand;
  uint32_t GetGroupID() const { return m_nGroupID; }
  void SetGroupID(uint32_t group) { m_nGroupID = group; }

 protected:
  uint64_t ChallengePayloadSize() override { return 4; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

 private:
  uint32_t m_nGroupID = 0;
};

// Only the command code sets this class apart from Macro_ID_Delete_DB; the payload comes whole
// from IDGroupCommand.
class Macro_ID_Set_Working_DB : public IDGroupCommand {
 public:
  Macro_ID_Set_Working_DB() : IDGroupCommand(CMD_ID_SET_WORKING_DB) {}
};

class Macro_ID_Delete_DB : public IDGroupCommand {
 public:
  Macro_ID_Delete_DB() : IDGroupCommand(CMD_ID_DELETE_DB) {}
};

// ---- user records

// One user record as the challenge (115, 118, 124).
class IDUserRecordCommand : public IDCommand {
 public:
  using IDCommand::IDCommand;
  _JZ50_ID_USER_RECORD& Record() { return m_Record; }

 protected:
  uint64_t ChallengePayloadSize() override { return kUserRecordSize; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

  _JZ50_ID_USER_RECORD m_Record{};
};

// Only the record travels. The finger is captured by IdentificationMgr::Verify, after it has found
// that the user exists.
class Macro_ID_Verify_User_Record : public IDUserRecordCommand {
 public:
  Macro_ID_Verify_User_Record() : IDUserRecordCommand(CMD_ID_VERIFY_USER_RECORD) {}
};

// No template is sent with the record: IdentificationMgr::EnrollUserFinger captures every instance
// itself and takes the group, finger and user ID from here.
class Macro_ID_Enroll_User_Record : public IDUserRecordCommand {
 public:
  Macro_ID_Enroll_User_Record() : IDUserRecordCommand(CMD_ID_ENROLL_USER_RECORD) {}
  virtual _JZ50_ID_USER_RECORD* SetUserRecord(_JZ50_ID_USER_RECORD* record);
  // This is the address of the command's own record, not a copy, so writing through it changes
  // what will be packed.
  virtual _JZ50_ID_USER_RECORD* GetUserRecord() { return &m_Record; }
};

class Atomic_ID_Delete_User_Record : public IDUserRecordCommand {
 public:
  Atomic_ID_Delete_User_Record() : IDUserRecordCommand(CMD_ID_DELETE_USER_RECORD) {}
};

// A user record with its template slots (116, 117).
class IDUserSlotsCommand : public IDCommand {
 public:
  using IDCommand::IDCommand;
  ~IDUserSlotsCommand() override { delete[] m_pSlots; }
  _JZ50_ID_USER_RECORD& Record() { return m_Record; }
  // Copies the record and its nInstances slots.
  bool SetUserRecords(const _JZ50_ID_USER_RECORD* record, const _JZ50_TEMPLATE_INSTANCE* templates);
  uint32_t GetSlotCount() const { return m_nSlots; }

 protected:
  // Slots for n records; false when they cannot be had.
  bool AllocateSlots(uint64_t n);
  // The record's slots in the payload: nInstances x 2048 bytes, when the slots hold them.
  bool SlotsHoldRecord() const { return m_Record.nInstances <= m_nSlots; }

  // The instance count in this record can change through Record() without the slots being
  // reallocated, which is why SlotsHoldRecord compares the two. A record of 3 instances with 2
  // slots does not pass, while 2 instances with 3 slots does.
  _JZ50_ID_USER_RECORD m_Record{};
  // The array is owned here and released with delete[], so it must be allocated with new[].
  _JZ50_TEMPLATE_INSTANCE* m_pSlots = nullptr;
  uint32_t m_nSlots = 0;
};

class Atomic_ID_Get_User_Record : public IDUserSlotsCommand {
 public:
  Atomic_ID_Get_User_Record() : IDUserSlotsCommand(CMD_ID_GET_USER_RECORD) {}
  bool GetNewTemplateBuffer(uint32_t count, uint32_t size);
  // Null until slots have been allocated; GetSlotCount gives the number of entries that may be
  // used.
  _JZ50_TEMPLATE_INSTANCE* GetSlots() { return m_pSlots; }
  // nInstances x 2048 bytes out.
  bool GetTemplates(unsigned char* destination);

 protected:
  // The request carries the record alone; the template slots are added only in the reply.
  uint64_t ChallengePayloadSize() override { return kUserRecordSize; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  uint64_t ResponsePayloadSize() override {
    // The size follows the record's instance count, not the number of slots allocated. With 2
    // instances the reply is the record plus 4096 bytes.
    return kUserRecordSize + uint64_t(m_Record.nInstances) * kTemplateSlotSize;
  }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;
};

// The templates travel the other way from Atomic_ID_Get_User_Record: they go out with the
// challenge, and the reply has no payload.
class Atomic_ID_Set_User_Record : public IDUserSlotsCommand {
 public:
  Atomic_ID_Set_User_Record() : IDUserSlotsCommand(CMD_ID_SET_USER_RECORD) {}
  // Slot i, or null when there is none.
  _JZ50_TEMPLATE_INSTANCE* GetFingerInstance(uint32_t i);

 protected:
  uint64_t ChallengePayloadSize() override {
    // The slots are counted by the record, so the record has to be final before the challenge is
    // packed.
    return kUserRecordSize + uint64_t(m_Record.nInstances) * kTemplateSlotSize;
  }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
};

// The challenge has no payload, so nothing in it names a user; the reply is one record without its
// templates.
class Atomic_ID_Get_User_Record_Header : public IDCommand {
 public:
  Atomic_ID_Get_User_Record_Header() : IDCommand(CMD_ID_GET_USER_RECORD_HEADER) {}
  _JZ50_ID_USER_RECORD& Record() { return m_Record; }

 protected:
  uint64_t ResponsePayloadSize() override { return kUserRecordSize; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  _JZ50_ID_USER_RECORD m_Record{};
};

// ---- identification and verification

// A length-prefixed template as the payload (119, 154).
class IDTemplateCommand : public IDCommand {
 public:
  // The subclass chooses the limit: one template slot for identification, the maximum packet size
  // for Macro_Verify_378.
  IDTemplateCommand(uint32_t code, uint32_t limit) : IDCommand(code), m_nLimit(limit) {}
  const unsigned char* GetTemplate(uint32_t& size) const { size = m_Template.size; return m_Template.data; }

 protected:
  // Four bytes of length come before the template, so an empty template still makes a payload of 4
  // bytes.
  uint64_t ChallengePayloadSize() override { return 4 + uint64_t(m_Template.size); }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

  IDBlock m_Template;
  uint32_t m_nLimit;
};

class Macro_ID_Identify_378 : public IDTemplateCommand {
 public:
  Macro_ID_Identify_378() : IDTemplateCommand(CMD_ID_IDENTIFY_378, kTemplateSlotSize) {}
  bool SetTemplate(const unsigned char* data, uint32_t size);
};

class Macro_Verify_378 : public IDTemplateCommand {
 public:
  Macro_Verify_378() : IDTemplateCommand(CMD_VERIFY_378, kMaxPacketSize) {}
  bool SetGalleryTemplateData(const unsigned char* data, uint32_t size) { return m_Template.Set(data, size); }
  // The host takes any reply.
  bool UnpackResponse(const unsigned char*, uint32_t) override { return true; }
};

// Nothing is sent beyond the code, because IdentificationMgr::Identify captures the finger and
// searches the group that is already loaded.
class Macro_ID_Identify : public IDCommand {
 public:
  Macro_ID_Identify() : IDCommand(CMD_ID_IDENTIFY) {}
};

class Macro_ID_Verify_378 : public IDCommand {
 public:
  Macro_ID_Verify_378() : IDCommand(CMD_ID_VERIFY_378) {}
  _JZ50_ID_USER_RECORD& Record() { return m_Record; }
  // Into a buffer of MAX_TEMPLATE_SIZE bytes; false when it does not fit.
  bool SetTemplate(const unsigned char* data, uint32_t size);
  const unsigned char* GetTemplate(uint32_t& size) const { size = m_Template.size; return m_Template.data; }

 protected:
  // The order on the wire is record, four-byte length, template. IdentificationMgr::Verify378
  // relies on it when it looks for the template at kUserRecordSize + 4.
  uint64_t ChallengePayloadSize() override { return kUserRecordSize + 4 + uint64_t(m_Template.size); }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

 private:
  _JZ50_ID_USER_RECORD m_Record{};
  IDBlock m_Template;
};

class Macro_ID_Verify_Many : public IDCommand {
 public:
  static constexpr uint32_t kMaxTemplates = 30;

  Macro_ID_Verify_Many() : IDCommand(CMD_ID_VERIFY_MANY) {}
  ~Macro_ID_Verify_Many() override;
  bool SetTemplates(const unsigned char* const* templates, const uint32_t* lengths, uint32_t count);
  uint32_t GetCount() const { return m_nCount; }
  const uint32_t* GetLengths() const { return m_pLengths; }
  // The templates share one buffer and are told apart only by GetLengths. With lengths of 100 and
  // 200 the second one starts at byte 100.
  const unsigned char* GetTemplates() const { return m_pTemplates; }
  uint64_t GetTotalBytes() const { return m_nTotal; }

 protected:
  // Count, then one four-byte length per template, then the template bytes. Two templates of 100
  // and 200 bytes need 4 + 8 + 300 = 312 bytes.
  uint64_t ChallengePayloadSize() override { return 4 + 4 * uint64_t(m_nCount) + m_nTotal; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

 private:
  void Clear();

  unsigned char* m_pTemplates = nullptr;
  uint32_t* m_pLengths = nullptr;
  uint32_t m_nCount = 0;
  uint64_t m_nTotal = 0;
};

class Macro_Save_Last_Capture : public IDCommand {
 public:
  Macro_Save_Last_Capture() : IDCommand(CMD_SAVE_LAST_CAPTURE) {}
};

// ---- metrics, result and parameters

class Atomic_ID_Get_DB_Metrics : public IDCommand {
 public:
  Atomic_ID_Get_DB_Metrics() : IDCommand(CMD_ID_GET_DB_METRICS) {}
  // One record serves both directions, so reading a reply replaces the values that were sent.
  _JZ50_DB_METRICS& Metrics() { return m_Metrics; }

 protected:
  uint64_t ChallengePayloadSize() override { return kDBMetricsSize; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;
  uint64_t ResponsePayloadSize() override { return kDBMetricsSize; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  _JZ50_DB_METRICS m_Metrics{};
};

// An operation's final status carries only a code; the user ID, finger, scores and times are held
// in a record of this type.
class Atomic_ID_Get_Result : public IDCommand {
 public:
  Atomic_ID_Get_Result() : IDCommand(CMD_ID_GET_RESULT) {}
  _JZ50_ID_RESULT& Result() { return m_Result; }

 protected:
  uint64_t ResponsePayloadSize() override { return kIDResultSize; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  _JZ50_ID_RESULT m_Result{};
};

class Atomic_ID_Get_System_Metrics : public IDCommand {
 public:
  Atomic_ID_Get_System_Metrics() : IDCommand(CMD_ID_GET_SYSTEM_METRICS) {}
  ~Atomic_ID_Get_System_Metrics() override { delete[] m_pMetrics; }
  // The count fixes the size of the reply, so it is set before records are added by index with
  // AddMetric.
  bool SetNumMetrics(uint32_t count);
  bool AddMetric(const _JZ50_DB_METRICS& record, uint32_t i);
  const _JZ50_DB_METRICS* GetMetrics() const { return m_pMetrics; }
  bool PackResponse(unsigned char** packet, uint32_t* size) override;

 protected:
  // There is no count field in this size: the reply is the records alone, so 3 records take
  // exactly 3 times kDBMetricsSize.
  uint64_t ResponsePayloadSize() override { return uint64_t(m_nCount) * kDBMetricsSize; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  _JZ50_DB_METRICS* m_pMetrics = nullptr;
  uint32_t m_nCount = 0;
};

// Mirror of Atomic_ID_Set_Parameters: here the parameters come back in the reply, there they go
// out in the challenge.
class Atomic_ID_Get_Parameters : public IDCommand {
 public:
  Atomic_ID_Get_Parameters() : IDCommand(CMD_ID_GET_PARAMETERS) {}
  _JZ50_ID_PARAMETERS& Parameters() { return m_Parameters; }

 protected:
  uint64_t ResponsePayloadSize() override { return kIDParametersSize; }
  bool WriteResponse(QN::ByteWriter& out) override;
  bool ReadResponse(const unsigned char* p) override;

 private:
  _JZ50_ID_PARAMETERS m_Parameters{};
};

class Atomic_ID_Set_Parameters : public IDCommand {
 public:
  Atomic_ID_Set_Parameters() : IDCommand(CMD_ID_SET_PARAMETERS) {}
  _JZ50_ID_PARAMETERS& Parameters() { return m_Parameters; }

 protected:
  uint64_t ChallengePayloadSize() override { return kIDParametersSize; }
  bool WriteChallenge(QN::ByteWriter& out) override;
  bool ReadChallenge(const unsigned char* p) override;

 private:
  _JZ50_ID_PARAMETERS m_Parameters{};
};

// The identification classes by code; null for any other code.
ICmd* NewIdentificationCommand(uint32_t code);
