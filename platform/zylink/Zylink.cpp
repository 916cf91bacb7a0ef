// The K600 calls over the engine's command stream 1000: the engine library is loaded and
// started in this process at the first open and stopped by a close, and each call is one
// challenge and one reply, one exchange at a time.
//
// Settings (environment, read when the engine is started):
//   PELLAM_SDK_ENGINE         engine library to load, default "libquintor.so"
//   PELLAM_SDK_DEVICE_CONFIG  device-configuration file handed over by the asset manager
//   PELLAM_SDK_SPOOF_MODEL    spoof model file handed over with it (else size 0)
//   PELLAM_SDK_SENSOR         sensor line of -D, default "Tellis"
//   PELLAM_SDK_ENGINE_LOG     value of -L, default "0"
//   PELLAM_SDK_REPLY_MS       reply limit in ms, default 35000 (above the engine's 30 s match limit)
//   PELLAM_SDK_TRACE          file that receives one line per exchange
//   PELLAM_SDK_TRACE_TIMED    file that receives the same lines with a monotonic time in ms
//                             ("ms=") first and the challenge payload (first 64 bytes, hex)
//                             last; also "call=" lines for a release of a metrics array and
//                             for a call the fault hook failed ("fault=" with its code)
//   PELLAM_SDK_FAULTS         "Call:code:n,..." as zylinkSetFaultForTest
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNStream.h"
#include "platform/monotonic_ms.h"
#include "platform/zylink/K600.h"
#include "platform/zylink/PacketCodec.h"
#include "platform/zylink/ZylinkTestHooks.h"

namespace {

using zylink::Challenge;
using zylink::Reader;
using zylink::Reply;

// The pipe and service names the layer starts the engine with.
constexpr const char* kConnectionPipe = "ZylinkConnectionPipe";
constexpr const char* kServicePipe = "ZylinkServicePipe";
constexpr uint32_t kCommandStream = 1000;
constexpr uint32_t kDefaultReplyMs = 35000;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

class AssetManager : public IAssetManager {
 public:
  unsigned char* GetSpoofModelData() override {
    return model.empty() ? nullptr : reinterpret_cast<unsigned char*>(&model[0]);
  }
  uint32_t GetSpoofModelSize() override { return static_cast<uint32_t>(model.size()); }
  const char* GetConfigData() override { return config.c_str(); }
  uint32_t GetConfigSize() override { return static_cast<uint32_t>(config.size()); }

  std::string config;
  std::string model;
};

struct Fault {
  int code = 0;
  uint32_t fromCall = 0;
  uint32_t times = 0;  // 0: for ever
  uint32_t calls = 0;
};

bool TransportCode(int code) {
  return code == GEN_ERROR_TIMEOUT || code == GEN_ERROR_COMM_TIMEOUT || code == GEN_ERROR_PIPE_READ ||
         code == GEN_ERROR_PIPE_WRITE;
}

class Engine {
 public:
  static Engine& Get() {
    static Engine* e = new Engine;  // stopped by the exit handler, never destroyed
    return *e;
  }

  // Starts the engine when it is not running; 0 or 162.
  int EnsureStarted();
  bool Running() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running;
  }
  void Stop();

  int Open(K600_DEVICE_TRANSPORT_INFO* dev);
  int Close(K600_DEVICE_TRANSPORT_INFO* dev);
  // 0 when the handle is the open device 0; else 163.
  int CheckHandle(const K600_DEVICE_TRANSPORT_INFO* dev);

  // One exchange for `call`: the fault hook, then the challenge and the reply. On 0 `reply`
  // is a reply of the challenge's code with `minPayload` or more payload bytes. A null `call`
  // is a further exchange of a call whose fault hook has already been asked.
  int Exchange(const char* call, const Challenge& challenge, Reply& reply, uint32_t minPayload);

  // A line of the timed trace for a call that makes no exchange.
  void TraceCall(const char* call);

  uint32_t CompositeCapacity() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_compositeCapacity;
  }

  bool SetFault(const std::string& call, int code, uint32_t fromCall, uint32_t times = 0) {
    std::lock_guard<std::mutex> lock(m_faultLock);
    if (code == 0) {
      m_faults.erase(call);
      return true;
    }
    if (!TransportCode(code) || fromCall == 0) return false;
    m_faults[call] = Fault{code, fromCall, times, 0};
    return true;
  }
  void ClearFaults() {
    std::lock_guard<std::mutex> lock(m_faultLock);
    m_faults.clear();
  }

  void HoldFrom(const std::string& call, uint32_t replyMs) {
    std::lock_guard<std::mutex> lock(m_holdLock);
    m_holdFrom = call;
    m_holdReplyMs = replyMs;
  }
  void ReleaseHold();

 private:
  Engine() : m_buffer(zylink::kMaxPacket) { LoadFaults(); }
  void LoadFaults();
  int FaultFor(const char* call);
  void StartHoldAt(const char* call);
  // The reply limit of an exchange: the held engine's while the hold lasts.
  uint32_t ReplyLimit(uint32_t normal);
  // Writes the challenge, or keeps it back while the engine is held.
  uint32_t Send(IStreamDvc* stream, const std::vector<unsigned char>& packet, uint32_t limit);
  int Transact(const Challenge& challenge, Reply& reply);
  void Trace(const Challenge& c, int rc);
  static void AtExit() { Get().Stop(); }

  using SetAssets = int (*)(IAssetManager*);
  using Start = int (*)(int, char**);
  using Plain = void (*)();
  using Provider = IXServiceProvider* (*)();

  std::mutex m_lock;  // engine state and handles
  bool m_running = false;
  bool m_open = false;
  bool m_atExit = false;
  void* m_library = nullptr;
  SetAssets m_setAssets = nullptr;
  Start m_start = nullptr;
  Plain m_wait = nullptr;
  Plain m_shutdown = nullptr;
  Provider m_getProvider = nullptr;
  Plain m_releaseProvider = nullptr;
  IXServiceProvider* m_provider = nullptr;
  IStreamDvc* m_stream = nullptr;
  AssetManager m_assets;
  uint32_t m_replyMs = kDefaultReplyMs;
  std::string m_tracePath;
  std::string m_timedTracePath;
  uint32_t m_compositeCapacity = 0;

  std::mutex m_exchangeLock;  // one exchange at a time
  std::vector<unsigned char> m_buffer;
  std::deque<uint16_t> m_late;  // the codes of the exchanges whose replies came too late, oldest first
  bool m_awaitLate = false;

  std::mutex m_faultLock;
  std::map<std::string, Fault> m_faults;

  // Lock order: m_exchangeLock, m_holdLock, m_lock.
  std::mutex m_holdLock;
  std::string m_holdFrom;  // the call whose next exchange starts the hold
  bool m_holding = false;
  uint32_t m_holdReplyMs = 0;
  std::vector<std::vector<unsigned char>> m_held;  // in the order they were sent
};

void Engine::LoadFaults() {
  // "Call:code:n,Call:code:n"
  std::stringstream list(Env("PELLAM_SDK_FAULTS", ""));
  for (std::string item; std::getline(list, item, ',');) {
    const auto a = item.find(':');
    const auto b = a == std::string::npos ? a : item.find(':', a + 1);
    if (b == std::string::npos) continue;
    const int code = std::atoi(item.substr(a + 1, b - a - 1).c_str());
    const long n = std::atol(item.substr(b + 1).c_str());
    if (n > 0) SetFault(item.substr(0, a), code, static_cast<uint32_t>(n));
  }
}

int Engine::FaultFor(const char* call) {
  std::lock_guard<std::mutex> lock(m_faultLock);
  const auto it = m_faults.find(call);
  if (it == m_faults.end()) return 0;
  const Fault& f = it->second;
  const uint32_t n = ++it->second.calls;
  return n >= f.fromCall && (f.times == 0 || n - f.fromCall < f.times) ? f.code : 0;
}

int Engine::EnsureStarted() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_running) return GEN_OK;
  if (m_library == nullptr) {
    const std::string name = Env("PELLAM_SDK_ENGINE", "libquintor.so");
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "K600: cannot load %s: %s\n", name.c_str(), dlerror());
      return GEN_ERROR_DEVICE_NOT_FOUND;
    }
    m_setAssets = reinterpret_cast<SetAssets>(dlsym(lib, "QuintorCore_setAssetManager"));
    m_start = reinterpret_cast<Start>(dlsym(lib, "QuintorCore_start"));
    m_wait = reinterpret_cast<Plain>(dlsym(lib, "QuintorCore_wait"));
    m_shutdown = reinterpret_cast<Plain>(dlsym(lib, "QuintorCore_shutdown"));
    m_getProvider = reinterpret_cast<Provider>(dlsym(lib, "GetServiceProvider"));
    m_releaseProvider = reinterpret_cast<Plain>(dlsym(lib, "ReleaseServiceProvider"));
    if (!m_setAssets || !m_start || !m_wait || !m_shutdown || !m_getProvider || !m_releaseProvider) {
      std::fprintf(stderr, "K600: %s lacks the engine entry points\n", name.c_str());
      dlclose(lib);
      return GEN_ERROR_DEVICE_NOT_FOUND;
    }
    m_library = lib;
  }

  const char* reply = std::getenv("PELLAM_SDK_REPLY_MS");
  m_replyMs = kDefaultReplyMs;
  if (reply != nullptr && *reply != '\0') {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(reply, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= 3600000) m_replyMs = static_cast<uint32_t>(ms);
  }
  m_tracePath = Env("PELLAM_SDK_TRACE", "");
  m_timedTracePath = Env("PELLAM_SDK_TRACE_TIMED", "");

  const std::string device = Env("PELLAM_SDK_DEVICE_CONFIG", "");
  if (!device.empty()) {
    m_assets.model.clear();
    if (!ReadFile(device, m_assets.config)) {
      std::fprintf(stderr, "K600: cannot read the device configuration %s\n", device.c_str());
      return GEN_ERROR_DEVICE_NOT_FOUND;
    }
    const std::string model = Env("PELLAM_SDK_SPOOF_MODEL", "");
    if (!model.empty() && !ReadFile(model, m_assets.model)) {
      std::fprintf(stderr, "K600: cannot read the spoof model %s\n", model.c_str());
      return GEN_ERROR_DEVICE_NOT_FOUND;
    }
    m_setAssets(&m_assets);
  }

  m_provider = m_getProvider();
  std::vector<std::string> args = {"quintorcore", "-D", Env("PELLAM_SDK_SENSOR", "Tellis"), "-C", kConnectionPipe,
                                   "-S",          kServicePipe, "-I", "0", "-U", "0", "-L",
                                   Env("PELLAM_SDK_ENGINE_LOG", "0")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  if (m_provider == nullptr || m_start(static_cast<int>(args.size()), argv.data()) != 0) {
    // A failed start leaves a boot manager behind; take it down and try again next time.
    m_shutdown();
    m_releaseProvider();
    m_provider = nullptr;
    return GEN_ERROR_DEVICE_NOT_FOUND;
  }
  m_stream = m_provider->GetStreamDvc(kCommandStream);
  if (m_stream == nullptr || !m_stream->ConnectStream(kConnectionPipe, nullptr, StreamClient, 0)) {
    delete m_stream;
    m_stream = nullptr;
    m_shutdown();
    m_releaseProvider();
    m_provider = nullptr;
    return GEN_ERROR_DEVICE_NOT_FOUND;
  }
  m_running = true;
  if (!m_atExit) {
    // Registered after the engine's own exit handlers, so it runs before them.
    m_atExit = std::atexit(&Engine::AtExit) == 0;
  }
  return GEN_OK;
}

void Engine::Stop() {
  std::lock_guard<std::mutex> exchange(m_exchangeLock);
  std::lock_guard<std::mutex> hold(m_holdLock);
  // What a held engine never read goes with it.
  m_held.clear();
  m_holding = false;
  // A stopped engine answers nothing more of what it was sent.
  m_late.clear();
  m_awaitLate = false;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_running) return;
  delete m_stream;
  m_stream = nullptr;
  m_shutdown();
  m_releaseProvider();
  m_provider = nullptr;
  m_running = false;
  m_open = false;
}

int Engine::Open(K600_DEVICE_TRANSPORT_INFO* dev) {
  if (dev == nullptr) return GEN_INVALID_ARGUEMENT;
  if (dev->DeviceNumber != 0) return GEN_ERROR_DEVICE_NOT_FOUND;
  const int started = EnsureStarted();
  if (started != GEN_OK) return started;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    dev->hRead = m_stream;
    dev->hWrite = m_stream;
    dev->nCOMIndex = 0;
    dev->nBaudRate = 0;
    dev->hInstance = this;
    m_open = true;
  }
  // The composite image's size bounds Get_Composite_Image.
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  const int rc = K600_Get_Config(dev, &config);
  std::lock_guard<std::mutex> lock(m_lock);
  if (rc != GEN_OK) {
    m_open = false;
    return rc;
  }
  m_compositeCapacity = uint32_t(config.Composite_Image_Size_X) * config.Composite_Image_Size_Y;
  return GEN_OK;
}

int Engine::Close(K600_DEVICE_TRANSPORT_INFO* dev) {
  const int rc = CheckHandle(dev);
  if (rc != GEN_OK) return rc;
  // Closing releases the sensor: the engine stops, and the next open starts it afresh, its
  // frame stream and image server with it. That is how a host recovers a sensor that stopped
  // sending, since the engine does not restart itself.
  Stop();
  return GEN_OK;
}

int Engine::CheckHandle(const K600_DEVICE_TRANSPORT_INFO* dev) {
  if (dev == nullptr) return GEN_ERROR_DEVICE_NOT_READY;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_running || !m_open || dev->DeviceNumber != 0 || dev->hInstance != this) return GEN_ERROR_DEVICE_NOT_READY;
  return GEN_OK;
}

void Engine::Trace(const Challenge& c, int rc) {
  if (!m_tracePath.empty()) {
    if (FILE* f = std::fopen(m_tracePath.c_str(), "a")) {
      std::fprintf(f, "code=%u argument=%d length=%zu result=%d\n", c.code(), c.argument(), c.payloadSize(), rc);
      std::fclose(f);
    }
  }
  if (m_timedTracePath.empty()) return;
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  const std::vector<unsigned char>& payload = c.payload();
  for (size_t i = 0; i < payload.size() && i < 64; ++i) {
    hex += kDigits[payload[i] >> 4];
    hex += kDigits[payload[i] & 15];
  }
  if (FILE* f = std::fopen(m_timedTracePath.c_str(), "a")) {
    std::fprintf(f, "ms=%lld code=%u argument=%d length=%zu result=%d payload=%s\n",
                 static_cast<long long>(platform::monotonicMs()), c.code(), c.argument(), c.payloadSize(), rc,
                 hex.c_str());
    std::fclose(f);
  }
}

void Engine::TraceCall(const char* call) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    path = m_timedTracePath;
  }
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "ms=%lld call=%s\n", static_cast<long long>(platform::monotonicMs()), call);
    std::fclose(f);
  }
}

void Engine::StartHoldAt(const char* call) {
  std::lock_guard<std::mutex> lock(m_holdLock);
  if (call == nullptr || m_holdFrom.empty() || m_holdFrom != call) return;
  m_holdFrom.clear();
  m_holding = true;
}

uint32_t Engine::ReplyLimit(uint32_t normal) {
  std::lock_guard<std::mutex> lock(m_holdLock);
  return m_holding ? m_holdReplyMs : normal;
}

uint32_t Engine::Send(IStreamDvc* stream, const std::vector<unsigned char>& packet, uint32_t limit) {
  std::lock_guard<std::mutex> lock(m_holdLock);
  if (m_holding) {
    m_held.push_back(packet);
    return kStreamOk;
  }
  return stream->WriteStream(packet.data(), static_cast<uint32_t>(packet.size()), limit);
}

void Engine::ReleaseHold() {
  std::lock_guard<std::mutex> hold(m_holdLock);
  m_holdFrom.clear();
  m_holding = false;
  IStreamDvc* stream = nullptr;
  uint32_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    stream = m_stream;
    limit = m_replyMs;
  }
  if (stream != nullptr)
    for (const auto& packet : m_held) stream->WriteStream(packet.data(), static_cast<uint32_t>(packet.size()), limit);
  m_held.clear();
}

int Engine::Transact(const Challenge& challenge, Reply& reply) {
  const std::vector<unsigned char> packet = challenge.finish();
  if (packet.empty()) return GEN_ERROR_INVALID_SIZE;
  IStreamDvc* stream = nullptr;
  uint32_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    stream = m_stream;
    limit = m_replyMs;
  }
  if (stream == nullptr) return GEN_ERROR_DEVICE_NOT_READY;
  limit = ReplyLimit(limit);
  uint32_t length = 0;
  // Replies that came too late for their own exchange are read off first. The exchange after
  // a time-out owes them that once; later exchanges owe them nothing: owed for good, a reply
  // that never came would have every later reply of another code skipped as it. A late reply
  // of this challenge's code could pass for its own, so the exchange waits up to the reply
  // limit for them before it sends. One of other codes only is told apart as it comes: the
  // challenge goes at once, and the engine, which answers in order, sends those first. So a
  // cancel after a start whose answer is late waits in the engine's stream right behind it.
  bool sentAhead = false;
  if (m_awaitLate) {
    m_awaitLate = false;
    sentAhead = std::find(m_late.begin(), m_late.end(), challenge.code()) == m_late.end();
    while (!sentAhead && !m_late.empty() && stream->ReadStream(m_buffer.data(), &length, limit) == kStreamOk)
      m_late.pop_front();
  } else {
    m_late.clear();
  }
  while (stream->ReadStream(m_buffer.data(), &length, 1) == kStreamOk) {
    if (!m_late.empty()) m_late.pop_front();
  }
  if (Send(stream, packet, limit) != kStreamOk) return GEN_ERROR_PIPE_WRITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const uint32_t wait = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    length = 0;
    const uint32_t r = wait == 0 ? kStreamFailed : stream->ReadStream(m_buffer.data(), &length, wait);
    if (r == kStreamFailed) {
      m_late.push_back(static_cast<uint16_t>(challenge.code()));
      m_awaitLate = true;
      return GEN_ERROR_COMM_TIMEOUT;
    }
    if (r != kStreamOk || length > m_buffer.size()) return GEN_ERROR_PIPE_READ;
    if (!zylink::parseReply(m_buffer.data(), length, reply)) return GEN_ERROR_PIPE_READ;
    // A late reply of an earlier, timed-out exchange: not ours. Sent ahead of them, an error
    // reply is theirs too, as it comes first.
    if (!m_late.empty() && reply.code != challenge.code() && (sentAhead || reply.code != zylink::kErrorCode)) {
      m_late.pop_front();
      continue;
    }
    // The receive buffer is reused by the next exchange, which may start once the lock goes.
    reply.keep();
    return GEN_OK;
  }
}

int Engine::Exchange(const char* call, const Challenge& challenge, Reply& reply, uint32_t minPayload) {
  const int fault = call != nullptr ? FaultFor(call) : 0;
  if (fault != 0) {
    TraceCall((std::string(call) + " fault=" + std::to_string(fault)).c_str());
    return fault;
  }
  std::lock_guard<std::mutex> exchange(m_exchangeLock);
  StartHoldAt(call);
  int rc = Transact(challenge, reply);
  if (rc == GEN_OK) {
    if (reply.code == zylink::kErrorCode) {
      // An unrecognised challenge answers status 0: never a success.
      const uint16_t status = static_cast<uint16_t>(reply.status);
      rc = status == 0 ? int(GEN_ERROR_INVALID_CMD) : int(status);
    } else if (reply.code != challenge.code()) {
      rc = GEN_ERROR_PIPE_READ;
    } else if (reply.payloadLength < minPayload) {
      // A command's own 14-byte error reply carries its status; else the reply is short.
      const uint16_t status = static_cast<uint16_t>(reply.status);
      rc = reply.payloadLength == 0 && minPayload > 0 && status != 0 ? int(status) : int(GEN_ERROR_PIPE_READ);
    }
  }
  Trace(challenge, rc);
  return rc;
}

Engine& E() { return Engine::Get(); }

// The handle check, then the exchange.
int Call(const char* call, K600_DEVICE_TRANSPORT_INFO* dev, const Challenge& c, Reply& r, uint32_t minPayload = 0) {
  const int rc = E().CheckHandle(dev);
  return rc != GEN_OK ? rc : E().Exchange(call, c, r, minPayload);
}

int16_t Argument(uint32_t v) {
  const uint16_t low = static_cast<uint16_t>(v);
  int16_t a;
  std::memcpy(&a, &low, 2);
  return a;
}

// The SDK names the finger-lift switch 0x2002; the engine serves it under 0x2001.
constexpr uint32_t kEngineForceFingerLift = 0x2001;
uint32_t EngineOption(uint32_t option) {
  return option == OPTION_SET_FORCE_FINGER_LIFT_MODE ? kEngineForceFingerLift : option;
}

// A fixed record as the whole payload.
template <typename T>
int GetRecord(const char* call, K600_DEVICE_TRANSPORT_INFO* dev, uint32_t code, T* out, int16_t argument = 0) {
  if (out == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  const int rc = Call(call, dev, Challenge(code, argument), r, sizeof(T));
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  return in.record(*out) ? GEN_OK : GEN_ERROR_PIPE_READ;
}

// A sized block (32-bit length, then the bytes) into a buffer of `capacity` bytes.
int ReadBlock(Reader& in, unsigned char* out, uint32_t capacity, uint32_t* size) {
  uint32_t n = 0;
  if (!in.u32(n)) return GEN_ERROR_PIPE_READ;
  const unsigned char* bytes = in.view(n);
  if (bytes == nullptr) return GEN_ERROR_PIPE_READ;
  if (n > capacity) return GEN_ERROR_INVALID_SIZE;
  if (n > 0) std::memcpy(out, bytes, n);
  *size = n;
  return GEN_OK;
}

// A call whose reply is one sized block (see ReadBlock).
int CallForBlock(const char* call, K600_DEVICE_TRANSPORT_INFO* dev, const Challenge& c, unsigned char* out,
                 uint32_t capacity, uint32_t* size) {
  Reply r;
  const int rc = Call(call, dev, c, r, 4);
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  return ReadBlock(in, out, capacity, size);
}

}  // namespace

bool zylinkSetFaultForTest(const std::string& call, int code, uint32_t fromCall, uint32_t times) {
  return E().SetFault(call, code, fromCall, times);
}
void zylinkClearFaultsForTest() { E().ClearFaults(); }
void zylinkHoldEngineForTest(const std::string& call, uint32_t replyMs) { E().HoldFrom(call, replyMs); }
void zylinkReleaseEngineForTest() { E().ReleaseHold(); }

K600_API int K600_Get_Num_USB_Devices(uint32_t* count) {
  if (count == nullptr) return GEN_INVALID_ARGUEMENT;
  const int rc = E().EnsureStarted();
  *count = rc == GEN_OK ? 1 : 0;
  return rc;
}

K600_API int K600_Open(K600_DEVICE_TRANSPORT_INFO* dev) { return E().Open(dev); }
K600_API int K600_Close(K600_DEVICE_TRANSPORT_INFO* dev) { return E().Close(dev); }

K600_API int K600_Arm_Trigger(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t mode) {
  Reply r;
  // The reply's status echoes the mode.
  return Call("Arm_Trigger", dev, Challenge(71, Argument(mode)), r);
}

K600_API int K600_Cancel_Operation(K600_DEVICE_TRANSPORT_INFO* dev) {
  Reply r;
  return Call("Cancel_Operation", dev, Challenge(100, 0), r);
}

K600_API int K600_Get_OP_Status(K600_DEVICE_TRANSPORT_INFO* dev, _K600_OP_STATUS* status) {
  return GetRecord("Get_OP_Status", dev, 139, status);
}

K600_API int K600_Get_Config(K600_DEVICE_TRANSPORT_INFO* dev, _K600_INTERFACE_CONFIGURATION_TYPE* config) {
  if (config == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  const int rc = Call("Get_Config", dev, Challenge(73, 0).u32(sizeof *config), r, sizeof *config);
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  return in.record(*config) ? GEN_OK : GEN_ERROR_PIPE_READ;
}

K600_API int K600_Get_Cmd(K600_DEVICE_TRANSPORT_INFO* dev, _K600_INTERFACE_COMMAND_TYPE* cmd) {
  if (cmd == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  const int rc = Call("Get_Cmd", dev, Challenge(76, 0), r, 4 + sizeof *cmd);
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  uint32_t size = 0;
  if (!in.u32(size) || size != sizeof *cmd) return GEN_ERROR_PIPE_READ;
  return in.record(*cmd) ? GEN_OK : GEN_ERROR_PIPE_READ;
}

K600_API int K600_Set_Cmd(K600_DEVICE_TRANSPORT_INFO* dev, const _K600_INTERFACE_COMMAND_TYPE* cmd) {
  if (cmd == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  return Call("Set_Cmd", dev, Challenge(77, 0).u32(sizeof *cmd).record(*cmd), r);
}

K600_API int K600_Set_Option(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t option, const void* data, uint32_t size) {
  if (data == nullptr && size > 0) return GEN_INVALID_ARGUEMENT;
  if (size > zylink::kMaxPacket) return GEN_ERROR_INVALID_SIZE;
  Reply r;
  return Call("Set_Option", dev, Challenge(88, Argument(EngineOption(option))).u32(size).bytes(data, size), r);
}

K600_API int K600_Get_Template(K600_DEVICE_TRANSPORT_INFO* dev, unsigned char* buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return GEN_INVALID_ARGUEMENT;
  return CallForBlock("Get_Template", dev, Challenge(69, 0), buffer, K600_TEMPLATE_SIZE, size);
}

K600_API int K600_Get_Composite_Image(K600_DEVICE_TRANSPORT_INFO* dev, unsigned char* image, uint32_t* size,
                                      int32_t* spoofScore) {
  if (image == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  const int rc = Call("Get_Composite_Image", dev, Challenge(67, 0), r, 8);
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  int32_t spoof = 0;
  uint32_t n = 0;
  if (!in.i32(spoof)) return GEN_ERROR_PIPE_READ;
  const int block = ReadBlock(in, image, E().CompositeCapacity(), &n);
  if (block != GEN_OK) return block;
  if (size != nullptr) *size = n;
  if (spoofScore != nullptr) *spoofScore = spoof;
  return GEN_OK;
}

K600_API int K600_Truncate_378(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxSize, const unsigned char* tmpl,
                               uint32_t size, unsigned char* out, uint32_t* outSize) {
  if (tmpl == nullptr || out == nullptr || outSize == nullptr) return GEN_INVALID_ARGUEMENT;
  if (size > zylink::kMaxPacket) return GEN_ERROR_INVALID_SIZE;
  return CallForBlock("Truncate_378", dev, Challenge(89, 0).u32(maxSize).u32(size).bytes(tmpl, size), out, maxSize,
                      outSize);
}

K600_API int K600_ID_Enroll_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_USER_RECORD record) {
  Reply r;
  return Call("ID_Enroll_User_Record", dev, Challenge(118, 0).record(record), r);
}

K600_API int K600_ID_Identify(K600_DEVICE_TRANSPORT_INFO* dev) {
  Reply r;
  return Call("ID_Identify", dev, Challenge(121, 0), r);
}

K600_API int K600_ID_Identify_378(K600_DEVICE_TRANSPORT_INFO* dev, const unsigned char* tmpl, uint32_t size) {
  if (tmpl == nullptr && size > 0) return GEN_INVALID_ARGUEMENT;
  if (size > zylink::kMaxPacket) return GEN_ERROR_INVALID_SIZE;
  Reply r;
  return Call("ID_Identify_378", dev, Challenge(119, 0).u32(size).bytes(tmpl, size), r);
}

K600_API int K600_ID_Verify_Many(K600_DEVICE_TRANSPORT_INFO* dev, const unsigned char* const* templates,
                                 const uint32_t* sizes, uint32_t count) {
  if (count > 0 && (templates == nullptr || sizes == nullptr)) return GEN_INVALID_ARGUEMENT;
  uint64_t total = 4 + 4 * uint64_t(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (templates[i] == nullptr && sizes[i] > 0) return GEN_INVALID_ARGUEMENT;
    total += sizes[i];
    if (total > zylink::kMaxPacket) return GEN_ERROR_INVALID_SIZE;
  }
  Challenge c(164, 0);
  c.u32(count);
  for (uint32_t i = 0; i < count; ++i) c.u32(sizes[i]);
  for (uint32_t i = 0; i < count; ++i) c.bytes(templates[i], sizes[i]);
  Reply r;
  return Call("ID_Verify_Many", dev, c, r);
}

K600_API int K600_ID_Get_Result(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_RESULT* result) {
  return GetRecord("ID_Get_Result", dev, 123, result);
}

K600_API int K600_ID_Get_Capture_Data(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t captureType, unsigned char* image,
                                      uint32_t* imageSize, unsigned char* tmpl, uint32_t* tmplSize,
                                      int32_t* spoofScore, uint32_t, bool, bool) {
  if (image == nullptr || imageSize == nullptr || tmpl == nullptr || tmplSize == nullptr || spoofScore == nullptr)
    return GEN_INVALID_ARGUEMENT;
  // Each size is the buffer's capacity going in and the block's length coming out.
  int rc = CallForBlock("ID_Get_Capture_Data", dev, Challenge(91, 0).u32(captureType), image, *imageSize, imageSize);
  if (rc != GEN_OK) return rc;
  rc = CallForBlock(nullptr, dev, Challenge(90, 0).u32(captureType), tmpl, *tmplSize, tmplSize);
  if (rc != GEN_OK) return rc;
  Reply r;
  rc = Call(nullptr, dev, Challenge(92, 0).u32(captureType), r, 4);
  if (rc != GEN_OK) return rc;
  Reader spoofIn(r.payload, r.payloadLength);
  return spoofIn.i32(*spoofScore) ? GEN_OK : GEN_ERROR_PIPE_READ;
}

K600_API int K600_ID_Get_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t argument,
                                     _JZ50_ID_USER_RECORD* record, _JZ50_TEMPLATE_INSTANCE* instances) {
  if (record == nullptr) return GEN_INVALID_ARGUEMENT;
  const uint32_t slots = instances == nullptr ? 0 : record->nInstances;
  Reply r;
  const int rc = Call("ID_Get_User_Record", dev, Challenge(116, Argument(argument)).record(*record), r,
                      sizeof(_JZ50_ID_USER_RECORD));
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  _JZ50_ID_USER_RECORD got{};
  if (!in.record(got)) return GEN_ERROR_PIPE_READ;
  const uint64_t bytes = uint64_t(got.nInstances) * sizeof(_JZ50_TEMPLATE_INSTANCE);
  const unsigned char* templates = in.view(bytes);
  if (templates == nullptr) return GEN_ERROR_PIPE_READ;
  if (got.nInstances > slots) return GEN_ERROR_INVALID_SIZE;
  *record = got;
  if (bytes > 0) std::memcpy(instances, templates, static_cast<size_t>(bytes));
  return GEN_OK;
}

K600_API int K600_ID_Set_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_USER_RECORD record,
                                     const _JZ50_TEMPLATE_INSTANCE* instances) {
  const uint64_t bytes = uint64_t(record.nInstances) * sizeof(_JZ50_TEMPLATE_INSTANCE);
  if (bytes > 0 && instances == nullptr) return GEN_INVALID_ARGUEMENT;
  if (bytes + sizeof record + zylink::kOverhead > zylink::kMaxPacket) return GEN_ERROR_INVALID_SIZE;
  Reply r;
  return Call("ID_Set_User_Record", dev, Challenge(117, 0).record(record).bytes(instances, static_cast<size_t>(bytes)),
              r);
}

K600_API int K600_ID_Delete_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_USER_RECORD record,
                                        uint32_t deleteAllFingers) {
  Reply r;
  return Call("ID_Delete_User_Record", dev, Challenge(124, deleteAllFingers != 0 ? 1 : 0).record(record), r);
}

K600_API int K600_ID_Set_Working_DB(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t groupId) {
  Reply r;
  return Call("ID_Set_Working_DB", dev, Challenge(113, 0).u32(groupId), r);
}

K600_API int K600_ID_Create_DB(K600_DEVICE_TRANSPORT_INFO* dev, const _JZ50_DB_INIT_STRUCT* init) {
  if (init == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  return Call("ID_Create_DB", dev, Challenge(112, 0).record(*init), r);
}

K600_API int K600_ID_Delete_DB(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t groupId) {
  Reply r;
  return Call("ID_Delete_DB", dev, Challenge(120, 0).u32(groupId), r);
}

K600_API int K600_ID_Get_Parameters(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_PARAMETERS* parameters) {
  return GetRecord("ID_Get_Parameters", dev, 126, parameters);
}

K600_API int K600_ID_Set_Parameters(K600_DEVICE_TRANSPORT_INFO* dev, const _JZ50_ID_PARAMETERS* parameters) {
  if (parameters == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  return Call("ID_Set_Parameters", dev, Challenge(127, 0).record(*parameters), r);
}

K600_API int K600_ID_Get_System_Metrics(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_DB_METRICS** metrics,
                                        uint32_t* count) {
  if (metrics == nullptr || count == nullptr) return GEN_INVALID_ARGUEMENT;
  *metrics = nullptr;
  *count = 0;
  Reply r;
  const int rc = Call("ID_Get_System_Metrics", dev, Challenge(125, 0), r);
  if (rc != GEN_OK) return rc;
  // The status carries the count; the payload holds exactly that many records.
  const uint32_t n = static_cast<uint16_t>(r.status);
  if (uint64_t(n) * sizeof(_JZ50_DB_METRICS) != r.payloadLength) return GEN_ERROR_PIPE_READ;
  if (n == 0) return GEN_OK;
  auto* array = new (std::nothrow) _JZ50_DB_METRICS[n];
  if (array == nullptr) return GEN_ERROR_MEMORY;
  std::memcpy(array, r.payload, r.payloadLength);
  *metrics = array;
  *count = n;
  return GEN_OK;
}

K600_API int K600_ID_Release_System_Metrics(_JZ50_DB_METRICS* metrics) {
  E().TraceCall("ID_Release_System_Metrics");
  delete[] metrics;
  return GEN_OK;
}

K600_API int K600_ID_Get_DB_Metrics(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_DB_METRICS* metrics, uint32_t current) {
  if (metrics == nullptr) return GEN_INVALID_ARGUEMENT;
  Reply r;
  const int rc = Call("ID_Get_DB_Metrics", dev, Challenge(122, Argument(current)).record(*metrics), r,
                      sizeof *metrics);
  if (rc != GEN_OK) return rc;
  Reader in(r.payload, r.payloadLength);
  return in.record(*metrics) ? GEN_OK : GEN_ERROR_PIPE_READ;
}

K600_API int K600_Get_DB_Metrics(K600_DEVICE_TRANSPORT_INFO* dev, _K600_DB_METRICS* metrics) {
  return GetRecord("Get_DB_Metrics", dev, 133, metrics);
}
