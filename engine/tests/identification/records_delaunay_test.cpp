// Integer Delaunay triangulation: the small cases, the published record's minutiae, and seeded
// random point sets checked for counts, crossings and empty circumcircles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "engine/identification/records/SHullDTriINT16.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

// Runs the integer triangulator on fixed, published and random point sets and judges its output
// without repeating its algorithm. Points go in as interleaved x, y values; Triangulate copies the
// returned index arrays into a Result, so the checks never touch the triangulator's memory. Small
// cases pin return codes and counts, while the random sets are tested with exact 64-bit
// orientation and in-circle signs. Callers sort their points by x, then y, and keep them distinct,
// except where a case is about breaking that.
struct Result {
  int rc = 0;
  std::vector<std::pair<int, int>> edges;
  std::vector<std::array<int, 3>> triangles;
  bool edgesNull = false;
};

// The edge pointer starts as a non-null dummy so that edgesNull proves the call itself wrote null.
// The counts start at -1, so if a failing call leaves them alone both copy loops run zero times.
Result Triangulate(const std::vector<uint16_t>& xy) {
  SHullDTriINT16Wrapper w;
  uint16_t* e = reinterpret_cast<uint16_t*>(8);
  uint16_t* t = nullptr;
  int ne = -1, nt = -1;
  Result r;
  r.rc = w.GetTemplateTriangulation(xy.data(), int(xy.size() / 2), &e, &t, &ne, &nt, 0, nullptr);
  r.edgesNull = e == nullptr;
  for (int i = 0; i < ne; ++i) r.edges.push_back({e[2 * i], e[2 * i + 1]});
  for (int i = 0; i < nt; ++i) r.triangles.push_back({t[3 * i], t[3 * i + 1], t[3 * i + 2]});
  SHullDTriINT16Wrapper::ReleaseMem(e);
  SHullDTriINT16Wrapper::ReleaseMem(t);
  return r;
}

// Twice the signed area of a, b, c: zero when collinear, and the sign flips with the winding.
// (0,0), (10,0), (0,10) gives 10 * 10 - 0 = 100. The 64-bit parameters keep products of uint16
// coordinates from overflowing.
int64_t Orient(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t cx, int64_t cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Exact in-circle sign of d against the circle through a, b, c (any orientation).
bool InsideCircle(const int64_t* a, const int64_t* b, const int64_t* c, const int64_t* d) {
  // Working relative to d keeps the terms small: with coordinates up to 749 the determinant stays
  // below about 4e12, too big for 32 bits but far inside 64.
  const int64_t adx = a[0] - d[0], ady = a[1] - d[1], bdx = b[0] - d[0], bdy = b[1] - d[1],
                cdx = c[0] - d[0], cdy = c[1] - d[1];
  const int64_t det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                      (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                      (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
  // The determinant changes sign with the winding of a, b, c, so the orientation picks which sign
  // means inside. A point exactly on the circle gives 0 and counts as outside: for (0,0), (10,0),
  // (0,10) and d = (10,10) the terms are -20000 + 10000 + 10000.
  const int64_t o = Orient(a[0], a[1], b[0], b[1], c[0], c[1]);
  return o > 0 ? det > 0 : det < 0;
}

std::vector<uint16_t> ExampleView(int view) {
  const auto a = recordstest::AnsiExample();
  size_t pos = 26;
  // Steps over the first view: 4 header bytes, 27 minutiae of 6 bytes and the 2-byte extended data
  // length, so 26 + 4 + 162 + 2 = 194. This holds only while that view has no extended data.
  if (view == 1) pos = 26 + 4 + 6 * a[29] + 2;
  const unsigned n = a[pos + 3];
  std::vector<std::pair<uint16_t, uint16_t>> pts;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned char* m = &a[pos + 4 + 6 * i];
    // The mask drops the two type bits that share a byte with the top of x; y is masked the same
    // way.
    pts.push_back({uint16_t((m[0] & 0x3F) << 8 | m[1]), uint16_t((m[2] & 0x3F) << 8 | m[3])});
  }
  // The sweep needs its points in order, and the record does not store them that way.
  std::sort(pts.begin(), pts.end());
  std::vector<uint16_t> xy;
  for (auto& p : pts) {
    xy.push_back(p.first);
    xy.push_back(p.second);
  }
  return xy;
}

TEST(Delaunay, SmallCases) {
  Result r = Triangulate({0, 0, 10, 0, 0, 10});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.triangles.size(), 1u);
  EXPECT_EQ(r.edges.size(), 3u);

  // Three points on one line cannot form a triangle, so both triangles must use the fourth point,
  // index 3.
  r = Triangulate({0, 0, 10, 0, 20, 0, 10, 10});
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.triangles.size(), 2u);
  EXPECT_EQ(r.edges.size(), 5u);
  for (const auto& t : r.triangles) EXPECT_NE(std::find(t.begin(), t.end(), 3), t.end());

  // The four corners lie on one circle, so either diagonal is valid and only the counts are
  // checked.
  r = Triangulate({0, 0, 10, 0, 0, 10, 10, 10});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.triangles.size(), 2u);
  EXPECT_EQ(r.edges.size(), 5u);

  // Points all on one line have their own code, -2, distinct from the -1 for unusable input.
  r = Triangulate({0, 0, 5, 5, 10, 10, 20, 20});
  EXPECT_EQ(r.rc, -2);
  EXPECT_TRUE(r.edgesNull);
  EXPECT_TRUE(r.edges.empty());

  r = Triangulate({0, 0, 10, 0});
  EXPECT_EQ(r.rc, -1);
  std::vector<Shx_int> two(2);
  std::vector<Triad_int> triads;
  EXPECT_EQ(s_hull_pro_integer(two, triads), -1);

  SHullDTriINT16Wrapper w;
  uint16_t* e = reinterpret_cast<uint16_t*>(8);
  int n = 5;
  EXPECT_EQ(w.GetTemplateTriangulationEdgeList(nullptr, 3, &e, &n), -1);
  EXPECT_EQ(n, 5);  // untouched
  // A point inside the hull (input not sorted) or on an earlier one cannot be swept in.
  r = Triangulate({0, 0, 100, 0, 0, 100, 20, 20});
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.edgesNull);
  r = Triangulate({0, 0, 10, 0, 10, 10, 10, 10});
  EXPECT_EQ(r.rc, -1);
  // Triangle indexes are int16: 2n triangles must fit.
  std::vector<uint16_t> many;
  // 16384 points give 2n = 32768, one past the int16 maximum. Odd columns are shifted up by one,
  // which keeps the points distinct and not all on a line, so the size is what gets refused.
  for (int i = 0; i < 16384; ++i) many.insert(many.end(), {uint16_t(i % 128), uint16_t(i / 128 * 2 + i % 2)});
  r = Triangulate(many);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.edgesNull);
}

TEST(Delaunay, FlipTestHoldsForLongSides) {
  // Sides of 700 px: the final sum passes 32 bits (about -6.8e9 and +7.0e9).
  EXPECT_EQ(Cline_Renka_test_int(0, 0, 700, 0, 0, 700, 690, 690), -1);
  // The circle through the first three points also passes through (700,700), so (690,690) is just
  // inside and (710,710) just outside. Inside is -1, outside 1.
  EXPECT_EQ(Cline_Renka_test_int(0, 0, 700, 0, 0, 700, 710, 710), 1);
  // Both angles obtuse, both acute.
  EXPECT_EQ(Cline_Renka_test_int(0, 1, -10, 0, 10, 0, 0, -1), -1);
  EXPECT_EQ(Cline_Renka_test_int(0, 10, -1, 0, 1, 0, 0, -10), 1);
}

TEST(Delaunay, PublishedRecordViews) {
  for (int view : {0, 1}) {
    const Result r = Triangulate(ExampleView(view));
    EXPECT_EQ(r.rc, 0);
    // Both counts fit the formulas used for the random sets: 27 points with 7 on the boundary give
    // 45 triangles and 71 edges, 22 points with 9 give 33 and 54.
    EXPECT_EQ(r.triangles.size(), view == 0 ? 45u : 33u);
    EXPECT_EQ(r.edges.size(), view == 0 ? 71u : 54u);
  }
}

TEST(Delaunay, RandomSetsAreTriangulations) {
  std::mt19937 rng(48);
  int blocked = 0, sets = 0;
  for (int n : {3, 4, 5, 8, 17, 40, 100, 180, 255}) {
    for (int rep = 0; rep < 6; ++rep, ++sets) {
      // The set removes duplicates and iterates by x, then y, which is the order the sweep needs.
      // Positions in pts are therefore the indexes the triangulator returns.
      std::set<std::pair<int, int>> unique;
      std::uniform_int_distribution<int> coord(0, 749);
      while (int(unique.size()) < n) unique.insert({coord(rng), coord(rng)});
      std::vector<std::pair<int, int>> pts(unique.begin(), unique.end());
      bool collinear = true;
      for (size_t i = 2; i < pts.size() && collinear; ++i)
        collinear = Orient(pts[0].first, pts[0].second, pts[1].first, pts[1].second, pts[i].first,
                           pts[i].second) == 0;
      // Small sets can fall on one line, which yields -2 and no triangles to check.
      if (collinear) continue;
      std::vector<uint16_t> xy;
      for (auto& p : pts) {
        xy.push_back(uint16_t(p.first));
        xy.push_back(uint16_t(p.second));
      }
      SCOPED_TRACE(testing::Message() << "n " << n << " rep " << rep);
      const Result r = Triangulate(xy);
      ASSERT_EQ(r.rc, 0);
      // Edge to its triangles; boundary edges have one.
      std::map<std::pair<int, int>, std::vector<int>> owners;
      for (size_t t = 0; t < r.triangles.size(); ++t) {
        const auto& T = r.triangles[t];
        const int64_t o = Orient(pts[T[0]].first, pts[T[0]].second, pts[T[1]].first,
                                 pts[T[1]].second, pts[T[2]].first, pts[T[2]].second);
        EXPECT_NE(o, 0) << "degenerate triangle " << t;
        for (int k = 0; k < 3; ++k) {
          const int a = T[k], b = T[(k + 1) % 3];
          // Ordering the two ends gives both triangles on a side the same key, whatever their
          // winding.
          owners[{std::min(a, b), std::max(a, b)}].push_back(int(t));
        }
      }
      std::set<int> boundary;
      for (auto& [edge, ts] : owners) {
        ASSERT_LE(ts.size(), 2u);
        if (ts.size() == 1) {
          boundary.insert(edge.first);
          boundary.insert(edge.second);
        }
      }
      const int h = int(boundary.size());
      // Euler's formula with h boundary points, including those lying along a hull side. A square
      // has n = 4 and h = 4, hence 5 edges and 2 triangles.
      EXPECT_EQ(int(r.edges.size()), 3 * n - 3 - h);
      EXPECT_EQ(int(r.triangles.size()), 2 * n - 2 - h);
      EXPECT_EQ(owners.size(), r.edges.size());
      std::set<std::pair<int, int>> written;
      for (auto& e : r.edges) written.insert({std::min(e.first, e.second), std::max(e.first, e.second)});
      EXPECT_EQ(written.size(), r.edges.size());
      // No two edges cross.
      for (size_t i = 0; i < r.edges.size(); ++i)
        for (size_t j = i + 1; j < r.edges.size(); ++j) {
          const auto [a, b] = r.edges[i];
          const auto [c, d] = r.edges[j];
          // Edges sharing an end meet there legitimately. For the rest, only strictly opposite
          // signs on both sides count as a crossing.
          if (a == c || a == d || b == c || b == d) continue;
          const auto& A = pts[a];
          const auto& B = pts[b];
          const auto& C = pts[c];
          const auto& D = pts[d];
          const int64_t o1 = Orient(A.first, A.second, B.first, B.second, C.first, C.second);
          const int64_t o2 = Orient(A.first, A.second, B.first, B.second, D.first, D.second);
          const int64_t o3 = Orient(C.first, C.second, D.first, D.second, A.first, A.second);
          const int64_t o4 = Orient(C.first, C.second, D.first, D.second, B.first, B.second);
          EXPECT_FALSE(((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) &&
                       ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0)))
              << "edges " << i << " and " << j << " cross";
        }
      // Every interior edge is locally Delaunay by the exact test, except where its flip would
      // leave a triangle bordering one neighbour twice (two hull edges count as the same).
      auto across = [&](int a, int b, int self) {
        // Returns the triangle on the other side of a-b, or -1 on the hull. The sides asked for
        // belong to existing triangles, so the lookup adds no entry to owners.
        const auto& s = owners[{std::min(a, b), std::max(a, b)}];
        if (s.size() < 2) return -1;
        return s[0] == self ? s[1] : s[0];
      };
      int blockedHere = 0;
      for (auto& [edge, ts] : owners) {
        if (ts.size() != 2) continue;
        const int u = edge.first, v = edge.second;
        const auto& T = r.triangles[ts[0]];
        const auto& N = r.triangles[ts[1]];
        // w and d are the corners opposite the shared edge u-v, one in each triangle; flipping
        // would replace u-v with w-d.
        const int w = T[0] != u && T[0] != v ? T[0] : (T[1] != u && T[1] != v ? T[1] : T[2]);
        const int d = N[0] != u && N[0] != v ? N[0] : (N[1] != u && N[1] != v ? N[1] : N[2]);
        const int64_t P[3][2] = {{pts[w].first, pts[w].second}, {pts[u].first, pts[u].second},
                                 {pts[v].first, pts[v].second}};
        const int64_t Q[2] = {pts[d].first, pts[d].second};
        if (!InsideCircle(P[0], P[1], P[2], Q)) continue;
        // A flip would create triangles w-u-d and w-v-d. The first would border whatever lies
        // across w-u and u-d, the second whatever lies across w-v and v-d; equal answers,
        // including -1 twice, block it.
        const bool ruleBlocks = across(w, u, ts[0]) == across(u, d, ts[1]) ||
                                across(w, v, ts[0]) == across(v, d, ts[1]);
        EXPECT_TRUE(ruleBlocks) << "edge " << u << "-" << v << " is not locally Delaunay";
        ++blockedHere;
      }
      blocked += blockedHere;
      // Without a blocked flip the triangulation is Delaunay: every circumcircle is empty.
      if (blockedHere != 0) continue;
      // Locally Delaunay edges throughout imply empty circles everywhere, so this checks the whole
      // result independently of the edge test. Points on a circle pass, since InsideCircle is
      // strict.
      for (size_t t = 0; t < r.triangles.size(); ++t) {
        const auto& T = r.triangles[t];
        int64_t P[3][2];
        for (int k = 0; k < 3; ++k) P[k][0] = pts[T[k]].first, P[k][1] = pts[T[k]].second;
        for (int q = 0; q < n; ++q) {
          if (q == T[0] || q == T[1] || q == T[2]) continue;
          const int64_t Q[2] = {pts[q].first, pts[q].second};
          EXPECT_FALSE(InsideCircle(P[0], P[1], P[2], Q)) << "point " << q << ", triangle " << t;
        }
      }
    }
  }
  // The blocked count is reported, not asserted: such edges are permitted, and how many occur
  // depends on the sets drawn.
  RecordProperty("sets", sets);
  RecordProperty("flips_blocked_by_the_neighbour_rule", blocked);
  std::printf("Delaunay: %d random sets, %d edges left unflipped by the no-double-neighbour rule\n",
              sets, blocked);
}

}  // namespace READER_UNITY_ID
