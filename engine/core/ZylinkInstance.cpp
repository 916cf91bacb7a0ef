/*
 * Serves commands over a named pipe. The host thread starts an instance thread, which reads one
 * packet at a time, lets the transceiver turn it into a reply, writes that reply and goes back to
 * reading until the stream closes, fails or a quit is requested. The transceiver keeps the current
 * command alive until the reply is written. Instances share a static list with its semaphore and
 * the pipe name, while a named system-wide lock keeps transactions apart. At the end, the host
 * must wake the instances with Shutdown before Reap waits for them.
 */
#include "engine/core/ZylinkInstance.h"

#include <cstdio>
#include <new>
#include <utility>

#include "engine/core/FlowCancel.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/TransactionBroker.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QNSync.h"

namespace {

constexpr const char* kSource = "ZylinkInstance";
// Serve and Stop must ask for the same stream, or the close notice would not reach the serving
// end.
constexpr uint32_t kCommandStream = 1000;

// States 0, 7, 8 and 9 go on without a pause; any other, such as 3, gets one after each command.
bool PacesAfterCommand(uint32_t state) { return state != 0 && state != 7 && state != 8 && state != 9; }

ZylinkInstance::CommandHook g_CommandHook;

// Runs on the serving thread. At kBeforeRead and kRead the transaction lock is not held; at
// kHandled it is, if it could be taken.
void AtPoint(ZylinkInstance::CommandPoint point, IStreamDvc* stream, uint32_t code) {
  if (g_CommandHook) g_CommandHook(point, stream, code);
}

// Whether the host's cancel waits unread in the stream ahead of any other start: it is meant
// for the operation just started (the host sends one when its wait for the start's answer
// ran out).
bool CancelQueued(IStreamDvc* stream) {
  bool found = false;
  // Returning true ends the scan. With a status request and then a cancel queued, the result is
  // true; with a capture start ahead of the cancel, the scan stops at the start and the result is
  // false, as that cancel belongs to the later operation.
  stream->ScanStream([&found](const unsigned char* data, uint32_t size) {
    const uint32_t code = data != nullptr ? TransactionBroker::PeekCommand(data, size) : 0;
    found = code == CMD_CANCEL_OPERATION;
    return found || TransactionBroker::IsCaptureFlow(code);
  });
  return found;
}

}  // namespace

// ---- CmdTransceiver

CmdTransceiver::CmdTransceiver() : m_pBroker(new TransactionBroker) {}

// Takes ownership of the broker, which the destructor deletes.
CmdTransceiver::CmdTransceiver(TransactionBroker* broker) : m_pBroker(broker) {}

CmdTransceiver::~CmdTransceiver() {
  delete m_pCommand;
  delete m_pBroker;
}

ICmd* CmdTransceiver::ErrorReply(uint32_t status) {
  Atomic_Error* reply = new Atomic_Error;
  // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
  if (reply != nullptr) reply->SetErrorCode(static_cast<_K600_GENERAL_ERROR_CODES>(status & 0xFFFF));
  return reply;
}

bool CmdTransceiver::TransmitCommand(const unsigned char* packet, uint32_t size,
                                     unsigned char** response, uint32_t* responseSize) {
  // Ends the life of the previous command, so a reply from an earlier call must not be used any
  // more.
  ReleaseCommand();
  ICmd* command = m_pBroker != nullptr ? m_pBroker->CreateCommand(packet, size) : nullptr;
  // A packet that yields no command still gets an object to run and pack, so the sender is
  // answered.
  if (command == nullptr) command = ErrorReply(GEN_OK);
  // Tested before the dispatcher is called, so during shutdown a command is answered but its
  // handler does not run.
  if (m_bShuttingDown) {
    delete command;
    command = ErrorReply(GEN_ERROR_QUINTOR_SHUTTING_DOWN);
  } else if (command != nullptr && (m_pBroker == nullptr || !m_pBroker->ExecuteTransaction(command))) {
    // The code must be read before the command that holds it is deleted.
    const uint32_t code = command->GetReturnCode();
    delete command;
    command = ErrorReply(code);
  }
  // Stored before packing, so ReleaseCommand or the destructor frees the command on every path
  // out, including the failures below.
  m_pCommand = command;
  if (command == nullptr) return false;
  unsigned char* out = nullptr;
  uint32_t outSize = 0;
  bool packed = command->PackResponse(&out, &outSize);
  if (packed && outSize > kMaxPacketSize) {
    // Too large for the stream: the error reply keeps the pipe serving.
    delete command;
    // The member is replaced at once because it still points to the deleted command. The second
    // PackResponse sets out and outSize anew; if it fails, neither is passed on.
    m_pCommand = command = ErrorReply(GEN_ERROR_MEMORY);
    packed = command != nullptr && command->PackResponse(&out, &outSize);
  }
  // On failure the caller's outputs are left untouched, so they should be preset.
  if (!packed) return false;
  if (response != nullptr) *response = out;
  if (responseSize != nullptr) *responseSize = outSize;
  return true;
}

// May be called repeatedly, since the pointer is cleared. Call it only when the reply bytes are no
// longer needed.
bool CmdTransceiver::ReleaseCommand() {
  delete m_pCommand;
  m_pCommand = nullptr;
  return true;
}

// ---- ZylinkHostThread

ZylinkHostThread::ZylinkHostThread(IXServiceProvider* provider)
    : BaseThread(provider, ThreadType::ZylinkHost), m_pServiceProvider(provider) {}

ZylinkHostThread::~ZylinkHostThread() {
  // The thread must have ended before the transceiver goes, because Run hands that object to the
  // instance.
  StopThread();
  delete m_pTransceiver;
}

bool ZylinkHostThread::Initialize() {
  if (!BaseThread::Initialize()) return false;
  // Created once; a repeated Initialize keeps the existing transceiver.
  if (m_pTransceiver == nullptr) m_pTransceiver = new CmdTransceiver;
  return true;
}

bool ZylinkHostThread::Run() {
  BaseThread::Run();
  // The constructor puts the instance on the shared list, and Reap deletes it from there, so this
  // function never does.
  ZylinkInstance* instance = new ZylinkInstance(m_pServiceProvider, m_pTransceiver, this);
  if (instance != nullptr && instance->StartThread() != nullptr) instance->WaitThreadStarted(0);
  bool connected = false;
  for (;;) {
    // Done on every round, so each message to the host is also the occasion to collect instances
    // that have ended.
    ZylinkInstance::Reap(false);
    WaitMessage(0);
    ThreadMessage* message = PopMessage();
    if (message == nullptr) continue;
    // Copied first because the message is not to be touched after FinishMessage.
    const uint32_t type = message->type;
    FinishMessage(message);
    if (type == kThreadMsgQuit) break;
    // The flag lets only the first connected notice through; later ones are consumed without
    // effect.
    if (type == kThreadMsgConnected && !connected) {
      connected = true;
      BaseThread::Run();
    }
  }
  // Shutdown comes first: an instance blocked in a read would otherwise not end, and Reap(true)
  // waits for each one.
  ZylinkInstance::Shutdown();
  ZylinkInstance::Reap(true);
  return true;
}

bool ZylinkHostThread::Close() {
  BaseThread::Close();
  return true;
}

// ---- ZylinkInstance

std::string ZylinkInstance::m_strPipeName;
// Null until the first instance creates it, or if that fails; every use tests for this.
ISemaphore* ZylinkInstance::m_pThreadListLock = nullptr;
std::list<ZylinkInstance*> ZylinkInstance::m_ThreadList;

namespace {
// Guards the creation of the list lock, which cannot guard itself.
BaseMutex g_ListLockCreation;

// The list lock; its first use also composes the pipe name.
ISemaphore* ListLock() { return ZylinkInstance::m_pThreadListLock; }
}  // namespace

ZylinkInstance::ZylinkInstance(IXServiceProvider* provider, CmdTransceiver* transceiver,
                               BaseThread* host)
    : BaseThread(provider, ThreadType::ZylinkInst),
      m_pServiceProvider(provider),
      m_pTransceiver(transceiver),
      m_pHost(host) {
  {
    BaseMutexLock lock(g_ListLockCreation);
    if (m_pThreadListLock == nullptr) {
      BaseSemaphore* sem = new BaseSemaphore(ProcessServiceProvider());
      // One permit out of one, so the semaphore works as a mutex.
      if (sem != nullptr && sem->InitializeSemaphore(1, 1, nullptr, false)) {
        m_pThreadListLock = sem;
      } else {
        delete sem;
      }
    }
  }
  if (ListLock() != nullptr) ListLock()->Acquire();
  // Composed once from the prefix and the configured name, or the prefix alone without a
  // configuration. Later instances find it filled and use the same pipe.
  if (m_strPipeName.empty()) {
    Configuration* configuration = SensorInstance::GetInstance()->GetConfiguration();
    m_strPipeName = std::string(kPipePrefix) +
                    (configuration != nullptr ? configuration->GetConnectionPipeName() : std::string());
  }
  if (ListLock() != nullptr) ListLock()->Release();

  // The transaction lock is system-wide by name; created exclusively, owner-only.
  BaseSemaphore* lock = new BaseSemaphore(provider);
  if (lock != nullptr && lock->InitializeSemaphore(1, 1, kTransactionLockName, true)) {
    m_pTransactionLock = lock;
  } else {
    delete lock;
  }
  // Waits for a running transaction to finish. Register takes the list lock inside this one, and
  // the destructor uses the same order.
  if (m_pTransactionLock != nullptr) m_pTransactionLock->Acquire();
  // Gives null instead of throwing; Serve tests for that before it connects.
  m_pReceiveBuffer = new (std::nothrow) unsigned char[kStreamMaxBlock];
  Register(this);
  if (m_pTransactionLock != nullptr) m_pTransactionLock->Release();
}

ZylinkInstance::~ZylinkInstance() {
  // The thread uses the lock and the buffer released below, so it has to end first. The
  // transceiver is not deleted here because it belongs to the host thread.
  StopThread();
  if (m_pTransactionLock != nullptr) m_pTransactionLock->Acquire();
  Unregister(this);
  if (m_pTransactionLock != nullptr) m_pTransactionLock->Release();
  delete m_pTransactionLock;
  m_pTransactionLock = nullptr;
  delete[] m_pReceiveBuffer;
  m_pReceiveBuffer = nullptr;
}

void ZylinkInstance::Log(uint32_t level, const char* format, uint32_t code) {
  IQNLogger* log = m_pServiceProvider != nullptr ? m_pServiceProvider->GetLogger() : nullptr;
  if (log == nullptr) return;
  char text[512];
  // The pipe name is the first argument and the code the second, so a format with only %s ignores
  // the code. Text beyond 511 characters is cut.
  std::snprintf(text, sizeof text, format, m_strPipeName.c_str(), static_cast<int>(code));
  log->Log_String(static_cast<QNLoggerLevel>(level), kSource, text);
}

// The hook is a plain global that serving threads read without a lock, so set it while none is
// running.
void ZylinkInstance::SetCommandHookForTest(CommandHook hook) { g_CommandHook = std::move(hook); }

bool ZylinkInstance::Run() {
  Serve();
  return false;
}

bool ZylinkInstance::Serve() {
  AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
  IStreamDvc* stream = m_pServiceProvider != nullptr ? m_pServiceProvider->GetStreamDvc(kCommandStream) : nullptr;
  Log(QNLoggerWarning, "ZylinkInstance ConnectStream to Pipe (as Server): %s");
  BaseThread::Run();
  if (stream == nullptr || m_pReceiveBuffer == nullptr ||
      !stream->ConnectStream(m_strPipeName.c_str(), nullptr, StreamServer, 0)) {
    Log(QNLoggerError, "ZylinkInstance Failed to connect to Pipe: %s");
    delete stream;
    return false;
  }
  Log(QNLoggerWarning, "ZylinkInstance Connected to Pipe (as Server): %s");
  if (m_pHost != nullptr) {
    ThreadMessage* connected = new ThreadMessage;
    if (connected != nullptr) {
      connected->type = kThreadMsgConnected;
      // A message the host's queue refuses still belongs to this thread and must be freed here.
      if (!m_pHost->QueueMessage(connected)) BaseThread::FreeMessage(connected);
    }
  }
  IdentificationMgr* identification = SensorInstance::GetInstance()->GetIdentificationMgr();
  FlowCancel* flows = identification != nullptr ? &identification->GetFlowCancel() : nullptr;
  // Records whether the lock is really held, so that the exits from the loop release it exactly
  // when needed.
  bool held = false;
  for (;;) {
    uint32_t length = 0;
    AtPoint(CommandPoint::kBeforeRead, stream, 0);
    const uint32_t read = stream->ReadStream(m_pReceiveBuffer, &length, 0);
    const uint32_t code = read == kStreamOk ? TransactionBroker::PeekCommand(m_pReceiveBuffer, length) : 0;
    if (read == kStreamOk) AtPoint(CommandPoint::kRead, stream, code);
    // Taken only after the read, so an instance waiting for a packet does not block transactions
    // elsewhere. All breaks below leave with the lock held and rely on the release after the loop.
    if (m_pTransactionLock != nullptr) held = m_pTransactionLock->Acquire();
    if (read == kStreamClosed) {
      Log(QNLoggerWarning, "ZylinkInstance: Stopping Thread Normally");
      break;
    }
    if (read != kStreamOk) {
      Log(QNLoggerWarning, "ZylinkInstance: ReadStream failed for pipe %s with code %d", read);
      break;
    }
    unsigned char* response = nullptr;
    uint32_t responseSize = 0;
    // An operation the command starts begins once its answer is on its way.
    if (flows != nullptr) flows->HoldStarts();
    if (m_pTransceiver == nullptr ||
        !m_pTransceiver->TransmitCommand(m_pReceiveBuffer, length, &response, &responseSize)) {
      // Without a reply, WriteStream is still called, with null and size 0, the same form Stop
      // uses for its close notice.
      response = nullptr;
      responseSize = 0;
    }
    AtPoint(CommandPoint::kHandled, stream, code);
    const uint32_t written = stream->WriteStream(response, responseSize, 0);
    // Stands before the tests of the write result, so a hold is released even when the write
    // failed and the loop ends. The callback lets a cancel already waiting in the stream be
    // noticed before the held operation begins.
    if (flows != nullptr) flows->ReleaseStarts([stream] { return CancelQueued(stream); });
    if (written == kStreamClosed) {
      Log(QNLoggerWarning, "ZylinkInstance: Stopping Thread Normally");
      break;
    }
    if (written != kStreamOk) {
      Log(QNLoggerWarning, "ZylinkInstance: WriteStream failed for pipe %s with code %d", written);
      break;
    }
    // Only now, because the reply just written belongs to the command.
    if (m_pTransceiver != nullptr) m_pTransceiver->ReleaseCommand();
    // A running operation gets the processor between two commands.
    if (app != nullptr && PacesAfterCommand(app->GetAppState()) && m_pServiceProvider != nullptr)
      m_pServiceProvider->Sleep(kPaceMs);
    // The pause above lies inside the lock, so it also holds back other instances' transactions.
    if (held) m_pTransactionLock->Release();
    held = false;
    // Looked at only after a full command, so a thread waiting in ReadStream does not notice the
    // request until something arrives; Stop exists for that case.
    if (IsQuitRequested()) {
      delete stream;
      return true;
    }
  }
  // Reached by the breaks; the return above has already released the lock.
  if (held) m_pTransactionLock->Release();
  delete stream;
  return true;
}

bool ZylinkInstance::Close() {
  BaseThread::Close();
  Log(QNLoggerWarning, "ZylinkInstance::Close");
  return true;
}

bool ZylinkInstance::IsDone() {
  // The completion event, without waiting.
  return IsCompleted();
}

// Wakes a serving thread that waits in ReadStream: a client connects to the same pipe and its
// empty write makes the read return kStreamClosed, which ends Serve.
void ZylinkInstance::Stop() {
  IStreamDvc* client = CreateStreamDvc(kCommandStream);
  if (client == nullptr) return;
  BaseSemaphore* sem = new BaseSemaphore(m_pServiceProvider);
  if (sem != nullptr) sem->InitializeSemaphore(0, 1, nullptr, false);
  client->ConnectStream(m_strPipeName.c_str(), sem, StreamClient, 0);
  client->WriteStream(nullptr, 0, 0);  // delivered to the server end as a close
  // The client goes before the semaphore it was given in ConnectStream.
  delete client;
  delete sem;
}

void ZylinkInstance::Register(ZylinkInstance* instance) {
  if (ListLock() != nullptr) ListLock()->Acquire();
  m_ThreadList.push_back(instance);
  if (ListLock() != nullptr) ListLock()->Release();
}

void ZylinkInstance::Unregister(ZylinkInstance* instance) {
  if (ListLock() != nullptr) ListLock()->Acquire();
  // Does nothing if Reap has already taken the instance off the list.
  m_ThreadList.remove(instance);
  if (ListLock() != nullptr) ListLock()->Release();
}

void ZylinkInstance::Shutdown() {
  if (ListLock() != nullptr) ListLock()->Acquire();
  for (ZylinkInstance* instance : m_ThreadList) {
    // An instance that already ended gets no close notice: none would read it.
    if (!instance->IsDone()) instance->Stop();
    // Requested for ended instances as well; one still handling a command sees the request when
    // that command is finished.
    instance->QuitRequest();
  }
  if (ListLock() != nullptr) ListLock()->Release();
}

// With all false, takes instances that have ended or been asked to quit; with all true, takes
// every one and waits for those still running.
void ZylinkInstance::Reap(bool all) {
  std::list<ZylinkInstance*> taken;
  if (ListLock() != nullptr) ListLock()->Acquire();
  for (auto it = m_ThreadList.begin(); it != m_ThreadList.end();) {
    ZylinkInstance* instance = *it;
    if (all || instance->IsQuitRequested() || instance->IsDone()) {
      // The list lock is held during this wait, so the serving loop must never take it.
      if (!instance->IsDone()) instance->WaitForCompletion(0);
      taken.push_back(instance);
      it = m_ThreadList.erase(it);
    } else {
      ++it;
    }
  }
  if (ListLock() != nullptr) ListLock()->Release();
  // Deleted only after the list lock is released: the destructor calls Unregister, which acquires
  // that lock again and would wait on this very thread.
  for (ZylinkInstance* instance : taken) delete instance;
}
