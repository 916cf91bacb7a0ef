// Helpers of the configuration, device file and data manager tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/IAssetManager.h"

namespace enginetest {

std::string SourceDir();
std::string PythonPath();
std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
void WriteText(const std::string& path, const std::string& text);
// Runs the model generator; true when it wrote the file.
bool GenerateModel(const std::string& path, uint32_t version, uint32_t rows, uint32_t pairs,
                   uint64_t seed, uint32_t features = 887);
// Exit status of a shell command line.
int RunCommand(const std::string& command);
uint32_t U32At(const std::vector<unsigned char>& bytes, std::size_t offset);

// The bytes of a record as they lie in memory (the records are packed little-endian).
template <typename T>
std::vector<unsigned char> Bytes(const T& record) {
  std::vector<unsigned char> b(sizeof record);
  std::memcpy(b.data(), &record, sizeof record);
  return b;
}

// An asset manager of fixed data that counts the calls it answers.
class FakeAssetManager : public IAssetManager {
 public:
  unsigned char* GetSpoofModelData() override {
    ++modelCalls;
    return modelNull ? nullptr : model.data();
  }
  uint32_t GetSpoofModelSize() override { return modelSize; }
  const char* GetConfigData() override {
    ++configCalls;
    return configNull ? nullptr : config.data();
  }
  uint32_t GetConfigSize() override { return configSize; }

  std::vector<unsigned char> model;
  uint32_t modelSize = 0;
  bool modelNull = false;
  std::string config;
  uint32_t configSize = 0;
  bool configNull = false;
  int modelCalls = 0;
  int configCalls = 0;
};

}  // namespace enginetest
