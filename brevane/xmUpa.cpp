/*
 * Keeps the unit's parameters in a small file mapped shared into memory, so that a change to a
 * byte of the mapping is a change to the file. initialiseUpa must run first: it maps the file and
 * falls back to defaults when the checksum does not match. After that, code changes bytes in place
 * and calls writeUpa to renew the checksum and flush.
 */
#include "brevane/xmUpa.h"

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmFiles.h"
#include "platform/brevane/syslog.h"

namespace brevane {

uint8_t* upa = nullptr;

namespace {
const uint8_t kBlockDefault[16] = {0x00, 0x46, 0x44, 0x4E, 0x00, 0x00, 0x00, 0x00,
                                   0x9F, 0x9E, 0xFA, 0xFE, 0x00, 0x00, 0x00, 0x00};
const uint8_t kParamBytesDefault[12] = {10, 13, 14, 3, 10, 13, 1, 43, 231, 216, 125, 12};

void storeChecksum() { wr64(upa + upaoff::kChecksum, upaChecksum()); }
void flush() { ::msync(upa, kUpaSize, MS_SYNC); }
}  // namespace

uint64_t upaChecksum() { return calcChecksum(upa + 8, upa + 95); }

void initialiseUpa() {
  StateFile f = openStateFile("upa");
  if (f.fd < 0) reportError("Error: opening upa");
  // Noted before the file grows, so a new file gets its defaults whatever the checksum of its
  // zeros.
  bool wasEmpty = f.size == 0;
  if (f.size >= 0 && f.size != kUpaSize) {
    if (::ftruncate(f.fd, kUpaSize) != 0) f.size = -1;
    reportError("Error: new / size changed upa");
  }
  void* m = f.fd < 0 ? MAP_FAILED : ::mmap(nullptr, kUpaSize, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (m == MAP_FAILED) fatalError("mmap upa");
  upa = static_cast<uint8_t*>(m);
  uint64_t sum = upaChecksum();
  std::fprintf(stderr, "Check UPA signature.\n");
  if (wasEmpty || rd64(upa + upaoff::kChecksum) != sum) {
    std::fprintf(stderr, "UPA signature different, init Upa\n");
    platform::syslogLayer::log(LOG_NOTICE, "UPA signature different, init Upa.");
    // A mismatch clears everything, site keys included, and the unit address returns to 1.
    std::memset(upa, 0, kUpaSize);
    upa[upaoff::kUnitAddress] = 1;
    upa[upaoff::kSecondUnit] = 255;
    upa[upaoff::kParamByte] = 255;
    std::memcpy(upa + upaoff::kBlock, kBlockDefault, sizeof kBlockDefault);
    std::memcpy(upa + upaoff::kParamBytes, kParamBytesDefault, sizeof kParamBytesDefault);
    storeChecksum();
    flush();
  }
  ::close(f.fd);
}

int writeUpa() {
  storeChecksum();
  flush();
  return 1;
}

// Unlike the reset at start, this leaves unit address and site keys alone.
int restoreUpaDefaults() {
  std::memcpy(upa + upaoff::kParamBytes, kParamBytesDefault, sizeof kParamBytesDefault);
  std::memset(upa + upaoff::kTimes, 0, 8);
  std::memcpy(upa + upaoff::kBlock, kBlockDefault, sizeof kBlockDefault);
  storeChecksum();
  flush();
  return 1;
}

uint8_t unitAddress() {
  if (!upa) return 1;
  return __atomic_load_n(upa + upaoff::kUnitAddress, __ATOMIC_RELAXED);
}

// The checksum covers this byte but is not renewed here; without a following writeUpa, the next
// start can find a mismatch and reset the file.
void setUnitAddress(uint8_t address) { __atomic_store_n(upa + upaoff::kUnitAddress, address, __ATOMIC_RELAXED); }

void upaSiteKey(uint8_t out[6]) {
  if (!upa) {
    std::memset(out, 0, 6);
    return;
  }
  std::memcpy(out, upa + upaoff::kSiteKey, 6);
}

void closeUpa() {
  if (upa) ::munmap(upa, kUpaSize);
  upa = nullptr;
}

}  // namespace brevane
