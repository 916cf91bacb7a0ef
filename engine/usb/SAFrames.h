// The frames of an SA capture: one AcquiredFrame per uploaded acquisition step, kept in an
// SA_Table into which the controller thread routes every finished stream transfer. The R50
// and K70 SA lines differ only in frame sizes, header form and packet type.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/usb/SIATable.h"
#include "engine/usb/XferDataPacket.h"

namespace saframes {

struct R50Line {
  typedef R70_SA_FrameHdr Header;
  typedef ::XferDataPacket Packet;
  static constexpr uint32_t kFullWidth = 528, kFullHeight = 416;
};

struct K70SALine {
  typedef K89_FrameHdr Header;
  typedef K70NS::XferDataPacket Packet;
  static constexpr uint32_t kFullWidth = 624, kFullHeight = 400;
};

template <class Line>
class BasicAcquiredFrame : public IImage {
 public:
  typedef typename Line::Header Header;
  typedef typename Line::Packet Packet;

  explicit BasicAcquiredFrame(const Acq_Step& step);
  BasicAcquiredFrame(const BasicAcquiredFrame& other);
  explicit BasicAcquiredFrame(Packet* packet);
  ~BasicAcquiredFrame() override;
  BasicAcquiredFrame& operator=(const BasicAcquiredFrame&) = delete;

  unsigned char* GetImage() const override { return m_pImage; }
  uint32_t GetWidth() const override { return m_Width; }
  uint32_t GetHeight() const override { return m_Height; }
  uint32_t GetImageSize() const override { return m_Width * m_Height; }
  uint32_t GetFrameNo() const override { return m_Header.Fn(); }
  uint8_t GetAcqIndex() const override { return m_Header.ACQ_Step(); }
  uint32_t GetLEDState() const override { return m_Header.LEDState(); }
  bool IsControlStep() const override {
    return m_Header.LEDState() == kAcqControlStep || m_Header.LEDState() == kAcqLastStep;
  }
  virtual uint32_t GetNumberBytes() const { return GetImageSize(); }

  bool SetImageBuffer(const unsigned char* data, uint32_t count);
  bool InvalidateImageBuffer();
  bool Reconcile();

  const Acq_Step& Step() const { return m_AcqStep; }
  const Header& HeaderCopy() const { return m_Header; }
  void SetHeader(const Header& header) { m_Header = header; }
  // Whether this capture delivered the frame's image.
  bool Received() const { return m_Received; }
  void SetReceived(bool received) { m_Received = received; }
  // Forgets what an earlier capture left: header copy, pixels and the received mark.
  void ResetForCapture();

 private:
  Acq_Step m_AcqStep;
  uint32_t m_Width, m_Height;
  unsigned char* m_pImage = nullptr;
  Header m_Header;
  bool m_Received = false;
};

template <class Line>
class BasicSATable : public ISIATable {
 public:
  typedef BasicAcquiredFrame<Line> Frame;
  typedef typename Line::Packet Packet;

  BasicSATable() = default;
  ~BasicSATable() override;
  BasicSATable(const BasicSATable&) = delete;
  BasicSATable& operator=(const BasicSATable&) = delete;

  bool Set_Acq_Sequence(const AcqTable& table);
  bool Clear();
  uint32_t Homologate(Packet* packet);
  uint32_t AddHeaderFrame(Packet* packet, uint32_t step);
  uint32_t AddImageFrame(Packet* packet);
  bool Reconcile();
  // Starts a capture with no frame received and nothing pending.
  void BeginCapture();

  uint32_t GetNumberOfSteps() const override { return static_cast<uint32_t>(m_Steps.size()); }
  std::vector<IImage*> Get_Acq_Frames() const override;
  IImage* Get_Acq_Frame(uint32_t index) const override;

  Frame* FrameAt(uint32_t index) const { return index < m_Frames.size() ? m_Frames[index] : nullptr; }
  const AcqTable& Steps() const { return m_Steps; }
  uint32_t PendingStep() const { return m_PendingStep; }

 private:
  std::vector<Frame*> m_Frames;
  AcqTable m_Steps;
  uint32_t m_PendingStep = 0xFFFFFFFFu;
};

extern template class BasicAcquiredFrame<R50Line>;
extern template class BasicAcquiredFrame<K70SALine>;
extern template class BasicSATable<R50Line>;
extern template class BasicSATable<K70SALine>;

}  // namespace saframes

typedef saframes::BasicAcquiredFrame<saframes::R50Line> AcquiredFrame;
typedef saframes::BasicSATable<saframes::R50Line> SA_Table;

namespace K70NS {
typedef saframes::BasicAcquiredFrame<saframes::K70SALine> AcquiredFrame;
typedef saframes::BasicSATable<saframes::K70SALine> SA_Table;
}  // namespace K70NS
