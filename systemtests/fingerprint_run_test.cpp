// The fingerprint chain of the run script as a new user drives it: scripts/run in a temporary
// folder, then the README's mosquitto_sub and mosquitto_pub lines run as they stand, in order,
// each answer checked against what the README promises; then Ctrl-C for the script, as a
// signal to it alone and as the key typed on its terminal; a terminal that hangs up; two runs
// at once; prints of other sizes and one the engine does not take.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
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

 private:
  void ReadLoop() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        // Every end of the slave is closed (EIO): nothing more comes until the test hangs up.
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
  std::mutex lock_;
  std::string seen_;
  std::thread reader_;
};

// The command lines of the README's "Fingerprints" section: its indented lines that run
// mosquitto_sub or mosquitto_pub, in order.
std::vector<std::string> ReadmeCommands() {
  std::vector<std::string> commands;
  bool inSection = false;
  for (const std::string& line : Lines(ReadFile(SourceDir() + "/README.md"))) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Fingerprints";
    if (!inSection || line.rfind("    mosquitto_", 0) != 0) continue;
    const std::string command = line.substr(4);
    if (command.rfind("mosquitto_sub ", 0) == 0 || command.rfind("mosquitto_pub ", 0) == 0)
      commands.push_back(command);
  }
  return commands;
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
      {"verify-alice", kOk, {{{"eLastStatus"}, "STATUS_ID_MATCH"}, {{"szUserID"}, "alice"}}},
      {"verify-stranger", kOk, {{{"eLastStatus"}, "STATUS_ID_NO_MATCH"}}},
      {"identify",
       kOk,
       {{{"eLastStatus"}, "STATUS_ID_USER_FOUND"}, {{"szUserID"}, "alice"}, {{"nFinger"}, "RIGHT_INDEX_FINGER"}}},
      {"list", kOk, {{{"metrics", "dbMetrics", "nCurEnrolledUsers"}, 1}, {{"metrics", "users"}, nullptr}}},
      {"delete", kOk, {}},
      {"list-after-delete", kOk, {{{"metrics", "dbMetrics", "nCurEnrolledUsers"}, 0}}},
      {"identify-unselected",
       {{"subSystem", 0}, {"code", 2}},
       {{{"nMode"}, "OP_ERROR"}, {{"nParameter"}, "ERROR_ID_DB_NOT_LOADED"}}},
      {"select-again", kOk, {}},
      {"abort", {{"subSystem", 2}, {"code", 0}}, {}},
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

class FingerprintRun : public ::testing::Test {
 protected:
  void TearDown() override {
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
    }
    ASSERT_TRUE(ended) << "the script did not stop\n" << RunOutput();
    std::string said = RunOutput();
    if (how == Stop::HangUp) said = ReadFile(pellamLog.substr(0, pellamLog.rfind('/')) + "/run-stop.log");
    EXPECT_NE(said.find("stopped; logs kept in "), std::string::npos) << said;
    EXPECT_EQ(said.find(" still runs "), std::string::npos) << "a process did not stop when asked\n" << said;
    if (!pellamLog.empty()) {
      EXPECT_NE(ReadFile(pellamLog).find("Shut down...signal code - 2"), std::string::npos) << ReadFile(pellamLog);
    }
    for (int pid : pids) EXPECT_TRUE(testsupport::waitUntil([&] { return Ended(pid); }, 30000, 50)) << "pid " << pid;
    std::vector<int> left;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          left = ProcessesWithEnvironment("READER_ROOT=" + root);
          return left.empty();
        },
        30000, 100))
        << left.size() << " processes of the run still run, the first pid " << (left.empty() ? 0 : left[0]);
  }
  void CtrlCStopsEverything() { StopStopsEverything(Stop::Signal); }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> run;
  std::unique_ptr<TerminalRun> term;
  std::unique_ptr<testsupport::ChildProcess> watch;
  std::map<std::string, std::string> shellEnv;
};

TEST_F(FingerprintRun, ReadmeRequestsGiveThePromisedAnswersAndCtrlCStopsEverything) {
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::vector<std::string> commands = ReadmeCommands();
  ASSERT_FALSE(commands.empty()) << "no mosquitto lines in the README's Fingerprints section";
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

  size_t enrolAnswerLine = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Promise& promise = Promises()[i];
    SCOPED_TRACE(promise.id);
    Publish(commands[i + 1], promise.id);
    if (HasFatalFailure()) return;
    const std::string from = requests[i].value("from", "");
    const auto answerLine = AnswerLine(from, promise.id, 120000);
    ASSERT_TRUE(answerLine) << "no answer\n--- pellam ---\n" << ReadFile(FromRunLine("pellam: pid ", "(log "));
    const json answer = json::parse(answerLine->substr(from.size() + 1), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << *answerLine;
    EXPECT_EQ(answer.value("type", ""), "response");
    const json& response = answer["response"];
    EXPECT_EQ(response.value("name", ""), requests[i]["request"]["name"]);
    EXPECT_EQ(response["return"], promise.expectedReturn) << answer.dump();
    for (const auto& [path, value] : promise.result) {
      const json* at = &response["result"];
      for (const std::string& key : path) at = at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
      EXPECT_TRUE(at != nullptr && *at == value) << path.back() << " in " << answer.dump();
    }
    if (std::string(promise.id) == "enrol") enrolAnswerLine = Lines(watch->output()).size();
  }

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
// it and nothing starts (no run folder is made).
TEST(FingerprintRunPrints, ABadPrintIsNamedAndNothingStarts) {
  testsupport::TempDir dir;
  ASSERT_FALSE(SourceDir().empty()) << "run through ctest, which names the source folder";
  const std::string good = SourceDir() + "/testdata/fvc2002_db1_b/101_1.tif";
  std::ofstream(dir.file("text.tif")) << "not an image\n";
  // A big-endian header, and a little-endian one cut inside the offset of its directory.
  std::ofstream(dir.file("big-endian.tif"), std::ios::binary) << std::string("MM\0*\0\0\0\x08", 8);
  std::ofstream(dir.file("truncated.tif"), std::ios::binary) << std::string("II*\0\x08", 5);
  const struct {
    std::string print;
    std::string says;
  } cases[] = {
      {dir.file("missing.tif"), "No such file or directory"},
      {dir.file("text.tif"), "is not a TIFF file"},
      {dir.file("big-endian.tif"), "is a big-endian TIFF file"},
      {dir.file("truncated.tif"), "is a damaged TIFF file"},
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
  EXPECT_TRUE(testsupport::waitUntil([&] { return Ended(pid); }, 30000, 50));
}

}  // namespace

}  // namespace READER_UNITY_ID
