// A test-only engine library for the SDK layer's tests of replies the real engine never
// sends (replies that lie about their lengths, foreign codes): it exports the six entry
// points, records every challenge on stream 1000 and answers it with the reply scripted for
// its code (the error reply with status 0 when none is).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNStream.h"

// Replaces the engine behind its C entry points with a scripted one. A write to the stream records
// the challenge and queues the reply scripted for its code; a read waits for that queue and takes
// one reply. Everything sits in the single State behind S(), under its one lock, and the
// FakeEngine_ functions script and inspect it from the test. The reply is looked up during the
// write, so it has to be set before the challenge is sent. Nothing resets the state: counts,
// challenges and scripts last as long as the loaded library.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<unsigned char>;

// lock guards every member, and cv signals changes of out. In replies a missing code and an empty
// entry differ: the first gets the default reply, the second gets silence.
struct State {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Bytes> challenges;
  std::map<uint32_t, Bytes> replies;
  std::deque<Bytes> out;
  int startResult = 0;
  int starts = 0;
  int shutdowns = 0;
};

State& S() {
  // Allocated once and not deleted, so it remains valid for threads or static destructors that
  // still run at process exit.
  static State* s = new State;
  return *s;
}

// Has no members of its own: all instances share one queue, and a reply goes to whichever reads
// first.
class FakeStream : public IStreamDvc {
 public:
  bool ConnectStream(const char*, ISemaphore*, uint32_t, uint32_t) override { return true; }
  uint32_t ReadStream(unsigned char* buffer, uint32_t* length, uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(S().lock);
    // The wait releases the lock, which lets WriteStream queue a reply meanwhile. On a timeout
    // neither buffer nor length is touched.
    if (!S().cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !S().out.empty(); }))
      return kStreamFailed;
    Bytes b = std::move(S().out.front());
    S().out.pop_front();
    std::memcpy(buffer, b.data(), b.size());
    *length = static_cast<uint32_t>(b.size());
    return kStreamOk;
  }
  uint32_t WriteStream(const unsigned char* data, uint32_t size, uint32_t) override {
    std::lock_guard<std::mutex> lock(S().lock);
    S().challenges.emplace_back(data, data + size);
    // The code is in bytes 2 to 5, lowest byte first: 02 01 00 00 gives 0x0102, or 258. Shorter
    // challenges count as code 0. The casts come before the shifts because a byte promoted to int
    // could overflow at << 24.
    const uint32_t code = size >= 6 ? uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16 |
                                          uint32_t(data[5]) << 24
                                    : 0;
    const auto it = S().replies.find(code);
    if (it != S().replies.end()) {
      if (!it->second.empty()) S().out.push_back(it->second);  // an empty script: no reply at all
    } else {
      S().out.push_back({0x0D, 0x56, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    // Also sent when nothing was queued; the reader's predicate then keeps it waiting until its
    // timeout.
    S().cv.notify_all();
    return kStreamOk;
  }
};

// Apart from the stream and a Sleep that returns true at once, every service reports failure, null
// or zero, or does nothing.
class FakeProvider : public IXServiceProvider {
 public:
  ThreadHandle* CreateThread(IThread*) override { return nullptr; }
  bool PendThreadCompletion(IThread*, uint32_t) override { return false; }
  void CloseHandle(IThread*) override {}
  POSIXEvent* InitEvent(IEvent*) override { return nullptr; }
  bool TryPendEvent(IEvent*) override { return false; }
  bool PendEvent(IEvent*, uint32_t) override { return false; }
  bool PendEventHandle(POSIXEvent*, uint32_t) override { return false; }
  bool SetEvent(IEvent*) override { return false; }
  void CloseHandle(IEvent*) override {}
  NativeSemaphore* InitSemaphore(ISemaphore*) override { return nullptr; }
  bool PendSemaphore(ISemaphore*, uint32_t) override { return false; }
  bool TryPendSemaphore(ISemaphore*) override { return false; }
  bool SetEvent(ISemaphore*) override { return false; }
  void CloseHandle(ISemaphore*) override {}
  IAssetManager* GetAssetManager() override { return nullptr; }
  bool Sleep(uint32_t) override { return true; }
  // Each call creates a new stream, and the provider keeps no pointer to it.
  IStreamDvc* GetStreamDvc(uint32_t id) override { return id == 1000 ? new FakeStream : nullptr; }
  IQNLogger* GetLogger() override { return nullptr; }
  uint32_t GetTime() override { return 0; }
  uint32_t GetDurationMS(uint32_t) override { return 0; }
  bool SetConfiguration(Configuration*) override { return false; }
  bool ResetDvc(Configuration*, ISemaphore*) override { return false; }
  bool NotifyQNReady(Configuration*, ISemaphore*) override { return false; }
  bool PendMultipleObjects(uint32_t, void**, bool, uint32_t, uint32_t*) override { return false; }
  Configuration* GetConfiguration() override { return nullptr; }
};

FakeProvider* g_provider = nullptr;

}  // namespace

FAKE_API int QuintorCore_setAssetManager(IAssetManager*) { return 1; }
FAKE_API int QuintorCore_start(int, char**) {
  std::lock_guard<std::mutex> lock(S().lock);
  // Counted before the scripted result is returned, so refused starts are included.
  ++S().starts;
  return S().startResult;
}
FAKE_API void QuintorCore_wait() {}
FAKE_API void QuintorCore_shutdown() {
  std::lock_guard<std::mutex> lock(S().lock);
  ++S().shutdowns;
}
FAKE_API IXServiceProvider* GetServiceProvider() {
  // The same provider is returned until it is released; the next call then builds another. Scripts
  // and recorded challenges survive this because they are in State.
  if (g_provider == nullptr) g_provider = new FakeProvider;
  return g_provider;
}
FAKE_API void ReleaseServiceProvider() {
  delete g_provider;
  g_provider = nullptr;
}

// Test controls.
FAKE_API void FakeEngine_setReply(uint32_t code, const unsigned char* bytes, uint32_t size) {
  std::lock_guard<std::mutex> lock(S().lock);
  // Replaces an earlier script for the code and affects later challenges only; replies already
  // queued stay. A size of 0 stores the empty script.
  S().replies[code] = Bytes(bytes, bytes + size);
}
FAKE_API void FakeEngine_setStartResult(int result) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().startResult = result;
}
FAKE_API int FakeEngine_starts() {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().starts;
}
FAKE_API uint32_t FakeEngine_challengeCount() {
  std::lock_guard<std::mutex> lock(S().lock);
  return static_cast<uint32_t>(S().challenges.size());
}
// Copies challenge i (at most `capacity` bytes); its full length.
FAKE_API uint32_t FakeEngine_challenge(uint32_t i, unsigned char* out, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(S().lock);
  // Indexes start at 0 in the order of writing; one past the end gives 0 and leaves out untouched.
  if (i >= S().challenges.size()) return 0;
  const Bytes& b = S().challenges[i];
  // A 20-byte challenge read with capacity 8 copies 8 bytes and returns 20, which tells the caller
  // that it was cut.
  std::memcpy(out, b.data(), std::min<size_t>(capacity, b.size()));
  return static_cast<uint32_t>(b.size());
}
