// SNMPv3 packing and unpacking: the wire form, both security families, the reply checks and
// hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "snmp_builder.h"
#include "test_util.h"
#include "tovelink/tovelink.h"

namespace READER_UNITY_ID {

using namespace tovelink_test;

// The records of one exchange, as the card-reader service sets them up.
class Exchange {
public:
    // The records point into this object's own arrays, so they are valid only while the object
    // lives and stays at the same address.
    Exchange()
    {
        snmp_createEngineId(&engine, engineIdBytes, sizeof engineIdBytes);
        snmp_addUsername(&user, &engine, userBytes, sizeof userBytes, privKey, authKey);
        // snmp_addUsername fills the user record but does not link it, so the link is made here.
        // Without it an incoming user name could not be resolved through the engine.
        engine.usernameList = &user;
        request.engineId = &engine;
        request.username = &user;
        request.msgId = msgIdBytes;
        request.msgIdLength = sizeof msgIdBytes;
        request.requestId = 0x01020304;
        request.securityModel = SECURITY_MODEL;
        request.requestType = SNMP_GET_REQUEST;
        request.responseOid = oidBytes;
        request.responseOidLength = sizeof oidBytes;
        request.responseValue = oidBytes;  // any non-null pointer: length 0 gives 04 00
        request.responseValueLength = 0;
        request.responseTag = ASN1_TAG_OCTETSTRING;
    }

    // size is both the room in the buffer and the limit given to the library. A refused request
    // returns 0 and so comes back as an empty vector.
    Bytes pack(u1 flags, u2 size = 756)
    {
        request.protocolFlags = flags;
        Bytes out(size);
        u2 n = snmpV3_pack(&request, out.data(), size);
        out.resize(n);
        return out;
    }

    // A record preset as for a reply to this request.
    SnmpV3_MessageInfo replyInfo()
    {
        SnmpV3_MessageInfo info{};
        info.engineId = &engine;
        info.msgId = msgIdBytes;
        info.msgIdLength = sizeof msgIdBytes;
        info.requestId = request.requestId;
        return info;
    }

    // Unpacks an exact-size copy, so that any read past the end is caught by the sanitizer.
    bool unpack(const Bytes& message, SnmpV3_MessageInfo* info, std::string* err = nullptr, Bytes* after = nullptr)
    {
        // The copy is a member because the pointers that unpacking puts into info refer to these
        // bytes and are read after the return. The next unpack on the same object frees them, so
        // an older info must not be used after that.
        held.reset(new u1[message.size() + 1]);
        if (!message.empty()) std::memcpy(held.get(), message.data(), message.size());
        bool ok = false;
        std::string text = stderrOf([&] { ok = snmpV3_unpack(held.get(), static_cast<u2>(message.size()), info); });
        if (err) *err = text;
        // Unpacking may change the message where it lies, so this shows the buffer as it was left,
        // while the caller's message stays as it was.
        if (after) after->assign(held.get(), held.get() + message.size());
        return ok;
    }

    u1 engineIdBytes[4] = {0x03, 0x01, 0x07, 0x05};
    u1 userBytes[4] = {0x03, 0x01, 0x07, 0x04};
    u1 msgIdBytes[4] = {0x11, 0x22, 0x33, 0x44};
    u1 oidBytes[5] = {0x03, 0x01, 0x07, 0x01, 0x09};
    u1 authKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    u1 privKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EngineId engine{};
    Username user{};
    SnmpV3_MessageInfo request{};
    std::unique_ptr<u1[]> held;
};

const char* const kPlainGet =
    "30510201033011020411223344020202F4040100020201010418301604040301070502010002010004040301070404000400"
    "301F04000400A019020401020304020100020100300B3009060503010701090400";

// This is also the tail of kPlainGet, 33 bytes long. In an encrypted message it is the plain text
// before the zero padding.
const char* const kScopedGet = "301F04000400A019020401020304020100020100300B3009060503010701090400";

// Offsets into a packed model-257 message of the fixed header (msgID of 4 bytes).
struct Layout {
    size_t macAt = 0, saltAt = 0, bodyAt = 0, bodyLength = 0;
};

// Finds the positions by following the lengths, so it works with and without MAC and salt. In the
// authenticated and encrypted GET the global data starts at 5 and is 17 bytes long, the security
// fields start at 28, the MAC is at 48, the salt at 62 and the body content at 72 with 48 bytes.
// It needs one-byte lengths throughout.
Layout locate(const Bytes& m)
{
    // Walk like a decoder: outer, version, global data, security parameters.
    Layout l;
    size_t p = 2;  // outer header (short form in these tests)
    p += 3;
    p += 2 + m[p + 1];                  // global data
    size_t sec = p + 2 + 2;             // 04 L 30 L
    size_t q = sec;
    // Each step adds the two header bytes and the content length, which leaves q at the tag of the
    // authentication parameter. Adding 2 to q then gives its content, even when that is empty.
    for (int i = 0; i < 4; ++i) q += 2 + m[q + 1];  // engine, boots, time, user
    l.macAt = q + 2;
    q += 2 + m[q + 1];
    l.saltAt = q + 2;
    q += 2 + m[q + 1];
    l.bodyAt = q + 2;
    l.bodyLength = m[q + 1];
    return l;
}

TEST(SnmpPack, PlainGetMatchesTheWireFormExactly)
{
    Exchange x;
    Bytes m = x.pack(0);
    EXPECT_EQ(toHex(m), toHex(hex(kPlainGet)));
    EXPECT_EQ(m.size(), 83u);
    // snmpPktLen is a global that repeats the result of the last pack; a refused pack sets it to
    // 0.
    EXPECT_EQ(snmpPktLen, 83);
}

TEST(SnmpPack, AuthenticatedGetCarriesAesCmac96)
{
    Exchange x;
    Bytes m = x.pack(SNMP_AUTH_FLAG);
    // These are the 83 bytes of the plain form plus the 12 bytes of the MAC; all lengths stay in
    // the one-byte form.
    ASSERT_EQ(m.size(), 95u);
    Layout l = locate(m);
    EXPECT_EQ(m[l.macAt - 2], 0x04);
    EXPECT_EQ(m[l.macAt - 1], 0x0C);
    EXPECT_EQ(toHex(m.data() + l.macAt, 12), "83dc8ace6ac25e9020372b79");
    // OpenSSL's AES-CMAC over the message with the parameter zeroed.
    Bytes zeroed = m;
    std::fill(zeroed.begin() + static_cast<long>(l.macAt), zeroed.begin() + static_cast<long>(l.macAt) + 12, 0);
    // Twelve of the sixteen MAC bytes are sent, which are 24 hex digits.
    EXPECT_EQ(toHex(opensslCmacAes(hex("2b7e151628aed2a6abf7158809cf4f3c"), zeroed)).substr(0, 24),
              "83dc8ace6ac25e9020372b79");
}

TEST(SnmpPack, EncryptedGetDecryptsWithOpenSslAndOpens)
{
    Exchange x;
    Bytes m = x.pack(SNMP_AUTH_FLAG | SNMP_PRIV_FLAG);
    ASSERT_GT(m.size(), 0u);
    Layout l = locate(m);
    ASSERT_EQ(m[l.saltAt - 1], 8);
    ASSERT_EQ(l.bodyLength % 16, 0u);
    // Boots and time are both 0 in this request, so the first 8 bytes of the IV stay zero and only
    // the salt has to be filled in.
    Bytes iv(16, 0);
    std::copy(m.data() + l.saltAt, m.data() + l.saltAt + 8, iv.data() + 8);
    Bytes cipher(m.begin() + static_cast<long>(l.bodyAt), m.begin() + static_cast<long>(l.bodyAt + l.bodyLength));
    Bytes plain = opensslCbc("AES-128-CBC", Bytes(x.privKey, x.privKey + 16), iv, cipher, false);
    Bytes expected = hex(kScopedGet);
    // The 33 bytes are padded with zeros to the next multiple of 16: 33 + 15 = 48.
    expected.resize(expected.size() + 15, 0);
    EXPECT_EQ(toHex(plain), toHex(expected));

    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(m, &info, &err)) << err;
    EXPECT_EQ(info.requestType, SNMP_GET_REQUEST);
    // replyInfo leaves username null, so this pointer was found by unpacking, through the user
    // list of the preset engine.
    EXPECT_EQ(info.username, &x.user);
    EXPECT_EQ(info.protocolFlags, 3);
    EXPECT_EQ(info.securityModel, 257u);
    EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), "0301070109");
    EXPECT_EQ(info.responseValueLength, 0);
}

TEST(SnmpPack, PrivacyOnlyGetCarriesNoMacAndAWholeNumberOfBlocks)
{
    Exchange x;
    Bytes m = x.pack(SNMP_PRIV_FLAG);
    Layout l = locate(m);
    // The parameter is still present when there is no MAC, but empty, so macAt - 1 is its length
    // byte and the salt follows directly.
    EXPECT_EQ(m[l.macAt - 1], 0);  // 04 00
    EXPECT_EQ(m[l.saltAt - 1], 8);
    EXPECT_EQ(l.bodyLength % 16, 0u);
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(m, &info, &err)) << err;
    EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), "0301070109");
}

// Flips the lowest bit of one byte at a time, each time in a fresh copy with a fresh record, so
// that no change or earlier result carries over.
TEST(SnmpPack, EveryChangedByteOfAnAuthenticatedMessageIsRefused)
{
    Exchange x;
    Bytes m = x.pack(SNMP_AUTH_FLAG | SNMP_PRIV_FLAG);
    Layout l = locate(m);
    for (size_t i = 0; i < m.size(); ++i) {
        Bytes changed = m;
        changed[i] ^= 0x01;
        SnmpV3_MessageInfo info = x.replyInfo();
        std::string err;
        bool ok = x.unpack(changed, &info, &err);
        if (i == 19) {
            // msgFlags: with the auth bit cleared the message is read unauthenticated, as
            // replies are not required to be authenticated.
            continue;
        }
        EXPECT_FALSE(ok) << "byte " << i;
        // Changes inside the MAC, the salt and the body content leave the structure readable, so
        // they must be caught by the MAC check and give its text. A changed tag, length or header
        // field may already be refused for another reason, so there only the refusal is checked.
        bool covered = (i >= l.macAt && i < l.macAt + 12) || (i >= l.saltAt && i < l.saltAt + 8) || i >= l.bodyAt;
        if (covered) {
            EXPECT_NE(err.find("SNMP_INVALID_MESSAGE_AUTHENTICATION 1"), std::string::npos) << "byte " << i;
        }
    }
}

TEST(SnmpPack, TwoPacksInOneSecondUseDifferentSaltsAndBothOpen)
{
    Exchange x;
    Bytes a, b;
    // The salts must differ even when the clock has not moved on, so the pair counts only if both
    // packs fell into the same second. If the second changed in between, the pair is made again,
    // up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t before = std::time(nullptr);
        a = x.pack(SNMP_PRIV_FLAG);
        b = x.pack(SNMP_PRIV_FLAG);
        if (std::time(nullptr) == before) break;
    }
    Layout l = locate(a);
    EXPECT_NE(toHex(a.data() + l.saltAt, 8), toHex(b.data() + l.saltAt, 8));
    // Different salts mean different IVs, and each message must open with the salt it carries
    // itself.
    for (const Bytes* m : {&a, &b}) {
        SnmpV3_MessageInfo info = x.replyInfo();
        std::string err;
        EXPECT_TRUE(x.unpack(*m, &info, &err)) << err;
    }
}

TEST(SnmpPack, SetCarriesThePrefixedOidAndUnpacksToTheGivenBytes)
{
    Exchange x;
    u1 value[] = {0x01, 0x02, 0x03};
    x.request.requestType = SNMP_SET_REQUEST;
    x.request.responseValue = value;
    x.request.responseValueLength = 3;
    Bytes m = x.pack(SNMP_AUTH_FLAG | SNMP_PRIV_FLAG);
    // The encrypted form hides the fields, so the same request is packed again without flags to
    // look at its bytes.
    Bytes plainSet = x.pack(0);
    std::string s = toHex(plainSet);
    // In a SET the OID goes out with a byte 02 in front, six bytes instead of five, and the value
    // follows as 04 03. Unpacking drops that byte again, so the OID below has five bytes.
    EXPECT_NE(s.find("0606020301070109" "0403010203"), std::string::npos) << s;

    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(m, &info, &err)) << err;
    EXPECT_EQ(info.requestType, SNMP_SET_REQUEST);
    EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), "0301070109");
    EXPECT_EQ(toHex(info.responseValue, info.responseValueLength), "010203");
}

TEST(SnmpPack, ValueForms)
{
    Exchange x;
    // The library's own usmStatsUnknownEngineIDs object gets Counter32 zero.
    x.request.responseOid = OID_usmStatsUnknownEngineIDs;
    x.request.responseOidLength = sizeof OID_usmStatsUnknownEngineIDs;
    // The value in the record is an empty octet string here, yet 41 01 00 goes out: the choice
    // depends on the OID pointer and not on the value fields.
    std::string own = toHex(x.pack(0));
    EXPECT_NE(own.find("060a2b060106030f010104004101" "00"), std::string::npos) << own;
    // An equal copy is just an OID: its value is what the record gives.
    u1 copy[10];
    // Only the address changes, as the length of 10 stays set from above. The same bytes at
    // another address give 04 00, so the library compares the pointer and not the content.
    std::memcpy(copy, OID_usmStatsUnknownEngineIDs, 10);
    x.request.responseOid = copy;
    std::string equal = toHex(x.pack(0));
    EXPECT_NE(equal.find("060a2b060106030f010104000400"), std::string::npos) << equal;
    // No value: NULL.
    x.request.responseValue = nullptr;
    // A null value pointer gives 05 00, while a non-null pointer with length 0 gave 04 00 just
    // before.
    std::string null = toHex(x.pack(0));
    EXPECT_NE(null.find("060a2b060106030f010104000500"), std::string::npos) << null;
}

TEST(SnmpPack, NumbersAreNeverNegativeIntegers)
{
    Exchange x;
    // The two bytes 80 00 alone would read as a negative INTEGER, so a zero byte goes in front and
    // the length becomes 3.
    x.request.securityModel = 0x8000;
    Bytes m = x.pack(0);
    std::string s = toHex(m);
    EXPECT_NE(s.find("040100" "0203008000"), std::string::npos) << s;  // flags, then the model
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(m, &info, &err)) << err;
    EXPECT_EQ(info.securityModel, 0x8000u);
}

// The request-id is an Integer32: the largest goes out in its four-byte BER form; anything above
// would need a fifth content byte, outside the request-id's range, and is refused unwritten.
TEST(SnmpPack, RequestIdIsAnInteger32)
{
    Exchange x;
    // This is the upper edge: the top bit is clear, so four content bytes are enough and no zero
    // byte is needed in front.
    x.request.requestId = 0x7FFFFFFFu;
    Bytes m = x.pack(0);
    std::string s = toHex(m);
    EXPECT_NE(s.find("02047fffffff" "020100" "020100"), std::string::npos) << s;  // then error-status, error-index
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(m, &info, &err)) << err;
    EXPECT_EQ(info.requestId, 0x7FFFFFFFu);

    for (u4 id : {0x80000000u, 0x80001234u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        // The refusal must not depend on the security flags, so it is tried on the plain path and
        // on the one with encryption and MAC.
        for (u1 flags : {u1{0}, u1{SNMP_AUTH_FLAG | SNMP_PRIV_FLAG}}) {
            Exchange y;
            y.request.requestId = id;
            y.request.protocolFlags = flags;
            std::unique_ptr<u1[]> out(new u1[756]);
            // The fill pattern shows any write into the buffer, and n starts at 1 so that the 0
            // checked below can only come from the call.
            std::memset(out.get(), 0xEE, 756);
            u2 n = 1;
            err = stderrOf([&] { n = snmpV3_pack(&y.request, out.get(), 756); });
            EXPECT_EQ(n, 0);
            EXPECT_EQ(snmpPktLen, 0);
            EXPECT_NE(err.find("snmpV3_pack: request-id outside Integer32"), std::string::npos) << err;
            EXPECT_TRUE(std::all_of(out.get(), out.get() + 756, [](u1 b) { return b == 0xEE; }));
        }
    }
}

TEST(SnmpPack, OtherModelsUseHmacSha1AndTwoKeyTripleDes)
{
    Exchange x;
    // Any model but 257 would do to reach the second family; 3 fits into one byte, which makes the
    // global data one byte shorter than with 02 02 01 01.
    x.request.securityModel = 3;
    Bytes m = x.pack(SNMP_AUTH_FLAG | SNMP_PRIV_FLAG);
    Layout l = locate(m);
    // The model as 02 01 03.
    EXPECT_NE(toHex(m).find("040103020103"), std::string::npos);
    // HMAC-SHA1-96 over the message with the parameter zeroed (OpenSSL).
    Bytes zeroed = m;
    std::fill(zeroed.begin() + static_cast<long>(l.macAt), zeroed.begin() + static_cast<long>(l.macAt) + 12, 0);
    EXPECT_EQ(toHex(m.data() + l.macAt, 12),
              toHex(opensslHmacSha1(Bytes(x.authKey, x.authKey + 16), zeroed)).substr(0, 24));
    // Two-key triple-DES CBC with the salt as IV, zero padding to 8 (OpenSSL).
    ASSERT_EQ(l.bodyLength % 8, 0u);
    Bytes salt(m.begin() + static_cast<long>(l.saltAt), m.begin() + static_cast<long>(l.saltAt) + 8);
    Bytes cipher(m.begin() + static_cast<long>(l.bodyAt), m.begin() + static_cast<long>(l.bodyAt + l.bodyLength));
    Bytes plain = opensslCbc("DES-EDE-CBC", Bytes(x.privKey, x.privKey + 16), salt, cipher, false);
    Bytes expected = hex(kScopedGet);
    // Rounds up to whole 8-byte blocks: (33 + 7) / 8 * 8 = 40, so seven zero bytes follow the
    // scoped PDU.
    expected.resize((expected.size() + 7) / 8 * 8, 0);
    EXPECT_EQ(toHex(plain), toHex(expected));
    // And the library opens what it packed; the HMAC parameter is zeroed in place.
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    Bytes after;
    ASSERT_TRUE(x.unpack(m, &info, &err, &after)) << err;
    // The received MAC is gone from the buffer after unpacking, so the same buffer cannot be
    // unpacked a second time. m itself still has it, because unpack works on a copy.
    EXPECT_EQ(toHex(after.data() + l.macAt, 12), std::string(24, '0'));
    EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), "0301070109");
}

TEST(SnmpPack, LimitsRefuseWithZeroAndLeaveTheBufferAlone)
{
    // The request only points to its bytes, so a case that needs a long field stores it in keep,
    // which lives until the pack call is done. The functions capture nothing, so they fit into a
    // plain function pointer.
    struct Case {
        const char* name;
        void (*change)(Exchange&, Bytes& keep);
        u2 size;
    };
    const Case cases[] = {
        {"no OID", [](Exchange& x, Bytes&) { x.request.responseOid = nullptr; }, 756},
        {"PDU over 2 KB",
         [](Exchange& x, Bytes& keep) {
             // With its 4 header bytes and the 7 bytes of the OID the value already takes 2051
             // bytes, more than 2048. The size of 0xFFFF makes sure that the buffer is not what
             // refuses it.
             keep.assign(2040, 0x33);
             x.request.responseValue = keep.data();
             x.request.responseValueLength = static_cast<u2>(keep.size());
         },
         0xFFFF},
        {"security parameters over 96",
         [](Exchange& x, Bytes& keep) {
             // With both flags set the fields need 72 for the engine id, 3 + 3 + 6 for boots, time
             // and user, 14 for the MAC and 10 for the salt, which is 108 in all and above 96.
             keep.assign(70, 0x44);
             x.engine.oid.data = keep.data();
             x.engine.oid.length = 70;
         },
         756},
        {"global data over 120",
         [](Exchange& x, Bytes& keep) {
             // The msgID element takes 112 bytes, and maximum size, flags and model add 4 + 3 + 4,
             // which makes 123 and is above 120.
             keep.assign(110, 0x11);
             x.request.msgId = keep.data();
             x.request.msgIdLength = 110;
         },
         756},
        {"message larger than size", [](Exchange&, Bytes&) {}, 82},
        {"no user for the privacy flag", [](Exchange& x, Bytes&) { x.request.username = nullptr; }, 756},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        Bytes keep;
        c.change(x, keep);
        x.request.protocolFlags = SNMP_AUTH_FLAG | SNMP_PRIV_FLAG;
        // The plain form is 83 bytes long, so a size of 82 is too small by exactly one byte. With
        // the flags left on, the message would be 120 bytes long and the edge would not be tested.
        if (std::string(c.name) == "message larger than size") x.request.protocolFlags = 0;
        // An exact-size buffer: a write past it is caught by the sanitizer.
        std::unique_ptr<u1[]> out(new u1[c.size]);
        std::memset(out.get(), 0xEE, c.size);
        u2 n = 1;
        std::string err = stderrOf([&] { n = snmpV3_pack(&x.request, out.get(), c.size); });
        EXPECT_EQ(n, 0);
        EXPECT_EQ(snmpPktLen, 0);
        EXPECT_NE(err.find("snmpV3_pack"), std::string::npos);
        // Every byte must still hold the pattern: a refusal must not leave a half-written message
        // behind, whichever step finds the limit.
        EXPECT_TRUE(std::all_of(out.get(), out.get() + c.size, [](u1 b) { return b == 0xEE; }));
    }
    // The largest value that fits still packs, and the message of exactly size bytes too.
    Exchange x;
    // This is the other side of the case with 82: a buffer filled to its last byte is accepted.
    EXPECT_EQ(x.pack(0, 83).size(), 83u);
}

// --- Replies written by a peer ----------------------------------------------------------------

TEST(SnmpUnpack, OpensAnEncryptedAuthenticatedResponseFromAPeer)
{
    Exchange x;
    PeerMessage peer;
    peer.flags = 3;
    // Boots of four bytes and time of two check both the numbers and the IV, in which each value
    // is right-aligned in its four bytes. If the library placed them differently, the first block
    // would decrypt to something else.
    peer.boots = hex("01020304");
    peer.time = hex("0a0b");
    peer.privKey = Bytes(x.privKey, x.privKey + 16);
    Bytes m = peer.build();
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(m, &info, &err)) << err;
    EXPECT_EQ(info.requestType, SNMP_RESPONSE);
    EXPECT_EQ(info.engineBoots, 0x01020304u);
    EXPECT_EQ(info.engineTime, 0x0a0bu);
    EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), "0301070109");
    EXPECT_EQ(toHex(info.responseValue, info.responseValueLength), "cafe");
    ASSERT_NE(info.varBindSeq, nullptr);
    // The VarBindList content is one whole VarBind with its header: 2 + 7 for the OID + 4 for the
    // value = 13.
    EXPECT_EQ(info.varBindSeqLength, 13);
}

TEST(SnmpUnpack, FailureTable)
{
    struct Case {
        const char* text;
        void (*change)(PeerMessage&, SnmpV3_MessageInfo&);
    };
    // Each case spoils one thing in a message that is otherwise accepted, or in the preset record,
    // and names the text that must appear. Some names are the beginning of others, so a text such
    // as SNMP_INVALID_MESSAGE has its space and line end included to tell it from
    // SNMP_INVALID_MESSAGE2.
    const Case cases[] = {
        {"SNMP_INVALID_MESSAGE_VERSION", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.version = {1}; }},
        {"SNMP_INVALID_AUTHORITATIVE_ENGINE_ID", [](PeerMessage&, SnmpV3_MessageInfo& i) { i.engineId = nullptr; }},
        {"SNMP_INVALID_MESSAGE022", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.engine = {}; }},
        {"SNMP_INVALID_MESSAGE023", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.user = hex("0301070400"); }},
        {"SNMP_INVALID_MESSAGE \n",
         [](PeerMessage& p, SnmpV3_MessageInfo&) {
             // Without a user there is no key to check the MAC with, so the message must be
             // refused and not read as unauthenticated.
             p.flags = 1;
             p.user = {};
         }},
        {"SNMP_INVALID_MESSAGE_AUTHENTICATION 1",
         [](PeerMessage& p, SnmpV3_MessageInfo&) {
             // The peer signs with another key and the message is otherwise correct, so only the
             // comparison of the MACs can refuse it.
             p.flags = 1;
             p.authKey[0] ^= 1;
         }},
        {"SNMP_INVALID_MESSAGE_AUTHENTICATION  2",
         [](PeerMessage& p, SnmpV3_MessageInfo&) {
             p.flags = 1;
             p.model = {3};
             p.authKey[0] ^= 1;
         }},
        {"SNMP_INVALID_MESSAGE2",
         [](PeerMessage& p, SnmpV3_MessageInfo&) {
             p.flags = 2;
             p.user = {};
         }},
        {"\n TLV_MALFORMED \n", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.pduLengthOverride = 0x40; }},
        // Reply checks.
        {"SNMP_MSG_ID_MISMATCH", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.msgId = hex("11223345"); }},
        {"SNMP_ENGINE_ID_MISMATCH", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.engine = hex("03010706"); }},
        {"SNMP_REQUEST_ID_MISMATCH", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.requestId = hex("01020305"); }},
        // Limits of the received form.
        {"SNMP_INVALID_ENGINE_BOOTS", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.boots = hex("0001020304"); }},
        {"SNMP_INVALID_ENGINE_TIME", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.time = hex("0001020304"); }},
        {"SNMP_INVALID_PRIVACY_PARAMETERS",
         [](PeerMessage& p, SnmpV3_MessageInfo&) {
             // The salt must be exactly 8 bytes long; this one has 7.
             p.flags = 2;
             p.salt = hex("01020304050607");
         }},
        // Reader texts.
        {"tlv_search():TLV_MALFORMED 2", [](PeerMessage& p, SnmpV3_MessageInfo&) { p.msgId = hex("81223344"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Exchange x;
        PeerMessage peer;
        peer.privKey = Bytes(x.privKey, x.privKey + 16);
        SnmpV3_MessageInfo info = x.replyInfo();
        c.change(peer, info);
        // Where a case changes the msgID for another reason, the preset follows it, so that a
        // mismatch cannot be the cause of the failure. The pointer refers to peer, which lives
        // until the end of this pass.
        if (peer.msgId != hex("11223344") && std::string(c.text) != "SNMP_MSG_ID_MISMATCH") {
            info.msgId = peer.msgId.data();
            info.msgIdLength = static_cast<u2>(peer.msgId.size());
        }
        std::string err;
        EXPECT_FALSE(x.unpack(peer.build(), &info, &err));
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}

// A reply's request-id is an Integer32 as the request's is: a positive value above 0x7FFFFFFF
// is refused even when its low 32 bits are the preset id.
TEST(SnmpUnpack, RequestIdOutsideInteger32IsRefused)
{
    struct Case {
        const char* content;
        u4 preset;
        bool ok;
    };
    // In most of the refused cases the preset equals the low 32 bits of the content, so a reader
    // that dropped the upper bytes would accept them. For example 01 00 00 00 00 is 2^32, whose
    // low 32 bits are 0, the preset.
    const Case cases[] = {
        {"7FFFFFFF", 0x7FFFFFFFu, true},
        {"01020304", 0x01020304u, true},
        {"0001020304", 0x01020304u, true},  // a leading zero byte: the same value
        {"00", 0u, true},
        {"0080001234", 0x80001234u, false},
        {"00FFFFFFFF", 0xFFFFFFFFu, false},
        {"0080000000", 0x80000000u, false},
        {"0100000000", 0u, false},          // 2^32: more than 32 bits
        {"000000000001", 1u, false},        // six content bytes
        {"FFFFFFFF", 0xFFFFFFFFu, false},   // negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        Exchange x;
        PeerMessage peer;
        peer.requestId = hex(c.content);
        SnmpV3_MessageInfo info = x.replyInfo();
        info.requestId = c.preset;
        std::string err;
        EXPECT_EQ(x.unpack(peer.build(), &info, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(info.requestId, c.preset);
        } else {
            // A negative number is already refused by the general element search, so its text
            // differs from that of a positive number out of range. Of the refused contents only
            // the negative one starts with F.
            EXPECT_NE(err.find(c.content[0] == 'F' ? "TLV_MALFORMED" : "SNMP_INVALID_REQUEST_ID"), std::string::npos)
                << err;
        }
    }
}

// Every INTEGER of a reply has at least one content octet (X.690 8.3.1): 02 00 is refused
// wherever it stands, also where it would read as the preset 0 (a msgID against ours of four
// zero bytes, a request-id against a preset 0).
TEST(SnmpUnpack, AnIntegerWithoutContentOctetsIsRefused)
{
    struct Case {
        const char* integer;
        void (*change)(PeerMessage&);
    };
    const Case cases[] = {
        {"msgVersion", [](PeerMessage& p) { p.version = {}; }},
        {"msgID", [](PeerMessage& p) { p.msgId = {}; }},
        {"msgMaxSize", [](PeerMessage& p) { p.maxSize = {}; }},
        {"msgSecurityModel", [](PeerMessage& p) { p.model = {}; }},
        {"msgAuthoritativeEngineBoots", [](PeerMessage& p) { p.boots = {}; }},
        {"msgAuthoritativeEngineTime", [](PeerMessage& p) { p.time = {}; }},
        {"request-id", [](PeerMessage& p) { p.requestId = {}; }},
        {"error-status", [](PeerMessage& p) { p.errorStatus = {}; }},
        {"error-index", [](PeerMessage& p) { p.errorIndex = {}; }},
    };
    Bytes zeros = hex("00000000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.integer);
        Exchange x;
        PeerMessage peer;
        // All presets are 0 and the peer's numbers agree with them before the case empties one
        // field. An empty INTEGER read as 0 would therefore match, and only the missing content
        // can be the reason for the refusal.
        peer.msgId = zeros;
        peer.requestId = hex("00");
        c.change(peer);
        SnmpV3_MessageInfo info = x.replyInfo();
        info.msgId = zeros.data();
        info.msgIdLength = static_cast<u2>(zeros.size());
        info.requestId = 0;
        std::string err;
        EXPECT_FALSE(x.unpack(peer.build(), &info, &err));
        EXPECT_NE(err.find("tlv_search():TLV_MALFORMED 3"), std::string::npos) << err;
    }
    // The same reply with every INTEGER of one octet is taken.
    Exchange x;
    // Shows that zero values as such are fine; without this pass the failures above could come
    // from the presets.
    PeerMessage peer;
    peer.msgId = zeros;
    peer.requestId = hex("00");
    SnmpV3_MessageInfo info = x.replyInfo();
    info.msgId = zeros.data();
    info.msgIdLength = static_cast<u2>(zeros.size());
    info.requestId = 0;
    std::string err;
    EXPECT_TRUE(x.unpack(peer.build(), &info, &err)) << err;
}

// The version and the security model are numbers read whole, and msgFlags is one octet: 03 00
// is 768, not version 3. Leading zero bytes are taken, as net-snmp's agent and pyasn1 take
// them; a negative INTEGER is refused by the search.
TEST(SnmpUnpack, HeaderNumbersAreReadWhole)
{
    enum Field { kVersion, kModel, kFlags };
    struct Case {
        Field field;
        const char* content;
        const char* text;  // null: taken
    };
    // The refused numbers contain the right value in part: 01 03 ends in 3 but is 259, and 01 00
    // 00 00 03 has 3 in its low 32 bits but is 2^32 + 3. A reader that looks at one byte or cuts
    // off the upper ones would take them.
    const Case cases[] = {
        {kVersion, "03", nullptr},
        {kVersion, "0003", nullptr},
        {kVersion, "000000000000000003", nullptr},
        {kVersion, "0300", "SNMP_INVALID_MESSAGE_VERSION"},
        {kVersion, "0300000000", "SNMP_INVALID_MESSAGE_VERSION"},
        {kVersion, "0103", "SNMP_INVALID_MESSAGE_VERSION"},
        {kVersion, "0100000003", "SNMP_INVALID_MESSAGE_VERSION"},
        {kVersion, "83", "tlv_search():TLV_MALFORMED 2"},
        {kModel, "0101", nullptr},
        {kModel, "00000101", nullptr},
        {kModel, "0100000101", "SNMP_INVALID_SECURITY_MODEL"},
        {kModel, "0100000000", "SNMP_INVALID_SECURITY_MODEL"},
        {kModel, "0080000101", "SNMP_INVALID_SECURITY_MODEL"},
        {kFlags, "00", nullptr},
        {kFlags, "0000", "SNMP_INVALID_MESSAGE_FLAGS"},
        {kFlags, "0403", "SNMP_INVALID_MESSAGE_FLAGS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field == kVersion ? "version " : c.field == kModel ? "model " : "flags ") +
                     c.content);
        Exchange x;
        PeerMessage peer;
        (c.field == kVersion ? peer.version : c.field == kModel ? peer.model : peer.flagsOctets) = hex(c.content);
        // The flags stay 0 unless the case replaces them, so no cryptography runs and the longer
        // forms of the model do not lead the peer to choose other algorithms.
        SnmpV3_MessageInfo info = x.replyInfo();
        std::string err;
        const bool ok = x.unpack(peer.build(), &info, &err);
        if (c.text == nullptr) {
            EXPECT_TRUE(ok) << err;
            // The accepted forms 01 01 and 00 00 01 01 must both come out as the number 257.
            EXPECT_EQ(info.securityModel, 257u);
            EXPECT_EQ(toHex(info.responseValue, info.responseValueLength), "cafe");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
    }
}

// msgID goes out as the caller's bytes, and a reply matches it when it carries the same
// number in any form, as an agent that reads msgID as a number writes it back shortest.
TEST(SnmpUnpack, MsgIdIsComparedByValue)
{
    struct Case {
        const char* preset;
        const char* reply;
        bool ok;
    };
    // Leading zero bytes do not count, so 00 00 30 39 and 30 39 are the same number, but 30 39 00
    // and 30 are not. The sign does count: FF is -1, while 00 FF is 255.
    const Case cases[] = {
        {"00003039", "3039", true},
        {"3039", "00003039", true},
        {"00003039", "003039", true},
        {"11223344", "11223344", true},
        {"00", "00", true},
        {"00003039", "303A", false},
        {"00003039", "303900", false},
        {"3039", "30", false},
        {"80003039", "0080003039", false},  // a negative preset is not the positive reply
        {"FF", "00FF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " / " + c.reply);
        Exchange x;
        PeerMessage peer;
        peer.msgId = hex(c.reply);
        Bytes preset = hex(c.preset);
        SnmpV3_MessageInfo info = x.replyInfo();
        info.msgId = preset.data();
        info.msgIdLength = static_cast<u2>(preset.size());
        std::string err;
        const Bytes m = peer.build();
        EXPECT_EQ(x.unpack(m, &info, &err), c.ok) << err;
        if (c.ok) {
            // The record points at the reply's own msgID bytes.
            EXPECT_EQ(toHex(info.msgId, info.msgIdLength), toHex(peer.msgId));
        } else {
            EXPECT_NE(err.find("SNMP_MSG_ID_MISMATCH"), std::string::npos) << err;
        }
    }
    // The request keeps the caller's four bytes.
    Exchange x;
    u1 id[4] = {0x00, 0x00, 0x30, 0x39};
    x.request.msgId = id;
    // The global data is still 17 bytes long and the msgID has its four bytes, so the leading
    // zeros were not removed.
    EXPECT_NE(toHex(x.pack(0)).find("30110204000030390202"), std::string::npos);
}

TEST(SnmpUnpack, EncryptedPduOfPartialBlocksIsRefused)
{
    Exchange x;
    PeerMessage peer;
    // Encryption without a MAC is needed here, because otherwise the MAC check would refuse the
    // shortened message first.
    peer.flags = 2;
    peer.privKey = Bytes(x.privKey, x.privKey + 16);
    Bytes m = peer.build();
    // Cut the last byte of the encrypted PDU and mend the lengths (all one-byte forms here).
    Layout l = locate(m);
    m.pop_back();
    // The 48 bytes of cipher text become 47, and both the body length and the outer length go down
    // by one. The structure stays consistent, so only the check for whole blocks can refuse the
    // message.
    m[l.bodyAt - 1] = static_cast<u1>(m[l.bodyAt - 1] - 1);
    m[1] = static_cast<u1>(m[1] - 1);
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    EXPECT_FALSE(x.unpack(m, &info, &err));
    EXPECT_NE(err.find("SNMP_INVALID_ENCRYPTED_PDU"), std::string::npos) << err;
}

TEST(SnmpUnpack, DiscoveryReplyWithEmptyEngineIdAndNoUser)
{
    Exchange x;
    PeerMessage peer;
    // An empty engine id is accepted only because the user is empty as well; with a user name the
    // same message fails in the table above. The preset engine does not count as a mismatch, and
    // success sets it to null.
    peer.engine = {};
    peer.user = {};
    SnmpV3_MessageInfo info = x.replyInfo();
    std::string err;
    ASSERT_TRUE(x.unpack(peer.build(), &info, &err)) << err;
    EXPECT_EQ(info.engineId, nullptr);
    EXPECT_EQ(info.username, nullptr);
}

TEST(SnmpUnpack, ValueComesOnlyFromTheFirstVarBind)
{
    const Bytes oid = tlv(0x06, hex("2B0601020101"));
    struct Case {
        const char* name;
        Bytes varBinds;
        Bytes trailer;
        bool ok;
        const char* oidHex;
        const char* valueHex;
    };
    // The value must be an octet string inside the first VarBind. Elements of other types are
    // passed over, so an INTEGER before an octet string does no harm, but the search must not run
    // on into the next VarBind or past the PDU. An empty list is a success without OID and value.
    const Case cases[] = {
        {"OID starting 2B is whole", cat({tlv(0x30, cat({oid, tlv(0x04, hex("41"))}))}), {}, true, "2b0601020101", "41"},
        {"leading 01 is skipped", cat({tlv(0x30, cat({tlv(0x06, hex("01030107")), tlv(0x04, {})}))}), {}, true,
         "030107", ""},
        {"INTEGER value fails", cat({tlv(0x30, cat({oid, tlv(0x02, hex("05"))}))}), {}, false, nullptr, nullptr},
        {"INTEGER then OCTET STRING in the same VarBind",
         cat({tlv(0x30, cat({oid, tlv(0x02, hex("05")), tlv(0x04, hex("77"))}))}), {}, true, "2b0601020101", "77"},
        {"second VarBind cannot supply the value",
         cat({tlv(0x30, cat({oid, tlv(0x02, hex("05"))})), tlv(0x30, cat({oid, tlv(0x04, hex("99"))}))}), {}, false,
         nullptr, nullptr},
        {"trailing bytes cannot supply the value", cat({tlv(0x30, cat({oid, tlv(0x41, hex("05"))}))}),
         tlv(0x04, hex("99")), false, nullptr, nullptr},
        {"first element not a VarBind", cat({tlv(0x04, hex("99"))}), {}, false, nullptr, nullptr},
        {"empty list", {}, {}, true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        PeerMessage peer;
        peer.varBinds = c.varBinds;
        peer.scopedTrailer = c.trailer;
        SnmpV3_MessageInfo info = x.replyInfo();
        std::string err;
        bool ok = x.unpack(peer.build(), &info, &err);
        EXPECT_EQ(ok, c.ok) << err;
        if (ok && c.oidHex) {
            EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), c.oidHex);
            EXPECT_EQ(toHex(info.responseValue, info.responseValueLength), c.valueHex);
        }
        // The caller can tell an empty list from a read value only by these null pointers and zero
        // lengths, since the call returns true in both cases.
        if (ok && !c.oidHex) {
            EXPECT_EQ(info.responseOid, nullptr);
            EXPECT_EQ(info.responseValue, nullptr);
            EXPECT_EQ(info.responseOidLength, 0);
            EXPECT_EQ(info.varBindSeqLength, 0);
        }
    }
}

TEST(SnmpUnpack, EveryPrefixAndEverySingleByteChangeFailsCleanly)
{
    Exchange x;
    Bytes messages[] = {x.pack(0), x.pack(SNMP_AUTH_FLAG | SNMP_PRIV_FLAG), x.pack(SNMP_PRIV_FLAG)};
    x.request.securityModel = 3;
    Bytes model3 = x.pack(SNMP_AUTH_FLAG | SNMP_PRIV_FLAG);
    // These values hit the edges of tags and lengths: the largest short length 7F, the indefinite
    // form 80, the long forms 81 and 82, and the tags for a sequence and an octet string.
    const u1 changes[] = {0x00, 0xFF, 0x80, 0x7F, 0x81, 0x82, 0x30, 0x04};
    for (const Bytes& m : {messages[0], messages[1], messages[2], model3}) {
        for (size_t k = 0; k < m.size(); ++k) {
            SnmpV3_MessageInfo info = x.replyInfo();
            // A message cut short must always fail, since the outer length then asks for more
            // bytes than there are.
            EXPECT_FALSE(x.unpack(Bytes(m.begin(), m.begin() + static_cast<long>(k)), &info)) << "prefix " << k;
        }
        for (size_t i = 0; i < m.size(); ++i) {
            for (u1 v : changes) {
                Bytes changed = m;
                changed[i] = v;
                SnmpV3_MessageInfo info = x.replyInfo();
                x.unpack(changed, &info);  // may pass where no check covers the byte; must not crash
            }
        }
    }
}

TEST(SnmpUnpack, HostileLengthsAndRandomBytesFailCleanly)
{
    Exchange x;
    const char* const inputs[] = {
        "", "30", "3080", "30820000", "30ff", "3084ffffffff", "308201", "3003020103", "30050201030000",
        "300702010330020400", "3009020103300402010202",
    };
    for (const char* in : inputs) {
        SnmpV3_MessageInfo info = x.replyInfo();
        EXPECT_FALSE(x.unpack(hex(in), &info)) << in;
    }
    // The fixed seed gives the same 2000 inputs in every run, so a failure can be repeated.
    std::mt19937 rng(77);
    // This form has no MAC, so changed messages are not stopped by a MAC check and can get as far
    // as decryption and the reading of the PDU.
    Bytes base = x.pack(SNMP_PRIV_FLAG);
    for (int i = 0; i < 2000; ++i) {
        Bytes m = base;
        for (int j = 0; j < 4; ++j) {
            m[rng() % m.size()] = static_cast<u1>(rng());
        }
        // Keeps between 0 and all of the bytes. The result of unpacking is not checked, because a
        // change may happen to leave a valid message; what counts is that no read goes wrong.
        m.resize(rng() % (m.size() + 1));
        SnmpV3_MessageInfo info = x.replyInfo();
        x.unpack(m, &info);
    }
}

TEST(SnmpRecords, CreateEngineAndAddUser)
{
    EngineId engine;
    // The link is set to a wrong value first, so the null checked below must come from the call
    // and not from the record's initial state.
    engine.next = &engine;
    u1 id[] = {1, 2};
    snmp_createEngineId(&engine, id, 2);
    EXPECT_EQ(engine.oid.data, id);
    EXPECT_EQ(engine.oid.length, 2);
    EXPECT_EQ(engine.next, nullptr);
    EXPECT_EQ(engine.usernameList, nullptr);

    Username user;
    u1 name[] = {7}, auth[16] = {1}, priv[16] = {2};
    user.next = &user;
    user.protocolKeys.authKey = auth;
    user.protocolKeys.privKey = nullptr;
    // The privacy key comes before the authentication key in the arguments. Here only the privacy
    // key is given, so that one is replaced and the other keeps its pointer.
    snmp_addUsername(&user, &engine, name, 1, priv, nullptr);
    EXPECT_EQ(user.protocolKeys.authKey, auth);  // a null key leaves the field
    EXPECT_EQ(user.protocolKeys.privKey, priv);
    EXPECT_EQ(user.next, nullptr);
    EXPECT_EQ(engine.usernameList, nullptr);  // the caller links it

    EXPECT_EQ(stderrOf([&] { snmp_createEngineId(nullptr, id, 2); }), "\nsnmp_createEngineId: NULL exception\n");
    EXPECT_EQ(stderrOf([&] { snmp_createEngineId(&engine, nullptr, 2); }), "\nsnmp_createEngineId: NULL exception\n");
    // The refused calls must not have touched the record: the engine id is still the one from the
    // first call.
    EXPECT_EQ(engine.oid.data, id);
    EXPECT_EQ(stderrOf([&] { snmp_addUsername(&user, nullptr, name, 1, priv, auth); }),
              "\nsnmp_addUsername: NULL exception\n");
    EXPECT_EQ(stderrOf([&] { snmp_addUsername(&user, &engine, nullptr, 1, priv, auth); }),
              "\nsnmp_addUsername: NULL exception\n");
    // The same holds for the user after both refused calls. The record stores the caller's pointer
    // and not a copy, so the name must live as long as the record is used.
    EXPECT_EQ(user.oid.data, name);
}

}  // namespace READER_UNITY_ID
