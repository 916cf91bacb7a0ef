// The device records as the command payloads carry them, written and read field by field in
// their little-endian order. Each writer fills exactly the record's size in bytes and is false
// when the buffer ends first; each reader is false when the bytes end before the record does.
#pragma once

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DeviceRecords.h"

namespace records {

bool Write(QN::ByteWriter& out, const _K600_INTERFACE_CONFIGURATION_TYPE& r);
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_COMMAND_TYPE& r);
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_STATUS_TYPE& r);
bool Write(QN::ByteWriter& out, const _K600_SYSTEM_DIAGNOSTICS& r);
bool Write(QN::ByteWriter& out, const _K600_SPOOF_METRICS_V2& r);
bool Write(QN::ByteWriter& out, const _K600_SPOOF_METRICS& r);

bool Read(QN::ByteReader& in, _K600_INTERFACE_CONFIGURATION_TYPE& r);
bool Read(QN::ByteReader& in, _K600_INTERFACE_COMMAND_TYPE& r);
bool Read(QN::ByteReader& in, _K600_INTERFACE_STATUS_TYPE& r);
bool Read(QN::ByteReader& in, _K600_SYSTEM_DIAGNOSTICS& r);
bool Read(QN::ByteReader& in, _K600_SPOOF_METRICS_V2& r);
bool Read(QN::ByteReader& in, _K600_SPOOF_METRICS& r);

}  // namespace records
