// Where time enters pellam: only its clock file reads a clock, so that every wait and interval
// is on the clock a test can step and none on the wall clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace READER_UNITY_ID {

namespace {

std::string SourceDir() {
  const char* s = std::getenv("READER_SOURCE_DIR");
  return s != nullptr ? s : READER_SOURCE_FALLBACK;
}

// The code of a source with its comments and the contents of its string and character
// literals blanked, line ends kept: a clock named in a comment or a log text is no read.
std::string CodeOnly(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  enum { Code, Line, Block, Text, Char } state = Code;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case Code:
        if (c == '/' && next == '/') state = Line;
        else if (c == '/' && next == '*') state = Block, ++i;
        else if (c == '"') state = Text;
        else if (c == '\'') state = Char;
        out += state == Code || state == Text || state == Char ? c : ' ';
        continue;
      case Line:
        if (c == '\n') state = Code;
        break;
      case Block:
        if (c == '*' && next == '/') state = Code, ++i;
        break;
      case Text:
      case Char:
        if (c == '\\') {
          ++i;
        } else if (c == (state == Text ? '"' : '\'')) {
          state = Code;
          out += c;
          continue;
        }
        break;
    }
    out += c == '\n' ? '\n' : ' ';
  }
  return out;
}

// A read of a clock on a line of code (`code`: the line as CodeOnly leaves it): the standard
// clocks, the C library's and the platform's own, or the include of the platform's clock.
bool ReadsAClock(const std::string& line, const std::string& code) {
  static const std::regex read(
      R"(\b(steady_clock|system_clock|high_resolution_clock|utc_clock|file_clock|gettimeofday|clock_gettime|)"
      R"(timespec_get|ftime|__rdtsc|monotonicMs)\b|(^|[^\w.>])(std::|::)?(time|clock|times)\s*\()");
  static const std::regex include(R"(^\s*#\s*include\s*["<]platform/monotonic_ms\.h[">])");
  return std::regex_search(code, read) || std::regex_search(line, include);
}

TEST(PellamLayout, TheCheckTellsAClockReadFromCodeThatNamesOne) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {"auto t = std::chrono::system_clock::now();", true},
      {"auto t = std::chrono::steady_clock::now();", true},
      {"gettimeofday(&tv, nullptr);", true},
      {"clock_gettime(CLOCK_MONOTONIC, &ts);", true},
      {"std::srand(static_cast<unsigned>(std::time(nullptr)));", true},
      {"const clock_t c = clock();", true},
      {"times(&t);", true},
      {"timespec_get(&ts, TIME_UTC);", true},
      {"#include \"platform/monotonic_ms.h\"", true},
      {"return platform::monotonicMs();", true},
      {"const auto start = pellamclock::Now();", false},
      {"// measured on the steady_clock", false},
      {"/* system_clock::now() */ int x = 0;", false},
      {"LOG(INFO) << \"system_clock\";", false},
      {"status.time(1);", false},
      {"runtime();", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadsAClock(c.text, CodeOnly(c.text)), c.reads) << c.text;
}

TEST(PellamLayout, OnlyTheClockFileReadsAClock) {
  const std::filesystem::path src = std::filesystem::path(SourceDir()) / "pellam" / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src)) << src;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    if (entry.path().lexically_relative(src) == "Clock.cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::istringstream lines(text.str()), codes(CodeOnly(text.str()));
    int number = 0;
    for (std::string line, code; std::getline(lines, line) && std::getline(codes, code);) {
      ++number;
      EXPECT_FALSE(ReadsAClock(line, code)) << entry.path().string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(files, 10u);
}

}  // namespace

}  // namespace READER_UNITY_ID
