// Turns one received challenge into one executed command: the factory builds the command
// object from the packet, the dispatcher gates it on the board and runs its handler.
#pragma once

#include <cstdint>

#include "engine/core/ICmd.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/QNMemoryBase.h"

class CmdExecutive;
class DataMgr;
class CmdTransceiver;
class IdentificationMgr;
class IXServiceProvider;
struct ThreadMessage;

class TransactionBroker : public QN::MemoryBase_1 {
 public:
  // Every field comes from the sensor instance; none is owned.
  TransactionBroker();
  virtual ~TransactionBroker() = default;
  TransactionBroker(const TransactionBroker&) = delete;
  TransactionBroker& operator=(const TransactionBroker&) = delete;

  // The codes a command class may have; any other code is unrecognised.
  static constexpr uint32_t kFirstCommandCode = 4;
  static constexpr uint32_t kLastCommandCode = 252;
  // The factory: a new command of the code with nothing unpacked (Atomic_Error for
  // CMD_ERROR), or null for a code without a class.
  static ICmd* NewCommand(uint32_t code);
  // A new command that has unpacked the packet, or null. Code 0 takes the packet's code.
  static ICmd* GetCmdContainer(uint32_t code, const unsigned char* packet, uint32_t size);
  // The low half of the packet's code, or 0 for a packet without the magic.
  static uint32_t PeekCommand(const unsigned char* packet, uint32_t size);
  // The operations that capture a finger and can be cancelled while they run.
  static bool IsCaptureFlow(uint32_t code);

  // The command for one received packet; GetCmdContainer unless a test broker says otherwise.
  virtual ICmd* CreateCommand(const unsigned char* packet, uint32_t size) {
    return GetCmdContainer(0, packet, size);
  }
  // True when the command's own response is to be sent; false for the error reply with the
  // command's return code as status.
  virtual bool ExecuteTransaction(ICmd* command);
  bool CheckBSPStatus();
  bool CheckAppStatus();
  // Gives false, changing nothing, when the data is above 1 MiB or no macro thread takes it.
  bool CreateAndPostMacroMessage(uint32_t code, const unsigned char* data, uint32_t size,
                                 ApplicationState state);
  // The message for the caller, who owns it; null above 1 MiB.
  ThreadMessage* CreateMacroMessage(uint32_t code, const unsigned char* data, uint32_t size,
                                    ApplicationState state);

  // Handlers.
  bool GetSystemState(ICmd* command);
  bool Get_Config(ICmd* command);
  bool Get_Status(ICmd* command);
  bool Get_Cmd(ICmd* command);
  bool Set_Cmd(ICmd* command);
  bool GetSpoofDetails_V2(ICmd* command);
  bool GetSpoofDetails(ICmd* command);
  bool Get_Spoof_Template(ICmd* command);
  // Capture control.
  bool Arm_Trigger(ICmd* command);
  bool Cancel_Operation(ICmd* command);
  bool Get_Acq_Status(ICmd* command);
  bool Get_OP_Status(ICmd* command);
  bool Vid_Stream(ICmd* command);
  bool Set_LED(ICmd* command);
  bool Set_Option(ICmd* command);
  // Images.
  bool Get_Image(ICmd* command);
  bool Set_Image(ICmd* command);
  bool Get_Composite_Image(ICmd* command);
  bool Set_Composite_Image(ICmd* command);
  bool Process(ICmd* command);
  bool Get_FIR_Image(ICmd* command);
  bool Barcode_Get_Text(ICmd* command);
  bool Barcode_Get_Details(ICmd* command);
  // Calibration, EEPROM, records and serial number.
  bool Get_Cal(ICmd* command);
  bool Set_Cal(ICmd* command);
  bool Set_Record(ICmd* command);
  bool Write_Flash(ICmd* command);
  bool Get_Record(ICmd* command);
  bool Get_Serial_Number(ICmd* command);
  bool Get_DSM_EEPROM(ICmd* command);
  bool Set_DSM_EEPROM(ICmd* command);
  bool Get_EEPROM(ICmd* command);
  bool Set_EEPROM(ICmd* command);
  bool Get_EEPROM_R66(ICmd* command);
  bool Set_EEPROM_R66(ICmd* command);
  // Device control and maintenance.
  bool Reset(ICmd* command);
  bool Clear(ICmd* command);
  bool Set_GPIO(ICmd* command);
  bool Get_GPIO(ICmd* command) { return NotSupported(command); }
  bool Config_Comport(ICmd* command) { return NotSupported(command); }
  bool Loopback(ICmd* command) { return NotSupported(command); }
  bool Test(ICmd* command) { return NotSupported(command); }
  bool Start_Burnin(ICmd* command) { return NotSupported(command); }
  bool Stop_Burnin(ICmd* command) { return NotSupported(command); }
  bool Update_Firmware(ICmd* command) { return NotSupported(command); }
  // Files.
  bool File_Read(ICmd* command);
  bool File_Write(ICmd* command);
  bool File_CD(ICmd* command);
  bool File_GetCwd(ICmd* command);
  bool File_Get_Attributes(ICmd* command);
  bool File_Delete(ICmd* command);
  bool File_Dir_FindFirst(ICmd* command);
  bool File_Dir_FindNext(ICmd* command);
  bool Format_Volume(ICmd* command);
  bool WriteFile(ICmd* command);
  bool ReadFile(ICmd* command);
  // Users and tags.
  bool Set_Verification_Rules(ICmd* command);
  bool Get_Verification_Rules(ICmd* command);
  bool Enroll_User(ICmd* command);
  bool Verify_User(ICmd* command);
  bool Delete_User(ICmd* command);
  bool Get_DB_Metrics(ICmd* command);
  bool Format_DB(ICmd* command);
  bool Set_Tag(ICmd* command);
  bool Get_User(ICmd* command);
  bool Add_User(ICmd* command);
  bool Get_Tag(ICmd* command);

  // Templates and matching.
  bool Get_Template(ICmd* command);
  bool Set_Template(ICmd* command);
  bool Match(ICmd* command);
  bool Match_Ex(ICmd* command);
  bool Truncate_378(ICmd* command);

  // Identification commands.
  bool ExecuteIdentification(ICmd* command);
  bool ID_Get_Template(ICmd* command);
  bool ID_Get_Image(ICmd* command);
  bool ID_Get_Spoof_Score(ICmd* command);
  bool ID_Create_DB(ICmd* command);
  bool ID_Set_Working_DB(ICmd* command);
  bool ID_Verify_User_Record(ICmd* command);
  bool ID_Get_User_Record(ICmd* command);
  bool ID_Set_User_Record(ICmd* command);
  bool ID_Enroll_User_Record(ICmd* command);
  bool ID_Identify_378(ICmd* command);
  bool ID_Delete_DB(ICmd* command);
  bool Identify_User(ICmd* command);
  bool ID_Get_DB_Metrics(ICmd* command);
  bool ID_Get_Result(ICmd* command);
  bool ID_Delete_User_Record(ICmd* command);
  bool ID_Get_System_Metrics(ICmd* command);
  bool ID_Get_Parameters(ICmd* command);
  bool ID_Set_Parameters(ICmd* command);
  bool Verify_378(ICmd* command);
  bool ID_Verify_378(ICmd* command);
  bool Save_Last_Capture(ICmd* command);
  bool ID_Get_User_Record_Header(ICmd* command);
  bool ID_Verify_Many(ICmd* command);

 private:
  static ThreadMessage* BuildMacroMessage(uint32_t code, const unsigned char* data, uint32_t size);
  void Log(const char* text);
  // Sets 135 and gives false: the operations this device does not provide.
  bool NotSupported(ICmd* command);
  // The file family's one shape: Start text, busy check, the executive, failure code.
  bool FileOperation(ICmd* command, const char* start, const char* end,
                     _K600_GENERAL_ERROR_CODES failure);

  CmdExecutive* m_pCmdExecutive;
  DataMgr* m_pDataMgr;
  AppStateObserver* m_pAppStateObserver;
  CmdTransceiver* m_pCmdTransceiver;
  IdentificationMgr* m_pIdentificationMgr;
  IXServiceProvider* m_pServiceProvider;
};
