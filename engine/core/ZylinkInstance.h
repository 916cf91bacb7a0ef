// The engine's server end of command stream 1000: the transceiver turns one packet into one
// response through the broker, the command-host thread owns it and starts and reaps the
// command-instance thread that reads packets and writes the replies.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "engine/core/ICmd.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QNThread.h"

class TransactionBroker;
class ISemaphore;
class IStreamDvc;

constexpr uint32_t kThreadMsgConnected = 0x3001;

class CmdTransceiver : public QN::MemoryBase_1 {
 public:
  CmdTransceiver();
  // Test-only: a broker of the test's own, owned from now on.
  explicit CmdTransceiver(TransactionBroker* broker);
  ~CmdTransceiver();
  CmdTransceiver(const CmdTransceiver&) = delete;
  CmdTransceiver& operator=(const CmdTransceiver&) = delete;

  bool TransmitCommand(const unsigned char* packet, uint32_t size, unsigned char** response,
                       uint32_t* responseSize);
  bool ReleaseCommand();
  void SetQuintorShuttingDown(bool on) { m_bShuttingDown = on; }

 private:
  static ICmd* ErrorReply(uint32_t status);

  TransactionBroker* m_pBroker;
  ICmd* m_pCommand = nullptr;
  bool m_bShuttingDown = false;
};

class ZylinkHostThread : public BaseThread {
 public:
  explicit ZylinkHostThread(IXServiceProvider* provider);
  ~ZylinkHostThread() override;

  bool Initialize() override;
  bool Run() override;
  bool Close() override;
  CmdTransceiver* GetTransceiver() { return m_pTransceiver; }

 private:
  IXServiceProvider* m_pServiceProvider;
  CmdTransceiver* m_pTransceiver = nullptr;
};

class ZylinkInstance : public BaseThread {
 public:
  ZylinkInstance(IXServiceProvider* provider, CmdTransceiver* transceiver, BaseThread* host);
  ~ZylinkInstance() override;

  bool Run() override;
  bool Close() override;
  void Stop();

  static void Register(ZylinkInstance* instance);
  static void Unregister(ZylinkInstance* instance);
  static void Reap(bool all);
  static void Shutdown();

  // Where the command thread stands in its round: before it reads its stream (a block may
  // wait there unread), after it read a command and before it takes its transaction lock,
  // after it handled a command and before it writes the answer.
  enum class CommandPoint { kBeforeRead, kRead, kHandled };
  using CommandHook = std::function<void(CommandPoint point, IStreamDvc* stream, uint32_t code)>;
  // Test-only: called at each point with the stream's server end and the code of the command
  // read (0 before the read). Set before the engine starts; null for none.
  static void SetCommandHookForTest(CommandHook hook);

  static std::string m_strPipeName;
  static ISemaphore* m_pThreadListLock;
  static std::list<ZylinkInstance*> m_ThreadList;

  // The stream's name: "\\.\PIPE\" and the connection pipe name.
  static constexpr const char* kPipePrefix = "\\\\.\\PIPE\\";
  static constexpr const char* kTransactionLockName = "SynchEvent";
  static constexpr uint32_t kPaceMs = 10;

 private:
  bool Serve();
  void Log(uint32_t level, const char* format, uint32_t code = 0);
  bool IsDone();

  IXServiceProvider* m_pServiceProvider;
  unsigned char* m_pReceiveBuffer = nullptr;
  CmdTransceiver* m_pTransceiver;
  ISemaphore* m_pTransactionLock = nullptr;
  BaseThread* m_pHost;
};
