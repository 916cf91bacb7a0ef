// The record codecs on the payload bytes themselves: a record is read whole from exactly its
// bytes, and one byte fewer is refused with nothing read past them (the sanitizer build
// watches the heap copies below, sized to the bytes given).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/EEPROMCommands.h"
#include "engine/core/IDRecords.h"
#include "engine/core/RecordCodec.h"
#include "engine/core/TransactionBroker.h"
#include "engine/runtime/ByteReader.h"

namespace READER_UNITY_ID {

namespace {

// Bytes 1, 2, 3, ... of a record's size.
std::vector<unsigned char> Counting(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i + 1);
  return b;
}

struct Codec {
  const char* name;
  size_t size;  // bytes on the wire
  // Reads from exactly `n` bytes on the heap; true when the reader took the record.
  std::function<bool(const unsigned char*, size_t)> read;
};

template <typename Record>
Codec DeviceRecord(const char* name) {
  return {name, sizeof(Record), [](const unsigned char* p, size_t n) {
            QN::ByteReader in(p, n);
            Record r{};
            return records::Read(in, r);
          }};
}

template <typename Record>
Codec EEPROMRecord(const char* name) {
  return {name, sizeof(Record), [](const unsigned char* p, size_t n) {
            QN::ByteReader in(p, n);
            Record r{};
            return eeprom_records::Read(in, r);
          }};
}

// The identification readers also leave the record alone when refused.
template <typename Record>
Codec IDRecord(const char* name, size_t size) {
  return {name, size, [](const unsigned char* p, size_t n) {
            QN::ByteReader in(p, n);
            Record r;
            std::memset(&r, 0xA5, sizeof r);
            Record before = r;
            const bool read = idrecords::Read(in, r);
            if (!read) {
              EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
            }
            return read;
          }};
}

const std::vector<Codec>& Codecs() {
  static const std::vector<Codec> codecs = {
      DeviceRecord<_K600_INTERFACE_CONFIGURATION_TYPE>("configuration"),
      DeviceRecord<_K600_INTERFACE_COMMAND_TYPE>("command"),
      DeviceRecord<_K600_INTERFACE_STATUS_TYPE>("status"),
      DeviceRecord<_K600_SYSTEM_DIAGNOSTICS>("diagnostics"),
      DeviceRecord<_K600_SPOOF_METRICS_V2>("spoof metrics v2"),
      DeviceRecord<_K600_SPOOF_METRICS>("spoof metrics"),
      EEPROMRecord<_JZ50_EEPROM_DATA>("eeprom"),
      EEPROMRecord<_JZ50_EEPROM_DATA_R66>("eeprom r66"),
      EEPROMRecord<_KZ50_DSM_EEPROM_DATA>("dsm eeprom"),
      IDRecord<_JZ50_ID_USER_RECORD>("user record", kUserRecordSize),
      IDRecord<_JZ50_DB_INIT_STRUCT>("db init", kDBInitSize),
      IDRecord<_JZ50_DB_METRICS>("db metrics", kDBMetricsSize),
      IDRecord<_JZ50_ID_PARAMETERS>("id parameters", kIDParametersSize),
      IDRecord<_JZ50_ID_RESULT>("id result", kIDResultSize),
  };
  return codecs;
}

TEST(RecordCodecs, ARecordIsReadFromExactlyItsBytes) {
  for (const Codec& c : Codecs()) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> bytes = Counting(c.size);
    std::unique_ptr<unsigned char[]> heap(new unsigned char[c.size]);
    std::memcpy(heap.get(), bytes.data(), c.size);
    EXPECT_TRUE(c.read(heap.get(), c.size));
  }
}

TEST(RecordCodecs, OneByteShortOrNoneIsRefused) {
  for (const Codec& c : Codecs()) {
    SCOPED_TRACE(c.name);
    for (size_t n : {c.size - 1, size_t{1}, size_t{0}}) {
      SCOPED_TRACE(n);
      const std::vector<unsigned char> bytes = Counting(c.size);
      // Exactly n bytes on the heap: a read past them is one past the allocation.
      std::unique_ptr<unsigned char[]> heap(new unsigned char[n + (n == 0 ? 1 : 0)]);
      if (n != 0) std::memcpy(heap.get(), bytes.data(), n);
      EXPECT_FALSE(c.read(heap.get(), n));
    }
  }
}

TEST(RecordCodecs, AUserRecordReadsItsFieldsInWireOrder) {
  std::vector<unsigned char> b(kUserRecordSize, 0);
  QN::ByteWriter w(b.data(), b.size());
  w.Le32(7).Bytes("alice", 6).Bytes(nullptr, 26).Le32(3).Le32(2);
  ASSERT_TRUE(w.Ok());
  QN::ByteReader in(b.data(), b.size());
  _JZ50_ID_USER_RECORD r{};
  ASSERT_TRUE(idrecords::Read(in, r));
  EXPECT_EQ(r.nGroupID, 7u);
  EXPECT_STREQ(r.szUserID, "alice");
  EXPECT_EQ(r.nFinger, 3u);
  EXPECT_EQ(r.nInstances, 2u);
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(RecordCodecs, ThePeekedCommandNeedsFourBytes) {
  const unsigned char packet[4] = {0x0D, 0x56, 0x49, 0x00};
  EXPECT_EQ(TransactionBroker::PeekCommand(packet, 4), 73u);
  for (uint32_t n = 0; n < 4; ++n) {
    std::unique_ptr<unsigned char[]> heap(new unsigned char[n + 1]);
    std::memcpy(heap.get(), packet, n);
    EXPECT_EQ(TransactionBroker::PeekCommand(heap.get(), n), 0u) << n;
  }
  EXPECT_EQ(TransactionBroker::PeekCommand(nullptr, 4), 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
