// Pack and unpack of the card-reader service's two request kinds: a Get with privacy only
// (flags 2) and a Set with authentication and privacy (flags 3), security model 257.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tovelink/tovelink.h"

namespace {

// info points at engine, user and the arrays of the same object, so a Records must stay where it
// was built: a copy would still point into the first one. The member initialisers run before the
// constructor's body, so the arrays declared below are already filled when it uses them.
struct Records {
    explicit Records(u1 type)
    {
        snmp_createEngineId(&engine, engineId, sizeof engineId);
        snmp_addUsername(&user, &engine, name, sizeof name, privKey, authKey);
        engine.usernameList = &user;
        info.engineId = &engine;
        info.username = &user;
        info.msgId = msgId;
        info.msgIdLength = sizeof msgId;
        info.requestId = 0x01020304;
        info.securityModel = SECURITY_MODEL;
        info.requestType = type;
        info.protocolFlags = type == SNMP_SET_REQUEST ? (SNMP_AUTH_FLAG | SNMP_PRIV_FLAG) : SNMP_PRIV_FLAG;
        info.responseOid = oid;
        info.responseOidLength = sizeof oid;
        info.responseTag = ASN1_TAG_OCTETSTRING;
        info.responseValue = value;  // a Get carries an empty OCTET STRING
        // The value pointer is set for both kinds and the length tells them apart: 20 bytes for a
        // Set, 0 for a Get.
        info.responseValueLength = type == SNMP_SET_REQUEST ? sizeof value : 0;
    }

    // Starts a record for unpack with the engine, message id and request id of the packed message;
    // the user, flags and value fields stay zero.
    SnmpV3_MessageInfo replyInfo()
    {
        SnmpV3_MessageInfo r{};
        r.engineId = &engine;
        r.msgId = msgId;
        r.msgIdLength = sizeof msgId;
        r.requestId = info.requestId;
        return r;
    }

    u1 engineId[4] = {0x03, 0x01, 0x07, 0x05};
    u1 name[4] = {0x03, 0x01, 0x07, 0x04};
    u1 msgId[4] = {0x11, 0x22, 0x33, 0x44};
    u1 oid[5] = {0x03, 0x01, 0x07, 0x01, 0x09};
    u1 value[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    u1 authKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    u1 privKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EngineId engine{};
    Username user{};
    SnmpV3_MessageInfo info{};
};

void BM_Pack(benchmark::State& state, u1 type)
{
    Records r(type);
    u1 out[SNMP_MTU];
    for (auto _ : state) {
        benchmark::DoNotOptimize(snmpV3_pack(&r.info, out, 756));
    }
}

void BM_Unpack(benchmark::State& state, u1 type)
{
    Records r(type);
    u1 packed[SNMP_MTU];
    u2 n = snmpV3_pack(&r.info, packed, 756);
    // Sized once from the packed length, so a pass pays for a copy of n bytes but for no
    // allocation.
    std::vector<u1> work(n);
    for (auto _ : state) {
        std::memcpy(work.data(), packed, n);  // unpack decrypts in place
        // A new record each pass keeps what one unpack stores in it from reaching the next.
        SnmpV3_MessageInfo info = r.replyInfo();
        benchmark::DoNotOptimize(snmpV3_unpack(work.data(), n, &info));
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Pack, GetFlags2, static_cast<u1>(SNMP_GET_REQUEST));
BENCHMARK_CAPTURE(BM_Pack, SetFlags3, static_cast<u1>(SNMP_SET_REQUEST));
BENCHMARK_CAPTURE(BM_Unpack, GetFlags2, static_cast<u1>(SNMP_GET_REQUEST));
BENCHMARK_CAPTURE(BM_Unpack, SetFlags3, static_cast<u1>(SNMP_SET_REQUEST));
