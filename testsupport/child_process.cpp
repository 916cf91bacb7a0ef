/*
 * Starts a program by fork and execve with its output going to files, then follows it until it has
 * been reaped. The constructor builds everything the child needs before forking and learns through
 * a close-on-exec pipe whether the exec worked. After that, reap() is the one place that collects
 * the wait status; the waits, signal() and stop() all ask it first. The line searches share
 * scan(), which copies new bytes of the output file into seen_ and matches whole lines there,
 * checking for the child's end as it goes.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testsupport/files.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Part milliseconds are cut off, so 0.9 ms left counts as 0, which callers take as time up. The
// result is not negative, because poll() would wait without limit on a negative timeout.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Setting fd to -1 makes a second call harmless: the number may by then belong to a descriptor
// opened elsewhere in the process.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Truncating matters when a path is used again: seen_ is filled from offset 0, so lines left by an
// earlier run would match.
int openOutput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// Only async-signal-safe calls between fork and exec: the test process has threads.
[[noreturn]] void execChild(pid_t parent, int in, int out, int err, int report, const char* dir, char** argv,
                            char** envp) {
  // A test that dies leaves no daemon behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl() took effect, and then no death signal would come; a
  // changed parent pid shows that.
  if (::getppid() != parent) ::_exit(127);
  // Ignored signals and the signal mask survive exec: the program gets the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  // The copies made by dup2() lose close-on-exec, so 0 to 2 stay open in the program while the
  // originals close.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) error = errno;
  // Nothing else the test holds open (sockets, ptys) reaches the program.
  if (error == 0) ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // This comes before execve(), so a relative argv[0] is looked up from the new folder, whereas
  // the output paths were opened from the test's own.
  if (error == 0 && dir != nullptr && ::chdir(dir) != 0) error = errno;
  if (error == 0) {
    ::execve(argv[0], argv, envp);
    error = errno;
  }
  // Reached only when a step above failed: a successful exec never returns, and closes the report
  // pipe without a byte.
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::invalid_argument("no program to start");
  if (options_.outPath.empty()) throw std::invalid_argument("no output file for " + options_.argv[0]);

  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) all.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // Assignment replaces an inherited value, whereas emplace() above keeps the first of duplicate
  // names.
  for (const auto& kv : options_.env) all[kv.first] = kv.second;
  std::vector<std::string> envText;
  for (const auto& kv : all) envText.push_back(kv.first + "=" + kv.second);
  // These arrays point into the strings of envText and args, which must stay unchanged until the
  // fork. They are built here because allocating in the child could hang on a lock another thread
  // held.
  std::vector<char*> envp, argv;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options_.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out = openOutput(options_.outPath);
  int err = options_.errPath.empty() ? -1 : openOutput(options_.errPath);
  int in = -1;
  if (options_.inputPipe) {
    // A socket rather than a pipe: send() can refuse without raising SIGPIPE in the test.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      closeFd(out);
      closeFd(err);
      throw std::runtime_error("socketpair failed");
    }
    ::shutdown(pair[0], SHUT_WR);
    ::shutdown(pair[1], SHUT_RD);
    in = pair[0];
    input_ = pair[1];
  } else {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0 || in < 0) {
    closeFd(out);
    closeFd(err);
    closeFd(in);
    closeFd(input_);
    closeFd(report[0]);
    closeFd(report[1]);
    throw std::runtime_error("cannot set up the standard streams of " + options_.argv[0]);
  }

  const pid_t parent = ::getpid();
  const char* dir = options_.workDir.empty() ? nullptr : options_.workDir.c_str();
  pid_ = ::fork();
  if (pid_ == 0) execChild(parent, in, out, err >= 0 ? err : out, report[1], dir, argv.data(), envp.data());
  // Saved at once, since the closes below may overwrite errno.
  const int forkErrno = errno;
  closeFd(in);
  closeFd(out);
  closeFd(err);
  // While the parent held this write end, the read below would never see the end of the pipe.
  closeFd(report[1]);
  if (pid_ < 0) {
    closeFd(report[0]);
    closeFd(input_);
    throw std::runtime_error("fork failed: " + std::string(std::strerror(forkErrno)));
  }
  // Through syscall(): this glibc's header declares pidfd_open without C linkage.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The read blocks until the child has exec'd (0 bytes) or failed (its errno), so a constructor
  // that returns has a started program.
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n > 0) {
    // The destructor does not run when a constructor throws, so the child is reaped and the
    // descriptors are closed here.
    reap(true);
    closeFd(pidFd_);
    closeFd(input_);
    throw std::runtime_error("cannot start " + options_.argv[0] + ": " + std::strerror(childErrno));
  }
  outRead_ = ::open(options_.outPath.c_str(), O_RDONLY | O_CLOEXEC);
}

// Input closes first, so the child can see its end before SIGTERM; pidFd_ must outlive stop(),
// which polls it.
ChildProcess::~ChildProcess() {
  closeInput();
  stop();
  closeFd(pidFd_);
  closeFd(outRead_);
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = status;
  } else if (r < 0) {
    // Not ours to wait for any more: never signal that pid again.
    status_ = -1;
  }
  return status_.has_value();
}

// The child is checked before the clock, so a timeout of 0 still reports one that has ended. The
// poll only shortens the wait; reap() decides.
bool ChildProcess::awaitEnd(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!reap(false)) {
    const int left = msLeft(deadline);
    if (left == 0) return false;
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
  return true;
}

std::optional<int> ChildProcess::waitExit(int timeoutMs) {
  if (awaitEnd(timeoutMs)) return status_;
  return std::nullopt;
}

bool ChildProcess::running() { return !reap(false); }

// An ended but unreaped child still holds its pid, so after this check kill() cannot reach a
// different process.
bool ChildProcess::signal(int sig) {
  if (reap(false)) return false;
  return ::kill(pid_, sig) == 0;
}

int ChildProcess::stop(int graceMs) {
  if (!reap(false)) {
    signal(SIGTERM);
    if (!awaitEnd(graceMs)) {
      signal(SIGKILL);
      reap(true);
    }
  }
  return *status_;
}

// Exit code 3 gives 3, and an end by SIGTERM (15) gives 143. The -1 that reap() stores when
// waitpid() fails is neither, and gives -1.
int ChildProcess::exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The socket may take only part of the text, so the loop goes on from done; on false, some of the
// line may already have been sent.
bool ChildProcess::send(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(input_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() { closeFd(input_); }

// The size of seen_ is also the file offset to read next: 10000 new bytes arrive as 8192, then
// 1808, then a read of 0 ends the loop.
void ChildProcess::readMore() {
  if (outRead_ < 0) return;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::pread(outRead_, buf, sizeof buf, static_cast<off_t>(seen_.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    seen_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::output() const { return readFile(outPath()); }

std::string ChildProcess::errorOutput() const { return readFile(errPath()); }

bool ChildProcess::scan(const std::function<bool(const std::string&)>& match, size_t from, int timeoutMs,
                        std::string* line, size_t* next) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t pos = from;
  for (;;) {
    // Whether it has ended is asked before reading: what it wrote before its end is then read.
    const bool ended = reap(false);
    readMore();
    size_t nl;
    // An unfinished line stays for the next round: after "ab\ncd", pos is 3, and "cd" is tried
    // only once its newline arrives.
    while ((nl = seen_.find('\n', pos)) != std::string::npos) {
      const std::string candidate = seen_.substr(pos, nl - pos);
      pos = nl + 1;
      if (match(candidate)) {
        *line = candidate;
        *next = pos;
        return true;
      }
    }
    *next = pos;
    const int left = msLeft(deadline);
    if (ended || left == 0) return false;
    // Output has no readiness to wait on in a file: look again shortly, or as soon as it ends.
    const int slice = std::min(left, 5);
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
}

// Searches from the start of the output each time, so a line printed before the call counts, and
// cursor_ does not move.
std::optional<std::string> ChildProcess::waitForLine(const std::string& text, int timeoutMs) {
  std::string line;
  size_t next = 0;
  if (scan([&](const std::string& l) { return l.find(text) != std::string::npos; }, 0, timeoutMs, &line, &next))
    return line;
  return std::nullopt;
}

std::optional<std::string> ChildProcess::waitForLine(const std::regex& pattern, int timeoutMs) {
  std::string line;
  size_t next = 0;
  if (scan([&](const std::string& l) { return std::regex_search(l, pattern); }, 0, timeoutMs, &line, &next))
    return line;
  return std::nullopt;
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                     int timeoutMs) {
  std::string line;
  size_t next = 0;
  if (scan(match, 0, timeoutMs, &line, &next)) return line;
  return std::nullopt;
}

// cursor_ advances on a timeout too, past each whole line that was looked at, so a later call with
// another prefix does not find those lines.
std::optional<std::string> ChildProcess::nextLine(const std::string& prefix, int timeoutMs) {
  std::string line;
  const bool found =
      scan([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, cursor_, timeoutMs, &line,
           &cursor_);
  if (found) return line;
  return std::nullopt;
}

}  // namespace testsupport
