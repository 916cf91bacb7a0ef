// Hash, cipher and MAC primitives against published vectors, and against OpenSSL on seeded
// random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "test_util.h"
#include "tovelink/tovelink.h"

namespace READER_UNITY_ID {

using namespace tovelink_test;

// Takes the characters without a terminating zero, which would otherwise be hashed as part of the
// message.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// --- SHA-1 through its three interfaces --------------------------------------------------

std::string sha1Update(const Bytes& m)
{
    u1 digest[20];
    AlgoSHA1_Context ctx;
    // The output buffer is bound here, as finish takes only the context; digest must therefore
    // live until finish returns.
    algoSHA1_start(&ctx, digest);
    // Uneven pieces cross block borders.
    size_t off = 0, piece = 1;
    // Pieces grow 1, 4, 13, 40, 121 and so on. After the first four, 58 bytes are in, so a full
    // 121-byte piece completes a block with 6 bytes, passes one whole block and leaves 51 over. An
    // empty message skips the loop and goes straight to finish.
    while (off < m.size()) {
        size_t n = std::min(piece, m.size() - off);
        algoSHA1_update(&ctx, m.data() + off, static_cast<u4>(n), 1);
        off += n;
        piece = piece * 3 + 1;
    }
    algoSHA1_finish(&ctx);
    return toHex(digest, 20);
}

// Hashes the whole message in a single call, with no context for the caller to keep.
std::string sha1Transform(const Bytes& m)
{
    u1 digest[20];
    algoSHA1_transform(m.data(), static_cast<u4>(m.size()), digest, 0);
    return toHex(digest, 20);
}

// Whole blocks one call at a time, only the digest area kept between calls.
std::string sha1Blocks(const Bytes& m)
{
    u1 digest[20];
    u4 done = 0;
    // Leaves 0 to 63 bytes for the final call, which is why the remainder fits a u1. A 128-byte
    // message makes two passes and ends with an empty remainder.
    while (m.size() - done >= 64) {
        // done is the number of bytes hashed before this call. The final call needs it too,
        // because SHA-1 padding includes the length of the whole message.
        algoSHA1_transformBlock(m.data() + done, done, digest, 1);
        done += 64;
    }
    algoSHA1_transformFinalBlock(m.data() + done, static_cast<u1>(m.size() - done), done, digest);
    return toHex(digest, 20);
}

struct HashVector {
    const char* name;
    Bytes message;
    const char* digest;
};

TEST(Sha1, Fips180VectorsThroughAllThreeInterfaces)
{
    // The lengths exercise the padding. 448 bits are 56 bytes, and 56 + 1 padding byte + 8 length
    // bytes = 65, so the padding spills into a second block. A million bytes are exactly 15625
    // blocks, so the final call of sha1Blocks gets no data.
    const HashVector vectors[] = {
        // FIPS 180 / SHA example "abc" (one block).
        {"abc", text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // FIPS 180 / SHA example two-block message, 448 bits.
        {"448-bit", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // FIPS 180 / SHA example: one million 'a'.
        {"million a", Bytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Empty message (FIPS 180-4 examples).
        {"empty", Bytes(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(sha1Update(v.message), v.digest);
        EXPECT_EQ(sha1Transform(v.message), v.digest);
        EXPECT_EQ(sha1Blocks(v.message), v.digest);
    }
}

TEST(Sha1, AgreesWithOpenSslAtEveryLengthAroundBlockBorders)
{
    // A fixed seed makes each run hash the same messages, so a failure can be repeated.
    std::mt19937 rng(11);
    // 0 to 199 bytes cover the block borders at 64, 128 and 192, and the lengths 56, 120 and 184
    // from which the padding needs an extra block.
    for (size_t n = 0; n < 200; ++n) {
        Bytes m = randomBytes(rng, n);
        u1 expected[20];
        SHA1(m.data(), m.size(), expected);
        SCOPED_TRACE(n);
        EXPECT_EQ(sha1Update(m), toHex(expected, 20));
        EXPECT_EQ(sha1Transform(m), toHex(expected, 20));
        EXPECT_EQ(sha1Blocks(m), toHex(expected, 20));
    }
}

// --- HMAC-SHA1 ----------------------------------------------------------------------------

TEST(HmacSha1, Rfc2202Cases1To5)
{
    // The key of case 4 is the 25 bytes 0x01 to 0x19.
    Bytes key4;
    for (int i = 1; i <= 25; ++i) {
        key4.push_back(static_cast<uint8_t>(i));
    }
    // Cases 6 and 7 of the RFC use 80-byte keys, which are over the 64 bytes this function
    // accepts.
    const struct {
        Bytes key, data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    };
    int number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE("RFC 2202 case " + std::to_string(number++));
        u1 out[20];
        ASSERT_TRUE(modeSMAC_compute(c.key.data(), static_cast<u2>(c.key.size()), c.data.data(),
                                     static_cast<u4>(c.data.size()), out));
        EXPECT_EQ(toHex(out, 20), c.mac);
    }
}

TEST(HmacSha1, KeysUpTo64BytesAgreeWithOpenSslAndLongerAreRefused)
{
    std::mt19937 rng(22);
    // Both ends count: an empty key, and one that fills the 64-byte block with no zero padding.
    // HMAC hashes longer keys first, while this library refuses them, so the comparison stops
    // here.
    for (size_t k = 0; k <= 64; ++k) {
        Bytes key = randomBytes(rng, k);
        Bytes data = randomBytes(rng, rng() % 300);
        u1 ours[20], theirs[20];
        unsigned len = 0;
        ASSERT_TRUE(modeSMAC_compute(key.data(), static_cast<u2>(k), data.data(), static_cast<u4>(data.size()), ours));
        HMAC(EVP_sha1(), key.data(), static_cast<int>(k), data.data(), data.size(), theirs, &len);
        EXPECT_EQ(toHex(ours, 20), toHex(theirs, 20)) << "key length " << k;
    }
    Bytes longKey(65, 1);
    u1 out[20] = {0};
    // 65 is the first length over the limit. The call must return false and name the limit on
    // stderr.
    std::string err = stderrOf([&] { EXPECT_FALSE(modeSMAC_compute(longKey.data(), 65, out, 1, out)); });
    EXPECT_NE(err.find("longer than 64"), std::string::npos);
}

// --- AES ------------------------------------------------------------------------------------

TEST(Aes, PublishedVectorsAndInverse)
{
    // The key strings hold 16, 24 and 32 bytes, so all three AES key sizes are covered; the key
    // length passed in selects the size.
    const struct {
        const char* source;
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"FIPS 197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"SP 800-38A F.1.1", "2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
         "3ad77bb40d7a3660a89ecaf32466ef97"},
        {"FIPS 197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"FIPS 197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.source);
        Bytes key = hex(v.key), plain = hex(v.plain);
        u1 out[16], back[16];
        ASSERT_TRUE(algoAES_process(key.data(), static_cast<u2>(key.size()), plain.data(), out, 1));
        EXPECT_EQ(toHex(out, 16), v.cipher);
        // Decrypts the block just produced, so a wrong encryption can show up in both comparisons.
        ASSERT_TRUE(algoAES_process(key.data(), static_cast<u2>(key.size()), out, back, 0));
        EXPECT_EQ(toHex(back, 16), v.plain);
    }
}

// One context serves 200 different keys and switches between encrypting and decrypting. Anything
// left over from the previous key or direction would show as a mismatch with OpenSSL on the next
// pass.
TEST(Aes, Aes128AgreesWithOpenSslAndContextIsReusable)
{
    std::mt19937 rng(33);
    AlgoAES_Context* ctx = algoAES_init();
    ASSERT_NE(ctx, nullptr);
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    for (int i = 0; i < 200; ++i) {
        Bytes key = randomBytes(rng, 16), block = randomBytes(rng, 16);
        u1 ours[16], theirs[16], back[16];
        int n = 0;
        ASSERT_TRUE(algoAES_processWithContext(ctx, key.data(), 16, block.data(), ours, 1));
        // ECB on a single block is the bare block cipher with no IV, which is what the library
        // call computes. With padding off, exactly 16 bytes come out.
        EVP_EncryptInit_ex(evp, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(evp, 0);
        EVP_EncryptUpdate(evp, theirs, &n, block.data(), 16);
        EXPECT_EQ(toHex(ours, 16), toHex(theirs, 16));
        // Any mode other than 1 decrypts.
        ASSERT_TRUE(algoAES_processWithContext(ctx, key.data(), 16, ours, back, static_cast<u1>(i % 2 == 0 ? 0 : 7)));
        EXPECT_EQ(toHex(back, 16), toHex(block));
    }
    EVP_CIPHER_CTX_free(evp);
    algoAES_close(ctx);
}

TEST(Aes, RefusesOtherKeyLengths)
{
    // 20 bytes lies between two valid AES key sizes, 16 and 24.
    u1 key[20] = {0}, block[16] = {0};
    std::string err = stderrOf([&] { EXPECT_FALSE(algoAES_process(key, 20, block, block, 1)); });
    EXPECT_NE(err.find("key length"), std::string::npos);
}

// --- DES and triple DES ----------------------------------------------------------------------

TEST(Des, PublishedVectorsForEachKeyLength)
{
    // With equal halves the middle decryption undoes the first encryption, leaving single DES, so
    // the second row expects the same ciphertext as the first. The two-key row reuses its first
    // half as the third key; the three-key row has the same first 16 bytes and plaintext but
    // another third key, hence another result.
    const struct {
        const char* source;
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        // The classic FIPS 46 worked example.
        {"single DES", "133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
        {"equal halves", "133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
        {"two-key", "0123456789ABCDEF23456789ABCDEF01", "5468652071756663", "c44862f70cf2fbdc"},
        // SP 800-67 rev. 1 example, three blocks of ECB.
        {"SP 800-67 block 1", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "5468652071756663",
         "a826fd8ce53b855f"},
        {"SP 800-67 block 2", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "6B2062726F776E20",
         "cce21c8112256fe6"},
        {"SP 800-67 block 3", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "666F78206A756D70",
         "68d5c05dd9b6b900"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.source);
        Bytes key = hex(v.key), plain = hex(v.plain);
        u1 out[8], back[8];
        ASSERT_TRUE(algoDES_process(key.data(), static_cast<u2>(key.size()), plain.data(), out, 1));
        EXPECT_EQ(toHex(out, 8), v.cipher);
        ASSERT_TRUE(algoDES_process(key.data(), static_cast<u2>(key.size()), out, back, 0));
        // The table writes plaintexts in upper case while toHex gives lower case, so the decoded
        // bytes are formatted again instead of being compared with v.plain.
        EXPECT_EQ(toHex(back, 8), toHex(plain));
    }
}

// Keeps the OpenSSL providers loaded while it is in scope, so it must be declared before any
// cipher that needs them is fetched.
struct LegacyProviders {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one.
    // Single DES comes from legacy and triple DES from default, so both are loaded by hand.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    ~LegacyProviders()
    {
        // A load that failed leaves null, which is skipped here.
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (base) OSSL_PROVIDER_unload(base);
    }
};

// Runs one 8-byte block through the named OpenSSL cipher in either direction. Returns false if the
// cipher can't be fetched, for example when its provider isn't loaded, or if a step fails.
bool opensslEcb(const char* name, const Bytes& key, const u1* in, u1* out, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
    // With padding on, OpenSSL holds back the last block when decrypting until the final call; n
    // would then be 0 and the check below would fail.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ok = ok && EVP_CipherUpdate(ctx, out, &n, in, 8) == 1 && n == 8;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok;
}

TEST(Des, AgreesWithOpenSslForAllThreeKeyLengths)
{
    LegacyProviders providers;
    // Stops here with a clear message; without the provider each DES-ECB fetch would fail later.
    ASSERT_NE(providers.legacy, nullptr) << "OpenSSL legacy provider (single DES) not available";
    std::mt19937 rng(44);
    const struct {
        u2 keyLength;
        const char* name;
    } kinds[] = {{8, "DES-ECB"}, {16, "DES-EDE-ECB"}, {24, "DES-EDE3-ECB"}};
    for (const auto& kind : kinds) {
        for (int i = 0; i < 100; ++i) {
            // Random keys carry arbitrary parity bits. DES leaves the low bit of each key byte out
            // of its key schedule, so both sides must still agree.
            Bytes key = randomBytes(rng, kind.keyLength), block = randomBytes(rng, 8);
            u1 ours[8], theirs[8], back[8], theirsBack[8];
            ASSERT_TRUE(algoDES_process(key.data(), kind.keyLength, block.data(), ours, 1));
            ASSERT_TRUE(opensslEcb(kind.name, key, block.data(), theirs, true)) << kind.name;
            EXPECT_EQ(toHex(ours, 8), toHex(theirs, 8)) << kind.name;
            // Decrypts the random block itself, not the ciphertext, so decryption is compared with
            // OpenSSL independently of encryption.
            ASSERT_TRUE(algoDES_process(key.data(), kind.keyLength, block.data(), back, 0));
            ASSERT_TRUE(opensslEcb(kind.name, key, block.data(), theirsBack, false));
            EXPECT_EQ(toHex(back, 8), toHex(theirsBack, 8)) << kind.name;
        }
    }
}

TEST(Des, RefusesOtherKeyLengths)
{
    // 12 bytes is none of the accepted lengths 8, 16 and 24.
    u1 key[12] = {0}, block[8] = {0};
    std::string err = stderrOf([&] { EXPECT_FALSE(algoDES_process(key, 12, block, block, 1)); });
    EXPECT_NE(err.find("key length"), std::string::npos);
}

// --- CMAC -----------------------------------------------------------------------------------

TEST(Cmac, Rfc4493AesVectors)
{
    Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Each example authenticates a prefix of these 64 bytes.
    Bytes m = hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                  "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const struct {
        size_t length;
        const char* tag;
    } examples[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},   // example 1: empty, uses K2
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},  // example 2
        {40, "dfa66747de9ae63030ca32611497c827"},  // example 3
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},  // example 4
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.length);
        u1 tag[16];
        // The mode gets the block cipher as a function along with its block size, so the same code
        // runs over AES and DES. Lengths 16 and 64 end on a full block; 40 = 2 * 16 + 8 leaves
        // half a block, which is padded and masked with the other subkey, as for the empty
        // message.
        ASSERT_TRUE(modeOMAC_compute(algoAES_process, 16, key.data(), 16, m.data(), static_cast<u4>(e.length), tag, 16));
        EXPECT_EQ(toHex(tag, 16), e.tag);
        // The same message in pieces through transform, then an empty finish.
        ModeOMAC_Context ctx;
        ASSERT_TRUE(modeOMAC_init(&ctx, algoAES_process, 16, key.data(), 16));
        size_t off = 0;
        // Pieces of 1, 6, 11, 16, 21 bytes: a 40-byte message goes in as 1, 6, 11, 16 and a last
        // 6. The length 0 case makes no transform call at all.
        for (size_t piece = 1; off < e.length; piece += 5) {
            size_t n = std::min(piece, e.length - off);
            ASSERT_TRUE(modeOMAC_transform(&ctx, m.data() + off, static_cast<u4>(n)));
            off += n;
        }
        // CMAC masks the last block with a subkey before enciphering it. With an empty finish,
        // transform must have kept that block back even when it was already full, as at 16 and 64
        // bytes.
        ASSERT_TRUE(modeOMAC_finish(&ctx, nullptr, 0));
        u1 first12[12];
        ASSERT_TRUE(modeOMAC_getResult(&ctx, first12, 12));
        // A shorter result is the start of the full tag: 12 bytes are its first 24 hex digits.
        EXPECT_EQ(toHex(first12, 12), std::string(e.tag).substr(0, 24));
    }
}

TEST(Cmac, Sp80038bThreeKeyTdeaExamples)
{
    // SP 800-38B appendix D.4 (three-key TDEA).
    Bytes key = hex("8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5");
    Bytes m = hex("6bc1bee22e409f96");
    u1 tag[8];
    // Length 0 authenticates the empty message although m holds 8 bytes; the second call takes all
    // 8, exactly one DES block.
    ASSERT_TRUE(modeOMAC_compute(algoDES_process, 8, key.data(), 24, m.data(), 0, tag, 8));
    EXPECT_EQ(toHex(tag, 8), "b7a688e122ffaf95");
    ASSERT_TRUE(modeOMAC_compute(algoDES_process, 8, key.data(), 24, m.data(), 8, tag, 8));
    EXPECT_EQ(toHex(tag, 8), "8e8f293136283797");
}

// Computes a reference CMAC with OpenSSL. The cipher is named in its CBC form because CMAC is
// built on CBC chaining.
Bytes opensslCmac(const char* cipher, const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The array must end with the construct_end entry, which is how OpenSSL finds its length. A
    // size of 0 makes it measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char*>(cipher), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t n = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    // 16 bytes have room for either tag; n is the real size, 16 for AES and 8 for triple DES.
    out.resize(n);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

TEST(Cmac, AgreesWithOpenSslForBothBlockSizes)
{
    std::mt19937 rng(55);
    for (int i = 0; i < 100; ++i) {
        // 0 to 99 bytes, so empty messages, full last blocks and partial ones can all occur for
        // both block sizes.
        Bytes data = randomBytes(rng, rng() % 100);
        Bytes aesKey = randomBytes(rng, 16), desKey = randomBytes(rng, 24);
        u1 tag[16];
        ASSERT_TRUE(modeOMAC_compute(algoAES_process, 16, aesKey.data(), 16, data.data(), static_cast<u4>(data.size()),
                                     tag, 16));
        EXPECT_EQ(toHex(tag, 16), toHex(opensslCmac("AES-128-CBC", aesKey, data)));
        ASSERT_TRUE(modeOMAC_compute(algoDES_process, 8, desKey.data(), 24, data.data(), static_cast<u4>(data.size()),
                                     tag, 8));
        EXPECT_EQ(toHex(tag, 8), toHex(opensslCmac("DES-EDE3-CBC", desKey, data)));
    }
}

TEST(Cmac, RefusesOtherBlockSizesAndLongResults)
{
    u1 key[16] = {0}, tag[16];
    ModeOMAC_Context ctx;
    // The block size is checked on its own: 12 is refused although the cipher and its 16-byte key
    // fit together.
    std::string err = stderrOf([&] { EXPECT_FALSE(modeOMAC_init(&ctx, algoAES_process, 12, key, 16)); });
    EXPECT_NE(err.find("block size"), std::string::npos);
    ASSERT_TRUE(modeOMAC_init(&ctx, algoDES_process, 8, key, 16));
    ASSERT_TRUE(modeOMAC_finish(&ctx, key, 3));
    // One byte more than the 8-byte DES block can supply. Wrapping the call in stderrOf keeps the
    // expected error out of the test's own output.
    stderrOf([&] { EXPECT_FALSE(modeOMAC_getResult(&ctx, tag, 9)); });
    // A cipher that fails (bad key length) gives no tag.
    ASSERT_TRUE(modeOMAC_init(&ctx, algoAES_process, 16, key, 5));
    // A 5-byte key passes init and fails only when finish runs the cipher. After that failure
    // getResult must refuse as well.
    stderrOf([&] { EXPECT_FALSE(modeOMAC_finish(&ctx, key, 3)); });
    stderrOf([&] { EXPECT_FALSE(modeOMAC_getResult(&ctx, tag, 16)); });
}

// --- Byte generators -------------------------------------------------------------------------

TEST(RandomGenerate, TwoCallsInOneSecondGiveEqualBytes)
{
    // Retries when the second changes between the two calls.
    for (int attempt = 0; attempt < 5; ++attempt) {
        u1 a[32], b[32];
        // Read before the first draw and compared after the second: equal values mean both draws
        // fell in the same second, and only then must the bytes match.
        std::time_t before = std::time(nullptr);
        EXPECT_EQ(random_generate(a, 32), 32);
        EXPECT_EQ(random_generate(b, 32), 32);
        if (std::time(nullptr) == before) {
            EXPECT_EQ(toHex(a, 32), toHex(b, 32));
            // One attempt within a single second settles the test; the failure below is reached
            // only after five that weren't.
            return;
        }
    }
    FAIL() << "the clock moved on every attempt";
}

TEST(RandomGenerate, FollowsTheTimeSeededLfsr)
{
    // x^16 + x^14 + x^13 + x^11 + 1, seeded with the low 16 bits of the time in seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t now = std::time(nullptr);
        u1 got[8];
        random_generate(got, 8);
        // If the second changed, the seed may have come from either value, so the attempt proves
        // nothing and is repeated.
        if (std::time(nullptr) != now) {
            continue;
        }
        unsigned state = static_cast<unsigned>(now) & 0xFFFFu;
        for (int i = 0; i < 8; ++i) {
            // The register shifts right, so the tap for x^n sits at bit 16 - n: powers 16, 14, 13
            // and 11 are bits 0, 2, 3 and 5. From state 0x0001 the feedback bit is 1 and the next
            // state 0x8000; from there it is 0 and the state becomes 0x4000.
            unsigned bit = ((state >> 0) ^ (state >> 2) ^ (state >> 3) ^ (state >> 5)) & 1u;
            state = (state >> 1) | (bit << 15);
            // Each output byte is the low half of the state after one step, not after eight, so
            // neighbouring bytes share seven bits.
            EXPECT_EQ(got[i], state & 0xFFu) << i;
        }
        return;
    }
    FAIL() << "the clock moved on every attempt";
}

TEST(AlgoRandom, BytesKeepTheTopBitClear)
{
    u1 buffer[1000];
    // The return value is the number of bytes written, here the full 1000.
    EXPECT_EQ(algoRandom_generate(buffer, sizeof buffer), sizeof buffer);
    for (u1 b : buffer) {
        EXPECT_LT(b, 128);
    }
}

TEST(SecureRandom, TwoDrawsDiffer)
{
    u1 a[16], b[16];
    ASSERT_TRUE(secureRandom_fill(a, 16));
    ASSERT_TRUE(secureRandom_fill(b, 16));
    // Two equal draws of 16 random bytes are too unlikely to happen by chance, so equality means a
    // repeating source.
    EXPECT_NE(toHex(a, 16), toHex(b, 16));
}

// --- Debug output -----------------------------------------------------------------------------

TEST(Debug, SilentWhileDemcrIsZero)
{
    // The port is marked ready, so the zero in r_DEMCR is the only thing left to hold output back.
    // 0x5A is a marker that any written byte would replace.
    r_DEMCR = 0;
    r_ITM_STIMULUS_PORT0 = 1;
    r_ITM_STIMULUS_PORT0_8bit = 0x5A;
    u1 data[40] = {1, 2, 3};
    testing::internal::CaptureStdout();
    std::string err = stderrOf([&] {
        debug_dump("title", data, sizeof data);
        debug_printx("value %x and %d", 0x1234u);
        debug_puts("text");
        debug_printx_u4(0xDEADBEEF);
    });
    // Stdout and stderr are captured as well, so output that went round the port would also be
    // noticed.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r_ITM_STIMULUS_PORT0_8bit, 0x5A);
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(out.empty());
    // The registers are shared by all tests in the program, so they are put back to zero.
    r_ITM_STIMULUS_PORT0 = 0;
    r_ITM_STIMULUS_PORT0_8bit = 0;
}

TEST(Debug, WritesToTheReadyPortAndDropsBytesForAPortNeverReady)
{
    r_DEMCR = DEBUG_DEMCR_TRCENA;
    r_ITM_STIMULUS_PORT0 = 1;
    debug_putc('A');
    // The port variable holds just the last byte written, so each check in this test sees the
    // final character of a call.
    EXPECT_EQ(r_ITM_STIMULUS_PORT0_8bit, 'A');
    debug_printx_u4(0x1234ABCD);
    EXPECT_EQ(r_ITM_STIMULUS_PORT0_8bit, 'D');  // the last of the eight digits
    // Hex digits come out in upper case, so 0x0F ends in 'F'.
    debug_printx("%x", 0x0000000Fu);
    EXPECT_EQ(r_ITM_STIMULUS_PORT0_8bit, 'F');
    u1 data[3] = {0xAB, 0xCD, 0xEF};
    // A null title is accepted, and the data is still dumped.
    debug_dump(nullptr, data, 3);
    EXPECT_EQ(r_ITM_STIMULUS_PORT0_8bit, '\n');  // the final newline
    // Never ready: returns without writing instead of waiting for ever.
    r_ITM_STIMULUS_PORT0 = 0;
    r_ITM_STIMULUS_PORT0_8bit = 0;
    debug_puts("lost");
    // Still the 0 set above: the call came back without storing a character.
    EXPECT_EQ(r_ITM_STIMULUS_PORT0_8bit, 0);
    r_DEMCR = 0;
}

}  // namespace READER_UNITY_ID
