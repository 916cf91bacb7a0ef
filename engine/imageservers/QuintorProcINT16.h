// IQuintorProc over the processing object of one sensor line. Each holder uses its own
// instance from one thread, so it has no lock.
#pragma once

#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/QNMemoryBase.h"

// Forward declarations are enough because only pointers are held here. The destructor and Close
// are defined in the source file, where the full types are known and can be deleted.
class ISensorInstance;
class TellisProcessDLL;
class QuenbyProcessDLL;
class QuenbySAProcessDLL;

// Holds at most one processing object at a time, since both Init forms close the old one before
// creating another.
class QuintorProcINT16 : public IQuintorProc, public QN::MemoryBase_1 {
 public:
  // The instance of the holder; the Tellis object records its stage times there.
  explicit QuintorProcINT16(ISensorInstance* instance = nullptr) : m_pInstance(instance) {}
  ~QuintorProcINT16() override;
  // Copying is barred because two holders of the same raw pointers would each delete the object.
  QuintorProcINT16(const QuintorProcINT16&) = delete;
  QuintorProcINT16& operator=(const QuintorProcINT16&) = delete;

  // Serves Tellis and Quenby. For Quenby only a, b and c matter; Tellis ignores c.
  int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t a, uint32_t b, int* c, uint32_t d, int e,
           char* f, uint16_t* g, uint32_t* h, uint32_t* i) override;
  // Serves QuenbySA only and gives 0 for the other lines.
  int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t width, uint32_t height, int* distortion,
           const EEPROM_SA_Cal_Format_Type* cal, unsigned char* model, uint32_t modelSize,
           uint32_t& version) override;
  int IsLatent(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d) override;
  int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d,
                    uint32_t e, uint32_t f, void* g, uint32_t* size) override;
  int CreateMask(unsigned char* a, unsigned char* b, unsigned char* c, uint32_t d, uint32_t e,
                 int f) override;
  // Available on QuenbySA only.
  int CreateStaticMask(unsigned char* a, uint32_t b, uint32_t c) override;
  int CreateScaledMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                       uint32_t f) override;
  // Serves Quenby and QuenbySA; the latter does not receive h and i.
  int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                            unsigned char* e, uint32_t f, uint32_t g, uint32_t h,
                            unsigned char* i) override;
  // Serves Tellis only.
  int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                            unsigned char* e, uint32_t f, uint32_t g, uint32_t h, unsigned char* i,
                            _K600_SPOOF_METRICS_V2* j, uint16_t* k) override;
  // The form for Quenby.
  int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                 unsigned char* f, int* g, uint16_t h) override;
  // The form for Tellis.
  int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, unsigned char* e,
                 unsigned char* f, uint32_t g, uint32_t h, uint32_t i, unsigned char* j, int& k,
                 uint16_t l, _K600_INTERFACE_CALIBRATION_TYPE* m,
                 _K600_INTERFACE_CONFIGURATION_TYPE* n, unsigned char* o, unsigned char* p,
                 int q) override;
  // The form for QuenbySA; o is read as well as written.
  int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                 unsigned char* f, unsigned char* g, uint32_t h, uint32_t i, uint32_t j,
                 unsigned char* k, uint16_t l, _K600_INTERFACE_CONFIGURATION_TYPE* m,
                 unsigned char* n, uint32_t& o, float* p, int* q) override;
  int ExtractTemplate(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d, unsigned char* e,
                      uint32_t& f) override;
  int Match(unsigned char* a, uint32_t b, unsigned char* c, uint32_t d, uint32_t* e) override;
  // Serves Quenby; the form with a fourth argument serves Tellis.
  int BorderMask(unsigned char* a, uint32_t b, uint32_t c) override;
  int BorderMask(unsigned char* a, uint32_t b, uint32_t c, uint32_t d) override;
  int FilterMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                 uint32_t& f) override;
  // Destroys whichever processing object exists; gives 1.
  int Close() override;

  // Test-only: how the processing objects are created (null restores plain creation).
  // Not exported.
  struct ObjectFactory {
    // Each function hands over an object that Close will delete, so it must come from new. A null
    // result makes Init give 0.
    TellisProcessDLL* (*tellis)(ISensorInstance* instance);
    QuenbyProcessDLL* (*quenby)();
    QuenbySAProcessDLL* (*quenbySA)();
  };
  static void SetObjectFactoryForTest(const ObjectFactory* factory);

 protected:
  // The pointer is read only when Init creates a Tellis object, so a change takes effect with the
  // next such Init.
  void SetSensorInstance(ISensorInstance* instance) { m_pInstance = instance; }

 private:
  // The starting value has no effect, because no object exists until Init has run.
  QNPROC_OPAL_SENSOR_TYPE m_Line = QNPROC_OPAL_SENSOR_TYPE::Quenby;
  // These three are owned, and all are null before Init and after Close.
  TellisProcessDLL* m_pTellis = nullptr;
  QuenbyProcessDLL* m_pQuenby = nullptr;
  QuenbySAProcessDLL* m_pQuenbySA = nullptr;
  // Not owned and may be null; it is passed on to the Tellis object.
  ISensorInstance* m_pInstance;
};
