/*
 * Triangulates integer points by a sweep, then flips edges to bring the mesh towards the Delaunay
 * condition. init_hull_int makes a first fan of triangles, s_hull_pro_integer joins each later
 * point to the hull edges it can see, and the flip passes revisit triangles that earlier flips
 * flagged. Triangles name their corners by point id and their neighbours by index, with -1 for a
 * hull edge, so each id must equal the point's position in pts. Points are taken in the order
 * given, and the sweep fails on one that lies inside or on the hull built so far.
 */
#include "engine/identification/records/SHullDTriINT16.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Triangle and point indexes are int16; 2n triangles must fit.
constexpr int kMaxPoints = 16383;
constexpr int kFirstPasses = 99;
constexpr int kLastPasses = 100;

int32_t Cross(int32_t ax, int32_t ay, int32_t bx, int32_t by) { return ax * by - ay * bx; }

// Index of the link of triangle t across edge {u, v}, or null when t has no such edge.
int16_t* LinkAcross(Triad_int& t, int u, int v) {
  auto is = [&](int p, int q) { return (p == u && q == v) || (p == v && q == u); };
  if (is(t.a, t.b)) return &t.ab;
  if (is(t.b, t.c)) return &t.bc;
  if (is(t.a, t.c)) return &t.ac;
  return nullptr;
}

// Expects u and v to be two corners of t; the last return relies on that and does not check c.
int Opposite(const Triad_int& t, int u, int v) {
  if (t.a != u && t.a != v) return t.a;
  if (t.b != u && t.b != v) return t.b;
  return t.c;
}

// The hull map is keyed by the start point of each edge, while callers pass the two ends in either
// order, so both directions are tried. A pair that is not a hull edge changes nothing.
void NoteHullEdge(HullIndex& map, int u, int v, int owner) {
  if (map.next[u] == v)
    map.trid[u] = static_cast<int16_t>(owner);
  else if (map.next[v] == u)
    map.trid[v] = static_cast<int16_t>(owner);
}

// Looks at edge {u, v} of triangle t (w opposite) and flips it when the neighbour's far point
// lies inside the circumcircle. 1 flipped, 0 kept, -1 when the neighbour does not link back.
int TryFlip(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map, int t,
            int w, int u, int v, int16_t nLink, int16_t xwu, int16_t xwv, int_set& flagged) {
  const int n = nLink;
  if (n < 0) return 0;
  if (n >= int(triads.size())) return -1;
  Triad_int& N = triads[n];
  int16_t* back = LinkAcross(N, u, v);
  if (back == nullptr || *back != t) return -1;
  const int d = Opposite(N, u, v);
  if (Cline_Renka_test_int(pts[w].r, pts[w].c, pts[u].r, pts[u].c, pts[v].r, pts[v].c, pts[d].r,
                           pts[d].c) != -1)
    return 0;
  int16_t* ud = LinkAcross(N, u, d);
  int16_t* vd = LinkAcross(N, v, d);
  if (ud == nullptr || vd == nullptr) return -1;
  // Copied before the triangles are rewritten, because ud and vd point into triads[n].
  const int16_t yud = *ud, yvd = *vd;
  // No new triangle may border one neighbour twice (two hull edges count as the same).
  if (xwu == yud || xwv == yvd) return 0;
  // The diagonal u-v of the quadrilateral is replaced by w-d: t becomes (w, u, d) and n becomes
  // (w, v, d). Both keep their slots, so the number of triangles does not change. The links follow
  // the order ab, bc, ac.
  triads[t] = Triad_int{static_cast<int16_t>(w), static_cast<int16_t>(u), static_cast<int16_t>(d),
                        xwu, yud, static_cast<int16_t>(n)};
  triads[n] = Triad_int{static_cast<int16_t>(w), static_cast<int16_t>(v), static_cast<int16_t>(d),
                        xwv, yvd, static_cast<int16_t>(t)};
  // Edge u-d moved from n to t, and w-v from t to n, so the triangles beyond them, or the hull
  // map, must be told of the new owner. Without this the next test across those edges would find a
  // link that does not point back and return -1.
  if (yud >= 0) {
    int16_t* link = LinkAcross(triads[yud], u, d);
    if (link != nullptr) *link = static_cast<int16_t>(t);
  } else {
    NoteHullEdge(map, u, d, t);
  }
  if (xwv >= 0) {
    int16_t* link = LinkAcross(triads[xwv], w, v);
    if (link != nullptr) *link = static_cast<int16_t>(n);
  } else {
    NoteHullEdge(map, w, v, n);
  }
  if (xwu < 0) NoteHullEdge(map, w, u, t);
  if (yvd < 0) NoteHullEdge(map, v, d, n);
  // Both triangles have new edges to test, so they are queued for the next pass.
  flagged.insert(t);
  flagged.insert(n);
  return 1;
}

// Every edge of triangle t with a neighbour, until one flips. 1, or -1 on broken links.
int ExamineTriangle(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
                    int t, int_set& flagged) {
  // A copy, because a flip overwrites triads[t]. It stays true for the next attempt, since a
  // result of 0 means nothing was changed.
  const Triad_int T = triads[t];
  int rc = TryFlip(pts, triads, map, t, T.c, T.a, T.b, T.ab, T.ac, T.bc, flagged);
  if (rc == 0) rc = TryFlip(pts, triads, map, t, T.a, T.b, T.c, T.bc, T.ab, T.ac, flagged);
  if (rc == 0) rc = TryFlip(pts, triads, map, t, T.b, T.a, T.c, T.ac, T.ab, T.bc, flagged);
  return rc < 0 ? -1 : 1;
}

}  // namespace

// A bit set in 16-bit words that grows on demand: 21 is bit 5 of word 1. Negative values are
// ignored.
void int_set::insert(int t) {
  if (t < 0) return;
  const size_t word = size_t(t) >> 4;
  if (word >= words_.size()) words_.resize(word + 1, 0);
  words_[word] = static_cast<uint16_t>(words_[word] | (1u << (t & 15)));
}

bool int_set::contains(int t) const {
  const size_t word = size_t(t) >> 4;
  return t >= 0 && word < words_.size() && (words_[word] >> (t & 15) & 1) != 0;
}

bool int_set::empty() const {
  return std::all_of(words_.begin(), words_.end(), [](uint16_t w) { return w == 0; });
}

// Lists the members in ascending order, which fixes the order in which T_flip_pro_idx visits
// triangles.
std::vector<int> int_set::members() const {
  std::vector<int> out;
  for (size_t w = 0; w < words_.size(); ++w)
    for (int b = 0; b < 16; ++b)
      if (words_[w] >> b & 1) out.push_back(int(w * 16) + b);
  return out;
}

// Tells whether D lies inside the circle through A, B and C (-1) or not (1), with A and D on
// opposite sides of BC. D is inside when the angles at A and D add up to more than half a turn.
// Two obtuse or two acute angles settle it at once; otherwise the sign of sin(A + D) does. For A
// (0,0), B (4,0), C (0,4), the point (3,3) gives 16 * -6 + 8 * 0 = -96, so inside.
int Cline_Renka_test_int(int16_t Ax, int16_t Ay, int16_t Bx, int16_t By, int16_t Cx, int16_t Cy,
                         int16_t Dx, int16_t Dy) {
  const int32_t abx = Bx - Ax, aby = By - Ay, acx = Cx - Ax, acy = Cy - Ay;
  const int32_t dbx = Bx - Dx, dby = By - Dy, dcx = Cx - Dx, dcy = Cy - Dy;
  const int32_t cosA = abx * acx + aby * acy;
  const int32_t cosD = dbx * dcx + dby * dcy;
  if (cosA < 0 && cosD < 0) return -1;
  if (cosA > 0 && cosD > 0) return 1;
  const int64_t sinA = std::abs(int64_t(Cross(abx, aby, acx, acy)));
  const int64_t sinD = std::abs(int64_t(Cross(dbx, dby, dcx, dcy)));
  const int64_t sum = sinA * cosD + sinD * cosA;
  // A sum of 0 means four points on one circle, such as (4,4) in that example. It counts as
  // outside, so such a pair is not flipped back and forth.
  return sum < 0 ? -1 : 1;
}

// Builds the starting hull from the leading points on one line plus the first point off it, and
// returns how many points it used. Returns -2 when no point leaves the line, which includes equal
// first and second points.
int init_hull_int(std::vector<Shx_int>& pts, std::vector<Shx_int>& hull,
                  std::vector<Triad_int>& triads) {
  const int n = int(pts.size());
  if (n < 3) return -1;
  const int32_t lr = pts[1].r - pts[0].r, lc = pts[1].c - pts[0].c;
  int k = 2;
  int32_t turn = 0;
  for (; k < n; ++k) {
    turn = Cross(lr, lc, pts[k].r - pts[k - 1].r, pts[k].c - pts[k - 1].c);
    if (turn != 0) break;
  }
  if (k == n) return -2;
  hull.assign(pts.begin(), pts.begin() + k + 1);
  // The hull runs clockwise: a point outside sees an edge with itself on the edge's left.
  if (turn > 0) std::reverse(hull.begin(), hull.begin() + k);
  for (int i = 0; i <= k; ++i) {
    const Shx_int& next = hull[(i + 1) % (k + 1)];
    hull[i].tr = static_cast<int16_t>(next.r - hull[i].r);
    hull[i].tc = static_cast<int16_t>(next.c - hull[i].c);
  }
  triads.clear();
  // A fan from the off-line point hull[k] over the k - 1 segments of the line. With k = 3 there
  // are two triangles: triangle 0 links to 1 through bc, and triangle 1 links back through ac.
  for (int i = 0; i + 1 < k; ++i) {
    Triad_int t{hull[i].id, hull[i + 1].id, hull[k].id, -1, -1, -1};
    if (i > 0) t.ac = static_cast<int16_t>(i - 1);
    if (i + 2 < k) t.bc = static_cast<int16_t>(i + 1);
    triads.push_back(t);
  }
  // Each hull point records the triangle behind the edge that starts at it. The last two edges run
  // to and from the fan's tip, so they belong to the last and the first triangle.
  for (int i = 0; i + 1 < k; ++i) hull[i].trid = static_cast<int16_t>(i);
  hull[k - 1].trid = static_cast<int16_t>(k - 2);
  hull[k].trid = 0;
  return k + 1;
}

int T_flip_pro(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
               int numt, int start, int_set& flagged) {
  for (int t = start; t < numt; ++t)
    if (ExamineTriangle(pts, triads, map, t, flagged) < 0) return -5;
  return 1;
}

int T_flip_pro_idx(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
                   int_set& flagged) {
  // The list is taken before clearing because the flips of this pass refill flagged for the next
  // one.
  const std::vector<int> todo = flagged.members();
  flagged.clear();
  for (int t : todo)
    if (ExamineTriangle(pts, triads, map, t, flagged) < 0) return -6;
  return 1;
}

int T_flip_edge(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads, HullIndex& map,
                int numt, int start, int_set& flagged) {
  for (int t = start; t < numt; ++t) {
    const Triad_int& T = triads[t];
    // Only triangles with at least one hull edge are examined in this pass.
    if (T.ab >= 0 && T.bc >= 0 && T.ac >= 0) continue;
    if (ExamineTriangle(pts, triads, map, t, flagged) < 0) return -5;
  }
  return 1;
}

int s_hull_pro_integer(std::vector<Shx_int>& pts, std::vector<Triad_int>& triads) {
  const int n = int(pts.size());
  if (n < 3 || n > kMaxPoints) return -1;
  std::vector<Shx_int> hull;
  hull.reserve(n);
  triads.reserve(2 * size_t(n));
  const int used = init_hull_int(pts, hull, triads);
  if (used < 0) return used;
  std::vector<char> visible;
  for (int i = used; i < n; ++i) {
    // Adds one point: finds the hull edges facing it, builds a triangle on each, and replaces that
    // stretch of hull with the two edges through the point.
    const Shx_int p = pts[i];
    const int h = int(hull.size());
    visible.assign(h, 0);
    bool any = false;
    for (int j = 0; j < h; ++j) {
      const Shx_int& e = hull[j];
      const int32_t dr = static_cast<int16_t>(p.r - e.r), dc = static_cast<int16_t>(p.c - e.c);
      visible[j] = int32_t(e.tc) * dr - dc * int32_t(e.tr) < 0;
      any = any || visible[j];
    }
    // Inside the hull or on an earlier point: the sweep cannot place it.
    if (!any) return -1;
    int s = 0;
    // The hull is circular, so the visible stretch may run past the end of the array. Its start is
    // the visible edge whose predecessor is not visible.
    while (!(visible[s] && !visible[(s + h - 1) % h])) {
      if (++s == h) return -1;  // every edge visible: no hull to sweep around
    }
    int run = 0;
    while (run < h && visible[(s + run) % h]) ++run;
    const int first = int(triads.size());
    for (int e = 0; e < run; ++e) {
      const Shx_int& from = hull[(s + e) % h];
      const Shx_int& to = hull[(s + e + 1) % h];
      const int t = int(triads.size());
      // The corners are the new point and the two ends of the hull edge. ab borders the previous
      // new triangle, bc the old one behind the edge; ac stays -1 until the next triangle fills it
      // in, and remains a hull edge on the last.
      Triad_int tri{p.id, from.id, to.id, static_cast<int16_t>(e == 0 ? -1 : t - 1), from.trid,
                    -1};
      if (e > 0) triads[t - 1].ac = static_cast<int16_t>(t);
      int16_t* link = LinkAcross(triads[from.trid], from.id, to.id);
      if (link == nullptr) return -1;
      *link = static_cast<int16_t>(t);
      triads.push_back(tri);
    }
    const int last = int(triads.size()) - 1;
    std::vector<Shx_int> next;
    next.reserve(h + 1);
    Shx_int startPoint = hull[s];
    Shx_int added = p;
    const Shx_int& endPoint = hull[(s + run) % h];
    startPoint.trid = static_cast<int16_t>(first);
    startPoint.tr = static_cast<int16_t>(p.r - startPoint.r);
    startPoint.tc = static_cast<int16_t>(p.c - startPoint.c);
    added.trid = static_cast<int16_t>(last);
    added.tr = static_cast<int16_t>(endPoint.r - p.r);
    added.tc = static_cast<int16_t>(endPoint.c - p.c);
    next.push_back(startPoint);
    next.push_back(added);
    // The points between the ends of the stretch are now interior and are left out. With 5 hull
    // points and 2 visible edges, one is dropped and one added, so 5 remain.
    for (int j = s + run; j < s + h; ++j) next.push_back(hull[j % h]);
    hull.swap(next);
  }

  // Flips change which triangle lies behind a hull edge but not the hull itself, so next stays
  // fixed from here on and only trid is updated.
  HullIndex map;
  map.next.assign(n, -1);
  map.trid.assign(n, -1);
  for (size_t j = 0; j < hull.size(); ++j) {
    map.next[hull[j].id] = hull[(j + 1) % hull.size()].id;
    map.trid[hull[j].id] = hull[j].trid;
  }
  const int numt = int(triads.size());
  int_set flagged;
  if (T_flip_pro(pts, triads, map, numt, 0, flagged) < 0) return -3;
  // Passes repeat until no flip was made or the cap is reached; stopping at the cap still leaves a
  // complete triangulation.
  for (int pass = 0; pass < kFirstPasses && !flagged.empty(); ++pass)
    if (T_flip_pro_idx(pts, triads, map, flagged) < 0) return -4;
  if (T_flip_edge(pts, triads, map, numt, 0, flagged) < 0) return 0;
  for (int pass = 0; pass < kLastPasses; ++pass) {
    if (pass > 0 && flagged.empty()) break;
    if (T_flip_pro_idx(pts, triads, map, flagged) < 0) return -4;
  }
  return 0;
}

namespace {

int Triangulate(const uint16_t* points, int n, uint16_t** edges, uint16_t** triangles,
                int* edgeCount, int* triangleCount) {
  if (points == nullptr || n <= 0 || edges == nullptr || edgeCount == nullptr) return -1;
  *edges = nullptr;
  *edgeCount = 0;
  if (triangles != nullptr) *triangles = nullptr;
  if (triangleCount != nullptr) *triangleCount = 0;
  if (n > kMaxPoints) return -1;
  // Room for 3n edges of two ids and 2n triangles of three. With h points on the hull there are 3n
  // - 3 - h edges and 2n - 2 - h triangles, so a square needs 5 and 2.
  uint16_t* e = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * 2 * 3 * size_t(n)));
  uint16_t* t = triangles != nullptr
                    ? static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * 3 * 2 * size_t(n)))
                    : nullptr;
  if (e == nullptr || (triangles != nullptr && t == nullptr)) {
    std::free(e);
    std::free(t);
    return -1;
  }
  std::vector<Shx_int> pts(n);
  for (int i = 0; i < n; ++i)
    pts[i] = Shx_int{static_cast<int16_t>(i), -1, static_cast<int16_t>(points[2 * i]),
                     static_cast<int16_t>(points[2 * i + 1]), 0, 0};
  std::vector<Triad_int> triads;
  const int rc = s_hull_pro_integer(pts, triads);
  if (rc != 0) {
    std::free(e);
    std::free(t);
    return rc;
  }
  int count = 0;
  const int limit = 3 * (n - 1);
  for (size_t i = 0; i < triads.size(); ++i) {
    const Triad_int& T = triads[i];
    const int self = int(i);
    if (t != nullptr) {
      t[3 * i] = static_cast<uint16_t>(T.a);
      t[3 * i + 1] = static_cast<uint16_t>(T.b);
      t[3 * i + 2] = static_cast<uint16_t>(T.c);
    }
    const int16_t links[3] = {T.ab, T.ac, T.bc};
    const int16_t from[3] = {T.a, T.a, T.b};
    const int16_t to[3] = {T.b, T.c, T.c};
    for (int k = 0; k < 3; ++k) {
      // Writes each edge once: a hull edge has a single triangle, and a shared one is written by
      // the triangle with the lower index. If 2 and 5 share an edge, 2 writes it and 5 skips it.
      if ((links[k] == -1 || links[k] > self) && count < limit) {
        e[2 * count] = static_cast<uint16_t>(from[k]);
        e[2 * count + 1] = static_cast<uint16_t>(to[k]);
        ++count;
      }
    }
  }
  *edges = e;
  *edgeCount = count;
  if (triangles != nullptr) {
    *triangles = t;
    if (triangleCount != nullptr) *triangleCount = int(triads.size());
  }
  return 0;
}

}  // namespace

int SHullDTriINT16Wrapper::GetTemplateTriangulationEdgeList(const uint16_t* points, int n,
                                                            uint16_t** edges, int* edgeCount) {
  return Triangulate(points, n, edges, nullptr, edgeCount, nullptr);
}

int SHullDTriINT16Wrapper::GetTemplateTriangulation(const uint16_t* points, int n,
                                                    uint16_t** edges, uint16_t** triangles,
                                                    int* edgeCount, int* triangleCount, int,
                                                    const char*) {
  // Checked here because Triangulate takes a null triangles pointer as a request for edges only.
  if (triangles == nullptr || triangleCount == nullptr) return -1;
  return Triangulate(points, n, edges, triangles, edgeCount, triangleCount);
}

// Frees one array from the functions above; edges and triangles are separate blocks and need a
// call each.
int SHullDTriINT16Wrapper::ReleaseMem(void* p) {
  std::free(p);
  return 0;
}
