// Image-math operations at the plane sizes of the pipelines (352 x 544 and 280 x 352),
// on pools of 1 and 4 workers where the operation spreads over the pool.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/imgmath/IntLogINT16.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXImage.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXMorph.h"

namespace {

// Times image operations on synthetic planes. A plane benchmark picks its size from this table by
// its first argument, fills its inputs from a fixed seed before the timed loop, then repeats one
// call on the same buffers. Those that take a worker count install a pool in the shared
// parallel::s through UsePool before the loop and drop it afterwards. The last benchmarks leave
// the table aside and time a rescale of a whole frame, a scalar logarithm step and the bare cost
// of a pool run.
constexpr unsigned kSizes[2][2] = {{544, 352}, {352, 280}};  // cols, rows

// Replaces the process-wide pool; any pool still held there is destroyed by the assignment, so no
// work may be running on it.
void UsePool(unsigned workers) { parallel::s = std::make_unique<parallel::scheduler>(workers); }

void Random(short* p, unsigned n, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  // The range is half open: with lo -8000 and hi 8000 the remainder runs from 0 to 15999 and the
  // samples from -8000 to 7999. hi must be above lo, since equal bounds would make the divisor
  // zero, and both must fit a short.
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<short>(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo)));
}

// args: size index, workers, window
void BM_BoxFilterRSQuad(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  UsePool(static_cast<unsigned>(state.range(1)));
  QFXQuad<short> q;
  q.Init(sz[0], sz[1], 3, 4, nullptr);
  Random(q.real, q.count, 0, 4000, 1);
  // The quad is the only image passed and is not refilled between iterations, so later passes
  // start from whatever the earlier ones left in it.
  for (auto _ : state) {
    QFXMathINT16::BoxFilterRS(&q, static_cast<unsigned>(state.range(2)));
    benchmark::DoNotOptimize(q.real);
  }
  state.SetItemsProcessed(state.iterations() * q.count);
  // The library may call this function several times while it settles the iteration count.
  // Dropping the pool here means that each call starts with its own worker count and leaves no
  // threads behind for benchmarks without a pool.
  parallel::s.reset();
}
// The product gives 2 x 2 x 3 = 12 runs. Wall time is needed because the CPU time of the calling
// thread leaves out what the pool's workers do.
BENCHMARK(BM_BoxFilterRSQuad)
    ->ArgsProduct({{0, 1}, {1, 4}, {3, 15, 31}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The direct window means (no pipeline calls them; the image-math set offers them).
// args: size index, 0 for int planes or 1 for short planes, window
void BM_BoxFilterReal(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  const unsigned w = static_cast<unsigned>(state.range(2));
  // The matrix element type selects the BoxFilterReal overload, so both branches make the same
  // call and differ only in their planes.
  if (state.range(1) == 0) {
    QFXMatrix<int> in, out;
    in.Init(sz[0], sz[1], nullptr);
    out.Init(sz[0], sz[1], nullptr);
    std::mt19937 rng(10);
    // Values from -100000 to 99999 go beyond what a short holds. The cast must come before the
    // subtraction, because unsigned arithmetic would wrap instead of going negative.
    for (unsigned i = 0; i < in.count; ++i) in.real[i] = static_cast<int>(rng() % 200000u) - 100000;
    for (auto _ : state) {
      QFXMathINT16::BoxFilterReal(&out, &in, w);
      benchmark::DoNotOptimize(out.real);
    }
  } else {
    QFXMatrix<short> in, out;
    in.Init(sz[0], sz[1], nullptr);
    out.Init(sz[0], sz[1], nullptr);
    Random(in.real, in.count, -8000, 8000, 11);
    for (auto _ : state) {
      QFXMathINT16::BoxFilterReal(&out, &in, w);
      benchmark::DoNotOptimize(out.real);
    }
  }
  // Counts pixels of one plane, 544 x 352 = 191,488 per iteration for size 0, whichever branch
  // ran.
  state.SetItemsProcessed(state.iterations() * sz[0] * sz[1]);
  state.SetLabel(state.range(1) == 0 ? "int" : "short");
}
BENCHMARK(BM_BoxFilterReal)->ArgsProduct({{0}, {0, 1}, {3, 9}})->Unit(benchmark::kMillisecond);

// The fixed 7-tap Gaussian in place on one short plane.
void BM_GaussianSmooth7(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  QFXMatrix<short> m;
  m.Init(sz[0], sz[1], nullptr);
  Random(m.real, m.count, -8000, 8000, 12);
  for (auto _ : state) {
    // Each pass smooths the result of the one before, as the plane is filled only once.
    QFXMathINT16::GaussianSmooth(&m, 7);
    benchmark::DoNotOptimize(m.real);
  }
  state.SetItemsProcessed(state.iterations() * m.count);
}
BENCHMARK(BM_GaussianSmooth7)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_CalcMagnitudeQuad(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  UsePool(static_cast<unsigned>(state.range(1)));
  QFXQuad<short> in, out;
  // The input needs a real and an imaginary part, while the magnitude is real, so the output gets
  // a plain Init.
  in.InitComplex(sz[0], sz[1], 3, 4, nullptr, nullptr);
  out.Init(sz[0], sz[1], 3, 4, nullptr);
  Random(in.real, in.count, -8000, 8000, 2);
  // The seed must differ from that of the real part: the same seed would make both parts equal and
  // put every nonzero sample on one diagonal of the complex plane.
  Random(in.imag, in.count, -8000, 8000, 3);
  for (auto _ : state) {
    QFXMathINT16::CalcMagnitude(&out, &in);
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * in.count);
  parallel::s.reset();
}
BENCHMARK(BM_CalcMagnitudeQuad)->ArgsProduct({{0, 1}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CreateNormCubePar(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  UsePool(static_cast<unsigned>(state.range(1)));
  QFXCube<short> in, out;
  in.InitComplex(sz[0], sz[1], 6, nullptr, nullptr);
  out.InitComplex(sz[0], sz[1], 6, nullptr, nullptr);
  Random(in.real, in.count, -8000, 8000, 4);
  Random(in.imag, in.count, -8000, 8000, 5);
  for (auto _ : state) {
    QFXMathINT16::CreateNormCube_par(&out, &in);
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * in.count);
  parallel::s.reset();
}
BENCHMARK(BM_CreateNormCubePar)->ArgsProduct({{0, 1}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SumSlowDimQuad(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  UsePool(static_cast<unsigned>(state.range(1)));
  QFXQuad<short> q;
  q.Init(sz[0], sz[1], 6, 4, nullptr);
  Random(q.real, q.count, -8000, 8000, 6);
  QFXCube<short> out;
  // The output keeps the 6 slices of the quad's third dimension; the slowest one, of 4, is summed
  // away. Four samples add up to between -32000 and 31996, which still fits a short.
  out.Init(sz[0], sz[1], 6, nullptr);
  for (auto _ : state) {
    QFXMathINT16::SumSlowDim(&out, &q);
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * q.count);
  parallel::s.reset();
}
BENCHMARK(BM_SumSlowDimQuad)->ArgsProduct({{0, 1}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MinMaxMaskQuad(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  UsePool(static_cast<unsigned>(state.range(1)));
  QFXQuad<short> q;
  q.Init(sz[0], sz[1], 6, 4, nullptr);
  Random(q.real, q.count, -8000, 8000, 7);
  QFXCube<short> mn, mx;
  // Here the third dimension, of 6, collapses instead, which leaves one minimum and one maximum
  // plane for each of the 4 slowest indices.
  mn.Init(sz[0], sz[1], 4, nullptr);
  mx.Init(sz[0], sz[1], 4, nullptr);
  QFXMatrix<unsigned char> mask;
  mask.Init(sz[0], sz[1], nullptr);
  // Clears every fifth pixel in memory order (0, 5, 10 and so on) and sets the other four. Neither
  // width is a multiple of 5, so the gaps shift from row to row instead of forming columns.
  for (unsigned i = 0; i < mask.count; ++i) mask.real[i] = (i % 5) != 0;
  for (auto _ : state) {
    QFXMathINT16::MinMaxMask(&mn, &mx, &q, &mask);
    benchmark::DoNotOptimize(mn.real);
  }
  state.SetItemsProcessed(state.iterations() * q.count);
  parallel::s.reset();
}
BENCHMARK(BM_MinMaxMaskQuad)->ArgsProduct({{0, 1}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

// A finger-like blob with holes, the masks the morphology sees.
QFXMatrix<unsigned char> FingerMask(unsigned cols, unsigned rows) {
  QFXMatrix<unsigned char> m;
  m.Init(cols, rows, nullptr);
  std::mt19937 rng(8);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < cols; ++x) {
      // An ellipse around the centre; at 544 x 352 its half axes are 190.4 columns and 158.4 rows.
      // Dividing by 2.0 makes the differences floating point, so they can go negative although x
      // and y are unsigned.
      const double dx = (x - cols / 2.0) / (cols * 0.35), dy = (y - rows / 2.0) / (rows * 0.45);
      // The generator is drawn only inside the ellipse, where about one pixel in 50 becomes a
      // hole. The hole pattern therefore depends on the scan order as well as on the seed.
      m.real[y * cols + x] = (dx * dx + dy * dy < 1.0 && rng() % 50 != 0) ? 1 : 0;
    }
  return m;
}

void BM_Reconstruct(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  QFXMatrix<unsigned char> mask = FingerMask(sz[0], sz[1]), marker, dst;
  marker.Init(sz[0], sz[1], nullptr);
  dst.Init(sz[0], sz[1], nullptr);
  // A single seed at the centre, index 176 * 544 + 272 = 96,016 for size 0, so the reconstruction
  // has to spread from the middle to the rim of the blob.
  marker.real[(sz[1] / 2) * sz[0] + sz[0] / 2] = 1;
  for (auto _ : state) {
    QFXMorph::loc_imreconstruct(&dst, &marker, &mask, 8);
    benchmark::DoNotOptimize(dst.real);
  }
}
BENCHMARK(BM_Reconstruct)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Imfillholes(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  QFXMatrix<unsigned char> mask = FingerMask(sz[0], sz[1]), dst;
  dst.Init(sz[0], sz[1], nullptr);
  for (auto _ : state) {
    QFXMorph::Imfillholes(&dst, &mask);
    benchmark::DoNotOptimize(dst.real);
  }
}
BENCHMARK(BM_Imfillholes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// args: size index, element size
void BM_Imerode(benchmark::State& state) {
  const unsigned* sz = kSizes[state.range(0)];
  const unsigned k = static_cast<unsigned>(state.range(1));
  QFXMatrix<unsigned char> mask = FingerMask(sz[0], sz[1]), dst, se;
  dst.Init(sz[0], sz[1], nullptr);
  se.Init(k, k, nullptr);
  // A full square element: k = 3 gives 9 set cells and k = 15 gives 225.
  for (unsigned i = 0; i < se.count; ++i) se.real[i] = 1;
  for (auto _ : state) {
    QFXMorph::Imerode(&dst, &mask, &se);
    benchmark::DoNotOptimize(dst.real);
  }
}
BENCHMARK(BM_Imerode)->ArgsProduct({{0, 1}, {3, 15}})->Unit(benchmark::kMillisecond);

// A 624 x 400 frame of a 603 ppi sensor to 500 ppi, transposed.
void BM_BilinearRescaleFlipAndRotate(benchmark::State& state) {
  // Scaling by 500/603 turns 624 x 400 into about 517 x 332 pixels, which fits the 544 x 352
  // output.
  QFXImage img(624, 400, 603, 544, 352, false);
  std::vector<unsigned char> frame(624 * 400), out(544 * 352);
  std::mt19937 rng(9);
  for (auto& b : frame) b = static_cast<unsigned char>(rng());
  for (auto _ : state) {
    img.BilinearRescaleFlipAndRotate(frame.data(), out.data(), 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BilinearRescaleFlipAndRotate)->Unit(benchmark::kMicrosecond);

void BM_XLogX(benchmark::State& state) {
  unsigned x = 1;
  for (auto _ : state) {
    int shift;
    benchmark::DoNotOptimize(XLogXINT16(x, &shift));
    // Feeds a new argument to each call, so the result cannot be computed once and reused. The
    // product wraps modulo 2^32, and with these constants the sequence visits every 32-bit value
    // before it repeats.
    x = x * 1664525u + 1013904223u;
  }
}
BENCHMARK(BM_XLogX);

void BM_RunEmptyTasks(benchmark::State& state) {
  // A local pool rather than parallel::s, so it ends with the function and needs no reset. With an
  // empty task body, what remains is the cost of handing out the range and waiting for it.
  parallel::scheduler pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) pool.run(0, 4, [](unsigned, int, int) {});
}
BENCHMARK(BM_RunEmptyTasks)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
