// The environment of an in-process SDK test program: the SDK's settings under a temporary
// root, a log dispatch callback `Capture` installed, verbose level 9, and standard output
// quiet unless the variable `loudVariable` is set (null: always quiet).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "pellam/src/Logging.h"
#include "pellam/tests/pellam_fixture.h"
#include "testsupport/temp_dir.h"

namespace pellamtest {

template <class Capture>
class SdkEnvironment : public ::testing::Environment {
 public:
  SdkEnvironment(testsupport::TempDir*& root, const char* loudVariable) : m_root(root), m_loud(loudVariable) {}
  void SetUp() override {
    m_root = new testsupport::TempDir;
    for (const auto& [k, v] : sdkSettings(*m_root)) setenv(k.c_str(), v.c_str(), 1);
    el::Helpers::installLogDispatchCallback<Capture>("capture");
    el::Loggers::setVerboseLevel(9);
    if (m_loud == nullptr || std::getenv(m_loud) == nullptr)
      el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
  }
  void TearDown() override {
    delete m_root;
    m_root = nullptr;
  }

 private:
  testsupport::TempDir*& m_root;
  const char* m_loud;
};

}  // namespace pellamtest
