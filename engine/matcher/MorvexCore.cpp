// What every family of the flat interface shares: the initialised flag, versions, memory
// release, result texts and the debug printer.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engine/matcher/Morvex.h"
#include "engine/runtime/POSIXServiceProvider.h"

#ifndef QUINTOR_BUILD_REVISION
// Must expand to a string literal, because buildInfo joins it to its prefix by literal
// concatenation at compile time. A definition from the build therefore has to keep its quotes.
#define QUINTOR_BUILD_REVISION "unknown"
#endif

namespace {

// Shared by every thread that calls the interface; no counter: one Morvex_Terminate ends the
// initialised state for all its users.
std::atomic<int> initialised{0};
// Zero silences debugOutput, and any level from 1 up turns it on. Atomic because it may be set
// while other threads print.
std::atomic<int> debugLevel{0};

constexpr uint32_t kMajor = 2;
constexpr uint32_t kMinor = 26;

struct Message {
  int code;
  const char* text;
};

// Searched from the top by Morvex_GetErrorMessage, so the order is free and gaps between codes do
// no harm. If a code stood here twice, the first text would win.
const Message kMessages[] = {
    {0, "No error."},
    {1, "General system error: indicates that an operating system or internal state error has "
        "occurred and the system may not be in a known state."},
    {2, "A memory error occurred."},
    {4, "An input/output function parameter or input/output field inside of a data structure is "
        "an invalid pointer."},
    {5, "An input function parameter or input field in a data structure is an invalid pointer"},
    {6, "An output function parameter or output field in a data structure is an invalid pointer"},
    {10, "Morvex library was not initialized"},
    {11, "At least one of the input parameters is invalid"},
    {12, "Called function is not supported in the current version"},
    {13, "Version is not compatible with the current version"},
    {14, "Cannot load at least on of the library's components"},
    {15, "The data in an input parameter is invalid"},
    {1101, "Invalid parameter type provided."},
    {1114, "Image is blank or contains non-recognizable fingerprint."},
    {1115, "Invalid image or unsupported image format."},
    {1116, "Library was not initialized."},
    {1117, "Error occured while opening/reading file."},
    {1120, "Memory allocation failed."},
    {1121, "NULL input parameter provided."},
    {1122, "Other unspecified error."},
    {1123, "The function is not supported for this version of product."},
    {1132, "Unsupported format."},
    {1133, "Invalid value provided."},
    {1135, "Invalid template or unsupported template format."},
    {1136, "Value cannot be modified."},
    {1137, "Value is not defined."},
    {1138, "Template is NULL (contains no finger view)."},
    {1146, "Image is too small. Minimal size of image must be 90x90."},
    {1147, "Image is too big. Maximal size of image must be 1800x1800."},
    {1160, "Found more fingers than expected."},
    {1161, "Found less fingers than expected."},
    {3841, "Fingerprint template is blank or do not contain enough distinctive data"},
    {3842, "A file I/O error occurred"},
    {3843, "Template version is not supported by this release of Morvex"},
};

}  // namespace

extern "C" {

// Accepts a caller built for this version or an older one: 2.26 and 1.99 pass, 2.27 and 3.0 are
// refused. A refusal leaves the flag as it was, so an earlier successful call stays in force.
int Morvex_Init(morvex_version requested) {
  if (requested.major > kMajor || (requested.major == kMajor && requested.minor > kMinor))
    return morvex::kVersion;
  initialised.store(1);
  return morvex::kOk;
}

int Morvex_Terminate() {
  initialised.store(0);
  return morvex::kOk;
}

int Morvex_GetMorvexVersion(morvex_version* out) {
  if (out) *out = morvex_version{kMajor, kMinor};
  return morvex::kOk;
}

// The template format has its own version, apart from the library's. It agrees with
// Morvex_Internal_LoadTemplate, which refuses templates from 2.4 on.
int Morvex_GetMorvexTemplateVersion(morvex_version* out) {
  if (out) *out = morvex_version{2, 3};
  return morvex::kOk;
}

// The numbers are spelled out here and don't follow kMajor and kMinor, so a version change has to
// touch both places.
const char* Morvex_GetMorvexVersionString() { return "MORVEX_CORE_SDK_2.26.0.0-Corvel"; }

// Either pointer may be null. The minor version is also the return value, so a caller can get it
// without passing any pointer.
int getProductVersion(int* major, int* minor) {
  if (major) *major = static_cast<int>(kMajor);
  if (minor) *minor = static_cast<int>(kMinor);
  return static_cast<int>(kMinor);
}

const char* buildInfo() { return "BUILD_INFO: " QUINTOR_BUILD_REVISION; }

// Pairs with the delete[] in Morvex_Free, so these buffers must not go to free(). Exhausted memory
// shows as std::bad_alloc and not as a null result, which is why callers here don't test the
// pointer.
uint8_t* Morvex_Malloc(uint32_t size) { return new uint8_t[size]; }

// The cast restores the type used in Morvex_Malloc, as delete[] on a void pointer is undefined.
// Null is accepted and does nothing.
void Morvex_Free(void* pointer) { delete[] static_cast<uint8_t*>(pointer); }

}  // extern "C"

namespace {

// The one release of the four free functions: buffers handed out come from Morvex_Malloc.
int releaseBuffer(uint8_t** pointer) {
  // Clearing the caller's pointer after the release turns a second call on the same structure into
  // a no-op.
  if (pointer && *pointer) {
    Morvex_Free(*pointer);
    *pointer = nullptr;
  }
  return morvex::kOk;
}

}  // namespace

extern "C" {

// Only the pointer is reset; the length field keeps its old value.
int Morvex_FreeData(morvex_data* data) { return releaseBuffer(data ? &data->data : nullptr); }

// An alias needs its target defined in this same source file and under its unmangled name, so
// Morvex_FreeData has to stay here inside extern "C".
int Morvex_FreeTemplate(morvex_data* data) __attribute__((alias("Morvex_FreeData")));
int Morvex_FreeSearchTemplate(morvex_data* data) __attribute__((alias("Morvex_FreeData")));

int Morvex_FreeFingerprintImage(morvex_fingerprint_image* image) {
  return releaseBuffer(image ? &image->pixels : nullptr);
}

const char* Morvex_GetErrorMessage(int code) {
  for (const Message& m : kMessages)
    if (m.code == code) return m.text;
  return "Unknown error.";
}

int Morvex_SetDebugLevel(int level) {
  debugLevel.store(level);
  return morvex::kOk;
}

int getDebugLevel() { return debugLevel.load(); }

// The arguments must match the format as for printf. The line end is added here, so formats need
// none of their own.
void debugOutput(const char* format, ...) {
  if (debugLevel.load() < 1 || !format) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputs("\r\n", stdout);
}

// Folds the flag to exactly 0 or 1 for callers that compare the result.
int check_init() { return initialised.load() != 0 ? 1 : 0; }

// Sets the same flag as Morvex_Init but without its version check.
void set_init() { initialised.store(1); }

int64_t getTime() { return WallClockMs(); }

int getCoresCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1; one core is then assumed, so the result is at least 1.
  return n > 0 ? static_cast<int>(n) : 1;
}

int getNumaCoresCount(int /*node*/) {
#ifdef _OPENMP
  return omp_get_num_procs();
#else
  return getCoresCount();
#endif
}

// A qsort comparator for pairs of 32-bit integers, in descending order of the second: {7, 10}
// comes before {1, 3}, and the first value plays no part. The values are compared and not
// subtracted, since a difference could overflow.
int compareCoupleIntsFunctionDown(const void* a, const void* b) {
  int32_t va;
  int32_t vb;
  // Copying the bytes puts no alignment demand on the elements.
  std::memcpy(&va, static_cast<const uint8_t*>(a) + 4, 4);
  std::memcpy(&vb, static_cast<const uint8_t*>(b) + 4, 4);
  if (va > vb) return -1;
  if (va < vb) return 1;
  return 0;
}

}  // extern "C"
