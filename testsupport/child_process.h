// A program started by a test: arguments and extra environment for the child alone, its
// standard output and error in files, waits with deadlines on its output and on its end.
// It only ever signals its own child, and reaps it at the latest when the object goes.
// One object belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;             // argv[0]: the program's path
    std::map<std::string, std::string> env;    // added to (or replacing) the test's environment, in the child only
    std::string outPath;                       // standard output; also standard error unless errPath is given
    std::string errPath;
    bool inputPipe = false;                    // standard input from send(), else /dev/null
    std::string workDir;                       // where the child starts, else the test's folder
  };

  // Starts the program; throws when it cannot be run (no such file, no output file).
  explicit ChildProcess(Options options);
  // Stops (SIGTERM, then SIGKILL) and reaps the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& outPath() const { return options_.outPath; }
  const std::string& errPath() const { return options_.errPath.empty() ? options_.outPath : options_.errPath; }
  // Everything written so far to standard output (the combined log), and to standard error.
  std::string output() const;
  std::string errorOutput() const;

  // The first whole line of standard output holding `text` (or matching `pattern`), waiting
  // until timeoutMs has passed; nothing when it does not come or the child ended without it.
  std::optional<std::string> waitForLine(const std::string& text, int timeoutMs);
  std::optional<std::string> waitForLine(const std::regex& pattern, int timeoutMs);
  // The same for a line that `match` accepts. For long lines: std::regex recurses once per
  // character under `.*` and runs out of stack on a line of tens of kilobytes.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match, int timeoutMs);
  // The next whole line beginning with `prefix` after the last one this returned; the lines
  // before it are passed over. For line-by-line dialogues with a simulator.
  std::optional<std::string> nextLine(const std::string& prefix, int timeoutMs);

  // One line (a newline is added) to standard input; false without an input pipe or once
  // the child has closed its end.
  bool send(const std::string& line);
  // Closes standard input: the child reads its end.
  void closeInput();

  // Sends `sig` to the child while it has not been reaped; false once it has.
  bool signal(int sig);
  // The wait status once the child has ended, or nothing when it still runs after timeoutMs.
  std::optional<int> waitExit(int timeoutMs);
  bool running();
  // SIGTERM, and SIGKILL when it has not ended after graceMs; the wait status.
  int stop(int graceMs = 5000);

  // The exit code of a wait status, or 128 + the signal that ended it.
  static int exitCode(int status);

 private:
  bool reap(bool block);
  // Waits up to timeoutMs for the child to end; true once it has been reaped.
  bool awaitEnd(int timeoutMs);
  // Looks for a whole line from `from` on that `match` accepts, reading more output until
  // timeoutMs has passed; *next: just past the line found, or past the last whole line seen.
  bool scan(const std::function<bool(const std::string&)>& match, size_t from, int timeoutMs, std::string* line,
            size_t* next);
  void readMore();

  Options options_;
  pid_t pid_ = -1;
  int pidFd_ = -1;   // readable once the child has ended (-1: poll waitpid instead)
  int input_ = -1;
  int outRead_ = -1;
  std::optional<int> status_;
  // What has been read of standard output so far, and the position of the next nextLine().
  std::string seen_;
  size_t cursor_ = 0;
};

}  // namespace testsupport
