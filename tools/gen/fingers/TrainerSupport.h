// What the score-network trainers share: the equal error rate of two score sets and the
// table printer the generator reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace trainer {

// The smallest max(FNMR, FMR) over the thresholds 0 to 1002.
inline double equalErrorRate(std::vector<int> genuine, std::vector<int> impostor) {
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  double best = 1.0;
  for (int t = 0; t <= 1002; ++t) {
    const double fnmr =
        static_cast<double>(std::lower_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
    const double fmr =
        static_cast<double>(impostor.end() - std::lower_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
    best = std::min(best, std::max(fnmr, fmr));
  }
  return best;
}

// One line: the table's name, then its values.
inline void print(const char* name, const std::vector<int32_t>& t) {
  std::printf("%s", name);
  for (int32_t v : t) std::printf(" %d", v);
  std::printf("\n");
}

}  // namespace trainer
