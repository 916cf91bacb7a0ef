/*
 * Class-level new and delete go straight to malloc and free; a zero-byte request asks for one
 * byte, so null means only exhaustion.
 */
#include "engine/runtime/QNMemoryBase.h"

#include <cstdlib>

namespace QN {

void* MemoryBase_1::operator new(std::size_t size) noexcept { return std::malloc(size ? size : 1); }
void* MemoryBase_1::operator new[](std::size_t size) noexcept { return std::malloc(size ? size : 1); }
void MemoryBase_1::operator delete(void* p) noexcept { std::free(p); }
void MemoryBase_1::operator delete[](void* p) noexcept { std::free(p); }

}  // namespace QN
