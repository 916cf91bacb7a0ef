// Turns one received challenge into one executed command: the factory builds the command
// object from the packet, the dispatcher gates it on the board and runs its handler.
#pragma once

#include <cstdint>

#include "engine/core/AppStateObserver.h"
#include "engine/core/ICmd.h"
#include "engine/core/QNMemoryBase.h"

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

  // A new command that has unpacked the packet, or null. Code 0 takes the packet's code.
  static ICmd* GetCmdContainer(uint32_t code, const unsigned char* packet, uint32_t size);
  // The low half of the packet's code, or 0 for a packet without the magic.
  static uint32_t PeekCommand(const unsigned char* packet, uint32_t size);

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

  CmdExecutive* m_pCmdExecutive;
  DataMgr* m_pDataMgr;
  AppStateObserver* m_pAppStateObserver;
  CmdTransceiver* m_pCmdTransceiver;
  IdentificationMgr* m_pIdentificationMgr;
  IXServiceProvider* m_pServiceProvider;
};
