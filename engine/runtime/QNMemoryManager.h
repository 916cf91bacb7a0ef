// Four static block pools over caller-supplied buffers, with usage figures, a heap check,
// text displays and a binary metrics export; and the CRC-32 of IEEE 802.3 / zlib.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/QNMemoryBase.h"

namespace QN {

class IMemMgr {
 public:
  virtual bool Init(void* buffer, uint32_t size) = 0;
  virtual bool Close() = 0;
  virtual uint32_t GetPeakMem() = 0;
  virtual uint32_t GetCurrentMem() = 0;
  virtual uint32_t GetRemaining() = 0;
  virtual void DisplayMemoryUsage() = 0;
  virtual void ImprintBlockGraph(unsigned char* buffer, uint32_t width, uint32_t height) = 0;
  virtual void ExportMemoryMetrics(unsigned char* buffer, uint32_t capacity) = 0;
  virtual void DisplayBlockGraph() = 0;
  virtual void DisplaySummary() = 0;
  virtual void DisplaySummary(void (*lineCallback)(const char* line)) = 0;
  virtual void DisplayAllocatedMemBlocks() = 0;
  virtual bool CheckHeapIntegrity() = 0;
  virtual ~IMemMgr() = default;

  // Pool 0 to 3; null for any other index.
  static IMemMgr* GetMemoryManager(int index);
  static void* lmalloc(uint32_t size);
  static void lfree(void* block);
  static void* lrealloc(void* block, uint32_t size);
};

class MemoryManager : public IMemMgr {
 public:
  MemoryManager() = default;
  ~MemoryManager() override = default;
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  bool Init(void* buffer, uint32_t size) override;
  bool Close() override;
  uint32_t GetPeakMem() override { return m_nPeak; }
  uint32_t GetCurrentMem() override { return m_nInUse; }
  uint32_t GetRemaining() override { return m_nPoolSize - m_nInUse; }
  void DisplayMemoryUsage() override;
  void ImprintBlockGraph(unsigned char* buffer, uint32_t width, uint32_t height) override;
  void ExportMemoryMetrics(unsigned char* buffer, uint32_t capacity) override;
  void DisplayBlockGraph() override;
  void DisplaySummary() override;
  void DisplaySummary(void (*lineCallback)(const char* line)) override;
  void DisplayAllocatedMemBlocks() override;
  bool CheckHeapIntegrity() override;

  void* alloc(uint32_t size);
  bool release(void* block);
  // The block's size when it lies inside this pool's bounds; false otherwise.
  bool BlockSize(const void* block, uint32_t* size) const;

  static MemoryManager mem[4];

 private:
  // Nodes sit at 4-byte granularity inside the pool; their fields are read and written
  // byte-wise through these helpers.
  static constexpr std::size_t kNodeSize = 32;
  using Node = unsigned char;
  static uint32_t NodeSize(const Node* n);
  static Node* NodeNext(const Node* n);
  static Node* NodePrev(const Node* n);
  static bool NodeMarked(const Node* n);
  static void WriteNode(Node* n, uint32_t size, Node* next, Node* prev);
  static void SetNext(Node* n, Node* next);
  static void SetPrev(Node* n, Node* prev);
  bool NodeInPool(const Node* n) const;
  Node* FindHole(Node* from, uint64_t size);
  uint32_t CountNodes();
  template <typename Emit>
  void WalkGraph(uint64_t cellBytes, Emit emit);

  unsigned char* m_pPoolStart = nullptr;
  unsigned char* m_pPoolEnd = nullptr;
  Node* m_pFirstNode = nullptr;
  Node* m_pHead = nullptr;
  Node* m_pSearchStart = nullptr;
  uint32_t m_nPoolSize = 0;
  uint32_t m_nInUse = 0;
  uint32_t m_nPeak = 0;
  bool m_bInitialised = false;
  char m_TextBuffer[128] = {};
};

}  // namespace QN

// Reflected CRC-32, polynomial 0x04C11DB7 (IEEE 802.3, zlib).
uint32_t CRC32_Reflect(uint32_t value, int bitCount);
void CRC32_Init(uint32_t* table);
uint32_t Cal_CRC32(const uint32_t* table, const unsigned char* data, uint32_t length);
uint32_t Get_CRC32(const unsigned char* data, uint32_t length);
