/*
 * Runs one generation-9 composite over the caller's stack of planes and hands the result back as
 * 8-bit pixels, with small functions beside it that set up, query and close memory pool 0.
 * IB9Process_B9 checks the record, builds a configuration and a details record as locals, lets
 * QFXB9INT16 fill the details and copies the output into the caller's image. The memory functions
 * keep no state here; they reach the pool through Pool().
 */
#include "engine/formation/B9Flat.h"

#include <cstdint>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/runtime/QNMemoryManager.h"

namespace B9 {

namespace {

constexpr unsigned int kInvalid = 0xFFFFFFFFu;
constexpr unsigned long kMaxPoolSize = 0x7fffffffUL;

QN::IMemMgr* Pool() { return QN::IMemMgr::GetMemoryManager(0); }

}  // namespace

unsigned int IB9Process_B9(ProcStruct* p, SpoofOut*) {
  if (!p || !p->stack || !p->image || p->height < 1 || p->width < 1 || p->planeCount < 1 || p->planeCount > 11)
    return kInvalid;
  const uint64_t n = static_cast<uint64_t>(p->width) * static_cast<uint64_t>(p->height);
  if (n * static_cast<uint64_t>(p->planeCount) > 0x7fffffffull) return kInvalid;
  Details_V1INT16 details;
  // The configuration makes its own copy of p->mask, so the run never works on the caller's mask
  // bytes.
  Config_V1INT16 config(p->width, p->height, p->planeCount, 3, p->mask);
  config.generateMask = 0;
  unsigned r;
  {
    // The inner scope ends the composite object before its output is read; config and details
    // stand outside it because the result must outlive b9.
    QFXB9INT16 b9;
    r = b9.Process(p->stack, &config, &details);
  }
  // Whatever the run produced goes out, also after a failed later stage.
  const QFXMatrix<short>* out = details.output;
  // An output with fewer than width x height values is skipped whole, so the loop cannot read past
  // its end.
  if (out && out->real && out->count >= n) {
    for (uint64_t i = 0; i < n; ++i) p->image[i] = static_cast<unsigned char>(out->real[i]);
  }
  // The details destructor leaves the three decomposition buffers alone; without this call each
  // run would leak them.
  details.DestroyYHYL();
  return r == 0 ? 1u : 0u;
}

unsigned int GetVer_B9(unsigned int* major, unsigned int* minor) {
  if (major) *major = 2;
  if (minor) *minor = 1;
  return 0;
}

unsigned int GetProcessingVersion_B9(unsigned int* version) {
  if (version) *version = 2;
  return 0;
}

unsigned int SetMemConfig_B9(unsigned int a, unsigned int b, unsigned int c, unsigned int, unsigned int,
                             unsigned long* required, unsigned long* other) {
  // In 64 bits: the 32-bit product wraps for large frames and would size too small a pool.
  if (required) *required = static_cast<unsigned long>(static_cast<uint64_t>(a) * b * c * 15u);
  if (other) *other = 0;
  return 0;
}

unsigned int InitMem_B9(void* buffer, unsigned long size, void*, unsigned long) {
  // The limit is tested before the cast: with a 64-bit unsigned long, 0x100000010 is refused
  // instead of being cut to 16.
  if (size <= kMaxPoolSize) Pool()->Init(buffer, static_cast<uint32_t>(size));
  return 0;
}

unsigned int Initialize_B9(void* buffer, unsigned int size) {
  if (size <= kMaxPoolSize) Pool()->Init(buffer, size);
  return 0;
}

unsigned int QueryMem_B9(char* text, unsigned int size) {
  if (text) Pool()->ExportMemoryMetrics(reinterpret_cast<unsigned char*>(text), size);
  return 0;
}

unsigned int GetPeakMemory_B9() { return Pool()->GetPeakMem(); }

unsigned int GetCurrentMemory_B9() { return Pool()->GetCurrentMem(); }

unsigned int Close_B9() {
  Pool()->Close();
  return 1;
}

unsigned int PadImage_B9(unsigned char*, unsigned char*, unsigned int, unsigned int, unsigned int, unsigned int,
                         unsigned int, unsigned int) {
  return 0;
}

unsigned int B9UnitTest_B9() { return 0; }

}  // namespace B9
