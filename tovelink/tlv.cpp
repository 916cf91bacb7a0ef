/*
 * Writes and reads tag-length-value records in a caller's buffer through a cursor and a count of
 * remaining bytes. Writers check the space before storing anything, and readers work on local
 * copies of the position, so a failure prints to standard error and leaves cursor and count as
 * they were. The two searches are built on tlv_readTag and tlv_readLength, which return the number
 * itself or a negative TLV_FAILURE. tlv_search looks through nested records, while
 * tlv_nestedTagSearch follows a path of tags level by level.
 */
#include "tovelink/tlv.h"

#include <cstdio>

#include "tovelink/utils.h"

namespace {

bool isConstructed(u2 tag)
{
    // The constructed bit sits in the first tag byte, which is the high byte of a two-byte tag:
    // 0x7F49 is tested as 0x7F.
    u1 first = static_cast<u1>(tag > 0xFF ? tag >> 8 : tag);
    return (first & 0x20) != 0;
}

u2 tagSize(u2 tag)
{
    return tag > 0xFF ? 2 : 1;
}

}  // namespace

u2 tlv_lengthSize(u2 length)
{
    if (length < 128) {
        return 1;
    }
    return length < 256 ? 2 : 3;
}

bool tlv_setTag(u2 tag, u1** cursor, u2* remaining)
{
    u2 need = tagSize(tag);
    if (*remaining < need) {
        std::fputs("\n tlv_setTag(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return false;
    }
    u1* p = *cursor;
    if (need == 2) {
        *p++ = static_cast<u1>(tag >> 8);
    }
    *p++ = static_cast<u1>(tag);
    *cursor = p;
    *remaining = static_cast<u2>(*remaining - need);
    return true;
}

bool tlv_setLength(u2 length, u1** cursor, u2* remaining, int form)
{
    if (form == TLV_LENGTH_SHORTEST) {
        form = tlv_lengthSize(length);
    }
    // A form longer than needed is accepted, so length 5 in three bytes becomes 82 00 05. A form
    // too short for the length is refused, as 200 would be in one byte.
    if (form < TLV_LENGTH_1BYTE || form > TLV_LENGTH_3BYTES || (form == TLV_LENGTH_1BYTE && length >= 128) ||
        (form == TLV_LENGTH_2BYTES && length >= 256)) {
        std::fputs("\n TLV_INSUFFICIENT_BUFFER 4\n", stderr);
        return false;
    }
    // The form serves as both the byte count and, less one, the index into the messages, so the
    // constants must stay 1, 2 and 3.
    u2 need = static_cast<u2>(form);
    if (*remaining < need) {
        static const char* const shortage[] = {"\naTLV_INSUFFICIENT_BUFFER1 \n", "\n TLV_INSUFFICIENT_BUFFER 2\n",
                                               "\n TLV_INSUFFICIENT_BUFFER 3\n"};
        std::fputs(shortage[form - 1], stderr);
        return false;
    }
    u1* p = *cursor;
    if (form == TLV_LENGTH_1BYTE) {
        *p++ = static_cast<u1>(length);
    } else if (form == TLV_LENGTH_2BYTES) {
        *p++ = 0x81;
        *p++ = static_cast<u1>(length);
    } else {
        *p++ = 0x82;
        *p++ = static_cast<u1>(length >> 8);
        *p++ = static_cast<u1>(length);
    }
    *cursor = p;
    *remaining = static_cast<u2>(*remaining - need);
    return true;
}

bool tlv_setData(const u1* data, u2 count, u1** cursor, u2* remaining)
{
    if (*remaining < count) {
        std::fputs("\n tlv_setData(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return false;
    }
    utils_copy(data, *cursor, count);
    *cursor += count;
    *remaining = static_cast<u2>(*remaining - count);
    return true;
}

bool tlv_create(u2 tag, const u1* data, u2 count, u1** cursor, u2* remaining)
{
    // Summed in u4 because the total can pass 65535: a two-byte tag with 65535 data bytes needs 2
    // + 3 + 65535 = 65540.
    u4 need = static_cast<u4>(tagSize(tag)) + tlv_lengthSize(count) + count;
    if (*remaining < need) {
        std::fputs("\n tlv_create(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return false;
    }
    // Data first: it may overlap the bytes the header takes.
    utils_copy(data, *cursor + tagSize(tag) + tlv_lengthSize(count), count);
    // Neither call can run out of room, since the check above covered the header as well as the
    // data.
    tlv_setTag(tag, cursor, remaining);
    tlv_setLength(count, cursor, remaining, TLV_LENGTH_SHORTEST);
    *cursor += count;
    *remaining = static_cast<u2>(*remaining - count);
    return true;
}

bool tlv_skip(u2 count, u1** cursor, u2* remaining)
{
    if (*remaining < count) {
        std::fputs("\n tlv_skip(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return false;
    }
    *cursor += count;
    *remaining = static_cast<u2>(*remaining - count);
    return true;
}

// Puts a header in front of a value already in place, with the cursor on its first byte. The
// caller must keep 1 + lengthBytes writable bytes before it, as nothing here checks that. For
// length 200 the cursor moves back 3, the bytes 81 C8 follow the tag, and length becomes 203,
// ready for wrapping in an outer record.
bool updateTagLen(u2* length, u1** cursor, u1 tag)
{
    u2 lengthBytes = tlv_lengthSize(*length);
    if (static_cast<u4>(*length) + 1 + lengthBytes > 0xFFFF) {
        std::fputs("\n updateTagLen(): TLV_INSUFFICIENT_BUFFER \n", stderr);
        return false;
    }
    u1* start = *cursor - 1 - lengthBytes;
    u1* p = start;
    u2 room = static_cast<u2>(1 + lengthBytes);
    tlv_setTag(tag, &p, &room);
    tlv_setLength(*length, &p, &room, TLV_LENGTH_SHORTEST);
    *cursor = start;
    *length = static_cast<u2>(*length + 1 + lengthBytes);
    return true;
}

int32_t tlv_readTag(u1** cursor, u2* remaining)
{
    if (*remaining < 1) {
        std::fputs("\n tlv_readTag():TLV_MALFORMED 1 \n", stderr);
        return TLV_FAILURE;
    }
    u1* p = *cursor;
    u1 first = p[0];
    if (first == 0x00 || first == 0xFF) {
        std::fputs("\n tlv_readTag():TLV_MALFORMED 2 \n", stderr);
        return TLV_FAILURE;
    }
    // Low five bits all set announce a second tag byte; 7F 49 is returned as 0x7F49. A second byte
    // with its top bit set would continue the tag further, and is refused.
    if ((first & 0x1F) != 0x1F) {
        *cursor = p + 1;
        *remaining = static_cast<u2>(*remaining - 1);
        return first;
    }
    if (*remaining < 2) {
        std::fputs("\n tlv_readTag():TLV_MALFORMED 4 \n", stderr);
        return TLV_FAILURE;
    }
    if ((p[1] & 0x80) != 0) {
        std::fputs("\n tlv_readTag():TLV_MALFORMED 3 \n", stderr);
        return TLV_FAILURE;
    }
    *cursor = p + 2;
    *remaining = static_cast<u2>(*remaining - 2);
    return (first << 8) | p[1];
}

int32_t tlv_readLength(u1** cursor, u2* remaining)
{
    if (*remaining < 1) {
        std::fputs("\n tlv_readLength():TLV_MALFORMED 1 \n", stderr);
        return TLV_FAILURE;
    }
    u1* p = *cursor;
    u1 first = p[0];
    if ((first & 0x80) == 0) {
        *cursor = p + 1;
        *remaining = static_cast<u2>(*remaining - 1);
        return first;
    }
    u2 count = first & 0x7F;
    if (static_cast<u4>(count) + 1 > *remaining) {
        std::fputs("\n tlv_readLength():TLV_MALFORMED 2 \n", stderr);
        return TLV_FAILURE;
    }
    // Builds the length from the high byte down, so 82 01 00 gives 256. Leading zero bytes are
    // accepted; only a value above 0xFFFF fails.
    u4 value = 0;
    for (u2 i = 1; i <= count; ++i) {
        u4 next = (value << 8) | p[i];
        if (next > 0xFFFF) {
            std::fprintf(stderr, "\n tlv_readLength():TLV_MALFORMED 3 len = %u \n", static_cast<unsigned>(value));
            return TLV_FAILURE;
        }
        value = next;
    }
    *cursor = p + 1 + count;
    *remaining = static_cast<u2>(*remaining - 1 - count);
    return static_cast<int32_t>(value);
}

// Returns the value's length and leaves the cursor on its first byte, while remaining counts only
// the bytes after the value. Running out of input without a match ends in tlv_readTag's failure,
// so a missing tag also prints a message.
int32_t tlv_search(u1** cursor, u2* remaining, u2 tag)
{
    u1* p = *cursor;
    u2 left = *remaining;
    for (;;) {
        int32_t found = tlv_readTag(&p, &left);
        if (found < 0) {
            return TLV_FAILURE;
        }
        int32_t length = tlv_readLength(&p, &left);
        if (length < 0) {
            return TLV_FAILURE;
        }
        if (length > left) {
            std::fputs("\n tlv_search():TLV_MALFORMED 1 \n", stderr);
            return TLV_FAILURE;
        }
        if (tag == TLV_ANY_TAG || found == tag) {
            // An INTEGER has at least one content octet (X.690 8.3.1): 02 00 is no number,
            // not even 0.
            if (found == 0x02 && length == 0) {
                std::fputs("\n tlv_search():TLV_MALFORMED 3\n", stderr);
                return TLV_FAILURE;
            }
            // Refuses negative INTEGERs; the length tests above ensure that p[0] exists.
            if (found == 0x02 && (p[0] & 0x80) != 0) {
                std::fputs("\n tlv_search():TLV_MALFORMED 2\n", stderr);
                return TLV_FAILURE;
            }
            *cursor = p;
            *remaining = static_cast<u2>(left - length);
            return length;
        }
        // Only primitive values are stepped over. For a constructed record the loop carries on at
        // its first child, so matches come in buffer order at any depth.
        if (!isConstructed(static_cast<u2>(found))) {
            p += length;
            left = static_cast<u2>(left - length);
        }
    }
}

// The path is a zero-terminated string of tag bytes: 30 02 finds the first 30, then the first 02
// directly inside it. Records that don't match are skipped whole, and there is no return to a
// later sibling if the inner tag is missing. Here remaining still includes the value found.
int32_t tlv_nestedTagSearch(u1** cursor, u2* remaining, const u1* path)
{
    if (path == nullptr || path[0] == 0) {
        std::fputs("\n tlv_nestedTagSearch(): empty path \n", stderr);
        return TLV_FAILURE;
    }
    u1* p = *cursor;
    u2 scope = *remaining;
    int32_t length = TLV_FAILURE;
    while (*path != 0) {
        u2 want = *path++;
        if ((want & 0x1F) == 0x1F) {
            if (*path == 0) {
                std::fputs("\n tlv_nestedTagSearch(): truncated path \n", stderr);
                return TLV_FAILURE;
            }
            want = static_cast<u2>((want << 8) | *path++);
        }
        for (;;) {
            int32_t found = tlv_readTag(&p, &scope);
            if (found < 0) {
                return TLV_FAILURE;
            }
            length = tlv_readLength(&p, &scope);
            if (length < 0) {
                return TLV_FAILURE;
            }
            if (length > scope) {
                std::fputs("\n tlv_nestedTagSearch():TLV_MALFORMED \n", stderr);
                return TLV_FAILURE;
            }
            if (found == want) {
                break;
            }
            p += length;
            scope = static_cast<u2>(scope - length);
        }
        // Confines the next tag to the record just entered; after the last tag the enclosing scope
        // is kept for the caller.
        if (*path != 0) {
            scope = static_cast<u2>(length);
        }
    }
    *cursor = p;
    *remaining = scope;
    return length;
}
