// Spreads an index range over the engine's worker pool, or runs it on the calling thread
// when no pool has been created (a library used before engine start). Internal.
#pragma once

#include "engine/imgmath/ParallelScheduler.h"

namespace QFX {

inline void RunOnPool(int begin, int end, const parallel::scheduler::task& t) {
  if (begin >= end) return;
  if (parallel::s) {
    parallel::s->run(begin, end, t);
  } else {
    t(0, begin, end);
  }
}

}  // namespace QFX
