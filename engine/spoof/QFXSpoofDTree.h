// The decision-tree spoof classifier: a binary tree over a spoof template's float
// features, loaded from a node buffer {u32 N, then N records of 12 bytes: u16 feature
// number, f32 threshold, i16 below child, i16 at-or-above child (1..N, -1 for a leaf),
// byte below decision, byte at-or-above decision (1 = spoof)}. Part of the library's
// surface; nothing in the engine calls it.
#pragma once

#include <cstdint>

#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QuintorExport.h"

// The built-in tree: 61 nodes, feature numbers up to 173 (generated rows, see tools/gen).
extern const unsigned char SpoofDTreeBuffer[736];

struct SpoofDTreeNode {
  SpoofDTreeNode* below = nullptr;
  SpoofDTreeNode* atOrAbove = nullptr;
  float threshold = 0.0f;
  uint16_t feature = 0;  // 0-based
  bool belowSpoof = false;
  bool atOrAboveSpoof = false;
};

class QFXSpoofDTreeAPI : public QN::MemoryBase_1 {
 public:
  virtual ~QFXSpoofDTreeAPI() = default;
  // 0; 3 for no buffer or one that does not hold a proper tree (the current tree stays);
  // 1 when the nodes cannot be allocated (the classifier is left empty).
  virtual uint32_t SetDTree(const unsigned char* buffer, uint64_t size) = 0;
  // 0 or 3; spoof is written only on success. The values are read as f32.
  virtual uint32_t IsSpoof(const unsigned char* tpl, uint64_t size, bool& spoof) = 0;
};

class QFXSpoofDTree : public QFXSpoofDTreeAPI {
 public:
  QFXSpoofDTree() = default;
  ~QFXSpoofDTree() override { DeleteDTree(); }
  QFXSpoofDTree(const QFXSpoofDTree&) = delete;
  QFXSpoofDTree& operator=(const QFXSpoofDTree&) = delete;

  uint32_t SetDTree(const unsigned char* buffer, uint64_t size) override { return ParseBufferToTree(buffer, size); }
  uint32_t IsSpoof(const unsigned char* tpl, uint64_t size, bool& spoof) override;
  // 3 with no tree, no features, or fewer features than the tree uses.
  uint32_t TraverseTreeAndGetDecision(const float* features, uint32_t count, bool& spoof) const;
  void DeleteDTree();
  uint32_t NodeCount() const { return count_; }
  uint32_t LargestFeature() const { return largest_; }

 private:
  uint32_t ParseBufferToTree(const unsigned char* buffer, uint64_t size);

  uint32_t count_ = 0;
  SpoofDTreeNode* nodes_ = nullptr;
  uint32_t largest_ = 0;
};

QUINTOR_API QFXSpoofDTreeAPI* GetQFXSpoofDTreeAPI();
QUINTOR_API int DestroyQFXSpoofDTreeAPI();
