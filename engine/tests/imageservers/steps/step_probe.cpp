// A line of VideoImageServer with one step of its own, built only by check_steps.cmake:
// PROBE_OWN_STEPS is the line's kOwnSteps, PROBE_STEP the name its lights-off step is given.
#include "engine/imageservers/VideoImageServer.h"

namespace stepprobe {

struct ProbePD {
  explicit ProbePD(int) {}
};

class ProbeLine : public VideoImageServer<ProbeLine, ProbePD, 1> {
  using Base = VideoImageServer<ProbeLine, ProbePD, 1>;
  friend Base;

 public:
  ProbeLine() : Base(nullptr, nullptr, 1, 0) {}

 private:
  static constexpr unsigned kOwnSteps = PROBE_OWN_STEPS;
  void PROBE_STEP() { UserLedsOff(); }
};

}  // namespace stepprobe
