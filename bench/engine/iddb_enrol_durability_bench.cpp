// The cost of a durable enrolment: one finger of three instances enrolled into an own group of
// 100 users x 2 fingers served from its files (not loaded), in a temporary root on the disk of
// the temporary folder, and deleted again outside the timing. Rows: with every write synced
// (the database as it ships) and with the syncs made no-ops behind the file calls' seam, the
// same writes without their cost. Reported per row: ms per enrolment (the mean) and the syncs
// each made.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/runtime/FileServiceWin32.h"
#include "testsupport/engine/pass_on_file_ops.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The system's calls, counting syncs, and making them no-ops when asked.
class CountingOps : public enginetest::PassOnFileOps {
 public:
  explicit CountingOps(bool sync) : sync_(sync) {}
  int FSync(int fd) override {
    ++syncs;
    return sync_ ? SystemFileOps().FSync(fd) : 0;
  }
  int FDataSync(int fd) override {
    ++syncs;
    return sync_ ? SystemFileOps().FDataSync(fd) : 0;
  }
  std::atomic<uint64_t> syncs{0};

 private:
  bool sync_;
};

Bytes Slots(uint64_t master) {
  Bytes in(2048 * 3, 0);
  for (uint32_t k = 0; k < 3; ++k) {
    synth::Finger f = synth::impression(synth::master(master), master * 8 + k, nullptr);
    if (f.minutiae.size() > 80) f.minutiae.resize(80);
    const Bytes r = synth::ansiRecord(f);
    std::memcpy(&in[2048 * k], r.data(), std::min<size_t>(r.size(), 2048));
  }
  return in;
}

void BM_EnrolDurable(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  char pattern[] = "/tmp/bench-iddb-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = std::string(pattern) + "/db";
  FileServiceWin32 fs;
  CountingOps ops(sync);
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
  TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
  const bool ready = IDMgrHelper::SetRootPath(root.c_str()) == ID_OK && IDMgrHelper::CreateDB(1, 100, 2, 3, kIDFlag1ToN) == ID_OK;
  // Three instances of one finger, the cross-check passing.
  const Bytes in = Slots(synth::kHeldOutMasters + 700000);
  uint64_t enrolled = 0, syncs = 0;
  for (auto _ : state) {
    if (!ready) break;
    const uint64_t before = ops.syncs;
    const int32_t rc = IDMgrHelper::EnrollTemplate(1, in.data(), 3, 1, "bench", true);
    syncs += ops.syncs - before;
    state.PauseTiming();
    if (rc != ID_OK || IDMgrHelper::DeleteUser(1, "bench") != ID_OK) {
      state.SkipWithError("enrolment failed");
      break;
    }
    ++enrolled;
    state.ResumeTiming();
  }
  if (!ready) state.SkipWithError("no group");
  state.counters["syncs_per_enrolment"] = enrolled != 0 ? double(syncs) / double(enrolled) : 0;
  state.SetLabel(sync ? "synced" : "syncs off");
  IDMgrHelper::ReleaseGroupIDDirHdrRecs();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}
BENCHMARK(BM_EnrolDurable)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
