// platen-check: whether the simulated Quenby sensor can show each print, read as its finger
// feeder reads it, and how it lies on the platen.
//   platen-check PRINT.tif ...
// One line per print: "PATH<TAB>ok<TAB>WIDTH<TAB>HEIGHT<TAB>placement" or
// "PATH<TAB>refused<TAB>reason". Exit status 0 when every print can be shown, 1 otherwise.
#include <cstdio>
#include <string>

#include "sim/multispectral/quenby_presence.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: platen-check PRINT.tif ...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int width = 0, height = 0;
    std::string reason;
    if (msim::quenby_presence::CheckPrintFile(argv[i], &width, &height, &reason)) {
      std::printf("%s\tok\t%d\t%d\t%s\n", argv[i], width, height,
                  msim::quenby_presence::PlatenPlacement(width, height).c_str());
    } else {
      std::printf("%s\trefused\t%s\n", argv[i], reason.c_str());
      status = 1;
    }
  }
  return status;
}
