// The packed layout read by standard decoders (tshark, pyasn1) and a live exchange with the
// net-snmp agent over UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "test_util.h"
#include "testsupport/broker.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "tovelink/tovelink.h"

namespace READER_UNITY_ID {

using namespace tovelink_test;

// Hands the string to the shell and returns what it prints. The appended 2>&1 binds to the last
// command in the string, so a single tool's error messages land in the returned text and show up
// in a failed expectation. If the shell can't be started, the result is empty.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    // fread may return fewer bytes than asked for; only 0, at end of output or on an error, ends
    // the loop. Appending by length also keeps zero bytes.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    // Waits for the child to end. Its exit status is dropped, so callers judge success by the text
    // alone.
    pclose(p);
    return out;
}

bool haveTool(const char* name)
{
    // The path that command -v prints is discarded, so the only "yes" that can be found is the one
    // echoed after a successful lookup.
    return run(std::string("command -v ") + name + " >/dev/null && echo yes").find("yes") != std::string::npos;
}

const char* python()
{
    const char* p = std::getenv("READER_PYTHON");
    // An unset variable and an empty one both select the default interpreter.
    return (p && *p) ? p : "/usr/bin/python3";
}

// Records for one request to an agent.
struct Request {
    // The constructor stores pointers to the object's own members (engine, user, msgId, oid) in
    // the library's records. A copied or moved Request would still point into the old object, so
    // keep it where it was built and alive as long as those records are used.
    Request(const Bytes& engineBytes, const std::string& name, u4 model)
        : engineId(engineBytes), userName(name.begin(), name.end())
    {
        snmp_createEngineId(&engine, engineId.data(), static_cast<u2>(engineId.size()));
        snmp_addUsername(&user, &engine, userName.data(), static_cast<u2>(userName.size()), privKey, authKey);
        // Unpacking a reply finds the user through this list, since replyInfo() gives an engine
        // but no user name.
        engine.usernameList = &user;
        info.engineId = &engine;
        info.username = &user;
        secureRandom_fill(msgId, 4);
        // A positive INTEGER in its shortest form: the agent reads msgID as a number and
        // writes it back without a leading zero byte.
        msgId[0] &= 0x7F;
        // A first byte of 0x00 or 0x80 is 0 after the mask and becomes 1, so the first byte ends
        // up between 1 and 127 and the ID keeps all four bytes.
        if (msgId[0] == 0) msgId[0] = 1;
        info.msgId = msgId;
        info.msgIdLength = 4;
        u1 r[4];
        secureRandom_fill(r, 4);
        // Clearing the top bit keeps the ID between 0 and 2147483647, which reads as the same
        // positive number in a signed 32-bit INTEGER and in the decoder's decimal output.
        info.requestId = utils_getU4(r) & 0x7FFFFFFFu;
        info.securityModel = model;
        info.requestType = SNMP_GET_REQUEST;
        info.responseOid = oid;
        info.responseOidLength = sizeof oid;
        info.responseValue = nullptr;
    }

    // Packs with the given flags, which stay set in info afterwards. The buffer starts at 756
    // bytes, the same figure the decoders read back as msgMaxSize, and is cut to the length the
    // packer returns. One Request can be packed repeatedly, with the same IDs each time.
    Bytes pack(u1 flags)
    {
        info.protocolFlags = flags;
        Bytes out(756);
        out.resize(snmpV3_pack(&info, out.data(), 756));
        return out;
    }

    // Builds a zeroed record holding just what a reply is matched against: engine, msgID and
    // request-id. The other fields stay zero or null, so whatever a test finds in them afterwards
    // came from the reply. The pointers lead back into this Request, which must outlive the
    // result.
    SnmpV3_MessageInfo replyInfo()
    {
        SnmpV3_MessageInfo r{};
        r.engineId = &engine;
        r.msgId = msgId;
        r.msgIdLength = 4;
        r.requestId = info.requestId;
        return r;
    }

    Bytes engineId;
    Bytes userName;
    u1 msgId[4];
    // BER folds the first two arcs into one byte, 1 * 40 + 3 = 43 = 0x2B; the last 0 is the
    // instance.
    u1 oid[8] = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};  // sysDescr.0
    // The same 16 bytes stand in the agent's createUser line for tovelinkauth, followed by four
    // zero bytes. Change both together or the agent rejects the digest.
    u1 authKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    u1 privKey[16] = {0};
    EngineId engine{};
    Username user{};
    SnmpV3_MessageInfo info{};
};

// Turns the message into a hex dump, lets text2pcap wrap it in a UDP packet, and returns tshark's
// detailed view of it. Destination port 161 is what makes tshark choose its SNMP dissector.
std::string tsharkDecode(const testsupport::TempDir& dir, const Bytes& message)
{
    {
        // The inner scope closes the file, so the dump is complete on disk before text2pcap reads
        // it.
        std::ofstream text(dir.file("message.txt"));
        // text2pcap takes offset 0 as the start of a new packet; the whole message follows on this
        // one line.
        text << "000000";
        for (u1 b : message) {
            // A space, two hex digits and the terminating zero fill the four chars exactly: 0x30
            // becomes " 30".
            char h[4];
            std::snprintf(h, sizeof h, " %02x", b);
            text << h;
        }
        text << "\n";
    }
    run("text2pcap -q -u 1161,161 " + dir.file("message.txt") + " " + dir.file("message.pcap"));
    return run("tshark -r " + dir.file("message.pcap") + " -V -O snmp");
}

TEST(Interop, TsharkDecodesTheModel257Layout)
{
    if (!haveTool("tshark") || !haveTool("text2pcap")) GTEST_SKIP() << "tshark not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    Request r(hex("03010705"), "user", SECURITY_MODEL);
    std::string out = tsharkDecode(dir, r.pack(0));
    EXPECT_NE(out.find("msgVersion: snmpv3 (3)"), std::string::npos) << out;
    EXPECT_NE(out.find("msgMaxSize: 756"), std::string::npos) << out;
    EXPECT_NE(out.find("msgSecurityModel: Unknown (257)"), std::string::npos) << out;
    EXPECT_NE(out.find("get-request"), std::string::npos) << out;
    // The request-id is random for each Request, so the expected text is built from the record
    // that was packed.
    EXPECT_NE(out.find("request-id: " + std::to_string(r.info.requestId)), std::string::npos) << out;
    EXPECT_NE(out.find("1.3.6.1.2.1.1.1.0"), std::string::npos) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
}

TEST(Interop, TsharkDecodesTheUsmParametersOfModel3)
{
    if (!haveTool("tshark") || !haveTool("text2pcap")) GTEST_SKIP() << "tshark not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    // With model 3 tshark opens the security parameters as USM, so their fields can be checked by
    // name. The Request sets no engine boots, hence the expected 0.
    Request r(hex("800007e580aabbccdd"), "tovelink", 3);
    std::string out = tsharkDecode(dir, r.pack(SNMP_AUTH_FLAG | SNMP_REPORTABLE_FLAG));
    EXPECT_NE(out.find("msgSecurityModel: USM (3)"), std::string::npos) << out;
    EXPECT_NE(out.find("msgAuthoritativeEngineBoots: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("msgUserName: tovelink"), std::string::npos) << out;
    EXPECT_NE(out.find("msgAuthenticationParameters"), std::string::npos) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
}

TEST(Interop, PyasnGenericDecoderReadsTheWholeMessage)
{
    // The shell echoes "ok" only if the import succeeds; any other outcome skips the test.
    if (run(std::string(python()) + " -c 'import pyasn1' && echo ok").find("ok") == std::string::npos) {
        GTEST_SKIP() << "python3-pyasn1 not installed (scripts/install-deps)";
    }
    testsupport::TempDir dir;
    Request r(hex("03010705"), "user", SECURITY_MODEL);
    // No security, authentication only, and authentication with privacy. The script looks at
    // nothing after msg[2], so it needs no decryption for flags 3.
    for (u1 flags : {0, 1, 3}) {
        Bytes m = r.pack(flags);
        {
            std::ofstream f(dir.file("message.bin"), std::ios::binary);
            f.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
        }
        // pyasn1 decodes without a schema, so fields are reached by position. msg[2] is an octet
        // string holding its own BER sequence and is decoded a second time. The MAC field has 12
        // bytes when bit 0 is set: flags 3 gives 3 & 1 = 1, flags 0 gives an empty field. A failed
        // assert ends the script before it prints "decoded".
        std::string script =
            "import sys\n"
            "from pyasn1.codec.ber import decoder\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "msg, rest = decoder.decode(data)\n"
            "assert len(rest) == 0, 'left over'\n"
            "assert int(msg[0]) == 3\n"
            "g = msg[1]\n"
            "assert int(g[1]) == 756 and bytes(g[2]) == bytes([" + std::to_string(flags) + "]) and int(g[3]) == 257\n"
            "sec, rest = decoder.decode(bytes(msg[2]))\n"
            "assert len(rest) == 0, 'security parameters left over'\n"
            "assert bytes(sec[0]) == bytes.fromhex('03010705') and int(sec[1]) == 0 and int(sec[2]) == 0\n"
            "assert len(bytes(sec[4])) == (12 if " + std::to_string(flags & 1) + " else 0)\n"
            "print('decoded')\n";
        {
            std::ofstream f(dir.file("decode.py"));
            f << script;
        }
        std::string out = run(std::string(python()) + " " + dir.file("decode.py") + " " + dir.file("message.bin"));
        EXPECT_NE(out.find("decoded"), std::string::npos) << "flags " << int(flags) << ": " << out;
    }
}

// A net-snmp agent on a free loopback port, with the preset engine ID and two users; stopped by
// its process id.
class SnmpAgent {
public:
    // Writes the configuration and starts the agent, but returns without waiting for it to listen;
    // exchange() covers that by resending. The directory holds the agent's files, so it must be
    // declared before the agent and outlive it.
    explicit SnmpAgent(const testsupport::TempDir& dir)
    {
        port_ = testsupport::freeUdpPort();
        {
            // Closed at the end of this scope, so the agent finds a complete file when it starts.
            std::ofstream conf(dir.file("snmpd.conf"));
            // The engine ID must match kAgentEngine, and the user names and sysDescr must match
            // what the tests send and expect. The -l option gives an already localized key, so no
            // password derivation takes part. tovelink may read without authentication,
            // tovelinkauth only with it.
            conf << "exactEngineID 0x800007e580aabbccdd\n"
                    "sysDescr TovelinkTestAgent\n"
                    "createUser tovelink\n"
                    // The library's 16-byte key, zero-padded to SHA-1's 20: HMAC pads keys with zeros.
                    "createUser tovelinkauth SHA -l 0x2b7e151628aed2a6abf7158809cf4f3c00000000\n"
                    "rouser tovelink noauth\n"
                    "rouser tovelinkauth auth\n";
        }
        testsupport::ChildProcess::Options options;
        // -f keeps the agent in the foreground, so the process started here is the agent itself.
        // -C with -c makes it read this configuration file alone and ignore the system's.
        options.argv = {"/usr/sbin/snmpd", "-f", "-Lf", dir.file("snmpd.log"), "-C", "-c", dir.file("snmpd.conf"),
                        "udp:127.0.0.1:" + std::to_string(port_)};
        // net-snmp saves users and its boot count in the persistent directory; a temporary one
        // keeps runs independent of each other and of the host.
        options.env = {{"SNMP_PERSISTENT_DIR", dir.file("persist")}, {"SNMPCONFPATH", dir.path()}};
        options.outPath = dir.file("snmpd.out");
        agent_ = std::make_unique<testsupport::ChildProcess>(options);
    }

    // Sends the message until a reply comes (the agent may still be starting).
    Bytes exchange(const Bytes& message)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Bytes reply;
        // At most 50 waits of 200 ms, about 10 seconds. Each attempt sends identical bytes, so a
        // late answer to an earlier attempt still matches. The socket belongs to this call, so
        // leftover replies can't reach the next exchange.
        for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
            sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) == 1) {
                Bytes buf(2048);
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                // An error or an empty datagram leaves reply empty, and the loop sends again.
                if (n > 0) {
                    buf.resize(static_cast<size_t>(n));
                    reply = buf;
                }
            }
        }
        close(fd);
        // Empty when no attempt got an answer; callers must check before unpacking.
        return reply;
    }

private:
    int port_ = 0;
    std::unique_ptr<testsupport::ChildProcess> agent_;
};

const Bytes kAgentEngine = hex("800007e580aabbccdd");

bool haveAgent()
{
    return access("/usr/sbin/snmpd", X_OK) == 0;
}

TEST(Interop, AgentAnswersAPlainGetWithSysDescr)
{
    if (!haveAgent()) GTEST_SKIP() << "snmpd not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    SnmpAgent agent(dir);
    Request r(kAgentEngine, "tovelink", 3);
    Bytes reply = agent.exchange(r.pack(SNMP_REPORTABLE_FLAG));
    ASSERT_FALSE(reply.empty()) << "no answer from snmpd";
    SnmpV3_MessageInfo info = r.replyInfo();
    bool ok = false;
    // ok starts at the opposite of the expected result, and the library's stderr text is kept to
    // explain a failure.
    std::string err = stderrOf([&] { ok = snmpV3_unpack(reply.data(), static_cast<u2>(reply.size()), &info); });
    ASSERT_TRUE(ok) << err << " reply " << toHex(reply);
    EXPECT_EQ(info.requestType, SNMP_RESPONSE);
    EXPECT_EQ(toHex(info.responseOid, info.responseOidLength), "2b06010201010100");
    EXPECT_EQ(std::string(info.responseValue, info.responseValue + info.responseValueLength), "TovelinkTestAgent");
    // replyInfo() left this pointer null, so the match shows that unpacking looked the name up in
    // the engine's user list.
    EXPECT_EQ(info.username, &r.user);
}

TEST(Interop, AgentAcceptsTheHmacSha1OfTheLibrarysKey)
{
    if (!haveAgent()) GTEST_SKIP() << "snmpd not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    SnmpAgent agent(dir);
    Request r(kAgentEngine, "tovelinkauth", 3);
    Bytes reply = agent.exchange(r.pack(SNMP_AUTH_FLAG | SNMP_REPORTABLE_FLAG));
    ASSERT_FALSE(reply.empty()) << "no answer from snmpd";
    // Boots and time 0 are outside the agent's window: an authenticated Report of
    // usmStatsNotInTimeWindows.
    EXPECT_NE(toHex(reply).find("2b060106030f01010200"), std::string::npos) << toHex(reply);
    SnmpV3_MessageInfo info = r.replyInfo();
    info.engineId->usernameList = &r.user;
    bool ok = true;
    std::string err = stderrOf([&] { ok = snmpV3_unpack(reply.data(), static_cast<u2>(reply.size()), &info); });
    EXPECT_FALSE(ok);
    // No authentication error means the agent's own digest was verified with the library's key, so
    // the HMAC agrees in both directions.
    EXPECT_EQ(err.find("SNMP_INVALID_MESSAGE_AUTHENTICATION"), std::string::npos) << err;
    EXPECT_EQ(info.protocolFlags & SNMP_AUTH_FLAG, SNMP_AUTH_FLAG);
    // It fails on its content: the Counter32 value, or a request-id other than the request's.
    EXPECT_TRUE(err.find("tlv_readTag():TLV_MALFORMED 1") != std::string::npos ||
                err.find("SNMP_REQUEST_ID_MISMATCH") != std::string::npos)
        << err;

    // A wrong key: usmStatsWrongDigests.
    Request wrong(kAgentEngine, "tovelinkauth", 3);
    // The key is changed after construction, so this relies on packing reading authKey at that
    // moment. One flipped bit is enough to spoil the digest.
    wrong.authKey[0] ^= 1;
    Bytes refused = agent.exchange(wrong.pack(SNMP_AUTH_FLAG | SNMP_REPORTABLE_FLAG));
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(toHex(refused).find("2b060106030f01010500"), std::string::npos) << toHex(refused);
}

// A msgID with leading zero bytes goes out as given; the agent answers it in the shortest
// form, and that reply still answers the request.
TEST(Interop, AgentReplyToAMsgIdWithLeadingZerosIsTaken)
{
    if (!haveAgent()) GTEST_SKIP() << "snmpd not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    SnmpAgent agent(dir);
    Request r(kAgentEngine, "tovelink", 3);
    const u1 id[4] = {0x00, 0x00, 0x30, 0x39};
    // info.msgId points at this array, so overwriting it in place before pack() changes both the
    // request and what replyInfo() expects.
    std::memcpy(r.msgId, id, 4);
    Bytes request = r.pack(SNMP_REPORTABLE_FLAG);
    // Tag 02, length 04, then all four bytes. The agent's form of the same number, 0x3039 = 12345,
    // is 02 02 3039.
    ASSERT_NE(toHex(request).find("020400003039"), std::string::npos) << toHex(request);
    Bytes reply = agent.exchange(request);
    ASSERT_FALSE(reply.empty()) << "no answer from snmpd";
    ASSERT_NE(toHex(reply).find("02023039"), std::string::npos) << toHex(reply);
    SnmpV3_MessageInfo info = r.replyInfo();
    bool ok = false;
    std::string err = stderrOf([&] { ok = snmpV3_unpack(reply.data(), static_cast<u2>(reply.size()), &info); });
    ASSERT_TRUE(ok) << err << " reply " << toHex(reply);
    // Unpacking replaces the expected four-byte ID with the two bytes the reply carried.
    EXPECT_EQ(toHex(info.msgId, info.msgIdLength), "3039");
    EXPECT_EQ(std::string(info.responseValue, info.responseValue + info.responseValueLength), "TovelinkTestAgent");
}

TEST(Interop, AgentReplyToAnotherMsgIdIsRefused)
{
    if (!haveAgent()) GTEST_SKIP() << "snmpd not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    SnmpAgent agent(dir);
    Request r(kAgentEngine, "tovelink", 3);
    Bytes reply = agent.exchange(r.pack(SNMP_REPORTABLE_FLAG));
    ASSERT_FALSE(reply.empty());
    SnmpV3_MessageInfo info = r.replyInfo();
    u1 other[4];
    std::memcpy(other, r.msgId, 4);
    // Alters a copy, so the request keeps its ID and the expected one differs from the agent's
    // answer by a single bit.
    other[3] ^= 1;
    info.msgId = other;
    bool ok = true;
    std::string err = stderrOf([&] { ok = snmpV3_unpack(reply.data(), static_cast<u2>(reply.size()), &info); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("SNMP_MSG_ID_MISMATCH"), std::string::npos) << err;
}

}  // namespace READER_UNITY_ID
