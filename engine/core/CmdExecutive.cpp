/*
 * Carries out the host's commands, either by posting messages to the image server and VDMA threads
 * or by reading and writing the data store, the board's EEPROM, camera, LEDs and GPIO directly.
 * Most results are small codes with 0 for success; the image getters report failure through a null
 * pointer and size 0 instead. CreateImageServerMessage builds a message, and Post or PostBlocking
 * sends it and settles who frees it. SetTrigger and GetAcqStatus meet in the application state,
 * which an arm marks busy before it is posted. The ISCmdExecutive overrides serve the stream
 * board, whose EEPROM image is copied, edited and written back whole.
 */
#include "engine/core/CmdExecutive.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/ICmd.h"
#include "engine/core/SensorInstance.h"
#include "engine/identification/ANSI378Utils.h"
#include "engine/identification/wsq/wsq_api.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/runtime/QNThread.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/BoardSupport.h"

namespace {

constexpr uint32_t kImageServerThread = static_cast<uint32_t>(ThreadType::ImageServer);
constexpr uint32_t kVdmaThread = static_cast<uint32_t>(ThreadType::VDMA);
constexpr uint32_t kTriggerTimeoutMs = 1000;
// Bounds the disarm's wait in SetTrigger: ten passes with a sleep of 10 ms each come to about 100
// ms.
constexpr int kTriggerPasses = 10;
constexpr uint32_t kTriggerPassSleepMs = 10;
// The tag length is stored in one byte, so 255 is the longest that survives the cast in
// WriteUserTag.
constexpr uint32_t kMaxUserTag = 255;
constexpr uint32_t kTagOffset = 23;
// Busy, and set by no image server: an arm is posted that the image server has not taken yet.
constexpr ApplicationState kArmPosted = static_cast<ApplicationState>(1);


SensorInstance* Instance() { return SensorInstance::GetInstance(); }
DataMgr* Store() { return Instance()->GetDataMgr(); }

IEEPROM* BoardEEPROM() {
  IBSP* bsp = Instance()->GetBSP();
  return bsp != nullptr ? bsp->GetEEPROM() : nullptr;
}

ICamera* BoardCamera() {
  IBSP* bsp = Instance()->GetBSP();
  return bsp != nullptr ? bsp->GetCamera() : nullptr;
}

// Without a configuration the line is None, so the checks against QuenbySA do not match and the
// command goes on.
SensorType LineType() {
  Configuration* c = Instance()->GetConfiguration();
  return c != nullptr ? c->GetSensorType() : SensorType::None;
}

// A byte, a 16-bit word or a 32-bit value of option data, when the data holds it.
bool ReadByte(const unsigned char* d, uint32_t size, uint8_t& v) {
  // The value is read into a local first, so data that is too short leaves the caller's variable
  // as it was.
  QN::ByteReader in(d, size);
  const uint8_t read = in.U8();
  if (in.Ok()) v = read;
  return in.Ok();
}
bool ReadWords(const unsigned char* d, uint32_t size, uint16_t& a, uint16_t& b) {
  QN::ByteReader in(d, size);
  // One check after both reads covers both words: either the two outputs are set or neither is.
  const uint16_t first = in.Le16();
  const uint16_t second = in.Le16();
  if (!in.Ok()) return false;
  a = first;
  b = second;
  return true;
}
bool ReadWord(const unsigned char* d, uint32_t size, uint16_t& v) {
  QN::ByteReader in(d, size);
  const uint16_t read = in.Le16();
  if (in.Ok()) v = read;
  return in.Ok();
}
bool ReadU32(const unsigned char* d, uint32_t size, uint32_t& v) {
  QN::ByteReader in(d, size);
  const uint32_t read = in.Le32();
  if (in.Ok()) v = read;
  return in.Ok();
}

// The trigger modes whose arm starts a run of the image server.
bool StartsRun(_K600_TRIGGER_MODE mode) {
  // For the other modes, TRIGGER_OFF among them, SetTrigger leaves the application state alone.
  return mode == TRIGGER_ON || mode == TRIGGER_FINGER_DETECT || mode == TRIGGER_BARCODE_ON;
}

// Asked before an arm marks the state busy. With no image server nothing would move the state on,
// and a poller would wait on ACQ_BUSY for good.
bool ImageServerThere() {
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  return registry != nullptr && registry->GetThreadByType(ThreadType::ImageServer) != nullptr;
}

// The ends of a run other than ACQ_DONE, which SetTrigger tests on its own before it asks here.
bool IsFinishedStatus(_K600_ACQ_STATUS_TYPE s) {
  switch (s) {
    case ACQ_TIMEOUT:
    case ACQ_CANCELLED_BY_USER:
    case ACQ_LATENT_DETECTED:
    case ACQ_SPOOF_DETECTED:
    case ACQ_ERROR_MATCH:
    case ACQ_ERROR_IMAGE:
    case ACQ_ERROR_SYSTEM:
    case ACQ_ERROR_PARAMETER:
      return true;
    default:
      return false;
  }
}

}  // namespace

CmdExecutive::~CmdExecutive() {
  // The release calls match the allocations: the metrics buffer comes from calloc, the feature
  // buffer from new[].
  std::free(m_pMetrics);
  delete[] m_pFeatures;
}

// ---- hand-over to the engine threads

ThreadMessage* CmdExecutive::CreateImageServerMessage(uint16_t instruction, uint64_t data,
                                                      uint32_t dataSize) {
  ThreadMessage* m = new ThreadMessage;
  // Null is returned when the payload cannot be allocated. Post and PostBlocking accept that null,
  // so callers can nest the calls without a check of their own.
  m->payload = new (std::nothrow) unsigned char[16]();
  if (m->payload == nullptr) {
    delete m;
    return nullptr;
  }
  m->type = kImageServerInstruction;
  m->payloadSize = 16;
  QN::ByteWriter out(m->payload, m->payloadSize);
  // The fields fill the 16 bytes exactly: instruction at 0 (2 bytes), data size at 2 (2), zero at
  // 4 (4), data at 8 (8). The image server reads by these offsets, so both sides must change
  // together.
  out.Le16(instruction).Le16(static_cast<uint16_t>(dataSize)).Le32(0).Le64(data);
  return m;
}

// Takes over the message whatever the outcome: it is freed here when it cannot be queued and
// belongs to the receiver afterwards. True means queued, not carried out.
bool CmdExecutive::Post(uint32_t threadType, ThreadMessage* message) {
  if (message == nullptr) return false;
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  if (registry == nullptr || !registry->SendThreadMessage(static_cast<ThreadType>(threadType), message)) {
    BaseThread::FreeMessage(message);
    return false;
  }
  return true;
}

bool CmdExecutive::PostBlocking(uint32_t threadType, ThreadMessage* message, uint32_t timeoutMs) {
  if (message == nullptr) return false;
  const ThreadType type = static_cast<ThreadType>(threadType);
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  // The thread is looked up before sending because a false from the blocking send does not tell a
  // missing receiver from a timeout. Only here is it certain that the message was not queued and
  // may be freed.
  if (registry == nullptr || registry->GetThreadByType(type) == nullptr) {
    BaseThread::FreeMessage(message);
    return false;
  }
  // Once queued the message is the receiver's, also when the wait times out.
  return registry->SendThreadMessageBlock(type, message, timeoutMs);
}

// Gives 0 when the server took the mode or a disarm finds nothing to stop, 4 when the line has no
// barcode trigger, and 5 when the engine is busy or the message was not taken in time.
uint32_t CmdExecutive::SetTrigger(_K600_TRIGGER_MODE mode) {
  if (mode == TRIGGER_BARCODE_ON && LineType() == SensorType::QuenbySA) return 4;
  // A disarm first looks for something to stop. A run that is done or has otherwise ended needs no
  // message and gives 0, but not while a macro command is active: ACQ_DONE then gives 5 at once,
  // and the other ends are waited on for the macro to finish.
  if (mode == TRIGGER_OFF) {
    AppStateObserver* app = Instance()->GetAppStateObserver();
    IXServiceProvider* provider = Instance()->GetServiceProvider();
    for (int passes = 0; passes < kTriggerPasses;) {
      const _K600_ACQ_STATUS_TYPE status = GetAcqStatus();
      const bool macro = app != nullptr && app->GetMacroCmdBrokerState();
      if (status == ACQ_DONE) return macro ? 5 : 0;
      // An image being processed is not interrupted; the caller has to disarm again later.
      if (status == ACQ_PROCESSING) return 5;
      if (IsFinishedStatus(status)) {
        if (!macro) return 0;
        if (provider != nullptr) provider->Sleep(kTriggerPassSleepMs);
      }
      // Each pass counts, so the loop ends even if the status stays the same. A status that is no
      // end, such as ACQ_BUSY, uses up the passes without sleeping, and the disarm is then posted
      // below.
      ++passes;
    }
  }
  ThreadMessage* m = CreateImageServerMessage(kInstrArmTrigger, mode, 4);
  // Until the server takes an arm the state is the last run's, often a final one: read then
  // (by the capture service, the host, a disarm looking for something to stop) it passes for
  // this run's end, with that run's template. So it reads busy from the post on, also when the
  // wait runs out and the server takes the arm later; only the server moves it on.
  AppStateObserver* app = Instance()->GetAppStateObserver();
  if (m != nullptr && app != nullptr && StartsRun(mode) && ImageServerThere()) app->SetAppState(kArmPosted);
  // After a timeout the message stays queued, so 5 does not prove that the arm will not run.
  // CaptureSvc::Follow depends on this: it distrusts a final status after a failed arm only until
  // it has seen a status that is not final.
  return PostBlocking(kImageServerThread, m, kTriggerTimeoutMs) ? 0 : 5;
}

uint32_t CmdExecutive::SetVidStreamMode(_K600_VID_STREAM_MODE mode) {
  if (LineType() == SensorType::QuenbySA) return 4;
  // Not waited for: 0 says the request is queued, and the video mode changes when the server gets
  // to it.
  return Post(kImageServerThread, CreateImageServerMessage(kInstrVidStream, mode, 4)) ? 0 : 5;
}

_K600_ACQ_STATUS_TYPE CmdExecutive::GetAcqStatus() {
  AppStateObserver* app = Instance()->GetAppStateObserver();
  // With no observer there is no state to follow, and ACQ_DONE lets pollers such as
  // CaptureSvc::Follow end instead of waiting.
  if (app == nullptr) return ACQ_DONE;
  // Busy only through the busy count: the capture service polls this from inside a macro.
  if (app->GetBusyCount() > 0) return ACQ_BUSY;
  // Maps the application state to the status the host sees. State 1 is kArmPosted, so an arm not
  // yet taken reads busy. States 0, 3 and those above 23 fall to ACQ_DONE, so a new state must be
  // added here or pollers take it for the end of a run.
  switch (static_cast<uint32_t>(app->GetAppState())) {
    case 1: case 2: case 4: case 5: case 10: case 11: return ACQ_BUSY;
    case 6: return ACQ_PROCESSING;
    case 7: return ACQ_CANCELLED_BY_USER;
    case 8: return ACQ_TIMEOUT;
    case 9: return ACQ_LATENT_DETECTED;
    case 12: return ACQ_FINGER_PRESENT;
    case 13: return ACQ_MOVE_FINGER_LEFT;
    case 14: return ACQ_MOVE_FINGER_RIGHT;
    case 15: return ACQ_MOVE_FINGER_UP;
    case 16: return ACQ_MOVE_FINGER_DOWN;
    case 17: return ACQ_FINGER_POSITION_OK;
    case 18: return ACQ_NO_FINGER_PRESENT;
    case 19: case 22: return ACQ_ERROR_SYSTEM;
    case 20: return ACQ_ERROR_IMAGE;
    case 21: return ACQ_ERROR_MATCH;
    case 23: return ACQ_ERROR_PARAMETER;
    default: return ACQ_DONE;
  }
}

uint32_t CmdExecutive::Match(uint32_t& score, int& spoofScore) {
  DataMgr* store = Store();
  if (store == nullptr) return 1;
  // Cleared first so that a match the server does not carry out cannot hand back the previous
  // score. The spoof score is not cleared and may be from an earlier run when the result is 1.
  store->LastMatchScore() = 0;
  // The image server releases the sender once the match is done; the status is read once.
  const bool handled = PostBlocking(kImageServerThread, CreateImageServerMessage(kInstrMatch, 0, 0),
                                    kInstructionTimeoutMs);
  // The status is worth reading only if the server answered; otherwise it could describe some
  // other run.
  const _K600_ACQ_STATUS_TYPE status = handled ? GetAcqStatus() : ACQ_ERROR_MATCH;
  score = store->LastMatchScore();
  spoofScore = store->LastSpoofScore();
  // Success needs both an answer in time and a run that ended as ACQ_DONE; the scores are set
  // either way.
  return handled && status == ACQ_DONE ? 0 : 1;
}

uint32_t CmdExecutive::PostProcess(const unsigned char* bytes, uint32_t size) {
  DataMgr* store = Store();
  // The size must equal the structure's exactly. The fields are then read one by one as
  // little-endian values, so the bytes need no alignment.
  if (store == nullptr || size != sizeof(_K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING)) return 4;
  QN::ByteReader in(bytes, size);
  _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING data;
  data.Kind = in.Le32();
  data.Native_DPI = in.Le16();
  data.Unused_6 = in.Le16();
  for (uint16_t& v : data.State_Exposure) v = in.Le16();
  in.Copy(data.Calibration_Data, sizeof data.Calibration_Data);
  // Kind 3 is the only one accepted, and it is checked before anything is stored.
  if (!in.Ok() || data.Kind != 3) return 4;
  // The message carries no data, so the record has to be in the store before the instruction is
  // posted.
  store->SetProcessData(&data);
  store->LastMatchScore() = 0;
  // 0 says that the server handled the instruction in time; how the processing ended is read
  // through GetAcqStatus.
  return PostBlocking(kImageServerThread, CreateImageServerMessage(kInstrProcess, 0, 0),
                      kInstructionTimeoutMs)
             ? 0
             : 5;
}

uint32_t CmdExecutive::SetProbeTemplate(const unsigned char* bytes, uint32_t size) {
  // An empty template gives 1; one that is over the store's limit, or that the store does not
  // take, gives 3.
  if (size == 0) return 1;
  if (size > DataMgr::kTemplateSize) return 3;
  return Store() != nullptr && Store()->SetProbeTemplate(bytes, size) ? 0 : 3;
}

uint32_t CmdExecutive::SetGalleryTemplate(const unsigned char* bytes, uint32_t size) {
  // The same codes as for the probe template.
  if (size == 0) return 1;
  if (size > DataMgr::kTemplateSize) return 3;
  return Store() != nullptr && Store()->SetGalleryTemplate(bytes, size) ? 0 : 3;
}

// Builds a finger image record from the composite image, type 13. The outputs are written only on
// success, so a caller that gets 4 finds them unchanged.
uint32_t CmdExecutive::GetFIRImage(_K600_FIR_RECORD_TYPE type, _K600_FINGER_PALM_POSITION position,
                                   unsigned char** out, uint32_t* size) {
  DataMgr* store = Store();
  if (store == nullptr || out == nullptr || size == nullptr) return 4;
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = store->GetInterfaceConfiguration();
  unsigned char* record = nullptr;
  uint32_t length = 0;
  const int rc = FIRecordAPI::GetFIRecord(store->GetImage(static_cast<_K600_IMAGE_TYPE>(13)),
                                          k->Composite_Image_Size_X, k->Composite_Image_Size_Y, 8,
                                          type, position, 0, &record, length);
  if (rc != 0) return 4;
  *out = record;
  *size = length;
  return 0;
}

// Works in two steps: the template is stripped into a local buffer, and the stripped one is cut
// down into the output. The output must have room for maximumSize bytes. On failure outputSize is
// 0, whatever the output buffer then holds.
uint32_t CmdExecutive::Truncate378(uint32_t maximumSize, const unsigned char* tmpl,
                                   uint32_t templateSize, unsigned char* output,
                                   uint32_t& outputSize) {
  outputSize = 0;
  unsigned char stripped[DataMgr::kTemplateSize];
  uint32_t strippedSize = 0;
  // The template's own length bounds what the utilities read.
  if (StripANSITemplate(tmpl, templateSize, stripped, sizeof stripped, &strippedSize) != 0) return 4;
  // Goes in as the largest size allowed and comes back as the size written, hence the copy of
  // maximumSize.
  uint32_t budget = maximumSize;
  if (TruncateANSITemplate(stripped, strippedSize, output, &budget, 1) != 0) return 4;
  outputSize = budget;
  return 0;
}

// Accepted and ignored: the host gets success and nothing is stored.
uint32_t CmdExecutive::SetRecord(uint32_t, uint32_t, const unsigned char*) { return 0; }

uint32_t CmdExecutive::File_Read(_K600_FILE*, const char*, unsigned char** data, uint32_t* size) {
  // The outputs are cleared so that the caller does not go on with an old pointer or size.
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  return 2;
}
// Accepted and not kept: this engine has no file store behind the family.
uint32_t CmdExecutive::File_Write(_K600_FILE*, const char*, const unsigned char*, uint32_t) { return 0; }
// This and the calls below answer 2 and leave their output arguments untouched.
uint32_t CmdExecutive::File_CD(const char*, uint32_t) { return 2; }
uint32_t CmdExecutive::File_GetCwd(char*, uint32_t&) { return 2; }
uint32_t CmdExecutive::File_FindFirst(char*, uint32_t&, _K600_FILE*) { return 2; }
uint32_t CmdExecutive::File_FindNext(char*, uint32_t&, _K600_FILE*) { return 2; }
uint32_t CmdExecutive::File_Delete(const char*, uint32_t, uint32_t) { return 2; }
uint32_t CmdExecutive::File_Format_Volume() { return 2; }

void CmdExecutive::Clear() {
  if (Store() != nullptr) Store()->ClearAllData();
}

// ---- board records

bool CmdExecutive::IsTellisBoard() {
  IEEPROM* eeprom = BoardEEPROM();
  const DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  // A missing board, EEPROM or settings record counts as not Tellis. SetLED drives the LEDs only
  // when this is true, SetGPIO the outputs only when it is false.
  return dsm != nullptr && dsm->DSM_Product_Id == usb_ids::kTellisProductId;
}

uint32_t CmdExecutive::GetSerialNumber(uint32_t& serial) {
  IEEPROM* eeprom = BoardEEPROM();
  const DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  // Without a settings record the result is still 0 and the serial keeps its value, so the caller
  // should set it beforehand.
  if (dsm != nullptr) serial = dsm->DSM_Serial_Number;
  return 0;
}

uint32_t CmdExecutive::SetLED(_K600_LED_CONTROL code) {
  const bool tellis = IsTellisBoard();
  IBSP* bsp = Instance()->GetBSP();
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  const uint32_t c = code;
  // Each code is a single action, not a mask: 1 and 2 switch green, 4 and 8 red, 0 turns both off.
  // A sum such as 5 is refused.
  if (c != 0 && c != 1 && c != 2 && c != 4 && c != 8) return 1;
  // A board without these LEDs has nothing to turn off, so code 0 succeeds there and the others
  // fail.
  if (!tellis || led == nullptr) return c == 0 ? 0 : 1;
  switch (c) {
    case 0:
      led->User_Green(false);
      led->User_Red(false);
      break;
    case 1: led->User_Green(true); break;
    case 2: led->User_Green(false); break;
    case 4: led->User_Red(true); break;
    case 8: led->User_Red(false); break;
  }
  return 0;
}

// Gives 4 for an unknown option, unusable data or a missing device, 3 when memory runs out and 5
// when a message cannot be queued. The value readers set nothing on short data, so an option whose
// data is too short has no effect.
uint32_t CmdExecutive::SetOption(_K600_OPTION_TYPE option, const unsigned char* data, uint32_t size) {
  DataMgr* store = Store();
  if (store == nullptr) return 4;
  uint8_t b = 0;
  uint16_t x = 0, y = 0;
  uint32_t v = 0;
  switch (static_cast<uint32_t>(option)) {
    case 4:
      return ReadByte(data, size, b) && store->SetTemplateMode(static_cast<_K600_TEMPLATE_MODE>(b)) ? 0 : 4;
    case 5:
      return ReadU32(data, size, v) && store->SetCompressionRatio(v) ? 0 : 4;
    case 255:
      // Needs no data; 0 only says that the test instruction is queued.
      return Post(kImageServerThread, CreateImageServerMessage(kInstrTest, 0, 0)) ? 0 : 5;
    case 0x1000: {
      ICamera* camera = BoardCamera();
      if (!ReadWords(data, size, x, y) || camera == nullptr) return 4;
      camera->Set_Boresight(x, y);
      return 0;
    }
    case 0x1001:
      if (!ReadU32(data, size, v)) return 4;
      // Only the value 1 switches it on; 0 and other values switch it off.
      store->LatentDetection() = v == 1 ? 1 : 0;
      return 0;
    case 0x1004:
      return ReadByte(data, size, b) &&
                     store->SetFingerSamplingMode(static_cast<_K600_FINGER_SAMPLING_MODE>(b))
                 ? 0
                 : 4;
    case 0x1008: {
      if (!ReadByte(data, size, b)) return 4;
      // Built by hand because this thread gets a single byte as payload, not the 16-byte layout of
      // CreateImageServerMessage.
      ThreadMessage* m = new ThreadMessage;
      m->payload = new (std::nothrow) unsigned char[1];
      if (m->payload == nullptr) {
        delete m;
        return 3;
      }
      m->type = kVdmaDebugStackOption;
      m->payload[0] = b;
      m->payloadSize = 1;
      return Post(kVdmaThread, m) ? 0 : 5;
    }
    case 0x1010: {
      IEEPROM* eeprom = BoardEEPROM();
      if (data == nullptr || eeprom == nullptr) return 4;
      // Set_Cal takes a plain char pointer, hence the casts. The data goes on with the size as
      // given, and its content is not checked here.
      eeprom->Set_Cal(reinterpret_cast<char*>(const_cast<unsigned char*>(data)), size);
      return 0;
    }
    case 0x1011: {
      IEEPROM* eeprom = BoardEEPROM();
      if (!ReadWord(data, size, x) || eeprom == nullptr) return 4;
      eeprom->Set_DPI(x);
      return 0;
    }
    case 0x1012: {
      IEEPROM* eeprom = BoardEEPROM();
      if (!ReadWords(data, size, x, y) || eeprom == nullptr) return 4;
      // Writes the EEPROM's values; option 0x1000 sets the camera's instead, and neither does the
      // other's work.
      eeprom->Set_Boresight(x, y);
      return 0;
    }
    case 0x1013: {
      IEEPROM* eeprom = BoardEEPROM();
      if (!ReadWord(data, size, x) || eeprom == nullptr) return 4;
      eeprom->Set_MfgState(x);
      return 0;
    }
    case 0x2000:
      // Accepted without effect.
      return 0;
    case 0x2001:
      // Here 1 means on and 2 means off, and anything else is refused. CaptureSvc::Capture reads
      // the flag after a good capture to decide whether to wait for the finger to lift.
      if (!ReadByte(data, size, b) || (b != 1 && b != 2)) return 4;
      store->ForceFingerLift() = b == 1 ? 1 : 0;
      return 0;
    case 0x3003:
      // The data must be exactly four bytes, a stricter test than the other options make.
      if (size != 4 || !ReadU32(data, size, v)) return 4;
      TarnicV2_SetExtractorOptions(v);
      return 0;
    case 0x4000: {
      ICamera* camera = BoardCamera();
      if (!ReadWords(data, size, x, y) || camera == nullptr) return 4;
      // The words are passed in reverse order: data 0A 00 14 00 reads as x = 10 and y = 20 and
      // becomes Manual_Control(20, 10).
      camera->Manual_Control(y, x);
      return 0;
    }
    default:
      return 4;
  }
}

uint32_t CmdExecutive::SetEEPROM(_JZ50_EEPROM_DATA* record) {
  IEEPROM* eeprom = BoardEEPROM();
  if (record == nullptr || eeprom == nullptr) return 4;
  EEPROM_Calibration pd;
  // The size of the EEPROM's own field bounds the copy, so the protocol's padding bytes are left
  // out.
  std::memcpy(pd.Data, record->Data, sizeof pd.Data);
  eeprom->SetPDSettings(&pd);
  return 0;
}

// The record returned is the store's copy: the caller must not free it, and the next call writes
// over it.
_JZ50_EEPROM_DATA* CmdExecutive::GetEEPROM() {
  IEEPROM* eeprom = BoardEEPROM();
  const EEPROM_Calibration* pd = eeprom != nullptr ? eeprom->GetPDSettings() : nullptr;
  DataMgr* store = Store();
  if (pd == nullptr || store == nullptr) return nullptr;
  // 70 bytes are stored; the protocol's two more are padding.
  _JZ50_EEPROM_DATA* copy = store->GetEEPROM();
  std::memcpy(copy->Data, pd->Data, sizeof pd->Data);
  copy->Data[70] = copy->Data[71] = 0;
  return copy;
}

// This board has no R66 record: reading gives null, and writing below is accepted without effect.
// ISCmdExecutive overrides both.
_JZ50_EEPROM_DATA_R66* CmdExecutive::GetEEPROM_R66() { return nullptr; }
uint32_t CmdExecutive::SetEEPROM(_JZ50_EEPROM_DATA_R66*) { return 0; }

uint32_t CmdExecutive::ReadUserTag(char** out, uint16_t& length) {
  IEEPROM* eeprom = BoardEEPROM();
  // A missing EEPROM and a refused tag both give 2.
  return eeprom != nullptr && eeprom->Get_TagData(out, length) ? 0 : 2;
}

uint32_t CmdExecutive::WriteUserTag(char* bytes, uint16_t length) {
  IEEPROM* eeprom = BoardEEPROM();
  return eeprom != nullptr && eeprom->Set_TagData(bytes, length) ? 0 : 2;
}

_KZ50_DSM_EEPROM_DATA* CmdExecutive::GetDSM_EEPROM() {
  IEEPROM* eeprom = BoardEEPROM();
  const DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  // The record is copied into the store, so the caller gets the store's copy and not the EEPROM's
  // own settings.
  if (dsm == nullptr || Store() == nullptr) return nullptr;
  *Store()->GetDSM_EEPROM() = *dsm;
  return Store()->GetDSM_EEPROM();
}

uint32_t CmdExecutive::SetDSM_EEPROM(_KZ50_DSM_EEPROM_DATA* record) {
  IEEPROM* eeprom = BoardEEPROM();
  DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  if (record == nullptr || dsm == nullptr) return 4;
  *dsm = *record;
  // Gets the same record that was just overwritten in place, through the pointer GetDSMSettings
  // gave.
  eeprom->SetDSMSettings(dsm);
  return 0;
}

uint32_t CmdExecutive::SetGPIO(uint8_t bits) {
  if (IsTellisBoard()) return 1;
  IBSP* bsp = Instance()->GetBSP();
  IGPIO* gpio = bsp != nullptr ? bsp->GetGPIO() : nullptr;
  if (gpio == nullptr) return 2;
  // Both outputs are written on every call, so the caller must pass the wanted state of both: bits
  // = 2 clears output 1 and sets output 2. Higher bits are ignored.
  gpio->Write(1, (bits & 1) != 0);
  gpio->Write(2, (bits & 2) != 0);
  return 0;
}

// ---- images

std::size_t CmdExecutive::NativeSize() {
  ICamera* camera = BoardCamera();
  // The cast comes first so that the product is formed in size_t. Without a camera the size is 0.
  return camera != nullptr ? std::size_t(camera->GetNumRows()) * camera->GetNumCols() : 0;
}

// On the stream board the size comes from the interface configuration, not from a camera. The
// shared image code calls this virtually and so needs no case for the board.
std::size_t ISCmdExecutive::NativeSize() {
  DataMgr* store = Store();
  if (store == nullptr) return 0;
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = store->GetInterfaceConfiguration();
  return std::size_t(k->Native_Image_Size_X) * k->Native_Image_Size_Y;
}

unsigned char* CmdExecutive::MetricsBuffer() {
  // Its own buffer, allocated once: the export must not land in the raw stack.
  if (m_pMetrics == nullptr) m_pMetrics = static_cast<unsigned char*>(std::calloc(kMetricsSize, 1));
  // Null when the allocation failed; the next call tries again. All the pools share the buffer, so
  // an export replaces the one before.
  return m_pMetrics;
}

unsigned char* CmdExecutive::FeatureBuffer(bool withScore, uint32_t& size) {
  DataMgr* store = Store();
  if (store == nullptr) return nullptr;
  // The count is cut to the capacity, since it sets the length of the copy below.
  uint32_t count = store->GetSpoofFeatureVectorsSize();
  if (count > DataMgr::kFeatureCapacity) count = DataMgr::kFeatureCapacity;
  // One float more than the capacity leaves room for the spoof score behind a full set of
  // features.
  if (m_pFeatures == nullptr) m_pFeatures = new (std::nothrow) float[DataMgr::kFeatureCapacity + 1];
  if (m_pFeatures == nullptr) return nullptr;
  std::memcpy(m_pFeatures, store->GetSpoofFeatureVectors(), sizeof(float) * count);
  if (withScore) m_pFeatures[count++] = static_cast<float>(store->LastSpoofScore());
  // In bytes: 10 features with the score make 11 floats and a size of 44. The buffer is reused, so
  // the pointer's content lasts until the next call.
  size = 4 * count;
  return reinterpret_cast<unsigned char*>(m_pFeatures);
}

// Called through GetSharedImage, whose callers have already checked the store. The stream is
// copied into the store's type-18 buffer, so the pointer handed out is the store's and the
// encoder's own memory can be released here.
bool CmdExecutive::EncodeCompositeWSQ(unsigned char** out, uint32_t& size) {
  DataMgr* store = Store();
  unsigned char* target = store->GetImage(static_cast<_K600_IMAGE_TYPE>(18));
  unsigned char* composite = store->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  if (target == nullptr || composite == nullptr) return false;
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = store->GetInterfaceConfiguration();
  unsigned char* stream = nullptr;
  int length = 0;
  // The rate is in bits per pixel, from 8-bit pixels divided by the compression ratio: a ratio of
  // 16 gives 0.5.
  const float bitRate = 8.0f / static_cast<float>(store->GetCompressionRatio());
  const int rc = Opal_Encode_WSQ(composite, k->Composite_Image_Size_X, k->Composite_Image_Size_Y, 8,
                                 k->Composite_DPI, &stream, &length, bitRate);
  // An encoding longer than the type-18 buffer serves nothing.
  const bool fits = rc == 0 && stream != nullptr && length > 0 &&
                    std::size_t(length) <= store->GetNativeImageSize();
  if (fits) std::memcpy(target, stream, std::size_t(length));
  // Comes after the copy and before the test, so the stream is released whether it fitted or not.
  Opal_Release(stream);
  if (!fits) return false;
  *out = target;
  size = static_cast<uint32_t>(length);
  return true;
}

// The result says whether the type belongs to the ones both boards share, not whether an image was
// found. A known type with no buffer gives true and leaves the null pointer and size 0 that the
// caller set beforehand.
bool CmdExecutive::GetSharedImage(uint32_t type, unsigned char** out, uint32_t& size) {
  DataMgr* store = Store();
  const std::size_t N = NativeSize();
  const std::size_t C = store->GetCompositeImageSize();
  auto serve = [&](unsigned char* buffer, std::size_t bytes, std::size_t capacity) {
    // A size the store's buffer does not hold serves nothing.
    if (buffer != nullptr && bytes <= capacity && bytes <= 0xFFFFFFFFu) {
      *out = buffer;
      size = static_cast<uint32_t>(bytes);
    }
  };
  // Types 1 to 7 have the native size and 8 to 13 the composite size; SetImage divides them the
  // same way.
  if (type >= 1 && type <= 7) {
    serve(store->GetImage(static_cast<_K600_IMAGE_TYPE>(type)), N, store->GetNativeImageSize());
  } else if (type >= 8 && type <= 13) {
    serve(store->GetImage(static_cast<_K600_IMAGE_TYPE>(type)), C, C);
  } else if (type == 18) {
    // The result can be dropped: a failed encoding leaves the outputs at null and 0.
    EncodeCompositeWSQ(out, size);
  } else if (type == 0x1006 || (type >= 0x100E && type <= 0x1011)) {
    // 0x100E to 0x1011 map to pools 0 to 3, and 0x1006 is a second way to pool 2, the one 0x1010
    // gives.
    const int pool = type == 0x1006 ? 2 : static_cast<int>(type - 0x100E);
    unsigned char* buffer = MetricsBuffer();
    QN::IMemMgr* manager = QN::IMemMgr::GetMemoryManager(pool);
    if (buffer != nullptr && manager != nullptr) {
      manager->ExportMemoryMetrics(buffer, kMetricsSize);
      serve(buffer, kMetricsSize, kMetricsSize);
    }
  } else if (type == 0x1012) {
    uint32_t bytes = 0;
    unsigned char* features = FeatureBuffer(true, bytes);
    // FeatureBuffer has already bounded the size, so it serves as its own capacity.
    serve(features, bytes, bytes);
  } else {
    return false;
  }
  return true;
}

uint32_t CmdExecutive::GetImage(_K600_IMAGE_TYPE type, unsigned char** out, uint32_t& size, uint32_t) {
  // The result is 0 on every path. The caller learns from a null pointer or size 0 that there is
  // no image.
  if (out == nullptr) return 0;
  *out = nullptr;
  size = 0;
  DataMgr* store = Store();
  if (store == nullptr) return 0;
  const uint32_t t = type;
  if (GetSharedImage(t, out, size)) return 0;
  if (t >= 0x1001 && t <= 0x1003) {
    const std::size_t N = NativeSize();
    // The work buffer holds planes of N 16-bit pixels, 2 × N bytes each. With N = 1000, type
    // 0x1002 starts at byte 2000 and is served only if the buffer has at least 4000 bytes.
    const std::size_t offset = 2 * N * (t - 0x1001);
    if (store->GetWorkBuffer16() != nullptr && offset + 2 * N <= DataMgr::kWorkBuffer16Size) {
      *out = reinterpret_cast<unsigned char*>(store->GetWorkBuffer16()) + offset;
      size = static_cast<uint32_t>(2 * N);
    }
  }
  return 0;
}

uint32_t CmdExecutive::SetImage(_K600_IMAGE_TYPE type, const unsigned char* bytes, uint32_t size) {
  DataMgr* store = Store();
  const uint32_t t = type;
  // Only the stored images 1 to 13 can be set; the encoded, metrics and feature types are made on
  // request.
  if (store == nullptr || t == 0 || t > 13) return 1;
  unsigned char* buffer = store->GetImage(type);
  if (buffer == nullptr) return 1;
  const std::size_t length = t <= 7 ? NativeSize() : store->GetCompositeImageSize();
  const std::size_t capacity = t <= 7 ? store->GetNativeImageSize() : store->GetCompositeImageSize();
  // The type gives the length; data shorter than it, or a length the buffer lacks, is refused.
  if (bytes == nullptr || size < length || length > capacity) return 4;
  // Copies the image's length, not the caller's size, so bytes beyond the image are ignored.
  std::memcpy(buffer, bytes, length);
  return 0;
}

// ---- stream board (SA lines)

namespace {

IStreamBSP* StreamBoard() { return Instance()->GetStreamBSP(); }

}  // namespace

uint32_t ISCmdExecutive::GetSerialNumber(uint32_t& serial) {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* image = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  // As with the other board, the result is 0 even without an EEPROM image, and the serial then
  // keeps its value.
  if (image != nullptr) serial = image->Serial_Number;
  return 0;
}

uint32_t ISCmdExecutive::SetLED(_K600_LED_CONTROL code) {
  const uint32_t c = code;
  // This board has its own set of codes, and the base class's 0 to 8 are refused. The image server
  // does the switching, so 0 only means that the request is queued.
  if (c != 2001 && c != 2002 && c != 2009 && c != 2010) return 1;
  return Post(kImageServerThread, CreateImageServerMessage(kInstrSetLED, c, 4)) ? 0 : 5;
}

uint32_t ISCmdExecutive::SetOption(_K600_OPTION_TYPE option, const unsigned char* data, uint32_t size) {
  switch (static_cast<uint32_t>(option)) {
    // These options would reach the camera, the EEPROM or the extractor in the base class and are
    // refused here; the others are handled there.
    case 0x1000: case 0x1010: case 0x1011: case 0x1012: case 0x1013: case 0x3003: case 0x4000:
      return 4;
    default:
      return CmdExecutive::SetOption(option, data, size);
  }
}

// Refused, because this board takes its record in the R66 form.
uint32_t ISCmdExecutive::SetEEPROM(_JZ50_EEPROM_DATA*) { return 1; }

_JZ50_EEPROM_DATA_R66* ISCmdExecutive::GetEEPROM_R66() {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* image = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (image == nullptr || Store() == nullptr) return nullptr;
  // Converts the board's image into the store's record, which is what the caller gets and must not
  // free.
  R50_EEPROM_Util_GetEEPROM_R66(*Store()->GetEEPROM_R66(), *image);
  return Store()->GetEEPROM_R66();
}

uint32_t ISCmdExecutive::SetEEPROM(_JZ50_EEPROM_DATA_R66* record) {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* current = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (record == nullptr || current == nullptr || Store() == nullptr) return 4;
  *Store()->GetEEPROM_R66() = *record;
  // The record is worked into a copy of the current image, so that the whole image can be written
  // back from what the board already holds.
  EEPROM_Complete_Format_Type image = *current;
  R50_EEPROM_Util_SetEEPROM_R66(image, *record);
  return bsp->SetEEPROM(image) != 0 ? 5 : 0;
}

uint32_t ISCmdExecutive::GetImage(_K600_IMAGE_TYPE type, unsigned char** out, uint32_t& size,
                                  uint32_t frameIndex) {
  if (out == nullptr) return 0;
  *out = nullptr;
  size = 0;
  DataMgr* store = Store();
  if (store == nullptr) return 0;
  const uint32_t t = type;
  if (GetSharedImage(t, out, size)) return 0;
  if (t >= 0x1001 && t <= 0x1003) {
    // The stream board has no work planes of that kind: the buffer with size 0.
    *out = reinterpret_cast<unsigned char*>(store->GetWorkBuffer16());
  } else if (t == 0x1013) {
    // The one type that uses frameIndex: it picks a frame of the acquisition stack, and a missing
    // frame leaves null and size 0.
    IStreamBSP* bsp = StreamBoard();
    ISIATable* stack = bsp != nullptr ? bsp->GetSIAStack() : nullptr;
    IImage* frame = stack != nullptr ? stack->Get_Acq_Frame(frameIndex) : nullptr;
    if (frame != nullptr && frame->GetImage() != nullptr) {
      *out = frame->GetImage();
      // One byte per pixel.
      size = frame->GetWidth() * frame->GetHeight();
    }
  } else if (t == 0x1014) {
    uint32_t bytes = 0;
    // The features alone; type 0x1012 gives them with the spoof score at the end.
    unsigned char* features = FeatureBuffer(false, bytes);
    if (features != nullptr) {
      *out = features;
      size = bytes;
    }
  }
  return 0;
}

uint32_t ISCmdExecutive::ReadUserTag(char** out, uint16_t& length) {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* image = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (image == nullptr || out == nullptr) return 4;
  length = image->Tag_Length;
  // An empty tag is a success without a buffer: *out is not written, so the caller must go by the
  // length or set the pointer to null beforehand.
  if (length == 0) return 0;
  // The copy is the caller's and has to be released with free, not delete[].
  char* tag = static_cast<char*>(std::malloc(length));
  if (tag == nullptr) return 3;
  std::memcpy(tag, image->Tag_Data, length);
  *out = tag;
  return 0;
}

uint32_t ISCmdExecutive::WriteUserTag(char* bytes, uint16_t length) {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* current = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (bytes == nullptr || length > kMaxUserTag || current == nullptr) return 4;
  EEPROM_Complete_Format_Type image = *current;
  // The length bounds the tag. Bytes of a longer old tag may stay behind it in the image, but
  // ReadUserTag copies only up to this length.
  image.Tag_Length = static_cast<uint8_t>(length);
  std::memcpy(image.Tag_Data, bytes, length);
  // Stops the build if a change to the structure moves the tag away from its place in the EEPROM
  // image.
  static_assert(offsetof(EEPROM_Complete_Format_Type, Tag_Data) == kTagOffset, "tag offset");
  // A failed write is reported, not lost.
  return bsp->SetEEPROM(image) != 0 ? 5 : 0;
}

_KZ50_DSM_EEPROM_DATA* ISCmdExecutive::GetDSM_EEPROM() {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* image = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (image == nullptr || Store() == nullptr) return nullptr;
  _KZ50_DSM_EEPROM_DATA& d = *Store()->GetDSM_EEPROM();
  // Builds the DSM record from the matching fields of the board's image. Fields with no
  // counterpart there are set to 0, since the store's record is reused and could still show old
  // values.
  std::memcpy(d.DSM_Id_Bytes, image->Boot_Header, sizeof d.DSM_Id_Bytes);
  d.DSM_Serial_Number = image->Serial_Number;
  d.DSM_Reserved_12 = 0;
  d.DSM_Value_16 = image->Mfg_Word;
  d.DSM_Product_Id = image->Product_Id;
  d.DSM_Value_22 = image->Id_Word;
  std::memset(d.DSM_Cal_Words, 0, sizeof d.DSM_Cal_Words);
  d.DSM_Value_34 = image->Mfg_State;
  std::memset(d.DSM_Cal_Data, 0, sizeof d.DSM_Cal_Data);
  d.DSM_Tag_Length = image->Tag_Length;
  // Cleared before the copy so that a shorter tag is not followed by the rest of an earlier one.
  std::memset(d.DSM_Tag_Data, 0, sizeof d.DSM_Tag_Data);
  std::memcpy(d.DSM_Tag_Data, image->Tag_Data, image->Tag_Length);
  return &d;
}

uint32_t ISCmdExecutive::SetDSM_EEPROM(_KZ50_DSM_EEPROM_DATA* record) {
  IStreamBSP* bsp = StreamBoard();
  const EEPROM_Complete_Format_Type* current = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (record == nullptr || current == nullptr || Store() == nullptr) return 4;
  *Store()->GetDSM_EEPROM() = *record;
  EEPROM_Complete_Format_Type image = *current;
  // The reverse of GetDSM_EEPROM, field by field. The reserved and calibration fields of the
  // record have no place in the image and are not written, so a new field must be added in both
  // methods.
  std::memcpy(image.Boot_Header, record->DSM_Id_Bytes, sizeof image.Boot_Header);
  image.Serial_Number = record->DSM_Serial_Number;
  image.Mfg_Word = record->DSM_Value_16;
  image.Product_Id = record->DSM_Product_Id;
  image.Id_Word = record->DSM_Value_22;
  image.Mfg_State = record->DSM_Value_34;
  image.Tag_Length = record->DSM_Tag_Length;
  std::memcpy(image.Tag_Data, record->DSM_Tag_Data, record->DSM_Tag_Length);
  return bsp->SetEEPROM(image) != 0 ? 5 : 0;
}
