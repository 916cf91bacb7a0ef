// The fingerprint chain of the run script as a new user drives it: scripts/run in a temporary
// folder, then the README's mosquitto_sub and mosquitto_pub lines run as they stand, in order,
// each answer checked against what the README promises; then Ctrl-C for the script, as a
// signal to it alone and as the key typed on its terminal; a terminal that hangs up; two runs
// at once; prints of other sizes, ones refused and one taken for a latent; what the script is
// given that it cannot run, a build folder through a link, and its clean-up of stopped runs;
// a run that can have no broker, and the hint that removes a run's folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

extern "C" char** environ;

std::string SourceDir() {
  const char* source = std::getenv("READER_SOURCE_DIR");
  return source != nullptr ? source : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An 8-bit grey single-strip TIFF as the prints of testdata are: its size and pixels.
struct Grey {
  uint32_t width = 0, height = 0;
  std::string pixels;
};

uint32_t Le(const std::string& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d.at(at + i));
  return v;
}

Grey ReadPrint(const std::string& path) {
  const std::string d = ReadFile(path);
  Grey g;
  const uint32_t ifd = Le(d, 4, 4);
  uint32_t strip = 0;
  for (uint32_t i = 0, n = Le(d, ifd, 2); i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = Le(d, e, 2), value = Le(d, e + 8, Le(d, e + 2, 2) == 3 ? 2 : 4);
    if (tag == 256) g.width = value;
    if (tag == 257) g.height = value;
    if (tag == 273) strip = value;
  }
  g.pixels = d.substr(strip, size_t{g.width} * g.height);
  return g;
}

// The same print centred on a width x height canvas of white (a scanner's background): cut
// where the canvas is smaller.
Grey OnCanvas(const Grey& print, uint32_t width, uint32_t height) {
  Grey g{width, height, std::string(size_t{width} * height, '\xff')};
  const long ox = (long(width) - long(print.width)) / 2, oy = (long(height) - long(print.height)) / 2;
  for (long y = 0; y < long(height); ++y)
    for (long x = 0; x < long(width); ++x) {
      const long sx = x - ox, sy = y - oy;
      if (sx >= 0 && sy >= 0 && sx < long(print.width) && sy < long(print.height))
        g.pixels[size_t(y) * width + size_t(x)] = print.pixels[size_t(sy) * print.width + size_t(sx)];
    }
  return g;
}

// Written as the prints of testdata: the directory at 8, the pixels after it in one strip.
// `subfile` is the NewSubfileType tag (0: the full-resolution image).
void WritePrint(const std::string& path, const Grey& g, uint32_t subfile = 0) {
  const uint16_t kShort = 3, kLong = 4;
  const std::vector<std::array<uint32_t, 3>> tags = {
      {254, kLong, subfile}, {256, kLong, g.width}, {257, kLong, g.height}, {258, kShort, 8},
      {259, kShort, 1},      {262, kShort, 1},      {273, kLong, 0},        {277, kShort, 1},
      {278, kLong, g.height}, {279, kLong, g.width * g.height}};
  const uint32_t pixelsAt = 8 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  std::string d = "II*";
  d += '\0';
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d += static_cast<char>(v >> (8 * i) & 0xff);
  };
  put(8, 4);
  put(static_cast<uint32_t>(tags.size()), 2);
  for (const auto& [tag, type, value] : tags) {
    put(tag, 2);
    put(type, 2);
    put(1, 4);
    put(tag == 273 ? pixelsAt : value, 4);
  }
  put(0, 4);
  d += g.pixels;
  std::ofstream(path, std::ios::binary) << d;
}

// A print of even ridges, period 9 pixels, running across (x, y) in steps `alongX` and `alongY`
// (0, 1: horizontal; 1, 1: diagonal), at the prints' own size of 388 x 374.
void WriteStripes(const std::string& path, int alongX, int alongY) {
  Grey stripes{388, 374, std::string(388 * 374, '\0')};
  for (uint32_t y = 0; y < stripes.height; ++y)
    for (uint32_t x = 0; x < stripes.width; ++x)
      stripes.pixels[y * stripes.width + x] =
          static_cast<char>(128 + 100 * std::sin(2 * M_PI * (alongX * double(x) + alongY * double(y)) / 9.0));
  WritePrint(path, stripes);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program on a pseudo-terminal of its own, as in a user's terminal window: it leads a session
// whose controlling terminal is the pty, so its process group is the terminal's foreground
// group; keys typed go through the terminal's line discipline (Ctrl-C is SIGINT to that whole
// group), and closing the master hangs the terminal up. What it writes is read from the master.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& workDir) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int slave = -1;
    termios tio {};
    cfmakeraw(&tio);
    // A terminal as a shell leaves it: lines, echo, signals from the keys, CR LF out.
    tio.c_iflag = ICRNL | IXON;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    tio.c_cflag = CS8 | CREAD;
    tio.c_cc[VINTR] = 3;
    tio.c_cc[VQUIT] = 28;
    tio.c_cc[VERASE] = 127;
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VMIN] = 1;
    if (openpty(&master_, &slave, nullptr, &tio, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    const char* dir = workDir.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test process has threads.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
      if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) _exit(126);
      if (slave > 2) close(slave);
      if (chdir(dir) != 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(slave);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~TerminalRun() {
    // A failed test still stops the run through its own stop path, then for good.
    if (!status_ && master_ >= 0) {
      type("\x03");
      waitExit(90000);
    }
    if (!status_) {
      kill(pid_, SIGKILL);
      waitExit(10000);
    }
    hangUp();
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t pid() const { return pid_; }
  // What the program wrote so far, without the terminal's carriage returns.
  std::string output() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }
  std::optional<std::string> waitForLine(const std::string& text, int timeoutMs) {
    std::optional<std::string> found;
    testsupport::waitUntil(
        [&] {
          for (const std::string& line : Lines(output()))
            if (line.find(text) != std::string::npos) {
              found = line;
              return true;
            }
          return false;
        },
        timeoutMs, 50);
    return found;
  }
  // Keys typed on the terminal.
  void type(const std::string& keys) {
    if (master_ >= 0) {
      const ssize_t ignored = write(master_, keys.data(), keys.size());
      (void)ignored;
    }
  }
  // The terminal goes away, as when its window is closed.
  void hangUp() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  bool waitExit(int timeoutMs) {
    return testsupport::waitUntil(
        [&] {
          if (status_) return true;
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeoutMs, 20);
  }
  // Until every end of the terminal is closed and what was written to it has been read: the
  // program's last lines can still be on their way through the terminal when it has exited.
  bool waitDrained(int timeoutMs) {
    return testsupport::waitUntil([&] { return drained_.load(); }, timeoutMs, 20);
  }

 private:
  void ReadLoop() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        // Every end of the slave is closed and all it wrote has been read (EIO): nothing more
        // comes until the test hangs up.
        drained_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard<std::mutex> lock(lock_);
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') seen_ += buffer[i];
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drained_{false};
  std::mutex lock_;
  std::string seen_;
  std::thread reader_;
};

// The command lines of a README's section: its indented lines that run mosquitto_sub or
// mosquitto_pub, in order.
std::vector<std::string> SectionCommands(const std::string& readme, const std::string& section) {
  std::vector<std::string> commands;
  bool inSection = false;
  for (const std::string& line : Lines(ReadFile(SourceDir() + "/" + readme))) {
    if (line.rfind("## ", 0) == 0) inSection = line == section;
    if (!inSection || line.rfind("    mosquitto_", 0) != 0) continue;
    const std::string command = line.substr(4);
    if (command.rfind("mosquitto_sub ", 0) == 0 || command.rfind("mosquitto_pub ", 0) == 0)
      commands.push_back(command);
  }
  return commands;
}

// pellam's walk through the fingerprint requests.
std::vector<std::string> ReadmeCommands() {
  return SectionCommands("pellam/README.md", "## The walk: requests step by step");
}

// The JSON of a mosquitto_pub line's -m '...'.
json RequestOf(const std::string& command) {
  const size_t from = command.find("-m '");
  const size_t to = command.rfind('\'');
  if (from == std::string::npos || to == std::string::npos || to <= from + 4) return json();
  return json::parse(command.substr(from + 4, to - from - 4), nullptr, false);
}

// A process gone or a zombie (its parent, the script, has gone before reaping it).
bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(") ");
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Processes still running whose environment holds `variable` (the run's READER_ROOT: every
// process the script starts inherits it).
std::vector<int> ProcessesWithEnvironment(const std::string& variable) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || Ended(static_cast<int>(pid))) continue;
    std::string environ = ReadFile(std::string("/proc/") + entry->d_name + "/environ");
    std::istringstream fields(environ);
    for (std::string field; std::getline(fields, field, '\0');)
      if (field == variable) {
        found.push_back(static_cast<int>(pid));
        break;
      }
  }
  closedir(proc);
  return found;
}

// Every process of the run whose root of fixed paths is `root` ends.
void ExpectNoProcessOfTheRun(const std::string& root) {
  std::vector<int> left;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        left = ProcessesWithEnvironment("READER_ROOT=" + root);
        return left.empty();
      },
      30000, 100))
      << left.size() << " processes of the run still run, the first pid " << (left.empty() ? 0 : left[0]);
}

// The modes of a folder and of everything below it that are not `folderMode` for folders and
// `fileMode` for files; also counts the files.
void CheckModes(const std::string& folder, mode_t folderMode, mode_t fileMode, int* files,
                std::vector<std::string>* wrong) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) && mode != folderMode) wrong->push_back(entry.path().string());
    if (S_ISREG(st.st_mode)) {
      ++*files;
      if (mode != fileMode) wrong->push_back(entry.path().string());
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) wrong->push_back(entry.path().string());
  }
}

const json kOk = {{"subSystem", 0}, {"code", 0}};

// What the README promises for each request, by correlation id, in the README's order.
struct Promise {
  const char* id;
  json expectedReturn;
  // Members of "result" and their values (a path of keys, then the value).
  std::vector<std::pair<std::vector<std::string>, json>> result;
};

const std::vector<Promise>& Promises() {
  static const std::vector<Promise> promises = {
      {"create", kOk, {}},
      {"select", kOk, {}},
      {"enrol", kOk, {}},
      // A verification's result names no finger: index 0's name.
      {"verify-alice",
       kOk,
       {{{"eLastStatus"}, "STATUS_ID_MATCH"}, {{"szUserID"}, "alice"}, {{"nFinger"}, "LEFT_LITTLE_FINGER"}}},
      {"verify-stranger", kOk, {{{"eLastStatus"}, "STATUS_ID_NO_MATCH"}, {{"nFinger"}, "LEFT_LITTLE_FINGER"}}},
      {"identify",
       kOk,
       {{{"eLastStatus"}, "STATUS_ID_USER_FOUND"},
        {{"szUserID"}, "alice"},
        {{"nFinger"}, "RIGHT_INDEX_FINGER"},
        {{"nMode"}, "OP_COMPLETE"},
        {{"nParameter"}, "STATUS_ID_USER_FOUND"}}},
      {"list", kOk, {{{"metrics", "dbMetrics", "nCurEnrolledUsers"}, 1}, {{"metrics", "users"}, nullptr}}},
  };
  return promises;
}

// ... and for the deletion after the waits.
const std::vector<Promise>& DeletionPromises() {
  static const std::vector<Promise> promises = {
      {"delete", kOk, {}},
      {"list-after-delete", kOk, {{{"metrics", "dbMetrics", "nCurEnrolledUsers"}, 0}}},
      {"identify-unselected",
       {{"subSystem", 0}, {"code", 2}},
       {{{"nMode"}, "OP_ERROR"}, {{"nParameter"}, "ERROR_ID_DB_NOT_LOADED"}}},
      {"select-again", kOk, {}},
  };
  return promises;
}

// How a test stops the run.
enum class Stop {
  Signal,      // SIGINT to the script alone, as a service manager or kill(1) sends it
  CtrlC,       // the interrupt key on its terminal: SIGINT to its whole foreground group
  HangUp,      // the terminal closed
};

void PrintTo(Stop how, std::ostream* out) {
  *out << (how == Stop::Signal ? "SIGINT to the script" : how == Stop::CtrlC ? "Ctrl-C on its terminal" : "hang-up");
}

// One scripts/run with the README's watcher, in a folder of its own.
class RunSession {
 public:
  RunSession() = default;
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;
  virtual ~RunSession() { Finish(); }

  void Finish() {
    // A failed test still stops the run through its own stop path, never by SIGKILL.
    if (run && run->running()) {
      run->signal(SIGINT);
      run->waitExit(90000);
    }
    term.reset();
  }

  std::unique_ptr<testsupport::ChildProcess> Start(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& out) {
    testsupport::ChildProcess::Options o;
    o.argv = argv;
    o.env = env;
    o.outPath = dir.file(out);
    o.workDir = dir.path();
    return std::make_unique<testsupport::ChildProcess>(o);
  }

  // The script's output so far, and its first line holding `text`, whichever way it runs.
  std::string RunOutput() { return term ? term->output() : run->output(); }
  std::optional<std::string> RunLine(const std::string& text, int timeoutMs) {
    return term ? term->waitForLine(text, timeoutMs) : run->waitForLine(text, timeoutMs);
  }

  // The value after `prefix` up to the next space or ")" on the run's line holding `key`.
  std::string FromRunLine(const std::string& key, const std::string& prefix) {
    const auto line = RunLine(key, 0);
    if (!line) return "";
    const size_t at = line->find(prefix);
    if (at == std::string::npos) return "";
    const size_t start = at + prefix.size();
    return line->substr(start, line->find_first_of(" )", start) - start);
  }

  // Starts scripts/run with `prints` (none: the default ones), on a terminal of its own or
  // not, and the README's watcher, and waits until pellam is up.
  void StartRunAndWatcher(const std::string& watchCommand, const std::vector<std::string>& prints,
                          bool onTerminal = false) {
    std::vector<std::string> argv = {"/bin/bash", SourceDir() + "/scripts/run", READER_BUILD_DIR};
    argv.insert(argv.end(), prints.begin(), prints.end());
    if (onTerminal)
      term = std::make_unique<TerminalRun>(argv, std::map<std::string, std::string>{{"TMPDIR", dir.path()}},
                                           dir.path());
    else
      run = Start(argv, {{"TMPDIR", dir.path()}}, "run.out");
    const auto broker = RunLine("broker: mosquitto pid ", 60000);
    ASSERT_TRUE(broker) << RunOutput();
    const std::string port = FromRunLine("broker: mosquitto pid ", "127.0.0.1:");
    ASSERT_FALSE(port.empty()) << *broker;
    shellEnv = {{"P", port}};
    // The watcher, started before pellam can have come up.
    watch = Start({"/bin/sh", "-c", "exec " + watchCommand}, shellEnv, "watch.out");
    ASSERT_TRUE(watch->waitForLine(std::regex("^pellam/event .*\"name\":\"STARTUP\""), 120000))
        << watch->output() << "\n--- run ---\n" << RunOutput();
    EXPECT_TRUE(RunLine("pellam: ready", 30000)) << RunOutput();
  }

  // Runs a README mosquitto_pub line.
  void Publish(const std::string& command, const std::string& name) {
    auto publish = Start({"/bin/sh", "-c", "exec " + command}, shellEnv, "pub-" + name);
    const auto status = publish->waitExit(30000);
    ASSERT_TRUE(status && testsupport::ChildProcess::exitCode(*status) == 0) << publish->output();
  }

  // The watcher's line of the answer to request `id` on topic `from`.
  std::optional<std::string> AnswerLine(const std::string& from, const std::string& id, int timeoutMs) {
    return watch->waitForLine(std::regex("^" + from + " \\{\"correlationId\":\"" + id + "\""), timeoutMs);
  }

  // The run stopped as `how` says: the script ends, every process it reported and everything
  // else that carries its root ends, none needed more than its own stop signal, and pellam
  // logs its shut-down on SIGINT. After a hang-up the stop's lines are in the run's stop log.
  void StopStopsEverything(Stop how) {
    std::vector<int> pids;
    const std::regex pidLine("^[^ :]+: (mosquitto )?pid ([0-9]+)");
    for (const std::string& line : Lines(RunOutput())) {
      std::smatch m;
      if (std::regex_search(line, m, pidLine)) pids.push_back(std::stoi(m[2]));
    }
    EXPECT_GE(pids.size(), 2u) << RunOutput();
    const std::string root = FromRunLine("root of fixed paths: ", "paths: ");
    ASSERT_FALSE(root.empty()) << RunOutput();
    const std::string pellamLog = FromRunLine("pellam: pid ", "(log ");

    bool ended = false;
    if (how == Stop::Signal) {
      run->signal(SIGINT);
      ended = run->waitExit(120000).has_value();
    } else {
      ASSERT_TRUE(term);
      if (how == Stop::CtrlC) {
        term->type("\x03");
      } else {
        term->hangUp();
      }
      ended = term->waitExit(120000);
      // Its last lines are read from the terminal once all of it has come through.
      if (ended && how == Stop::CtrlC) {
        EXPECT_TRUE(term->waitDrained(30000)) << "something of the run still holds its terminal";
      }
    }
    ASSERT_TRUE(ended) << "the script did not stop\n" << RunOutput();
    std::string said = RunOutput();
    if (how == Stop::HangUp) said = ReadFile(pellamLog.substr(0, pellamLog.rfind('/')) + "/run-stop.log");
    EXPECT_NE(said.find("stopped; logs kept in "), std::string::npos) << said;
    EXPECT_EQ(said.find(" still runs "), std::string::npos)
        << "a process did not stop when asked\n" << said << LogsOfTheStillRunning(said);
    if (!pellamLog.empty()) {
      EXPECT_NE(ReadFile(pellamLog).find("Shut down...signal code - 2"), std::string::npos) << ReadFile(pellamLog);
    }
    for (int pid : pids) EXPECT_TRUE(testsupport::waitUntil([&] { return Ended(pid); }, 30000, 50)) << "pid " << pid;
    ExpectNoProcessOfTheRun(root);
  }
  void CtrlCStopsEverything() { StopStopsEverything(Stop::Signal); }

  // The end of the log of each process the stop had to insist on, to show where it stood.
  std::string LogsOfTheStillRunning(const std::string& said) {
    std::string logs;
    std::set<std::string> shown;
    const std::regex stillRuns("^([^ ]+) \\(pid [0-9]+\\) still runs ");
    for (const std::string& line : Lines(said)) {
      std::smatch m;
      if (!std::regex_search(line, m, stillRuns) || !shown.insert(m[1].str()).second) continue;
      const std::string log = ReadFile(FromRunLine(m[1].str() + ": pid ", "(log "));
      logs += "--- the end of " + m[1].str() + "'s log ---\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    return logs;
  }

  // Publishes the README request `command` and waits for its answer; its "return".
  json Ask(const std::string& command, const std::string& id) {
    Publish(command, id);
    if (::testing::Test::HasFatalFailure()) return json();
    const json request = RequestOf(command);
    const std::string from = request.value("from", "");
    const auto line = AnswerLine(from, id, 120000);
    if (!line) return json();
    const json answer = json::parse(line->substr(from.size() + 1), nullptr, false);
    return answer.is_object() ? answer["response"]["return"] : json();
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> run;
  std::unique_ptr<TerminalRun> term;
  std::unique_ptr<testsupport::ChildProcess> watch;
  std::map<std::string, std::string> shellEnv;
};

// The answers among the watcher's lines but those to status requests, for a failure's message.
std::string Answers(const std::string& text) {
  std::string out;
  for (const std::string& l : Lines(text))
    if (l.rfind("demo/reply ", 0) == 0 && l.find("\"status-") == std::string::npos) out += l.substr(0, 600) + "\n";
  return out;
}

// The correlation id of a README request line, whichever way its payload is written.
std::string CorrelationOf(const std::string& command) {
  std::smatch m;
  return std::regex_search(command, m, std::regex("\"correlationId\":\"([^\"]+)\"")) ? m[1].str() : "";
}

class FingerprintRun : public ::testing::Test, public RunSession {
 protected:
  void TearDown() override { Finish(); }

  // The README section's requests, in order, each after the answer of the one before, each
  // answer checked against its promise; the watcher's line count after the answer to `mark`.
  size_t AskAsPromised(const std::string& section, const std::vector<Promise>& promises, const std::string& mark) {
    const std::vector<std::string> commands = SectionCommands("pellam/README.md", section);
    std::vector<std::string> publishes;
    for (const std::string& c : commands)
      if (c.rfind("mosquitto_pub ", 0) == 0) publishes.push_back(c);
    EXPECT_EQ(publishes.size(), promises.size()) << section;
    size_t markLine = 0;
    for (size_t i = 0; i < publishes.size() && i < promises.size(); ++i) {
      const Promise& promise = promises[i];
      SCOPED_TRACE(promise.id);
      const json request = RequestOf(publishes[i]);
      EXPECT_TRUE(request.is_object()) << publishes[i];
      EXPECT_EQ(request.value("correlationId", ""), promise.id) << "README request " << i + 1;
      Publish(publishes[i], promise.id);
      if (::testing::Test::HasFatalFailure()) return markLine;
      const std::string from = request.value("from", "");
      const auto answerLine = AnswerLine(from, promise.id, 120000);
      if (!answerLine) {
        ADD_FAILURE() << "no answer\n--- pellam ---\n" << ReadFile(FromRunLine("pellam: pid ", "(log "));
        return markLine;
      }
      const json answer = json::parse(answerLine->substr(from.size() + 1), nullptr, false);
      EXPECT_TRUE(answer.is_object()) << *answerLine;
      if (!answer.is_object()) continue;
      EXPECT_EQ(answer.value("type", ""), "response");
      const json& response = answer["response"];
      EXPECT_EQ(response.value("name", ""), request["request"]["name"]);
      EXPECT_EQ(response["return"], promise.expectedReturn) << answer.dump();
      for (const auto& [path, value] : promise.result) {
        const json* at = &response["result"];
        for (const std::string& key : path) at = at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
        EXPECT_TRUE(at != nullptr && *at == value) << path.back() << " in " << answer.dump();
      }
      if (promise.id == mark) markLine = Lines(watch->output()).size();
    }
    return markLine;
  }

  // The index of the watcher's first line that matches, or -1.
  long WatchLine(const std::regex& line) {
    const std::vector<std::string> seen = Lines(watch->output());
    for (size_t i = 0; i < seen.size(); ++i)
      if (std::regex_search(seen[i], line)) return static_cast<long>(i);
    return -1;
  }
  long CountWatchLines(const std::string& text) {
    long n = 0;
    for (const std::string& l : Lines(watch->output())) n += l.find(text) != std::string::npos;
    return n;
  }
  // The answer's "response" to README request `id`, on demo/reply.
  json ResponseTo(const std::string& id) {
    const auto line = AnswerLine("demo/reply", id, 120000);
    if (!line) return json();
    const json answer = json::parse(line->substr(std::string("demo/reply ").size()), nullptr, false);
    return answer.is_object() ? answer["response"] : json();
  }
  // Asks Application_Status until pellam says it runs `name`.
  bool WaitProcessing(const std::string& name) {
    static int n = 0;
    return testsupport::waitUntil(
        [&] {
          const std::string id = "status-" + std::to_string(++n);
          const json status = {{"correlationId", id}, {"from", "demo/reply"}, {"to", "pellam/request"},
                               {"type", "request"},
                               {"request", {{"name", "Application_Status"}, {"params", json::array()}, {"options", json::object()}}}};
          Publish("mosquitto_pub -h 127.0.0.1 -p \"$P\" -t pellam/request -m '" + status.dump() + "'", id);
          const json result = ResponseTo(id)["result"];
          return result.is_object() && result.value("processingCommand", false) && result.value("lastCommand", "") == name;
        },
        60000, 200);
  }

  // The README's section after the walk, in its order, on the queue the walk used up.
  void WaitsAbortsAndTextThatIsNotUtf8() {
    const std::vector<std::string> commands =
        SectionCommands("pellam/README.md", "## Waits, aborts and a request that is not text");
    std::map<std::string, std::string> byId;
    for (const std::string& c : commands) byId[CorrelationOf(c)] = c;
    for (const char* id : {"wait-enrol", "abort-enrol", "wait-identify", "abort-identify", "not-text"})
      ASSERT_EQ(byId.count(id), 1u) << id << " is not a request of the section";
    const json aborted = {{"subSystem", 2}, {"code", 2}}, abortAnswered = {{"subSystem", 2}, {"code", 0}};

    // The enrolment waits; once its capturing events come the abort is answered first, then it.
    const long capturing = CountWatchLines("\"name\":\"CAPTURING\"");
    Publish(byId["wait-enrol"], "wait-enrol");
    ASSERT_TRUE(testsupport::waitUntil([&] { return CountWatchLines("\"name\":\"CAPTURING\"") > capturing; }, 60000, 50))
        << Answers(watch->output());
    Publish(byId["abort-enrol"], "abort-enrol");
    json enrol = ResponseTo("wait-enrol"), abort = ResponseTo("abort-enrol");
    EXPECT_EQ(abort["return"], abortAnswered) << abort.dump();
    EXPECT_EQ(enrol["return"], aborted) << enrol.dump();
    EXPECT_EQ(enrol["result"], "ABORTED") << enrol.dump();
    EXPECT_LT(WatchLine(std::regex("^demo/reply \\{\"correlationId\":\"abort-enrol\"")),
              WatchLine(std::regex("^demo/reply \\{\"correlationId\":\"wait-enrol\"")));

    // The timed identification answers first; the watchdog answers the abort it left.
    Publish(byId["wait-identify"], "wait-identify");
    ASSERT_TRUE(WaitProcessing("K600_ID_Identify")) << Answers(watch->output());
    Publish(byId["abort-identify"], "abort-identify");
    const json identify = ResponseTo("wait-identify");
    abort = ResponseTo("abort-identify");
    EXPECT_EQ(identify["return"], aborted) << identify.dump();
    EXPECT_EQ(identify["result"], "MAX_WAIT_OCCURED") << identify.dump();
    EXPECT_EQ(abort["return"], abortAnswered) << abort.dump();
    EXPECT_LT(WatchLine(std::regex("^demo/reply \\{\"correlationId\":\"wait-identify\"")),
              WatchLine(std::regex("^demo/reply \\{\"correlationId\":\"abort-identify\"")));
    const std::string pellamLog = FromRunLine("pellam: pid ", "(log ");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          const std::string log = ReadFile(pellamLog);
          return log.find("Abort command has got stuck - resetting.") != std::string::npos &&
                 log.find("Stuck command:K600_ID_Identify") != std::string::npos;
        },
        30000, 50))
        << ReadFile(pellamLog).substr(0, 4000);

    // Text that is not UTF-8 in the user id: answered, naming the member.
    Publish(byId["not-text"], "not-text");
    const json refused = ResponseTo("not-text");
    EXPECT_EQ(refused["return"], json({{"subSystem", 1}, {"code", 316}})) << refused.dump();
    EXPECT_EQ(refused["result"], "request.params[2]: not valid UTF-8 text") << refused.dump();
    EXPECT_EQ(refused["params"][2], "al\xef\xbf\xbd" "ce") << refused.dump();
  }
};

TEST_F(FingerprintRun, ReadmeRequestsGiveThePromisedAnswersAndCtrlCStopsEverything) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::vector<std::string> commands = ReadmeCommands();
  ASSERT_FALSE(commands.empty()) << "no mosquitto lines in pellam's README walk";
  ASSERT_EQ(commands[0].rfind("mosquitto_sub ", 0), 0u) << commands[0];
  std::vector<json> requests;
  for (size_t i = 1; i < commands.size(); ++i) {
    ASSERT_EQ(commands[i].rfind("mosquitto_pub ", 0), 0u) << commands[i];
    requests.push_back(RequestOf(commands[i]));
    ASSERT_TRUE(requests.back().is_object()) << commands[i];
  }
  ASSERT_EQ(requests.size(), Promises().size());
  for (size_t i = 0; i < requests.size(); ++i)
    ASSERT_EQ(requests[i].value("correlationId", ""), Promises()[i].id) << "README request " << i + 1;

  StartRunAndWatcher(commands[0], {});
  if (HasFatalFailure()) return;

  const size_t enrolAnswerLine = AskAsPromised("## The walk: requests step by step", Promises(), "enrol");
  if (HasFatalFailure()) return;

  // The enrolment's three captures came as capture events before its answer.
  int captures = 0;
  const std::vector<std::string> seen = Lines(watch->output());
  for (size_t i = 0; i < seen.size() && i < enrolAnswerLine; ++i) {
    if (seen[i].rfind("pellam/event ", 0) != 0) continue;
    const json e = json::parse(seen[i].substr(13), nullptr, false);
    if (!e.is_object() || e["event"].value("name", "") != "CAPTURE") continue;
    ++captures;
    const json& capture = e["event"]["attributes"]["capture"];
    EXPECT_EQ(capture.value("type", ""), "image/jpeg");
    EXPECT_EQ(capture.value("width", 0), 280);
    EXPECT_EQ(capture.value("height", 0), 352);
    ASSERT_TRUE(capture["data"].is_array() && capture["data"].size() > 2);
    EXPECT_EQ(capture["data"][0], 255);
    EXPECT_EQ(capture["data"][1], 216);
  }
  EXPECT_EQ(captures, 3);

  WaitsAbortsAndTextThatIsNotUtf8();
  if (HasFatalFailure()) return;
  AskAsPromised("## Deleting a user", DeletionPromises(), "");
  if (HasFatalFailure()) return;

  const std::string database = FromRunLine("pellam: fingerprint engine ", "database ");
  CtrlCStopsEverything();
  if (HasFatalFailure()) return;

  // The database: a 0700 folder of 0700 folders and 0600 files.
  ASSERT_FALSE(database.empty()) << RunOutput();
  struct stat st {};
  ASSERT_EQ(stat(database.c_str(), &st), 0) << database;
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  int files = 0;
  std::vector<std::string> wrong;
  CheckModes(database, 0700, 0600, &files, &wrong);
  EXPECT_GT(files, 0) << database;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " with another mode, the first " << (wrong.empty() ? "" : wrong[0]);
}

// A stop while an enrolment waits for a finger: the simulated finger shows one print, so the
// enrolment's second capture waits; the stop aborts it, its answer says so, and everything
// ends. Ctrl-C typed on the script's terminal reaches its whole foreground group at once, the
// broker too unless it runs apart; a closed terminal hangs up the script.
class WaitingEnrolmentStop : public FingerprintRun, public ::testing::WithParamInterface<Stop> {};

TEST_P(WaitingEnrolmentStop, AbortsTheEnrolmentAndStopsEverything) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::vector<std::string> commands = ReadmeCommands();
  ASSERT_GE(commands.size(), 4u) << "the README's watcher, create, select and enrol lines";
  const json enrol = RequestOf(commands[3]);
  ASSERT_EQ(enrol.value("correlationId", ""), "enrol") << commands[3];

  StartRunAndWatcher(commands[0], {SourceDir() + "/testdata/fvc2002_db1_b/101_1.tif"}, GetParam() != Stop::Signal);
  if (HasFatalFailure()) return;
  const char* ids[] = {"create", "select", "enrol"};
  for (int i = 0; i < 3; ++i) {
    Publish(commands[i + 1], ids[i]);
    if (HasFatalFailure()) return;
    if (i < 2) {
      ASSERT_TRUE(AnswerLine(RequestOf(commands[i + 1]).value("from", ""), ids[i], 120000)) << watch->output();
    }
  }
  // The one print is taken; the next capture has no finger to wait for but the user's.
  // A capture event carries the whole image: too long a line for a regex.
  const auto isCapture = [](const std::string& l) {
    return l.rfind("pellam/event ", 0) == 0 && l.find("\"name\":\"CAPTURE\"") != std::string::npos;
  };
  ASSERT_TRUE(watch->waitForLine(isCapture, 120000)) << watch->output();
  ASSERT_FALSE(AnswerLine(enrol.value("from", ""), "enrol", 2000)) << "the enrolment ended without a finger";

  const auto stopAsked = std::chrono::steady_clock::now();
  StopStopsEverything(GetParam());
  if (HasFatalFailure()) return;
  const auto answer = AnswerLine(enrol.value("from", ""), "enrol", 0);
  ASSERT_TRUE(answer) << "the waiting enrolment got no answer\n" << watch->output();
  const json reply = json::parse(answer->substr(enrol.value("from", "").size() + 1), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << *answer;
  EXPECT_EQ(reply["response"].value("name", ""), "K600_ID_Enroll_User_Record") << *answer;
  EXPECT_NE(answer->find("ABORTED"), std::string::npos) << *answer;
  std::printf("stop during a waiting enrolment: the run stopped in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAsked).count());
}

INSTANTIATE_TEST_SUITE_P(Stops, WaitingEnrolmentStop, ::testing::Values(Stop::Signal, Stop::CtrlC, Stop::HangUp),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                           return info.param == Stop::Signal  ? std::string("SignalToTheScript")
                                  : info.param == Stop::CtrlC ? std::string("CtrlCOnItsTerminal")
                                                              : std::string("TerminalHangsUp");
                         });

// A print that is not there, or not a TIFF the simulated sensor can show: the message names
// it and why, and nothing starts (no run folder is made).
TEST(FingerprintRunPrints, ABadPrintIsNamedAndNothingStarts) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::string good = SourceDir() + "/testdata/fvc2002_db1_b/101_1.tif";
  std::ofstream(dir.file("text.tif")) << "not an image\n";
  // A big-endian header, and a little-endian one cut inside the offset of its directory.
  std::ofstream(dir.file("big-endian.tif"), std::ios::binary) << std::string("MM\0*\0\0\0\x08", 8);
  std::ofstream(dir.file("truncated.tif"), std::ios::binary) << std::string("II*\0\x08", 5);
  // What only the simulated sensor's own reader finds: pixels cut short, a reduced-resolution
  // image, a print larger than the sensor takes.
  const std::string whole = ReadFile(good);
  std::ofstream(dir.file("cut.tif"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  const Grey print = ReadPrint(good);
  WritePrint(dir.file("thumbnail.tif"), print, 1);
  WritePrint(dir.file("huge.tif"), OnCanvas(print, 2049, 400));
  // An even grey, and a bare platen lit unevenly (a ramp from 0 to 255 across): no finger on
  // either, so the sensor shows the bare platen.
  WritePrint(dir.file("grey.tif"), Grey{388, 374, std::string(388 * 374, '\x80')});
  Grey ramp{388, 374, std::string(388 * 374, '\0')};
  for (uint32_t y = 0; y < ramp.height; ++y)
    for (uint32_t x = 0; x < ramp.width; ++x) ramp.pixels[y * ramp.width + x] = static_cast<char>(x * 255 / 387);
  WritePrint(dir.file("ramp.tif"), ramp);
  const struct {
    std::string print;
    std::string says;
  } cases[] = {
      {dir.file("missing.tif"), "No such file or directory"},
      {dir.file("text.tif"), "is not a TIFF file"},
      {dir.file("big-endian.tif"), "is a big-endian TIFF file"},
      {dir.file("truncated.tif"), "is a damaged TIFF file"},
      {dir.file("cut.tif"), ": TIFF pixels beyond the data"},
      {dir.file("thumbnail.tif"), ": TIFF is not a full-resolution image"},
      {dir.file("huge.tif"), ": 2049 x 400 is larger than the simulated sensor takes (2048 x 2048)"},
      {dir.file("grey.tif"), ": the engine's presence check finds no finger in it"},
      {dir.file("ramp.tif"), ": the engine's presence check finds no finger in it"},
      // One the engine's presence check finds too little finger in: never taken.
      {SourceDir() + "/testdata/fvc2002_db1_b/110_1.tif", ": the engine's presence check finds too little of the finger"},
  };
  const std::string runs = dir.file("runs");
  mkdir(runs.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print);
    testsupport::ChildProcess::Options o;
    o.argv = {"/bin/bash", SourceDir() + "/scripts/run", READER_BUILD_DIR, good, c.print};
    o.env = {{"TMPDIR", runs}};
    o.outPath = dir.file("out.txt");
    testsupport::ChildProcess script(o);
    const auto status = script.waitExit(30000);
    ASSERT_TRUE(status);
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 2);
    const std::string out = script.output();
    EXPECT_NE(out.find("print " + c.print), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("nothing started"), std::string::npos) << out;
    EXPECT_EQ(out.find("broker:"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(runs)) << "a run folder was made";
  }
}

// A process that ignores its stop: the script says so, insists with SIGTERM, then SIGKILL, and
// still ends. The build folder holds only a device server that ignores every stop signal.
TEST(RunScriptStop, AProcessThatIgnoresItsStopIsEndedAndNamed) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::string build = dir.file("build");
  std::filesystem::create_directories(build + "/dovane");
  const std::string stub = build + "/dovane/dovane";
  std::ofstream(stub) << "#!/bin/sh\ntrap '' INT TERM\necho deaf\nwhile :; do sleep 0.2; done\n";
  chmod(stub.c_str(), 0700);
  mkdir(dir.file("runs").c_str(), 0700);
  testsupport::ChildProcess::Options o;
  o.argv = {"/bin/bash", SourceDir() + "/scripts/run", build};
  o.env = {{"TMPDIR", dir.file("runs")}};
  o.outPath = dir.file("out.txt");
  testsupport::ChildProcess run(o);
  const auto started = run.waitForLine("dovane: pid ", 60000);
  ASSERT_TRUE(started) << run.output();
  const int pid = std::stoi(started->substr(started->find("pid ") + 4));
  ASSERT_TRUE(run.waitForLine("Ctrl-C stops everything", 60000)) << run.output();
  const std::string log = started->substr(started->find("(log ") + 5, started->find(')') - started->find("(log ") - 5);
  ASSERT_TRUE(testsupport::waitUntil([&] { return ReadFile(log).find("deaf") != std::string::npos; }, 30000, 50));

  run.signal(SIGINT);
  ASSERT_TRUE(run.waitExit(120000)) << run.output();
  EXPECT_TRUE(run.waitForLine("dovane (pid " + std::to_string(pid) + ") still runs 20 s after SIGTERM: sending SIGTERM", 0))
      << run.output();
  EXPECT_TRUE(run.waitForLine("dovane (pid " + std::to_string(pid) + ") still runs 5 s after SIGTERM: sending SIGKILL", 0))
      << run.output();
  EXPECT_TRUE(run.waitForLine("stopped; logs kept in ", 0)) << run.output();
  // The stop's own lines say it; the shell adds no "Killed" line of its own.
  EXPECT_EQ(run.output().find("Killed"), std::string::npos) << run.output();
  EXPECT_TRUE(testsupport::waitUntil([&] { return Ended(pid); }, 30000, 50));
}

// A child of the run that ended long before the stop, whose number the system has since given
// to another process (numbers come round within minutes on a busy machine): the stop neither
// waits for that process nor signals it. In a PID namespace of the test's own, the device
// server ends at once and a bystander is started on its number before the run is stopped.
TEST(RunScriptStop, AnEndedChildsNumberInAnotherProcessIsLeftAlone) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace of the test's own needs root";
  testsupport::TempDir dir;
  const std::string build = dir.file("build");
  std::filesystem::create_directories(build + "/dovane");
  const std::string stub = build + "/dovane/dovane";
  std::ofstream(stub) << "#!/bin/sh\nexit 0\n";
  chmod(stub.c_str(), 0700);
  mkdir(dir.file("runs").c_str(), 0700);
  const std::string driver = dir.file("driver.sh");
  std::ofstream(driver)
      << "out=$1 build=$2 script=$3\n"
         "bash \"$script\" \"$build\" >\"$out\" 2>&1 &\n"
         "run=$!\n"
         "stop() { echo \"$1\"; kill -TERM $run; wait $run; exit 2; }\n"
         "for _ in $(seq 1200); do grep -q '^Ctrl-C stops everything' \"$out\" && break; sleep 0.1; done\n"
         "grep -q '^Ctrl-C stops everything' \"$out\" || stop 'the run did not start'\n"
         "child=$(sed -n 's/^dovane: pid \\([0-9]*\\) .*/\\1/p' \"$out\")\n"
         "[ -n \"$child\" ] || stop 'no device server'\n"
         "for _ in $(seq 600); do [ -e /proc/$child ] || break; sleep 0.1; done\n"
         "[ -e /proc/$child ] && stop 'the device server did not end'\n"
         "bystander=\n"
         "for _ in $(seq 50); do\n"
         "  echo $((child - 1)) > /proc/sys/kernel/ns_last_pid || stop 'no choice of process numbers'\n"
         "  sleep 600 &\n"
         "  if [ $! = \"$child\" ]; then bystander=$!; break; fi\n"
         "  kill $!\n"
         "done\n"
         "[ -n \"$bystander\" ] || stop \"no process got number $child\"\n"
         "echo \"bystander on $child\"\n"
         "kill -TERM $run\n"
         "wait $run\n"
         "echo \"run ended: $?\"\n"
         "if [ -e /proc/$bystander ]; then echo 'bystander still runs'; kill $bystander; else echo 'bystander ended'; fi\n"
         "wait\n";
  testsupport::ChildProcess::Options o;
  o.argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/bash", driver, dir.file("run.txt"), build,
            SourceDir() + "/scripts/run"};
  o.env = {{"TMPDIR", dir.file("runs")}};
  o.outPath = dir.file("driver.txt");
  testsupport::ChildProcess namespaced(o);
  ASSERT_TRUE(namespaced.waitExit(240000)) << namespaced.output();
  const std::string said = namespaced.output(), run = ReadFile(dir.file("run.txt"));
  ASSERT_NE(said.find("bystander on "), std::string::npos) << said << run;
  EXPECT_NE(said.find("run ended: 143"), std::string::npos) << said << run;
  EXPECT_NE(said.find("bystander still runs"), std::string::npos) << said << run;
  EXPECT_EQ(run.find(" still runs "), std::string::npos) << run;
  EXPECT_NE(run.find("stopped; logs kept in "), std::string::npos) << run;
}

// A build folder whose only daemon is a device server that sleeps until it is stopped.
std::string SleepingBuild(const testsupport::TempDir& dir) {
  const std::string build = dir.file("build");
  std::filesystem::create_directories(build + "/dovane");
  const std::string stub = build + "/dovane/dovane";
  std::ofstream(stub) << "#!/bin/sh\nexec sleep 600\n";
  chmod(stub.c_str(), 0700);
  return build;
}

// The one run folder under `runs`, or "".
std::string RunFolder(const std::string& runs) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(runs, error))
    if (entry.path().filename().string().rfind("reader-run-", 0) == 0) return entry.path().string();
  return "";
}

// A program on PATH in place of mosquitto: `body` (a shell script's lines after the #! line).
std::map<std::string, std::string> MosquittoInstead(const testsupport::TempDir& dir, const std::string& body) {
  const std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0700);
  const std::string shim = bin + "/mosquitto";
  std::ofstream(shim) << "#!/bin/sh\n" << body;
  chmod(shim.c_str(), 0700);
  const char* path = std::getenv("PATH");
  return {{"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}, {"TMPDIR", dir.file("runs")}};
}

// A TCP listener on a free loopback port that never accepts: the port is taken.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stand-in for mosquitto that says it runs and listens on the run's port, but never answers
// a client: each probe meets a listener that keeps it waiting. It logs each connection.
std::string SilentBrokerBody(const testsupport::TempDir& dir) {
  const std::string script = dir.file("silent.py");
  std::ofstream(script) << "import socket, sys\n"
                           "port = next(int(l.split()[1]) for l in open(sys.argv[1]) if l.startswith('listener'))\n"
                           "s = socket.socket()\n"
                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                           "s.bind(('127.0.0.1', port))\n"
                           "s.listen(16)\n"
                           "print('a listener that never answers, running', flush=True)\n"
                           "held = []\n"
                           "while True:\n"
                           "    held.append(s.accept()[0])\n"
                           "    print('connection taken', flush=True)\n";
  return "exec /usr/bin/python3 " + script + " \"$2\"\n";
}

// When no broker can be had, five tries on five ports, the run says so, starts nothing else,
// stops what it started and exits with status 1: every try meets a port that is taken (the
// real mosquitto on a port another program holds), or a listener that never answers a client.
TEST(RunScriptBroker, NoBrokerAfterFiveTriesIsSaidAndTheRunStops) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const char* mosquitto = std::getenv("READER_MOSQUITTO");
  TakenPort taken;
  std::ofstream(dir.file("taken.conf")) << "listener " << taken.port() << " 127.0.0.1\nallow_anonymous true\n";
  const struct {
    const char* name;
    std::string shim;
    const char* eachTryLogs;
  } cases[] = {
      {"a port taken",
       std::string("exec ") + (mosquitto != nullptr && *mosquitto != '\0' ? mosquitto : "/usr/sbin/mosquitto") +
           " -c " + dir.file("taken.conf") + "\n",
       "Address already in use"},
      {"a listener that never answers", SilentBrokerBody(dir), "a listener that never answers, running"},
  };
  const std::string build = SleepingBuild(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("runs"));
    mkdir(dir.file("runs").c_str(), 0700);
    testsupport::ChildProcess::Options o;
    o.argv = {"/bin/bash", SourceDir() + "/scripts/run", build};
    o.env = MosquittoInstead(dir, c.shim);
    o.outPath = dir.file("out.txt");
    testsupport::ChildProcess run(o);
    const auto status = run.waitExit(200000);
    ASSERT_TRUE(status) << "the run did not give up\n" << run.output();
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 1) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("scripts/run: no broker could be started: 5 tries, each on a new port, met a port taken or a "
                       "broker that did not answer (logs "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("broker: mosquitto pid"), std::string::npos) << out;
    EXPECT_EQ(out.find("dovane: pid"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped; logs kept in "), std::string::npos) << out;
    const std::string folder = RunFolder(dir.file("runs"));
    ASSERT_FALSE(folder.empty());
    for (int i = 1; i <= 5; ++i) {
      const std::string log = ReadFile(folder + "/logs/mosquitto-try-" + std::to_string(i) + ".log");
      EXPECT_NE(log.find(c.eachTryLogs), std::string::npos) << "try " << i << ": " << log;
    }
    ExpectNoProcessOfTheRun(folder + "/root");
  }
}

// A terminal closed while a broker check waits on a listener that never answers: the run stops
// then, the check with it, and says so in its stop log.
TEST(RunScriptBroker, AClosedTerminalDuringABrokerCheckStopsTheRun) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  mkdir(dir.file("runs").c_str(), 0700);
  const std::string build = SleepingBuild(dir);
  TerminalRun term({"/bin/bash", SourceDir() + "/scripts/run", build}, MosquittoInstead(dir, SilentBrokerBody(dir)),
                   dir.path());
  std::string folder;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        folder = RunFolder(dir.file("runs"));
        return !folder.empty() && ReadFile(folder + "/logs/mosquitto.log").find("connection taken") != std::string::npos;
      },
      60000, 50))
      << term.output();
  term.hangUp();
  ASSERT_TRUE(term.waitExit(60000)) << "the run did not stop";
  const std::string said = ReadFile(folder + "/logs/run-stop.log");
  EXPECT_NE(said.find("stopped; logs kept in "), std::string::npos) << said;
  EXPECT_EQ(said.find("no broker could be started"), std::string::npos) << said;
  ExpectNoProcessOfTheRun(folder + "/root");
}

// The last line's hint removes the run's folder, pasted as it stands, whatever the folder's
// name: under a TMPDIR with a space the unquoted one removed another folder ("my") instead.
TEST(RunScriptStop, TheRemoveHintRemovesTheRunWhateverItsFolderName) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::string runs = dir.file("my runs");
  mkdir(runs.c_str(), 0700);
  mkdir(dir.file("my").c_str(), 0700);
  std::ofstream(dir.file("my") + "/keep") << "not the run's\n";
  testsupport::ChildProcess::Options o;
  o.argv = {"/bin/bash", SourceDir() + "/scripts/run", SleepingBuild(dir)};
  o.env = {{"TMPDIR", runs}};
  o.outPath = dir.file("out.txt");
  testsupport::ChildProcess run(o);
  ASSERT_TRUE(run.waitForLine("Ctrl-C stops everything", 60000)) << run.output();
  const std::string folder = RunFolder(runs);
  ASSERT_FALSE(folder.empty());
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitExit(120000)) << run.output();
  const auto last = run.waitForLine("(remove the run with: rm -r ", 0);
  ASSERT_TRUE(last) << run.output();
  const std::string marker = "(remove the run with: ";
  const size_t from = last->find(marker) + marker.size();
  ASSERT_EQ(last->back(), ')') << *last;
  const std::string command = last->substr(from, last->size() - 1 - from);
  testsupport::ChildProcess::Options paste;
  paste.argv = {"/bin/bash", "-c", command};
  paste.outPath = dir.file("paste.txt");
  paste.workDir = dir.path();
  testsupport::ChildProcess shell(paste);
  const auto status = shell.waitExit(30000);
  ASSERT_TRUE(status);
  EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0) << command << "\n" << shell.output();
  EXPECT_FALSE(std::filesystem::exists(folder)) << command;
  EXPECT_TRUE(std::filesystem::exists(dir.file("my") + "/keep")) << command;
}

// What the script is given that it cannot run: a build folder mistyped, none built yet on a
// clone (the script's copy in a folder of its own), a folder with no daemon built in it, a
// folder of prints in the build folder's place. Each is said, with what to do, and nothing
// starts.
TEST(RunScriptArguments, AMistypedOrMissingBuildFolderIsSaidAndNothingStarts) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::string clone = dir.file("clone");
  std::filesystem::create_directories(clone + "/scripts");
  std::filesystem::copy_file(SourceDir() + "/scripts/run", clone + "/scripts/run");
  const std::string empty = dir.file("empty");
  mkdir(empty.c_str(), 0700);
  const std::string prints = SourceDir() + "/testdata/fvc2002_db1_b";
  const std::string runs = dir.file("runs");
  mkdir(runs.c_str(), 0700);
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> says;
  } cases[] = {
      {{"/bin/bash", SourceDir() + "/scripts/run", "build-rls"},
       {"scripts/run: build-rls: no such build folder (nor a print: prints are .tif files); nothing started"}},
      {{"/bin/bash", SourceDir() + "/scripts/run", READER_BUILD_DIR, "101_1"}, {"scripts/run: 101_1: no such build folder"}},
      {{"/bin/bash", clone + "/scripts/run"},
       {"scripts/run: nothing is built in build/ yet; build it first, from the top of the clone:",
        "    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --parallel \"$(nproc)\"",
        "nothing started"}},
      {{"/bin/bash", SourceDir() + "/scripts/run", empty},
       {"scripts/run: no daemon is built in " + empty + "; build them first, from the top of the clone:",
        "    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --parallel \"$(nproc)\"",
        "nothing started"}},
      {{"/bin/bash", SourceDir() + "/scripts/run", prints},
       {"scripts/run: " + prints + " holds prints, not a build: name them after the build folder (scripts/run build " +
        prints + "/101_1.tif); nothing started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    testsupport::ChildProcess::Options o;
    o.argv = c.argv;
    o.env = {{"TMPDIR", runs}};
    o.workDir = dir.path();
    o.outPath = dir.file("out.txt");
    testsupport::ChildProcess script(o);
    const auto status = script.waitExit(30000);
    ASSERT_TRUE(status);
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 2);
    for (const std::string& line : c.says) EXPECT_TRUE(script.waitForLine(line, 0)) << script.output();
    EXPECT_EQ(script.output().find("broker:"), std::string::npos) << script.output();
    EXPECT_TRUE(std::filesystem::is_empty(runs)) << "a run folder was made";
  }
}

// The clean-up removes the folders of runs that have stopped and keeps one whose script still
// runs: its run.pid names a live process and that process's start time.
TEST(RunScriptClean, RemovesStoppedRunsOnlyAndKeepsALiveOne) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  testsupport::ChildProcess::Options live;
  live.argv = {"/bin/sleep", "600"};
  live.outPath = dir.file("sleep.out");
  testsupport::ChildProcess sleeper(live);
  const std::string stat = ReadFile("/proc/" + std::to_string(sleeper.pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
  std::vector<std::string> after;
  for (std::string f; fields >> f;) after.push_back(f);
  ASSERT_GT(after.size(), 19u);
  const std::string runs = dir.file("runs");
  const struct {
    std::string name, pidFile;
    bool kept;
  } folders[] = {
      {"reader-run-live", std::to_string(sleeper.pid()) + " " + after[19], true},
      // the same pid started at another time: a pid used again after the run's script ended
      {"reader-run-reused", std::to_string(sleeper.pid()) + " 1", false},
      {"reader-run-ended", "999999999 1", false},
      {"reader-run-none", "", false},
  };
  for (const auto& f : folders) {
    std::filesystem::create_directories(runs + "/" + f.name + "/logs");
    if (!f.pidFile.empty()) std::ofstream(runs + "/" + f.name + "/run.pid") << f.pidFile << "\n";
  }
  std::filesystem::create_directories(runs + "/other");
  testsupport::ChildProcess::Options o;
  o.argv = {"/bin/bash", SourceDir() + "/scripts/run", "--clean"};
  o.env = {{"TMPDIR", runs}};
  o.outPath = dir.file("out.txt");
  testsupport::ChildProcess clean(o);
  const auto status = clean.waitExit(30000);
  ASSERT_TRUE(status);
  EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0) << clean.output();
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const std::string path = runs + "/" + f.name;
    EXPECT_EQ(std::filesystem::exists(path), f.kept);
    if (f.kept)
      EXPECT_TRUE(clean.waitForLine("kept " + path + ": its run is still running (scripts/run pid " +
                                        std::to_string(sleeper.pid()) + ")",
                                    0))
          << clean.output();
    else
      EXPECT_TRUE(clean.waitForLine("removed " + path, 0)) << clean.output();
  }
  EXPECT_TRUE(std::filesystem::exists(runs + "/other"));
  // ... and nothing else: a folder without run.pid is no error.
  for (const std::string& line : Lines(clean.output()))
    EXPECT_TRUE(line.rfind("removed ", 0) == 0 || line.rfind("kept ", 0) == 0) << line;
}

// A build folder reached through a link, named or as the clone's build/, is the build folder:
// every daemon starts, pellam too, with the engine found in the folder the link names. The
// clone is the script's copy beside links to the rest of the source.
TEST(RunScriptArguments, ABuildFolderThroughALinkStartsPellamToo) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::string clone = dir.file("clone");
  std::filesystem::create_directories(clone + "/scripts");
  std::filesystem::copy_file(SourceDir() + "/scripts/run", clone + "/scripts/run");
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir())) {
    const std::string name = entry.path().filename().string();
    if (name != "scripts" && name != "build" && name != ".git")
      std::filesystem::create_directory_symlink(entry.path(), clone + "/" + name);
  }
  std::filesystem::create_directory_symlink(READER_BUILD_DIR, clone + "/build");
  std::filesystem::create_directory_symlink(READER_BUILD_DIR, dir.file("b"));
  const std::string engine = std::filesystem::canonical(READER_BUILD_DIR).string() + "/";
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"a-link-named", {"/bin/bash", SourceDir() + "/scripts/run", "b"}},
      {"build-a-link", {"/bin/bash", clone + "/scripts/run"}},
  };
  const std::string runs = dir.file("runs");
  mkdir(runs.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ChildProcess::Options o;
    o.argv = c.argv;
    o.env = {{"TMPDIR", runs}};
    o.workDir = dir.path();
    o.outPath = dir.file(std::string(c.name) + ".out");
    testsupport::ChildProcess run(o);
    EXPECT_TRUE(run.waitForLine("Ctrl-C stops everything", 120000)) << run.output();
    const bool pellam = run.waitForLine("pellam: fingerprint engine " + engine, 0).has_value();
    EXPECT_TRUE(pellam) << run.output();
    if (pellam) {
      EXPECT_TRUE(run.waitForLine("pellam: ready", 120000)) << run.output();
    }
    run.signal(SIGINT);
    ASSERT_TRUE(run.waitExit(120000)) << run.output();
    EXPECT_TRUE(run.waitForLine("stopped; logs kept in ", 0)) << run.output();
  }
}

// The README's request `command` with its correlation id, its user and its options replaced.
std::string RequestCommand(const std::string& command, const std::string& id, const json& changes) {
  json request = RequestOf(command);
  request["correlationId"] = id;
  if (changes.contains("user")) request["request"]["params"][3] = changes["user"];
  if (changes.contains("options")) request["request"]["options"] = changes["options"];
  return command.substr(0, command.find("-m '")) + "-m '" + request.dump() + "'";
}

// The README's request lines by correlation id.
std::map<std::string, std::string> ReadmeRequests() {
  std::map<std::string, std::string> byId;
  for (const std::string& c : ReadmeCommands())
    if (c.rfind("mosquitto_pub ", 0) == 0) byId[RequestOf(c).value("correlationId", "")] = c;
  return byId;
}

// A response's "result" member, from the watcher's answer line.
json ResultOf(const std::optional<std::string>& line, const std::string& from) {
  if (!line) return json();
  const json answer = json::parse(line->substr(from.size() + 1), nullptr, false);
  return answer.is_object() ? answer["response"]["result"] : json();
}

// Prints of 640 x 480 (a 388 x 374 one of testdata on a white canvas of that size) and of
// 288 x 384 (one cut to that width, padded to that height) enrol and identify through the run,
// which says how each lies on the platen.
TEST_F(FingerprintRun, PrintsOf640x480And288x384EnrolAndIdentify) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const auto readme = ReadmeRequests();
  const std::string data = SourceDir() + "/testdata/fvc2002_db1_b/";
  const auto made = [&](const std::string& name, uint32_t w, uint32_t h) {
    const std::string path = dir.file(std::to_string(w) + "x" + std::to_string(h) + "_" + name);
    WritePrint(path, OnCanvas(ReadPrint(data + name), w, h));
    return path;
  };
  // alice enrols on 640 x 480 prints and is found from a 288 x 384 one; bob enrols on
  // 288 x 384 prints, and alice is found again from a 640 x 480 one.
  const std::vector<std::string> queue = {
      made("101_1.tif", 640, 480), made("101_2.tif", 640, 480), made("101_3.tif", 640, 480),
      made("101_8.tif", 288, 384), made("102_1.tif", 288, 384), made("102_2.tif", 288, 384),
      made("102_3.tif", 288, 384), made("101_7.tif", 640, 480)};
  StartRunAndWatcher(ReadmeCommands()[0], queue);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(RunLine("pellam: print 640x480_101_1.tif (640 x 480): cropped to the platen's 280 x 352, centred", 0))
      << RunOutput();
  EXPECT_TRUE(RunLine("pellam: print 288x384_101_8.tif (288 x 384): cropped to the platen's 280 x 352, centred", 0))
      << RunOutput();

  EXPECT_EQ(Ask(readme.at("create"), "create"), kOk);
  EXPECT_EQ(Ask(readme.at("select"), "select"), kOk);
  EXPECT_EQ(Ask(readme.at("enrol"), "enrol"), kOk) << watch->output().size();
  const std::string identify = readme.at("identify");
  Publish(RequestCommand(identify, "identify-288", {}), "identify-288");
  json result = ResultOf(AnswerLine("demo/reply", "identify-288", 120000), "demo/reply");
  EXPECT_EQ(result.value("eLastStatus", ""), "STATUS_ID_USER_FOUND") << result.dump();
  EXPECT_EQ(result.value("szUserID", ""), "alice") << result.dump();
  EXPECT_EQ(Ask(RequestCommand(readme.at("enrol"), "enrol-bob", {{"user", "bob"}}), "enrol-bob"), kOk);
  Publish(RequestCommand(identify, "identify-640", {}), "identify-640");
  result = ResultOf(AnswerLine("demo/reply", "identify-640", 120000), "demo/reply");
  EXPECT_EQ(result.value("eLastStatus", ""), "STATUS_ID_USER_FOUND") << result.dump();
  EXPECT_EQ(result.value("szUserID", ""), "alice") << result.dump();
  CtrlCStopsEverything();
}

// The door stays shut for a stranger: user104 enrolled from 104_1 to 104_3 at the run's
// security level (the device configuration names none), another print of the finger, 104_4,
// finds user104, and 109_1, another finger, is found as no one.
TEST_F(FingerprintRun, AnEnrolledFingerIsFoundAndAStrangerIsNot) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const auto readme = ReadmeRequests();
  const std::string data = SourceDir() + "/testdata/fvc2002_db1_b/";
  StartRunAndWatcher(ReadmeCommands()[0], {data + "104_1.tif", data + "104_2.tif", data + "104_3.tif",
                                           data + "104_4.tif", data + "109_1.tif"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(Ask(readme.at("create"), "create"), kOk);
  EXPECT_EQ(Ask(readme.at("select"), "select"), kOk);
  EXPECT_EQ(Ask(RequestCommand(readme.at("enrol"), "enrol-104", {{"user", "user104"}}), "enrol-104"), kOk);
  Publish(RequestCommand(readme.at("identify"), "identify-104", {}), "identify-104");
  json result = ResultOf(AnswerLine("demo/reply", "identify-104", 120000), "demo/reply");
  EXPECT_EQ(result.value("eLastStatus", ""), "STATUS_ID_USER_FOUND") << result.dump();
  EXPECT_EQ(result.value("szUserID", ""), "user104") << result.dump();
  Publish(RequestCommand(readme.at("identify"), "identify-109", {}), "identify-109");
  result = ResultOf(AnswerLine("demo/reply", "identify-109", 120000), "demo/reply");
  EXPECT_EQ(result.value("eLastStatus", ""), "STATUS_ID_USER_NOT_FOUND") << result.dump();
  EXPECT_EQ(result.value("szUserID", "?"), "") << result.dump();
  EXPECT_EQ(result.value("nFinger", ""), "UNKNOWN") << result.dump();
  // The search completed, its outcome also in the status.
  EXPECT_EQ(result.value("nMode", ""), "OP_COMPLETE") << result.dump();
  EXPECT_EQ(result.value("nParameter", ""), "STATUS_ID_USER_NOT_FOUND") << result.dump();
  CtrlCStopsEverything();
}

// A print the engine's latent check takes for the mark a finger left on the platen (even
// ridges across it, as no finger has) ends the request that took it at once with
// ERROR_CAPTURE_LATENT, an enrolment as an identification; the next request takes the next print.
TEST_F(FingerprintRun, APrintTakenForALatentEndsItsRequestAtOnce) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const auto readme = ReadmeRequests();
  const std::string data = SourceDir() + "/testdata/fvc2002_db1_b/";
  const std::string latent = dir.file("stripes.tif");
  WriteStripes(latent, 0, 1);
  StartRunAndWatcher(ReadmeCommands()[0], {latent, data + "101_1.tif", data + "101_2.tif", data + "101_3.tif", latent});
  if (HasFatalFailure()) return;
  EXPECT_EQ(Ask(readme.at("create"), "create"), kOk);
  EXPECT_EQ(Ask(readme.at("select"), "select"), kOk);
  const json failed = {{"subSystem", 0}, {"code", 2}};
  const auto askLatent = [&](const std::string& command, const std::string& id) {
    Publish(command, id);
    const auto line = AnswerLine("demo/reply", id, 120000);
    ASSERT_TRUE(line) << Answers(watch->output());
    const json answer = json::parse(line->substr(std::string("demo/reply ").size()), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << *line;
    EXPECT_EQ(answer["response"]["return"], failed) << *line;
    EXPECT_EQ(answer["response"]["result"].value("nMode", ""), "OP_ERROR") << *line;
    EXPECT_EQ(answer["response"]["result"].value("nParameter", ""), "ERROR_CAPTURE_LATENT") << *line;
  };
  askLatent(RequestCommand(readme.at("enrol"), "enrol-latent", {}), "enrol-latent");
  EXPECT_EQ(Ask(readme.at("enrol"), "enrol"), kOk);
  askLatent(RequestCommand(readme.at("identify"), "identify-latent", {}), "identify-latent");
  CtrlCStopsEverything();
}

// Diagonal stripes pass the latent check but hold no minutiae: the capture is taken again with
// the next print, so the enrolment ends well and the sensor is not opened again.
TEST_F(FingerprintRun, APrintWithoutMinutiaeIsTakenAgain) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const auto readme = ReadmeRequests();
  const std::string data = SourceDir() + "/testdata/fvc2002_db1_b/";
  const std::string diagonal = dir.file("diagonal.tif");
  WriteStripes(diagonal, 1, 1);
  StartRunAndWatcher(ReadmeCommands()[0], {diagonal, data + "101_1.tif", data + "101_2.tif", data + "101_3.tif"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(Ask(readme.at("create"), "create"), kOk);
  EXPECT_EQ(Ask(readme.at("select"), "select"), kOk);
  EXPECT_EQ(Ask(readme.at("enrol"), "enrol"), kOk) << Answers(watch->output());
  const std::string log = ReadFile(FromRunLine("pellam: pid ", "(log "));
  EXPECT_NE(log.find("finger feeder: 101_3.tif on the platen"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("Closing and opening sensor"), std::string::npos) << log.substr(0, 4000);
  CtrlCStopsEverything();
}

// Two runs side by side: each moves every fixed port of the run to a free one of its own and
// says which, both answer the README's first requests, and neither's brevane fails to bind.
TEST(FingerprintRunsAtOnce, BothAnswerTheReadmesFirstRequests) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const auto readme = ReadmeRequests();
  RunSession runs[2];
  std::vector<std::string> ports[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    runs[i].StartRunAndWatcher(ReadmeCommands()[0], {});
    if (::testing::Test::HasFatalFailure()) return;
    const auto line = runs[i].RunLine("ports: ", 0);
    ASSERT_TRUE(line) << runs[i].RunOutput();
    std::smatch m;
    const std::regex moved("READER_PORT_1883=([0-9]+) .*READER_PORT_10002=([0-9]+) .*READER_PORT_10008=([0-9]+) ");
    ASSERT_TRUE(std::regex_search(*line, m, moved)) << *line;
    ports[i] = {m[1], m[2], m[3]};
  }
  for (const std::string& port : ports[0])
    EXPECT_EQ(std::find(ports[1].begin(), ports[1].end(), port), ports[1].end()) << "port " << port << " in both runs";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].Ask(readme.at("create"), "create"), kOk);
    EXPECT_EQ(runs[i].Ask(readme.at("select"), "select"), kOk);
    // brevane opens its ports after its tables, which a loaded machine can take longer over
    // than pellam takes to answer.
    const std::string logPath = runs[i].FromRunLine("brevane: pid ", "(log ");
    const std::string listening = "[LA=00][127.0.0.1:" + ports[i][1] + "] Listening.";
    const std::string terminal = "Opened terminal listening socket on port: " + ports[i][2];
    std::string log;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          log = ReadFile(logPath);
          return log.find(listening) != std::string::npos && log.find(terminal) != std::string::npos;
        },
        60000, 50))
        << log;
    EXPECT_EQ(log.find("Address already in use"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("Cannot bind"), std::string::npos) << log.substr(0, 2000);
  }
  for (RunSession& run : runs) run.CtrlCStopsEverything();
}

// Each deliverable README's request to try on the run, as written: its watcher, then its
// request; the watcher gets one answer and ends.
TEST_F(FingerprintRun, EachReadmesRequestOnTheRunIsAnswered) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  StartRunAndWatcher(ReadmeCommands()[0], {});
  if (HasFatalFailure()) return;
  for (const char* readme : {"server/README.md", "tarsel/README.md", "varnel/README.md", "brevane/README.md"}) {
    SCOPED_TRACE(readme);
    const std::vector<std::string> commands = SectionCommands(readme, "## On scripts/run");
    ASSERT_EQ(commands.size(), 2u) << "a watcher and a request";
    ASSERT_EQ(commands[0].rfind("mosquitto_sub ", 0), 0u) << commands[0];
    ASSERT_EQ(commands[1].rfind("mosquitto_pub ", 0), 0u) << commands[1];
    const std::string name(std::string(readme).substr(0, std::string(readme).find('/')));
    auto waiter = Start({"/bin/sh", "-c", "exec " + commands[0]}, shellEnv, "try-" + name);
    // The watcher subscribes at some point after it starts: the request, each a question
    // that can be asked again, goes until the first answer ends the watcher.
    std::optional<int> status;
    for (int i = 0; i < 30 && !status; ++i) {
      Publish(commands[1], name + std::to_string(i));
      if (HasFatalFailure()) return;
      status = waiter->waitExit(2000);
    }
    ASSERT_TRUE(status) << "no answer";
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0) << waiter->output();
    EXPECT_EQ(Lines(waiter->output()).size(), 1u) << waiter->output();
  }
  CtrlCStopsEverything();
}

}  // namespace

}  // namespace READER_UNITY_ID
