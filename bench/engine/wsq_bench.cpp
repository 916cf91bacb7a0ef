// WSQ encode and decode of a fixture (388 x 374) and of a larger frame (800 x 750) made
// from it, at 0.75 bpp. Times in ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/identification/wsq/wsq_api.h"
#include "engine/matcher/GrayImage.h"
#include "testsupport/testdata.h"

namespace {

struct Frame {
  int width, height;
  std::vector<unsigned char> pixels;
};

// Samples the fixture through fold in both directions. If the fixture does not load, the frame
// keeps its size and stays all zero, so the benchmarks still run, on a blank image.
Frame frame(int width, int height) {
  std::unique_ptr<GrayImage> g(GrayImage::loadTiff(testsupport::testdataPath("fvc2002_db1_b/101_1.tif").c_str()));
  Frame f{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height)};
  if (!g) return f;
  // The fixture mirrored out to the frame's size.
  auto fold = [](int v, int n) {
    // Mirrors with a period of 2n, repeating the edge pixel. With n = 388, 387 and 388 both give
    // 387, 775 and 776 both give 0, and 799, the last column of the larger frame, gives 23.
    v %= 2 * n;
    return v < n ? v : 2 * n - 1 - v;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f.pixels[static_cast<size_t>(y) * width + x] =
          g->getImageArray()[fold(y, g->getHeight()) * g->getWidth() + fold(x, g->getWidth())];
  return f;
}

void BM_WsqEncode(benchmark::State& state) {
  Frame f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    unsigned char* s = nullptr;
    int n = 0;
    if (Opal_Encode_WSQ(f.pixels.data(), f.width, f.height, 8, 500, &s, &n, 0.75f) != 0) state.SkipWithError("encode");
    // Each pass gets a new buffer from the encoder, so it is released here, inside the measured
    // time, to keep memory level.
    Opal_Release(s);
  }
}

void BM_WsqDecode(benchmark::State& state) {
  Frame f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  unsigned char* s = nullptr;
  int n = 0;
  // Encoding once before the loop keeps it out of the timing; every pass decodes the same stream,
  // which is released only after the loop.
  if (Opal_Encode_WSQ(f.pixels.data(), f.width, f.height, 8, 500, &s, &n, 0.75f) != 0) {
    state.SkipWithError("encode");
    return;
  }
  for (auto _ : state) {
    unsigned char* img = nullptr;
    int w, h, d, ppi, lossy;
    if (Opal_Decode_WSQ(&img, &w, &h, &d, &ppi, &lossy, s, n) != 0) state.SkipWithError("decode");
    Opal_Release(img);
  }
  Opal_Release(s);
}

}  // namespace

BENCHMARK(BM_WsqEncode)->Args({388, 374})->Args({800, 750})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsqDecode)->Args({388, 374})->Args({800, 750})->Unit(benchmark::kMillisecond);
