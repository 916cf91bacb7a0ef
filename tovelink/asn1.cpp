/*
 * Builds BER elements at a cursor and reads INTEGER and BOOLEAN content back. Builders that share
 * one cursor and counter lay their elements out one after another. Where the length is not known
 * beforehand, an open call reserves length bytes and returns their address, the caller appends the
 * content, and the matching close call fills them in. The INTEGER decoders go through one helper
 * that strips leading zero bytes, so they read content as unsigned.
 */
#include "tovelink/asn1.h"

#include <cstdio>

#include "tovelink/tlv.h"
#include "tovelink/utils.h"

bool asn1_buildNull(u1** cursor, u2* remaining)
{
    return tlv_create(ASN1_TAG_NULL, nullptr, 0, cursor, remaining);
}

bool asn1_buildOctectString(const u1* data, u2 n, u1** cursor, u2* remaining)
{
    return tlv_create(ASN1_TAG_OCTETSTRING, data, n, cursor, remaining);
}

bool asn1_buildOid(const u1* data, u2 n, u1** cursor, u2* remaining)
{
    return tlv_create(ASN1_TAG_OID, data, n, cursor, remaining);
}

bool asn1_append(const u1* data, u2 n, u1** cursor, u2* remaining)
{
    return tlv_setData(data, n, cursor, remaining);
}

bool asn1_buildInteger(const u1* data, u2 n, u1** cursor, u2* remaining)
{
    return tlv_create(ASN1_TAG_INTEGER, data, n, cursor, remaining);
}

bool asn1_buildU1Integer(u1 v, u1** cursor, u2* remaining)
{
    return tlv_create(ASN1_TAG_INTEGER, &v, 1, cursor, remaining);
}

bool asn1_buildU2Integer(u2 v, u1** cursor, u2* remaining)
{
    // A single byte holds only up to 127, since bit 7 is the sign: 127 gives 7F, 128 gives 00 80.
    if (v < 128) {
        return asn1_buildU1Integer(static_cast<u1>(v), cursor, remaining);
    }
    u1 content[2];
    utils_setU2(content, v);
    return tlv_create(ASN1_TAG_INTEGER, content, 2, cursor, remaining);
}

bool asn1_buildU4Integer(u4 v, u1** cursor, u2* remaining)
{
    if (v <= 0x7FFF) {
        return asn1_buildU2Integer(static_cast<u2>(v), cursor, remaining);
    }
    // The zero in front stays available as a sign byte: 0x8000 lies here as 00 00 00 80 00 and
    // goes out as 00 80 00.
    u1 content[5] = {0};
    utils_setU4(content + 1, v);
    if (v <= 0x7FFFFF) {
        return tlv_create(ASN1_TAG_INTEGER, content + 2, 3, cursor, remaining);
    }
    if (v <= 0x7FFFFFFF) {
        return tlv_create(ASN1_TAG_INTEGER, content + 1, 4, cursor, remaining);
    }
    return tlv_create(ASN1_TAG_INTEGER, content, 5, cursor, remaining);
}

bool asn1_createTaggedInteger(u1 tag, u4 v, u1** cursor, u2* remaining)
{
    // The builder moves the cursor, so the place of the tag is kept to write over it afterwards.
    u1* start = *cursor;
    if (!asn1_buildU4Integer(v, cursor, remaining)) {
        return false;
    }
    start[0] = tag;
    return true;
}

u1* asn1_openTag(u1 tag, u1** cursor, u2* remaining)
{
    if (*remaining < 2) {
        std::fputs("\n asn1_openTag(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return nullptr;
    }
    u1* p = *cursor;
    p[0] = tag;
    p[1] = 0;
    *cursor = p + 2;
    *remaining = static_cast<u2>(*remaining - 2);
    return p + 1;
}

bool asn1_closeTag(u1* lengthPosition, u1* end)
{
    if (lengthPosition == nullptr || end == nullptr || end <= lengthPosition) {
        std::fputs("\n asn1_closeTag(): bad positions \n", stderr);
        return false;
    }
    std::fprintf(stderr, "\nasn1_closeTag: length = %u \n", static_cast<unsigned>(end - lengthPosition));
    // The length byte itself is not content: with end six bytes past lengthPosition the content is
    // 5.
    u4 content = static_cast<u4>(end - lengthPosition - 1);
    if (content >= 128) {
        std::fputs("\n TLV_INSUFFICIENT_BUFFER 4\n", stderr);
        return false;
    }
    *lengthPosition = static_cast<u1>(content);
    return true;
}

u1* asn1_openLongTag(u1 tagClass, u1 number, u1** cursor, u2* remaining)
{
    if (*remaining < 5) {
        std::fputs("\n asn1_openLongTag(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return nullptr;
    }
    u1* p = *cursor;
    p[0] = static_cast<u1>(tagClass | 0x1F);
    p[1] = number;
    // Three bytes take the longest form a u2 length needs, 82 and two length bytes.
    p[2] = p[3] = p[4] = 0;
    *cursor = p + 5;
    *remaining = static_cast<u2>(*remaining - 5);
    return p + 2;
}

bool asn1_closeTag_DER(u1* lengthPosition, u1** cursor, u2* remaining)
{
    if (lengthPosition == nullptr || *cursor < lengthPosition + 3) {
        std::fputs("\n asn1_closeTag_DER(): bad positions \n", stderr);
        return false;
    }
    u4 content = static_cast<u4>(*cursor - lengthPosition - 3);
    if (content > 0xFFFF) {
        std::fputs("\n TLV_INSUFFICIENT_BUFFER 4\n", stderr);
        return false;
    }
    // For 5 content bytes the length takes one byte: two are saved, the content moves from offset
    // 3 to offset 1, and the cursor goes back by 2.
    u2 lengthBytes = tlv_lengthSize(static_cast<u2>(content));
    u2 room = 3;
    u1* p = lengthPosition;
    tlv_setLength(static_cast<u2>(content), &p, &room, TLV_LENGTH_SHORTEST);
    u2 saved = static_cast<u2>(3 - lengthBytes);
    if (saved != 0) {
        // The two areas overlap, so the copy has to run from the low address upwards.
        utils_copy(lengthPosition + 3, lengthPosition + lengthBytes, static_cast<u2>(content));
        *cursor -= saved;
        *remaining = static_cast<u2>(*remaining + saved);
    }
    return true;
}

namespace {

// Significant bytes after leading zeros.
u2 significant(const u1* data, u2 n, const u1** first)
{
    u2 i = 0;
    while (i < n && data[i] == 0) {
        ++i;
    }
    *first = data + i;
    return static_cast<u2>(n - i);
}

u4 bigEndian(const u1* p, u2 n)
{
    u4 v = 0;
    for (u2 i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

u1 asn1_integerAsU1(const u1* data, u2 n)
{
    const u1* p;
    u2 count = significant(data, n, &p);
    // Zero has no significant byte left and gives 0, the same result as a value too large for the
    // type.
    return count == 1 ? p[0] : 0;
}

u2 asn1_integerAsU2(const u1* data, u2 n)
{
    const u1* p;
    u2 count = significant(data, n, &p);
    return (count >= 1 && count <= 2) ? static_cast<u2>(bigEndian(p, count)) : 0;
}

u4 asn1_integerAsU4(const u1* data, u2 n)
{
    const u1* p;
    u2 count = significant(data, n, &p);
    return (count >= 1 && count <= 4) ? bigEndian(p, count) : 0;
}

u1 asn1_booleanAsU1(const u1* data, u2 n)
{
    return (n > 0 && data[0] != 0) ? 1 : 0;
}

u1 asn1_integerCompare(const u1* a, u2 aLength, const u1* b, u2 bLength)
{
    const u1* pa;
    const u1* pb;
    u2 na = significant(a, aLength, &pa);
    u2 nb = significant(b, bLength, &pb);
    // Without leading zeros the number with more bytes is the larger; only equal counts need the
    // bytes themselves.
    if (na != nb) {
        return na > nb ? 1 : 0xFF;
    }
    for (u2 i = 0; i < na; ++i) {
        if (pa[i] != pb[i]) {
            return pa[i] > pb[i] ? 1 : 0xFF;
        }
    }
    return 0;
}

u2 asn1_buildOIDValue(const u1* data, u2 n, u1* out)
{
    u4 groups = (9u * n + 8u) / 8u;
    if (groups > 0xFFFF) {
        std::fputs("\n asn1_buildOIDValue(): value too long \n", stderr);
        return 0;
    }
    u2 count = static_cast<u2>(groups);
    // Group g (0 = least significant) holds bits 7g .. 7g+6 of the number.
    for (u2 g = 0; g < count; ++g) {
        u1 group = 0;
        for (u1 b = 0; b < 7; ++b) {
            u4 bit = 7u * g + b;
            if (bit < 8u * n) {
                u1 byte = data[n - 1 - bit / 8];
                group = static_cast<u1>(group | (((byte >> (bit % 8)) & 1u) << b));
            }
        }
        // The last byte goes without the continuation bit. 01 00 (256) fills three groups and
        // comes out as 80 82 00; the empty top group is kept.
        out[count - 1 - g] = static_cast<u1>(group | (g == 0 ? 0x00 : 0x80));
    }
    return count;
}
