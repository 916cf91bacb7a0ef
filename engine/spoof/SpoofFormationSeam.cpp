/*
 * Routes the spoof pipelines' calls into image formation through one replaceable object. Current
 * returns the installed Formation or, without one, a stateless Production that looks up the mask
 * processor or correction object again on each call and forwards to it. When such an object is not
 * available, the forwarders report failure or do nothing instead of dereferencing null.
 */
#include "engine/spoof/SpoofFormationSeam.h"

#include "engine/formation/CropperImageINT16.h"
#include "engine/formation/QFXB11INT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"

namespace spoofseam {

namespace {

// Null both when there is no correction object and when it lacks the second interface, so callers
// need a single test.
IQFXCDCorrectionAPI2* Correction2() { return dynamic_cast<IQFXCDCorrectionAPI2*>(GetQFXCDCorrectionAPI()); }

class Production : public Formation {
 public:
  unsigned RunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) override {
    return ProductionRunB9(stack, config, details);
  }
  unsigned RunB11(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) override {
    QFXB11INT16* b11 = new QFXB11INT16();
    if (b11 == nullptr) return 1;
    const unsigned r = b11->Process(stack, config, details);
    delete b11;
    return r;
  }
  unsigned QualityMap(unsigned char* out, Details_V1INT16* details) override {
    return ProductionQualityMap(out, details);
  }
  int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) override {
    IMaskProcINT16* m = IMaskProcINT16::GetInterface();
    // -1 stands for a missing mask processor, which keeps to the rule that 0 is success.
    return m ? m->MakePartialMasks(mask, out, p) : -1;
  }
  int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) override {
    IMaskProcINT16* m = IMaskProcINT16::GetInterface();
    return m ? m->ScaleImageStack(in, out, planes) : -1;
  }
  bool HasCorrection2() override { return Correction2() != nullptr; }
  bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) override {
    IQFXCDCorrectionAPI2* c = Correction2();
    return c != nullptr && c->CDInit2(mask, Ws, Hs, W, H, rects, p);
  }
  void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) override {
    if (IQFXCDCorrectionAPI2* c = Correction2()) c->CDMakePartialMask2(mask, W, H, out, p);
  }
  // Without the second interface the area stays all zero, which is empty because x1 and y1 are
  // exclusive.
  Area GetScaledMapProcessArea(unsigned i) override {
    Area a;
    if (IQFXCDCorrectionAPI2* c = Correction2()) {
      const rect<short>& r = c->GetScaledMapProcessArea(i);
      a.x0 = r.x0;
      a.y0 = r.y0;
      a.x1 = r.x1;
      a.y1 = r.y1;
    }
    return a;
  }
  void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                      const Area& area) override {
    if (IQFXCDCorrectionAPI2* c = Correction2()) {
      const rect<short> r{area.x0, area.y0, area.x1, area.y1};
      c->CDProcessMask2(src, Ws, Hs, dst, W, H, r);
    }
  }
  void CDRelease2() override {
    if (IQFXCDCorrectionAPI2* c = Correction2()) c->CDRelease2();
  }
};

Production g_production;
// Not owned: whoever installs an object must keep it alive until it is replaced or null is
// installed.
Formation* g_installed = nullptr;

}  // namespace

// The choice is made on each call, so a reference kept from before an Install still leads to the
// former object.
Formation& Current() { return g_installed ? *g_installed : g_production; }

namespace testing {
void Install(Formation* f) { g_installed = f; }
}  // namespace testing

}  // namespace spoofseam
