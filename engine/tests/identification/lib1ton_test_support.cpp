/*
 * Counts file calls, fails a chosen one or ends the process in a write, and builds directory
 * files. Each override raises its counter before comparing, so a fault hits one call and later
 * calls reach FileServiceWin32 again. GroupDirImage puts bytes together in memory, and WriteFile
 * replaces a file with given bytes.
 */
#include "engine/tests/identification/lib1ton_test_support.h"

#include <unistd.h>

#include <fstream>

#include "engine/identification/lib1ToN/IDFileRecords.h"

namespace idtest {

size_t FaultyFileService::fread(void* buffer, size_t size, size_t count, FILE* file) {
  if (++reads == failRead) return 0;
  return FileServiceWin32::fread(buffer, size, count, file);
}

size_t FaultyFileService::fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
  ++writes;
  if (writes == killAtWrite) {
    // Written as single bytes, so the cut may fall inside an element: 512 by 3 leaves 768 bytes.
    FileServiceWin32::fwrite(buffer, 1, size * count / 2, file);
    // _exit does not flush stdio buffers, so without this the half could be lost.
    FileServiceWin32::fflush(file);
    _exit(kKillExit);
  }
  if (writes == failWrite) {
    // A failing write may still have put some of its bytes out.
    FileServiceWin32::fwrite(buffer, 1, size * count / 2, file);
    return 0;
  }
  return FileServiceWin32::fwrite(buffer, size, count, file);
}

int FaultyFileService::fseek(FILE* file, long offset, int whence) {
  if (++seeks == failSeek) return -1;
  return FileServiceWin32::fseek(file, offset, whence);
}

int FaultyFileService::fflush(FILE* file) {
  if (++flushes == failFlush) return EOF;
  return FileServiceWin32::fflush(file);
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<unsigned char> GroupDirImage(uint32_t version, uint32_t count, const std::vector<Entry>& entries) {
  // Sized by entries, not by count, so the header may state a number the image does not hold.
  std::vector<unsigned char> image(kIDGroupDirHdrSize + kIDGroupDirEntrySize * entries.size(), 0);
  idfile::Write(image.data(), image.size(), IDGroupDirHdr{version, count});
  for (size_t k = 0; k < entries.size(); ++k) {
    const IDDirectoryHdr hdr{1, 3, 2, 100 + entries[k].id, 9, 512, 2008};
    idfile::Write(image.data() + kIDGroupDirHdrSize + kIDGroupDirEntrySize * k, kIDGroupDirEntrySize,
                  IDGroupDirEntry{entries[k].active, entries[k].id, hdr});
  }
  return image;
}

}  // namespace idtest
