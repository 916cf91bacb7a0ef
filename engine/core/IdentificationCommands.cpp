/*
 * Packs identification commands into framed packets and unpacks them again. IDCommand handles the
 * frame: it asks the command for its payload size, writes the header, then lets the command's
 * WriteChallenge or WriteResponse fill the payload; unpacking checks the header first and then
 * calls the matching reader. A write hook and its read hook must agree on field order and on the
 * size announced. Counts from a packet are compared with the bytes that arrived before storage is
 * made for them. Where this code allocates storage itself, the old block is released only once the
 * new one exists, so a failed allocation keeps the earlier contents.
 */
#include "engine/core/IdentificationCommands.h"

#include <cstring>
#include <new>

// Copies the bytes before freeing the old block, so the input may lie inside the current data and
// a failure leaves the block as it was. A size of 0 empties the block; a null pointer is accepted
// only with that size.
bool IDBlock::Set(const unsigned char* bytes, uint32_t n) {
  if (bytes == nullptr && n != 0) return false;
  unsigned char* copy = n != 0 ? new (std::nothrow) unsigned char[n] : nullptr;
  if (n != 0 && copy == nullptr) return false;
  if (n != 0) std::memcpy(copy, bytes, n);
  delete[] data;
  data = copy;
  size = n;
  return true;
}

// Resetting the pointer and size together makes a second Clear harmless, since delete[] on null
// does nothing.
void IDBlock::Clear() {
  delete[] data;
  data = nullptr;
  size = 0;
}

// ---- frame

bool IDCommand::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The size stays in 64 bits until the limit check has passed, so a huge payload can't wrap into
  // a small one; only then is it narrowed.
  const uint64_t payload = ChallengePayloadSize();
  if (kPacketOverhead + payload > kMaxPacketSize) return false;
  m_nChallengeBufferSize = static_cast<uint32_t>(kPacketOverhead + payload);
  const uint32_t n = static_cast<uint32_t>(payload);
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, n), n);
  // The first Ok stops before the hook runs if there is no usable payload area. The last one
  // catches a hook that wrote more than the announced size.
  if (!out.Ok() || !WriteChallenge(out) || !out.Ok()) return false;
  return HandOutChallenge(packet, size);
}

// The reader hook gets the payload start, and runs only when the header was accepted.
bool IDCommand::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadChallengeHeader(packet, size);
  return p != nullptr && ReadChallenge(p);
}

bool IDCommand::PackResponse(unsigned char** packet, uint32_t* size) {
  // When CheckErrorCode returns false, no ordinary payload is written, and success depends on
  // whether a response buffer exists.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  const uint64_t payload = ResponsePayloadSize();
  if (kPacketOverhead + payload > kMaxPacketSize) return false;
  m_nResponseBufferSize = static_cast<uint32_t>(kPacketOverhead + payload);
  const uint32_t n = static_cast<uint32_t>(payload);
  // m_nArguement goes into the header here, so a command that wants to send something in it must
  // set it before this call.
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, n), n);
  if (!out.Ok() || !WriteResponse(out) || !out.Ok()) return false;
  return HandOutResponse(packet, size);
}

bool IDCommand::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadResponseHeader(packet, size);
  return p != nullptr && ReadResponse(p);
}

// ---- 90-92

bool Atomic_ID_Get_Template::WriteChallenge(QN::ByteWriter& out) { return out.Le32(m_nCaptureType).Ok(); }
bool Atomic_ID_Get_Template::ReadChallenge(const unsigned char* p) {
  return Read32(p, m_nCaptureType) != nullptr;
}
bool Atomic_ID_Get_Template::WriteResponse(QN::ByteWriter& out) {
  // The size goes first, then the bytes: a 5-byte template is sent as 05 00 00 00 followed by its
  // five bytes.
  return out.Le32(m_Template.size).Bytes(m_Template.data, m_Template.size).Ok();
}
bool Atomic_ID_Get_Template::ReadResponse(const unsigned char* p) {
  // Data and size are passed by reference and updated by the one call, so they must be treated as
  // a pair. The last argument caps the size the packet may claim.
  return UnpackBlock(p, m_Template.data, m_Template.size, kMaxPacketSize) != nullptr;
}

bool Atomic_ID_Get_Image::WriteChallenge(QN::ByteWriter& out) { return out.Le32(m_nCaptureType).Ok(); }
bool Atomic_ID_Get_Image::ReadChallenge(const unsigned char* p) {
  return Read32(p, m_nCaptureType) != nullptr;
}
bool Atomic_ID_Get_Image::WriteResponse(QN::ByteWriter& out) {
  return out.Le32(m_Image.size).Bytes(m_Image.data, m_Image.size).Ok();
}
bool Atomic_ID_Get_Image::ReadResponse(const unsigned char* p) {
  return UnpackBlock(p, m_Image.data, m_Image.size, kMaxPacketSize) != nullptr;
}

bool Atomic_ID_Get_Spoof_Score::WriteChallenge(QN::ByteWriter& out) { return out.Le32(m_nCaptureType).Ok(); }
bool Atomic_ID_Get_Spoof_Score::ReadChallenge(const unsigned char* p) {
  return Read32(p, m_nCaptureType) != nullptr;
}
bool Atomic_ID_Get_Spoof_Score::WriteResponse(QN::ByteWriter& out) {
  return out.Le32(static_cast<uint32_t>(m_nSpoofScore)).Ok();
}
bool Atomic_ID_Get_Spoof_Score::ReadResponse(const unsigned char* p) {
  // Reading into a local keeps the old score when the payload is too short. The casts on both
  // sides preserve negative scores.
  uint32_t score = 0;
  if (Read32(p, score) == nullptr) return false;
  m_nSpoofScore = static_cast<int32_t>(score);
  return true;
}

// ---- groups

bool Macro_ID_Create_DB::WriteChallenge(QN::ByteWriter& out) { return idrecords::Write(out, m_Init); }
bool Macro_ID_Create_DB::ReadChallenge(const unsigned char* p) {
  // The reader covers the payload from p, so a short packet makes the read fail and leaves m_Init
  // unchanged.
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Init);
}

bool IDGroupCommand::WriteChallenge(QN::ByteWriter& out) { return out.Le32(m_nGroupID).Ok(); }
bool IDGroupCommand::ReadChallenge(const unsigned char* p) {
  return Read32(p, m_nGroupID) != nullptr;
}

// ---- user records

bool IDUserRecordCommand::WriteChallenge(QN::ByteWriter& out) { return idrecords::Write(out, m_Record); }
bool IDUserRecordCommand::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Record);
}

// With null this only returns the stored record. The pointer returned is to the command's own
// member: writing through it changes what is sent, and it is valid only as long as the command.
_JZ50_ID_USER_RECORD* Macro_ID_Enroll_User_Record::SetUserRecord(_JZ50_ID_USER_RECORD* record) {
  if (record != nullptr) m_Record = *record;
  return &m_Record;
}

// Replaces the slot array, dropping the old contents; n = 0 leaves no array. n is 64-bit so that
// the size test is exact: 2097152 slots of 2048 bytes are 2^32, which would be 0 in 32 bits.
bool IDUserSlotsCommand::AllocateSlots(uint64_t n) {
  // Never more slots than one packet can carry.
  if (n * kTemplateSlotSize > kMaxPacketSize) return false;
  // The trailing parentheses zero the slots, so one that is never filled is sent as zeros rather
  // than old heap contents.
  _JZ50_TEMPLATE_INSTANCE* slots =
      n != 0 ? new (std::nothrow) _JZ50_TEMPLATE_INSTANCE[static_cast<size_t>(n)]() : nullptr;
  if (n != 0 && slots == nullptr) return false;
  delete[] m_pSlots;
  m_pSlots = slots;
  m_nSlots = static_cast<uint32_t>(n);
  return true;
}

// The record is stored only after the slots were allocated, so a failure leaves the earlier record
// and slots paired. templates must hold nInstances full slots and must not point at this command's
// own slots, which are freed before the copy.
bool IDUserSlotsCommand::SetUserRecords(const _JZ50_ID_USER_RECORD* record,
                                        const _JZ50_TEMPLATE_INSTANCE* templates) {
  if (record == nullptr || (record->nInstances != 0 && templates == nullptr)) return false;
  if (!AllocateSlots(record->nInstances)) return false;
  m_Record = *record;
  for (uint32_t i = 0; i < m_nSlots; ++i) m_pSlots[i] = templates[i];
  return true;
}

// Only the slots change here. The instance count in m_Record is set separately and has to agree
// with them before GetTemplates or WriteResponse can succeed.
bool Atomic_ID_Get_User_Record::GetNewTemplateBuffer(uint32_t count, uint32_t size) {
  // The slots are always 2048 bytes; a larger size is not a slot.
  if (size > kTemplateSlotSize) return false;
  return AllocateSlots(count);
}

// The destination needs nInstances * 2048 bytes, which the caller must ensure since no size is
// passed. Template i starts at i * 2048, so the third begins at 4096.
bool Atomic_ID_Get_User_Record::GetTemplates(unsigned char* destination) {
  if (destination == nullptr || !SlotsHoldRecord()) return false;
  for (uint32_t i = 0; i < m_Record.nInstances; ++i)
    std::memcpy(destination + size_t(i) * kTemplateSlotSize, m_pSlots[i].p378Template, kTemplateSlotSize);
  return true;
}

// The request is the 44-byte record alone; templates travel only in the response.
bool Atomic_ID_Get_User_Record::WriteChallenge(QN::ByteWriter& out) { return idrecords::Write(out, m_Record); }
bool Atomic_ID_Get_User_Record::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Record);
}

bool Atomic_ID_Get_User_Record::WriteResponse(QN::ByteWriter& out) {
  // This check comes before the loop because the loop trusts nInstances and indexes the slots
  // without a test of its own.
  if (!SlotsHoldRecord()) return false;
  idrecords::Write(out, m_Record);
  for (uint32_t i = 0; i < m_Record.nInstances; ++i) out.Bytes(m_pSlots[i].p378Template, kTemplateSlotSize);
  return out.Ok();
}

bool Atomic_ID_Get_User_Record::ReadResponse(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  _JZ50_ID_USER_RECORD r;
  if (!idrecords::Read(in, r)) return false;
  // The reader keeps its own position and does not move p, so p is stepped past the record by
  // hand; Need and the copies below count from the first template.
  p += kUserRecordSize;
  // Need runs first, so a false count is refused before memory is taken for it: 3 instances
  // require 6144 bytes behind the record. AllocateSlots then sets m_nSlots, which bounds the copy
  // loop.
  if (Need(p, uint64_t(r.nInstances) * kTemplateSlotSize) == nullptr || !AllocateSlots(r.nInstances))
    return false;
  // Stored last, so m_Record never announces the new count while the old slots are still in place.
  m_Record = r;
  for (uint32_t i = 0; i < m_nSlots; ++i)
    std::memcpy(m_pSlots[i].p378Template, p + size_t(i) * kTemplateSlotSize, kTemplateSlotSize);
  return true;
}

// Checks both the record's count and the allocated count, as the two are held separately. The
// pointer goes stale as soon as the slots are allocated again.
_JZ50_TEMPLATE_INSTANCE* Atomic_ID_Set_User_Record::GetFingerInstance(uint32_t i) {
  if (m_pSlots == nullptr || i >= m_Record.nInstances || i >= m_nSlots) return nullptr;
  return &m_pSlots[i];
}

// Here the templates go out with the challenge, in the same layout that Atomic_ID_Get_User_Record
// uses for its response.
bool Atomic_ID_Set_User_Record::WriteChallenge(QN::ByteWriter& out) {
  if (!SlotsHoldRecord()) return false;
  idrecords::Write(out, m_Record);
  for (uint32_t i = 0; i < m_Record.nInstances; ++i) out.Bytes(m_pSlots[i].p378Template, kTemplateSlotSize);
  return out.Ok();
}

bool Atomic_ID_Set_User_Record::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  _JZ50_ID_USER_RECORD r;
  if (!idrecords::Read(in, r)) return false;
  p += kUserRecordSize;
  // The slots are sized in 64 bits against the bytes received: a count that wraps in 32 bits
  // is refused, never allocated short.
  if (Need(p, uint64_t(r.nInstances) * kTemplateSlotSize) == nullptr || !AllocateSlots(r.nInstances))
    return false;
  m_Record = r;
  for (uint32_t i = 0; i < m_nSlots; ++i)
    std::memcpy(m_pSlots[i].p378Template, p + size_t(i) * kTemplateSlotSize, kTemplateSlotSize);
  return true;
}

// Sends the record without templates, so nInstances may be above 0 here with no slots behind it.
bool Atomic_ID_Get_User_Record_Header::WriteResponse(QN::ByteWriter& out) { return idrecords::Write(out, m_Record); }
bool Atomic_ID_Get_User_Record_Header::ReadResponse(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Record);
}

// ---- identification and verification

bool IDTemplateCommand::WriteChallenge(QN::ByteWriter& out) {
  return out.Le32(m_Template.size).Bytes(m_Template.data, m_Template.size).Ok();
}

bool IDTemplateCommand::ReadChallenge(const unsigned char* p) {
  // An earlier template is freed by the block read.
  return UnpackBlock(p, m_Template.data, m_Template.size, m_nLimit) != nullptr;
}

bool Macro_ID_Identify_378::SetTemplate(const unsigned char* data, uint32_t size) {
  // The limit is the one ReadChallenge applies, so a template refused here would also be refused
  // on arrival. Set makes a copy, so the caller keeps its buffer.
  return size <= m_nLimit && m_Template.Set(data, size);
}

// Unlike Macro_ID_Identify_378, this allocates the full MAX_TEMPLATE_SIZE, zeroed, so the bytes
// past the template are 0. Only the true size is stored and sent.
bool Macro_ID_Verify_378::SetTemplate(const unsigned char* data, uint32_t size) {
  if (size > MAX_TEMPLATE_SIZE || (data == nullptr && size != 0)) return false;
  unsigned char* buffer = new (std::nothrow) unsigned char[MAX_TEMPLATE_SIZE]();
  if (buffer == nullptr) return false;
  if (size != 0) std::memcpy(buffer, data, size);
  // The old template goes only after the copy, so data may point into it.
  m_Template.Clear();
  m_Template.data = buffer;
  m_Template.size = size;
  return true;
}

bool Macro_ID_Verify_378::WriteChallenge(QN::ByteWriter& out) {
  // The result can be ignored because the Ok at the end also covers the record. A 100-byte
  // template gives 44 + 4 + 100 = 148 payload bytes.
  idrecords::Write(out, m_Record);
  return out.Le32(m_Template.size).Bytes(m_Template.data, m_Template.size).Ok();
}

bool Macro_ID_Verify_378::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  // The record is replaced before the template is read, so after a false return it may already
  // hold the new values.
  if (!idrecords::Read(in, m_Record)) return false;
  return UnpackBlock(p + kUserRecordSize, m_Template.data, m_Template.size, kMaxPacketSize) != nullptr;
}

Macro_ID_Verify_Many::~Macro_ID_Verify_Many() { Clear(); }

// Both arrays, the count and the total belong together and are reset together, so WriteChallenge
// on a cleared command loops zero times.
void Macro_ID_Verify_Many::Clear() {
  delete[] m_pTemplates;
  delete[] m_pLengths;
  m_pTemplates = nullptr;
  m_pLengths = nullptr;
  m_nCount = 0;
  m_nTotal = 0;
}

// Works in two passes: the first checks the entries and adds up their lengths, the second copies
// them back to back. Lengths 3, 0 and 5 give a total of 8 and start offsets 0, 3 and 3. An empty
// template may have a null pointer.
bool Macro_ID_Verify_Many::SetTemplates(const unsigned char* const* templates,
                                        const uint32_t* lengths, uint32_t count) {
  if (templates == nullptr || lengths == nullptr || count == 0 || count > kMaxTemplates) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (lengths[i] > MAX_TEMPLATE_SIZE || (templates[i] == nullptr && lengths[i] != 0)) return false;
    total += lengths[i];
  }
  uint32_t* l = new (std::nothrow) uint32_t[count];
  unsigned char* t = total != 0 ? new (std::nothrow) unsigned char[total] : nullptr;
  // Either allocation may have failed; deleting the null one is harmless, and the stored templates
  // have not been touched yet.
  if (l == nullptr || (total != 0 && t == nullptr)) {
    delete[] l;
    delete[] t;
    return false;
  }
  Clear();
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    l[i] = lengths[i];
    if (lengths[i] != 0) std::memcpy(t + at, templates[i], lengths[i]);
    at += lengths[i];
  }
  m_pLengths = l;
  m_pTemplates = t;
  m_nCount = count;
  m_nTotal = total;
  return true;
}

// Sends the count, then all the lengths, then the joined templates. For lengths 3, 0 and 5 that is
// 4 + 12 + 8 = 24 bytes.
bool Macro_ID_Verify_Many::WriteChallenge(QN::ByteWriter& out) {
  out.Le32(m_nCount);
  for (uint32_t i = 0; i < m_nCount; ++i) out.Le32(m_pLengths[i]);
  return out.Bytes(m_pTemplates, static_cast<size_t>(m_nTotal)).Ok();
}

bool Macro_ID_Verify_Many::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  const uint32_t n = in.Le32();
  // The lengths block and the templates are measured in 64 bits against what arrived.
  if (!in.Ok() || 4 * uint64_t(n) > in.Remaining()) return false;
  // A second reader over just the lengths leaves the main one at the first template. Le32At looks
  // a value up by offset without advancing, so the copy loop below can still read from the first
  // length with Le32.
  QN::ByteReader lengths(in.Span(4 * size_t(n)), 4 * size_t(n));
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += lengths.Le32At(4 * size_t(i));
  // Checking the sum covers every template at once, since they lie back to back. Span then returns
  // a pointer into the packet, which is why the bytes are copied below.
  if (total > in.Remaining()) return false;
  const unsigned char* t = in.Span(static_cast<size_t>(total));
  uint32_t* l = n != 0 ? new (std::nothrow) uint32_t[n] : nullptr;
  unsigned char* b = total != 0 ? new (std::nothrow) unsigned char[total] : nullptr;
  if ((n != 0 && l == nullptr) || (total != 0 && b == nullptr)) {
    delete[] l;
    delete[] b;
    return false;
  }
  Clear();
  for (uint32_t i = 0; i < n; ++i) l[i] = lengths.Le32();
  if (total != 0) std::memcpy(b, t, total);
  m_pLengths = l;
  m_pTemplates = b;
  m_nCount = n;
  m_nTotal = total;
  return true;
}

// ---- metrics, result and parameters

bool Atomic_ID_Get_DB_Metrics::WriteChallenge(QN::ByteWriter& out) { return idrecords::Write(out, m_Metrics); }
// The same record serves as request and answer, so reading the response overwrites the values the
// request was made with.
bool Atomic_ID_Get_DB_Metrics::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Metrics);
}
bool Atomic_ID_Get_DB_Metrics::WriteResponse(QN::ByteWriter& out) { return idrecords::Write(out, m_Metrics); }
bool Atomic_ID_Get_DB_Metrics::ReadResponse(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Metrics);
}

bool Atomic_ID_Get_Result::WriteResponse(QN::ByteWriter& out) { return idrecords::Write(out, m_Result); }
bool Atomic_ID_Get_Result::ReadResponse(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Result);
}

// Makes room for count zeroed records and discards earlier ones; 0 leaves no array. The product is
// taken in 64 bits so a large count can't pass the limit by wrapping.
bool Atomic_ID_Get_System_Metrics::SetNumMetrics(uint32_t count) {
  if (uint64_t(count) * kDBMetricsSize > kMaxPacketSize) return false;
  _JZ50_DB_METRICS* m = count != 0 ? new (std::nothrow) _JZ50_DB_METRICS[count]() : nullptr;
  if (count != 0 && m == nullptr) return false;
  delete[] m_pMetrics;
  m_pMetrics = m;
  m_nCount = count;
  return true;
}

// Fills an existing place and never grows the array, so SetNumMetrics must be called first with
// the final count.
bool Atomic_ID_Get_System_Metrics::AddMetric(const _JZ50_DB_METRICS& record, uint32_t i) {
  if (i >= m_nCount || m_pMetrics == nullptr) return false;
  m_pMetrics[i] = record;
  return true;
}

// Has to run before the shared PackResponse, which copies m_nArguement into the header. On any
// other return code the field is left alone.
bool Atomic_ID_Get_System_Metrics::PackResponse(unsigned char** packet, uint32_t* size) {
  // The count travels in the status field.
  if (m_ReturnCode == GEN_OK) m_nArguement = static_cast<int16_t>(m_nCount);
  return IDCommand::PackResponse(packet, size);
}

bool Atomic_ID_Get_System_Metrics::WriteResponse(QN::ByteWriter& out) {
  // The payload is records only, with no count of its own.
  for (uint32_t i = 0; i < m_nCount; ++i) idrecords::Write(out, m_pMetrics[i]);
  return out.Ok();
}

bool Atomic_ID_Get_System_Metrics::ReadResponse(const unsigned char* p) {
  // UnpackResponse reads the header before calling this, so the count is in place. Going through
  // uint16_t undoes the sign: 40000 is carried as -25536 and becomes 40000 again.
  const uint32_t n = static_cast<uint16_t>(m_nArguement);
  QN::ByteReader in = Payload(p);
  if (uint64_t(n) * kDBMetricsSize > in.Remaining() || !SetNumMetrics(n)) return false;
  for (uint32_t i = 0; i < n; ++i) idrecords::Read(in, m_pMetrics[i]);
  return in.Ok();
}

// The parameters travel in the response here and in the challenge for Atomic_ID_Set_Parameters,
// both in the same 20-byte layout.
bool Atomic_ID_Get_Parameters::WriteResponse(QN::ByteWriter& out) { return idrecords::Write(out, m_Parameters); }
bool Atomic_ID_Get_Parameters::ReadResponse(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Parameters);
}

bool Atomic_ID_Set_Parameters::WriteChallenge(QN::ByteWriter& out) { return idrecords::Write(out, m_Parameters); }
bool Atomic_ID_Set_Parameters::ReadChallenge(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  return idrecords::Read(in, m_Parameters);
}

// Creates an empty command for a code, to be filled by its setters or by unpacking. The caller
// owns the object. An unknown code gives null, whereas a failed allocation throws, because this is
// plain new and not the nothrow form used above.
ICmd* NewIdentificationCommand(uint32_t code) {
  switch (code) {
    case CMD_ID_GET_TEMPLATE: return new Atomic_ID_Get_Template;
    case CMD_ID_GET_IMAGE: return new Atomic_ID_Get_Image;
    case CMD_ID_GET_SPOOF_SCORE: return new Atomic_ID_Get_Spoof_Score;
    case CMD_ID_CREATE_DB: return new Macro_ID_Create_DB;
    case CMD_ID_SET_WORKING_DB: return new Macro_ID_Set_Working_DB;
    case CMD_ID_VERIFY_USER_RECORD: return new Macro_ID_Verify_User_Record;
    case CMD_ID_GET_USER_RECORD: return new Atomic_ID_Get_User_Record;
    case CMD_ID_SET_USER_RECORD: return new Atomic_ID_Set_User_Record;
    case CMD_ID_ENROLL_USER_RECORD: return new Macro_ID_Enroll_User_Record;
    case CMD_ID_IDENTIFY_378: return new Macro_ID_Identify_378;
    case CMD_ID_DELETE_DB: return new Macro_ID_Delete_DB;
    case CMD_ID_IDENTIFY: return new Macro_ID_Identify;
    case CMD_ID_GET_DB_METRICS: return new Atomic_ID_Get_DB_Metrics;
    case CMD_ID_GET_RESULT: return new Atomic_ID_Get_Result;
    case CMD_ID_DELETE_USER_RECORD: return new Atomic_ID_Delete_User_Record;
    case CMD_ID_GET_SYSTEM_METRICS: return new Atomic_ID_Get_System_Metrics;
    case CMD_ID_GET_PARAMETERS: return new Atomic_ID_Get_Parameters;
    case CMD_ID_SET_PARAMETERS: return new Atomic_ID_Set_Parameters;
    // This code and CMD_ID_VERIFY_378 below differ by one word but create different classes; the
    // one below carries a user record ahead of its template.
    case CMD_VERIFY_378: return new Macro_Verify_378;
    case CMD_ID_VERIFY_378: return new Macro_ID_Verify_378;
    case CMD_SAVE_LAST_CAPTURE: return new Macro_Save_Last_Capture;
    case CMD_ID_GET_USER_RECORD_HEADER: return new Atomic_ID_Get_User_Record_Header;
    case CMD_ID_VERIFY_MANY: return new Macro_ID_Verify_Many;
    // A new command class needs its own case above, or its code ends here.
    default: return nullptr;
  }
}
