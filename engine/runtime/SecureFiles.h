// Files of biometric data (templates, user records, finger images): written whole through a
// 0600 temporary beside the path and renamed into place, so a reader never sees half a file
// and a link placed at the path is replaced, never followed; read only from regular files,
// never through a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace securefile {

// 0 when the file holds the bytes, -1 otherwise (nothing is left at the path's temporary).
int WriteAtomically(const char* path, const uint8_t* data, size_t size);

enum class ReadResult { Ok, Unreadable, TooLarge, Short };
// The whole file, at most maxSize bytes.
ReadResult ReadRegular(const char* path, uint64_t maxSize, std::vector<uint8_t>& out);

}  // namespace securefile
