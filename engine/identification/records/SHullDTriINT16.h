// Delaunay triangulation of minutiae positions in 16-bit integers: sweep-hull insertion of the
// points in the given order (the callers sort them by x, then y, without duplicates), then
// edge flipping by the Cline-Renka test until the triangulation is locally Delaunay.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/QNMemoryBase.h"

struct Shx_int {
  int16_t id, trid, r, c, tr, tc;
};

struct Triad_int {
  int16_t a, b, c, ab, bc, ac;
};

// Triangle indexes flagged for another look: bit t & 15 of word t >> 4.
class int_set : public QN::MemoryBase_1 {
 public:
  void insert(int t);
  bool contains(int t) const;
  bool empty() const;
  void clear() { words_.clear(); }
  std::vector<int> members() const;

 private:
  std::vector<uint16_t> words_;
};

// The hull's attached-triangle entries after insertion, kept right through the flips: for each
// point, the next hull point (-1 inside) and the triangle holding the hull edge starting there.
struct HullIndex {
  std::vector<int16_t> next;
  std::vector<int16_t> trid;
};

// 0; -1 fewer than 3 (or above 16,383) points, or a point seeing no hull edge (inside the hull or
// a duplicate); -2 all on one line; -3/-4 inconsistent links in the first/a later flipping pass.
int s_hull_pro_integer(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads);
// The first fan; the number of points used, -1 or -2.
int init_hull_int(std::vector<Shx_int>& pts, std::vector<Shx_int>& hull,
                  std::vector<Triad_int>& triads);
int T_flip_pro(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
               int numt, int start, int_set& flagged);
int T_flip_pro_idx(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
                   int_set& flagged);
int T_flip_edge(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
                int numt, int start, int_set& flagged);
// -1 when edge B-C of the quadrilateral A, B, D, C is to be flipped (D inside the circumcircle
// of A, B, C), else 1. The final sum is formed in 64 bits, exact for any 16-bit coordinates.
int Cline_Renka_test_int(int16_t Ax, int16_t Ay, int16_t Bx, int16_t By, int16_t Cx, int16_t Cy,
                         int16_t Dx, int16_t Dy);

class SHullDTriINT16Wrapper {
 public:
  SHullDTriINT16Wrapper() = default;
  ~SHullDTriINT16Wrapper() = default;

  // points: n (x, y) pairs. Edges as u16 index pairs (room for 3 (n - 1)), each written once by
  // the lower-numbered of its triangles in the order a-b, a-c, b-c. Arrays by malloc.
  int GetTemplateTriangulationEdgeList(const uint16_t* points, int n, uint16_t** edges,
                                       int* edgeCount);
  int GetTemplateTriangulation(const uint16_t* points, int n, uint16_t** edges,
                               uint16_t** triangles, int* edgeCount, int* triangleCount, int,
                               const char*);
  static int ReleaseMem(void* p);
};
