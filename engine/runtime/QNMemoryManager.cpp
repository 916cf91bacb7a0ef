/*
 * Carves blocks out of caller-supplied buffers by keeping a doubly linked list of headers, in
 * address order, inside each buffer; free space is not listed but is the gap between one block and
 * the next header. Init must succeed before a pool hands anything out. alloc links a header into a
 * gap, release unlinks it, and the checks, displays and exports walk the same list. lmalloc and
 * lfree try the four static pools in turn. The checksum functions at the end do not touch the
 * pools.
 */
#include "engine/runtime/QNMemoryManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/ByteReader.h"

namespace QN {

MemoryManager MemoryManager::mem[4];

namespace {

// A header is 32 bytes: size at 0, next at 8, previous at 16, marker in the last four bytes. The
// block's data follows directly.
constexpr std::size_t kOffSize = 0;
constexpr std::size_t kOffNext = 8;
constexpr std::size_t kOffPrev = 16;
constexpr std::size_t kOffMarker = 28;
constexpr char kMarker[4] = {'o', 'p', 'a', 'l'};
constexpr uint32_t kMetricsHead = 48;
constexpr uint32_t kMetricsEntry = 20;

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

uint32_t MemoryManager::NodeSize(const Node* n) {
  uint32_t v;
  std::memcpy(&v, n + kOffSize, sizeof v);
  return v;
}

// Copied bytewise because a header may start at any multiple of 4, where an 8-byte pointer can be
// misaligned.
MemoryManager::Node* MemoryManager::NodeNext(const Node* n) {
  Node* p;
  std::memcpy(&p, n + kOffNext, sizeof p);
  return p;
}

MemoryManager::Node* MemoryManager::NodePrev(const Node* n) {
  Node* p;
  std::memcpy(&p, n + kOffPrev, sizeof p);
  return p;
}

bool MemoryManager::NodeMarked(const Node* n) {
  return std::memcmp(n + kOffMarker, kMarker, sizeof kMarker) == 0;
}

void MemoryManager::SetNext(Node* n, Node* next) { std::memcpy(n + kOffNext, &next, sizeof next); }

void MemoryManager::SetPrev(Node* n, Node* prev) { std::memcpy(n + kOffPrev, &prev, sizeof prev); }

void MemoryManager::WriteNode(Node* n, uint32_t size, Node* next, Node* prev) {
  std::memset(n, 0, kNodeSize);
  std::memcpy(n + kOffSize, &size, sizeof size);
  SetNext(n, next);
  SetPrev(n, prev);
  std::memcpy(n + kOffMarker, kMarker, sizeof kMarker);
}

bool MemoryManager::NodeInPool(const Node* n) const {
  return n != nullptr && Addr(n) >= Addr(m_pPoolStart) && Addr(n) <= Addr(m_pPoolEnd) &&
         Addr(m_pPoolEnd) - Addr(n) >= kNodeSize;
}

bool MemoryManager::Init(void* buffer, uint32_t size) {
  if (m_bInitialised || buffer == nullptr) return false;
  const uintptr_t addr = Addr(buffer);
  // Moves the start up to a multiple of 16: an address with remainder 4 skips 12 bytes, an aligned
  // one 16 % 16 = 0.
  const uint32_t skip = static_cast<uint32_t>((16u - addr % 16u) % 16u);
  // Too small for the first node: refused rather than written past the buffer.
  if (static_cast<uint64_t>(size) < static_cast<uint64_t>(skip) + kNodeSize) return false;
  m_pPoolStart = static_cast<unsigned char*>(buffer) + skip;
  m_nPoolSize = size - skip;
  m_pPoolEnd = m_pPoolStart + m_nPoolSize;
  std::memset(m_pPoolStart, 0, m_nPoolSize);
  // This permanent first node has size 0 and is never released, so each block has a predecessor to
  // hang from. Its 32 bytes are not counted in m_nInUse.
  WriteNode(m_pPoolStart, 0, nullptr, nullptr);
  m_pFirstNode = m_pHead = m_pSearchStart = m_pPoolStart;
  m_nInUse = 0;
  m_nPeak = 0;
  m_bInitialised = true;
  return true;
}

// Blocks still held by callers are wiped too and must not be used afterwards. Init may then be
// called again.
bool MemoryManager::Close() {
  if (m_pPoolStart != nullptr) std::memset(m_pPoolStart, 0, m_nPoolSize);
  m_bInitialised = false;
  m_pPoolStart = m_pPoolEnd = nullptr;
  m_pFirstNode = m_pHead = m_pSearchStart = nullptr;
  m_nPoolSize = m_nInUse = m_nPeak = 0;
  return true;
}

// Returns the first node, from the given one on, with room behind it for a header and size bytes.
// As each node takes at least 32 bytes, a 1024-byte pool holds at most 32, within the budget of
// 33.
MemoryManager::Node* MemoryManager::FindHole(Node* from, uint64_t size) {
  // A damaged list must not make the walk leave the pool or run forever.
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  for (Node* n = from; n != nullptr && budget-- != 0; n = NodeNext(n)) {
    if (!NodeInPool(n)) return nullptr;
    const int64_t end = static_cast<int64_t>(Addr(n)) + kNodeSize + NodeSize(n);
    Node* next = NodeNext(n);
    if (next != nullptr) {
      const int64_t gap = static_cast<int64_t>(Addr(next)) - end;
      if (gap >= static_cast<int64_t>(size + kNodeSize)) return n;
    } else {
      // Behind the last node at least one byte must remain after the new header, so even a
      // zero-byte request is refused when exactly 32 bytes are left.
      const int64_t space = static_cast<int64_t>(Addr(m_pPoolEnd)) - end - static_cast<int64_t>(kNodeSize);
      if (space >= 1 && space >= static_cast<int64_t>(size)) return n;
    }
  }
  return nullptr;
}

void* MemoryManager::alloc(uint32_t size) {
  if (!m_bInitialised || m_pHead == nullptr) return nullptr;
  // Rounds up to a multiple of 4, so 5 becomes 8. In 32 bits 0xFFFFFFFF would wrap to 0 and
  // succeed; here it becomes 0x100000000, which no pool can hold.
  const uint64_t rounded = (static_cast<uint64_t>(size) + 3u) & ~static_cast<uint64_t>(3u);
  Node* n = FindHole(m_pSearchStart, rounded);
  // The first pass began at the last place used; this one also sees the holes before it.
  if (n == nullptr) n = FindHole(m_pHead, rounded);
  if (n == nullptr) return nullptr;
  Node* fresh = n + kNodeSize + NodeSize(n);
  Node* next = NodeNext(n);
  WriteNode(fresh, static_cast<uint32_t>(rounded), next, n);
  SetNext(n, fresh);
  if (next != nullptr) SetPrev(next, fresh);
  m_pSearchStart = n;
  m_nInUse += static_cast<uint32_t>(rounded + kNodeSize);
  m_nPeak = std::max(m_nPeak, m_nInUse);
  return fresh + kNodeSize;
}

bool MemoryManager::release(void* block) {
  if (!m_bInitialised || block == nullptr) return false;
  const uintptr_t b = Addr(block);
  if (b < Addr(m_pPoolStart) || b > Addr(m_pPoolEnd)) return false;
  // The first node is never handed out, so a block begins at least two headers in.
  if (b - Addr(m_pPoolStart) < 2 * kNodeSize) return false;
  Node* n = static_cast<Node*>(block) - kNodeSize;
  // The marker, the predecessor's link and the size must all agree before anything is unlinked. A
  // second release finds the header wiped and is refused, unless a new block has been placed there
  // since.
  Node* prev = NodeMarked(n) ? NodePrev(n) : nullptr;
  const bool linked = prev != nullptr && NodeInPool(prev) && NodeNext(prev) == n &&
                      Addr(m_pPoolEnd) - b >= NodeSize(n);
  if (!linked) {
    std::printf("\n Rezuduri has broken wing.");
    return false;
  }
  Node* next = NodeNext(n);
  SetNext(prev, next);
  if (next != nullptr && NodeInPool(next)) SetPrev(next, prev);
  // The search mark must not stay on an unlinked header, or FindHole would start from wiped
  // memory.
  if (m_pSearchStart == n) m_pSearchStart = prev;
  const uint64_t used = static_cast<uint64_t>(NodeSize(n)) + kNodeSize;
  m_nInUse = used > m_nInUse ? 0 : m_nInUse - static_cast<uint32_t>(used);
  std::memset(n, 0, kNodeSize);
  return true;
}

// Checks bounds and marker but not the links, unlike release. The size is the rounded one: a
// 5-byte request reports 8.
bool MemoryManager::BlockSize(const void* block, uint32_t* size) const {
  if (!m_bInitialised || block == nullptr) return false;
  const uintptr_t b = Addr(block);
  if (b < Addr(m_pPoolStart) + 2 * kNodeSize || b > Addr(m_pPoolEnd)) return false;
  const Node* n = static_cast<const Node*>(block) - kNodeSize;
  if (!NodeMarked(n)) return false;
  *size = NodeSize(n);
  return true;
}

// Besides bounds and marker, each node must be the one its successor points back to. A pool
// without a head passes.
bool MemoryManager::CheckHeapIntegrity() {
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  for (Node* n = m_pHead; n != nullptr;) {
    bool ok = budget-- != 0 && NodeInPool(n) && NodeMarked(n);
    Node* next = ok ? NodeNext(n) : nullptr;
    if (ok && next != nullptr) ok = NodeInPool(next) && NodePrev(next) == n;
    if (!ok) {
      std::printf("\nNode corrupted.");
      return false;
    }
    n = next;
  }
  return true;
}

uint32_t MemoryManager::CountNodes() {
  uint32_t count = 0;
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  for (Node* n = m_pHead; n != nullptr && NodeInPool(n) && budget-- != 0; n = NodeNext(n)) ++count;
  return count;
}

void MemoryManager::ExportMemoryMetrics(unsigned char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity < kMetricsHead) return;
  // Nodes that do not fit are left out: a capacity of 100 gives (100 - 48) / 20 = 2 entries.
  const uint32_t fit = (capacity - kMetricsHead) / kMetricsEntry;
  const uint32_t count = std::min(CountNodes(), fit);
  QN::ByteWriter out(buffer, capacity);
  out.Le64(Addr(m_pPoolStart)).Le64(Addr(m_pPoolEnd)).Le64(Addr(m_pFirstNode)).Le64(Addr(m_pHead));
  out.Le32(m_nPoolSize).Le32(m_nInUse).Le32(m_nPeak).Le32(count);
  Node* n = m_pHead;
  for (uint32_t i = 0; i < count; ++i, n = NodeNext(n)) {
    Node* next = NodeNext(n);
    out.Le64(Addr(n)).Le64(Addr(next)).Le32(NodeSize(n));
  }
}

// Calls emit(used, cells) per node: its block, then the free space after it.
template <typename Emit>
void MemoryManager::WalkGraph(uint64_t cellBytes, Emit emit) {
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  for (Node* n = m_pHead; n != nullptr && NodeInPool(n) && budget-- != 0; n = NodeNext(n)) {
    const uint64_t used = static_cast<uint64_t>(NodeSize(n)) + kNodeSize;
    // A node smaller than a cell still gets one, so the cells can outnumber those planned and a
    // caller with limited room must stop by itself.
    emit(true, std::max<uint64_t>(1, used / cellBytes));
    Node* next = NodeNext(n);
    const uintptr_t end = Addr(n) + used;
    const uintptr_t limit = next != nullptr ? Addr(next) : Addr(m_pPoolEnd);
    emit(false, limit > end ? (limit - end) / cellBytes : 0);
  }
}

void MemoryManager::DisplayBlockGraph() {
  // A pool of 1048576 bytes gives 218 bytes per character; one below 4800 bytes gives 1.
  const uint64_t blockSize = std::max<uint32_t>(1, m_nPoolSize / 4800);
  std::printf("\n\n ************** Displaying Block Graph *****************");
  std::printf("\n Block Size:  %d bytes.", static_cast<int>(blockSize));
  uint64_t written = 0;
  WalkGraph(blockSize, [&](bool used, uint64_t cells) {
    for (uint64_t i = 0; i < cells; ++i) {
      if ((written + 1) % 60 == 0) std::putchar('\n');
      std::putchar(used ? 'X' : '-');
      ++written;
    }
  });
  unsigned long total = 0;
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  // Counts every header, the first node's included, so on an intact list the total is m_nInUse +
  // 32.
  for (Node* n = m_pHead; n != nullptr && NodeInPool(n) && budget-- != 0; n = NodeNext(n)) {
    total += NodeSize(n) + kNodeSize;
  }
  std::printf("\n\n******** Total Bytes Allocated:   %lu\n\n", total);
}

// Writes the metrics, then a byte map starting one width into the buffer: 0xFF used, 0x00 free,
// 0x80 border. The map comes last and replaces metric bytes where the two overlap.
void MemoryManager::ImprintBlockGraph(unsigned char* buffer, uint32_t width, uint32_t height) {
  const uint64_t capacity = static_cast<uint64_t>(width) * height;
  if (buffer == nullptr || capacity == 0) return;
  // Drops writes past the end, which the layout can produce: in a 2 by 2 buffer the bottom border
  // falls at offset 2 + 1 * 2 = 4.
  auto put = [&](uint64_t at, unsigned char v) {
    if (at < capacity) buffer[at] = v;
  };
  const uint32_t cap32 = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
  ExportMemoryMetrics(buffer, cap32);
  if (cap32 >= kMetricsHead) {
    const uint32_t n = QN::ByteReader(buffer, cap32).Le32At(44);  // the count just exported
    put(kMetricsHead + static_cast<uint64_t>(n) * kMetricsEntry, 0x80);
  }
  const uint64_t perRow = width / 2;
  const uint64_t rows = height / 2;
  const uint64_t cells = perRow * rows;
  if (cells == 0) return;
  const uint64_t cellBytes = std::max<uint64_t>(1, m_nPoolSize / cells);
  // A row is perRow cells and one border byte. Width 8 and height 4 give 4 cells and a stride of
  // 5, so cell 5 lands at 8 + 5 + 1 = 14 and the first border at 12.
  auto cellAt = [&](uint64_t k) { return width + (k / perRow) * (perRow + 1) + k % perRow; };
  for (uint64_t k = 0; k < cells; ++k) put(cellAt(k), 0x00);
  for (uint64_t r = 0; r < rows; ++r) put(width + r * (perRow + 1) + perRow, 0x80);
  uint64_t k = 0;
  WalkGraph(cellBytes, [&](bool used, uint64_t count) {
    for (uint64_t i = 0; i < count && k < cells; ++i, ++k) put(cellAt(k), used ? 0xFF : 0x00);
  });
  const uint64_t last = width + rows * (perRow + 1);
  for (uint64_t i = 0; i < perRow; ++i) put(last + i, 0x80);
}

void MemoryManager::DisplayMemoryUsage() {
  std::printf("\n**** Current Memory Usage.\n%10d bytes allocated.", static_cast<int>(m_nInUse));
  std::printf("\n%10d Peak Usage\n", static_cast<int>(m_nPeak));
  // Remaining does not allow for headers: a fresh 1024-byte pool shows 1024, while its largest
  // possible block is 1024 - 32 - 32 = 960.
  std::printf("\n%10d bytes remaining\n", static_cast<int>(GetRemaining()));
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  for (Node* n = m_pHead; n != nullptr && NodeInPool(n) && budget-- != 0; n = NodeNext(n)) {
    std::printf("\n %9d allocated at 0x%p", static_cast<int>(NodeSize(n)),
                static_cast<void*>(n + kNodeSize));
  }
}

void MemoryManager::DisplayAllocatedMemBlocks() {
  std::printf("\n**** Current Memory Usage.\n%10d bytes allocated.", static_cast<int>(m_nInUse));
  std::printf("\n%10d bytes remaining\n", static_cast<int>(GetRemaining()));
  int index = 0;
  uint64_t budget = m_nPoolSize / kNodeSize + 1;
  for (Node* n = m_pHead; n != nullptr && NodeInPool(n) && budget-- != 0; n = NodeNext(n)) {
    std::printf("\n(%3d) %9d allocated at 0x%p", index++, static_cast<int>(NodeSize(n)),
                static_cast<void*>(n + kNodeSize));
  }
}

void MemoryManager::DisplaySummary() {
  std::printf("\n**** Current Memory Usage.\n%10d bytes allocated.", static_cast<int>(m_nInUse));
  std::printf("%10d bytes remaining\n", static_cast<int>(GetRemaining()));
}

// Both figures are formatted into the same m_TextBuffer, so a callback must copy any text it wants
// to keep.
void MemoryManager::DisplaySummary(void (*lineCallback)(const char* line)) {
  if (lineCallback == nullptr) return;
  lineCallback("**** Current Memory Usage.");
  std::snprintf(m_TextBuffer, sizeof m_TextBuffer, "%10d bytes allocated", static_cast<int>(m_nInUse));
  lineCallback(m_TextBuffer);
  std::snprintf(m_TextBuffer, sizeof m_TextBuffer, "%10d bytes remaining",
                static_cast<int>(GetRemaining()));
  lineCallback(m_TextBuffer);
}

// ---- static pool operations

IMemMgr* IMemMgr::GetMemoryManager(int index) {
  return index >= 0 && index < 4 ? &MemoryManager::mem[index] : nullptr;
}

void* IMemMgr::lmalloc(uint32_t size) {
  void* p = MemoryManager::mem[0].alloc(size);
  for (int i = 1; p == nullptr && i < 4; ++i) {
    // A pool that was never initialised has size 0, hence nothing remaining, and is skipped.
    if (MemoryManager::mem[i].GetRemaining() != 0) p = MemoryManager::mem[i].alloc(size);
  }
  if (p == nullptr) {
    std::printf("mem[0] Cannot allocate %d bytes, %d remaining.\n", static_cast<int>(size),
                static_cast<int>(MemoryManager::mem[0].GetRemaining()));
    std::printf("mem[1] Cannot allocate %d bytes, %d remaining.\n", static_cast<int>(size),
                static_cast<int>(MemoryManager::mem[1].GetRemaining()));
  }
  return p;
}

void IMemMgr::lfree(void* block) {
  if (block == nullptr) return;
  // A pool refuses addresses outside its own range, so trying each in turn finds the owner;
  // foreign pointers are ignored.
  for (int i = 0; i < 4; ++i) {
    if (MemoryManager::mem[i].release(block)) return;
  }
}

void* IMemMgr::lrealloc(void* block, uint32_t size) {
  uint32_t oldSize = 0;
  if (block != nullptr) {
    bool found = false;
    for (int i = 0; i < 4 && !found; ++i) found = MemoryManager::mem[i].BlockSize(block, &oldSize);
    if (!found) return nullptr;  // not a pool block: its size cannot be known
  }
  // The new block comes from pool 0 only, wherever the old one lives. If that fails, the old block
  // stays valid and still belongs to the caller.
  void* fresh = MemoryManager::mem[0].alloc(size);
  if (fresh == nullptr) return nullptr;
  if (block != nullptr) {
    // Growing from 8 to 20 copies 8 bytes; alloc does not clear the other 12.
    std::memcpy(fresh, block, std::min(oldSize, size));
    lfree(block);
  }
  return fresh;
}

}  // namespace QN

// ---- CRC-32

uint32_t CRC32_Reflect(uint32_t value, int bitCount) {
  uint32_t out = 0;
  for (int i = 0; i < bitCount && i < 32; ++i) {
    // With 8 bits, 0x06 becomes 0x60; bits at or above bitCount are dropped.
    if (value & (1u << i)) out |= 1u << (bitCount - 1 - i);
  }
  return out;
}

// The table must have room for 256 entries. For i = 128 the mirrored byte is 1; eight shifts turn
// it into the polynomial 0x04C11DB7, which is mirrored to 0xEDB88320.
void CRC32_Init(uint32_t* table) {
  if (table == nullptr) return;
  constexpr uint32_t kPolynomial = 0x04C11DB7u;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = CRC32_Reflect(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) v = (v << 1) ^ ((v & 0x80000000u) ? kPolynomial : 0u);
    table[i] = CRC32_Reflect(v, 32);
  }
}

uint32_t Cal_CRC32(const uint32_t* table, const unsigned char* data, uint32_t length) {
  // Null arguments give 0, which is also the CRC of empty input.
  if (length == 0 || table == nullptr || data == nullptr) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t Get_CRC32(const unsigned char* data, uint32_t length) {
  // Builds a table on each call; for repeated use, fill one with CRC32_Init and pass it to
  // Cal_CRC32. A failed allocation returns 0.
  uint32_t* table = static_cast<uint32_t*>(std::malloc(256 * sizeof(uint32_t)));
  if (table == nullptr) return 0;
  CRC32_Init(table);
  const uint32_t crc = Cal_CRC32(table, data, length);
  std::free(table);
  return crc;
}
