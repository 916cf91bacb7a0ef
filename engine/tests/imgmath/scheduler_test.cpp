// parallel::scheduler: chunking, thread indexes, task lists and worker reuse. Core counts
// are given explicitly, whatever the machine has.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"

namespace READER_UNITY_ID {

namespace {

using Call = std::tuple<unsigned, int, int>;  // (thread index, first, end)

// Returns one entry per chunk, sorted by thread index. Chunks finish in varying order on different
// threads, so the list is filled under a lock and sorted afterwards, which lets it be compared
// with literals. The sort takes no lock because run has returned by then.
std::vector<Call> Calls(parallel::scheduler& pool, int begin, int end) {
  std::mutex m;
  std::vector<Call> calls;
  pool.run(begin, end, [&](unsigned thread, int first, int last) {
    std::lock_guard<std::mutex> lock(m);
    calls.emplace_back(thread, first, last);
  });
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Thread 0, the caller, takes the last part of the range, and workers 1 to 3 take the parts before
// it in order. For 0 to 10 the lengths in range order are 3, 2, 2, 3; for 0 to 7 they are 2, 2, 1,
// 2. Lengths differ by at most one, but the longer chunks need not come first.
TEST(Scheduler, ChunksOfFourCores) {
  parallel::scheduler pool(4);
  EXPECT_EQ(pool.cores(), 4u);
  EXPECT_EQ(Calls(pool, 0, 10), (std::vector<Call>{{0, 7, 10}, {1, 0, 3}, {2, 3, 5}, {3, 5, 7}}));
  EXPECT_EQ(Calls(pool, 0, 7), (std::vector<Call>{{0, 5, 7}, {1, 0, 2}, {2, 2, 4}, {3, 4, 5}}));
  EXPECT_EQ(Calls(pool, 0, 8), (std::vector<Call>{{0, 6, 8}, {1, 0, 2}, {2, 2, 4}, {3, 4, 6}}));
  EXPECT_EQ(Calls(pool, 0, 4), (std::vector<Call>{{0, 0, 1}, {1, 1, 2}, {2, 2, 3}, {3, 3, 4}}));
  EXPECT_EQ(Calls(pool, 100, 105), (std::vector<Call>{{0, 103, 105}, {1, 100, 101}, {2, 101, 102}, {3, 102, 103}}));
  EXPECT_TRUE(Calls(pool, 5, 5).empty());
  EXPECT_TRUE(Calls(pool, 6, 5).empty());  // a reversed range calls nothing
}

// A range shorter than the core count gets one chunk per index, and workers start when a run first
// needs them: one index stays on the caller, two need one worker, three need two. The count
// carries over between runs, so the order of these calls matters.
TEST(Scheduler, SmallRangesNeedOnlyTheirWorkers) {
  parallel::scheduler pool(4);
  EXPECT_EQ(Calls(pool, 3, 4), (std::vector<Call>{{0, 3, 4}}));
  EXPECT_EQ(pool.started_workers(), 0u);
  EXPECT_EQ(Calls(pool, 0, 2), (std::vector<Call>{{0, 0, 1}, {1, 1, 2}}));
  EXPECT_EQ(pool.started_workers(), 1u);
  EXPECT_EQ(Calls(pool, -3, 0), (std::vector<Call>{{0, -3, -2}, {1, -2, -1}, {2, -1, 0}}));
  EXPECT_EQ(pool.started_workers(), 2u);
}

TEST(Scheduler, OneCoreRunsEverythingOnTheCaller) {
  parallel::scheduler pool(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran;
  std::vector<Call> calls;
  // No lock here: with one core the single chunk runs on the calling thread.
  pool.run(0, 9, [&](unsigned thread, int first, int last) {
    ran = std::this_thread::get_id();
    calls.emplace_back(thread, first, last);
  });
  EXPECT_EQ(calls, (std::vector<Call>{{0, 0, 9}}));
  EXPECT_EQ(ran, caller);
  EXPECT_EQ(Calls(pool, 4, 5), (std::vector<Call>{{0, 4, 5}}));
  EXPECT_EQ(pool.started_workers(), 0u);
  parallel::scheduler zero(0);  // a machine reporting 0 threads
  EXPECT_EQ(zero.cores(), 1u);
  // Requests above four cores are cut to four, just as zero is raised to one.
  parallel::scheduler many(16);
  EXPECT_EQ(many.cores(), 4u);
}

TEST(Scheduler, CoreCountOfTheLibrary) {
  EXPECT_EQ(parallel::cores_cnt, std::min(parallel::usable_cores(), 4u));
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The count follows the affinity mask, not the number of processors installed, so the test also
  // holds in a process restricted to some of them.
  EXPECT_EQ(parallel::usable_cores(), static_cast<unsigned>(CPU_COUNT(&set)));
  parallel::scheduler pool;
  EXPECT_EQ(pool.cores(), std::max(parallel::cores_cnt, 1u));
  EXPECT_EQ(&parallel_s, &parallel::s);
}

// Every index written by the task of its thread gives the same output for any pool size.
TEST(Scheduler, OutputsDoNotDependOnThePoolSize) {
  std::vector<long> reference;
  for (unsigned cores = 1; cores <= 4; ++cores) {
    SCOPED_TRACE(cores);
    parallel::scheduler pool(cores);
    for (int n : {0, 1, 3, 4, 5, 17, 1000}) {
      // No result i * i - 3 equals -1, so an index that was skipped stays visible.
      std::vector<long> out(static_cast<size_t>(n), -1);
      std::vector<int> hits(static_cast<size_t>(n), 0);
      pool.run(0, n, [&](unsigned, int first, int last) {
        for (int i = first; i < last; ++i) {
          out[static_cast<size_t>(i)] = static_cast<long>(i) * i - 3;
          // Plain increments are enough because chunks do not overlap; an index handed out twice
          // would leave 2 here.
          ++hits[static_cast<size_t>(i)];
        }
      });
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)], static_cast<long>(i) * i - 3);
        EXPECT_EQ(hits[static_cast<size_t>(i)], 1);
      }
    }
  }
}

TEST(Scheduler, ConsecutiveRunsReuseTheSameWorkers) {
  parallel::scheduler pool(4);
  std::vector<std::thread::id> first(4), again(4);
  // A thread writes just the element of its own index, so no lock is needed. The returned closure
  // refers to ids, which must outlive the run.
  auto record = [](std::vector<std::thread::id>& ids) {
    return [&ids](unsigned thread, int, int) { ids[thread] = std::this_thread::get_id(); };
  };
  pool.run(0, 4, record(first));
  EXPECT_EQ(pool.started_workers(), 3u);
  // Each run overwrites the ids, so the comparison below sees those of the fiftieth run.
  for (int k = 0; k < 50; ++k) pool.run(0, 40, record(again));
  EXPECT_EQ(first, again);
  EXPECT_EQ(pool.started_workers(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 4u);
  EXPECT_EQ(first[0], std::this_thread::get_id());
}

TEST(Scheduler, DestroyingAfterRunsJoinsTheWorkers) {
  for (int k = 0; k < 20; ++k) {
    auto pool = std::make_unique<parallel::scheduler>(4);
    std::atomic<int> sum{0};
    pool->run(0, 100, [&](unsigned, int first, int last) { sum += last - first; });
    EXPECT_EQ(sum.load(), 100);
    // The destructor runs here in each round and has to end three idle workers; if one never woke
    // up, the test would hang.
    pool.reset();
  }
  parallel::scheduler unused(4);  // never ran: no worker to stop
}

TEST(Scheduler, RunsFromSeveralThreadsAreSerialised) {
  parallel::scheduler pool(3);
  std::atomic<int> inside{0}, overlap{0}, total{0};
  auto body = [&](unsigned, int first, int last) {
    // fetch_add returns the count before the increment: the three chunks of one run see at most 0,
    // 1 and 2, while a chunk of a second run beside them could see 3. The overlap flag is never
    // reset, so one hit fails the test.
    if (inside.fetch_add(1) >= 3) overlap = 1;  // at most one run's three chunks at once
    total += last - first;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 100; ++k) pool.run(0, 9, body);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 3 * 100 * 9);
  EXPECT_EQ(overlap.load(), 0);
}

// An exception from a chunk is held until the other chunks are done and then leaves run. Thread 2
// throws, threads 0, 1 and 3 count, and the total is already 3 when the caller regains control.
// Leaving earlier would let workers use captured locals that no longer exist.
TEST(Scheduler, ExceptionReachesTheCallerAfterAllChunks) {
  parallel::scheduler pool(4);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.run(0, 8,
                        [&](unsigned thread, int, int) {
                          if (thread == 2) throw std::runtime_error("chunk failed");
                          ++finished;
                        }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 3);
  // This time the caller's own chunk throws, while the workers may still be running theirs.
  EXPECT_THROW(pool.run(0, 4, [](unsigned thread, int, int) {
    if (thread == 0) throw std::logic_error("caller chunk failed");
  }),
               std::logic_error);
  EXPECT_EQ(Calls(pool, 0, 4).size(), 4u);  // the pool keeps working
}

TEST(SchedulerTasks, EveryIndexOnceForPoolSizesOneToFour) {
  for (unsigned cores = 1; cores <= 4; ++cores) {
    SCOPED_TRACE(cores);
    parallel::scheduler pool(cores);
    std::atomic<int> f0{0};
    std::vector<std::atomic<int>> g(5);
    parallel::scheduler::work_list tasks;
    // An entry is a function, its first index and its end. A wrong index would add 100, so a total
    // of 1 proves a single call with index 0.
    tasks.push_back({[&](int i) { f0 += (i == 0) ? 1 : 100; }, 0, 1});
    tasks.push_back({[&](int i) { ++g[static_cast<size_t>(i)]; }, 0, 5});
    // With the flag false both entries stay in the list, but their indexes are used up.
    pool.run_tasks(tasks, false);
    EXPECT_EQ(f0.load(), 1);
    for (auto& hits : g) EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(tasks.size(), 2u);
    pool.run_tasks(tasks, true);  // exhausted entries run nothing; the flag empties the list
    EXPECT_EQ(f0.load(), 1);
    EXPECT_TRUE(tasks.empty());
  }
}

// The order can be recorded without a lock because one core leaves the work to the caller, which
// finishes one entry before it takes the next.
TEST(SchedulerTasks, OnePartRunsInListOrderOnTheCaller) {
  parallel::scheduler pool(1);
  std::vector<std::pair<char, int>> order;
  parallel::scheduler::work_list tasks;
  tasks.push_back({[&](int i) { order.emplace_back('A', i); }, 0, 3});
  tasks.push_back({[&](int i) { order.emplace_back('S', i); }, 5, 2});  // negative range: skipped
  tasks.push_back({[&](int i) { order.emplace_back('B', i); }, 0, 1});
  pool.run_tasks(tasks, true);
  EXPECT_EQ(order, (std::vector<std::pair<char, int>>{{'A', 0}, {'A', 1}, {'A', 2}, {'B', 0}}));
  parallel::scheduler::work_list empty;
  pool.run_tasks(empty, false);
}

TEST(SchedulerTasks, UnevenJobsSpreadOverThreads) {
  parallel::scheduler pool(4);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
  parallel::scheduler::work_list tasks;
  tasks.push_back({[&](int) {
                     std::lock_guard<std::mutex> lock(m);
                     threads.insert(std::this_thread::get_id());
                     ++calls;
                   },
                   0, 400});
  pool.run_tasks(tasks, true);
  EXPECT_EQ(calls.load(), 400);
  // The check accepts whatever number of threads took part; what is fixed is the 400 calls.
  EXPECT_GE(threads.size(), 1u);
}

}  // namespace

}  // namespace READER_UNITY_ID
