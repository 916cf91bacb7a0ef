// Helpers of the group loading and identification tests: small fingers as ANSI-378 records,
// groups filled record by record through the directory and tables, and a member that answers
// a chosen candidate list.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/identification/OpalOneToN.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/records_test_support.h"

namespace idsearchtest {

using recordstest::Bytes;

// n minutiae drawn from the seed, moved by (dx, dy).
inline Bytes Finger(uint32_t seed, int dx = 0, int dy = 0, uint32_t n = 30) {
  std::mt19937 rng(seed);
  recordstest::ViewSpec v;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = 40 + rng() % 300, y = 40 + rng() % 300, angle = rng() % 180;
    v.minutiae.push_back({1, uint32_t(int(x) + dx), uint32_t(int(y) + dy), angle, 60});
  }
  return recordstest::AnsiRecord({v});
}

struct Record {
  std::string user;
  uint32_t finger;
  std::vector<Bytes> instances;  // ANSI-378, at most 512 bytes each
};

// Enrols the records into the group's files as enrolment would: directory slot, 378 slots,
// 1:N templates (one per instance, or one of the first three when generalised) or user-record
// slots filled with the record's slot index. Returns the directory indices.
inline std::vector<uint32_t> Fill(uint32_t group, const std::vector<Record>& records, bool matcher = false) {
  IDGroupFiles files;
  const uint32_t tables = matcher ? kIDTableTarnic : kIDTable378 | kIDTable1ToN;
  const int32_t rc = matcher ? TarnicIDMgrHelper::OpenGroupFiles(group, tables, files)
                             : IDMgrHelper::OpenGroupFiles(group, tables, files);
  EXPECT_EQ(rc, ID_OK);
  std::vector<uint32_t> indices;
  if (rc != ID_OK) return indices;
  IDDirectory& d = *files.directory;
  const uint32_t n = d.GetNumInstancesPerFinger();
  for (const Record& r : records) {
    uint32_t index = 0;
    EXPECT_TRUE(d.EnrollFinger(r.user.c_str(), r.finger, index));
    indices.push_back(index);
    if (matcher) {
      Bytes slots(size_t(2440) * n);
      for (uint32_t i = 0; i < n; ++i) std::memset(&slots[2440 * i], int(index * n + i) & 0xFF, 2440);
      EXPECT_TRUE(files.tableTarnic->AddFinger(slots.data(), n, index));
      continue;
    }
    Bytes ansi(size_t(512) * n);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&ansi[512 * i], r.instances[i].data(), r.instances[i].size());
    EXPECT_TRUE(files.table378->AddFinger(ansi.data(), n, index));
    if (files.table1ToN == nullptr) continue;
    const uint32_t e = d.GetNumEnrollsPerFinger();
    Bytes tpls(size_t(2008) * e);
    uint16_t size = 0;
    if (d.DoGeneralize()) {
      const unsigned char* three[3] = {r.instances[0].data(), r.instances[1].data(), r.instances[2].data()};
      const uint64_t lengths[3] = {r.instances[0].size(), r.instances[1].size(), r.instances[2].size()};
      EXPECT_EQ(IOpalOneToN::Convert378(three, lengths, index, 250, tpls.data(), 2008, &size), 0u);
    } else {
      for (uint32_t i = 0; i < e; ++i)
        EXPECT_EQ(IOpalOneToN::Convert378(r.instances[i].data(), r.instances[i].size(), index, 250,
                                          &tpls[2008 * i], 2008, &size),
                  0u);
    }
    EXPECT_TRUE(files.table1ToN->AddFinger(tpls.data(), e, index));
  }
  return indices;
}

// Records u of users "U<u>", finger 1, each instance a copy of one finger drawn from seed u.
inline std::vector<Record> Users(uint32_t count, uint32_t instances, uint32_t first = 0) {
  std::vector<Record> records;
  for (uint32_t u = first; u < first + count; ++u)
    records.push_back({"U" + std::to_string(u), 1, std::vector<Bytes>(instances, Finger(1000 + u))});
  return records;
}

// A member that answers the chosen candidates (directory indices and scores).
class ChosenMember : public IOpalOneToN {
 public:
  ChosenMember(std::vector<uint32_t> ids, std::vector<int32_t> scores, uint32_t code = 0)
      : ids_(std::move(ids)), scores_(std::move(scores)), code_(code) {}
  uint32_t Identify(const unsigned char*, uint64_t, uint32_t* userIds, int32_t* scores, uint32_t* count) override {
    ++calls;
    if (code_ != 0) return code_;
    EXPECT_LE(ids_.size(), size_);
    for (size_t k = 0; k < ids_.size() && k < size_; ++k) {
      userIds[k] = ids_[k];
      scores[k] = scores_[k];
    }
    *count = uint32_t(ids_.size());
    return 0;
  }
  uint32_t InitEnrollment(const L1NInit*) override { return 0; }
  uint32_t FinalizeEnrollment() override { return 0; }
  uint32_t SetCandidateListSize(uint32_t size) override {
    size_ = size;
    return 0;
  }
  uint32_t EnrollL1N(const unsigned char*, uint64_t, uint32_t) override { return 0; }
  uint32_t Enroll378A(const unsigned char*, uint64_t, uint32_t, unsigned char**, uint16_t*) override { return 0; }
  uint32_t Enroll378(const unsigned char*, uint64_t, uint32_t, uint32_t, uint32_t, unsigned char*, uint64_t,
                     uint16_t*) override {
    return 0;
  }
  uint32_t Enroll378(const unsigned char*, uint64_t, uint32_t, unsigned char**, uint16_t*) override { return 0; }
  uint32_t Enroll378(const unsigned char* const[3], const uint64_t[3], uint32_t, unsigned char**, uint16_t*) override {
    return 0;
  }
  uint32_t DeactivateUser(uint32_t) override { return 0; }
  uint32_t GetDiagnostics(L1NDiag*) override { return 0; }
  uint32_t WriteEnrollmentTable(const char*, uint32_t) override { return 0; }
  uint32_t SetDebugLevel(const char*, uint32_t) override { return 0; }
  int calls = 0;

 private:
  std::vector<uint32_t> ids_;
  std::vector<int32_t> scores_;
  uint32_t code_;
  uint32_t size_ = 0;
};

}  // namespace idsearchtest
