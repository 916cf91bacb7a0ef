/*
 * Loads, checks and edits the calibration records of the two sensor lines; dsm converts between
 * the 1812-byte image and its struct, and pd reaches words inside the raw head record. Init calls
 * Get_Cal, which picks the K70 or R70 reader, then checks the ids and adjusts odd position words
 * in memory. Setters that reach the device go through Rewrite, which reads, edits and writes the
 * image under m_WriteLock. Rewrite leaves m_DSM alone, so the copy keeps its old values until the
 * next Get_Cal. SetPDSettings and Set_Default_Cal change m_PD in memory and send nothing.
 */
#include "engine/usb/BoardEEPROM.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/runtime/ByteReader.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/usb_ids.h"

namespace {

// Log passes this name, which differs from this file's own, to LogThrough with each message.
const char kFile[] = "R70EEPROM.cpp";
constexpr std::size_t kScratchBytes = 256;
// Counts the constructions that are still to fail, shared by both lines.
std::atomic<int> g_FailScratch{0};

// The DSM words at 24..33 live in the record's DSM_Cal_Words.
constexpr std::size_t kCalWords = 24;

// GetCalK70 puts these words at image bytes 1372 to 1403 when the tag is absent; the first, 133,
// becomes bytes 0x85 and 0x00.
const uint16_t kColorCalDefaults[16] = {133, 209, 209, 156, 120, 188, 188, 141,
                                        114, 187, 187, 139, 84,  84,  230, 400};
const char kColorCalTag[8] = {'C', 'O', 'L', 'O', 'R', 'C', 'A', 'L'};

// Takes an offset in the whole image, which must lie in 24..33: 26 becomes byte 2 of
// DSM_Cal_Words. A smaller offset would wrap, as size_t is unsigned.
void SetCalWord(DSM_EEPROM_Calibration& record, std::size_t offset, uint16_t value) {
  QN::ByteWriter(record.DSM_Cal_Words, sizeof record.DSM_Cal_Words).Le16At(offset - kCalWords, value);
}

// A 16-bit field of an EEPROM image of dsm::kBytes.
void PutImageWord(unsigned char* image, std::size_t offset, uint16_t value) {
  QN::ByteWriter(image, dsm::kBytes).Le16At(offset, value);
}

}  // namespace

namespace dsm {

// The fields lie back to back in image order: identity, serial and values to 24, the
// calibration words to 34, the value at 34, the block from kCalBlock, then the tag.
bool Encode(const DSM_EEPROM_Calibration& r, unsigned char* b, std::size_t size) {
  if (b == nullptr || size < kBytes) return false;
  // The writer is bounded by kBytes, not by size, so a larger buffer keeps its bytes past the
  // image.
  QN::ByteWriter out(b, kBytes);
  out.Bytes(r.DSM_Id_Bytes, sizeof r.DSM_Id_Bytes);
  out.Le32(r.DSM_Serial_Number).Le32(r.DSM_Reserved_12).Le32(r.DSM_Value_16);
  out.Le16(r.DSM_Product_Id).Le16(r.DSM_Value_22).Bytes(r.DSM_Cal_Words, sizeof r.DSM_Cal_Words);
  out.Le16(r.DSM_Value_34).Bytes(r.DSM_Cal_Data, sizeof r.DSM_Cal_Data).U8(r.DSM_Tag_Length);
  out.Bytes(r.DSM_Tag_Data, sizeof r.DSM_Tag_Data);
  return out.Ok();
}

bool Decode(const unsigned char* b, std::size_t size, DSM_EEPROM_Calibration& r) {
  QN::ByteReader in(b, size);
  // Fields are read into a temporary, and r is assigned only once the reader reports that all of
  // them were there, so short input never leaves a half-filled record.
  DSM_EEPROM_Calibration t{};
  in.Copy(t.DSM_Id_Bytes, sizeof t.DSM_Id_Bytes);
  t.DSM_Serial_Number = in.Le32();
  t.DSM_Reserved_12 = in.Le32();
  t.DSM_Value_16 = in.Le32();
  t.DSM_Product_Id = in.Le16();
  t.DSM_Value_22 = in.Le16();
  in.Copy(t.DSM_Cal_Words, sizeof t.DSM_Cal_Words);
  t.DSM_Value_34 = in.Le16();
  in.Copy(t.DSM_Cal_Data, sizeof t.DSM_Cal_Data);
  t.DSM_Tag_Length = in.U8();
  in.Copy(t.DSM_Tag_Data, sizeof t.DSM_Tag_Data);
  if (in.Ok()) r = t;
  return in.Ok();
}

uint16_t Word(const DSM_EEPROM_Calibration& r, std::size_t offset) {
  // The record is encoded first so that offset counts image bytes and does not depend on how the
  // compiler lays out the struct.
  unsigned char b[kBytes];
  Encode(r, b, sizeof b);
  return QN::ByteReader(b, sizeof b).Le16At(offset);  // 0 past the image
}

}  // namespace dsm

namespace pd {

uint16_t Word(const EEPROM_Calibration& r, std::size_t offset) {
  return QN::ByteReader(r.Data, sizeof r.Data).Le16At(offset);  // 0 past the record
}

void SetWord(EEPROM_Calibration& r, std::size_t offset, uint16_t value) {
  QN::ByteWriter(r.Data, sizeof r.Data).Le16At(offset, value);  // nothing past the record
}

}  // namespace pd

void BoardEEPROM::FailScratchAllocationsForTest(int count) { g_FailScratch.store(count); }

BoardEEPROM::BoardEEPROM(IBSP* bsp, Line line) : m_Line(line), m_pBSP(bsp) {
  // The provider is found before anything is logged, because Log hands it on; without a board or
  // an instance it stays null.
  ISensorInstance* instance = bsp != nullptr ? bsp->GetSensorInstance() : nullptr;
  m_pServiceProvider = instance != nullptr ? instance->GetServiceProvider() : nullptr;
  if (m_Line == Line::R70) Log(QNLoggerTrace, "R70EEPROM::Ctor");
  // The load keeps the counter from sinking with every normal construction. The fetch_sub then
  // claims one failure, so a count of 2 fails the next two constructions and the third allocates.
  if (g_FailScratch.load() > 0 && g_FailScratch.fetch_sub(1) > 0) {
    m_pScratch = nullptr;
  } else {
    m_pScratch = new (std::nothrow) unsigned char[kScratchBytes];
  }
  if (m_pScratch == nullptr) {
    // A constructor has no result to return, so the failure is kept here and makes Init return
    // false on both lines.
    m_bError = true;
    if (m_Line == Line::R70) Log(QNLoggerError, "R70EEPROM::Ctor -- Memory Error");
  }
}

BoardEEPROM::~BoardEEPROM() { delete[] m_pScratch; }

void BoardEEPROM::Log(uint32_t level, const char* text) { LogThrough(m_pServiceProvider, level, kFile, text); }

// Looked up at each call and null without a board; callers must test the result.
IVEND* BoardEEPROM::Vend() const { return m_pBSP != nullptr ? m_pBSP->GetVEND() : nullptr; }

bool BoardEEPROM::Get_Cal() { return m_Line == Line::K70 ? GetCalK70() : GetCalR70(); }

bool BoardEEPROM::GetCalK70() {
  IVEND* vend = Vend();
  std::vector<unsigned char> image(dsm::kBytes, 0);
  // The record is cleared before the read, so after a failure GetDSMSettings shows zeros and not
  // values from an earlier load.
  m_DSM = DSM_EEPROM_Calibration{};
  if (vend == nullptr || !vend->EEPROM_Read(0, dsm::kBytes, image.data())) return false;
  // Defaults for a sensor without colour calibration, in memory only.
  if (std::memcmp(image.data() + dsm::kColorCal, kColorCalTag, sizeof kColorCalTag) != 0) {
    std::memcpy(image.data() + dsm::kColorCal, kColorCalTag, sizeof kColorCalTag);
    for (int i = 0; i < 16; ++i) PutImageWord(image.data(), dsm::kColorCalValues + 2 * i, kColorCalDefaults[i]);
  }
  dsm::Decode(image.data(), image.size(), m_DSM);
  return true;
}

bool BoardEEPROM::GetCalR70() {
  if (m_pBSP == nullptr) {
    Log(QNLoggerError, "R70EEPROM::Get_Cal -- Error BSP was NULL");
    return false;
  }
  IVEND* vend = Vend();
  if (vend == nullptr) {
    Log(QNLoggerError, "R70EEPROM::Get_Cal -- Error VEND was NULL");
    return false;
  }
  std::vector<unsigned char> image(dsm::kBytes, 0);
  // Cleared only once a board and its vendor requests are found; the two returns above leave the
  // earlier record in place.
  m_DSM = DSM_EEPROM_Calibration{};
  if (!vend->EEPROM_Read(0, dsm::kBytes, image.data())) {
    char text[96];
    std::snprintf(text, sizeof text, "R70EEPROM::Get_Cal -- Error reading DSM EEPROM - ec: %d",
                  static_cast<int>(0xDEADBEEFu));
    Log(QNLoggerError, text);
    return false;
  }
  // Calibration block, resolution and manufacturing state belong to the other line.
  std::memset(image.data() + dsm::kDPI, 0, 4);
  // Together with the four bytes before it this clears 32 to 1555 of the local image. The
  // boresight words and the tag survive, and the EEPROM itself is not changed.
  std::memset(image.data() + dsm::kCalBlock, 0, dsm::kCalBlockBytes);
  dsm::Decode(image.data(), image.size(), m_DSM);
  // The read gets a buffer of 72 bytes although the record keeps 70, so the last two are dropped
  // by the copy below.
  unsigned char head[pd::kHeadBytes] = {};
  const bool ok = vend->EEPROM_CH_Read(head);
  // The bytes read so far are kept even when the head stops answering.
  std::memcpy(m_PD.Data, head, sizeof m_PD.Data);
  if (!ok) {
    Log(QNLoggerError, "R70EEPROM::Get_Cal -- Error reading SH EEPROM");
    return false;
  }
  return true;
}

bool BoardEEPROM::Init() {
  char text[96];
  if (m_Line == Line::K70) {
    if (m_bError || !Get_Cal() || m_DSM.DSM_Product_Id != usb_ids::kTellisProductId) return false;
    // The second word alone decides here: when it is odd both words go up by one, so 100 and 51
    // become 101 and 52. Only m_DSM changes, not the EEPROM.
    const uint16_t second = dsm::Word(m_DSM, dsm::kBoresightSecond);
    if (second % 2 != 0) {
      SetCalWord(m_DSM, dsm::kBoresightFirst, static_cast<uint16_t>(dsm::Word(m_DSM, dsm::kBoresightFirst) + 1));
      SetCalWord(m_DSM, dsm::kBoresightSecond, static_cast<uint16_t>(second + 1));
    }
    return true;
  }
  if (m_bError) {
    Log(QNLoggerError, "R70EEPROM::Init -- Error condition was set");
    return false;
  }
  if (!Get_Cal()) {
    Log(QNLoggerError, "R70EEPROM::Init -- Error reading calibration");
    return false;
  }
  if (m_DSM.DSM_Product_Id != usb_ids::kQuenbyProductId) {
    std::snprintf(text, sizeof text, "R70EEPROM::Init -- Error! Invalid Product ID: %d", m_DSM.DSM_Product_Id);
    Log(QNLoggerError, text);
    return false;
  }
  // The head record counts only after the product id has matched; its word at 18 must be 119.
  const uint16_t imager = pd::Word(m_PD, pd::kImagerId);
  if (imager != pd::kImagerR70) {
    std::snprintf(text, sizeof text, "R70EEPROM::Init -- Error! Invalid Imager ID: %d", imager);
    Log(QNLoggerError, text);
    return false;
  }
  // Unlike on the K70 line, each word is judged by itself: 49 becomes 50 while an even neighbour
  // stays. The cast wraps 65535 to 0.
  for (std::size_t offset : {pd::kPositionFirst, pd::kPositionSecond, pd::kBoresightFirst, pd::kBoresightSecond}) {
    const uint16_t w = pd::Word(m_PD, offset);
    if (w % 2 != 0) pd::SetWord(m_PD, offset, static_cast<uint16_t>(w + 1));
  }
  return true;
}

bool BoardEEPROM::Test() {
  // This reloads the records as stored, without the rounding Init applies. On the K70 line m_PD is
  // not loaded, so the checks below see whatever it held before, zeros in a new object.
  if (!Get_Cal()) return false;
  return QN::ByteReader(m_PD.Data, sizeof m_PD.Data).Le32At(0) == 768 &&
         pd::Word(m_PD, pd::kImagerId) == pd::kImagerR70;
}

bool BoardEEPROM::SetPDSettings(EEPROM_Calibration* record) {
  if (record == nullptr) return false;
  std::memcpy(m_PD.Data, record->Data, sizeof m_PD.Data);
  return true;
}

bool BoardEEPROM::Set_Default_Cal() {
  // The K70 line reports success without touching m_PD.
  if (m_Line == Line::K70) return true;
  // These fill bytes 0 to 15 and the table below the even offsets 18 to 52, with 119 at 18 as the
  // imager id Init expects. The word at 16 and the bytes from 54 on keep their values.
  const uint16_t head[8] = {65, 0, 0, 0, 65, 0, 0, 0};
  for (int i = 0; i < 8; ++i) pd::SetWord(m_PD, 2 * static_cast<std::size_t>(i), head[i]);
  const struct {
    std::size_t offset;
    uint16_t value;
  } words[] = {{18, 119}, {20, 33},  {22, 127}, {24, 162}, {26, 21},  {28, 49},  {30, 0},   {32, 0},
               {34, 0},   {36, 0},   {38, 0},   {40, 216}, {42, 262}, {44, 128}, {46, 110}, {48, 2},
               {50, 0},   {52, 116}};
  for (const auto& w : words) pd::SetWord(m_PD, w.offset, w.value);
  return true;
}

template <typename Edit>
bool BoardEEPROM::Rewrite(Edit edit) {
  IVEND* vend = Vend();
  if (vend == nullptr) return false;
  // Held from the read to the write. The mutex is not recursive, so edit must not call anything
  // that takes m_WriteLock.
  std::lock_guard<std::mutex> hold(m_WriteLock);
  std::vector<unsigned char> image(dsm::kBytes, 0);
  // Going on after a failed read would write the zero-filled buffer over the whole EEPROM.
  if (!vend->EEPROM_Read(0, dsm::kBytes, image.data())) return false;
  edit(image.data());
  return vend->EEPROM_Write(0, dsm::kBytes, image.data());
}

bool BoardEEPROM::Set_Cal(char* data, unsigned int length) {
  // The R70 line keeps no calibration block: refused, nothing sent.
  if (m_Line == Line::R70 || data == nullptr || length > dsm::kCalBlockBytes) return false;
  return Rewrite([&](unsigned char* image) {
    // Clearing first means shorter data leaves no old bytes behind: 100 bytes land at 36 to 135
    // and the rest up to 1555 is zero. Data of 1328 bytes or fewer also clears the colour tag at
    // 1364, so the next GetCalK70 fills in defaults.
    std::memset(image + dsm::kCalBlock, 0, dsm::kCalBlockBytes);
    std::memcpy(image + dsm::kCalBlock, data, length);
  });
}

bool BoardEEPROM::Set_DPI(unsigned short dpi) {
  if (m_Line == Line::R70) return false;
  // Stored low byte first: 500 puts 0xF4 at 32 and 0x01 at 33.
  return Rewrite([&](unsigned char* image) { PutImageWord(image, dsm::kDPI, dpi); });
}

bool BoardEEPROM::Set_MfgState(unsigned short state) {
  // Both lines may write this word, but GetCalR70 clears it in the copy, so on the R70 line m_DSM
  // shows 0.
  return Rewrite([&](unsigned char* image) { PutImageWord(image, dsm::kMfgState, state); });
}

bool BoardEEPROM::Set_Boresight(unsigned short first, unsigned short second) {
  if (m_Line == Line::R70) return false;
  // Both words go out in one rewrite, so no other writer of this object can come between them.
  // They are stored as given, odd values included.
  return Rewrite([&](unsigned char* image) {
    PutImageWord(image, dsm::kBoresightFirst, first);
    PutImageWord(image, dsm::kBoresightSecond, second);
  });
}

bool BoardEEPROM::SetDSMSettings(DSM_EEPROM_Calibration* record) {
  if (m_Line == Line::R70 || record == nullptr) return false;
  unsigned char from[dsm::kBytes];
  if (!dsm::Encode(*record, from, sizeof from)) return false;
  // Only four words and the calibration block are taken from the record; identity, serial, product
  // id and tag stay as the EEPROM holds them. A record from GetDSMSettings may carry the colour
  // defaults and rounded boresight, which are then stored for good.
  return Rewrite([&](unsigned char* image) {
    for (std::size_t offset : {dsm::kBoresightFirst, dsm::kBoresightSecond, dsm::kDPI, dsm::kMfgState}) {
      image[offset] = from[offset];
      image[offset + 1] = from[offset + 1];
    }
    std::memcpy(image + dsm::kCalBlock, from + dsm::kCalBlock, dsm::kCalBlockBytes);
  });
}

bool BoardEEPROM::Set_TagData(char* data, unsigned short length) {
  // The length must fit one byte, and 255 bytes from 1557 end exactly at the image's 1812.
  if (data == nullptr || length < 1 || length > 255) return false;
  return Rewrite([&](unsigned char* image) {
    std::memset(image + dsm::kTagLength, 0, dsm::kBytes - dsm::kTagLength);
    image[dsm::kTagLength] = static_cast<unsigned char>(length);
    std::memcpy(image + dsm::kTagData, data, length);
  });
}

bool BoardEEPROM::Get_TagData(char** data, unsigned short& length) {
  IVEND* vend = Vend();
  if (data == nullptr || vend == nullptr) return false;
  std::vector<unsigned char> image(dsm::kBytes, 0);
  {
    std::lock_guard<std::mutex> hold(m_WriteLock);
    if (!vend->EEPROM_Read(0, dsm::kBytes, image.data())) return false;
  }
  // Read from the device, not from m_DSM. One byte can give at most 255, so the copy below stays
  // inside the image.
  const unsigned short n = image[dsm::kTagLength];
  // An empty tag still gets a one-byte buffer, so null means only that the allocation failed. The
  // buffer has no terminator: a tag of 5 bytes gets 5 bytes, and the caller must use length.
  char* out = static_cast<char*>(std::calloc(n > 0 ? n : 1, 1));
  *data = out;
  if (out == nullptr) return false;
  length = n;
  std::memcpy(out, image.data() + dsm::kTagData, n);
  return true;
}
