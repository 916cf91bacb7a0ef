// Installs a pool of the given cores in parallel::s for the scope, and puts the previous
// scheduler back after.
#pragma once

#include <memory>

#include "engine/imgmath/ParallelScheduler.h"

namespace pooltest {

class Pool {
 public:
  explicit Pool(unsigned cores) : saved_(std::move(parallel::s)) {
    parallel::s = std::make_unique<parallel::scheduler>(cores);
  }
  ~Pool() { parallel::s = std::move(saved_); }

 private:
  std::unique_ptr<parallel::scheduler> saved_;
};

}  // namespace pooltest
