// The two halves of the database's kill tests: a writer ended inside each of its writes in
// turn, and a writer script run in a child copy of the test program and killed at a moment
// drawn from the seed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/identification/lib1ton_test_support.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace killtest {

// writesAfter holds, from 0, the writes a whole run of the script has made by the end of each
// call. For each write n: fresh(folder) lays a new folder, write(folder, n) runs the script in
// a child whose file service ends it at write n, and check(folder, done) looks at what is left
// with the number of calls whose writes were all made.
template <class Fresh, class Writer, class Check>
void KillInsideEachWrite(const std::vector<int>& writesAfter, Fresh fresh, Writer write, Check check) {
  for (int n = 1; n <= writesAfter.back(); ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    testsupport::TempDir dir;
    fresh(dir.path());
    EXPECT_EXIT(
        {
          write(dir.path(), n);
          std::exit(0);
        },
        ::testing::ExitedWithCode(idtest::FaultyFileService::kKillExit), "");
    size_t done = 0;
    while (writesAfter[done + 1] < n) ++done;
    check(dir.path(), done);
  }
}

// The writer child's side: call(k) for k from 0 while it succeeds and k < count, each answered
// on its own flushed line, "done <k + 1>" or "failed <k + 1>", for the parent reads them as they come.
template <class Call>
void ReportEachCall(size_t count, Call call) {
  for (size_t k = 0; k < count; ++k) {
    const bool ok = call(k);
    std::printf("%s %zu\n", ok ? "done" : "failed", k + 1);
    std::fflush(stdout);
    if (!ok) return;
  }
}

// Runs the test named by the filter in a child with env added, lets it report its first call
// ("done 1"), SIGKILLs it at the seed's moment, and answers the last call it reported done. A
// writer that reports "failed", does not start or does not die of the signal fails the test.
inline size_t KillWriterAtSeededMoment(const std::string& filter, const std::map<std::string, std::string>& env,
                                       const std::string& outPath, uint32_t seed) {
  testsupport::ChildProcess::Options options;
  options.argv = {"/proc/self/exe", "--gtest_filter=" + filter};
  options.env = env;
  options.outPath = outPath;
  testsupport::ChildProcess writer(options);
  if (!writer.waitForLine("done 1", 20000).has_value()) {
    ADD_FAILURE() << writer.output();
    return 0;
  }
  std::mt19937 rng(seed);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));  // the seeded moment
  writer.signal(SIGKILL);
  const auto status = writer.waitExit(20000);
  EXPECT_TRUE(status.has_value() && WIFSIGNALED(*status)) << writer.output();
  std::istringstream log(writer.output());
  std::string word;
  size_t last = 0, n = 0;
  while (log >> word) {
    if (word == "done" && log >> n) {
      last = std::max(last, n);
    } else if (word == "failed") {
      ADD_FAILURE() << writer.output();
    }
  }
  return last;
}

}  // namespace killtest
