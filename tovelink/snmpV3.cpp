/*
 * Packs SNMPv3 requests and unpacks the replies, with optional authentication and encryption.
 * snmpV3_pack builds the scoped PDU, the security parameters and the global data in separate
 * areas, joins them in out and puts the MAC in last. snmpV3_unpack walks a received message from
 * front to back and checks it against the ids and the engine preset in the same
 * SnmpV3_MessageInfo. It then leaves the received values there, partly as pointers into the
 * message, so that buffer must outlive their use. The security model picks the algorithms in both
 * directions.
 */
#include "tovelink/snmpV3.h"

#include <cstdio>

#include "tovelink/algoAES.h"
#include "tovelink/algoDES.h"
#include "tovelink/algoSHA1.h"
#include "tovelink/asn1.h"
#include "tovelink/modeOMAC.h"
#include "tovelink/secureUtils.h"
#include "tovelink/tlv.h"
#include "tovelink/utils.h"
#include "tovelink/utils2.h"

// Length of the last message packed, 0 after a refusal. The stores are atomic but relaxed: another
// thread reads a whole value, without a guarantee that it sees the message bytes too.
u2 snmpPktLen = 0;
// Recognised by its address, not its bytes: a copy of this array passed as responseOid does not
// get the Counter32 value.
u1 OID_usmStatsUnknownEngineIDs[10] = {0x2B, 0x06, 0x01, 0x06, 0x03, 0x0F, 0x01, 0x01, 0x04, 0x00};
u1 OID_usmUserTable[11] = {0x2B, 0x06, 0x01, 0x06, 0x03, 0x01, 0x0F, 0x01, 0x02, 0x02, 0x01};

namespace {

// Working-area limits.
const u2 kPduMax = 2048;
// Holds for the security parameters including the two headers in front of them.
const u2 kSecurityMax = 96;
const u2 kGlobalMax = 120;
// Room in front of built content for the headers prepended from the inside out.
const u2 kHeadroom = 64;
// Both MACs are cut to their first 12 bytes; CMAC gives 16, HMAC-SHA1 20.
const u2 kMacLength = 12;
const u2 kSaltLength = 8;
const u1 kCounter32 = 0x41;

const u1 kZeros[16] = {0};

void report(const char* text)
{
    std::fprintf(stderr, "\n %s \n", text);
}

// Clears the published length, so that the length of an earlier message is not taken for this one,
// and hands back the 0 that snmpV3_pack returns.
u2 refusePack(const char* text)
{
    std::fprintf(stderr, "\n snmpV3_pack: %s \n", text);
    __atomic_store_n(&snmpPktLen, static_cast<u2>(0), __ATOMIC_RELAXED);
    return 0;
}

// volatile keeps the writes, which the compiler could otherwise drop for a buffer that is not read
// again.
void wipe(u1* p, u4 n)
{
    volatile u1* b = p;
    for (u4 i = 0; i < n; ++i) {
        b[i] = 0;
    }
}

// Picks the algorithms for packing and unpacking: AES and CMAC when true, DES and HMAC-SHA1 for
// every other model number.
bool isModel257(u4 model)
{
    return model == SECURITY_MODEL;
}

// An INTEGER's content without the leading bytes that only repeat its sign; an empty preset
// counts as 0 (a received INTEGER has at least one byte: the search refuses an empty one).
void shortestInteger(const u1** data, u2* n)
{
    // Static, because the caller's pointer still refers to it after the return.
    static const u1 zero = 0;
    if (*n == 0) {
        *data = &zero;
        *n = 1;
    }
    const u1* p = *data;
    // 00 00 05 shrinks to 05, but 00 80 stays as it is, since 80 alone would be negative. One byte
    // is left at the least.
    while (*n > 1 && ((p[0] == 0x00 && (p[1] & 0x80) == 0) || (p[0] == 0xFF && (p[1] & 0x80) != 0))) {
        ++p;
        --*n;
    }
    *data = p;
}

// Two INTEGER contents of the same number, whatever their length.
bool sameInteger(const u1* a, u2 aLength, const u1* b, u2 bLength)
{
    // Pointers and lengths are parameters by value, so the stripping does not reach the caller.
    shortestInteger(&a, &aLength);
    shortestInteger(&b, &bLength);
    return utils_compare2(a, aLength, b, bLength) != 0;
}

// An INTEGER's content as an Integer32 that is not negative (0 .. 0x7FFFFFFF).
bool nonNegativeInteger32(const u1* data, u2 n, u4* value)
{
    shortestInteger(&data, &n);
    // Judged after stripping: 00 00 00 00 03 is 3, while 00 80 00 00 00 keeps five bytes and is
    // refused. value is not written on a refusal.
    if (n > 4 || (data[0] & 0x80) != 0) {
        return false;
    }
    *value = asn1_integerAsU4(data, n);
    return true;
}

// CBC over whole blocks in place; the IV is not changed.
bool cbcEncrypt(BlockCipher cipher, const u1* key, u1 block, const u1* iv, u1* data, u4 length)
{
    u1 chain[16];
    utils_copy(iv, chain, block);
    // length must be a multiple of block; a shorter rest would be processed as a full block. When
    // the cipher fails, the blocks before it are already encrypted.
    for (u4 off = 0; off < length; off += block) {
        utils_xor(data + off, chain, block);
        if (!cipher(key, SNMP_KEY_LENGTH, data + off, data + off, 1)) {
            return false;
        }
        utils_copy(data + off, chain, block);
    }
    return true;
}

bool cbcDecrypt(BlockCipher cipher, const u1* key, u1 block, const u1* iv, u1* data, u4 length)
{
    u1 chain[16];
    u1 saved[16];
    utils_copy(iv, chain, block);
    for (u4 off = 0; off < length; off += block) {
        // The ciphertext is saved before it is overwritten, because the next block is XORed with
        // it.
        utils_copy(data + off, saved, block);
        if (!cipher(key, SNMP_KEY_LENGTH, data + off, data + off, 0)) {
            return false;
        }
        utils_xor(data + off, chain, block);
        utils_copy(saved, chain, block);
    }
    return true;
}

// Puts bytes in front of the content at *start.
void prepend(u1** start, u2* length, const u1* data, u2 n)
{
    *start -= n;
    // Nothing checks for free bytes in front. The five headers updateTagLen puts before the PDU,
    // the at most 12 bytes of head and the 4 of contexts must all fit in kHeadroom.
    utils_copy(data, *start, n);
    *length = static_cast<u2>(*length + n);
}

// Step 1 to 3 of packing: the scoped PDU, ending at *start + returned length; 0 when refused.
u2 buildScopedPdu(const SnmpV3_MessageInfo* info, u1* area, u1** start)
{
    u1* p = area + kHeadroom;
    u2 room = kPduMax;
    u1* begin = p;

    bool ok;
    if (info->requestType == SNMP_SET_REQUEST) {
        const u1 prefix = 0x02;
        // A SET carries the byte 02 in front of the OID, so 10 OID bytes are announced as 11. The
        // test against 0xFFFF keeps this sum from wrapping to 0.
        ok = info->responseOidLength < 0xFFFF && tlv_setTag(ASN1_TAG_OID, &p, &room) &&
             tlv_setLength(static_cast<u2>(info->responseOidLength + 1), &p, &room, TLV_LENGTH_SHORTEST) &&
             tlv_setData(&prefix, 1, &p, &room) && tlv_setData(info->responseOid, info->responseOidLength, &p, &room);
    } else {
        ok = asn1_buildOid(info->responseOid, info->responseOidLength, &p, &room);
    }
    if (ok) {
        if (info->responseOid == OID_usmStatsUnknownEngineIDs) {
            ok = asn1_createTaggedInteger(kCounter32, 0, &p, &room);
        } else if (info->responseValue != nullptr) {
            ok = tlv_create(info->responseTag, info->responseValue, info->responseValueLength, &p, &room);
        } else {
            // Without a value, as in a query, the VarBind still needs a second element.
            ok = asn1_buildNull(&p, &room);
        }
    }
    if (!ok) {
        return 0;
    }
    u2 length = static_cast<u2>(p - begin);
    // From here the PDU grows towards the front: a header can only be written once the length of
    // what it encloses is known, so the innermost comes first.
    updateTagLen(&length, &begin, ASN1_TAG_SEQUENCE);  // VarBind
    updateTagLen(&length, &begin, ASN1_TAG_SEQUENCE);  // VarBindList

    u1 head[16];
    u1* h = head;
    // The results below need no check: the request-id takes at most 6 bytes, as snmpV3_pack
    // refuses larger ones, and the two zeros 3 each, 12 of 16.
    u2 hroom = sizeof head;
    asn1_buildU4Integer(info->requestId, &h, &hroom);
    asn1_buildU1Integer(0, &h, &hroom);  // error-status
    asn1_buildU1Integer(0, &h, &hroom);  // error-index
    prepend(&begin, &length, head, static_cast<u2>(h - head));
    updateTagLen(&length, &begin, info->requestType);

    // Empty context engine id and context name; both elements have to be present, as the reader
    // goes by position.
    const u1 contexts[4] = {ASN1_TAG_OCTETSTRING, 0x00, ASN1_TAG_OCTETSTRING, 0x00};
    prepend(&begin, &length, contexts, sizeof contexts);
    updateTagLen(&length, &begin, ASN1_TAG_SEQUENCE);
    // The limit is tested again with all headers counted, since room covered the VarBind content
    // only.
    if (length > kPduMax) {
        return 0;
    }
    *start = begin;
    return length;
}

}  // namespace

// Returns the message length, or 0 when refused. The flags decide which keys are needed, while the
// user name is sent whenever a username is set. msgId is written with the bytes given, and the
// other fields are encoded here.
u2 snmpV3_pack(SnmpV3_MessageInfo* info, u1* out, u2 size)
{
    if (info == nullptr || out == nullptr || info->engineId == nullptr) {
        return refusePack("NULL exception");
    }
    if (info->responseOid == nullptr) {
        return refusePack("no OID");
    }
    // The request-id is an Integer32: above 0x7FFFFFFF it would need a fifth content byte, which
    // a strict agent drops.
    if (info->requestId > 0x7FFFFFFFu) {
        return refusePack("request-id outside Integer32");
    }
    const bool auth = (info->protocolFlags & SNMP_AUTH_FLAG) != 0;
    const bool priv = (info->protocolFlags & SNMP_PRIV_FLAG) != 0;
    const Username* user = info->username;
    // A missing user is accepted when neither service is asked for; it goes out as an empty name.
    if ((auth && (user == nullptr || user->protocolKeys.authKey == nullptr)) ||
        (priv && (user == nullptr || user->protocolKeys.privKey == nullptr))) {
        return refusePack("no user key for the security asked");
    }
    // A null pointer is accepted only with length 0, which gives an empty element.
    if ((info->msgId == nullptr && info->msgIdLength != 0) ||
        (info->engineId->oid.data == nullptr && info->engineId->oid.length != 0) ||
        (user != nullptr && user->oid.data == nullptr && user->oid.length != 0)) {
        return refusePack("NULL exception");
    }
    const bool model257 = isModel257(info->securityModel);

    // Scoped PDU, room for padding behind it.
    u1 pduArea[kHeadroom + kPduMax + 16];
    u1* pdu = nullptr;
    u2 pduLength = buildScopedPdu(info, pduArea, &pdu);
    if (pduLength == 0) {
        // The area may hold plain request data, so the exits after it is filled wipe it, on
        // success as well.
        wipe(pduArea, sizeof pduArea);
        return refusePack("PDU over 2048 bytes");
    }

    u1 salt[kSaltLength] = {0};
    if (priv) {
        // The IV is made from the salt, so each encrypted message needs a new one; a failing
        // random source refuses the message.
        if (!secureRandom_fill(salt, kSaltLength)) {
            wipe(pduArea, sizeof pduArea);
            return refusePack("no random salt");
        }
        const u1 block = model257 ? AES_BLOCK_SIZE : DES_BLOCK_SIZE;
        // Rounds up to whole blocks: 50 bytes become 64 with 16-byte blocks and 56 with 8-byte
        // blocks. The padding needs no marker, as the SEQUENCE inside carries its own length.
        u2 padded = static_cast<u2>((pduLength + block - 1) / block * block);
        utils_fill(pdu + pduLength, static_cast<u2>(padded - pduLength), 0);
        u1 iv[16] = {0};
        bool ok;
        // The IV must match what the unpacker puts together from the security parameters: the
        // zeros in front of the AES salt are the engine boots and time sent below.
        if (model257) {
            utils_copy(salt, iv + 8, kSaltLength);  // boots 0, time 0, salt
            ok = cbcEncrypt(algoAES_process, info->username->protocolKeys.privKey, block, iv, pdu, padded);
        } else {
            utils_copy(salt, iv, kSaltLength);
            ok = cbcEncrypt(algoDES_process, info->username->protocolKeys.privKey, block, iv, pdu, padded);
        }
        if (!ok) {
            wipe(pduArea, sizeof pduArea);
            return refusePack("cipher failed");
        }
        pduLength = padded;
        // The ciphertext travels as the content of an OCTET STRING; unencrypted, the SEQUENCE goes
        // into the message directly.
        updateTagLen(&pduLength, &pdu, ASN1_TAG_OCTETSTRING);
    }

    // Security parameters.
    u1 secArea[8 + kSecurityMax];
    // Eight bytes stay free in front for the SEQUENCE and OCTET STRING headers added below.
    u1* s = secArea + 8;
    u2 sroom = kSecurityMax;
    u1* secBegin = s;
    u2 macOffset = 0;  // of the MAC placeholder, from the content start
    bool ok = tlv_create(ASN1_TAG_OCTETSTRING, info->engineId->oid.data, info->engineId->oid.length, &s, &sroom) &&
              asn1_buildU1Integer(0, &s, &sroom) && asn1_buildU1Integer(0, &s, &sroom) &&
              (user != nullptr ? tlv_create(ASN1_TAG_OCTETSTRING, user->oid.data, user->oid.length, &s, &sroom)
                               : tlv_create(ASN1_TAG_OCTETSTRING, nullptr, 0, &s, &sroom));
    if (ok) {
        // The 2 skips the tag and the length byte of the placeholder, which is at most 12 bytes
        // long.
        macOffset = static_cast<u2>(s - secBegin + 2);
        // Without authentication or encryption the elements are still written, but empty, so the
        // order of fields stays the same.
        ok = tlv_create(ASN1_TAG_OCTETSTRING, kZeros, auth ? kMacLength : 0, &s, &sroom) &&
             tlv_create(ASN1_TAG_OCTETSTRING, salt, priv ? kSaltLength : 0, &s, &sroom);
    }
    u2 secLength = static_cast<u2>(s - secBegin);
    if (ok) {
        u2 inner = secLength;
        updateTagLen(&secLength, &secBegin, ASN1_TAG_SEQUENCE);
        updateTagLen(&secLength, &secBegin, ASN1_TAG_OCTETSTRING);
        // Headers in front push the placeholder back by their size: 40 bytes with two headers of 2
        // bytes become 44, and the offset grows by 4.
        macOffset = static_cast<u2>(macOffset + (secLength - inner));
        ok = secLength <= kSecurityMax;
    }
    if (!ok) {
        wipe(pduArea, sizeof pduArea);
        return refusePack("security parameters over 96 bytes");
    }

    // Global data.
    u1 globalArea[8 + kGlobalMax];
    u1* g = globalArea + 8;
    u2 groom = kGlobalMax;
    u1* globalBegin = g;
    // Order matters: message id, largest message size accepted, flags, security model.
    // snmpV3_unpack reads them back in the same order.
    ok = tlv_create(ASN1_TAG_INTEGER, info->msgId, info->msgIdLength, &g, &groom) &&
         asn1_buildU4Integer(SNMP_MSG_MAX_SIZE, &g, &groom) &&
         tlv_create(ASN1_TAG_OCTETSTRING, &info->protocolFlags, 1, &g, &groom) &&
         asn1_buildU4Integer(info->securityModel, &g, &groom);
    u2 globalLength = static_cast<u2>(g - globalBegin);
    if (ok) {
        updateTagLen(&globalLength, &globalBegin, ASN1_TAG_SEQUENCE);
        ok = globalLength <= kGlobalMax;
    }
    if (!ok) {
        wipe(pduArea, sizeof pduArea);
        return refusePack("global data over 120 bytes");
    }

    // Whole message: checked against size before anything goes to out.
    const u1 version[3] = {ASN1_TAG_INTEGER, 0x01, 0x03};
    u4 content = sizeof version + globalLength + secLength + pduLength;
    // 300 content bytes need 1 for the tag and 3 for the length, 304 in all. The cast can cut a
    // larger content short, so the next line tests content by itself.
    u4 total = 1u + tlv_lengthSize(static_cast<u2>(content)) + content;
    if (content > 0xFFFF || total > size) {
        wipe(pduArea, sizeof pduArea);
        return refusePack("message larger than the buffer");
    }
    u1* o = out;
    u2 oroom = size;
    // The test above has shown that everything fits, so the results of these calls are not looked
    // at.
    tlv_setTag(ASN1_TAG_SEQUENCE, &o, &oroom);
    tlv_setLength(static_cast<u2>(content), &o, &oroom, TLV_LENGTH_SHORTEST);
    tlv_setData(version, sizeof version, &o, &oroom);
    tlv_setData(globalBegin, globalLength, &o, &oroom);
    // o stands at the start of the security parameters here; the address must be taken before the
    // next call moves it.
    u1* mac = o + macOffset;
    tlv_setData(secBegin, secLength, &o, &oroom);
    tlv_setData(pdu, pduLength, &o, &oroom);
    wipe(pduArea, sizeof pduArea);

    if (auth) {
        // The MAC covers the whole message with its placeholder still zero.
        const u1* authKey = info->username->protocolKeys.authKey;
        if (model257) {
            // The tag can go straight into the message it covers, because modeOMAC_compute writes
            // it only after it has read all the data.
            ok = modeOMAC_compute(algoAES_process, AES_BLOCK_SIZE, authKey, SNMP_KEY_LENGTH, out, total, mac,
                                  kMacLength);
        } else {
            u1 digest[SHA1_DIGEST_SIZE];
            ok = modeSMAC_compute(authKey, SNMP_KEY_LENGTH, out, total, digest);
            utils_copy(digest, mac, kMacLength);
        }
        if (!ok) {
            // A message whose MAC could not be made is not left in the caller's buffer.
            wipe(out, static_cast<u2>(total));
            return refusePack("MAC failed");
        }
    }
    // Published last, when the message in out is complete.
    __atomic_store_n(&snmpPktLen, static_cast<u2>(total), __ATOMIC_RELAXED);
    return static_cast<u2>(total);
}

namespace {

// One walk through a received message; every step that fails has written its text.
class Unpacker {
public:
    // Keeps the request's ids before the walk writes the received ones over them in info. Of msgId
    // only the pointer is kept, so its bytes must stay unchanged until globalData has compared
    // them.
    Unpacker(u1* message, u2 length, SnmpV3_MessageInfo* info)
        : message_(message), length_(length), info_(info), expectedMsgId_(info->msgId),
          expectedMsgIdLength_(info->msgIdLength), expectedRequestId_(info->requestId)
    {
    }

    bool run()
    {
        // Cleared first, so a failed walk does not leave the list of an earlier message.
        info_->varBindSeq = nullptr;
        info_->varBindSeqLength = 0;
        u1* p = message_;
        u2 left = length_;
        int32_t n = tlv_search(&p, &left, ASN1_TAG_SEQUENCE);
        if (n < 0) {
            return false;
        }
        u2 scope = static_cast<u2>(n);
        // The order is fixed: securityParameters needs the flags and model that globalData stores,
        // and scopedPdu needs the user and the IV found by securityParameters. The first failure
        // ends the walk.
        return version(&p, &scope) && globalData(&p, &scope) && securityParameters(&p, &scope) &&
               scopedPdu(&p, &scope);
    }

private:
    // The next element with the tag in the scope; the cursor lands on its content.
    static int32_t next(u1** p, u2* scope, u2 tag) { return tlv_search(p, scope, tag); }

    bool version(u1** p, u2* scope)
    {
        int32_t n = next(p, scope, ASN1_TAG_INTEGER);
        if (n < 0) {
            return false;
        }
        // The whole number, not its first byte: 03 00 is 768. Leading zero bytes are taken,
        // as agents take them.
        u4 version = 0;
        if (!nonNegativeInteger32(*p, static_cast<u2>(n), &version) || version != 3) {
            report("SNMP_INVALID_MESSAGE_VERSION");
            return false;
        }
        *p += n;
        return true;
    }

    bool globalData(u1** p, u2* scope)
    {
        int32_t n = next(p, scope, ASN1_TAG_SEQUENCE);
        if (n < 0) {
            return false;
        }
        // The fields are read with a cursor and counter of their own, while the outer cursor goes
        // past the whole SEQUENCE, so extra elements at its end are skipped.
        u1* g = *p;
        u2 left = static_cast<u2>(n);
        *p += n;

        int32_t id = next(&g, &left, ASN1_TAG_INTEGER);
        if (id < 0) {
            return false;
        }
        // The reply must answer this request: the same number, which an agent may write back
        // in another length than the request's bytes.
        if (expectedMsgId_ == nullptr ||
            !sameInteger(g, static_cast<u2>(id), expectedMsgId_, expectedMsgIdLength_)) {
            report("SNMP_MSG_ID_MISMATCH");
            return false;
        }
        // From here msgId points into the received message; copy the bytes before reusing that
        // buffer.
        info_->msgId = g;
        info_->msgIdLength = static_cast<u2>(id);
        g += id;

        // Read only to get past it; the peer's limit is not kept.
        int32_t maxSize = next(&g, &left, ASN1_TAG_INTEGER);
        if (maxSize < 0) {
            return false;
        }
        g += maxSize;

        int32_t flags = next(&g, &left, ASN1_TAG_OCTETSTRING);
        if (flags < 0) {
            return false;
        }
        // One octet: a longer string is no flags byte, however its first octet reads.
        if (flags != 1) {
            report("SNMP_INVALID_MESSAGE_FLAGS");
            return false;
        }
        // The received flags replace those of the request, and from here they decide whether a MAC
        // is checked and the PDU decrypted.
        info_->protocolFlags = g[0];
        g += flags;

        int32_t model = next(&g, &left, ASN1_TAG_INTEGER);
        if (model < 0) {
            return false;
        }
        // An Integer32 read whole: a longer number is no model, not model 0 or its low bits.
        if (!nonNegativeInteger32(g, static_cast<u2>(model), &info_->securityModel)) {
            report("SNMP_INVALID_SECURITY_MODEL");
            return false;
        }
        return true;
    }

    // These three read what globalData has stored, so they tell about the reply only after it has
    // run.
    bool auth() const { return (info_->protocolFlags & SNMP_AUTH_FLAG) != 0; }
    bool priv() const { return (info_->protocolFlags & SNMP_PRIV_FLAG) != 0; }
    bool model257() const { return isModel257(info_->securityModel); }

    // Boots or time: right-aligned into four IV bytes.
    bool counter(u1** s, u2* left, u4* value, u1* ivPart, const char* tooLong)
    {
        int32_t n = next(s, left, ASN1_TAG_INTEGER);
        if (n < 0) {
            return false;
        }
        // More than four bytes would make the copy below start in front of ivPart.
        if (n > 4) {
            report(tooLong);
            return false;
        }
        *value = asn1_integerAsU4(*s, static_cast<u2>(n));
        // The bytes 01 2C fill the part as 00 00 01 2C; the zeros in front are those iv_ was set
        // up with.
        utils_copy(*s, ivPart + 4 - n, static_cast<u2>(n));
        *s += n;
        return true;
    }

    bool securityParameters(u1** p, u2* scope)
    {
        int32_t n = next(p, scope, ASN1_TAG_OCTETSTRING);
        if (n < 0) {
            return false;
        }
        u1* s = *p;
        u2 outer = static_cast<u2>(n);
        *p += n;
        // The OCTET STRING wraps a SEQUENCE, whose length then bounds the fields.
        int32_t seq = next(&s, &outer, ASN1_TAG_SEQUENCE);
        if (seq < 0) {
            return false;
        }
        u2 left = static_cast<u2>(seq);

        int32_t engine = next(&s, &left, ASN1_TAG_OCTETSTRING);
        if (engine < 0) {
            return false;
        }
        if (engine == 0) {
            // Discovery: counted into a word that is not kept.
            u4 discoveries = 0;
            pmemDriver_eraseWriteU4(&discoveries, discoveries + 1);
            // Without an engine no user can be looked up, so such a reply passes only with an
            // empty user name, and the flags for authentication and encryption are refused for
            // want of a key.
            info_->engineId = nullptr;
        } else {
            // The caller must preset the engine it expects; a reply that names one is compared
            // with it and does not replace it.
            if (info_->engineId == nullptr) {
                report("SNMP_INVALID_AUTHORITATIVE_ENGINE_ID");
                return false;
            }
            const Oid& preset = info_->engineId->oid;
            if (!utils_compare2(s, static_cast<u2>(engine), preset.data, preset.length)) {
                report("SNMP_ENGINE_ID_MISMATCH");
                return false;
            }
        }
        s += engine;

        if (!counter(&s, &left, &info_->engineBoots, iv_, "SNMP_INVALID_ENGINE_BOOTS") ||
            !counter(&s, &left, &info_->engineTime, iv_ + 4, "SNMP_INVALID_ENGINE_TIME")) {
            return false;
        }

        int32_t name = next(&s, &left, ASN1_TAG_OCTETSTRING);
        if (name < 0) {
            return false;
        }
        if (name == 0) {
            info_->username = nullptr;
        } else {
            if (info_->engineId == nullptr) {
                report("SNMP_INVALID_MESSAGE022");
                return false;
            }
            // Walks the list until both length and bytes of the name agree; null at the end means
            // an unknown user.
            Username* user = info_->engineId->usernameList;
            while (user != nullptr && !utils_compare2(user->oid.data, user->oid.length, s, static_cast<u2>(name))) {
                user = user->next;
            }
            if (user == nullptr) {
                report("SNMP_INVALID_MESSAGE023");
                return false;
            }
            // The user found by the received name replaces the one in info, and its keys are used
            // below.
            info_->username = user;
        }
        s += name;

        int32_t mac = next(&s, &left, ASN1_TAG_OCTETSTRING);
        if (mac < 0) {
            return false;
        }
        // Done before the salt is used or anything is decrypted. s must still point at the
        // parameter inside the message, because authenticate works out its offset from it.
        if (auth() && !authenticate(s, static_cast<u2>(mac))) {
            return false;
        }
        s += mac;

        int32_t salt = next(&s, &left, ASN1_TAG_OCTETSTRING);
        if (salt < 0) {
            return false;
        }
        if (priv()) {
            if (info_->username == nullptr || info_->username->protocolKeys.privKey == nullptr) {
                report("SNMP_INVALID_MESSAGE2");
                return false;
            }
            if (salt != kSaltLength) {
                report("SNMP_INVALID_PRIVACY_PARAMETERS");
                return false;
            }
            // With AES the salt follows boots and time; with DES it overwrites them, and only
            // these first 8 bytes are used.
            utils_copy(s, model257() ? iv_ + 8 : iv_, kSaltLength);
        }
        return true;
    }

    // param must lie inside message_, as the MAC is computed over the whole message around it. A
    // parameter of another length than 12 is refused.
    bool authenticate(u1* param, u2 paramLength)
    {
        if (info_->username == nullptr || info_->username->protocolKeys.authKey == nullptr) {
            report("SNMP_INVALID_MESSAGE");
            return false;
        }
        const u1* key = info_->username->protocolKeys.authKey;
        u1 expected[SHA1_DIGEST_SIZE];
        if (model257()) {
            // The parameter's bytes count as zeros; the message is left as it is.
            bool ok = paramLength == kMacLength;
            if (ok) {
                // Length of the part in front of the parameter, which splits the message into
                // three pieces.
                u4 before = static_cast<u4>(param - message_);
                ModeOMAC_Context omac;
                // The pieces are fed in order: in a message of 150 bytes with the parameter at 60
                // they are 60 bytes, 12 zeros and 78 bytes.
                ok = modeOMAC_init(&omac, algoAES_process, AES_BLOCK_SIZE, key, SNMP_KEY_LENGTH) &&
                     modeOMAC_transform(&omac, message_, before) && modeOMAC_transform(&omac, kZeros, kMacLength) &&
                     modeOMAC_finish(&omac, param + kMacLength, length_ - before - kMacLength) &&
                     modeOMAC_getResult(&omac, expected, kMacLength) &&
                     secureUtils_compare(expected, param, kMacLength);
            }
            if (!ok) {
                report("SNMP_INVALID_MESSAGE_AUTHENTICATION 1");
                return false;
            }
            return true;
        }
        bool ok = paramLength == kMacLength;
        if (ok) {
            u1 received[kMacLength];
            // The HMAC takes the message as one piece, so the received MAC is saved and its place
            // zeroed. It is not put back: the same buffer cannot be authenticated a second time.
            utils_copy(param, received, kMacLength);
            utils_fill(param, kMacLength, 0);
            ok = modeSMAC_compute(key, SNMP_KEY_LENGTH, message_, length_, expected) &&
                 secureUtils_compare(expected, received, kMacLength);
        }
        if (!ok) {
            report("SNMP_INVALID_MESSAGE_AUTHENTICATION  2");
            return false;
        }
        return true;
    }

    bool scopedPdu(u1** p, u2* scope)
    {
        // Without encryption the scoped PDU is read from the message itself; otherwise both
        // variables are moved to the decrypted content.
        u1* c = *p;
        u2 left = *scope;
        if (priv()) {
            int32_t n = next(p, scope, ASN1_TAG_OCTETSTRING);
            if (n < 0) {
                return false;
            }
            const u1 block = model257() ? AES_BLOCK_SIZE : DES_BLOCK_SIZE;
            // The CBC loop steps by whole blocks and would run past the end of a broken one.
            if (n % block != 0) {
                report("SNMP_INVALID_ENCRYPTED_PDU");
                return false;
            }
            // Not null here: securityParameters has refused the message if the privacy flag is set
            // without such a key.
            const u1* key = info_->username->protocolKeys.privKey;
            // Decrypts inside the message buffer, so the pointers left in info lead to plain data
            // there.
            bool ok = model257() ? cbcDecrypt(algoAES_process, key, block, iv_, *p, static_cast<u4>(n))
                                 : cbcDecrypt(algoDES_process, key, block, iv_, *p, static_cast<u4>(n));
            if (!ok) {
                report("SNMP_INVALID_ENCRYPTED_PDU");
                return false;
            }
            c = *p;
            left = static_cast<u2>(n);
        }

        // The length of this SEQUENCE leaves out the padding that encryption added behind it.
        int32_t n = next(&c, &left, ASN1_TAG_SEQUENCE);
        if (n < 0) {
            return false;
        }
        u2 rest = static_cast<u2>(n);
        int32_t contextEngine = next(&c, &rest, ASN1_TAG_OCTETSTRING);
        if (contextEngine < 0) {
            return false;
        }
        c += contextEngine;
        int32_t contextName = next(&c, &rest, ASN1_TAG_OCTETSTRING);
        if (contextName < 0) {
            return false;
        }
        c += contextName;

        // The PDU's tag is its type and not known beforehand, so it is read as it comes instead of
        // being searched for.
        int32_t tag = tlv_readTag(&c, &rest);
        if (tag < 0) {
            return false;
        }
        int32_t pduLength = tlv_readLength(&c, &rest);
        if (pduLength < 0) {
            return false;
        }
        // The announced length must fit in what is left, or the fields below would be read beyond
        // the scoped PDU.
        if (pduLength > rest) {
            report("TLV_MALFORMED");
            return false;
        }
        info_->requestType = static_cast<u1>(tag);
        u2 pdu = static_cast<u2>(pduLength);

        int32_t id = next(&c, &pdu, ASN1_TAG_INTEGER);
        if (id < 0) {
            return false;
        }
        // An Integer32, as the request's: a value above 0x7FFFFFFF is not this request's id
        // even when its low 32 bits are.
        u4 requestId = 0;
        // Up to five bytes are taken, so 00 12 34 56 78 passes; six are refused even when the
        // first ones are zero.
        if (id > 5 || !nonNegativeInteger32(c, static_cast<u2>(id), &requestId)) {
            report("SNMP_INVALID_REQUEST_ID");
            return false;
        }
        // Stored before the comparison, so after a mismatch the caller finds the received id in
        // info.
        info_->requestId = requestId;
        if (info_->requestId != expectedRequestId_) {
            report("SNMP_REQUEST_ID_MISMATCH");
            return false;
        }
        c += id;
        // Both values are skipped without being stored, so a true result does not tell whether the
        // agent reported an error.
        for (int i = 0; i < 2; ++i) {  // error-status, error-index
            int32_t skip = next(&c, &pdu, ASN1_TAG_INTEGER);
            if (skip < 0) {
                return false;
            }
            c += skip;
        }
        int32_t list = next(&c, &pdu, ASN1_TAG_SEQUENCE);
        if (list < 0) {
            return false;
        }
        // Gives the caller the whole content of the list, to walk through further VarBinds.
        info_->varBindSeq = c;
        info_->varBindSeqLength = static_cast<u2>(list);
        return variableBinding(c, static_cast<u2>(list));
    }

    // Only the first VarBind is read: later ones and trailing bytes cannot supply its value.
    bool variableBinding(u1* list, u2 listLength)
    {
        // An empty list is accepted, and the fields are cleared so that the OID and value of the
        // request do not pass for an answer.
        if (listLength == 0) {
            info_->responseOid = nullptr;
            info_->responseValue = nullptr;
            info_->responseOidLength = 0;
            info_->responseValueLength = 0;
            return true;
        }
        u1* v = list;
        u2 left = listLength;
        int32_t tag = tlv_readTag(&v, &left);
        if (tag < 0) {
            return false;
        }
        int32_t n = tlv_readLength(&v, &left);
        if (n < 0) {
            return false;
        }
        if (tag != ASN1_TAG_SEQUENCE || n > left) {
            report("SNMP_INVALID_VARBIND");
            return false;
        }
        u2 bind = static_cast<u2>(n);
        int32_t oid = next(&v, &bind, ASN1_TAG_OID);
        if (oid < 0) {
            return false;
        }
        u1* oidStart = v;
        u2 oidLength = static_cast<u2>(oid);
        v += oid;
        // Takes off a prefix such as the 02 that a SET puts in front: 02 2B 06 becomes 2B 06,
        // while an OID that starts with 2B stays whole.
        if (oidLength > 0 && (oidStart[0] == 0x01 || oidStart[0] == 0x02)) {
            ++oidStart;
            --oidLength;
        }
        info_->responseOid = oidStart;
        info_->responseOidLength = oidLength;
        // The value must be an OCTET STRING; a VarBind without one fails, although responseOid is
        // already set by then.
        int32_t value = next(&v, &bind, ASN1_TAG_OCTETSTRING);
        if (value < 0) {
            return false;
        }
        // Points into the message and is not terminated, so it must be read with its length.
        info_->responseValue = v;
        info_->responseValueLength = static_cast<u2>(value);
        return true;
    }

    // The whole message, needed again for the MAC after the cursor has moved on.
    u1* message_;
    u2 length_;
    SnmpV3_MessageInfo* info_;
    const u1* expectedMsgId_;
    u2 expectedMsgIdLength_;
    u4 expectedRequestId_;
    // Bytes 0 to 3 hold the engine boots, 4 to 7 the time and 8 to 15 the AES salt.
    u1 iv_[16] = {0};
};

}  // namespace

// Needs msgId, requestId and, unless the reply is to a discovery, engineId preset in info. The
// message is changed in place. After a failure info may already hold some received values, so the
// presets must be set again before another try.
bool snmpV3_unpack(u1* message, u2 length, SnmpV3_MessageInfo* info)
{
    if (message == nullptr || info == nullptr) {
        report("snmpV3_unpack: NULL exception");
        return false;
    }
    Unpacker unpacker(message, length, info);
    return unpacker.run();
}

// Keeps the pointer to id, so those bytes must live as long as the engine. Calling it again for an
// engine in use empties its user list.
void snmp_createEngineId(EngineId* engine, u1* id, u2 length)
{
    if (engine == nullptr || id == nullptr) {
        std::fputs("\nsnmp_createEngineId: NULL exception\n", stderr);
        return;
    }
    engine->oid.data = id;
    engine->oid.length = length;
    engine->next = nullptr;
    engine->usernameList = nullptr;
}

// Name and keys are kept by pointer and must outlive the user. A null key leaves the field as it
// was, so a new Username should start zeroed: packing and unpacking test these fields for null.
void snmp_addUsername(Username* user, EngineId* engine, u1* name, u2 length, u1* privKey, u1* authKey)
{
    if (user == nullptr || engine == nullptr || name == nullptr) {
        std::fputs("\nsnmp_addUsername: NULL exception\n", stderr);
        return;
    }
    user->oid.data = name;
    user->oid.length = length;
    if (privKey != nullptr) {
        user->protocolKeys.privKey = privKey;
    }
    if (authKey != nullptr) {
        user->protocolKeys.authKey = authKey;
    }
    user->next = nullptr;
}
