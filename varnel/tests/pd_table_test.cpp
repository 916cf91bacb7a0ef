// The device table: 128 records, look-ups, the poller's round robin, flags for all.
#include "pd_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace READER_UNITY_ID {

// The time PD::now reports once a test has pointed it at stepClock; it moves only when the test
// adds to it.
Timer::Clock::time_point fakeNow;
Timer::Clock::time_point stepClock() { return fakeNow; }

TEST(PdTable, HoldsOneRecordPerAddressUpTo127) {
  PDTable::init(nullptr);
  for (int a : {0, 1, 126, 127}) EXPECT_EQ(PDTable::getDevice(static_cast<uint8_t>(a)).lock()->getAddress(), a);
  try {
    PDTable::getDevice(128);
    FAIL() << "address 128 has a record";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid address");
  }
  EXPECT_THROW(PDTable::isDiscovered(200), std::out_of_range);
  EXPECT_TRUE(PDTable::allDiscovered().empty());
}

TEST(PdTable, EveryRecordGetsTheCallback) {
  int calls = 0;
  PDTable::init([&](uint8_t a, uint8_t code) {
    EXPECT_EQ(a, 77);
    EXPECT_EQ(code, 2);
    ++calls;
  });
  auto pd = PDTable::getDevice(77).lock();
  pd->reset();
  // reset gives the record a limit of 10 errors, so nine calls stay silent and the tenth reaches
  // the callback.
  for (int i = 0; i < 10; ++i) pd->error(2);
  EXPECT_EQ(calls, 1);
  // The callback holds a reference to the local calls, so the table has to be given another before
  // this test returns.
  PDTable::init(nullptr);
}

TEST(PdTable, NextReadyGoesRoundTheDiscoveredAndReadyRecords) {
  fakeNow = Timer::Clock::time_point(std::chrono::hours(2));
  PD::now = &stepClock;
  PDTable::init(nullptr);
  for (uint8_t a : {5, 9}) {
    auto pd = PDTable::getDevice(a).lock();
    pd->setDiscovered(true);
    pd->reset();
  }
  fakeNow += std::chrono::milliseconds(1);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    PD_ptr next;
    ASSERT_TRUE(PDTable::getNextReady(next));
    order.push_back(next.lock()->getAddress());
  }
  // After 9 the search runs past the end of the table and comes round to 5 again.
  EXPECT_EQ(order, (std::vector<int>{5, 9, 5}));
  EXPECT_EQ(PDTable::allDiscovered().size(), 2u);
  EXPECT_TRUE(PDTable::isDiscovered(9));

  // Neither ready: false after looking at every record; getNext ignores readiness.
  for (uint8_t a : {5, 9}) PDTable::getDevice(a).lock()->error(2);
  // A first error puts a record off by 10 ms and the stepped clock has not moved since, so both
  // are still waiting.
  PD_ptr next;
  EXPECT_FALSE(PDTable::getNextReady(next));
  EXPECT_TRUE(PDTable::getNext(next));
  PD::now = &Timer::Clock::now;
}

TEST(PdTable, FlagsForAll) {
  PDTable::init(nullptr);
  auto at = [](int a) {
    auto pd = PDTable::getDevice(static_cast<uint8_t>(a)).lock();
    if (!pd) throw std::runtime_error("no record");
    return pd;
  };
  PDTable::setFlagForAll(DEVICE_SECURE);
  EXPECT_TRUE(at(100)->isSecure());
  PDTable::clearFlagForAll(DEVICE_SECURE);
  int secure = 0;
  for (int a = 0; a < 128; ++a) secure += at(a)->isSecure() ? 1 : 0;
  EXPECT_EQ(secure, 0);
  PDTable::clearFlagForAll(DEVICE_BLACKLISTED);
  EXPECT_FALSE(at(3)->isBlacklisted());
}

TEST(PdTable, FirstKeyComesFromTheSetting) {
  // init reads the setting, so it has to be in place first. The 32 hex digits give 16 bytes, the
  // last pair landing in index 15, and the key still counts as the default one.
  setenv("VARNEL_SCBK_D", "000102030405060708090a0b0c0d0e0f", 1);
  PDTable::init(nullptr);
  auto pd = PDTable::getDevice(4).lock();
  EXPECT_EQ(pd->getBaseKey()[15], 0x0F);
  EXPECT_TRUE(pd->isUsingDefaultKey());
  setenv("VARNEL_SCBK_D", "0011", 1);  // malformed: the standard key stays
  PDTable::init(nullptr);
  EXPECT_EQ(PDTable::getDevice(4).lock()->getBaseKey(), PD::SCBK_D_KEY);
  // Rebuilt without the setting, as the environment and the table both outlive this test.
  unsetenv("VARNEL_SCBK_D");
  PDTable::init(nullptr);
}

}  // namespace READER_UNITY_ID
