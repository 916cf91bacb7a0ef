// The device record: fresh state, sequence numbers, error counting with back-off and
// blacklisting, moves between addresses, base keys.
#include "peripheral_device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace READER_UNITY_ID {

Timer::Clock::time_point fakeNow;
Timer::Clock::time_point stepClock() { return fakeNow; }

// Puts PD on a clock that starts at one hour in each test and stands still until the test adds to
// fakeNow, so delays can be compared exactly. PD::now outlives the test, so TearDown, which runs
// after a failed assertion too, hands it back to the real clock.
class SteppedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = Timer::Clock::time_point(std::chrono::hours(1));
    PD::now = &stepClock;
  }
  void TearDown() override { PD::now = &Timer::Clock::now; }
};

TEST(PeripheralDevice, FreshRecordIsBlacklistedUndiscoveredOnChecksumWithTheDefaultKey) {
  PD pd(7);
  EXPECT_EQ(pd.getAddress(), 7);
  EXPECT_TRUE(pd.isBlacklisted());
  EXPECT_FALSE(pd.isDiscovered());
  EXPECT_FALSE(pd.isSecure());
  EXPECT_FALSE(pd.useCRC());
  // Zero stands for no limit: errors do not blacklist such a record until reset has set one.
  EXPECT_EQ(pd.getMaxErrors(), 0);
  EXPECT_EQ(pd.getBaud(), 0u);
  EXPECT_TRUE(pd.isUsingDefaultKey());
  PD::key_t expected{};
  // The default key is the run 0x30, 0x31 and so on up to 0x3F.
  for (int i = 0; i < 16; ++i) expected[i] = static_cast<uint8_t>(0x30 + i);
  EXPECT_EQ(pd.getBaseKey(), expected);
  EXPECT_TRUE(pd.isReady());
}

// Zero belongs to a session that has just been reset, so counting up from 3 goes to 1 and skips
// it.
TEST(PeripheralDevice, SequenceRunsOneTwoThreeOneAndResetEndsTheSession) {
  PD pd(1);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    pd.incrementSequence();
    seen.push_back(pd.getSequenceNumber());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 1}));
  pd.incrementSequence(3);
  EXPECT_EQ(pd.getSequenceNumber(), 1);
  pd.setIsSecure(true);
  pd.resetSequence();
  EXPECT_EQ(pd.getSequenceNumber(), 0);
  EXPECT_FALSE(pd.isSecure());
}

TEST_F(SteppedClock, ErrorsWithoutALimitNeitherBlacklistNorDelayButResetTheSession) {
  PD pd(2);
  pd.setBlacklisted(false);
  int calls = 0;
  pd.callback_max_errors_reached = [&](uint8_t, uint8_t) { ++calls; };
  for (int i = 0; i < 20; ++i) {
    // Set afresh in each round, so every error has a running sequence and a secure session to end.
    pd.incrementSequence();
    pd.setIsSecure(true);
    pd.error(2);
    EXPECT_EQ(pd.getSequenceNumber(), 0);
    EXPECT_FALSE(pd.isSecure());
  }
  EXPECT_FALSE(pd.isBlacklisted());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pd.getErrorCount(), 0);
}

TEST_F(SteppedClock, NineErrorsBackOffTheTenthBlacklistsOnce) {
  PD pd(5);
  pd.setDiscovered(true);
  pd.setWhitelisted(true);
  std::vector<std::pair<int, int>> calls;
  pd.callback_max_errors_reached = [&](uint8_t a, uint8_t c) { calls.emplace_back(a, c); };
  pd.reset();
  EXPECT_EQ(pd.getMaxErrors(), 10);
  // Error number i puts the device off by 10 * i ms, counted from that error: the third gives 30
  // ms, the ninth 90. The clock moves before each one, so a delay counted from the first error
  // would not match.
  for (int i = 1; i <= 9; ++i) {
    fakeNow += std::chrono::milliseconds(1);
    pd.error(2);
    EXPECT_EQ(pd.getNextReady(), fakeNow + std::chrono::milliseconds(10 * i)) << i;
  }
  EXPECT_FALSE(pd.isBlacklisted());
  EXPECT_EQ(pd.getNextReady() - fakeNow, std::chrono::milliseconds(90));
  EXPECT_FALSE(pd.isReady());
  fakeNow += std::chrono::milliseconds(91);
  EXPECT_TRUE(pd.isReady());
  // The tenth error reaches the limit. Its code differs from the earlier 2s, which shows that the
  // callback gets the code of the error that tipped the count; the count then goes back to 0.
  pd.error(3);
  EXPECT_TRUE(pd.isBlacklisted());
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{5, 3}}));
  EXPECT_EQ(pd.getErrorCount(), 0);
}

TEST(PeripheralDevice, ResetErrorCountAndNoResponseOnlyForADiscoveredDevice) {
  PD pd(3);
  pd.reset();
  pd.error(2);
  pd.error(2);
  pd.resetErrorCount();
  EXPECT_EQ(pd.getErrorCount(), 2) << "an undiscovered device keeps its count";
  pd.noResponse();
  EXPECT_EQ(pd.getNoResponseCount(), 0);
  // Both calls above left the counts alone; with the flag set, the same calls take effect.
  pd.setDiscovered(true);
  pd.resetErrorCount();
  EXPECT_EQ(pd.getErrorCount(), 0);
  // Ten calls more than the cap: the count stops at 30.
  for (int i = 0; i < 40; ++i) pd.noResponse();
  EXPECT_EQ(pd.getNoResponseCount(), 30);
  pd.resetNoResponseCount();
  EXPECT_EQ(pd.getNoResponseCount(), 0);
}

TEST(PeripheralDevice, ClearKeepsBlacklistAndSequenceCopyTakesEverythingButTheAddress) {
  PD from(5), to(6);
  // These calls move each field checked below off its fresh value, so the checks cannot pass on
  // what the target held before copy.
  from.setDiscovered(true);
  from.setWhitelisted(true);
  from.setUseCRC();
  from.setSecureChannelSupported(true);
  from.setBaud(38400);
  from.reset();
  from.incrementSequence();
  from.insertFunction(FunctionType(8, 1, 0));
  from.setBaseKey(std::string(16, 'k'));
  to.copy(from);
  EXPECT_EQ(to.getAddress(), 6);
  EXPECT_TRUE(to.isDiscovered());
  EXPECT_FALSE(to.isBlacklisted());
  EXPECT_TRUE(to.useCRC());
  EXPECT_TRUE(to.isSecureChannelSupported());
  EXPECT_EQ(to.getBaud(), 38400u);
  EXPECT_EQ(to.getSequenceNumber(), 1);
  EXPECT_EQ(to.getMaxErrors(), 10);
  EXPECT_EQ(to.getFunctions().size(), 1u);
  EXPECT_FALSE(to.isUsingDefaultKey());
  EXPECT_EQ(to.getBaseKey(), from.getBaseKey());

  from.clear();
  EXPECT_FALSE(from.isDiscovered());
  EXPECT_FALSE(from.useCRC());
  EXPECT_FALSE(from.isSecureChannelSupported());
  EXPECT_EQ(from.getMaxErrors(), 0);
  EXPECT_FALSE(from.isBlacklisted()) << "clear leaves the blacklist flag";
  EXPECT_EQ(from.getSequenceNumber(), 1) << "and the sequence number";
  EXPECT_EQ(from.getBaud(), 38400u);
}

TEST(PeripheralDevice, BaseKeyTakesExactlySixteenBytes) {
  PD pd(1);
  const PD::key_t before = pd.getBaseKey();
  // One byte short, one over and empty: each throws and leaves both the key and the default-key
  // state as they were.
  for (size_t n : {15u, 17u, 0u}) {
    EXPECT_THROW(pd.setBaseKey(std::string(n, 'x')), std::invalid_argument) << n;
    EXPECT_EQ(pd.getBaseKey(), before);
    EXPECT_TRUE(pd.isUsingDefaultKey());
  }
  pd.setBaseKey(std::string(16, '\x01'));
  EXPECT_FALSE(pd.isUsingDefaultKey());
  EXPECT_EQ(pd.getBaseKey()[0], 0x01);
  // A default key setting never replaces a key of the device's own.
  pd.setDefaultBaseKey(PD::SCBK_D_KEY);
  EXPECT_EQ(pd.getBaseKey()[0], 0x01);
}

TEST(PeripheralDevice, FlagsSetAndClear) {
  PD pd(1);
  pd.setFlag(DEVICE_DISCOVERED);
  pd.setFlag(DEVICE_SECURE);
  EXPECT_TRUE(pd.isDiscovered());
  EXPECT_TRUE(pd.isSecure());
  // Clearing the discovered flag ends the secure session as well, though only one flag is named.
  pd.clearFlag(DEVICE_DISCOVERED);
  EXPECT_FALSE(pd.isDiscovered());
  EXPECT_FALSE(pd.isSecure());
  pd.clearFlag(DEVICE_BLACKLISTED);
  EXPECT_FALSE(pd.isBlacklisted());
  pd.setFlag(DEVICE_BLACKLISTED);
  EXPECT_TRUE(pd.isBlacklisted());
}

}  // namespace READER_UNITY_ID
