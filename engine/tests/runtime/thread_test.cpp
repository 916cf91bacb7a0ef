/*
 * Exercises message passing between threads: queueing with and without waiting, purging, starting,
 * stopping and finding a thread by type. The receiver classes share one loop of wait, pop, act and
 * finish that ends on kThreadMsgQuit. Plain BaseThread objects are never started here, so some
 * tests pop from them on the test's own thread. A blocking call that times out has still handed
 * its message to the queue, whereas a broker that finds no receiver leaves the message with the
 * caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNSync.h"
#include "engine/runtime/QNThread.h"

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Builds a heap message whose ownership passes on when it is queued. A size of 0 leaves the
// payload null; otherwise the buffer is zero-filled by the trailing parentheses.
ThreadMessage* Msg(uint32_t type, uint32_t payloadSize = 0) {
  ThreadMessage* m = new ThreadMessage;
  m->type = type;
  if (payloadSize != 0) {
    m->payload = new unsigned char[payloadSize]();
    m->payloadSize = payloadSize;
  }
  return m;
}

// A receiver that follows the message loop: records each type and may stay busy a while.
class Receiver : public BaseThread {
 public:
  Receiver(IXServiceProvider* p, ThreadType t = ThreadType::None) : BaseThread(p, t) {}
  // The loop in Run uses seen and seenLock, which are destroyed before the base destructor runs,
  // so the thread has to be stopped here and not later.
  ~Receiver() override { StopThread(); }

  bool Initialize() override { return allowStart; }
  bool Run() override {
    BaseThread::Run();
    for (;;) {
      WaitMessage(0);
      ThreadMessage* m = PopMessage();
      // A wake-up can come without a message, because purging the queue leaves its counts behind.
      if (m == nullptr) continue;
      // Read before FinishMessage, since m is not to be used once it has been handed over there.
      const bool quit = m->type == kThreadMsgQuit;
      // The pause comes before the type is recorded, so Seen() stays empty while the receiver is
      // busy. Quit skips it, which keeps the destructor from waiting longer.
      if (busyMs.load() != 0 && !quit) std::this_thread::sleep_for(std::chrono::milliseconds(busyMs.load()));
      {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(m->type);
      }
      // Finishing comes after recording: a sender released here must already find its message in
      // Seen().
      FinishMessage(m);
      if (quit) break;
    }
    return true;
  }
  // Returns a copy made under the lock, so the caller can read it while the loop goes on
  // appending.
  std::vector<uint32_t> Seen() {
    std::lock_guard<std::mutex> lock(seenLock);
    return seen;
  }
  // Polls until at least n types are recorded and gives up after 5 seconds, so a lost message
  // fails the test instead of hanging it.
  bool WaitSeen(std::size_t n) {
    const auto t0 = Clock::now();
    while (Seen().size() < n) {
      if (MsSince(t0) > 5000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A plain bool, so it must be set before StartThread; busyMs is atomic because tests change it
  // while the loop runs.
  bool allowStart = true;
  std::atomic<int> busyMs{0};

 private:
  std::mutex seenLock;
  std::vector<uint32_t> seen;
};

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { IThreadObserver::SetThreadObserver(&broker); }
  // Clears the observer while broker still exists. Threads that are locals of a test body are
  // already gone by then.
  void TearDown() override { IThreadObserver::SetThreadObserver(nullptr); }
  // Returns void because the ASSERT macros need it. A failure leaves only this helper, and the
  // test body continues.
  static void Start(BaseThread& t) {
    ASSERT_NE(t.StartThread(), nullptr);
    ASSERT_TRUE(t.WaitThreadStarted(1000));
  }

  POSIXServiceProvider provider;
  ThreadMessageBroker broker;
};

TEST(ThreadMessageTest, FreshMessageIsCleared) {
  ThreadMessage m;
  EXPECT_EQ(m.type, 0u);
  EXPECT_EQ(m.payload, nullptr);
  EXPECT_EQ(m.data, 0u);
  EXPECT_EQ(m.completion, nullptr);
  EXPECT_EQ(m.payloadSize, 0u);
}

TEST_F(ThreadTest, ClearMessageFromQueueKeepsTheOthersInOrder) {
  BaseThread queue(&provider, ThreadType::None);
  EXPECT_EQ(queue.PopMessage(), nullptr);
  // Four messages give four wake-ups. Purging 0x2000 removes two messages, so two waits yield
  // 0x2001 and 0x1000, two yield null, and a fifth times out.
  for (uint32_t t : {0x2000u, 0x2001u, 0x2000u, 0x1000u}) ASSERT_TRUE(queue.QueueMessage(Msg(t, 8)));
  EXPECT_TRUE(queue.ClearMessageFromQueue(0x2000));
  for (uint32_t expected : {0x2001u, 0x1000u}) {
    ASSERT_TRUE(queue.WaitMessage(1));
    ThreadMessage* m = queue.PopMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, expected);
    BaseThread::FreeMessage(m);
  }
  // The counts of the removed messages remain as wake-ups that pop nothing.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queue.WaitMessage(1));
    EXPECT_EQ(queue.PopMessage(), nullptr);
  }
  EXPECT_FALSE(queue.WaitMessage(1));
}

TEST_F(ThreadTest, MessageQueuedBeforeStartIsHandledAfter) {
  Receiver r(&provider);
  ASSERT_TRUE(r.QueueMessage(Msg(0x2001, 16)));
  Start(r);
  ASSERT_TRUE(r.WaitSeen(1));
  EXPECT_EQ(r.Seen()[0], 0x2001u);
}

TEST_F(ThreadTest, RefusedInitializeStartsNothing) {
  Receiver r(&provider);
  r.allowStart = false;
  EXPECT_EQ(r.StartThread(), nullptr);
  EXPECT_FALSE(r.WaitThreadStarted(5));
}

TEST_F(ThreadTest, BlockingQueueWithoutLimitReturnsAfterTheRelease) {
  Receiver r(&provider);
  // Without this pause a call that failed to wait could still find the message recorded by chance.
  r.busyMs = 30;
  Start(r);
  EXPECT_TRUE(r.QueueMessageBlock(Msg(0x2001), 0));
  EXPECT_EQ(r.Seen().size(), 1u);
}

TEST_F(ThreadTest, BlockingQueueTimesOutAndTheReceiverFreesTheMessageLater) {
  Receiver r(&provider);
  // The receiver stays busy far longer than the time-out, so the bound holds on a loaded machine.
  r.busyMs = 1000;
  Start(r);
  const auto t0 = Clock::now();
  EXPECT_FALSE(r.QueueMessageBlock(Msg(0x2001, 32), 10));
  // 800 lies between the 10 ms time-out and the 1000 ms of handling, so a call that waited for the
  // receiver would fail here.
  EXPECT_LT(MsSince(t0), 800.0);
  EXPECT_TRUE(r.Seen().empty());
  // The receiver handles it later without touching the destroyed completion semaphore.
  ASSERT_TRUE(r.WaitSeen(1));
  r.busyMs = 0;
  EXPECT_TRUE(r.QueueMessageBlock(Msg(0x2002), 0));
  EXPECT_EQ(r.Seen().size(), 2u);
}

TEST_F(ThreadTest, BlockingQueueRacesWithTheReceiver) {
  // Time-outs around the receiver's handling time: whichever side wins, nothing is touched
  // after it is gone (the sanitizer build checks that).
  Receiver r(&provider);
  r.busyMs = 1;
  Start(r);
  int completed = 0;
  // The time-outs cycle through 1, 2 and 3 ms. A message whose sender gave up is still handled, so
  // 200 types are expected whatever the answers were.
  for (int i = 0; i < 200; ++i) completed += r.QueueMessageBlock(Msg(0x2001), 1 + i % 3) ? 1 : 0;
  ASSERT_TRUE(r.WaitSeen(200));
  EXPECT_LE(completed, 200);
}

TEST_F(ThreadTest, BlockedSenderOfAClearedMessageIsToldNotCompleted) {
  BaseThread queue(&provider, ThreadType::None);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = queue.QueueMessageBlock(Msg(0x2000), 0) ? 1 : 0; });
  // Wait until the message is queued, then purge it.
  const auto t0 = Clock::now();
  // WaitMessage uses up the wake-up but leaves the message queued, so the purge below still finds
  // it.
  while (!queue.WaitMessage(1) && MsSince(t0) < 5000) {
  }
  queue.ClearMessageFromQueue(0x2000);
  // The sender waits without a limit, so this join returns only because the purge releases it.
  sender.join();
  EXPECT_EQ(result.load(), 0);
}

// A receiver that acts on a message only when its sender did not give up waiting for it.
class Taker : public BaseThread {
 public:
  explicit Taker(IXServiceProvider* p) : BaseThread(p, ThreadType::None) {}
  ~Taker() override { StopThread(); }
  bool Run() override {
    BaseThread::Run();
    for (;;) {
      WaitMessage(0);
      ThreadMessage* m = PopMessage();
      if (m == nullptr) continue;
      const bool quit = m->type == kThreadMsgQuit;
      if (!quit) {
        // The message carries its own pause in data, in microseconds, which lets the test set how
        // late the take comes.
        std::this_thread::sleep_for(std::chrono::microseconds(m->data));
        // Either the step runs and counts taken, or the call returns false and dropped is counted,
        // so the two add up to the messages handled, quit excluded.
        if (!TakeUnlessSenderGaveUp(m, [this] { taken.fetch_add(1); })) dropped.fetch_add(1);
      }
      FinishMessage(m);
      if (quit) break;
    }
    return true;
  }
  std::atomic<int> taken{0}, dropped{0};
};

TEST_F(ThreadTest, ATakeSeesWhetherTheSenderGaveUp) {
  BaseThread queue(&provider, ThreadType::None);
  // Uses EXPECT because a lambda that returns a value cannot contain ASSERT.
  auto popped = [&] {
    EXPECT_TRUE(queue.WaitMessage(5000));
    return queue.PopMessage();
  };
  int runs = 0;
  // Queued without a wait: taken.
  ASSERT_TRUE(queue.QueueMessage(Msg(0x2001)));
  ThreadMessage* m = popped();
  EXPECT_TRUE(queue.TakeUnlessSenderGaveUp(m, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  BaseThread::FreeMessage(m);
  // The sender's wait ran out before the receiver came to it: nothing runs.
  EXPECT_FALSE(queue.QueueMessageBlock(Msg(0x2001), 10));
  m = popped();
  EXPECT_FALSE(queue.TakeUnlessSenderGaveUp(m, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  BaseThread::FreeMessage(m);
  // The sender waits: released only after the take's own step.
  std::atomic<bool> returned{false};
  bool result = false;
  std::thread sender([&] {
    // A plain bool is enough for result, as the test reads it only after join.
    result = queue.QueueMessageBlock(Msg(0x2001), 0);
    returned = true;
  });
  m = popped();
  // Starts as true so that a step that never ran would fail the check below.
  bool returnedWhileTaken = true;
  EXPECT_TRUE(queue.TakeUnlessSenderGaveUp(m, [&] { returnedWhileTaken = returned.load(); }));
  // The join succeeds before the message is freed, so it is the take itself that releases the
  // sender.
  sender.join();
  BaseThread::FreeMessage(m);
  EXPECT_FALSE(returnedWhileTaken);
  EXPECT_TRUE(result);
}

TEST_F(ThreadTest, ASenderIsAnsweredTrueExactlyWhenItsMessageWasTaken) {
  // Time-outs around the receiver's pause before its take: whichever side wins, the sender's
  // answer and the receiver's take agree.
  Taker r(&provider);
  Start(r);
  int completed = 0;
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    ThreadMessage* m = Msg(0x2001);
    // Pauses run from 500 to 2100 in steps of 400 against time-outs of 1 to 3 ms. With i = 0, 500
    // microseconds meet 1 ms and the take tends to win; with i = 3, 1700 meet 1 ms and the sender
    // tends to give up.
    m->data = 500 + 400 * (i % 5);  // microseconds
    completed += r.QueueMessageBlock(m, 1 + i % 3) ? 1 : 0;
  }
  const auto t0 = Clock::now();
  // Messages whose senders gave up may still be queued, so the totals are compared only once the
  // receiver has caught up.
  while (r.taken.load() + r.dropped.load() < n && MsSince(t0) < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(r.taken.load() + r.dropped.load(), n);
  EXPECT_EQ(r.taken.load(), completed);
}

// Sets a flag owned by the test as the last step of its loop, so the test can tell after the
// object is gone whether Run came to its end.
class PlainThread : public BaseThread {
 public:
  PlainThread(IXServiceProvider* p, std::atomic<bool>* finished)
      : BaseThread(p, ThreadType::None), m_finished(finished) {}
  ~PlainThread() override { StopThread(); }
  bool Run() override {
    BaseThread::Run();
    for (;;) {
      WaitMessage(0);
      ThreadMessage* m = PopMessage();
      if (m == nullptr) continue;
      const bool quit = m->type == kThreadMsgQuit;
      FinishMessage(m);
      if (quit) break;
    }
    m_finished->store(true);
    return true;
  }

 private:
  std::atomic<bool>* m_finished;
};

TEST_F(ThreadTest, DestroyingAnIdleStartedThreadQuitsWaitsAndJoins) {
  std::atomic<bool> finished{false};
  BaseThread* t = new PlainThread(&provider, &finished);
  ASSERT_NE(t->StartThread(), nullptr);
  ASSERT_TRUE(t->WaitThreadStarted(1000));
  delete t;
  // True only if delete waited for the loop to finish; no other message was sent, so quit alone
  // ended it.
  EXPECT_TRUE(finished.load());
}

TEST_F(ThreadTest, DestroyingANeverStartedThreadReturnsAtOnce) {
  const auto t0 = Clock::now();
  BaseThread* t = new BaseThread(&provider, ThreadType::ImageServer);
  ASSERT_TRUE(t->QueueMessage(Msg(0x2000, 100)));  // freed by the destructor
  delete t;
  EXPECT_LT(MsSince(t0), 500.0);
  EXPECT_EQ(broker.GetNumRegisteredThreads(), 0);
}

TEST_F(ThreadTest, RegistryByType) {
  Receiver first(&provider, ThreadType::ZylinkInst);
  EXPECT_EQ(broker.GetThreadByType(ThreadType::ZylinkInst), &first);
  Receiver second(&provider, ThreadType::ZylinkInst);
  // A newer thread of the same type takes over the entry, so the count stays 1 and first can no
  // longer unsubscribe.
  EXPECT_EQ(broker.GetThreadByType(ThreadType::ZylinkInst), &second);
  EXPECT_EQ(broker.GetNumRegisteredThreads(), 1);
  EXPECT_FALSE(broker.Unsubscribe(&first));

  Receiver image(&provider, ThreadType::ImageServer);
  BaseThread none(&provider, ThreadType::None);
  EXPECT_EQ(broker.GetNumRegisteredThreads(), 2);
  // ImageServer comes first although it was registered later, so indexes do not follow the order
  // of registration.
  EXPECT_EQ(broker.GetThreadTypeByIndex(0), ThreadType::ImageServer);
  EXPECT_EQ(broker.GetThreadTypeByIndex(1), ThreadType::ZylinkInst);
  EXPECT_EQ(broker.GetThreadTypeByIndex(2), ThreadType::None);
  EXPECT_EQ(broker.GetThreadTypeByIndex(-1), ThreadType::None);
  EXPECT_EQ(broker.GetThreadByIndex(0), &image);
  EXPECT_EQ(broker.GetThreadByIndex(2), nullptr);
  EXPECT_EQ(broker.GetThreadByType(ThreadType::MacroCommand), nullptr);
  // Looking up a type that has no thread must not add an entry for it.
  EXPECT_EQ(broker.GetNumRegisteredThreads(), 2);
  EXPECT_EQ(broker.GetThreadByType(ThreadType::None), nullptr);

  Start(second);
  EXPECT_TRUE(broker.SendThreadMessage(ThreadType::ZylinkInst, Msg(0x3001)));
  EXPECT_TRUE(broker.SendThreadMessageBlock(ThreadType::ZylinkInst, Msg(0x3002), 0));
  // The blocking send returns after 0x3002 is finished, and 0x3001 was queued ahead of it, so both
  // are recorded without polling.
  EXPECT_EQ(second.Seen().size(), 2u);
  EXPECT_TRUE(first.Seen().empty());

  ThreadMessage* unsent = Msg(0x2000);
  EXPECT_FALSE(broker.SendThreadMessage(ThreadType::VDMA, unsent));
  EXPECT_FALSE(broker.SendThreadMessageBlock(ThreadType::VDMA, unsent, 5));
  BaseThread::FreeMessage(unsent);  // still the caller's
  EXPECT_STREQ(strThreadType[static_cast<int>(ThreadType::MacroCommand)], "MacroCommand");
}

TEST_F(ThreadTest, RegistryTakesSubscribersWhileOthersSend) {
  Receiver target(&provider, ThreadType::MacroCommand);
  Start(target);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop.load()) {
      ThreadMessage* m = Msg(0x2001);
      if (broker.SendThreadMessage(ThreadType::MacroCommand, m)) {
        ++sent;
      } else {
        // A refused message still belongs to the sender and would leak without this.
        BaseThread::FreeMessage(m);
      }
      // Adds a lookup that races with the registrations below. The pointer is ignored, since its
      // thread may be destroyed at any moment.
      broker.GetThreadByType(ThreadType::ImageServer);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Each object registers and leaves within one pass. None of the values 0 to 4 may be
    // MacroCommand, or it would displace target and receive messages counted in sent.
    BaseThread churn(&provider, static_cast<ThreadType>(i % 5));
  }
  stop = true;
  sender.join();
  // The join has made sent final, but target may still be working through its queue, hence the
  // wait.
  ASSERT_TRUE(target.WaitSeen(static_cast<std::size_t>(sent.load())));
}

TEST_F(ThreadTest, WithoutARegistryThreadsRegisterNowhere) {
  // Must come before t is constructed, because SetUp has already installed the broker.
  IThreadObserver::SetThreadObserver(nullptr);
  BaseThread t(&provider, ThreadType::ImageServer);
  EXPECT_EQ(broker.GetNumRegisteredThreads(), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
