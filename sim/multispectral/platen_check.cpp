// platen-check: whether the simulated Quenby sensor can show each print, read as its finger
// feeder reads it, how it lies on the platen, and whether the engine would ever take it.
//   platen-check PRINT.tif ...
// One line per print: "PATH<TAB>ok<TAB>WIDTH<TAB>HEIGHT<TAB>placement" or
// "PATH<TAB>refused<TAB>reason". Exit status 0 when every print can be shown, 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/imageservers/veskPD.h"
#include "sim/multispectral/quenby_presence.h"

namespace {

// The engine's own presence check on the frame the feeder shows under the presence light (one
// frame per print, the feeder's default, so the same one at every look): a print it finds no
// finger in is never taken, and every request that waits for it runs into its time-out.
bool EngineSeesFinger(const std::string& path, std::string* reason) {
  const msim::quenby_presence::Options shown;  // the feeder's placement and noise
  std::vector<unsigned char> frame;
  if (!msim::quenby_presence::MakePresenceFrameFromFile(path, shown, 0, &frame)) {
    *reason = "cannot be laid on the platen";
    return false;
  }
  veskPD pd(nullptr, nullptr);
  pd.SetPlacement(shown.centreRow, shown.centreColumn);
  if (!pd.AreaMetric(frame.data())) {
    *reason = "the engine's presence check finds no finger in it (under the presence light the middle of "
              "the platen is not brighter than its sides): the engine would never take it";
    return false;
  }
  if (!pd.Check_Position(frame.data())) {
    *reason = "the engine's presence check finds too little of the finger across the middle of the platen, "
              "above and below its centre, where the check looks: the engine would never take it";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: platen-check PRINT.tif ...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int width = 0, height = 0;
    std::string reason;
    if (msim::quenby_presence::CheckPrintFile(argv[i], &width, &height, &reason) && EngineSeesFinger(argv[i], &reason)) {
      std::printf("%s\tok\t%d\t%d\t%s\n", argv[i], width, height,
                  msim::quenby_presence::PlatenPlacement(width, height).c_str());
    } else {
      std::printf("%s\trefused\t%s\n", argv[i], reason.c_str());
      status = 1;
    }
  }
  return status;
}
