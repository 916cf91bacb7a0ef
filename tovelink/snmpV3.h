// SNMPv3 messages with user-based security, as spoken with the reader module's secure access
// module. Shared with the card-reader service.
//
// Security model 257 authenticates with AES-CMAC truncated to 12 bytes and encrypts with
// AES-128-CBC (IV 0^8 || salt, zero padding); other models use HMAC-SHA1-96 and two-key
// triple-DES CBC (IV salt, zero padding). Keys are 16 bytes, used as given. Engine boots and
// time are sent as 0. Every message carries one variable binding.
//
// The caller owns every record and byte string; the library keeps no pointer between calls.
#pragma once
#include "tovelink/algoRandom.h"
#include "tovelink/types.h"

#define SNMP_AUTH_FLAG 0x01
#define SNMP_PRIV_FLAG 0x02
#define SNMP_REPORTABLE_FLAG 0x04

#define SNMP_MTU 1492

#define SNMP_GET_REQUEST 0xA0
#define SNMP_RESPONSE 0xA2
#define SNMP_SET_REQUEST 0xA3
#define SNMP_REPORT 0xA6
#define SNMP_INFORM 0xA8

#define SECURITY_MODEL 0x0101

#ifndef ASN1_TAG_OCTETSTRING
#define ASN1_TAG_OCTETSTRING 4
#endif

#define SNMP_KEY_LENGTH 16
#define SNMP_MSG_MAX_SIZE 756

// A byte string: an engine id or a user name.
struct Oid {
    u1* data;
    u2 length;
};

// The user's two 16-byte keys.
struct ProtocolKeys {
    u1* authKey;
    u1* privKey;
};

struct Username {
    Username* next;
    ProtocolKeys protocolKeys;
    Oid oid;
};

// An authoritative engine and its users.
struct EngineId {
    EngineId* next;
    Username* usernameList;
    Oid oid;
};

// One message. Pack reads it; unpack fills it (see snmpV3_unpack for what must be preset).
struct SnmpV3_MessageInfo {
    EngineId* engineId;
    Username* username;
    u1* msgId;
    u1* responseOid;
    u1* responseValue;
    u1* varBindSeq;
    u4 engineBoots;
    u4 engineTime;
    u4 securityModel;
    u2 varBindSeqLength;
    u2 msgIdLength;
    u4 requestId;
    u2 responseOidLength;
    u2 responseValueLength;
    u1 protocolFlags;
    u1 requestType;
    u1 responseTag;
    u1 needResponseMemoryRelease;
};

// Length of the last message snmpV3_pack built (0 after a refused one).
extern u2 snmpPktLen;
// 1.3.6.1.6.3.15.1.1.4.0: given as responseOid (this very storage), pack sends Counter32 zero.
extern u1 OID_usmStatsUnknownEngineIDs[10];
// 1.3.6.1.6.3.1.15.1.2.2.1
extern u1 OID_usmUserTable[11];

// Builds one request into out and returns its length, or 0 (nothing written to out) when the
// record is incomplete, the request-id is outside Integer32 (above 0x7FFFFFFF), a part is over
// its limit (scoped PDU 2048 bytes, security parameters 96, global data 120), the message is
// larger than size, or no random salt can be drawn.
// The privacy salt comes from the operating system's random source; msgId and requestId are
// sent as given, so the caller draws them from that source too (secureRandom_fill).
u2 snmpV3_pack(SnmpV3_MessageInfo* info, u1* out, u2 size);

// Checks and opens one reply in place: the encrypted part is decrypted where it lies and an
// HMAC parameter is overwritten with zeros. Preset in info: engineId (with its users), and the
// request's msgId/msgIdLength and requestId, which the reply must repeat. A non-empty engine ID
// must equal the preset engine's; an empty one is a discovery reply and sets engineId to null.
// On success responseOid/responseValue point into message. On failure one text goes to
// standard error and the variable-binding fields are not to be read.
bool snmpV3_unpack(u1* message, u2 length, SnmpV3_MessageInfo* info);

void snmp_createEngineId(EngineId* engine, u1* id, u2 length);
// Does not link the user into the engine: the caller sets usernameList. A null key leaves that
// key as it was.
void snmp_addUsername(Username* user, EngineId* engine, u1* name, u2 length, u1* privKey, u1* authKey);
