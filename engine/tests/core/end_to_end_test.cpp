// Host and engine ends of command stream 1000 against each other, both logging.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/QuintorCore.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QNThread.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// Runs an engine thread and a host thread against each other on one stream, in strict turns: the
// host writes a block, the engine answers it, the host checks the answer and only then sends the
// next. Because of these turns the lines that both ends write to the shared log have one possible
// order, which is checked at the end. The engine must be started before the host connects, and
// both must have finished before the log is closed and read.
constexpr int kRequests = 1000;

// Flipping bits matters most for a one-byte block, which looks the same reversed: 0x00 must come
// back as 0xA5, so a plain echo fails.
unsigned char ReplyByte(unsigned char b) { return static_cast<unsigned char>(b ^ 0xA5); }

// The engine side: answers every block with its bytes reversed and flipped, until a close.
class EchoServer : public BaseThread {
 public:
  // The log is borrowed and must outlive the thread.
  EchoServer(IXServiceProvider* p, QNLogger* log) : BaseThread(p, ThreadType::None), m_log(log) {}
  bool Run() override {
    std::unique_ptr<IStreamDvc> end(GetServiceProvider()->GetStreamDvc(1000));
    // Connected ahead of BaseThread::Run; the test starts the host only after WaitThreadStarted
    // has returned.
    end->ConnectStream("pipe", nullptr, StreamServer, 0);
    std::vector<unsigned char> in(kStreamMaxBlock), out(kStreamMaxBlock);
    BaseThread::Run();
    for (int n = 0;; ++n) {
      uint32_t len = 0;
      // Any result but kStreamOk ends the loop, the host's close included.
      if (end->ReadStream(in.data(), &len, 0) != kStreamOk) break;
      for (uint32_t i = 0; i < len; ++i) out[len - 1 - i] = ReplyByte(in[i]);
      // Logged before the reply is sent. Afterwards the host could log its check first and the
      // order of the lines would be lost.
      m_log->Log_String(QNLoggerInfo, "engine", ("engine answers " + std::to_string(n)).c_str());
      if (end->WriteStream(out.data(), len, 0) != kStreamOk) break;
    }
    return true;
  }

 private:
  QNLogger* m_log;
};

// After the two extremes, picks a power from 0 to 20 and then a size from 1 to 2 to that power, so
// short blocks come up as often as long ones; power 3 gives 1 to 8. The seed is passed by
// reference to carry the sequence on, and its unsigned arithmetic wraps by definition.
uint32_t BlockSize(int i, uint32_t& seed) {
  if (i == 0) return 1;
  if (i == 1) return kStreamMaxBlock;
  seed = seed * 1103515245u + 12345u;
  const uint32_t bits = (seed >> 16) % 21;
  seed = seed * 1103515245u + 12345u;
  return 1 + (seed >> 4) % (1u << bits);
}

TEST(EndToEnd, HostAndEngineExchangeBlocksOnTheCommandStream) {
  testsupport::TempDir dir;
  SetLogFolderForTest(dir.path().c_str());
  auto log = std::make_unique<QNLogger>();
  log->Init(0);

  auto engine_ = std::make_unique<EchoServer>(GetServiceProvider(), log.get());
  EchoServer& engine = *engine_;
  ASSERT_NE(engine.StartThread(), nullptr);
  ASSERT_TRUE(engine.WaitThreadStarted(1000));

  // Written by the host thread and read only after join, so it needs no lock. Any failure leaves
  // the loop early and the count short.
  int good = 0;
  std::thread host([&] {
    std::unique_ptr<IStreamDvc> end(GetServiceProvider()->GetStreamDvc(1000));
    end->ConnectStream("pipe", nullptr, StreamClient, 0);
    std::vector<unsigned char> req(kStreamMaxBlock), reply(kStreamMaxBlock);
    uint32_t seed = 20261215u;
    for (int n = 0; n < kRequests; ++n) {
      const uint32_t size = BlockSize(n, seed);
      // The fill depends on the request number too, so a reply left over from the previous request
      // does not match.
      for (uint32_t i = 0; i < size; ++i) req[i] = static_cast<unsigned char>(n * 31 + i * 13);
      log->Log_String(QNLoggerInfo, "host", ("host asks " + std::to_string(n)).c_str());
      if (end->WriteStream(req.data(), size, 0) != kStreamOk) return;
      uint32_t len = 0;
      if (end->ReadStream(reply.data(), &len, 10000) != kStreamOk || len != size) return;
      bool same = true;
      for (uint32_t i = 0; i < size && same; ++i) same = reply[size - 1 - i] == ReplyByte(req[i]);
      if (!same) return;
      log->Log_String(QNLoggerInfo, "host", ("host checked " + std::to_string(n)).c_str());
      ++good;
    }
    end->WriteStream(nullptr, 0, 0);  // close: the engine's loop ends
  });
  host.join();
  EXPECT_EQ(good, kRequests);
  EXPECT_TRUE(engine.WaitForCompletion(5000));
  engine_.reset();  // engine objects go before the host releases the provider

  log.reset();
  SetLogFolderForTest(nullptr);
  std::ifstream in(dir.file("QNLog.txt"));
  std::vector<std::string> texts;
  // Keeps what follows the first tab. Without a tab, find returns npos, adding 1 wraps to 0 and
  // the whole line is kept.
  for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.find('\t') + 1));
  ASSERT_EQ(texts.size(), 3u * kRequests);
  for (int n = 0; n < kRequests; ++n) {
    // Three lines for each request: request 2 owns entries 6, 7 and 8.
    ASSERT_EQ(texts[3 * n], "host asks " + std::to_string(n));
    ASSERT_EQ(texts[3 * n + 1], "engine answers " + std::to_string(n));
    ASSERT_EQ(texts[3 * n + 2], "host checked " + std::to_string(n));
  }
  ReleaseServiceProvider();
}

}  // namespace

}  // namespace READER_UNITY_ID
