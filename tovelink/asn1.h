// ASN.1 BER builders (append at a cursor, see tlv.h) and decoders of INTEGER content.
// INTEGER content is unsigned big-endian.
#pragma once
#include "tovelink/types.h"

#define ASN1_TAG_INTEGER 0x02
#ifndef ASN1_TAG_OCTETSTRING
#define ASN1_TAG_OCTETSTRING 4
#endif
#define ASN1_TAG_NULL 0x05
#define ASN1_TAG_OID 0x06
#define ASN1_TAG_SEQUENCE 0x30

bool asn1_buildNull(u1** cursor, u2* remaining);
bool asn1_buildOctectString(const u1* data, u2 n, u1** cursor, u2* remaining);
bool asn1_buildOid(const u1* data, u2 n, u1** cursor, u2* remaining);
bool asn1_append(const u1* data, u2 n, u1** cursor, u2* remaining);
bool asn1_buildInteger(const u1* data, u2 n, u1** cursor, u2* remaining);
// 02 01 and the low byte of v.
bool asn1_buildU1Integer(u1 v, u1** cursor, u2* remaining);
// Below 128 one byte, else 02 02 and two bytes (from 0x8000 the content reads as negative).
bool asn1_buildU2Integer(u2 v, u1** cursor, u2* remaining);
// Never negative: 1 to 4 content bytes, a leading zero byte above 0x7FFFFFFF.
bool asn1_buildU4Integer(u4 v, u1** cursor, u2* remaining);
bool asn1_createTaggedInteger(u1 tag, u4 v, u1** cursor, u2* remaining);

// Tag and one reserved length byte; returns the reserved byte, or null when there is no room.
u1* asn1_openTag(u1 tag, u1** cursor, u2* remaining);
// Fills the reserved byte with end - lengthPosition - 1; fails for 128 content bytes or more.
bool asn1_closeTag(u1* lengthPosition, u1* end);
// class|0x1F, number and three reserved length bytes; returns the first of them, or null.
u1* asn1_openLongTag(u1 tagClass, u1 number, u1** cursor, u2* remaining);
// Writes the shortest length at the reserved place and moves the content down behind it,
// giving the saved bytes back to cursor and counter.
bool asn1_closeTag_DER(u1* lengthPosition, u1** cursor, u2* remaining);

// Decoders ignore leading zero bytes; a value that does not fit gives 0.
u1 asn1_integerAsU1(const u1* data, u2 n);
u2 asn1_integerAsU2(const u1* data, u2 n);
u4 asn1_integerAsU4(const u1* data, u2 n);
u1 asn1_booleanAsU1(const u1* data, u2 n);
// 1 when a > b, 0xFF when a < b, 0 when equal.
u1 asn1_integerCompare(const u1* a, u2 aLength, const u1* b, u2 bLength);
// The n-byte big-endian number in base 128 into out, which must hold (9n + 8) / 8 bytes;
// returns that count.
u2 asn1_buildOIDValue(const u1* data, u2 n, u1* out);
