// BER tag-length-value writers and readers over a cursor and a remaining-byte counter.
//
// Writers store at *cursor, advance it and lower *remaining; one that lacks room writes nothing,
// reports the shortage on standard error and returns false.
// Readers advance over what they consume and return a non-negative tag or length, or
// TLV_FAILURE after writing their text to standard error; on failure cursor and counter stay put.
#pragma once
#include "tovelink/types.h"

// Length forms for tlv_setLength.
#define TLV_LENGTH_SHORTEST (-1)
#define TLV_LENGTH_1BYTE 1
#define TLV_LENGTH_2BYTES 2
#define TLV_LENGTH_3BYTES 3

// Tag value that makes tlv_search stop at any element.
#define TLV_ANY_TAG 0xFFFF

bool tlv_setTag(u2 tag, u1** cursor, u2* remaining);
bool tlv_setLength(u2 length, u1** cursor, u2* remaining, int form);
bool tlv_setData(const u1* data, u2 count, u1** cursor, u2* remaining);
bool tlv_create(u2 tag, const u1* data, u2 count, u1** cursor, u2* remaining);
bool tlv_skip(u2 count, u1** cursor, u2* remaining);

// Bytes tlv_setLength(length, ..., TLV_LENGTH_SHORTEST) writes.
u2 tlv_lengthSize(u2 length);

// Writes the shortest length and then the one-byte tag in front of the length bytes of content
// that start at *cursor; moves *cursor back over them and adds their size to *length. The caller
// reserves up to 4 bytes in front of the content. Fails, writing nothing, when the grown length
// would not fit 16 bits.
bool updateTagLen(u2* length, u1** cursor, u1 tag);

int32_t tlv_readTag(u1** cursor, u2* remaining);
int32_t tlv_readLength(u1** cursor, u2* remaining);
// Finds the next element with the tag (TLV_ANY_TAG: any), entering constructed elements and
// skipping primitive ones. Leaves the cursor on its content, the counter holding the bytes after
// that content, and returns the content length.
int32_t tlv_search(u1** cursor, u2* remaining, u2 tag);
// Follows a zero-terminated path of tags (two list bytes for a two-byte tag), element by element
// in each scope. Leaves the cursor on the last element's content, the counter holding what is
// left of its scope after its header, and returns its content length.
int32_t tlv_nestedTagSearch(u1** cursor, u2* remaining, const u1* path);
