#include "engine/spoof/QFXSpoofDTree.h"

#include <cstring>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/spoof/QFXIsSpoofINT16.h"
#include "engine/spoof/SpoofBytes.h"

using spoof::bytes::F32;
using spoof::bytes::I16;
using spoof::bytes::U16;
using spoof::bytes::U32;

namespace {

constexpr uint32_t kRecordBytes = 12;
QFXSpoofDTree* g_pSpoofDTree = nullptr;

// Every child number is -1 or 1..N, and no walk from the root can come back to a node on
// its own path (the walk would never end).
bool ProperTree(const unsigned char* records, uint32_t N) {
  auto child = [&](uint32_t node, int side) { return I16(records + uint64_t{node} * kRecordBytes + 6 + 2 * side); };
  for (uint32_t i = 0; i < N; ++i) {
    for (int side = 0; side < 2; ++side) {
      const int c = child(i, side);
      if (c != -1 && (c < 1 || static_cast<uint32_t>(c) > N)) return false;
    }
  }
  if (N == 0) return true;
  // 0 unseen, 1 on the current path, 2 finished.
  std::vector<unsigned char> state(N, 0);
  struct Frame {
    uint32_t node;
    int side;
  };
  std::vector<Frame> stack{{0, 0}};
  state[0] = 1;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.side == 2) {
      state[f.node] = 2;
      stack.pop_back();
      continue;
    }
    const int c = child(f.node, f.side++);
    if (c == -1) continue;
    const uint32_t next = static_cast<uint32_t>(c - 1);
    if (state[next] == 1) return false;
    if (state[next] == 0) {
      state[next] = 1;
      stack.push_back({next, 0});
    }
  }
  return true;
}

}  // namespace

void QFXSpoofDTree::DeleteDTree() {
  QFX::FreeBuffer(nodes_);
  nodes_ = nullptr;
  count_ = 0;
  largest_ = 0;
}

uint32_t QFXSpoofDTree::ParseBufferToTree(const unsigned char* buffer, uint64_t size) {
  if (buffer == nullptr || size < 4) return 3;
  const uint32_t N = U32(buffer);
  if (4 + uint64_t{N} * kRecordBytes > size) return 3;
  const unsigned char* records = buffer + 4;
  if (!ProperTree(records, N)) return 3;
  DeleteDTree();
  if (N == 0) return 0;
  auto* nodes = static_cast<SpoofDTreeNode*>(QFX::AllocZeroed(N, sizeof(SpoofDTreeNode)));
  if (nodes == nullptr) return 1;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < N; ++i) {
    const unsigned char* r = records + uint64_t{i} * kRecordBytes;
    SpoofDTreeNode& n = nodes[i];
    n = SpoofDTreeNode{};
    n.feature = static_cast<uint16_t>(U16(r) - 1u);
    n.threshold = F32(r + 2);
    const int below = I16(r + 6), above = I16(r + 8);
    n.below = below == -1 ? nullptr : &nodes[below - 1];
    n.atOrAbove = above == -1 ? nullptr : &nodes[above - 1];
    n.belowSpoof = r[10] == 1;
    n.atOrAboveSpoof = r[11] == 1;
    if (n.feature > largest) largest = n.feature;
  }
  nodes_ = nodes;
  count_ = N;
  largest_ = largest;
  return 0;
}

uint32_t QFXSpoofDTree::TraverseTreeAndGetDecision(const float* features, uint32_t count, bool& spoof) const {
  // A count of 0 is as short as any count below the tree's largest feature.
  if (nodes_ == nullptr || count_ == 0 || features == nullptr || count == 0 || largest_ > count - 1) return 3;
  const SpoofDTreeNode* n = &nodes_[0];
  for (;;) {
    const float f = features[n->feature];
    if (f < n->threshold) {
      if (n->below == nullptr) {
        spoof = n->belowSpoof;
        return 0;
      }
      n = n->below;
    } else {  // also NaN
      if (n->atOrAbove == nullptr) {
        spoof = n->atOrAboveSpoof;
        return 0;
      }
      n = n->atOrAbove;
    }
  }
}

uint32_t QFXSpoofDTree::IsSpoof(const unsigned char* tpl, uint64_t size, bool& spoof) {
  const void* values = nullptr;
  uint32_t count = 0;
  if (nodes_ == nullptr || tpl == nullptr) return 3;
  if (QFXSpoofTemplate::GetFeatures(tpl, size, &values, nullptr, &count) != 0) return 3;
  // 16-bit templates count two bytes a value; read as f32 they would run past the data.
  if (U32(tpl) == 0) return 3;
  std::vector<float> f(count);
  for (uint32_t i = 0; i < count; ++i) f[i] = F32(static_cast<const unsigned char*>(values) + 4ull * i);
  return TraverseTreeAndGetDecision(f.data(), count, spoof);
}

QFXSpoofDTreeAPI* GetQFXSpoofDTreeAPI() {
  if (g_pSpoofDTree == nullptr) {
    auto* t = new QFXSpoofDTree();
    if (t == nullptr) return nullptr;
    if (t->SetDTree(SpoofDTreeBuffer, sizeof SpoofDTreeBuffer) != 0) {
      delete t;
      return nullptr;
    }
    g_pSpoofDTree = t;
  }
  return g_pSpoofDTree;
}

int DestroyQFXSpoofDTreeAPI() {
  if (g_pSpoofDTree == nullptr) return 0;
  delete g_pSpoofDTree;
  g_pSpoofDTree = nullptr;
  return 1;
}
