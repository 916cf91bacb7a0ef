// The search for time taken from the system: each way of reading a clock, pausing or setting a
// timer is found, and a clock named in a comment, a string or a member of our own is not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "testsupport/temp_dir.h"
#include "testsupport/time_uses.h"

namespace testsupport {
namespace READER_UNITY_ID {
namespace {

// Each entry is searched as a source of its own, so a miss or a double report points at a single
// line.
TEST(TimeUses, EveryWayOfTakingTimeIsFound) {
  const char* const uses[] = {
      "auto t = std::chrono::steady_clock::now();",
      "using Clock = std::chrono::steady_clock;",
      "const auto t = Clock::now();",
      "Timer::NowFn now = &Timer::Clock::now;",
      "const auto w = std::chrono::system_clock::to_time_t(x);",
      "gettimeofday(&tv, nullptr);",
      "clock_gettime(CLOCK_MONOTONIC, &ts);",
      "std::srand(static_cast<unsigned>(std::time(nullptr)));",
      "time_t wallNow() { return ::time(nullptr); }",
      "return time(nullptr);",
      "const clock_t c = clock();",
      "times(&buf);",
      "timespec_get(&ts, TIME_UTC);",
      "const uint64_t c = __rdtsc();",
      "std::this_thread::sleep_for(std::chrono::milliseconds(1));",
      "std::this_thread::sleep_until(deadline);",
      "usleep(1000);",
      "while (nanosleep(&req, &rem) != 0) {",
      "sleep(1);",
      "timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);",
      "_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);",
      "setitimer(ITIMER_REAL, &it, nullptr);",
      "alarm(2);",
      "int64_t t = platform::monotonicMs();",
      "#include \"platform/monotonic_ms.h\"",
      // A digit separator opens no character literal that would hide the rest of the line.
      "const int n = 1'000; auto t = Clock::now();",
      // A literal ends where it ends.
      "const char c = '\"'; usleep(1);",
      "puts(\"a \\\" quote\"); usleep(1);",
      "/* a note */ usleep(1);",
  };
  for (const char* line : uses) {
    const auto found = timeUses(line);
    // One use per line, even where a name qualifies twice: steady_clock::now is both a listed
    // clock and a name ending in "clock" followed by ::now.
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_EQ(found[0].line, 1) << line;
    EXPECT_EQ(found[0].text, line);
  }
}

// The near misses: the same names in comments and literals, behind a dot, an arrow or another
// namespace, in declarations, or as part of a longer word such as time_t. In the raw string with
// delimiter x, the inner )" does not close the literal, so the usleep after it is still text.
TEST(TimeUses, CommentsStringsAndOurOwnNamesAreNoUse) {
  const char* const none[] = {
      "// steady_clock::now() is read in one place",
      "/* gettimeofday(&tv, nullptr); */ int x = 0;",
      "/* a comment over\n   two lines: std::this_thread::sleep_for(d);\n*/",
      "// a comment carried on \\\nauto t = Clock::now();",
      "std::printf(\"sleep_for(%d) time(nullptr)\\n\", x);",
      "const char* s = R\"(steady_clock::now())\";",
      "const char* s = R\"x(a )\" usleep(1) )x\";",
      "const char* s = u8\"nanosleep(1)\";",
      "const char c = '('; int y = time_t(0);",
      "#include <sys/time.h>",
      "// #include \"platform/monotonic_ms.h\"",
      "obj.time(); p->clock(); tarsel::sleep(3); sleepMs(3);",
      "int64_t time() const; uint32_t clock(int) const;",
      "sigset_t alarm; sigaddset(&alarm, SIGALRM);",
      "uint32_t t = provider->GetTime(); const auto end = monotonicNow();",
      "PD::now = &stepClock; bool r = PD::now() > x;",
      "time_t triggerTime = 0; timespec ts{}; timeval tv{}; itimerspec when{};",
      "const int r = ppoll(&p, 1, &ts, nullptr); epoll_wait(fd, ev, 4, 1);",
      "cv.wait_for(lock, std::chrono::milliseconds(5));",
  };
  for (const char* text : none) EXPECT_TRUE(timeUses(text).empty()) << text;
}

// Both a block comment and a broken string literal span a line break here, and usleep must still
// be reported on the fifth line. The text comes from the source as written, trailing comment
// included and indentation dropped.
TEST(TimeUses, LinesKeepTheirNumbers) {
  const auto found = timeUses("/* one\n two */\nconst char* s = \"a\nb\";\n  usleep(5);  // five\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 5);
  EXPECT_EQ(found[0].text, "usleep(5);  // five");
}

// Four things are told apart: an owner, a source in a subfolder, a file that is no source, and a
// folder that is absent.
TEST(TimeUses, OwnersAreLeftOut) {
  TempDir dir;
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // search reads it.
  std::ofstream(dir.file("clock.cpp")) << "auto t = std::chrono::steady_clock::now();\n";
  // Opening an output stream does not create folders, so the subfolder must exist first.
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  std::ofstream(dir.path() + "/sub/user.h") << "// nothing\n\nint f() { return time(nullptr); }\n";
  std::ofstream(dir.path() + "/sub/notes.txt") << "usleep(1);\n";
  const TimeUsesFound found = timeUsesOutside(dir.path(), {"clock.cpp"});
  // clock.cpp and sub/user.h: an owner counts as a file found although its uses are left out,
  // while notes.txt is not counted at all.
  EXPECT_EQ(found.files, 2u);
  ASSERT_EQ(found.uses.size(), 1u);
  EXPECT_EQ(found.uses[0].file, "sub/user.h");
  EXPECT_EQ(found.uses[0].line, 3);
  // An absent folder gives a count of 0 rather than an exception; the count is what lets a caller
  // notice it.
  EXPECT_EQ(timeUsesOutside(dir.path() + "/absent", {}).files, 0u);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace testsupport
