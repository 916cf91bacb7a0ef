// The transaction broker's handlers of the identification commands.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/IdentificationCommands.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/TAdapter.h"
#include "engine/core/TransactionBroker.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/QNThread.h"

namespace {

// Stores the code in the command and gives false, so a handler can refuse in one statement with
// return Fail(...). The codes travel as uint32_t because the manager's results come in that form;
// the cast back to the enum is made in this one place.
bool Fail(ICmd* command, uint32_t code) {
  command->SetReturnCode(static_cast<_K600_GENERAL_ERROR_CODES>(code));
  return false;
}

// A user id from the host is read only within its 32 bytes.
bool UserIdOk(const _JZ50_ID_USER_RECORD& r) { return idrecords::HasTerminator(r.szUserID); }

// The answer is the call's return value; the local variable only serves as the reference it asks
// for. Handlers read this one number in different ways: as a flag, as a record index, or as -1 for
// a look-up by user id.
int16_t Argument(ICmd* command) {
  int16_t a = 0;
  return command->GetArguement(a);
}

}  // namespace

// Picks the handler by command code. The handlers cast the command to a concrete class without
// checking it, so each code must belong to the class its handler expects. A handler that refuses
// has set a return code through Fail, while an unknown code gives false with the return code left
// alone.
bool TransactionBroker::ExecuteIdentification(ICmd* command) {
  switch (command->GetCommandCode()) {
    case CMD_ID_GET_TEMPLATE: return ID_Get_Template(command);
    case CMD_ID_GET_IMAGE: return ID_Get_Image(command);
    case CMD_ID_GET_SPOOF_SCORE: return ID_Get_Spoof_Score(command);
    case CMD_ID_CREATE_DB: return ID_Create_DB(command);
    case CMD_ID_SET_WORKING_DB: return ID_Set_Working_DB(command);
    case CMD_ID_VERIFY_USER_RECORD: return ID_Verify_User_Record(command);
    case CMD_ID_GET_USER_RECORD: return ID_Get_User_Record(command);
    case CMD_ID_SET_USER_RECORD: return ID_Set_User_Record(command);
    case CMD_ID_ENROLL_USER_RECORD: return ID_Enroll_User_Record(command);
    case CMD_ID_IDENTIFY_378: return ID_Identify_378(command);
    case CMD_ID_DELETE_DB: return ID_Delete_DB(command);
    case CMD_ID_IDENTIFY: return Identify_User(command);
    case CMD_ID_GET_DB_METRICS: return ID_Get_DB_Metrics(command);
    case CMD_ID_GET_RESULT: return ID_Get_Result(command);
    case CMD_ID_DELETE_USER_RECORD: return ID_Delete_User_Record(command);
    case CMD_ID_GET_SYSTEM_METRICS: return ID_Get_System_Metrics(command);
    case CMD_ID_GET_PARAMETERS: return ID_Get_Parameters(command);
    case CMD_ID_SET_PARAMETERS: return ID_Set_Parameters(command);
    case CMD_VERIFY_378: return Verify_378(command);
    case CMD_ID_VERIFY_378: return ID_Verify_378(command);
    case CMD_SAVE_LAST_CAPTURE: return Save_Last_Capture(command);
    case CMD_ID_GET_USER_RECORD_HEADER: return ID_Get_User_Record_Header(command);
    case CMD_ID_VERIFY_MANY: return ID_Verify_Many(command);
    default: return false;
  }
}

// ---- per-capture data: no busy check, they may run at any time

bool TransactionBroker::ID_Get_Template(ICmd* command) {
  // There is no CheckAppStatus here or in the next two handlers, so they answer even while a macro
  // is running. A new step added to them must bear that too.
  Log("ID_Get_Template Start");
  auto* cmd = static_cast<Atomic_ID_Get_Template*>(command);
  if (m_pDataMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(DataMgr::kTemplateSize);
  } catch (const std::bad_alloc&) {
    return Fail(command, GEN_ERROR_MEMORY);
  }
  // Goes in as the room in the buffer and comes back as the number of bytes in use, which is why
  // it is tested again after the call.
  uint32_t length = DataMgr::kTemplateSize;
  if (!m_pDataMgr->GetCapturedTemplateData(static_cast<_K600_CAPTURE_TYPE>(cmd->GetCaptureType()),
                                           buffer.data(), length))
    return Fail(command, GEN_ERROR_PARAMETER);
  // The call can succeed and still have nothing to give. That case gets its own code, so the host
  // can tell a capture without data from a bad capture type.
  if (length == 0) return Fail(command, GEN_ERROR_DATA_UNAVAILABLE);
  TAdapter adapter;
  unsigned char* out = nullptr;
  uint32_t outLength = 0;
  // The stored template is converted from ANSI-378 to the mode set in the data manager. The result
  // is read through out while adapter is still in scope, and it is not freed here.
  if (!adapter.ConvertFrom378(m_pDataMgr->GetTemplateMode(), buffer.data(), length, &out, &outLength))
    return Fail(command, GEN_VER_INVALID_RECORD_FORMAT);
  if (!cmd->SetTemplate(out, outLength)) return Fail(command, GEN_ERROR_MEMORY);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_Template End");
  return true;
}

bool TransactionBroker::ID_Get_Image(ICmd* command) {
  Log("ID_Get_Image Start");
  auto* cmd = static_cast<Atomic_ID_Get_Image*>(command);
  if (m_pDataMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = m_pDataMgr->GetInterfaceConfiguration();
  // The buffer takes one byte for each point of the composite image: 800 by 750 gives 600000
  // bytes. The cast on the first factor keeps the product out of signed arithmetic.
  uint32_t length = uint32_t(k->Composite_Image_Size_X) * k->Composite_Image_Size_Y;
  std::vector<unsigned char> buffer;
  try {
    // A configured size of 0 still allocates one byte, so data() points at real storage. The
    // length itself stays 0, and that is what the data manager is told.
    buffer.resize(length != 0 ? length : 1);
  } catch (const std::bad_alloc&) {
    return Fail(command, GEN_ERROR_MEMORY);
  }
  if (!m_pDataMgr->GetCapturedImageData(static_cast<_K600_CAPTURE_TYPE>(cmd->GetCaptureType()),
                                        buffer.data(), length))
    return Fail(command, GEN_ERROR_PARAMETER);
  if (length == 0) return Fail(command, GEN_ERROR_DATA_UNAVAILABLE);
  if (!cmd->SetImage(buffer.data(), length)) return Fail(command, GEN_ERROR_MEMORY);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_Image End");
  return true;
}

bool TransactionBroker::ID_Get_Spoof_Score(ICmd* command) {
  Log("ID_Get_Spoof_Score Start");
  auto* cmd = static_cast<Atomic_ID_Get_Spoof_Score*>(command);
  if (m_pDataMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  // The value -1 stands for no score. Starting from it means that a call which succeeds without
  // writing a score also ends as data unavailable, not as a score of 0.
  int32_t score = -1;
  if (!m_pDataMgr->GetCapturedSpoofScore(static_cast<_K600_CAPTURE_TYPE>(cmd->GetCaptureType()), score))
    return Fail(command, GEN_ERROR_PARAMETER);
  if (score == -1) return Fail(command, GEN_ERROR_DATA_UNAVAILABLE);
  cmd->SetSpoofScore(score);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_Spoof_Score End");
  return true;
}

// ---- macro handlers

namespace {

// The host's template in ANSI-378, or false.
bool To378(DataMgr* data, TAdapter& adapter, const unsigned char* t, uint32_t length,
           unsigned char** out, uint32_t* outLength) {
  // Without a data manager there is no mode to ask for, so the host's template is taken to be
  // ANSI-378 already.
  const uint32_t mode = data != nullptr ? data->GetTemplateMode() : kTemplateAnsi378;
  return adapter.AdaptTo378(mode, t, length, out, outLength);
}

}  // namespace

// Expands to two statements and uses the variable named command, so it belongs at the top of a
// handler's block and not under an unbraced if. The name must be a string literal, because it is
// joined to the text that follows it. A busy application is refused before the command's data is
// read.
#define ID_BUSY_CHECK(name)                                   \
  Log(name " Start");                                         \
  if (!CheckAppStatus()) return Fail(command, GEN_ERROR_APP_BUSY)

// Expands to an if without an else and may return from the handler, so an else written after it
// would attach to the macro's own if. Success means only that the work was posted; its outcome is
// reported later through the system status.
#define ID_POST(code, data, size)                                                  \
  if (!CreateAndPostMacroMessage(code, data, size, APP_STATE_MACRO_POSTED))        \
    return Fail(command, GEN_ERROR_MEMORY)

bool TransactionBroker::ID_Create_DB(ICmd* command) {
  ID_BUSY_CHECK("ID_Create_DB");
  // The size is fixed by the record's written form. IdentificationMgr::CreateDB refuses a shorter
  // payload and reads it back with idrecords::Read, so a change of layout has to be made on both
  // sides.
  unsigned char payload[kDBInitSize];
  QN::ByteWriter out(payload, sizeof payload);
  idrecords::Write(out, static_cast<Macro_ID_Create_DB*>(command)->GetInitRecord());
  ID_POST(CMD_ID_CREATE_DB, payload, kDBInitSize);
  Log("ID_Create_DB End");
  return true;
}

bool TransactionBroker::ID_Set_Working_DB(ICmd* command) {
  ID_BUSY_CHECK("ID_Set_Working_DB");
  unsigned char payload[4];
  // The payload is the group id alone, in the four bytes that IdentificationMgr::SetWorkingDB
  // reads back with Le32.
  QN::ByteWriter(payload, sizeof payload).Le32(static_cast<Macro_ID_Set_Working_DB*>(command)->GetGroupID());
  ID_POST(CMD_ID_SET_WORKING_DB, payload, 4);
  Log("ID_Set_Working_DB End");
  return true;
}

bool TransactionBroker::ID_Delete_DB(ICmd* command) {
  ID_BUSY_CHECK("ID_Delete_DB");
  unsigned char payload[4];
  // Same four-byte form as for the working database, read back by IdentificationMgr::DeleteDB.
  QN::ByteWriter(payload, sizeof payload).Le32(static_cast<Macro_ID_Delete_DB*>(command)->GetGroupID());
  ID_POST(CMD_ID_DELETE_DB, payload, 4);
  Log("ID_Delete_DB End");
  return true;
}

bool TransactionBroker::ID_Verify_User_Record(ICmd* command) {
  ID_BUSY_CHECK("ID_Verify_User_Record");
  // A copy, because the finger may be replaced below and the command's own record should keep what
  // the host sent.
  _JZ50_ID_USER_RECORD r = static_cast<Macro_ID_Verify_User_Record*>(command)->Record();
  if (!UserIdOk(r)) return Fail(command, GEN_ERROR_PARAMETER);
  // An argument of 0 asks for a match against whichever finger the user has, so the finger in the
  // record is overridden. With another argument, a record naming finger 3 is posted with finger 3.
  if (Argument(command) == 0) r.nFinger = kAnyFinger;
  unsigned char payload[kUserRecordSize];
  QN::ByteWriter out(payload, sizeof payload);
  idrecords::Write(out, r);
  ID_POST(CMD_ID_VERIFY_USER_RECORD, payload, kUserRecordSize);
  Log("ID_Verify_User_Record End");
  return true;
}

bool TransactionBroker::ID_Enroll_User_Record(ICmd* command) {
  ID_BUSY_CHECK("ID_Enroll_User_Record");
  const _JZ50_ID_USER_RECORD* r = static_cast<Macro_ID_Enroll_User_Record*>(command)->GetUserRecord();
  // The id is checked before the record is written out, so an unterminated one never reaches the
  // macro thread.
  if (!UserIdOk(*r)) return Fail(command, GEN_ERROR_PARAMETER);
  unsigned char payload[kUserRecordSize];
  QN::ByteWriter out(payload, sizeof payload);
  idrecords::Write(out, *r);
  ID_POST(CMD_ID_ENROLL_USER_RECORD, payload, kUserRecordSize);
  Log("ID_Enroll_User_Record End");
  return true;
}

bool TransactionBroker::ID_Identify_378(ICmd* command) {
  ID_BUSY_CHECK("ID_Identify_378");
  uint32_t length = 0;
  const unsigned char* t = static_cast<Macro_ID_Identify_378*>(command)->GetTemplate(length);
  TAdapter adapter;
  unsigned char* converted = nullptr;
  uint32_t convertedLength = 0;
  // The null test comes first and skips the conversion. A missing template and one that cannot be
  // converted get the same answer.
  if (t == nullptr || !To378(m_pDataMgr, adapter, t, length, &converted, &convertedLength))
    return Fail(command, GEN_VER_INVALID_RECORD_FORMAT);
  // The payload is the converted template and nothing else; its length travels as the message
  // size, without a prefix. It is posted while adapter, which made it, still exists.
  ID_POST(CMD_ID_IDENTIFY_378, converted, convertedLength);
  Log("ID_Identify_378 End");
  return true;
}

bool TransactionBroker::Identify_User(ICmd* command) {
  ID_BUSY_CHECK("Identify_User");
  // Nothing from the host goes along, so the payload is null with size 0 and the command code says
  // it all.
  ID_POST(CMD_ID_IDENTIFY, nullptr, 0);
  Log("Identify_User End");
  return true;
}

// Posts a bare template just as ID_Identify_378 does, under another command code. No user record
// goes with it; ID_Verify_378 is the form that names a user.
bool TransactionBroker::Verify_378(ICmd* command) {
  ID_BUSY_CHECK("Verify_378");
  uint32_t length = 0;
  const unsigned char* t = static_cast<Macro_Verify_378*>(command)->GetTemplate(length);
  TAdapter adapter;
  unsigned char* converted = nullptr;
  uint32_t convertedLength = 0;
  if (t == nullptr || !To378(m_pDataMgr, adapter, t, length, &converted, &convertedLength))
    return Fail(command, GEN_VER_INVALID_RECORD_FORMAT);
  ID_POST(CMD_VERIFY_378, converted, convertedLength);
  command->SetReturnCode(GEN_OK);
  Log("Verify_378 End");
  return true;
}

bool TransactionBroker::ID_Verify_378(ICmd* command) {
  ID_BUSY_CHECK("ID_Verify_378");
  auto* cmd = static_cast<Macro_ID_Verify_378*>(command);
  _JZ50_ID_USER_RECORD r = cmd->Record();
  if (!UserIdOk(r)) return Fail(command, GEN_ERROR_PARAMETER);
  if (Argument(command) == 0) r.nFinger = kAnyFinger;
  uint32_t length = 0;
  const unsigned char* t = cmd->GetTemplate(length);
  TAdapter adapter;
  unsigned char* converted = nullptr;
  uint32_t convertedLength = 0;
  if (t == nullptr || !To378(m_pDataMgr, adapter, t, length, &converted, &convertedLength))
    return Fail(command, GEN_VER_INVALID_RECORD_FORMAT);
  // The payload is the user record, a four-byte template length and then the template. The sum is
  // made in 64 bits: a length near 4294967295 would wrap to a small number in 32 bits and pass the
  // limit below.
  const uint64_t size = kUserRecordSize + 4 + uint64_t(convertedLength);
  // Tested before the allocation, so an oversized request costs no memory.
  if (size > kMaxPacketSize) return Fail(command, GEN_VER_INVALID_RECORD_FORMAT);
  std::vector<unsigned char> payload(static_cast<size_t>(size));
  QN::ByteWriter out(payload.data(), payload.size());
  idrecords::Write(out, r);
  out.Le32(convertedLength).Bytes(converted, convertedLength);
  // One check after the last write stands for the whole sequence. A payload that did not fit is
  // refused instead of being posted in part.
  if (!out.Ok()) return Fail(command, GEN_VER_INVALID_RECORD_FORMAT);
  ID_POST(CMD_ID_VERIFY_378, payload.data(), static_cast<uint32_t>(size));
  Log("ID_Verify_378 End");
  return true;
}

bool TransactionBroker::ID_Verify_Many(ICmd* command) {
  ID_BUSY_CHECK("ID_Verify_Many");
  auto* cmd = static_cast<Macro_ID_Verify_Many*>(command);
  const uint32_t n = cmd->GetCount();
  // The payload is the count, one four-byte length for each template, then the templates end to
  // end. Three templates of 1500 bytes in total make 4 + 12 + 1500 = 1516. Widening n matters:
  // 1073741824 times 4 is 0 in 32 bits and would slip under the limit.
  const uint64_t size = 4 + 4 * uint64_t(n) + cmd->GetTotalBytes();
  if (size > kMaxPacketSize) return Fail(command, GEN_ERROR_MEMORY);
  std::vector<unsigned char> payload(static_cast<size_t>(size));
  QN::ByteWriter out(payload.data(), payload.size());
  out.Le32(n);
  for (uint32_t i = 0; i < n; ++i) out.Le32(cmd->GetLengths()[i]);
  // The templates are copied as the command holds them, in the order of the lengths before them.
  // Unlike the single-template handlers, this one does not call To378.
  out.Bytes(cmd->GetTemplates(), static_cast<size_t>(cmd->GetTotalBytes()));
  if (!out.Ok()) return Fail(command, GEN_ERROR_MEMORY);
  ID_POST(CMD_ID_VERIFY_MANY, payload.data(), static_cast<uint32_t>(size));
  Log("ID_Verify_Many End");
  return true;
}

// ---- short handlers

bool TransactionBroker::ID_Get_User_Record(ICmd* command) {
  ID_BUSY_CHECK("ID_Get_User_Record");
  auto* cmd = static_cast<Atomic_ID_Get_User_Record*>(command);
  // A reference, since the same record carries the question in and the answer out.
  _JZ50_ID_USER_RECORD& r = cmd->Record();
  if (!UserIdOk(r)) return Fail(command, GEN_ERROR_PARAMETER);
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  uint32_t instances = 0, size = 0;
  // The group's shape is asked for first, because it decides how many slots the command must
  // provide.
  uint32_t rc = m_pIdentificationMgr->GetNumberOfInstancesPerUserRecord(r.nGroupID, instances, size);
  if (rc != GEN_OK) return Fail(command, rc);
  if (instances == 0 || size == 0) return Fail(command, GEN_ERROR_INTERNAL);
  // Slots have the full slot size, not the group's template size: the manager clears each slot
  // over that whole length before filling it, and the converted form may differ in length from the
  // stored one.
  if (!cmd->GetNewTemplateBuffer(instances, kTemplateSlotSize)) return Fail(command, GEN_ERROR_MEMORY);
  const int16_t argument = Argument(command);
  // An argument of -1 looks the record up by the user id and finger it names. Any other value is
  // an index, so 5 asks for the entry at index 5 and the id found there is written into the
  // record.
  rc = argument == -1
           ? m_pIdentificationMgr->GetUserRecord(&r, cmd->GetSlots(), cmd->GetSlotCount())
           : m_pIdentificationMgr->GetUserRecordByIndex(argument, &r, cmd->GetSlots(), cmd->GetSlotCount());
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_User_Record End");
  return true;
}

bool TransactionBroker::ID_Set_User_Record(ICmd* command) {
  ID_BUSY_CHECK("ID_Set_User_Record");
  auto* cmd = static_cast<Atomic_ID_Set_User_Record*>(command);
  if (!UserIdOk(cmd->Record())) return Fail(command, GEN_ERROR_PARAMETER);
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  ThreadMessage* message = CreateMacroMessage(CMD_ID_SET_USER_RECORD, nullptr, 0, APP_STATE_KEEP);
  // Enrolment is done within this call, not posted, so its result can go straight into the return
  // code.
  const uint32_t rc =
      m_pIdentificationMgr->AddUserFingerRecord(message, &cmd->Record(), cmd->GetFingerInstance(0));
  // Released before the result is tested, so success and failure both free it.
  BaseThread::FreeMessage(message);
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Set_User_Record End");
  return true;
}

bool TransactionBroker::ID_Get_DB_Metrics(ICmd* command) {
  ID_BUSY_CHECK("ID_Get_DB_Metrics");
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  // The record names the group on the way in and holds the figures on the way out. A nonzero
  // argument asks for the loaded group instead of the named one.
  const uint32_t rc = m_pIdentificationMgr->GetDBMetrics(
      &static_cast<Atomic_ID_Get_DB_Metrics*>(command)->Metrics(), Argument(command) != 0);
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_DB_Metrics End");
  return true;
}

bool TransactionBroker::ID_Get_Result(ICmd* command) {
  ID_BUSY_CHECK("ID_Get_Result");
  if (m_pDataMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  // Copies the whole result as the data manager holds it at this moment, without waiting for an
  // operation.
  static_cast<Atomic_ID_Get_Result*>(command)->Result() = *m_pDataMgr->GetIDResult();
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_Result End");
  return true;
}

bool TransactionBroker::ID_Delete_User_Record(ICmd* command) {
  ID_BUSY_CHECK("ID_Delete_User_Record");
  const _JZ50_ID_USER_RECORD r = static_cast<Atomic_ID_Delete_User_Record*>(command)->Record();
  if (!UserIdOk(r)) return Fail(command, GEN_ERROR_PARAMETER);
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  // A nonzero argument deletes the user with all fingers; 0 deletes just the finger named in the
  // record.
  const uint32_t rc = m_pIdentificationMgr->DeleteUserFingerRecord(r, Argument(command) != 0);
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Delete_User_Record End");
  return true;
}

bool TransactionBroker::ID_Get_System_Metrics(ICmd* command) {
  ID_BUSY_CHECK("ID_Get_System_Metrics");
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  auto* cmd = static_cast<Atomic_ID_Get_System_Metrics*>(command);
  _JZ50_DB_METRICS* array = nullptr;
  uint32_t count = 0;
  uint32_t rc = m_pIdentificationMgr->GetSystemMetrics(&array, count);
  // The command needs its room before AddMetric is called. A failure here is kept in rc and does
  // not return at once, so the loop is skipped and the array below is still freed.
  if (rc == GEN_OK && !cmd->SetNumMetrics(count)) rc = GEN_ERROR_MEMORY;
  for (uint32_t i = 0; rc == GEN_OK && i < count; ++i) cmd->AddMetric(array[i], i);
  // The manager allocates the array with calloc and leaves it to the caller. It is null when there
  // are no groups, which free accepts.
  std::free(array);
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_System_Metrics End");
  return true;
}

bool TransactionBroker::ID_Get_Parameters(ICmd* command) {
  ID_BUSY_CHECK("ID_Get_Parameters");
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  const uint32_t rc = m_pIdentificationMgr->GetIDParameters(
      &static_cast<Atomic_ID_Get_Parameters*>(command)->Parameters());
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_Parameters End");
  return true;
}

bool TransactionBroker::ID_Set_Parameters(ICmd* command) {
  ID_BUSY_CHECK("ID_Set_Parameters");
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  const uint32_t rc = m_pIdentificationMgr->SetIDParameters(
      &static_cast<Atomic_ID_Set_Parameters*>(command)->Parameters());
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Set_Parameters End");
  return true;
}

// After the busy check this answers not supported, so a busy application reports busy first.
bool TransactionBroker::Save_Last_Capture(ICmd* command) {
  ID_BUSY_CHECK("Save_Last_Capture");
  return Fail(command, GEN_NOT_SUPPORTED);
}

bool TransactionBroker::ID_Get_User_Record_Header(ICmd* command) {
  ID_BUSY_CHECK("ID_Get_User_Record_Header");
  if (m_pIdentificationMgr == nullptr) return Fail(command, GEN_ERROR_INTERNAL);
  // Null slots choose the header form of the look-up, which fills in the user id, finger and
  // instance count without fetching templates.
  const uint32_t rc = m_pIdentificationMgr->GetUserRecordByIndex(
      Argument(command), &static_cast<Atomic_ID_Get_User_Record_Header*>(command)->Record(), nullptr, 0);
  if (rc != GEN_OK) return Fail(command, rc);
  command->SetReturnCode(GEN_OK);
  Log("ID_Get_User_Record_Header End");
  return true;
}
