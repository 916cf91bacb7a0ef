// Runs varnel as a process with its stand-ins: the coprocessor simulator on a pty, the interrupt
// FIFO, a pty as the OSDP port, all under a temporary READER_ROOT, against a test broker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"

namespace varneltest {

// Directory of the test executable (the build's varnel/ folder).
std::string buildDir();

// A child process with its standard input on a pipe and standard output and error in files
// (or standard output on a pipe read line by line).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& outFile,
        const std::string& errFile, bool pipeStdout);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line);  // one line to standard input
  // The next output line beginning with `prefix` (pipeStdout only), consumed.
  std::optional<std::string> waitLine(const std::string& prefix, int timeoutMs);
  std::vector<std::string> lines();  // every line so far
  // Waits for the end; the wait status, or nothing when still running after timeoutMs.
  std::optional<int> wait(int timeoutMs);
  bool running();
  void kill(int sig);

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t consumed_ = 0;
  std::optional<int> status_;
};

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

  void startVarnel();
  Child& varnel() { return *varnel_; }
  Child& sim() { return *sim_; }
  testsupport::PtyPair& osdp() { return osdp_; }
  const std::string& root() const { return dir_.path(); }
  std::string stdoutText() const;
  std::string stderrText() const;
  // The simulator's next received frame ("@A..."), without its carriage return.
  std::optional<std::string> nextFrame(int timeoutMs);

  static const std::string kFallbackMac;

 private:
  testsupport::TempDir dir_;
  testsupport::PtyPair osdp_;
  int brokerPort_;
  Options options_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> varnel_;
};

// Parses JSON text; the members of an object in their order.
std::vector<std::string> memberOrder(const std::string& json);
// The members of the object `member` of the top-level object, in their order.
std::vector<std::string> memberOrder(const std::string& json, const std::string& member);

}  // namespace varneltest
