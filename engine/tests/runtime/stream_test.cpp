/*
 * Exercises the streams that GetServiceProvider hands out by joining a client end and a server end
 * of id 1000 in one process. Blocks written by one side queue up in order and are read by the
 * other; each direction has its own queue, shared by ends of the same id. A read gives a block,
 * reports a close or fails once its time-out passes. The queues survive both the ends and the
 * provider, so the fixture drains them after each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/RuntimeEntryPoints.h"

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;

// An unknown id gives a null pointer, which is passed on unconnected for the caller to check.
std::unique_ptr<IStreamDvc> End(uint32_t id, uint32_t mode) {
  std::unique_ptr<IStreamDvc> end(GetServiceProvider()->GetStreamDvc(id));
  if (end) end->ConnectStream("pipe", nullptr, mode, 0);
  return end;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = End(1000, StreamClient);
    server = End(1000, StreamServer);
    ASSERT_TRUE(client && server);
    buffer.assign(kStreamMaxBlock, 0);
  }
  void TearDown() override {
    // Leave both directions empty for the next case in this process.
    for (IStreamDvc* end : {client.get(), server.get()}) {
      uint32_t len = 0;
      // A null buffer discards the block at the head of the queue. A close also counts as
      // something read, so the loop goes on until a read fails after 1 ms with nothing left.
      while (end->ReadStream(nullptr, &len, 1) != kStreamFailed) {
      }
    }
    client.reset();
    server.reset();
    ReleaseServiceProvider();
  }

  std::unique_ptr<IStreamDvc> client, server;
  std::vector<unsigned char> buffer;
};

TEST_F(StreamTest, LargestBlockReadsBackWhole) {
  std::vector<unsigned char> block(kStreamMaxBlock);
  // 7 is odd, so the pattern passes through all 256 byte values before it repeats, and a block
  // shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7 + 3);
  ASSERT_EQ(client->WriteStream(block.data(), kStreamMaxBlock, 0), kStreamOk);
  uint32_t len = 0;
  ASSERT_EQ(server->ReadStream(buffer.data(), &len, 100), kStreamOk);
  EXPECT_EQ(len, kStreamMaxBlock);
  EXPECT_EQ(std::memcmp(buffer.data(), block.data(), len), 0);
}

TEST_F(StreamTest, OversizedBlockIsRefusedAndNothingQueued) {
  std::vector<unsigned char> block(kStreamMaxBlock + 1, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(client->WriteStream(block.data(), kStreamMaxBlock + 1, 0), kStreamFailed);
  EXPECT_EQ(server->WriteStream(block.data(), kStreamMaxBlock + 1, 0), kStreamFailed);
  // Null data is refused here because the length is not 0; null with length 0 is the close used in
  // the next test.
  EXPECT_EQ(client->WriteStream(nullptr, 5, 0), kStreamFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "POSIXStreamDvc::WriteStream: client unable to allocate data thread message payload\n"
            "POSIXStreamDvc::WriteStream:             server unable to allocate data thread message payload\n"
            "POSIXStreamDvc::WriteStream: client unable to allocate data thread message payload\n");
  uint32_t len = 7;
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 5), kStreamFailed);
  EXPECT_EQ(len, 0u);
}

TEST_F(StreamTest, CloseIsSeenOnceThenBlocksFlowAgain) {
  const unsigned char data[3] = {9, 8, 7};
  // Queues a close, a block and a close. The reader must meet them in that order, and the first
  // close does not hold back what was written after it.
  ASSERT_EQ(client->WriteStream(nullptr, 0, 0), kStreamOk);
  ASSERT_EQ(client->WriteStream(data, 3, 0), kStreamOk);
  ASSERT_EQ(client->WriteStream(data, 0, 0), kStreamOk);  // empty block reads like a close
  uint32_t len = 99;
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 100), kStreamClosed);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 100), kStreamOk);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(buffer[2], 7);
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 100), kStreamClosed);
  EXPECT_EQ(len, 0u);
}

TEST_F(StreamTest, NullBufferTakesTheBlock) {
  const unsigned char data[4] = {1, 2, 3, 4};
  ASSERT_EQ(server->WriteStream(data, 4, 0), kStreamOk);
  uint32_t len = 99;
  EXPECT_EQ(client->ReadStream(nullptr, &len, 100), kStreamOk);
  EXPECT_EQ(len, 0u);
  // Fails because the read without a buffer used up the block, even though it reported length 0.
  EXPECT_EQ(client->ReadStream(buffer.data(), &len, 1), kStreamFailed);
}

TEST_F(StreamTest, ReadTimesOutOnAnEmptyDirection) {
  uint32_t len = 0;
  const auto t0 = Clock::now();
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 5), kStreamFailed);
  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Only the lower limit is checked, as a busy machine may wake the reader late.
  EXPECT_GE(waited, 5.0);
}

TEST_F(StreamTest, EndsOfOneIdShareTheirQueues) {
  auto otherServer = End(1000, StreamServer);
  const unsigned char data[2] = {0x56, 0x0D};
  ASSERT_EQ(client->WriteStream(data, 2, 0), kStreamOk);
  uint32_t len = 0;
  ASSERT_EQ(otherServer->ReadStream(buffer.data(), &len, 100), kStreamOk);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buffer[0], 0x56);
  // Directions are apart: a server's write is not read by a server.
  ASSERT_EQ(otherServer->WriteStream(data, 2, 0), kStreamOk);
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 1), kStreamFailed);
  EXPECT_EQ(client->ReadStream(buffer.data(), &len, 100), kStreamOk);
}

TEST_F(StreamTest, KnownIdsOnly) {
  for (uint32_t id : {0u, 1001u, 1002u}) EXPECT_NE(End(id, StreamClient), nullptr) << id;
  for (uint32_t id : {1u, 999u, 1003u}) EXPECT_EQ(End(id, StreamClient), nullptr) << id;
  // Different ids are different streams.
  auto spare = End(1002, StreamClient);
  const unsigned char data[1] = {5};
  ASSERT_EQ(spare->WriteStream(data, 1, 0), kStreamOk);
  uint32_t len = 0;
  EXPECT_EQ(server->ReadStream(buffer.data(), &len, 1), kStreamFailed);
  auto spareServer = End(1002, StreamServer);
  // Also empties id 1002, which TearDown does not drain.
  EXPECT_EQ(spareServer->ReadStream(buffer.data(), &len, 100), kStreamOk);
}

TEST_F(StreamTest, QueuesOutliveTheReleasedProvider) {
  const unsigned char data[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(client->WriteStream(data, 5, 0), kStreamOk);
  // Both ends go before the provider is released, as in TearDown; the new pair must then find the
  // block still queued.
  client.reset();
  server.reset();
  ReleaseServiceProvider();
  client = End(1000, StreamClient);
  server = End(1000, StreamServer);
  uint32_t len = 0;
  ASSERT_EQ(server->ReadStream(buffer.data(), &len, 100), kStreamOk);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::memcmp(buffer.data(), "hello", 5), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
