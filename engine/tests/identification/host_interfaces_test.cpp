// The slot order of the interfaces a host of the identification database may implement: its
// file service and its event notifier.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/IFileService.h"

namespace READER_UNITY_ID {

#if defined(__GXX_ABI_VERSION)

// The vtable slot a pointer to a virtual member names (Itanium C++ ABI: 1 + byte offset).
template <class M>
size_t SlotOf(M member) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } r;
  static_assert(sizeof member == sizeof r, "pointer to member");
  std::memcpy(&r, &member, sizeof r);
  return (r.ptr - 1) / sizeof(void*);
}

TEST(FileServiceInterfaces, SlotsInTheirFixedOrder) {
  // Slots 0 and 1 are the destructor's two entries.
  const size_t slots[] = {SlotOf(&IFileService::fopen),  SlotOf(&IFileService::fclose),
                          SlotOf(&IFileService::fread),  SlotOf(&IFileService::fwrite),
                          SlotOf(&IFileService::fseek),  SlotOf(&IFileService::fflush),
                          SlotOf(&IFileService::ftell),  SlotOf(&IFileService::remove),
                          SlotOf(&IFileService::rmdir),  SlotOf(&IFileService::mkdir),
                          SlotOf(&IFileService::checkfreespace)};
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) EXPECT_EQ(slots[i], i + 2) << i;
  EXPECT_EQ(SlotOf(&IIDEventNotify::NotifyStatus), 0u);
  static_assert(std::is_same<IQuintorOneToN_FileService, IFileService>::value, "one type");
  static_assert(std::is_same<IQuintorOneToN_IIDEventNotify, IIDEventNotify>::value, "one type");
}
#endif

}  // namespace READER_UNITY_ID
