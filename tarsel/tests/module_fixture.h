// The serial port of the service opened on a pty, the simulated module on its master.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/pty_pair.h"

namespace tarsel {

// The module of the running test and the bytes the service has written to it.
inline std::atomic<sim::ReaderModuleSim*> g_answeringModule{nullptr};
inline std::atomic<size_t> g_bytesToModule{0};

// The line's write in these tests: what went out is dealt with by the module before the write
// returns. The service's reply wait counts its own polls, and on a loaded machine the module's
// thread can stand still for longer than the whole wait while the service goes on polling.
inline ssize_t answeredWrite(int fd, const void* bytes, size_t size) {
  const ssize_t n = ::write(fd, bytes, size);
  sim::ReaderModuleSim* module = g_answeringModule.load();
  if (n > 0 && module != nullptr) module->waitForBytesHandled(g_bytesToModule += static_cast<size_t>(n), 5000);
  return n;
}

// Deletes a module, first taking it out of the line's write.
struct ModuleGone {
  void operator()(sim::ReaderModuleSim* module) const {
    sim::ReaderModuleSim* expected = module;
    g_answeringModule.compare_exchange_strong(expected, nullptr);
    delete module;
  }
};

class ModuleOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
    module_.reset(new sim::ReaderModuleSim(pty_.masterFd()));
    g_bytesToModule = 0;
    g_answeringModule = module_.get();
    PortCalls calls;
    calls.write = answeredWrite;
    setPortCallsForTest(calls);
  }
  void TearDown() override {
    setPortCallsForTest(PortCalls{});
    module_.reset();
    closeReaderPort();
  }
  testsupport::PtyPair pty_;
  std::unique_ptr<sim::ReaderModuleSim, ModuleGone> module_;
};

}  // namespace tarsel
