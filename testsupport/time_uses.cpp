/*
 * Finds the source lines that take time from the system, by names and their neighbours rather than
 * by parsing C++. codeOf blanks comments and literals without moving a character, tokens cuts the
 * result into words with line numbers, and timeUses tests each word against the name lists.
 * Includes are matched line by line beforehand, and the text reported is taken from the untouched
 * source; both rely on the blanked copy having the same line breaks. timeUsesOutside applies this
 * to a folder, and expectTimeTakenOnlyIn turns what it finds into test failures.
 */
#include "testsupport/time_uses.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/files.h"

namespace testsupport {
namespace {

// Names that take time from the system wherever they stand.
const std::set<std::string> kAlways = {
    "steady_clock", "system_clock", "high_resolution_clock", "utc_clock", "tai_clock", "gps_clock",
    "file_clock", "gettimeofday", "clock_gettime", "timespec_get", "ftime", "__rdtsc", "__rdtscp",
    "__builtin_ia32_rdtsc", "__builtin_readcyclecounter", "sleep_for", "sleep_until", "nanosleep",
    "clock_nanosleep", "usleep", "timerfd_create", "timerfd_settime", "timerfd_gettime", "setitimer",
    "getitimer", "timer_create", "timer_settime", "timer_gettime"};
// Names that do so only when called as the C library's functions: not a member (x.time()), not
// another namespace's (tarsel::sleep), not a declaration (int64_t time() const).
const std::set<std::string> kCalls = {"time", "clock", "times", "sleep", "alarm"};
// Words that may stand before such a call.
const std::set<std::string> kBeforeACall = {"return", "throw", "else", "do", "case", "co_return", "co_yield"};

// The cast matters: isalnum is undefined for a negative char, which bytes above 0x7F can be.
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Overwrites [from, to) in place and spares line breaks, so offsets and line numbers stay those of
// the source.
void blank(std::string& out, size_t from, size_t to) {
  for (size_t k = from; k < to && k < out.size(); ++k)
    if (out[k] != '\n') out[k] = ' ';
}

// A word, number, "::", "->" or single other character, with its line counted from 1.
struct Token {
  std::string text;
  int line;
};

// Expects code already blanked by codeOf. "::" and "->" become one token each, so that a look at
// the neighbouring token tells how a name is qualified: p->clock() gives p, ->, clock, ( and ).
std::vector<Token> tokens(const std::string& code) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  const size_t n = code.size();
  while (i < n) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (identChar(c)) {
      size_t j = i;
      while (j < n && identChar(code[j])) ++j;
      out.push_back({code.substr(i, j - i), line});
      i = j;
    } else if ((c == ':' || c == '-') && i + 1 < n && code[i + 1] == (c == ':' ? ':' : '>')) {
      out.push_back({code.substr(i, 2), line});
      i += 2;
    } else {
      out.push_back({std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A number token is made of the same characters as a word, so the first one decides.
bool isIdentifier(const std::string& t) { return !t.empty() && identChar(t[0]) && !digit(t[0]); }

bool endsWith(const std::string& t, const std::string& end) {
  // The length test comes first, as the subtraction would wrap for a shorter text.
  return t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0;
}

// Whether the tokens after `k` are `:: name`.
bool qualifies(const std::vector<Token>& t, size_t k, const char* name) {
  return k + 2 < t.size() && t[k + 1].text == "::" && t[k + 2].text == name;
}

// Whether the call-only name at `k` is the C library's call.
bool libraryCall(const std::vector<Token>& t, size_t k) {
  // Without a parenthesis it is a variable or a type's name, as in "sigset_t alarm;".
  if (k + 1 >= t.size() || t[k + 1].text != "(") return false;
  if (k == 0) return true;
  const std::string& before = t[k - 1].text;
  if (before == "." || before == "->") return false;
  // An ordinary word right before the name is taken for a return type, so "int64_t time() const"
  // is a declaration; punctuation, a number or a keyword such as return leaves the name free to be
  // a call.
  auto free = [](const std::string& w) { return !isIdentifier(w) || kBeforeACall.count(w) != 0; };
  // ::time and std::time are the library's; tarsel::sleep is not.
  if (before == "::") return k < 2 || t[k - 2].text == "std" || free(t[k - 2].text);
  return free(before);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

// One pass in which each branch consumes a whole comment, number, word or literal, so that a quote
// or slash inside one cannot open another. The result has the length of the input.
std::string codeOf(const std::string& s) {
  std::string out = s;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      // To the end of the line; a backslash there carries the comment on to the next.
      size_t j = i;
      while (j < n && s[j] != '\n') j += (s[j] == '\\' && j + 1 < n && s[j + 1] == '\n') ? 2 : 1;
      blank(out, i, j);
      i = j;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      const size_t j = end == std::string::npos ? n : end + 2;
      blank(out, i, j);
      i = j;
    } else if (digit(c) || (c == '.' && i + 1 < n && digit(s[i + 1]))) {
      // A number, its digit separators (1'000) included.
      size_t j = i + 1;
      // Taking 1'000 whole keeps its quote from opening a character literal that would blank the
      // code after it. A sign belongs to the number only after an exponent letter, as in 1e-5.
      while (j < n && (identChar(s[j]) || s[j] == '.' || (s[j] == '\'' && j + 1 < n && identChar(s[j + 1])) ||
                       ((s[j] == '+' || s[j] == '-') && std::strchr("eEpP", s[j - 1]) != nullptr)))
        ++j;
      i = j;
    } else if (identChar(c)) {
      size_t j = i;
      while (j < n && identChar(s[j])) ++j;
      // The word is read whole before it is compared, so a longer name that merely ends in R is no
      // raw string prefix.
      const std::string word = s.substr(i, j - i);
      static const std::set<std::string> rawPrefixes = {"R", "u8R", "uR", "UR", "LR"};
      if (j < n && s[j] == '"' && rawPrefixes.count(word) != 0) {
        // A raw string: R"delimiter( ... )delimiter".
        const size_t open = s.find('(', j + 1);
        if (open == std::string::npos) {
          blank(out, j + 1, n);
          return out;
        }
        // For R"x(a )" b )x" the delimiter is x, so the literal ends at )x" and not at the earlier
        // )".
        const std::string close = ")" + s.substr(j + 1, open - j - 1) + "\"";
        const size_t end = s.find(close, open + 1);
        // The index of the closing quote, which is left standing like the opening one; without a
        // close, everything to the end is blanked.
        const size_t last = end == std::string::npos ? n : end + close.size() - 1;
        blank(out, j + 1, last);
        i = last + 1;
      } else {
        i = j;  // a prefix (u8, L) leaves its quote to the next round
      }
    } else if (c == '"' || c == '\'') {
      // A backslash takes the next character with it, so \" does not end the literal. A line break
      // does, which limits an unclosed quote to its own line.
      size_t j = i + 1;
      while (j < n && s[j] != c && s[j] != '\n') j += (s[j] == '\\' && j + 1 < n) ? 2 : 1;
      blank(out, i + 1, std::min(j, n));
      i = j < n ? j + 1 : n;
    } else {
      ++i;
    }
  }
  return out;
}

// Collects line numbers in an ordered set, so a line with several uses is reported once and the
// result runs from top to bottom.
std::vector<TimeUse> timeUses(const std::string& source) {
  const std::string code = codeOf(source);
  std::set<int> lines;
  const std::vector<std::string> codeLines = linesOf(code);
  // Two patterns, because blanking empties a quoted include path: the blanked line shows that the
  // directive is code, the source line gives its target.
  static const std::regex includeCode(R"(^\s*#\s*include\b)");
  static const std::regex include(R"(^\s*#\s*include\s*[<"]([^">]+)[">])");
  const std::vector<std::string> sourceLines = linesOf(source);
  for (size_t k = 0; k < sourceLines.size() && k < codeLines.size(); ++k) {
    std::smatch m;
    // An include that is code, not one inside a comment.
    if (std::regex_search(codeLines[k], includeCode) && std::regex_search(sourceLines[k], m, include)) {
      const std::string target = m[1].str();
      // The slash is part of the test, so that a file such as my_monotonic_ms.h does not match.
      if (target == "monotonic_ms.h" || endsWith(target, "/monotonic_ms.h"))
        lines.insert(static_cast<int>(k) + 1);
    }
  }
  const std::vector<Token> t = tokens(code);
  for (size_t k = 0; k < t.size(); ++k) {
    const std::string& w = t[k].text;
    // An alias of a clock (Clock::now, Timer::Clock::now) reads it as well.
    const bool alias = (endsWith(w, "clock") || endsWith(w, "Clock")) && qualifies(t, k, "now");
    const bool use = kAlways.count(w) != 0 || (kCalls.count(w) != 0 && libraryCall(t, k)) || alias ||
                     (w == "platform" && qualifies(t, k, "monotonicMs"));
    if (use) lines.insert(t[k].line);
  }
  std::vector<TimeUse> uses;
  for (int line : lines) {
    std::string text = line - 1 < static_cast<int>(sourceLines.size()) ? sourceLines[line - 1] : "";
    const size_t first = text.find_first_not_of(" \t");
    // The file name stays empty here; timeUsesOutside fills it in.
    uses.push_back({"", line, first == std::string::npos ? "" : text.substr(first)});
  }
  return uses;
}

TimeUsesFound timeUsesOutside(const std::string& root, const std::vector<std::string>& owners) {
  namespace fs = std::filesystem;
  TimeUsesFound found;
  std::vector<std::string> files;
  std::error_code ec;
  // A root that cannot be opened sets ec and leaves the list empty; an error on the way ends the
  // walk.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string ext = it->path().extension().string();
    if (ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".c") files.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the reports come in the same order each time.
  std::sort(files.begin(), files.end());
  for (const std::string& path : files) {
    // Counted before the owners are skipped, so the count tells how many sources the folder holds.
    ++found.files;
    const std::string rel = fs::relative(path, root).generic_string();
    if (std::find(owners.begin(), owners.end(), rel) != owners.end()) continue;
    for (TimeUse use : timeUses(readFile(path))) {
      use.file = rel;
      found.uses.push_back(std::move(use));
    }
  }
  return found;
}

void expectTimeTakenOnlyIn(const std::string& folder, const std::vector<std::string>& owners,
                           size_t leastFiles) {
  const char* tree = std::getenv("READER_SOURCE_DIR");
  // A failed ASSERT returns from this function only; the calling test goes on, marked as failed.
  ASSERT_NE(tree, nullptr) << "READER_SOURCE_DIR is not set";
  const TimeUsesFound found = timeUsesOutside(std::string(tree) + "/" + folder, owners);
  // A wrong folder would give no uses and so look like success; the least count prevents that.
  EXPECT_GE(found.files, leastFiles) << "the sources of " << folder << " were not found";
  for (const TimeUse& u : found.uses) {
    const std::string path = std::string(tree) + "/" + folder + "/" + u.file;
    // Reported at the offending source line and not fatal, so one run shows every use.
    ADD_FAILURE_AT(path.c_str(), u.line) << "time taken outside its one place: " << u.text;
  }
}

}  // namespace testsupport
