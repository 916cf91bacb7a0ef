// Every class of the image, EEPROM, device-control, file and user families through host pack,
// engine unpack, engine pack and host unpack; and every shortened payload refused on both
// sides, never read past.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/DeviceControlCommands.h"
#include "engine/core/EEPROMCommands.h"
#include "engine/core/FileCommands.h"
#include "engine/core/ImageCommands.h"
#include "engine/core/UserCommands.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/core/protocol_fixture.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Drives command classes through their whole exchange: one object packs a challenge, a second
// object of the same class unpacks it and packs a response, and the first object reads that back.
// Walks() builds the table of classes with small hooks that fill and check values at each stage,
// and the first test runs it, then repeats the unpacking on cut copies of both packets. The other
// two tests build challenge packets by hand to probe the size field in front of a data block. The
// code relies on one layout: a 12-byte header with the little-endian payload length at offset 8,
// the payload, then two trailing bytes.
struct Walk {
  std::string name;
  std::function<ICmd*()> make;
  std::function<void(ICmd*)> host;    // fills the host's challenge
  std::function<void(ICmd*)> engine;  // checks the unpacked challenge, fills the response
  std::function<void(ICmd*)> check;   // checks the host's unpacked response
  bool success = true;                // false: only the error reply exists
};

// T has to be named by the caller, because the hooks arrive as generic lambdas from which it
// cannot be deduced. Once T is known, each lambda converts to a std::function taking T&. A hook
// left out stays an empty std::function, meaning that stage has no content check while packing and
// unpacking still run.
template <typename T>
Walk W(const std::string& name, std::function<void(T&)> host = {}, std::function<void(T&)> engine = {},
       std::function<void(T&)> check = {}, bool success = true) {
  Walk w;
  w.name = name;
  w.make = [] { return new T; };
  // The hook is captured by copy because the parameter is gone once W returns. The emptiness test
  // matters, since calling an empty std::function throws std::bad_function_call. The downcast is
  // valid as long as the object came from this walk's own make, which creates a T.
  w.host = [host](ICmd* c) { if (host) host(*static_cast<T*>(c)); };
  w.engine = [engine](ICmd* c) { if (engine) engine(*static_cast<T*>(c)); };
  w.check = [check](ICmd* c) { if (check) check(*static_cast<T*>(c)); };
  w.success = success;
  return w;
}

// Nine different values, so a shifted or reordered copy fails a byte comparison. Hooks pass a
// shorter length to use just a prefix, and no length taken from here may exceed 9.
const unsigned char kBytes[] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// The hooks of one walk run in the order host, engine, check, with a pack and an unpack between
// each pair. An ASSERT inside a hook returns from that hook alone, so the walk goes on to its
// shortened packets after such a failure.
std::vector<Walk> Walks() {
  std::vector<Walk> w;
  // Images.
  w.push_back(W<Atomic_Get_Image>(
      "Get_Image", [](auto& c) { c.SetImageType(static_cast<_K600_IMAGE_TYPE>(13)); },
      [](auto& c) {
        EXPECT_EQ(c.GetImageType(), 13u);
        // The cast drops const to match the setter's parameter. kBytes is a const array, so
        // writing through this pointer would be undefined behaviour; the setter may only read from
        // it.
        c.SetImageMetrics(const_cast<unsigned char*>(kBytes), 9);
      },
      [](auto& c) {
        unsigned char* p = nullptr;
        uint32_t n = 0;
        c.GetImageMetrics(p, n);
        ASSERT_EQ(n, 9u);
        EXPECT_EQ(std::memcmp(p, kBytes, 9), 0);
        // Equal bytes at a different address show that the host holds data from the unpacked
        // response and not the engine side's source pointer.
        EXPECT_NE(p, kBytes);
      }));
  w.push_back(W<Atomic_Set_Image>("Set_Image", [](auto& c) { c.SetImage(kBytes, 9); },
                                  [](auto& c) {
                                    uint32_t n = 0;
                                    const unsigned char* p = c.GetImage(n);
                                    ASSERT_EQ(n, 9u);
                                    EXPECT_EQ(std::memcmp(p, kBytes, 9), 0);
                                  }));
  w.push_back(W<Atomic_Get_Composite_Image>(
      "Get_Composite_Image", {},
      [](auto& c) {
        c.SetImage(kBytes, 4);
        // A negative score checks the sign as well as the value: a narrow field widened as
        // unsigned would come back as a large positive number, not -7.
        c.SetSpoofScore(-7);
      },
      [](auto& c) {
        uint32_t n = 0;
        c.GetImage(n);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(c.GetSpoofScore(), -7);
      }));
  // With no engine hook, this walk proves that a 3-byte block is accepted whole and refused at
  // every shorter length, but compares no content.
  w.push_back(W<Atomic_Set_Composite_Image>("Set_Composite_Image", [](auto& c) { c.SetImage(kBytes, 3); }));
  w.push_back(W<Atomic_Process>("Process", [](auto& c) { c.SetProcessData(kBytes, 9); },
                                [](auto& c) {
                                  uint32_t n = 0;
                                  c.GetProcessData(n);
                                  EXPECT_EQ(n, 9u);
                                }));
  w.push_back(W<Atomic_Get_FIR_Image>(
      "Get_FIR_Image",
      [](auto& c) {
        c.SetFIRType(FIR_ANSI);
        c.SetFingerType(static_cast<_K600_FINGER_PALM_POSITION>(7));
      },
      [](auto& c) {
        EXPECT_EQ(c.GetFIRType(), FIR_ANSI);
        EXPECT_EQ(c.GetFingerType(), 7u);
        c.SetFIRImage(kBytes, 5);
      },
      [](auto& c) {
        uint32_t n = 0;
        c.GetFIRImage(n);
        EXPECT_EQ(n, 5u);
      }));
  w.push_back(W<Atomic_Barcode_Get_Data>("Barcode_Get_Data", {}, [](auto& c) { c.SetBarcodeData(kBytes, 2); },
                                         [](auto& c) {
                                           uint32_t n = 0;
                                           c.GetData(n);
                                           EXPECT_EQ(n, 2u);
                                         }));
  w.push_back(W<Atomic_Barcode_Get_Details>("Barcode_Get_Details", {}, {}, [](auto& c) {
    // The count starts at 1 so that the expected 0 must have been written by GetData. The engine
    // hook is empty, so this is the case of a response whose data was never set.
    uint32_t n = 1;
    c.GetData(n);
    EXPECT_EQ(n, 0u);
  }));
  // Calibration, EEPROM, records and serial number.
  w.push_back(W<Atomic_Get_Cal>("Get_Cal", {}, [](auto& c) { c.SetCal(kBytes, 9); },
                                [](auto& c) {
                                  unsigned char* p = nullptr;
                                  uint32_t n = 0;
                                  c.GetCal(p, n);
                                  EXPECT_EQ(n, 9u);
                                }));
  w.push_back(W<Atomic_Set_Cal>("Set_Cal", [](auto& c) { c.SetCal(kBytes, 6); }, [](auto& c) {
    unsigned char* p = nullptr;
    uint32_t n = 0;
    c.GetCal(p, n);
    EXPECT_EQ(n, 6u);
  }));
  // The type 44 and the length 3 differ, so exchanging the two fields in either the packing or the
  // unpacking would fail the checks.
  w.push_back(W<Atomic_Set_Record>("Set_Record", [](auto& c) { c.SetRecord(44, 3, kBytes); }, [](auto& c) {
    uint32_t type = 0, n = 0;
    const unsigned char* p = nullptr;
    c.GetRecord(type, n, p);
    EXPECT_EQ(type, 44u);
    EXPECT_EQ(n, 3u);
  }));
  w.push_back(W<Atomic_Write_Flash>("Write_Flash", [](auto& c) { c.SetFlashType(static_cast<_K600_RECORD_TYPE>(6)); },
                                    [](auto& c) { EXPECT_EQ(c.GetFlashType(), 6u); }));
  // The final false marks a class whose PackResponse refuses until a return code is set. Its hooks
  // are empty because the host does not unpack a response in such a walk.
  w.push_back(W<Atomic_Get_Record>("Get_Record", {}, {}, {}, false));
  // The four bytes of 0xA1B2C3D4 all differ and the top bit is set, so a wrong byte order, a lost
  // byte or a sign extension would change the result.
  w.push_back(W<Atomic_Get_Serial>("Get_Serial", {}, [](auto& c) { c.SetSerialNumber(0xA1B2C3D4); },
                                   [](auto& c) { EXPECT_EQ(c.GetSerialNumber(), 0xA1B2C3D4u); }));
  w.push_back(W<Atomic_Get_DSM_EEPROM>(
      "Get_DSM_EEPROM", {},
      [](auto& c) {
        _KZ50_DSM_EEPROM_DATA r{};
        r.DSM_Product_Id = 0x1234;
        r.DSM_Tag_Length = 2;
        // Index 1 is the last of the two tag bytes announced by DSM_Tag_Length. The record starts
        // zeroed, so the 'q' read by the host can only come from this assignment.
        r.DSM_Tag_Data[1] = 'q';
        c.SetRecord(r);
      },
      [](auto& c) {
        EXPECT_EQ(c.GetRecord().DSM_Product_Id, 0x1234);
        EXPECT_EQ(c.GetRecord().DSM_Tag_Data[1], 'q');
      }));
  w.push_back(W<Atomic_Set_DSM_EEPROM>("Set_DSM_EEPROM",
                                       [](auto& c) {
                                         _KZ50_DSM_EEPROM_DATA r{};
                                         r.DSM_Serial_Number = 77;
                                         r.DSM_Value_34 = 0x3434;
                                         c.SetRecord(r);
                                       },
                                       [](auto& c) {
                                         EXPECT_EQ(c.GetRecord().DSM_Serial_Number, 77u);
                                         EXPECT_EQ(c.GetRecord().DSM_Value_34, 0x3434);
                                       }));
  w.push_back(W<Atomic_Get_EEPROM>("Get_EEPROM", {},
                                   [](auto& c) {
                                     _JZ50_EEPROM_DATA r{};
                                     // Index 71 needs a record of at least 72 bytes. Setting a
                                     // byte this far in shows that the block is carried at least
                                     // up to that point, not just its start.
                                     r.Data[71] = 5;
                                     c.SetRecord(r);
                                   },
                                   [](auto& c) { EXPECT_EQ(c.GetRecord().Data[71], 5); }));
  w.push_back(W<Atomic_Set_EEPROM>("Set_EEPROM",
                                   [](auto& c) {
                                     _JZ50_EEPROM_DATA r{};
                                     r.Data[0] = 3;
                                     c.SetRecord(r);
                                   },
                                   [](auto& c) { EXPECT_EQ(c.GetRecord().Data[0], 3); }));
  w.push_back(W<Atomic_Get_EEPROM_R66>("Get_EEPROM_R66", {},
                                       [](auto& c) {
                                         _JZ50_EEPROM_DATA_R66 r{};
                                         // Four different bytes in the last element used here
                                         // expose a wrong byte order as well as a wrong offset.
                                         r.PD_Params[3] = 0x01020304;
                                         r.Padding[1] = 9;
                                         c.SetRecord(r);
                                       },
                                       [](auto& c) {
                                         EXPECT_EQ(c.GetRecord().PD_Params[3], 0x01020304u);
                                         EXPECT_EQ(c.GetRecord().Padding[1], 9);
                                       }));
  w.push_back(W<Atomic_Set_EEPROM_R66>("Set_EEPROM_R66",
                                       [](auto& c) {
                                         _JZ50_EEPROM_DATA_R66 r{};
                                         r.Exposure[2] = 0x2222;
                                         c.SetRecord(r);
                                       },
                                       [](auto& c) { EXPECT_EQ(c.GetRecord().Exposure[2], 0x2222); }));
  w.push_back(W<Atomic_Get_Mfg_State>("Get_Mfg_State", {},
                                      [](auto& c) {
                                        unsigned char s[128] = {};
                                        // The last of the 128 bytes is marked, so a copy that
                                        // stops early is noticed. The setter is called without a
                                        // length, so the array handed over must have the full size
                                        // the class expects.
                                        s[127] = 0x7F;
                                        c.SetMfgState(s);
                                      },
                                      [](auto& c) {
                                        unsigned char* s = nullptr;
                                        c.GetMfgState(s);
                                        // The getter fills in the pointer. Asserting that it is
                                        // not null turns missing data into a test failure, where
                                        // indexing at once would crash the whole run.
                                        ASSERT_NE(s, nullptr);
                                        EXPECT_EQ(s[127], 0x7F);
                                      }));
  w.push_back(W<Atomic_Set_Mfg_State>("Set_Mfg_State",
                                      [](auto& c) {
                                        unsigned char s[128] = {};
                                        s[0] = 1;
                                        c.SetMfgState(s);
                                      },
                                      [](auto& c) {
                                        unsigned char* s = nullptr;
                                        c.GetMfgState(s);
                                        ASSERT_NE(s, nullptr);
                                        EXPECT_EQ(s[0], 1);
                                      }));
  // Device control and maintenance.
  w.push_back(W<Atomic_Reset>("Reset"));
  w.push_back(W<Atomic_Clear>("Clear"));
  w.push_back(W<Atomic_Set_GPIO>("Set_GPIO", [](auto& c) { c.SetMask(0xA5); },
                                 [](auto& c) { EXPECT_EQ(c.GetMask(), 0xA5); }));
  w.push_back(W<Atomic_Get_GPIO>("Get_GPIO", {}, [](auto& c) { c.SetState(0x5A); },
                                 [](auto& c) { EXPECT_EQ(c.GetState(), 0x5A); }));
  // 57600 is 0xE100, which has the top bit of a 16-bit value set, so a field read as signed 16-bit
  // would come back negative and fail.
  w.push_back(W<Atomic_Config_Comport>("Config_Comport", [](auto& c) { c.SetBaudRate(57600); },
                                       [](auto& c) {
                                         uint32_t rate = 0;
                                         c.GetBaudRate(rate);
                                         EXPECT_EQ(rate, 57600u);
                                       }));
  w.push_back(W<Atomic_Loopback>("Loopback", {}, {}, {}, false));
  w.push_back(W<Atomic_Test>("Test", {}, {}, {}, false));
  w.push_back(W<Atomic_BIT>("BIT", {}, {}, {}, false));
  w.push_back(W<Atomic_Start_Burnin>("Start_Burnin"));
  w.push_back(W<Atomic_Stop_Burnin>("Stop_Burnin"));
  w.push_back(W<Macro_Update_Firmware>("Update_Firmware", [](auto& c) { c.SetData(kBytes, 8); },
                                       [](auto& c) { EXPECT_EQ(c.GetDataSize(), 8u); }));
  w.push_back(W<Atomic_Diagnostic_Test>(
      "Diagnostic_Test", [](auto& c) { c.SetValues(1, 2, 3); },
      [](auto& c) {
        // The indexes count from zero: value 2 is the third challenge argument, 3, and result 1 is
        // the second response argument, 5. Challenge values and results are separate sets, so the
        // numbers do not overlap.
        EXPECT_EQ(c.GetValue(2), 3u);
        c.SetResults(4, 5);
      },
      [](auto& c) { EXPECT_EQ(c.GetResult(1), 5u); }));
  // Files.
  w.push_back(W<Atomic_File_Read>(
      "File_Read", [](auto& c) { c.SetFileName("abc", 3); },
      [](auto& c) {
        EXPECT_STREQ(c.GetName(), "abc");
        // The hook keeps no pointer to the new array, so from this call on only the command can
        // release it. Passing a static or stack array here would not be equivalent.
        c.SetFileStream(new unsigned char[4]{1, 2, 3, 4}, 4);
      },
      [](auto& c) {
        EXPECT_EQ(c.GetFile().File_Size, 4u);
        ASSERT_NE(c.GetFileStream(), nullptr);
        EXPECT_EQ(c.GetFileStream()[3], 4);
      }));
  w.push_back(W<Atomic_File_Write>("File_Write",
                                   [](auto& c) {
                                     c.SetFileName("wr", 2);
                                     // kBytes has static storage, so this setter must not delete
                                     // what it is given, unlike the heap array handed over in the
                                     // File_Read walk.
                                     c.SetFileStream(kBytes, 9);
                                   },
                                   [](auto& c) {
                                     EXPECT_STREQ(c.GetName(), "wr");
                                     EXPECT_EQ(c.GetFile().File_Size, 9u);
                                   }));
  w.push_back(W<Atomic_File_CD>("File_CD", [](auto& c) { c.SetName("dir", 3); },
                                [](auto& c) { EXPECT_EQ(*c.GetSize(), 3u); }));
  // Three classes share one name response, so their hooks work through the FileCommand base and W,
  // which binds its hooks to a single T, is not used. The factories are wrapped in std::function
  // because three lambdas have three distinct types and could not form one braced list.
  for (auto make : {std::function<ICmd*()>([] { return new Atomic_File_GetCwd; }),
                    std::function<ICmd*()>([] { return new Atomic_File_Dir_FindFirst; }),
                    std::function<ICmd*()>([] { return new Atomic_File_Dir_FindNext; })}) {
    Walk n;
    n.name = "File name response";
    n.make = make;
    n.host = [](ICmd*) {};
    // ICmd is cast to the shared base, which is valid just because each class in the list above
    // derives from FileCommand. A class added to that list must do so too.
    n.engine = [](ICmd* c) { static_cast<FileCommand*>(c)->SetName("found", 5); };
    n.check = [](ICmd* c) {
      // GetName writes into the caller's buffer without being told its size, so the array must be
      // large enough for the longest name. The string is then built from the returned length and
      // does not depend on a terminator.
      char name[64];
      uint32_t length = 0;
      static_cast<FileCommand*>(c)->GetName(name, length);
      EXPECT_EQ(std::string(name, length), "found");
    };
    w.push_back(n);
  }
  w.push_back(W<Atomic_File_Get_Attributes>("File_Get_Attributes"));
  w.push_back(W<Atomic_File_Delete>("File_Delete", [](auto& c) { c.SetName("x", 1, static_cast<_K600_FILE_ATTR>(9)); },
                                    [](auto& c) { EXPECT_EQ(c.GetAttr(), 9u); }));
  w.push_back(W<Atomic_Format_Volume>("Format_Volume"));
  w.push_back(W<Atomic_Write_File>("Write_File", [](auto& c) { c.SetChallengeData(kBytes, 5, 11, 12); },
                                   [](auto& c) {
                                     const unsigned char* p = nullptr;
                                     _K600_FILE_HEADER h{};
                                     c.GetChallengeData(p, h);
                                     // The host hook passes the data, its length and two numbers,
                                     // but no magic, so the command supplies that header field
                                     // itself. The length 5 returns as Header_Data_Size and the
                                     // last argument, 12, as Header_Word_12.
                                     EXPECT_EQ(h.Header_Magic, 0x00C0FFEEu);
                                     EXPECT_EQ(h.Header_Data_Size, 5u);
                                     EXPECT_EQ(h.Header_Word_12, 12u);
                                   }));
  w.push_back(W<Atomic_Read_File>(
      "Read_File", [](auto& c) { c.SetChallengeData(3); },
      [](auto& c) {
        uint32_t request = 0;
        c.GetChallengeData(request);
        EXPECT_EQ(request, 3u);
        // The third header value, 4, is the data size, so four bytes of kBytes go into the
        // response. It has to stay within the nine that kBytes holds and must match the buffer in
        // the check below.
        c.SetResponseData(kBytes, _K600_FILE_HEADER{kFileHeaderMagic, 1, 4, 2});
      },
      [](auto& c) {
        // GetResponseData takes no capacity, so this array must hold the Header_Data_Size bytes
        // the engine hook announced, here 4. Raising that size means enlarging this array as well.
        unsigned char out[4] = {};
        _K600_FILE_HEADER h{};
        c.GetResponseData(out, h);
        EXPECT_EQ(h.Header_Data_Size, 4u);
        EXPECT_EQ(out[3], kBytes[3]);
      }));
  // Users and tags.
  w.push_back(W<Atomic_Set_Verification_Rules>("Set_Verification_Rules"));
  // Walks without hooks start from a freshly built object on both sides: the defaults alone must
  // pack, unpack and, where there is a payload, be refused when cut.
  w.push_back(W<Atomic_Get_Verification_Rules>("Get_Verification_Rules"));
  w.push_back(W<Macro_Enroll_User>("Enroll_User"));
  w.push_back(W<Macro_Verify_User>("Verify_User"));
  w.push_back(W<Atomic_Delete_User>("Delete_User"));
  w.push_back(W<Atomic_Get_DB_Metrics>("Get_DB_Metrics", {}, [](auto& c) { c.SetMetrics({1, 2, 3, -4}); },
                                       [](auto& c) { EXPECT_EQ(c.GetMetrics().nLastSpoofScore, -4); }));
  w.push_back(W<Atomic_Format_DB>("Format_DB"));
  w.push_back(W<Atomic_Set_Tag>("Set_Tag", [](auto& c) { c.SetTag("tag", 3); }, [](auto& c) {
    uint16_t n = 0;
    const char* t = c.GetTag(n);
    EXPECT_EQ(std::string(t, n), "tag");
  }));
  w.push_back(W<Atomic_Get_Tag>("Get_Tag", {}, [](auto& c) { c.SetTag("zz", 2); }, [](auto& c) {
    uint16_t n = 0;
    const char* t = c.GetTag(n);
    EXPECT_EQ(std::string(t, n), "zz");
  }));
  w.push_back(W<Atomic_Add_User>("Add_User",
                                 [](auto& c) {
                                   unsigned char block[kUserBlockSize] = {};
                                   // The byte at offset 8 of the user block gives the opaque data
                                   // length: 6 here comes back as n == 6 in the engine hook.
                                   // SetOpaqueData receives no length of its own, so this value
                                   // must not exceed the 9 bytes of kBytes.
                                   block[8] = 6;
                                   c.SetUserBlock(block);
                                   c.SetOpaqueData(kBytes);
                                 },
                                 [](auto& c) {
                                   uint32_t n = 0;
                                   c.GetUserData(n);
                                   EXPECT_EQ(n, 6u);
                                 }));
  // The temporary vector dies at the end of the statement, so SetUserBlock must have copied all
  // kUserBlockSize bytes by then. The host's block is all zero, and the length of 2 is set later
  // by the engine.
  w.push_back(W<Atomic_Get_User>(
      "Get_User", [](auto& c) { c.SetUserBlock(std::vector<unsigned char>(kUserBlockSize, 0).data()); },
      [](auto& c) {
        unsigned char block[kUserBlockSize] = {};
        block[8] = 2;
        c.SetUserBlock(block);
        c.SetRecordData(kBytes);
      },
      [](auto& c) {
        uint32_t n = 0;
        const unsigned char* p = c.GetUserData(n);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(p[1], kBytes[1]);
      }));
  return w;
}

// The pack calls return a pointer that this test does not free, so the bytes remain the command's
// own. A copy keeps the packet usable after the pointer variable is reused and gives it an exactly
// sized buffer.
Bytes_t Copy(const unsigned char* p, uint32_t n) { return Bytes_t(p, p + n); }

// The packet with its payload cut to `keep` bytes (length field to match).
Bytes_t Cut(const Bytes_t& packet, uint32_t keep) {
  // keep must not exceed the packet's payload length, or the end iterator would run past the
  // vector. The callers loop strictly below that length.
  Bytes_t b(packet.begin(), packet.begin() + 12 + keep);
  // Rewriting the length field keeps the packet consistent, so a refusal comes from the payload
  // being too short for the class and not from a header that disagrees with the size. A 7-byte
  // payload cut to 3 gives 12 + 3 + 2 = 17 bytes with 03 00 00 00 at offset 8.
  QN::ByteWriter(b.data() + 8, 4).Le32(keep);
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST(CommandFamilies, EveryClassRoundTrips) {
  for (const Walk& walk : Walks()) {
    SCOPED_TRACE(walk.name);
    // Two separate objects, so the engine side knows only what the challenge bytes carry. The host
    // object is kept for the response, as it is in a real exchange.
    std::unique_ptr<ICmd> host(walk.make()), engine(walk.make());
    walk.host(host.get());
    unsigned char* packet = nullptr;
    uint32_t size = 0;
    host->PackChallenge(&packet, &size);
    ASSERT_NE(packet, nullptr);
    const Bytes_t challenge = Copy(packet, size);
    ASSERT_TRUE(engine->UnpackChallenge(challenge.data(), size));
    walk.engine(engine.get());
    if (!walk.success) {
      // No success form: only the error reply is packed.
      EXPECT_FALSE(engine->PackResponse(&packet, &size));
      // The return code is what makes the difference: the same PackResponse that has just refused
      // must now succeed and produce the error reply.
      engine->SetReturnCode(GEN_NOT_SUPPORTED);
    }
    ASSERT_TRUE(engine->PackResponse(&packet, &size));
    const Bytes_t response = Copy(packet, size);
    if (walk.success) {
      ASSERT_TRUE(host->UnpackResponse(response.data(), size));
      walk.check(host.get());
    }

    // Shortened payloads are refused, never read past (the sanitizer build watches).
    const uint32_t challengePayload = QN::ByteReader(challenge.data(), challenge.size()).Le32At(8);
    // Each length from 0 to one below the full payload is tried. An empty payload, such as that of
    // a command without arguments, gives no rounds at all.
    for (uint32_t keep = 0; keep < challengePayload; ++keep) {
      // A new object for each cut, so that nothing left by an earlier unpack can help or hinder
      // this one.
      std::unique_ptr<ICmd> fresh(walk.make());
      const Bytes_t cut = Cut(challenge, keep);
      EXPECT_FALSE(fresh->UnpackChallenge(cut.data(), static_cast<uint32_t>(cut.size()))) << keep;
    }
    const uint32_t responsePayload = QN::ByteReader(response.data(), response.size()).Le32At(8);
    // Walks with no success form skip this loop, because their packet is an error reply and not a
    // response of the class.
    for (uint32_t keep = 0; walk.success && keep < responsePayload; ++keep) {
      std::unique_ptr<ICmd> fresh(walk.make());
      const Bytes_t cut = Cut(response, keep);
      EXPECT_FALSE(fresh->UnpackResponse(cut.data(), static_cast<uint32_t>(cut.size()))) << keep;
    }
  }
}

TEST(CommandFamilies, SizedBlocksLongerThanThePacketAreRefused) {
  // Each: a challenge whose size field says more than follows it.
  struct Case {
    std::function<ICmd*()> make;
    Bytes_t payload;
  };
  // Builds a payload of the declared size as four little-endian bytes, then `present` filler
  // bytes. sized(10, 9) gives 0A 00 00 00 and nine 01 bytes, 13 in all, so the block is one byte
  // short of its claim.
  auto sized = [](uint32_t declared, uint32_t present) {
    Bytes_t p;
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(declared >> (8 * i)));
    p.insert(p.end(), present, 1);
    return p;
  };
  // Some cases claim more bytes than are there, others supply every byte claimed but in a size the
  // class does not take, such as 70 for Atomic_Set_EEPROM. In the first case 4 + 0xFFFFFFFF wraps
  // to 3 in 32 bits, so a check that adds before comparing would wrongly find that it fits.
  const Case cases[] = {
      {[] { return new Atomic_Set_Image; }, sized(0xFFFFFFFF, 8)},
      {[] { return new Atomic_Process; }, sized(4112, 4111)},
      {[] { return new Atomic_Set_Cal; }, sized(10, 9)},
      {[] { return new Macro_Update_Firmware; }, sized(Macro_Update_Firmware::kMaxImageSize + 1, 4)},
      {[] { return new Atomic_Set_EEPROM; }, sized(70, 70)},
      {[] { return new Atomic_Set_DSM_EEPROM; }, sized(1811, 1811)},
      {[] { return new Atomic_Set_EEPROM_R66; }, sized(113, 113)},
      {[] { return new Atomic_Config_Comport; }, sized(8, 8)},
      {[] { return new Atomic_File_CD; }, sized(65, 65)},
  };
  for (const Case& c : cases) {
    // The code field at offset 2 stays 0 for every case, since UnpackChallenge is called directly
    // on an object already built and the factory does not have to pick a class.
    Bytes_t packet = {0x0D, 0x56, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<unsigned char>(c.payload.size() >> (8 * i)));
    packet.insert(packet.end(), c.payload.begin(), c.payload.end());
    packet.push_back(0);
    packet.push_back(0);
    std::unique_ptr<ICmd> cmd(c.make());
    EXPECT_FALSE(cmd->UnpackChallenge(packet.data(), static_cast<uint32_t>(packet.size())))
        << cmd->GetCommandCode();
  }
}

TEST(CommandFamilies, EachBlockChallengeReadsBlocksUpToItsOwnLimit) {
  struct Case {
    std::function<ICmd*()> make;
    uint32_t limit;
  };
  const Case cases[] = {
      {[] { return new Atomic_Set_Image; }, kMaxPacketSize},
      {[] { return new Macro_Update_Firmware; }, Macro_Update_Firmware::kMaxImageSize},
  };
  // The header's payload length and the block's own size agree for any blockSize, so the block
  // limit is the one thing left to refuse. A block of 3 gives a payload of 7 and a packet of 12 +
  // 7 + 2 = 21 bytes.
  auto packetOf = [](uint32_t blockSize) {
    Bytes_t packet = {0x0D, 0x56, 0, 0, 0, 0, 0, 0};
    const uint32_t payload = 4 + blockSize;
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<unsigned char>(payload >> (8 * i)));
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<unsigned char>(blockSize >> (8 * i)));
    // Adds the block and the two trailing bytes in one step, all with value 7. The trailing bytes
    // are thus not zero, and the packet at the limit must be accepted all the same.
    packet.resize(packet.size() + blockSize + 2, 7);
    return packet;
  };
  for (const Case& c : cases) {
    for (uint32_t n : {c.limit, c.limit + 1}) {
      const Bytes_t packet = packetOf(n);
      std::unique_ptr<ICmd> cmd(c.make());
      // The limit itself must be accepted and one byte more refused. The limit applies to the
      // block and not to the packet: with a block of kMaxPacketSize the whole packet is 18 bytes
      // longer than that constant.
      EXPECT_EQ(cmd->UnpackChallenge(packet.data(), static_cast<uint32_t>(packet.size())), n == c.limit)
          << cmd->GetCommandCode() << " " << n;
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
