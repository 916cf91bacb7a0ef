/*
 * Lays out a temporary directory as a device tree, starts the simulator and varnel as child
 * processes pointed at it, and turns what they print back into frames and text. The constructor
 * makes the device paths first, then waits for the simulator's ready line, then starts varnel,
 * which gets the directory through its environment. Frames are read from the simulator's output,
 * and the last command seen is kept between calls so that repeats can be told apart.
 */
#include "harness.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "testsupport/files.h"

namespace varneltest {

const std::string Rig::kFallbackMac = "02:00:00:00:00:01";

std::string buildDir() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test executable");
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

Rig::Rig(int brokerPort, Options options) : brokerPort_(brokerPort), options_(std::move(options)) {
  const std::string root = dir_.path();
  mkdir((root + "/dev").c_str(), 0755);
  mkdir((root + "/dev/input").c_str(), 0755);
  mkdir((root + "/dev/input/by-path").c_str(), 0755);
  if (symlink(osdp_.slaveName().c_str(), (root + "/dev/ttyS2").c_str()) != 0) throw std::runtime_error("symlink");
  if (options_.simulator) {
    ChildProcess::Options sim;
    sim.argv = {buildDir() + "/../sim/lpc/lpc_sim", "--tty", root + "/dev/ttyS3", "--irq",
                root + "/dev/input/by-path/platform-uc_event_irq-event"};
    sim.outPath = dir_.file("sim.out");
    sim.errPath = dir_.file("sim.err");
    // Needed for the control lines "irq" and "quit", which go to the simulator's standard input.
    sim.inputPipe = true;
    sim_ = std::make_unique<ChildProcess>(sim);
    if (!sim_->nextLine("ready", 5000)) throw std::runtime_error("simulator did not start: " + sim_->errorOutput());
  }
  if (options_.startVarnel) startVarnel();
}

bool Rig::simSettled(int timeoutMs) {
  // Opened before "irq" goes out, so the FIFO has a reader by then; O_NONBLOCK keeps the open from
  // waiting for a writer.
  const int irq = open((dir_.path() + "/dev/input/by-path/platform-uc_event_irq-event").c_str(),
                       O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (irq < 0) return false;
  // Control lines are taken in order: the interrupt byte comes after the ones before it.
  bool settled = sim_->send("irq");
  if (settled) {
    pollfd p{irq, POLLIN, 0};
    char b = 0;
    settled = poll(&p, 1, timeoutMs) == 1 && read(irq, &b, 1) == 1;
  }
  close(irq);
  return settled;
}

Rig::~Rig() {
  // varnel stops first, so it does not see its coprocessor line go away while it still runs.
  varnel_.reset();
  if (sim_) sim_->send("quit");
  sim_.reset();
}

void Rig::startVarnel(const Env& env) {
  ChildProcess::Options varnel;
  varnel.argv = {buildDir() + "/varnel", "-b", "127.0.0.1"};
  if (options_.verbose) varnel.argv.push_back("-v");
  for (const auto& a : options_.args) varnel.argv.push_back(a);
  varnel.env = {{"READER_ROOT", dir_.path()},
                {"READER_PORT_1883", std::to_string(brokerPort_)},
                {"VARNEL_MAC_SOURCE", options_.macSource}};
  // Applied last, so a caller's entry replaces a default of the same name.
  for (const auto& kv : env) varnel.env[kv.first] = kv.second;
  varnel.outPath = dir_.file("varnel.out");
  varnel.errPath = dir_.file("varnel.err");
  varnel_ = std::make_unique<ChildProcess>(varnel);
}

std::string Rig::stdoutText() const { return testsupport::readFile(dir_.file("varnel.out")); }
std::string Rig::stderrText() const { return testsupport::readFile(dir_.file("varnel.err")); }

std::optional<std::string> Rig::nextFrame(int timeoutMs) {
  auto line = sim_->nextLine("rx ", timeoutMs);
  if (!line) return std::nullopt;
  const std::string frame = line->substr(3);
  // Drops the first four characters, up to the end of the frame number, so a repeat under another
  // number compares equal; a frame of four or fewer is kept whole.
  lastCommand_ = frame.size() > 4 ? frame.substr(4) : frame;
  return frame;
}

std::optional<std::string> Rig::nextNewFrame(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::string before = lastCommand_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = nextFrame(static_cast<int>(left.count()));
    // An empty `before` means no frame was read yet, so the first one counts as new. Skipped
    // repeats use up the same deadline.
    if (!frame || before.empty() || lastCommand_ != before) return frame;
  }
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
  // inner is borrowed from obj: its names are copied out before obj is released, and inner is not
  // released itself.
  if (obj != nullptr && json_object_object_get_ex(obj, member.c_str(), &inner)) keys = keysOf(inner);
  json_object_put(obj);
  return keys;
}

}  // namespace varneltest
