// Helpers of the wavelet and composite tests: plane stacks from prints, the transform with its documented buffer
// sizes, and worker pools installed in parallel::s for the length of a scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "sim/multispectral/multispectral.h"

namespace formationtest {

// Installs a pool of the given cores in parallel::s; the previous pool comes back after.
class PoolScope {
 public:
  explicit PoolScope(unsigned cores) : saved_(std::move(parallel::s)) {
    parallel::s = std::make_unique<parallel::scheduler>(cores);
  }
  ~PoolScope() { parallel::s = std::move(saved_); }

 private:
  std::unique_ptr<parallel::scheduler> saved_;
};

struct Coefficients {
  int rc = 0;
  std::vector<short> yl, re, im;
};

// Sub-band values per buffer for a stack and start level.
size_t BandValues(int w, int h, int planes, int startLevel);
// KALQBDecompose with top and high shifts of 12 into fresh buffers.
Coefficients Decompose(const std::vector<uint8_t>& stack, int w, int h, int planes, int startLevel);
// KALQBReconstruct of one plane's coefficients (single-plane layout); null inputs where
// the vector is empty.
std::vector<short> Reconstruct(const std::vector<short>& yl, const std::vector<short>& re,
                               const std::vector<short>& im, int startLevel, int w, int h, int* rc = nullptr);

// A simulated plane stack made from a print of testdata (a failure is a test failure).
msim::Stack SynthStack(const std::string& print, int w, int h, int planes, uint64_t seed,
                       const std::vector<msim::PlaneParams>& params = {});

std::vector<uint8_t> RandomPlanes(int w, int h, int planes, uint32_t seed);
// 128 + 100 cos(2 pi (x cos t + y sin t) / period + phase), rounded.
std::vector<uint8_t> Grating(int w, int h, double degrees, double period, double phase);

}  // namespace formationtest
