// Helpers of the database manager tests: a file service that logs write sizes, fails chosen
// opens and reports a chosen free space; a progress recorder; a fixture that resets both
// helpers and both managers over a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_test_support.h"
#include "testsupport/temp_dir.h"

namespace idmgrtest {

class TestFileService : public idtest::FaultyFileService {
 public:
  FILE* fopen(const char* path, const char* mode) override {
    const std::string p = path != nullptr ? path : "";
    if (++opens == failOpenAt) return nullptr;
    if (!failOpenSuffix.empty() && p.size() >= failOpenSuffix.size() &&
        p.compare(p.size() - failOpenSuffix.size(), failOpenSuffix.size(), failOpenSuffix) == 0)
      return nullptr;
    return FaultyFileService::fopen(path, mode);
  }
  size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) override {
    writeSizes.push_back(size * count);
    if (failSize != 0 && size * count == failSize) {
      ++writes;
      return 0;
    }
    return FaultyFileService::fwrite(buffer, size, count, file);
  }
  uint64_t checkfreespace(const char* path) override {
    return freeSpace ? *freeSpace : FaultyFileService::checkfreespace(path);
  }
  std::string failOpenSuffix;
  size_t failSize = 0;  // every write of exactly this many bytes fails
  int opens = 0, failOpenAt = 0;  // opens counted from 1
  std::optional<uint64_t> freeSpace;
  std::vector<size_t> writeSizes;
};

class Progress : public IIDEventNotify {
 public:
  void NotifyStatus(uint32_t step, uint32_t percent, void*) override { seen.emplace_back(step, percent); }
  std::vector<std::pair<uint32_t, uint32_t>> seen;
};

// The records in enrolment's 2048-byte input slots, one slot each.
inline std::vector<unsigned char> Slots(const std::vector<std::vector<unsigned char>>& records) {
  std::vector<unsigned char> out(size_t(2048) * records.size(), 0);
  for (size_t i = 0; i < records.size(); ++i) std::memcpy(&out[2048 * i], records[i].data(), records[i].size());
  return out;
}

// Whether a record scores itself above the own back end's calibrated floor, as the record a
// finger was enrolled from must to be found by it; some generated fingers do not.
inline bool ClearsCalibratedFloor(const std::vector<unsigned char>& record) {
  int calibrated = 0, raw = 0;
  return TarnicV2_Match(record.data(), uint32_t(record.size()), record.data(), uint32_t(record.size()), &calibrated,
                        &raw) == 1 &&
         calibrated > IDDefaultParams::kOwnLeastCalibratedScore;
}

// Both helpers and managers back to a fresh process's state.
inline void ResetAll() {
  delete g_p12N;
  g_p12N = nullptr;
  delete g_p12NTarnic;
  g_p12NTarnic = nullptr;
  IDMgrHelper::ResetForTest();
  TarnicIDMgrHelper::ResetForTest();
}

// What the facade does at start: the file service and the root on both helpers.
inline int32_t StartBoth(IFileService* fs, const std::string& root, _K600_SENSOR_TYPE sensor = _K600_SENSOR_TYPE::Tellis) {
  IDMgrHelper::SetFileService(sensor, fs);
  TarnicIDMgrHelper::SetFileService(sensor, fs);
  const int32_t a = IDMgrHelper::SetRootPath(root.c_str());
  const int32_t b = TarnicIDMgrHelper::SetRootPath(root.c_str());
  return a != 0 ? a : b;
}

// A root on which both helpers, started as at start-up, made a group by create(), then were
// reset: where a kill test's writer begins.
template <class Create>
void FreshRoot(const std::string& path, Create create) {
  FileServiceWin32 fs;
  ResetAll();
  ASSERT_EQ(StartBoth(&fs, path), 0);
  ASSERT_EQ(create(), ID_OK);
  ResetAll();
}

class MgrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    // The sensor lines select a score family at start: the decisions' calibrated scores need one.
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
    ASSERT_EQ(StartBoth(&fs, root.path()), 0);
    fs.writes = 0;
    fs.writeSizes.clear();
  }
  void TearDown() override {
    ResetAll();
    TarnicV2_SetScoreTransformTable(0);
  }
  std::string Set(uint32_t group, const std::string& name = "") const {
    return root.path() + "/Set" + std::to_string(group) + (name.empty() ? "" : "/" + name);
  }
  testsupport::TempDir root;
  TestFileService fs;
  Progress progress;
};

inline std::vector<uint32_t> CachedIds() {
  std::vector<uint32_t> ids;
  for (const auto& e : IDMgrHelperBase::m_GIDDirHdrRecs) ids.push_back(e.first);
  return ids;
}

}  // namespace idmgrtest
