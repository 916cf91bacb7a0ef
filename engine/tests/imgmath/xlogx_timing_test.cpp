// Fixed-point x ln x, the stage-timing log and its stopwatch, and task lists on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/imgmath/IntLogINT16.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// The result is a 16-bit value r and a shift, with x ln x close to r * 2^-shift. For 100 that is
// 14737 / 32 = 460.53 against 460.52; for 10000 the shift is negative, so 11512 * 8 = 92096
// against about 92103. Inputs 0 and 1 both give 0.
TEST(XLogX, PublishedValues) {
  struct Case {
    unsigned x;
    unsigned short r;
    int shift;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 12}, {1, 0, 11}, {2, 1420, 10}, {100, 14737, 5}, {9999, 23023, -2},
                                         {10000, 11512, -3}, {65536, 11357, -6}, {1000000, 26980, -9}}) {
    // 99 is none of the expected shifts, so a call that fails to write the shift is noticed.
    int shift = 99;
    EXPECT_EQ(XLogXINT16(c.x, &shift), c.r) << c.x;
    EXPECT_EQ(shift, c.shift) << c.x;
  }
  int shift = 99;
  // Asking for shift 0 gives the same value with its 5 fraction bits cut off: 14737 / 32 = 460.
  // With -10 the result equals that of the plain call.
  EXPECT_EQ(XLogXINT16_(100, &shift, 0), 460);
  EXPECT_EQ(shift, 0);
  EXPECT_EQ(XLogXINT16_(100, &shift, -10), 14737);
  EXPECT_EQ(shift, 5);
}

TEST(XLogX, CloseToXLnXIncludingCarryingRoundings) {
  // 131071 and 262143 have 17 leading one bits: the rounded multiplier carries into the shift.
  for (unsigned x : {3u, 17u, 5000u, 9999u, 10001u, 65535u, 131071u, 262143u, 1u << 20, 123456789u, 4294967295u}) {
    int shift = 0;
    const unsigned short r = XLogXINT16(x, &shift);
    // The product is formed in double; in unsigned arithmetic it would wrap for the largest
    // inputs.
    const double exact = x * std::log(static_cast<double>(x));
    EXPECT_NEAR(std::ldexp(r, -shift) / exact, 1.0, 0.001) << x;
  }
  for (unsigned x : {2u, 7u, 99u, 100u, 1234u}) {
    int shift = 0;
    const unsigned short r = XLogXINT16(x, &shift);
    const double got = std::ldexp(r, -shift);
    EXPECT_NEAR(got / (x * std::log(static_cast<double>(x))), 1.0, 0.002) << x;
  }
}

// The first table falls by 1233 per index, from 38223 at index 0 to 0 at index 31. Other tables
// are checked at single entries, and the constants are pinned beside them.
TEST(XLogX, Tables) {
  for (int i = 0; i < 32; ++i) EXPECT_EQ(LOG10_2N_tab[i], (31 - i) * 1233);
  EXPECT_EQ(LOG10_2N_tabBIG[18], 64117);
  EXPECT_EQ(LOG10_2N_tabBIG[31], 0);
  EXPECT_EQ(LOG10_2NM1_tabBIG[1], 4932);
  EXPECT_EQ(LOG10_2NM1_tab[3], 238);
  EXPECT_EQ(MAX_TERM, 10);
  EXPECT_EQ(MAX_TERMBIG, 12);
  EXPECT_EQ(LN10SHIFT, 14);
}

// The log table is global, so it is emptied before and after each test. The file path is replaced
// as well, so that the one set by the dump test does not carry over.
class TimingLog : public ::testing::Test {
 protected:
  void SetUp() override { InitLog(); }
  void TearDown() override {
    InitLog();
    QFX::testing::SetPerformanceLogPath("");
  }
};

// One named array keeps the pointer the same in each call, which matters because the log tells
// files apart by address and not by text.
const char kFile[] = "stage.cpp";

TEST_F(TimingLog, RunningMeanAndDeviation) {
  for (int64_t t : {100, 200, 300}) LogTime(kFile, 10, "B9", "PostProcess", "Total", t);
  ASSERT_EQ(QFX::testing::TimingLogSites(), 1u);
  EXPECT_EQ(LogEntries[0].samples, 3u);
  EXPECT_FLOAT_EQ(LogEntries[0].meanUs, 200.0f);
  // The squared deviations from the mean 200 are 10000, 0 and 10000. The report shows sqrt(20000 /
  // 2) = 100, so it divides by one less than the sample count; a single sample shows 0.
  EXPECT_FLOAT_EQ(LogEntries[0].sumSqDev, 20000.0f);
  LogTime(kFile, 11, "B9", "Single", "x", 42);
  const std::string report = QFX::testing::TimingReport(false);
  EXPECT_NE(report.find("       200 (  100) \n"), std::string::npos) << report;
  EXPECT_NE(report.find("        42 (    0) \n"), std::string::npos) << report;
  // Totals add the entries labelled "Total" only.
  EXPECT_NE(report.rfind("       200 (  100)\n"), std::string::npos) << report;
}

TEST_F(TimingLog, CallSitesAreKeyedByPointerAndLine) {
  static const char otherFile[] = "stage.cpp";  // same text, another object
  LogTime(kFile, 1, "g", "s", "l", 5);
  LogTime(otherFile, 1, "g", "s", "l", 5);
  LogTime(kFile, 2, "g", "s", "l", 5);
  EXPECT_EQ(QFX::testing::TimingLogSites(), 3u);
  for (int line = 3; line <= 45; ++line) LogTime(kFile, line, "g", "s", "l", 5);
  EXPECT_EQ(QFX::testing::TimingLogSites(), 40u);  // the 41st site is dropped
  LogTime(kFile, 1, "g", "s", "l", 5);              // a recorded site still counts
  EXPECT_EQ(LogEntries[0].samples, 2u);
}

TEST_F(TimingLog, EmptyReportAndCallSiteFlag) {
  const std::string sep = std::string(65, '-') + "\n";
  const std::string empty = QFX::testing::TimingReport(true);
  char header[256], total[256];
  std::snprintf(header, sizeof header, "%10s %25s %10s %10s %6s\n", "", "", "", "time (us)", "stddev");
  std::snprintf(total, sizeof total, "%10s %25s %10s %9.0f (%5.0f)\n", "", "", "", 0.0, 0.0);
  // Even without entries the report prints its header, two separators and a zero total; the
  // comparison is exact, so column widths count too.
  EXPECT_EQ(empty, std::string(header) + sep + sep + total);
  LogTime(kFile, 77, "eSpoof", "Stage", "x", 9);
  const std::string flagged = QFX::testing::TimingReport(true);
  // With the flag set, an entry line ends in its file and line number.
  EXPECT_NE(flagged.find(") stage.cpp:77\n"), std::string::npos) << flagged;
}

TEST_F(TimingLog, DumpWritesThePerformanceFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/performance.txt";
  QFX::testing::SetPerformanceLogPath(path);
  LogTime(kFile, 5, "B11", "Stage", "Total", 1000);
  DumpLog(false);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The report is built again after the dump, so equality also shows that dumping leaves the
  // entries in place.
  EXPECT_EQ(ss.str(), QFX::testing::TimingReport(false));
}

TEST_F(TimingLog, InitLogEmptiesTheTable) {
  LogTime(kFile, 5, "g", "s", "l", 10);
  InitLog();
  EXPECT_EQ(QFX::testing::TimingLogSites(), 0u);
  // A null file pointer marks the slot as unused again, and the next call takes slot 0 with a
  // fresh count.
  EXPECT_EQ(LogEntries[0].srcFile, nullptr);
  LogTime(kFile, 6, "g", "s", "l", 10);
  EXPECT_EQ(LogEntries[0].samples, 1u);
}

TEST_F(TimingLog, ConcurrentCallersAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) LogTime(kFile, 900, "g", "s", "l", 50);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(QFX::testing::TimingLogSites(), 1u);
  // Four threads with 1000 calls each hit one site; a lost update would leave fewer than 4000
  // samples.
  EXPECT_EQ(LogEntries[0].samples, 4000u);
}

// Both readings have an upper bound only, since two calls in a row may measure next to nothing.
TEST(Stopwatch, IntervalRestarts) {
  Stopwatch sw;
  const uint64_t first = sw.interval();
  const uint64_t second = sw.interval();
  EXPECT_LT(first, 1000000u);
  EXPECT_LT(second, 1000000u);
}

TEST(TaskLists, EveryIndexOnceAndNegativeRangesSkipped) {
  for (unsigned cores = 1; cores <= 4; ++cores) {
    parallel::scheduler pool(cores);
    std::mutex m;
    std::vector<std::pair<char, int>> calls;
    parallel::scheduler::work_list tasks;
    auto rec = [&](char name) {
      // The name is captured by value because the parameter ends when rec returns, long before the
      // task runs.
      return [&, name](int i) {
        std::lock_guard<std::mutex> lock(m);
        calls.emplace_back(name, i);
      };
    };
    tasks.push_back({rec('A'), 0, 3});
    tasks.push_back({rec('S'), 5, 2});
    tasks.push_back({rec('B'), 0, 1});
    pool.run_tasks(tasks, true);
    // With more than one core the calls arrive in varying order, so they are sorted before the
    // comparison.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::pair<char, int>>{{'A', 0}, {'A', 1}, {'A', 2}, {'B', 0}})) << cores;
    EXPECT_TRUE(tasks.empty());
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
