#include "harness.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varneltest {

const std::string Rig::kFallbackMac = "02:00:00:00:00:01";

std::string buildDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test executable");
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outFile, const std::string& errFile, bool pipeStdout) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) all[kv.first] = kv.second;
  std::vector<std::string> envText;
  for (const auto& kv : all) envText.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipeStdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (pipeStdout) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  stdin_ = in[1];
  if (pipeStdout) close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pipeStdout) reader_ = std::thread(&Child::readLoop, this, out[0]);
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(5000);
  }
  if (stdin_ >= 0) close(stdin_);
  if (reader_.joinable()) reader_.join();
}

void Child::readLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
}

void Child::send(const std::string& line) {
  std::string text = line + "\n";
  if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to child");
  }
}

std::optional<std::string> Child::waitLine(const std::string& prefix, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (consumed_ < lines_.size()) {
      const std::string& l = lines_[consumed_++];
      if (l.rfind(prefix, 0) == 0) return l;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && consumed_ >= lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> Child::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::optional<int> Child::wait(int timeoutMs) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(5000);
  }
}

bool Child::running() { return !wait(0).has_value(); }

void Child::kill(int sig) { ::kill(pid_, sig); }

Rig::Rig(int brokerPort, Options options) : brokerPort_(brokerPort), options_(std::move(options)) {
  const std::string root = dir_.path();
  mkdir((root + "/dev").c_str(), 0755);
  mkdir((root + "/dev/input").c_str(), 0755);
  mkdir((root + "/dev/input/by-path").c_str(), 0755);
  if (symlink(osdp_.slaveName().c_str(), (root + "/dev/ttyS2").c_str()) != 0) throw std::runtime_error("symlink");
  if (options_.simulator) {
    sim_ = std::make_unique<Child>(
        std::vector<std::string>{buildDir() + "/../sim/lpc/lpc_sim", "--tty", root + "/dev/ttyS3", "--irq",
                                 root + "/dev/input/by-path/platform-uc_event_irq-event"},
        std::map<std::string, std::string>{}, "", dir_.file("sim.err"), true);
    if (!sim_->waitLine("ready", 5000)) throw std::runtime_error("simulator did not start");
  }
  if (options_.startVarnel) startVarnel();
}

Rig::~Rig() {
  varnel_.reset();
  if (sim_) sim_->send("quit");
  sim_.reset();
}

void Rig::startVarnel() {
  std::vector<std::string> argv{buildDir() + "/varnel", "-b", "127.0.0.1"};
  if (options_.verbose) argv.push_back("-v");
  for (const auto& a : options_.args) argv.push_back(a);
  std::map<std::string, std::string> env{{"READER_ROOT", dir_.path()},
                                         {"READER_PORT_1883", std::to_string(brokerPort_)},
                                         {"VARNEL_MAC_SOURCE", options_.macSource}};
  varnel_ = std::make_unique<Child>(argv, env, dir_.file("varnel.out"), dir_.file("varnel.err"), false);
}

static std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Rig::stdoutText() const { return readFile(dir_.file("varnel.out")); }
std::string Rig::stderrText() const { return readFile(dir_.file("varnel.err")); }

std::optional<std::string> Rig::nextFrame(int timeoutMs) {
  auto line = sim_->waitLine("rx ", timeoutMs);
  if (!line) return std::nullopt;
  return line->substr(3);
}

static std::vector<std::string> keysOf(json_object* obj) {
  std::vector<std::string> keys;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return keys;
  json_object_object_foreach(obj, key, value) {
    (void)value;
    keys.emplace_back(key);
  }
  return keys;
}

std::vector<std::string> memberOrder(const std::string& json) {
  json_object* obj = json_tokener_parse(json.c_str());
  auto keys = keysOf(obj);
  json_object_put(obj);
  return keys;
}

std::vector<std::string> memberOrder(const std::string& json, const std::string& member) {
  json_object* obj = json_tokener_parse(json.c_str());
  json_object* inner = nullptr;
  std::vector<std::string> keys;
  if (obj != nullptr && json_object_object_get_ex(obj, member.c_str(), &inner)) keys = keysOf(inner);
  json_object_put(obj);
  return keys;
}

}  // namespace varneltest
