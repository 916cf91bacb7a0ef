// SA acquired frames and their table: routing headers and images into steps, the frame
// sizes, and reconciling a capture against its table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/tests/usb/sa_example_tables.h"
#include "engine/usb/SAFrames.h"

namespace READER_UNITY_ID {

namespace {

Acq_Step Step(uint16_t index, uint32_t led, uint8_t half = 0) {
  Acq_Step s{};
  s.StepIndex = index;
  s.LEDState = led;
  s.HalfSize = half;
  return s;
}

// The example R50 table: presence 0-3, control 4, acquisition 5-7, last 8.
AcqTable ExampleTable() { return satables::LineTable(false); }

template <class Packet>
void WriteHeader(Packet& p, uint8_t* at, uint32_t fn, uint8_t step, uint32_t led) {
  std::memset(at, 0, Packet::kHeaderBytes);
  const uint32_t first = Packet::kHeaderBytes == 40 ? kR50SOF : fn;
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<uint8_t>(first >> (24 - 8 * i));
    at[4 + i] = static_cast<uint8_t>(fn >> (24 - 8 * i));
    at[8 + i] = static_cast<uint8_t>(led >> (24 - 8 * i));
  }
  at[26] = step;
  (void)p;
}

// A finished transfer: a header, an image filled with `fill`, or an image then a header.
template <class Packet>
void Receive(Packet& p, uint16_t type, uint8_t step = 0, uint32_t led = 0, uint8_t fill = 0, uint32_t fn = 7) {
  const uint32_t image = p.GetWidth() * p.GetHeight();
  uint8_t* d = p.GetDataBuffer();
  std::memset(d, 0, Packet::kCapacity);
  uint32_t n = 0;
  if (type == XFER_HEADER) {
    WriteHeader(p, d, fn, step, led);
    n = Packet::kHeaderBytes;
  } else {
    std::memset(d, fill, image);
    n = image;
    if (type == XFER_IMAGE_AND_HEADER) {
      WriteHeader(p, d + image, fn, step, led);
      n += Packet::kHeaderBytes;
    }
  }
  p.SetReceivedForTest(n);
  ASSERT_EQ(p.GetXferType(), type);
}

TEST(SAFrames, FrameSizesByLineAndHalfSize) {
  struct Case {
    uint8_t half;
    uint32_t r50w, r50h, k70w, k70h;
  } cases[] = {{0, 528, 416, 624, 400}, {1, 264, 208, 312, 200}, {2, 528, 416, 624, 400}};
  for (const Case& c : cases) {
    AcquiredFrame r(Step(0, 1, c.half));
    K70NS::AcquiredFrame k(Step(0, 1, c.half));
    EXPECT_EQ(r.GetWidth(), c.r50w);
    EXPECT_EQ(r.GetHeight(), c.r50h);
    EXPECT_EQ(r.GetNumberBytes(), c.r50w * c.r50h);
    EXPECT_EQ(k.GetWidth(), c.k70w);
    EXPECT_EQ(k.GetImageSize(), c.k70w * c.k70h);
    EXPECT_EQ(r.GetFrameNo(), 0u);  // header copy all zero until one arrives
    EXPECT_FALSE(r.SetImageBuffer(nullptr, 4));
  }
}

TEST(SAFrames, RoutingHeadersAndImages) {
  SA_Table t;
  t.Set_Acq_Sequence(ExampleTable());
  XferDataPacket p(GetServiceProvider(), nullptr, 528, 416);

  // Header, header, image: the second header wins.
  t.BeginCapture();
  Receive(p, XFER_HEADER, 5, 6);
  EXPECT_EQ(t.Homologate(&p), 0xFFFFFFFFu);
  Receive(p, XFER_HEADER, 6, 7);
  t.Homologate(&p);
  Receive(p, XFER_IMAGE, 0, 0, 0xAB);
  EXPECT_EQ(t.Homologate(&p), 6u);
  EXPECT_FALSE(t.FrameAt(5)->Received());
  EXPECT_TRUE(t.FrameAt(6)->Received());
  EXPECT_EQ(t.PendingStep(), 0xFFFFFFFFu);

  // An image without a header is dropped; image plus header with nothing pending: the
  // image is dropped and the trailing header becomes pending.
  Receive(p, XFER_IMAGE, 0, 0, 0xCD);
  EXPECT_EQ(t.Homologate(&p), 0xFFFFFFFFu);
  Receive(p, XFER_IMAGE_AND_HEADER, 7, 8, 0xCD);
  EXPECT_EQ(t.Homologate(&p), 0xFFFFFFFFu);
  EXPECT_EQ(t.PendingStep(), 7u);
  EXPECT_EQ(t.FrameAt(6)->GetImage()[100], 0xAB);
  // A header naming a step beyond the table is dropped, the pending step stays.
  Receive(p, XFER_HEADER, 9, 1);
  t.Homologate(&p);
  EXPECT_EQ(t.PendingStep(), 7u);

  // The delivered image starts with its header copy.
  const AcquiredFrame* f = t.FrameAt(6);
  EXPECT_EQ(0, std::memcmp(f->GetImage(), f->HeaderCopy().bytes, 40));
  EXPECT_EQ(f->GetImage()[40], 0xAB);
  EXPECT_EQ(f->GetFrameNo(), 7u);
  EXPECT_EQ(f->GetLEDState(), 7u);
  EXPECT_EQ(f->GetAcqIndex(), 6);
  EXPECT_FALSE(f->IsControlStep());

  EXPECT_EQ(t.Get_Acq_Frame(9), nullptr);
  EXPECT_EQ(t.Get_Acq_Frames().size(), 9u);
  t.Clear();
  EXPECT_EQ(t.GetNumberOfSteps(), 9u);
  EXPECT_EQ(t.Get_Acq_Frame(0), nullptr);
}

TEST(SAFrames, HalfSizeStepTakesOnlyItsOwnSize) {
  SA_Table t;
  t.Set_Acq_Sequence({Step(0, 3, 1)});
  XferDataPacket p(GetServiceProvider(), nullptr, 528, 416);
  Receive(p, XFER_HEADER, 0, 3);
  t.Homologate(&p);
  Receive(p, XFER_IMAGE, 0, 0, 0x5A);
  EXPECT_EQ(t.Homologate(&p), 0u);
  EXPECT_EQ(t.FrameAt(0)->GetImageSize(), 54912u);
  EXPECT_EQ(t.FrameAt(0)->GetImage()[54911], 0x5A);
  EXPECT_TRUE(t.Reconcile());
}

// A whole capture of the example table; `skip` names a step that gets nothing.
template <class Table, class Packet>
void RunCapture(Table& t, Packet& p, int skip, uint8_t fill) {
  t.BeginCapture();
  for (uint8_t s = 0; s < 9; ++s) {
    const Acq_Step& st = t.Steps()[s];
    if (s == skip) continue;
    Receive(p, XFER_HEADER, s, st.LEDState == kAcqControlStep ? 0 : st.LEDState);
    t.Homologate(&p);
    if (s == 4 || s == 8) continue;  // control steps bring a header only
    Receive(p, XFER_IMAGE, 0, 0, fill);
    t.Homologate(&p);
  }
}

TEST(SAFrames, ReconcileNeedsEveryStepOfThisCapture) {
  SA_Table t;
  t.Set_Acq_Sequence(ExampleTable());
  XferDataPacket p(GetServiceProvider(), nullptr, 528, 416);
  EXPECT_FALSE(t.Reconcile());  // nothing received yet
  RunCapture(t, p, -1, 0x11);
  EXPECT_TRUE(t.Reconcile());
  // Control steps reconcile whatever header they got.
  EXPECT_EQ(t.FrameAt(4)->GetLEDState(), kAcqControlStep);
  EXPECT_TRUE(t.FrameAt(8)->IsControlStep());

  // The next capture misses step 6: the earlier finger's frame must not pass, nor be kept.
  RunCapture(t, p, 6, 0x22);
  EXPECT_FALSE(t.Reconcile());
  EXPECT_EQ(t.FrameAt(6)->GetImage()[1000], 0);
  EXPECT_EQ(t.FrameAt(5)->GetImage()[1000], 0x22);

  // A header with another LED state fails its step.
  RunCapture(t, p, -1, 0x33);
  EXPECT_TRUE(t.Reconcile());
  Receive(p, XFER_HEADER, 5, 99);
  t.Homologate(&p);
  Receive(p, XFER_IMAGE, 0, 0, 0x33);
  t.Homologate(&p);
  EXPECT_FALSE(t.Reconcile());
}

TEST(SAFrames, K70SAFramesCarryTheir41ByteHeader) {
  K70NS::SA_Table t;
  t.Set_Acq_Sequence(ExampleTable());
  K70NS::XferDataPacket p(GetServiceProvider(), nullptr, 624, 400);
  RunCapture(t, p, -1, 0x44);
  EXPECT_TRUE(t.Reconcile());
  const K70NS::AcquiredFrame* f = t.FrameAt(5);
  EXPECT_EQ(0, std::memcmp(f->GetImage(), f->HeaderCopy().bytes, 41));
  EXPECT_EQ(f->GetFrameNo(), 7u);
  EXPECT_EQ(f->GetAcqIndex(), 5);

  // The copy a running stream hands out is deep.
  std::unique_ptr<K70NS::AcquiredFrame> copy(new K70NS::AcquiredFrame(*f));
  EXPECT_NE(copy->GetImage(), f->GetImage());
  EXPECT_EQ(0, std::memcmp(copy->GetImage(), f->GetImage(), f->GetImageSize()));
  K70NS::AcquiredFrame fromPacket(&p);
  EXPECT_EQ(fromPacket.GetWidth(), 624u);
  EXPECT_EQ(fromPacket.Step().LEDState, 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
