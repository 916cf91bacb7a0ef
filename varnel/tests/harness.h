// Runs varnel as a process with its stand-ins: the coprocessor simulator on a pty, the interrupt
// FIFO, a pty as the OSDP port, all under a temporary READER_ROOT, against a test broker.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"

namespace varneltest {

// Directory of the test executable (the build's varnel/ folder).
std::string buildDir();

using testsupport::ChildProcess;
using Env = std::map<std::string, std::string>;

struct Options {
  std::vector<std::string> args{};        // extra varnel options
  bool verbose = false;
  bool simulator = true;                 // false: no coprocessor line at all
  std::string macSource = "varnel-test-none";  // VARNEL_MAC_SOURCE: fallback MAC by default
  bool startVarnel = true;
};

// The stand-ins and, unless told otherwise, varnel itself.
class Rig {
 public:
  explicit Rig(int brokerPort, Options options = Options());
  ~Rig();

  // varnel, with `env` added to its environment.
  void startVarnel(const Env& env = {});
  ChildProcess& varnel() { return *varnel_; }
  // The coprocessor simulator: commands on its standard input, one line per event on its output.
  ChildProcess& sim() { return *sim_; }
  // Returns once the simulator has taken every control line sent before; only while varnel is
  // not running, as it takes the interrupt the simulator raises after them.
  bool simSettled(int timeoutMs);
  testsupport::PtyPair& osdp() { return osdp_; }
  const std::string& root() const { return dir_.path(); }
  std::string stdoutText() const;
  std::string stderrText() const;
  // The simulator's next received frame ("@A..."), without its carriage return.
  std::optional<std::string> nextFrame(int timeoutMs);
  // The next frame whose command (what follows the frame number) differs from the frame's before
  // it: a command the simulator answered too late for varnel (a loaded machine) is sent again at
  // once, and that repeat is skipped.
  std::optional<std::string> nextNewFrame(int timeoutMs);

  static const std::string kFallbackMac;

 private:
  testsupport::TempDir dir_;
  testsupport::PtyPair osdp_;
  int brokerPort_;
  Options options_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> varnel_;
  std::string lastCommand_;
};

// Parses JSON text; the members of an object in their order.
std::vector<std::string> memberOrder(const std::string& json);
// The members of the object `member` of the top-level object, in their order.
std::vector<std::string> memberOrder(const std::string& json, const std::string& member);

}  // namespace varneltest
