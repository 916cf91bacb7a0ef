// The command packet of stream 1000 and the command objects that read and write it.
// Packet: magic 0x560D, 32-bit code, 16-bit argument (status in a response), 32-bit payload
// length, the payload, two zero bytes; little-endian, at most 1 MiB.
#pragma once

#include <cstdint>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/QNMemoryBase.h"

enum _K600_COMMAND_SET : uint32_t {
  CMD_GET_MFG_STATE = 16,
  CMD_SET_MFG_STATE = 17,
  CMD_MATCH = 4,
  CMD_VID_STREAM = 6,
  CMD_GET_IMAGE = 65,
  CMD_SET_IMAGE = 66,
  CMD_GET_COMPOSITE_IMAGE = 67,
  CMD_SET_COMPOSITE_IMAGE = 68,
  CMD_GET_TEMPLATE = 69,
  CMD_SET_TEMPLATE = 70,
  CMD_ARM_TRIGGER = 71,
  CMD_GET_ACQ_STATUS = 72,
  CMD_GET_CONFIG = 73,
  CMD_GET_STATUS = 74,
  CMD_GET_CAL = 75,
  CMD_GET_CMD = 76,
  CMD_SET_CMD = 77,
  CMD_SET_CAL = 78,
  CMD_SET_RECORD = 79,
  CMD_WRITE_FLASH = 82,
  CMD_GET_RECORD = 83,
  CMD_SET_LED = 84,
  CMD_GET_SERIAL_NUMBER = 85,
  CMD_CONFIG_COMPORT = 86,
  CMD_SET_OPTION = 88,
  CMD_TRUNCATE_378 = 89,
  CMD_ID_GET_TEMPLATE = 90,
  CMD_ID_GET_IMAGE = 91,
  CMD_ID_GET_SPOOF_SCORE = 92,
  CMD_MATCH_EX = 96,
  CMD_SPOOF_GET_TEMPLATE = 97,
  CMD_SET_GPIO = 98,
  CMD_GET_GPIO = 99,
  CMD_CANCEL_OPERATION = 100,
  CMD_GET_FIR_IMAGE = 101,
  CMD_ID_CREATE_DB = 112,
  CMD_ID_SET_WORKING_DB = 113,
  CMD_ID_VERIFY_USER_RECORD = 115,
  CMD_ID_GET_USER_RECORD = 116,
  CMD_ID_SET_USER_RECORD = 117,
  CMD_ID_ENROLL_USER_RECORD = 118,
  CMD_ID_IDENTIFY_378 = 119,
  CMD_ID_DELETE_DB = 120,
  CMD_ID_IDENTIFY = 121,
  CMD_ID_GET_DB_METRICS = 122,
  CMD_ID_GET_RESULT = 123,
  CMD_ID_DELETE_USER_RECORD = 124,
  CMD_ID_GET_SYSTEM_METRICS = 125,
  CMD_ID_GET_PARAMETERS = 126,
  CMD_ID_SET_PARAMETERS = 127,
  CMD_SET_VERIFICATION_RULES = 128,
  CMD_GET_VERIFICATION_RULES = 129,
  CMD_ENROLL_USER = 130,
  CMD_VERIFY_USER = 131,
  CMD_DELETE_USER = 132,
  CMD_GET_DB_METRICS = 133,
  CMD_FORMAT_DB = 134,
  CMD_SET_TAG = 135,
  CMD_GET_USER = 136,
  CMD_ADD_USER = 137,
  CMD_GET_OP_STATUS = 139,
  CMD_GET_TAG = 140,
  CMD_GET_DSM_EEPROM = 141,
  CMD_SET_DSM_EEPROM = 142,
  CMD_GET_SYSTEM_STATE = 145,
  CMD_WRITEFILE = 148,
  CMD_READFILE = 149,
  CMD_GET_SPOOF_DETAILS = 150,
  CMD_GET_SPOOF_DETAILS_V2 = 151,
  CMD_VERIFY_378 = 154,
  CMD_ID_VERIFY_378 = 160,
  CMD_SAVE_LAST_CAPTURE = 161,
  CMD_ID_GET_USER_RECORD_HEADER = 163,
  CMD_ID_VERIFY_MANY = 164,
  CMD_GET_EEPROM = 152,
  CMD_SET_EEPROM = 153,
  CMD_GET_EEPROM_R66 = 155,
  CMD_SET_EEPROM_R66 = 156,
  CMD_UPDATE_FIRMWARE = 162,
  CMD_BARCODE_GET_TEXT = 168,
  CMD_BARCODE_GET_DETAILS = 169,
  CMD_FILE_READ = 176,
  CMD_FILE_WRITE = 177,
  CMD_FILE_CD = 178,
  CMD_FILE_GETCWD = 179,
  CMD_FILE_GET_ATTRIBUTES = 180,
  CMD_FILE_DELETE = 181,
  CMD_FILE_DIR_FINDFIRST = 182,
  CMD_FILE_DIR_FINDNEXT = 183,
  CMD_FORMAT_VOLUME = 184,
  CMD_LOOPBACK = 192,
  CMD_RESET = 194,
  CMD_BIT = 195,
  CMD_TEST = 196,
  CMD_START_BURNIN = 197,
  CMD_STOP_BURNIN = 198,
  CMD_DIAGNOSTIC_TEST = 201,
  CMD_ERROR = 224,
  CMD_ENC_CLEAR = 252,
};

enum _K600_GENERAL_ERROR_CODES : uint32_t {
  GEN_OK = 0,
  GEN_ENCRYPTION_FAIL = 1,
  GEN_DECRYPTION_FAIL = 2,
  GET_PD_INIT_FAIL = 4,
  PD_HISTOGRAM_FAIL = 8,
  INVALID_ACQ_MODE = 16,
  BURNIN_THREAD_FAIL = 32,
  UPDATER_THREAD_FAIL = 64,
  GEN_ERROR_START = 128,
  GEN_ERROR_PROCESSING = 129,
  GEN_ERROR_VERIFY = 130,
  GEN_ERROR_MATCH = 131,
  GEN_ERROR_INTERNAL = 132,
  GEN_ERROR_INVALID_CMD = 133,
  GEN_ERROR_PARAMETER = 134,
  GEN_NOT_SUPPORTED = 135,
  GEN_INVALID_ARGUEMENT = 136,
  GEN_ERROR_TIMEOUT = 137,
  GEN_ERROR_COMM_TIMEOUT = 139,
  GEN_FS_ERR_CD = 140,
  GEN_FS_ERR_DELETE = 141,
  GEN_FS_ERR_FIND = 142,
  GEN_FS_ERR_WRITE = 143,
  GEN_FS_ERR_READ = 144,
  GEN_FS_ERR_FORMAT = 145,
  GEN_ERROR_MEMORY = 146,
  GEN_ERROR_RECORD_NOT_FOUND = 147,
  GEN_VER_INVALID_RECORD_FORMAT = 148,
  GEN_ERROR_DB_FULL = 149,
  GEN_ERROR_INVALID_SIZE = 150,
  GEN_ERROR_TAG_NOT_FOUND = 151,
  GEN_ERROR_APP_BUSY = 152,
  GEN_ERROR_DEVICE_UNCONFIGURED = 153,
  GEN_ERROR_TIMEOUT_LATENT = 154,
  GEN_ERROR_DB_NOT_LOADED = 155,
  GEN_ERROR_DB_DOESNOT_EXIST = 156,
  GEN_ERROR_ENROLLMENTS_DO_NOT_MATCH = 157,
  GEN_ERROR_USER_NOT_FOUND = 158,
  GEN_ERROR_DB_USER_FINGERS_FULL = 159,
  GEN_ERROR_DB_USERS_FULL = 160,
  GEN_ERROR_USER_EXISTS = 161,
  GEN_ERROR_DEVICE_NOT_FOUND = 162,
  GEN_ERROR_DEVICE_NOT_READY = 163,
  GEN_ERROR_PIPE_READ = 164,
  GEN_ERROR_PIPE_WRITE = 165,
  GEN_ERROR_QUINTOR_SHUTTING_DOWN = 166,
  GEN_ERROR_SPOOF_DETECTED = 167,
  GEN_ERROR_DATA_UNAVAILABLE = 168,
  GEN_ERROR_CRYPTO_FAIL = 169,
  GEN_ERROR_CAPTURE_CANCELLED = 170,
  GEN_ERROR_ENROLLMENT_INCOMPLETE = 171,
  GEN_LAST = 172,
};

constexpr uint16_t kPacketMagic = 0x560D;
constexpr uint32_t kPacketHeaderSize = 12;
constexpr uint32_t kPacketOverhead = 14;  // header and trailer
constexpr uint32_t kMaxPacketSize = 1048576;

class ICmd : public QN::MemoryBase_1 {
 public:
  static constexpr uint32_t MAX_TEMPLATE_SIZE = 5000;

  ICmd(uint32_t code, uint32_t challengeSize, uint32_t responseSize);
  virtual ~ICmd();
  ICmd(const ICmd&) = delete;
  ICmd& operator=(const ICmd&) = delete;

  virtual bool PackChallenge(unsigned char** packet, uint32_t* size) = 0;
  virtual bool UnpackChallenge(const unsigned char* packet, uint32_t size) = 0;
  virtual bool PackResponse(unsigned char** packet, uint32_t* size) = 0;
  virtual bool UnpackResponse(const unsigned char* packet, uint32_t size) = 0;
  virtual uint32_t GetChallengeBufferSize() = 0;
  virtual uint32_t GetResponseBufferSize() = 0;
  virtual void SetReturnCode(_K600_GENERAL_ERROR_CODES code);
  virtual _K600_GENERAL_ERROR_CODES GetReturnCode();
  virtual void SetArguement(int16_t argument);
  virtual int16_t GetArguement(int16_t& argument);
  virtual _K600_COMMAND_SET GetCommandCode();
  virtual unsigned char* GenerateChallengeHeader(int16_t argument, uint32_t payloadLength);
  // The header of a received packet of `received` bytes. Null (nothing stored) when the
  // packet is shorter than a header, its magic is wrong or its payload runs past `received`;
  // the payload reads that follow are then bounded by the declared payload.
  virtual const unsigned char* UnpackChallengeHeader(const unsigned char* packet, uint32_t received,
                                                     int16_t& magic, int16_t& argument,
                                                     uint32_t& payloadLength);
  virtual unsigned char* GenerateResponseHeader(int16_t argument, uint32_t payloadLength);
  virtual const unsigned char* UnpackResponseHeader(const unsigned char* packet, uint32_t received,
                                                    int16_t& magic, int16_t& status,
                                                    uint32_t& payloadLength);
  virtual void GenerateFooter(unsigned char* packet);
  virtual bool CheckErrorCode(unsigned char** packet, uint32_t* size);
  // Null when source is null or the count runs past the unpacked payload.
  virtual const unsigned char* Unpack(void* destination, const unsigned char* source,
                                      uint32_t count);

 protected:
  // Hands out the response buffer; the common tail of PackResponse.
  bool HandOutResponse(unsigned char** packet, uint32_t* size);
  // The PackResponse of a response that is its header alone, after the error check unless
  // `checked` is false.
  bool PackHeaderResponse(unsigned char** packet, uint32_t* size, bool checked = true);
  bool HandOutChallenge(unsigned char** packet, uint32_t* size);
  // A writer over the payload a Generate*Header call made for that payload length; failed
  // when there is none. A field past the payload fails it and never lands in the packet.
  static QN::ByteWriter PayloadWriter(unsigned char* payload, uint32_t payloadLength);
  // Reads the header of a challenge into the object's fields; null when refused.
  const unsigned char* ReadChallengeHeader(const unsigned char* packet, uint32_t size);
  const unsigned char* ReadResponseHeader(const unsigned char* packet, uint32_t size);
  // Bytes left in the unpacked payload from p on (0 for null).
  uint32_t Remaining(const unsigned char* p) const;
  // The unpacked payload from p on; a failed reader for a null p.
  QN::ByteReader Payload(const unsigned char* p) const;
  // Null when the field runs past the payload (or p is already null); v is set only when read.
  const unsigned char* Read32(const unsigned char* p, uint32_t& v);
  const unsigned char* Read16(const unsigned char* p, uint16_t& v);
  // A sized block (32-bit count, then the bytes) into a new array; false when it does not fit
  // or is above `limit`.
  const unsigned char* UnpackBlock(const unsigned char* p, unsigned char*& data, uint32_t& size,
                                   uint32_t limit);

  uint32_t m_nCommandCode;
  unsigned char* m_pChallengeBuffer = nullptr;
  uint32_t m_nChallengeBufferSize;
  unsigned char* m_pResponseBuffer = nullptr;
  uint32_t m_nResponseBufferSize;
  int16_t m_nArguement = 0;
  int16_t m_nReceivedMagic = 0;
  uint32_t m_nReceivedLength = 0;
  _K600_GENERAL_ERROR_CODES m_ReturnCode = GEN_OK;

 private:
  unsigned char* GenerateHeader(unsigned char*& buffer, uint32_t size, uint32_t payloadLength);
  const unsigned char* ReadHeader(const unsigned char* packet, uint32_t received, int16_t& magic,
                                  int16_t& argument, uint32_t& payloadLength);

  const unsigned char* m_pUnpackEnd = nullptr;
};

class Atomic_Error : public ICmd {
 public:
  Atomic_Error();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return 0; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }
  virtual bool SetErrorCode(_K600_GENERAL_ERROR_CODES code);
  virtual int32_t GetErrorCode();
};
