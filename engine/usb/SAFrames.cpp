/*
 * Keeps one frame per acquisition step and fills the frames from stream packets. Set_Acq_Sequence
 * builds the frames, BeginCapture empties them, and Homologate then routes the packets: a header
 * names a step, and the next image goes to that step's frame. m_PendingStep carries this link from
 * one transfer to the next. Reconcile afterwards checks the headers against the steps. The table
 * owns its frames, so pointers it handed out end with Clear or a new sequence.
 */
#include "engine/usb/SAFrames.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/ByteReader.h"

namespace saframes {

namespace {

// Stands for no step, both as the pending mark and as a return value. The initializer of
// m_PendingStep in the class spells out the same number, so the two must change together.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kLEDStateAt = 8;
constexpr size_t kAcqStepAt = 26;

template <class Header>
void PutLEDState(Header& h, uint32_t v) {
  QN::ByteWriter(h.bytes, sizeof h.bytes).Le32At(kLEDStateAt, v);
}

}  // namespace

// A HalfSize of 1 halves both sides, so an R50 frame shrinks from 528 x 416 to 264 x 208, or 54912
// bytes. The pixels start zeroed. m_pImage is sized from m_Width and m_Height, which relies on
// their being declared before it.
template <class Line>
BasicAcquiredFrame<Line>::BasicAcquiredFrame(const Acq_Step& step)
    : m_AcqStep(step),
      m_Width(step.HalfSize == 1 ? Line::kFullWidth / 2 : Line::kFullWidth),
      m_Height(step.HalfSize == 1 ? Line::kFullHeight / 2 : Line::kFullHeight),
      m_pImage(new unsigned char[static_cast<size_t>(m_Width) * m_Height]()) {}

// Deep copy: the new frame gets its own pixel buffer, so either one can be destroyed first.
template <class Line>
BasicAcquiredFrame<Line>::BasicAcquiredFrame(const BasicAcquiredFrame& other)
    : IImage(),
      m_AcqStep(other.m_AcqStep),
      m_Width(other.m_Width),
      m_Height(other.m_Height),
      m_Header(other.m_Header),
      m_Received(other.m_Received) {
  const size_t n = other.GetImageSize();
  m_pImage = new unsigned char[n]();
  if (other.m_pImage != nullptr) std::memcpy(m_pImage, other.m_pImage, n);
}

// Builds a frame that belongs to no table; its step is all zero. A null packet gives a 0 x 0
// frame.
template <class Line>
BasicAcquiredFrame<Line>::BasicAcquiredFrame(Packet* packet) : m_AcqStep{} {
  m_Width = packet != nullptr ? packet->GetWidth() : 0;
  m_Height = packet != nullptr ? packet->GetHeight() : 0;
  const size_t n = static_cast<size_t>(m_Width) * m_Height;
  m_pImage = new unsigned char[n]();
  if (packet != nullptr) {
    if (packet->GetImageBuffer() != nullptr) std::memcpy(m_pImage, packet->GetImageBuffer(), n);
    m_Header = packet->Header();
    m_Received = packet->GetImageBuffer() != nullptr;
  }
}

template <class Line>
BasicAcquiredFrame<Line>::~BasicAcquiredFrame() {
  delete[] m_pImage;
}

// Copies at most one frame's worth of bytes. Longer data is cut and still reported as true;
// shorter data leaves the rest of the old pixels in place.
template <class Line>
bool BasicAcquiredFrame<Line>::SetImageBuffer(const unsigned char* data, uint32_t count) {
  if (m_pImage == nullptr || data == nullptr) return false;
  std::memcpy(m_pImage, data, std::min<uint64_t>(count, GetImageSize()));
  return true;
}

template <class Line>
bool BasicAcquiredFrame<Line>::InvalidateImageBuffer() {
  if (m_pImage == nullptr) return false;
  std::memset(m_pImage, 0, GetImageSize());
  return true;
}

template <class Line>
void BasicAcquiredFrame<Line>::ResetForCapture() {
  m_Header = Header{};
  m_Received = false;
  InvalidateImageBuffer();
}

template <class Line>
bool BasicAcquiredFrame<Line>::Reconcile() {
  // Control steps are exempt from the image check below. Their header is filled in from the step
  // itself before the comparison.
  const bool control = m_AcqStep.LEDState == kAcqControlStep || m_AcqStep.LEDState == kAcqLastStep;
  if (control) {
    PutLEDState(m_Header, m_AcqStep.LEDState);
    m_Header.bytes[kAcqStepAt] = static_cast<uint8_t>(m_AcqStep.StepIndex);
  } else if (!m_Received) {
    // A step without an image in this capture would pass on an earlier finger's header.
    return false;
  }
  return static_cast<uint16_t>(m_Header.ACQ_Step()) == m_AcqStep.StepIndex &&
         m_Header.LEDState() == m_AcqStep.LEDState;
}

template <class Line>
BasicSATable<Line>::~BasicSATable() {
  Clear();
}

template <class Line>
bool BasicSATable<Line>::Clear() {
  for (Frame* f : m_Frames) delete f;
  m_Frames.clear();
  m_PendingStep = kNone;
  return true;
}

// Frame i belongs to table entry i, which is why a packet's acquisition step can serve directly as
// an index into m_Frames.
template <class Line>
bool BasicSATable<Line>::Set_Acq_Sequence(const AcqTable& table) {
  Clear();
  m_Frames.reserve(table.size());
  for (const Acq_Step& s : table) m_Frames.push_back(new Frame(s));
  m_Steps = table;
  return true;
}

template <class Line>
void BasicSATable<Line>::BeginCapture() {
  m_PendingStep = kNone;
  for (Frame* f : m_Frames) f->ResetForCapture();
}

// Makes the step pending for the next image. A null packet or a step beyond the table changes
// nothing, so an earlier pending step stays.
template <class Line>
uint32_t BasicSATable<Line>::AddHeaderFrame(Packet* packet, uint32_t step) {
  if (packet == nullptr || step >= m_Frames.size()) return kNone;
  m_Frames[step]->SetHeader(packet->Header());
  m_PendingStep = step;
  return step;
}

template <class Line>
uint32_t BasicSATable<Line>::AddImageFrame(Packet* packet) {
  if (packet == nullptr || m_PendingStep == kNone || m_PendingStep >= m_Frames.size()) return kNone;
  Frame* f = m_Frames[m_PendingStep];
  // Cleared before the buffer is checked, so one header serves at most one image transfer, even an
  // empty one.
  m_PendingStep = kNone;
  if (packet->GetImageBuffer() == nullptr) return kNone;
  f->SetImageBuffer(packet->GetImageBuffer(), packet->GetImageBufferSize());
  // The delivered image carries its header in its first pixels.
  const typename Line::Header& h = f->HeaderCopy();
  std::memcpy(f->GetImage(), h.bytes, std::min<size_t>(sizeof(h.bytes), f->GetImageSize()));
  f->SetReceived(true);
  return f->GetAcqIndex();
}

template <class Line>
uint32_t BasicSATable<Line>::Homologate(Packet* packet) {
  if (packet == nullptr) return kNone;
  switch (packet->GetXferType()) {
    case XFER_HEADER:
      AddHeaderFrame(packet, packet->GetAcqStep());
      return kNone;
    case XFER_IMAGE:
      return AddImageFrame(packet);
    case XFER_IMAGE_AND_HEADER: {
      // The image belongs to the step announced earlier, while the packet's own header announces
      // the next one. With step 2 pending and a packet for step 3, the pixels go to frame 2 and
      // then 3 becomes pending. The other order would put them into frame 3.
      const uint32_t r = AddImageFrame(packet);
      AddHeaderFrame(packet, packet->GetAcqStep());
      return r;
    }
    default:
      return kNone;
  }
}

// Stops at the first frame that disagrees, so control frames after it don't get their header
// filled in. An empty table passes.
template <class Line>
bool BasicSATable<Line>::Reconcile() {
  for (Frame* f : m_Frames)
    if (!f->Reconcile()) return false;
  return true;
}

template <class Line>
std::vector<IImage*> BasicSATable<Line>::Get_Acq_Frames() const {
  return std::vector<IImage*>(m_Frames.begin(), m_Frames.end());
}

template <class Line>
IImage* BasicSATable<Line>::Get_Acq_Frame(uint32_t index) const {
  return index < m_Frames.size() ? m_Frames[index] : nullptr;
}

// The header declares these instantiations extern and the bodies exist only here, so a further
// line type needs its own entries in both places.
template class BasicAcquiredFrame<R50Line>;
template class BasicAcquiredFrame<K70SALine>;
template class BasicSATable<R50Line>;
template class BasicSATable<K70SALine>;

}  // namespace saframes
