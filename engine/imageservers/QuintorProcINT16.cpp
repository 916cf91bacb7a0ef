/*
 * Routes the calls of one processing interface to the object that serves the chosen sensor line.
 * Init destroys any earlier object, records the line and creates the new object through a
 * replaceable factory. Each later call checks the recorded line and its object and forwards the
 * arguments unchanged in order. Where the line lacks the operation, or no object exists, the call
 * gives 0 and writes nothing. Init must therefore come before any other operation, and again after
 * Close.
 */
#include "engine/imageservers/QuintorProcINT16.h"

#include "engine/imageservers/QuenbyProcessDLL.h"
#include "engine/imageservers/QuenbySAProcessDLL.h"
#include "engine/imageservers/TellisProcessDLL.h"

namespace {

// These are named functions because ObjectFactory holds plain function pointers.
TellisProcessDLL* NewTellis(ISensorInstance* instance) { return new TellisProcessDLL(instance); }
QuenbyProcessDLL* NewQuenby() { return new QuenbyProcessDLL; }
QuenbySAProcessDLL* NewQuenbySA() { return new QuenbySAProcessDLL; }

const QuintorProcINT16::ObjectFactory kPlainFactory{NewTellis, NewQuenby, NewQuenbySA};
// Init reads this pointer each time it creates an object, so it must never be null.
const QuintorProcINT16::ObjectFactory* g_pFactory = &kPlainFactory;

}  // namespace

// The pointer is kept, not the contents, so a replacement factory must outlive its use. Objects
// that already exist stay as they are until the next Init or Close.
void QuintorProcINT16::SetObjectFactoryForTest(const ObjectFactory* factory) {
  g_pFactory = factory != nullptr ? factory : &kPlainFactory;
}

QuintorProcINT16::~QuintorProcINT16() { Close(); }

// Deleting a null pointer does nothing, so this works in any state. Clearing the pointers keeps a
// second Close or the destructor from deleting twice. The recorded line stays, but without an
// object every operation gives 0.
int QuintorProcINT16::Close() {
  delete m_pTellis;
  delete m_pQuenby;
  delete m_pQuenbySA;
  m_pTellis = nullptr;
  m_pQuenby = nullptr;
  m_pQuenbySA = nullptr;
  return 1;
}

// Quenby takes a, b and c; Tellis takes a, b and d to i. Any other line, QuenbySA included, gets 0
// here after the previous object has been destroyed. An object whose own Init gives 0 is kept, so
// callers must check the result.
int QuintorProcINT16::Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t a, uint32_t b, int* c,
                           uint32_t d, int e, char* f, uint16_t* g, uint32_t* h, uint32_t* i) {
  Close();  // the image server initialises again for every Process instruction
  m_Line = line;
  if (line == QNPROC_OPAL_SENSOR_TYPE::Tellis) {
    m_pTellis = g_pFactory->tellis(m_pInstance);
    return m_pTellis != nullptr ? m_pTellis->Init(a, b, d, e, f, g, h, i) : 0;
  }
  if (line == QNPROC_OPAL_SENSOR_TYPE::Quenby) {
    m_pQuenby = g_pFactory->quenby();
    return m_pQuenby != nullptr ? m_pQuenby->Init(a, b, c) : 0;
  }
  return 0;
}

// Close runs before the line is checked, so a call with the wrong line also ends the earlier
// object. In that case version is left unchanged.
int QuintorProcINT16::Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t width, uint32_t height,
                           int* distortion, const EEPROM_SA_Cal_Format_Type* cal,
                           unsigned char* model, uint32_t modelSize, uint32_t& version) {
  Close();
  m_Line = line;
  if (line != QNPROC_OPAL_SENSOR_TYPE::QuenbySA) return 0;
  m_pQuenbySA = g_pFactory->quenbySA();
  return m_pQuenbySA != nullptr
             ? m_pQuenbySA->Init(width, height, distortion, cal, model, modelSize, version)
             : 0;
}

// The object of the recorded line, when the operation exists there.
#define QP_TELLIS(call) \
  if (m_Line == QNPROC_OPAL_SENSOR_TYPE::Tellis && m_pTellis != nullptr) return m_pTellis->call
// Each macro is an if with a return inside, so a match leaves the method at once. Only one line is
// recorded at a time, so the order of the macros in a method does not matter. The final return 0
// is reached when none applies.
#define QP_QUENBY(call) \
  if (m_Line == QNPROC_OPAL_SENSOR_TYPE::Quenby && m_pQuenby != nullptr) return m_pQuenby->call
// Both conditions are needed, because after Close the line is still recorded while its object is
// gone.
#define QP_QUENBY_SA(call) \
  if (m_Line == QNPROC_OPAL_SENSOR_TYPE::QuenbySA && m_pQuenbySA != nullptr) return m_pQuenbySA->call

// The fallback 0 cannot be told apart from a finding of not latent.
int QuintorProcINT16::IsLatent(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d) {
  QP_TELLIS(IsLatent(a, b, c, d));
  QP_QUENBY(IsLatent(a, b, c, d));
  QP_QUENBY_SA(IsLatent(a, b, c, d));
  return 0;
}

// Without an object size is not written, so the caller should set it beforehand.
int QuintorProcINT16::DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c,
                                    unsigned char* d, uint32_t e, uint32_t f, void* g,
                                    uint32_t* size) {
  QP_TELLIS(DetectBarcode(a, b, c, d, e, f, g, size));
  QP_QUENBY(DetectBarcode(a, b, c, d, e, f, g, size));
  QP_QUENBY_SA(DetectBarcode(a, b, c, d, e, f, g, size));
  return 0;
}

// The SA object ignores b and f, and finds its second plane behind a.
int QuintorProcINT16::CreateMask(unsigned char* a, unsigned char* b, unsigned char* c, uint32_t d,
                                 uint32_t e, int f) {
  QP_TELLIS(CreateMask(a, b, c, d, e, f));
  QP_QUENBY(CreateMask(a, b, c, d, e, f));
  QP_QUENBY_SA(CreateMask(a, b, c, d, e, f));
  return 0;
}

// On the other lines this gives 0 and leaves the mask as it was.
int QuintorProcINT16::CreateStaticMask(unsigned char* a, uint32_t b, uint32_t c) {
  QP_QUENBY_SA(CreateStaticMask(a, b, c));
  return 0;
}

int QuintorProcINT16::CreateScaledMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                                       uint32_t e, uint32_t f) {
  QP_QUENBY(CreateScaledMask(a, b, c, d, e, f));
  QP_QUENBY_SA(CreateScaledMask(a, b, c, d, e, f));
  return 0;
}

// Tellis is not served by this form; it needs the longer one below.
int QuintorProcINT16::ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c,
                                            unsigned char* d, unsigned char* e, uint32_t f,
                                            uint32_t g, uint32_t h, unsigned char* i) {
  QP_QUENBY(ScaleAndCorrectImages(a, b, c, d, e, f, g, h, i));
  // The SA object's form has no dpi and no scaled mask.
  QP_QUENBY_SA(ScaleAndCorrectImages(a, b, c, d, e, f, g));
  return 0;
}

// The SA object has a form with these parameters too, but it only gives 0, the same as the
// fallback here.
int QuintorProcINT16::ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c,
                                            unsigned char* d, unsigned char* e, uint32_t f,
                                            uint32_t g, uint32_t h, unsigned char* i,
                                            _K600_SPOOF_METRICS_V2* j, uint16_t* k) {
  QP_TELLIS(ScaleAndCorrectImages(a, b, c, d, e, f, g, h, i, j, k));
  return 0;
}

// The three PreProcess forms each serve one line and differ only in their parameter lists. Using
// the form of another line compiles, but gives 0 and leaves the outputs alone.
int QuintorProcINT16::PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                                 uint32_t e, unsigned char* f, int* g, uint16_t h) {
  QP_QUENBY(PreProcess(a, b, c, d, e, f, g, h));
  return 0;
}

int QuintorProcINT16::PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                                 unsigned char* e, unsigned char* f, uint32_t g, uint32_t h,
                                 uint32_t i, unsigned char* j, int& k, uint16_t l,
                                 _K600_INTERFACE_CALIBRATION_TYPE* m,
                                 _K600_INTERFACE_CONFIGURATION_TYPE* n, unsigned char* o,
                                 unsigned char* p, int q) {
  QP_TELLIS(PreProcess(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q));
  return 0;
}

// For the SA line, o enters as the feature count given by the caller and returns as the one
// reported by the pipeline.
int QuintorProcINT16::PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                                 uint32_t e, unsigned char* f, unsigned char* g, uint32_t h,
                                 uint32_t i, uint32_t j, unsigned char* k, uint16_t l,
                                 _K600_INTERFACE_CONFIGURATION_TYPE* m, unsigned char* n,
                                 uint32_t& o, float* p, int* q) {
  QP_QUENBY_SA(PreProcess(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q));
  return 0;
}

// When nothing is forwarded, f keeps the caller's value, so the result must be checked before f is
// used as a length.
int QuintorProcINT16::ExtractTemplate(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                                      unsigned char* e, uint32_t& f) {
  QP_TELLIS(ExtractTemplate(a, b, c, d, e, f));
  QP_QUENBY(ExtractTemplate(a, b, c, d, e, f));
  QP_QUENBY_SA(ExtractTemplate(a, b, c, d, e, f));
  return 0;
}

// The score at e is not written by the fallback.
int QuintorProcINT16::Match(unsigned char* a, uint32_t b, unsigned char* c, uint32_t d,
                            uint32_t* e) {
  QP_TELLIS(Match(a, b, c, d, e));
  QP_QUENBY(Match(a, b, c, d, e));
  QP_QUENBY_SA(Match(a, b, c, d, e));
  return 0;
}

// The two BorderMask forms differ by one trailing number. Three arguments reach Quenby and four
// reach Tellis, so a dropped argument silently turns the call into a 0 for the other line.
int QuintorProcINT16::BorderMask(unsigned char* a, uint32_t b, uint32_t c) {
  QP_QUENBY(BorderMask(a, b, c));
  return 0;
}

int QuintorProcINT16::BorderMask(unsigned char* a, uint32_t b, uint32_t c, uint32_t d) {
  QP_TELLIS(BorderMask(a, b, c, d));
  return 0;
}

// Only Tellis filters masks; elsewhere f stays unchanged.
int QuintorProcINT16::FilterMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                                 uint32_t e, uint32_t& f) {
  QP_TELLIS(FilterMask(a, b, c, d, e, f));
  return 0;
}
