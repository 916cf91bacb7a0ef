// Shared set-up of the brevane tests: every path in a temporary folder, the
// virtual clock, captured syslog lines, TZ set, state modules closed after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "brevane/settings.h"
#include "testsupport/temp_dir.h"

namespace brevane {
namespace test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Syslog lines captured so far.
  std::vector<std::string> logLines();
  bool logged(const std::string& text);
  // Writes the configuration file.
  void writeConfig(const std::string& text);
  // readConfigFile, initialiseAux (no tick), upa, clock and tables.
  void startStateFiles();
  // Controller role with a valid signature, then the host link (HostPortNo = hostPort).
  void startController(int hostPort);
  // Keeps every broker publication but the status lines; published() reads them.
  void capturePublished();
  std::vector<std::string> published();

  testsupport::TempDir dir_;
  Settings settings_;

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;
  std::mutex pubMu_;
  std::vector<std::string> published_;
};

// Sets TZ for the scope of one test.
void setTimeZone(const char* tz);

}  // namespace test
}  // namespace brevane
