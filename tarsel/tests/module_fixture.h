// The serial port of the service opened on a pty, the simulated module on its master.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/pty_pair.h"

namespace tarsel {

class ModuleOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
    module_ = std::make_unique<sim::ReaderModuleSim>(pty_.masterFd());
  }
  void TearDown() override {
    module_.reset();
    closeReaderPort();
  }
  testsupport::PtyPair pty_;
  std::unique_ptr<sim::ReaderModuleSim> module_;
};

}  // namespace tarsel
