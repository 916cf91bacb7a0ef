// The AES secure channel: handshake vector, protected messages and broken channels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "tovelink/tovelink.h"

namespace READER_UNITY_ID {

using namespace tovelink_test;

const Bytes kMaster = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kDevice = hex("0011223344556677");

// Holds both ends of one channel in one process, so that the keys and chains of the two sides can
// be compared directly. A test calls handshake before it wraps or unwraps.
struct Pair {
    SecChan_Context client{};
    SecChan_Context server{};
    Bytes message3;

    // Handshake with the fixed randoms of the worked example.
    void handshake(const Bytes& clientRandom = hex("a0a1a2a3a4a5a6a7"), const Bytes& serverRandom = hex("1122334455667788"))
    {
        ASSERT_TRUE(secChan_initClient(&client, kMaster.data()));
        ASSERT_TRUE(secChan_initServer(&server, kMaster.data(), kDevice.data()));
        // Init has filled ownRandom from the system source, so the fixed values go in after it and
        // before the first message is built from them.
        std::memcpy(client.ownRandom, clientRandom.data(), 8);
        std::memcpy(server.ownRandom, serverRandom.data(), 8);
        // One buffer serves the whole exchange: the first two Receive calls read the peer's
        // message from it and leave their answer in its place. At the start only the client's 8
        // random bytes are set.
        u1 buffer[32] = {0};
        std::memcpy(buffer, client.ownRandom, 8);
        secChan_ReceiveClientNonce(&server, buffer);
        secChan_ReceiveServerReply(&client, buffer);
        message3.assign(buffer, buffer + 32);
        secChan_ReceiveClientReply(&server, buffer);
    }
};

TEST(SecChan, HandshakeWorkedExample)
{
    Pair p;
    p.handshake();
    EXPECT_EQ(toHex(p.server.baseKey, 16), "cd425ca8695b5b8c7a0d6d1db9f75c0d");
    EXPECT_EQ(toHex(p.server.encKey, 16), "8b98b6f1baadf23ae0df05716a98599f");
    EXPECT_EQ(toHex(p.client.encKey, 16), "8b98b6f1baadf23ae0df05716a98599f");
    EXPECT_EQ(toHex(p.message3), "7ac98594f95669747e685855530f2859" "64ef9b8a4fdf5c74c678d5eaff1c2456");
    // Bit 0 of state is set until the channel stands: the client goes from 0x11 to 0x10 and the
    // server from 0x01 to 0x00.
    EXPECT_EQ(p.client.state, 0x10);
    EXPECT_EQ(p.server.state, 0x00);
    EXPECT_EQ(toHex(p.client.macChain, 16), toHex(p.server.macChain, 16));
    EXPECT_EQ(toHex(p.client.workBlock, 16), std::string(32, '0'));
    EXPECT_EQ(toHex(p.server.workBlock, 16), std::string(32, '0'));
    EXPECT_EQ(toHex(p.client.baseKey, 16), toHex(kMaster));  // the client keeps the master key
}

TEST(SecChan, InitDrawsOwnRandomFromTheSystemSource)
{
    SecChan_Context a{}, b{};
    ASSERT_TRUE(secChan_initClient(&a, kMaster.data()));
    ASSERT_TRUE(secChan_initClient(&b, kMaster.data()));
    EXPECT_NE(toHex(a.ownRandom, 8), toHex(b.ownRandom, 8));
    EXPECT_EQ(a.state, 0x11);
    // macTarget points into the context itself. A struct copy keeps the old pointer, so the tests
    // below that copy a context set it again.
    EXPECT_EQ(a.macTarget, a.macChain);
    // Reset keeps deviceId and baseKey, clears the rest.
    SecChan_Context s{};
    ASSERT_TRUE(secChan_initServer(&s, kMaster.data(), kDevice.data()));
    EXPECT_EQ(s.state, 0x01);
    // The context starts out zeroed, so without this fill the check for zeros below could pass
    // even if reset cleared nothing.
    std::memset(s.macKey1, 0x5A, 16);
    ASSERT_TRUE(secChan_reset(&s));
    EXPECT_EQ(toHex(s.deviceId, 8), toHex(kDevice));
    EXPECT_EQ(toHex(s.baseKey, 16), "cd425ca8695b5b8c7a0d6d1db9f75c0d");
    EXPECT_EQ(toHex(s.macKey1, 16), std::string(32, '0'));
}

// The server randoms share only 11 22, and the client randoms differ in every byte, so equal keys
// show that nothing else enters them. The state checks at the end matter because contexts that
// never got keys would compare equal too.
TEST(SecChan, SessionKeysDependOnlyOnTheFirstTwoServerRandomBytes)
{
    Pair a, b;
    a.handshake(hex("0000000000000001"), hex("1122aaaaaaaaaaaa"));
    b.handshake(hex("ffffffffffffffff"), hex("1122bbbbbbbbbbbb"));
    EXPECT_EQ(toHex(a.server.macKey1, 16), toHex(b.server.macKey1, 16));
    EXPECT_EQ(toHex(a.server.macKey2, 16), toHex(b.server.macKey2, 16));
    EXPECT_EQ(toHex(a.server.encKey, 16), toHex(b.server.encKey, 16));
    EXPECT_EQ(a.client.state & 1, 0);
    EXPECT_EQ(b.server.state & 1, 0);
}

TEST(SecChan, HandshakeFailures)
{
    // A changed byte of the server cryptogram.
    {
        SecChan_Context client{}, server{};
        secChan_initClient(&client, kMaster.data());
        secChan_initServer(&server, kMaster.data(), kDevice.data());
        u1 buffer[32] = {0};
        std::memcpy(buffer, client.ownRandom, 8);
        secChan_ReceiveClientNonce(&server, buffer);
        buffer[20] ^= 1;
        std::string err = stderrOf([&] { secChan_ReceiveServerReply(&client, buffer); });
        EXPECT_NE(err.find("Server cryptogram does not match!"), std::string::npos);
        EXPECT_EQ(client.state, 0x11);
        u1 data[48] = {0};
        EXPECT_EQ(secChan_wrap(&client, data, 16), 0);
    }
    // A changed MAC, then a changed cryptogram with a matching MAC, in message 3.
    for (int which = 0; which < 2; ++which) {
        SecChan_Context client{}, server{};
        secChan_initClient(&client, kMaster.data());
        secChan_initServer(&server, kMaster.data(), kDevice.data());
        u1 buffer[32] = {0};
        std::memcpy(buffer, client.ownRandom, 8);
        secChan_ReceiveClientNonce(&server, buffer);
        secChan_ReceiveServerReply(&client, buffer);
        const char* expected;
        if (which == 0) {
            // Message 3 is a 16-byte cryptogram followed by its 16-byte MAC, so byte 31 belongs to
            // the MAC and the cryptogram stays valid.
            buffer[31] ^= 1;
            expected = "MAC computation does not match!";
        } else {
            // A client with another master key answers with its own consistent MAC.
            SecChan_Context other = client;
            // The copy has the client's MAC keys, and the MAC of message 3 starts from a zero
            // chain. Recomputing it over the changed block leaves the cryptogram as the one thing
            // that is wrong.
            buffer[0] ^= 1;
            std::memset(other.macChain, 0, 16);
            other.macTarget = other.macChain;
            ComputeMAC(&other, buffer, 16);
            std::memcpy(buffer + 16, other.macChain, 16);
            expected = "Client cryptogram does not match!";
        }
        std::string err = stderrOf([&] { secChan_ReceiveClientReply(&server, buffer); });
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        EXPECT_EQ(server.state & 1, 1);
    }
}

TEST(SecChan, WrapAndUnwrapBothDirections)
{
    Pair p;
    p.handshake();
    Bytes plain = hex("00112233445566778899aabbccddeeff");
    u1 buffer[64] = {0};
    std::memcpy(buffer, plain.data(), 16);
    u2 n = secChan_wrap(&p.client, buffer, 16);
    // Padding adds at least one byte and fills up the block, so 16 bytes become 32, and the
    // 16-byte MAC makes 48.
    ASSERT_EQ(n, 48);
    EXPECT_NE(toHex(buffer, 16), toHex(plain));
    ASSERT_EQ(secChan_unwrap(&p.server, buffer, n), 16);
    EXPECT_EQ(toHex(buffer, 16), toHex(plain));

    // Server to client, lengths around the block size; two in a row.
    for (u2 length : {0, 1, 15, 17, 31, 32, 100}) {
        SCOPED_TRACE(length);
        Bytes msg(length);
        for (u2 i = 0; i < length; ++i) msg[i] = static_cast<u1>(i * 7 + 1);
        // Room for padded text and MAC, since wrap works in place: 15 gives 0 + 32 = 32, 17 gives
        // 16 + 32 = 48 and 100 gives 96 + 32 = 128.
        Bytes buf(length / 16 * 16 + 32, 0);
        std::copy(msg.begin(), msg.end(), buf.begin());
        u2 w = secChan_wrap(&p.server, buf.data(), length);
        ASSERT_EQ(w, length / 16 * 16 + 32);
        ASSERT_EQ(secChan_unwrap(&p.client, buf.data(), w), length);
        EXPECT_EQ(toHex(buf.data(), length), toHex(msg));
    }
}

TEST(SecChan, OutOfOrderUnwrapBreaksTheChannel)
{
    Pair p;
    p.handshake();
    u1 first[48] = {1}, second[48] = {2};
    u2 n1 = secChan_wrap(&p.client, first, 16);
    u2 n2 = secChan_wrap(&p.client, second, 16);
    // The second message was chained on the MAC of the first, which the server has not seen, so
    // its MAC cannot match.
    std::string err = stderrOf([&] { EXPECT_EQ(secChan_unwrap(&p.server, second, n2), 0); });
    EXPECT_NE(err.find("Message MAC mismatch!"), std::string::npos);
    EXPECT_EQ(p.server.state & 1, 1);
    // Even the first message, which fitted the server's chain before the failure, is now refused,
    // and so is wrapping, because bit 0 of state is set again.
    EXPECT_EQ(secChan_unwrap(&p.server, first, n1), 0);
    u1 more[48] = {0};
    EXPECT_EQ(secChan_wrap(&p.server, more, 16), 0);
}

TEST(SecChan, UnwrapRefusesBadLengthsAndPadding)
{
    Pair p;
    p.handshake();
    u1 buffer[64] = {0};
    for (u2 length : {0, 8, 15, 33}) {
        EXPECT_EQ(secChan_unwrap(&p.server, buffer, length), 0) << length;
    }
    EXPECT_EQ(p.server.state & 1, 0);  // not a reason to break the channel

    // An all-zero plain text has no 0x80 byte: the scan stops at the buffer start.
    Pair q;
    q.handshake();
    u1 zeros[32] = {0};
    std::memset(zeros, 0, 32);
    // Build a protected message of one all-zero block by hand: encrypt and MAC like wrap does.
    SecChan_Context sender = q.client;
    u1 iv[16];
    // The CBC start value is the bitwise complement of the current MAC chain, so it has to be
    // taken before ComputeMAC moves the chain on.
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<u1>(~sender.macChain[i]);
    utils_xor(zeros, iv, 16);
    algoAES_process(sender.encKey, 16, zeros, zeros, 1);
    // The copied pointer does not refer to the copy, so it is set to sender's own chain, from
    // which the MAC is read after ComputeMAC.
    sender.macTarget = sender.macChain;
    ComputeMAC(&sender, zeros, 16);
    std::memcpy(zeros + 16, sender.macChain, 16);
    // The MAC is right, so the refusal comes from the padding scan. Unlike a bad length, this
    // breaks the channel.
    std::string err = stderrOf([&] { EXPECT_EQ(secChan_unwrap(&q.server, zeros, 32), 0); });
    EXPECT_NE(err.find("Invalid padding!"), std::string::npos);
    EXPECT_EQ(q.server.state & 1, 1);

    // A lone MAC (no cipher text) gives 0.
    Pair r;
    r.handshake();
    SecChan_Context s = r.client;
    s.macTarget = s.macChain;
    u1 mac[16];
    ComputeMAC(&s, nullptr, 0);
    std::memcpy(mac, s.macChain, 16);
    EXPECT_EQ(secChan_unwrap(&r.server, mac, 16), 0);
}

TEST(SecChan, NotEstablishedRefusesWrapAndUnwrap)
{
    SecChan_Context c{};
    secChan_initClient(&c, kMaster.data());
    u1 buffer[48] = {0};
    EXPECT_EQ(secChan_wrap(&c, buffer, 16), 0);
    EXPECT_EQ(secChan_unwrap(&c, buffer, 48), 0);
}

}  // namespace READER_UNITY_ID
