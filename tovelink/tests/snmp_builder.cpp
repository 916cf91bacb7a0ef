/*
 * Writes SNMPv3 messages field by field in BER and leaves the cryptography to OpenSSL, so that the
 * library is checked against a second implementation. The fields are put together from the inside
 * out, because a header can only be written once the length of its content is known. The scoped
 * PDU comes first and is encrypted if the flags ask for it; then the header and security
 * parameters go around it. The MAC comes last, since it covers the whole finished message.
 */
#include "snmp_builder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <stdexcept>

namespace tovelink_test {

// Picks the shortest length form: 83 bytes give 53, 200 give 81 C8 and 756 give 82 02 F4. The
// content may be at most 65535 bytes long.
Bytes tlv(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Compares the bytes and not the number, so 00 00 01 01 counts as another model and would select
// triple-DES and HMAC.
bool isModel257(const Bytes& model)
{
    return model == hex("0101");
}

Bytes opensslCbc(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        throw std::runtime_error("cipher not available");
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // Without padding the output is as long as the input, so data has to be whole cipher blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

Bytes opensslCmacAes(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t n = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

Bytes opensslHmacSha1(const Bytes& key, const Bytes& data)
{
    Bytes out(20);
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

Bytes PeerMessage::scopedPdu() const
{
    Bytes pduContent =
        cat({tlv(0x02, requestId), tlv(0x02, errorStatus), tlv(0x02, errorIndex), tlv(0x30, varBinds)});
    Bytes pdu = tlv(pduTag, pduContent);
    // Replaces the single length octet behind the tag, so it suits a PDU whose content is shorter
    // than 128 bytes.
    if (pduLengthOverride >= 0) {
        pdu[1] = static_cast<uint8_t>(pduLengthOverride);
    }
    return tlv(0x30, cat({tlv(0x04, {}), tlv(0x04, {}), pdu, scopedTrailer}));
}

Bytes PeerMessage::build() const
{
    const bool auth = flags & 1, priv = flags & 2;
    const bool aes = isModel257(model);
    Bytes body = scopedPdu();
    if (priv) {
        size_t block = aes ? 16 : 8;
        Bytes padded = body;
        padded.resize((padded.size() + block - 1) / block * block, 0);
        Bytes iv;
        if (aes) {
            iv.assign(16, 0);
            // Boots go right-aligned into bytes 0 to 3 and time into bytes 4 to 7, with the salt
            // behind: boots 01020304 and time 0a0b give 01020304 00000a0b. Both must be at most
            // four bytes long here.
            for (size_t i = 0; i < boots.size() && i < 4; ++i) iv[4 - boots.size() + i] = boots[i];
            for (size_t i = 0; i < time.size() && i < 4; ++i) iv[8 - time.size() + i] = time[i];
            std::copy(salt.begin(), salt.end(), iv.begin() + 8);
            body = tlv(0x04, opensslCbc("AES-128-CBC", privKey, iv, padded, true));
        } else {
            body = tlv(0x04, opensslCbc("DES-EDE-CBC", privKey, salt, padded, true));
        }
    }
    // A marker stands in for the MAC until its place is known.
    const Bytes marker(12, 0xA5);
    Bytes global = tlv(0x30, cat({tlv(0x02, msgId), tlv(0x02, maxSize), tlv(0x04, flagsOctets.empty() ? Bytes{flags} : flagsOctets), tlv(0x02, model)}));
    Bytes security = tlv(0x04, tlv(0x30, cat({tlv(0x04, engine), tlv(0x02, boots), tlv(0x02, time), tlv(0x04, user),
                                              tlv(0x04, auth ? marker : Bytes()), tlv(0x04, priv ? salt : Bytes())})));
    Bytes message = tlv(0x30, cat({tlv(0x02, version), global, security, body}));
    if (auth) {
        auto at = std::search(message.begin(), message.end(), marker.begin(), marker.end());
        // The MAC is computed with its 12 bytes set to zero, and then its first 12 bytes are put
        // there. The marker already has the final size, so no length changes, and it must not
        // occur earlier in the message.
        std::fill(at, at + 12, 0);
        Bytes mac = aes ? opensslCmacAes(authKey, message) : opensslHmacSha1(authKey, message);
        std::copy(mac.begin(), mac.begin() + 12, at);
    }
    return message;
}

}  // namespace tovelink_test
