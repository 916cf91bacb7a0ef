/*
 * Loads a binary decision tree from a byte buffer and walks it with a template's float values to
 * reach a spoof decision. Loading checks the whole buffer before the old nodes are freed, then
 * turns child numbers into pointers inside one node array. Classification copies the template's
 * values out and follows pointers from node 0 until a null child yields the decision stored beside
 * it. The exported accessor builds one shared instance on first use; callers borrow that pointer,
 * and it dangles once the destroy function has run.
 */
#include "engine/spoof/QFXSpoofDTree.h"

#include <cstring>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/runtime/ByteReader.h"
#include "engine/spoof/QFXIsSpoofINT16.h"

namespace {

constexpr uint32_t kRecordBytes = 12;
QFXSpoofDTree* g_pSpoofDTree = nullptr;

// Every child number is -1 or 1..N, and no walk from the root can come back to a node on
// its own path (the walk would never end). A record past the records reads as child 0,
// which is refused.
bool ProperTree(QN::ByteReader records, uint32_t N) {
  // The child numbers follow the 2-byte feature number and 4-byte threshold: node 2, side 1 is
  // read at 2 * 12 + 6 + 2 = 32.
  auto child = [&](uint32_t node, int side) {
    return static_cast<int16_t>(records.Le16At(size_t{node} * kRecordBytes + 6 + 2 * side));
  };
  // The range check covers all records before the walk, because the walk uses c - 1 as an index
  // into state.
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
    // The side advances through f before the push below, since push_back may move the frames and
    // leave f dangling.
    const int c = child(f.node, f.side++);
    if (c == -1) continue;
    const uint32_t next = static_cast<uint32_t>(c - 1);
    // State 1 marks an ancestor or the node itself, so this edge closes a loop. A finished node
    // (2) reached from a second parent is accepted and not walked again.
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
  QN::ByteReader in(buffer, size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size));
  const uint32_t N = in.Le32();
  // The product is taken in 64 bits so that a huge N cannot wrap to a small size; bytes after the
  // last record are ignored.
  if (!in.Ok() || uint64_t{N} * kRecordBytes > in.Remaining()) return 3;
  const QN::ByteReader records(in.Span(size_t{N} * kRecordBytes), size_t{N} * kRecordBytes);
  if (!ProperTree(records, N)) return 3;
  // A well-formed buffer with N of 0 also gets this far: it empties the classifier and returns 0,
  // after which classification returns 3.
  DeleteDTree();
  if (N == 0) return 0;
  auto* nodes = static_cast<SpoofDTreeNode*>(QFX::AllocZeroed(N, sizeof(SpoofDTreeNode)));
  if (nodes == nullptr) return 1;
  QN::ByteReader r = records;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < N; ++i) {
    SpoofDTreeNode& n = nodes[i];
    n = SpoofDTreeNode{};
    // Feature numbers become 0-based (173 is stored as 172); a 0 in the buffer wraps to 65535,
    // which largest_ then demands of the template.
    n.feature = static_cast<uint16_t>(r.Le16() - 1u);
    n.threshold = r.LeF32();
    // Both children were checked by ProperTree: -1 or 1..N.
    const int below = static_cast<int16_t>(r.Le16()), above = static_cast<int16_t>(r.Le16());
    n.below = below == -1 ? nullptr : &nodes[below - 1];
    n.atOrAbove = above == -1 ? nullptr : &nodes[above - 1];
    n.belowSpoof = r.U8() == 1;
    n.atOrAboveSpoof = r.U8() == 1;
    if (n.feature > largest) largest = n.feature;
  }
  if (!r.Ok()) {
    QFX::FreeBuffer(nodes);
    return 3;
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
  uint32_t count = 0;
  if (nodes_ == nullptr || tpl == nullptr) return 3;
  if (QFXSpoofTemplate::GetFeatures(tpl, size, nullptr, nullptr, &count) != 0) return 3;
  QN::ByteReader in(tpl, size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size));
  // 16-bit templates count two bytes a value; read as f32 they would run past the data.
  if (in.Le32At(0) == 0) return 3;
  in.Seek(QFXSpoofTemplate::kHeaderBytes);
  std::vector<float> f(count);
  for (uint32_t i = 0; i < count; ++i) f[i] = in.LeF32();
  if (!in.Ok()) return 3;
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
    // Published only after a successful load, so a failed first call leaves the pointer null and
    // the next call tries again.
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
