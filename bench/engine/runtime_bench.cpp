// Engine runtime: command-stream round trip, 1 MiB block throughput, caller's cost of a log line.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/QuintorCore.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QNThread.h"

namespace {

// The engine end of stream 1000: answers each block with the same bytes until a close.
class Echo : public BaseThread {
 public:
  explicit Echo(IXServiceProvider* p) : BaseThread(p, ThreadType::None) {}
  // Stops the thread while the Echo part of the object still exists, since the thread runs Echo's
  // own Run.
  ~Echo() override { StopThread(); }
  bool Run() override {
    std::unique_ptr<IStreamDvc> end(GetServiceProvider()->GetStreamDvc(1000));
    end->ConnectStream("pipe", nullptr, StreamServer, 0);
    std::vector<unsigned char> buf(kStreamMaxBlock);
    BaseThread::Run();
    for (;;) {
      uint32_t len = 0;
      // Anything but kStreamOk ends the loop, which is how the client's close gets the thread to
      // return.
      if (end->ReadStream(buf.data(), &len, 0) != kStreamOk) break;
      end->WriteStream(buf.data(), len, 0);
    }
    return true;
  }
};

// One iteration is four transfers: the host writes, Echo reads, Echo writes back and the host
// reads, so the time includes the hand-over between two threads in both directions. Echo is
// started and waited for before the host connects.
void BM_Stream1000RoundTrip(benchmark::State& state) {
  Echo echo(GetServiceProvider());
  echo.StartThread();
  echo.WaitThreadStarted(1000);
  std::unique_ptr<IStreamDvc> host(GetServiceProvider()->GetStreamDvc(1000));
  host->ConnectStream("pipe", nullptr, StreamClient, 0);
  // A command packet: 12-byte header and 2 trailing bytes.
  std::vector<unsigned char> packet(14, 0x56), reply(kStreamMaxBlock);
  for (auto _ : state) {
    host->WriteStream(packet.data(), static_cast<uint32_t>(packet.size()), 0);
    uint32_t len = 0;
    host->ReadStream(reply.data(), &len, 0);
    benchmark::DoNotOptimize(len);
  }
  // The empty block is the close that ends Echo's loop; it has to go out before the wait for the
  // thread.
  host->WriteStream(nullptr, 0, 0);
  echo.WaitForCompletion(1000);
}
BENCHMARK(BM_Stream1000RoundTrip);

// Both ends sit on the calling thread and each block is written before it is read, so the stream
// must be able to hold one full block with no reader waiting.
void BM_StreamBlockThroughput1MiB(benchmark::State& state) {
  std::unique_ptr<IStreamDvc> client(GetServiceProvider()->GetStreamDvc(1001));
  std::unique_ptr<IStreamDvc> server(GetServiceProvider()->GetStreamDvc(1001));
  client->ConnectStream("pipe", nullptr, StreamClient, 0);
  std::vector<unsigned char> block(kStreamMaxBlock, 0xA5), buf(kStreamMaxBlock);
  for (auto _ : state) {
    client->WriteStream(block.data(), kStreamMaxBlock, 0);
    uint32_t len = 0;
    server->ReadStream(buf.data(), &len, 0);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamMaxBlock);
}
BENCHMARK(BM_StreamBlockThroughput1MiB);

void BM_LogStringCallerCost(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char folder[] = "/tmp/qnbench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SetLogFolderForTest(folder);
  {
    auto logger = std::make_unique<QNLogger>();
    logger->Init(0);
    logger->Enable();
    // Only the call is timed; destroying the logger at the end of this scope falls outside the
    // loop, and comes before its file is removed.
    for (auto _ : state) logger->Log_String(QNLoggerDebug, "bench", "TransactionBroker::Start");
  }
  SetLogFolderForTest(nullptr);
  const std::string file = std::string(folder) + "//QNLog.txt";
  // The file goes first, since rmdir removes only an empty folder.
  unlink(file.c_str());
  rmdir(folder);
}
BENCHMARK(BM_LogStringCallerCost);

}  // namespace
