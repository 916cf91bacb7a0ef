/*
 * Builds templates directly from listed ridge points, together with the grid and flag buffer that
 * a match over them works on. Points become a template's ridges, the ridge cells are computed for
 * one role, probe or gallery, and the flag buffer is then sized from the finished probe. A buffer
 * therefore fits only a probe with the same ridge count and longest ridge.
 */
#include "elastic_test_support.h"

#include <algorithm>

namespace elastictest {

std::vector<IntCouple> line(int x, int y, int dx, int dy, int n) {
  std::vector<IntCouple> out;
  for (int i = 0; i < n; ++i) out.push_back(IntCouple{(x + i * dx) * 1024, (y + i * dy) * 1024});
  return out;
}

std::unique_ptr<Minutiae> ridged(int width, int height, const std::vector<std::vector<IntCouple>>& ridges, bool probe) {
  auto t = std::make_unique<Minutiae>(width, height, 255);
  t->createRidgeList();
  for (const auto& r : ridges) t->addRidge(static_cast<int>(r.size()), r.data());
  t->precalculateInfo(0);  // grid size only
  if (probe)
    t->precalculateRidges();
  else
    t->precalculateExtendedRidges();
  return t;
}

void identity(GridApprox& grid) {
  grid.resetActiveRectangle();
  grid.setInterpolation(0, 0, 0, 0, 0, 0, TurnAngle{0});
  // One call does not cover the grid; the region grows step by step until the call reports nothing
  // more to add.
  while (grid.growApproximationRegion() > 0) {
  }
}

std::vector<uint8_t> pointFlags(const Minutiae& probe) {
  int longest = 0;
  for (int i = 0; i < probe.getRidgeCount(); ++i) longest = std::max(longest, probe.getRidge(i)->getPointCount());
  // Every ridge gets as many slots as the longest one has points. The minimum of 1 keeps the
  // buffer non-empty for a probe without ridges.
  return std::vector<uint8_t>(static_cast<size_t>(std::max(longest * probe.getRidgeCount(), 1)), 0);
}

int flagOf(const std::vector<uint8_t>& flags, const Minutiae& probe, int ridge, int point) {
  // Flags are grouped by point, not by ridge: with 3 ridges, point 2 of ridge 1 is at 1 + 2 * 3 =
  // 7.
  return flags[static_cast<size_t>(ridge) + static_cast<size_t>(point) * probe.getRidgeCount()];
}

}  // namespace elastictest
