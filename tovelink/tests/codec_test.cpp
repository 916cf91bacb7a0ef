// BER/TLV writers, readers, INTEGER decoders and byte-string utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "tovelink/tovelink.h"

namespace READER_UNITY_ID {

using namespace tovelink_test;

// A writer's output area with its cursor and counter.
struct Out {
    // The buffer is eight bytes longer than the room handed to the writer, so a small overrun
    // lands in memory the test owns, where untouched() can see it. The cursor points into this
    // object's own buffer; a copy would still point into the original's.
    explicit Out(size_t capacity) : buf(capacity + 8, 0xEE), room(static_cast<u2>(capacity)) { cursor = buf.data(); }
    std::string written() const { return toHex(buf.data(), static_cast<size_t>(cursor - buf.data())); }
    // Scans the whole buffer, the eight spare bytes included. A stray write of 0xEE itself would
    // go unnoticed.
    bool untouched() const
    {
        for (u1 b : buf) {
            if (b != 0xEE) return false;
        }
        return true;
    }
    Bytes buf;
    u1* cursor;
    u2 room;
};

// The counts sit on both sides of each change of form: 127 is the last length that fits in one
// byte, 128 needs 81 and one byte, 256 needs 82 and two.
TEST(TlvCreate, UsesTheShortestLengthForm)
{
    const struct {
        size_t count;
        const char* header;
    } cases[] = {{0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}};
    for (const auto& c : cases) {
        Bytes data(c.count, 0x11);
        Out out(400);
        ASSERT_TRUE(tlv_create(0x04, data.data(), static_cast<u2>(c.count), &out.cursor, &out.room));
        std::string w = out.written();
        EXPECT_EQ(w.substr(0, std::strlen(c.header)), c.header) << c.count;
        // Both terms count hex digits, two per byte: the header literal is already hex, while the
        // content count has to be doubled.
        EXPECT_EQ(w.size(), std::strlen(c.header) + 2 * c.count);
        // The room must shrink by header plus content. For 128 content bytes the header takes 3,
        // so 131 are used and 269 stay.
        EXPECT_EQ(out.room, 400 - w.size() / 2);
    }
}

TEST(TlvCreate, WithoutRoomWritesNothing)
{
    Bytes data(10, 0x22);
    Out out(11);  // needs 12
    // Tag, one length byte and ten content bytes make 12, one more than the room. The refusal has
    // to come before the first byte goes out, so cursor, counter and buffer are all compared with
    // their state before the call.
    u1* before = out.cursor;
    std::string err = stderrOf([&] { EXPECT_FALSE(tlv_create(0x04, data.data(), 10, &out.cursor, &out.room)); });
    EXPECT_NE(err.find("INSUFFICIENT"), std::string::npos);
    EXPECT_EQ(out.cursor, before);
    EXPECT_EQ(out.room, 11);
    EXPECT_TRUE(out.untouched());
}

TEST(TlvSetLength, FormsAndTheirRefusals)
{
    // A fixed form may be longer than needed: 5 becomes 82 00 05 in the three-byte form. It may
    // not be too short: 128 does not fit one byte, nor 256 the two-byte form, and both are refused
    // although three bytes of room would do. The last three rows fail for lack of room instead,
    // each with its own text.
    const struct {
        u2 length;
        int form;
        u2 room;
        bool ok;
        const char* bytes;
        const char* text;
    } cases[] = {
        {5, TLV_LENGTH_SHORTEST, 3, true, "05", nullptr},
        {200, TLV_LENGTH_SHORTEST, 3, true, "81c8", nullptr},
        {300, TLV_LENGTH_SHORTEST, 3, true, "82012c", nullptr},
        {5, TLV_LENGTH_3BYTES, 3, true, "820005", nullptr},
        {5, TLV_LENGTH_2BYTES, 3, true, "8105", nullptr},
        {128, TLV_LENGTH_1BYTE, 3, false, "", "\n TLV_INSUFFICIENT_BUFFER 4\n"},
        {256, TLV_LENGTH_2BYTES, 3, false, "", "\n TLV_INSUFFICIENT_BUFFER 4\n"},
        {5, TLV_LENGTH_1BYTE, 0, false, "", "\naTLV_INSUFFICIENT_BUFFER1 \n"},
        {200, TLV_LENGTH_SHORTEST, 1, false, "", "\n TLV_INSUFFICIENT_BUFFER 2\n"},
        {300, TLV_LENGTH_SHORTEST, 2, false, "", "\n TLV_INSUFFICIENT_BUFFER 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Out out(c.room);
        bool ok = true;
        std::string err = stderrOf([&] { ok = tlv_setLength(c.length, &out.cursor, &out.room, c.form); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out.written(), c.bytes);
        // A null text marks a row that succeeds; what such a row prints is not checked.
        if (c.text) {
            EXPECT_EQ(err, c.text);
            EXPECT_TRUE(out.untouched());
        }
    }
}

TEST(TlvSetData, IsOverlapSafeAndSkipReservesRoom)
{
    // Source and target share the buffer, two bytes apart. A plain forward byte loop would reread
    // bytes it had just written and leave 0102010201020102; the expected result needs a move that
    // respects the overlap.
    Bytes buf = hex("0102030405060000");
    u1* cursor = buf.data() + 2;
    u2 room = 6;
    ASSERT_TRUE(tlv_setData(buf.data(), 6, &cursor, &room));
    EXPECT_EQ(toHex(buf), "0102010203040506");
    EXPECT_EQ(room, 0);
    u1* c = buf.data();
    // The skip may use up the room exactly. With the counter then at 0, even one more byte must be
    // refused.
    u2 r = 3;
    EXPECT_TRUE(tlv_skip(3, &c, &r));
    EXPECT_EQ(c, buf.data() + 3);
    stderrOf([&] { EXPECT_FALSE(tlv_skip(1, &c, &r)); });
}

// Content is the shortest that still reads as non-negative: when the top bit of the first byte
// would be set, a 00 goes in front. So 127 is 7f but 128 is 00 80, and values from 0x80000000 up
// take five content bytes.
TEST(Asn1Builders, IntegerForms)
{
    const struct {
        u4 value;
        const char* u4Form;
    } cases[] = {
        {0, "020100"},
        {127, "02017f"},
        {128, "02020080"},
        {0x7FFF, "02027fff"},
        {0x8000, "0203008000"},
        {0x7FFFFF, "02037fffff"},
        {0x800000, "020400800000"},
        {0x7FFFFFFF, "02047fffffff"},
        {0x80000000, "02050080000000"},
        {0xFFFFFFFF, "020500ffffffff"},
    };
    for (const auto& c : cases) {
        Out out(16);
        ASSERT_TRUE(asn1_buildU4Integer(c.value, &out.cursor, &out.room));
        EXPECT_EQ(out.written(), c.u4Form) << c.value;
    }
    // The two-byte builder writes 0x8000 as the negative-looking 02 02 80 00.
    Out two(8);
    // The four-byte builder gives 0203008000 for this same value, so the two builders are not
    // interchangeable from 0x8000 up.
    ASSERT_TRUE(asn1_buildU2Integer(0x8000, &two.cursor, &two.room));
    EXPECT_EQ(two.written(), "02028000");
    Out one(8);
    ASSERT_TRUE(asn1_buildU1Integer(0x1234 & 0xFF, &one.cursor, &one.room));
    EXPECT_EQ(one.written(), "020134");
    Out counter(8);
    // The tag is the caller's choice, the content is still the shortest: 300 is 0x012C, two bytes.
    ASSERT_TRUE(asn1_createTaggedInteger(0x41, 300, &counter.cursor, &counter.room));
    EXPECT_EQ(counter.written(), "4102012c");
}

TEST(Asn1Builders, OtherElements)
{
    Out out(64);
    const u1 oid[] = {0x2B, 0x06, 0x01};
    const u1 raw[] = {0xAA, 0xBB};
    ASSERT_TRUE(asn1_buildNull(&out.cursor, &out.room));
    ASSERT_TRUE(asn1_buildOctectString(raw, 2, &out.cursor, &out.room));
    ASSERT_TRUE(asn1_buildOid(oid, 3, &out.cursor, &out.room));
    ASSERT_TRUE(asn1_append(raw, 2, &out.cursor, &out.room));
    // This builder takes ready content bytes and copies them as they are: AA has its top bit set,
    // yet no 00 is put in front. asn1_append above goes further and adds neither tag nor length,
    // which is why a bare aabb stands in the middle of the expected string.
    ASSERT_TRUE(asn1_buildInteger(raw, 1, &out.cursor, &out.room));
    EXPECT_EQ(out.written(), "05000402aabb06032b0601aabb0201aa");
}

TEST(Asn1Tags, OpenAndCloseShortTag)
{
    Out out(200);
    // Opening writes the tag, reserves one length byte and returns that byte's address. The
    // address must be kept until the close, which works out the length from its distance to the
    // cursor.
    u1* length = asn1_openTag(0x30, &out.cursor, &out.room);
    ASSERT_NE(length, nullptr);
    const u1 content[] = {1, 2, 3};
    asn1_append(content, 3, &out.cursor, &out.room);
    std::string err = stderrOf([&] { EXPECT_TRUE(asn1_closeTag(length, out.cursor)); });
    EXPECT_EQ(out.written(), "3003010203");
    // The printed 4 is the distance from the length byte to the cursor and so includes the length
    // byte itself; the value stored is 3. The text appears on success too.
    EXPECT_EQ(err, "\nasn1_closeTag: length = 4 \n");
}

TEST(Asn1Tags, CloseTagRefusesLongContentWithoutWriting)
{
    Out out(200);
    u1* length = asn1_openTag(0x30, &out.cursor, &out.room);
    // 128 is the first content size that a single reserved length byte cannot express.
    Bytes content(128, 0x55);
    asn1_append(content.data(), 128, &out.cursor, &out.room);
    std::string err = stderrOf([&] { EXPECT_FALSE(asn1_closeTag(length, out.cursor)); });
    EXPECT_NE(err.find("\n TLV_INSUFFICIENT_BUFFER 4\n"), std::string::npos);
    // The buffer was filled with 0xEE, so a zero here was put there by the open or close call and
    // is not a leftover.
    EXPECT_EQ(*length, 0);  // the reserved byte keeps no wrong length
}

TEST(Asn1Tags, LongTagDerCloseMovesContentDown)
{
    Out out(400);
    // The first argument supplies the class bits and the second the tag number: A0 with the low
    // five bits set is BF, followed by 25. Three length bytes are reserved, enough for the longest
    // form.
    u1* length = asn1_openLongTag(0xA0, 0x25, &out.cursor, &out.room);
    ASSERT_NE(length, nullptr);
    const u1 content[] = {9, 8, 7, 6, 5};
    asn1_append(content, 5, &out.cursor, &out.room);
    u1* before = out.cursor;
    u2 roomBefore = out.room;
    // Five content bytes need only one of the three reserved length bytes, so the content moves
    // down by two. Cursor and room are passed by address because both must follow the move;
    // pointers into the content taken earlier no longer fit.
    ASSERT_TRUE(asn1_closeTag_DER(length, &out.cursor, &out.room));
    EXPECT_EQ(out.written(), "bf25050908070605");
    EXPECT_EQ(out.cursor, before - 2);
    EXPECT_EQ(out.room, roomBefore + 2);

    // 200 content bytes: two length bytes, one byte saved.
    Out big(400);
    length = asn1_openLongTag(0x80, 0x01, &big.cursor, &big.room);
    Bytes data(200, 0x33);
    asn1_append(data.data(), 200, &big.cursor, &big.room);
    ASSERT_TRUE(asn1_closeTag_DER(length, &big.cursor, &big.room));
    EXPECT_EQ(big.written().substr(0, 8), "9f0181c8");
    // Two tag bytes and two length bytes precede the content; the factor 2 turns bytes into hex
    // digits.
    EXPECT_EQ(big.written().size(), 2u * (4 + 200));
}

TEST(UpdateTagLen, PrependsHeadersFromTheInsideOut)
{
    Bytes buf(300, 0);
    // Headers are written backwards into the space before the content, and the function gets no
    // count of that space, so the caller must leave enough. Each of the two headers here takes
    // three bytes, six of the eight.
    u1* content = buf.data() + 8;
    std::memset(content, 0x44, 200);
    u2 length = 200;
    ASSERT_TRUE(updateTagLen(&length, &content, 0x04));
    EXPECT_EQ(length, 203);
    EXPECT_EQ(content, buf.data() + 5);
    EXPECT_EQ(toHex(content, 3), "0481c8");
    // The second header wraps the first together with its content: the length is now 203, or CB,
    // and grows to 206.
    ASSERT_TRUE(updateTagLen(&length, &content, 0x30));
    EXPECT_EQ(length, 206);
    EXPECT_EQ(toHex(content, 3), "3081cb");
}

TEST(TlvReadTag, FormsAndFailures)
{
    // The number in the text tells the cause: 1 no data, 2 a first byte of 00 or FF, 3 a second
    // byte whose top bit announces a third, 4 data ending after a first byte that calls for a
    // second.
    const struct {
        const char* input;
        int32_t tag;
        const char* text;
    } cases[] = {
        {"30", 0x30, nullptr},
        {"9f25", 0x9f25, nullptr},
        {"", TLV_FAILURE, "\n tlv_readTag():TLV_MALFORMED 1 \n"},
        {"00", TLV_FAILURE, "\n tlv_readTag():TLV_MALFORMED 2 \n"},
        {"ff", TLV_FAILURE, "\n tlv_readTag():TLV_MALFORMED 2 \n"},
        {"9f81", TLV_FAILURE, "\n tlv_readTag():TLV_MALFORMED 3 \n"},
        {"1f", TLV_FAILURE, "\n tlv_readTag():TLV_MALFORMED 4 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes in = hex(c.input);
        in.push_back(0);  // a byte beyond the counter that must not be read
        u1* cursor = in.data();
        u2 left = static_cast<u2>(in.size() - 1);
        int32_t tag = 0;
        std::string err = stderrOf([&] { tag = tlv_readTag(&cursor, &left); });
        EXPECT_EQ(tag, c.tag);
        if (c.text) {
            EXPECT_EQ(err, c.text);
            // A refused tag leaves the cursor where it was.
            EXPECT_EQ(cursor, in.data());
        } else {
            EXPECT_EQ(left, 0);
        }
    }
}

TEST(TlvReadLength, FormsAndFailures)
{
    // 80 reads as length zero, not as an indefinite length. Leading zeros are accepted, so 83 00
    // 01 00 is 256, but the value must fit 16 bits: in 83 01 00 00 the reader stops with 256
    // gathered from the first two bytes, as the third would make it 65536. Whether the content is
    // really present is not judged here: 05 succeeds with nothing behind it.
    const struct {
        const char* input;
        int32_t length;
        const char* text;
    } cases[] = {
        {"05", 5, nullptr},
        {"7f", 127, nullptr},
        {"80", 0, nullptr},
        {"8180", 128, nullptr},
        {"820100", 256, nullptr},
        {"83000100", 256, nullptr},
        {"82ffff", 0xFFFF, nullptr},
        {"", TLV_FAILURE, "\n tlv_readLength():TLV_MALFORMED 1 \n"},
        {"82", TLV_FAILURE, "\n tlv_readLength():TLV_MALFORMED 2 \n"},
        {"8201", TLV_FAILURE, "\n tlv_readLength():TLV_MALFORMED 2 \n"},
        {"ff", TLV_FAILURE, "\n tlv_readLength():TLV_MALFORMED 2 \n"},
        {"83010000", TLV_FAILURE, "\n tlv_readLength():TLV_MALFORMED 3 len = 256 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes in = hex(c.input);
        u1* cursor = in.data();
        u2 left = static_cast<u2>(in.size());
        int32_t length = 0;
        std::string err = stderrOf([&] { length = tlv_readLength(&cursor, &left); });
        EXPECT_EQ(length, c.length);
        if (c.text) {
            EXPECT_EQ(err, c.text);
        } else {
            EXPECT_EQ(left, 0);
        }
    }
}

TEST(TlvSearch, FindsNestedElementAndLeavesTheCounterBehindIt)
{
    Bytes in = hex("300A30080603 2B0601 040141");  // the OID example with a value behind it
    u1* cursor = in.data();
    u2 left = static_cast<u2>(in.size());
    // The search enters both 30 elements to reach the 06. It returns the content length with the
    // cursor on the content, while the counter already excludes that content.
    int32_t n = tlv_search(&cursor, &left, 0x06);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(toHex(cursor, 3), "2b0601");
    EXPECT_EQ(left, 3);  // 04 01 41 follow
    // The caller must step over the content itself before searching on; without this, cursor and
    // counter would disagree by three bytes.
    cursor += n;
    EXPECT_EQ(tlv_search(&cursor, &left, 0x04), 1);
    EXPECT_EQ(*cursor, 0x41);
    // Any tag stops at the first element.
    cursor = in.data();
    left = static_cast<u2>(in.size());
    EXPECT_EQ(tlv_search(&cursor, &left, TLV_ANY_TAG), 10);
}

// Only the INTEGER found is judged: one passed over on the way to another tag is skipped whole.
TEST(TlvSearch, AnEmptyIntegerPassedOverIsSkipped)
{
    Bytes in = hex("3005 0200 040141");
    u1* cursor = in.data();
    u2 left = static_cast<u2>(in.size());
    EXPECT_EQ(tlv_search(&cursor, &left, 0x04), 1);
    EXPECT_EQ(*cursor, 0x41);
}

TEST(TlvSearch, Failures)
{
    // A tag that is not there gives the same return value as malformed data. Only the text
    // differs, and it is the one tlv_readTag prints when it runs out of input.
    const struct {
        const char* input;
        u2 tag;
        const char* text;
    } cases[] = {
        {"300302 01FF", 0x02, "\n tlv_search():TLV_MALFORMED 2\n"},  // negative INTEGER
        {"3002 0200", 0x02, "\n tlv_search():TLV_MALFORMED 3\n"},  // INTEGER without content octets
        {"0200 020101", TLV_ANY_TAG, "\n tlv_search():TLV_MALFORMED 3\n"},
        {"3005 0203 0100", 0x02, "\n tlv_search():TLV_MALFORMED 1 \n"},  // length beyond the data
        {"3006 0401 00 0401 00", 0x02, "\n tlv_readTag():TLV_MALFORMED 1 \n"},  // not there
        {"300A", 0x02, "\n tlv_search():TLV_MALFORMED 1 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes in = hex(c.input);
        u1* cursor = in.data();
        u2 left = static_cast<u2>(in.size());
        int32_t n = 0;
        std::string err = stderrOf([&] { n = tlv_search(&cursor, &left, c.tag); });
        EXPECT_EQ(n, TLV_FAILURE);
        EXPECT_EQ(err, c.text);
    }
}

TEST(TlvNestedTagSearch, FollowsThePathScopeByScope)
{
    // 30 { 04 01 AA, A1 { 02 01 05, 9F25 02 BBCC } }, 02 01 07
    Bytes in = hex("300D 0401AA A108 020105 9F2502BBCC 020107");
    // A zero byte ends the path. 9F and 25 together are one step, since the low five bits of 9F
    // are all set and announce a second tag byte.
    const u1 path[] = {0x30, 0xA1, 0x9F, 0x25, 0};
    u1* cursor = in.data();
    u2 left = static_cast<u2>(in.size());
    int32_t n = tlv_nestedTagSearch(&cursor, &left, path);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(toHex(cursor, 2), "bbcc");
    // Unlike after tlv_search, the counter here matches the two content bytes found, not the three
    // bytes of 020107 that follow.
    EXPECT_EQ(left, 2);
    // An element only inside a sibling is not found: each scope is read element by element.
    const u1 wrong[] = {0x30, 0x02, 0x00};  // 02 01 05 sits inside A1, not in the 30's scope
    cursor = in.data();
    left = static_cast<u2>(in.size());
    stderrOf([&] { EXPECT_EQ(tlv_nestedTagSearch(&cursor, &left, wrong), TLV_FAILURE); });
}

TEST(Asn1Decoders, IntegersBooleansAndCompare)
{
    // Leading zeros do not count towards the size. A value with too many significant bytes yields
    // 0, so the caller cannot tell it from a real zero.
    Bytes v = hex("0000012345");
    EXPECT_EQ(asn1_integerAsU4(v.data(), 5), 0x12345u);
    EXPECT_EQ(asn1_integerAsU2(v.data(), 5), 0);  // three significant bytes
    EXPECT_EQ(asn1_integerAsU1(v.data() + 4, 1), 0x45);
    EXPECT_EQ(asn1_integerAsU1(v.data(), 4), 0);
    Bytes five = hex("0102030405");
    EXPECT_EQ(asn1_integerAsU4(five.data(), 5), 0u);
    Bytes two = hex("00ff01");
    EXPECT_EQ(asn1_integerAsU2(two.data(), 3), 0xff01);
    EXPECT_EQ(asn1_booleanAsU1(two.data() + 1, 1), 1);
    EXPECT_EQ(asn1_booleanAsU1(two.data(), 1), 0);
    EXPECT_EQ(asn1_booleanAsU1(two.data(), 0), 0);

    // The comparison is unsigned and ignores leading zeros: 000100 is 256 and beats ff, which is
    // 255. The result is 1 for greater, 0 for equal and 0xFF, not -1, for less.
    Bytes a = hex("000100"), b = hex("ff"), c = hex("0100");
    EXPECT_EQ(asn1_integerCompare(a.data(), 3, b.data(), 1), 1);
    EXPECT_EQ(asn1_integerCompare(b.data(), 1, a.data(), 3), 0xFF);
    EXPECT_EQ(asn1_integerCompare(a.data(), 3, c.data(), 2), 0);
    Bytes d = hex("0101");
    EXPECT_EQ(asn1_integerCompare(c.data(), 2, d.data(), 2), 0xFF);
}

TEST(Asn1Decoders, OidValueInBase128)
{
    // Seven bits go into each output byte, and every byte but the last has its top bit set. The
    // size follows from the input length alone, so short values are padded with 80: 0100 is 256,
    // or 2 times 128, and becomes 80 82 00.
    const struct {
        const char* number;
        const char* encoded;
    } cases[] = {
        {"", "00"},
        {"7f", "807f"},
        {"80", "8100"},
        {"0100", "808200"},
        {"ffffffff", "8fffffff7f"},
    };
    for (const auto& c : cases) {
        Bytes n = hex(c.number);
        u1 out[16];
        u2 count = asn1_buildOIDValue(n.data(), static_cast<u2>(n.size()), out);
        EXPECT_EQ(toHex(out, count), c.encoded) << c.number;
        // One input byte gives 17 / 8 = 2 output bytes, four give 44 / 8 = 5, and empty input
        // still gives one.
        EXPECT_EQ(count, (9 * n.size() + 8) / 8);
    }
}

TEST(Utils, ByteStringHelpers)
{
    Bytes a = hex("00112233"), b = hex("00112234");
    // These comparisons return 1 for equal and 0 for different, the reverse of what memcmp users
    // expect.
    EXPECT_EQ(utils_compare(a.data(), b.data(), 3), 1);
    EXPECT_EQ(utils_compare(a.data(), b.data(), 4), 0);
    EXPECT_EQ(utils_compare2(a.data(), 3, b.data(), 3), 1);
    EXPECT_EQ(utils_compare2(a.data(), 3, b.data(), 4), 0);
    // Here the lengths may differ: the second string has to be a prefix of the first, so a shorter
    // first string fails.
    EXPECT_EQ(utils_compare3(a.data(), 4, b.data(), 3), 1);
    EXPECT_EQ(utils_compare3(a.data(), 2, b.data(), 3), 0);
    EXPECT_EQ(secureUtils_compare(a.data(), b.data(), 4), 0);
    EXPECT_EQ(secureUtils_compare(a.data(), b.data(), 3), 1);
    EXPECT_EQ(secureUtils_compare2(a.data(), 4, b.data(), 3), 0);
    EXPECT_EQ(utils_msbIndex(a.data(), 4), 1);
    Bytes zeros(5, 0);
    // An all-zero string gives 0, the same answer as a string whose first byte is non-zero.
    EXPECT_EQ(utils_msbIndex(zeros.data(), 5), 0);
    EXPECT_EQ(utils_getU2(a.data() + 1), 0x1122);
    EXPECT_EQ(utils_getU4(a.data()), 0x00112233u);
    u1 w[4];
    utils_setU4(w, 0xA1B2C3D4);
    EXPECT_EQ(toHex(w, 4), "a1b2c3d4");
    utils_setU2(w, 0x0102);
    EXPECT_EQ(toHex(w, 2), "0102");
    EXPECT_EQ(utils_swapBytesU4(0x11223344), 0x44332211u);
    // The result replaces the first operand, so the checks above that read it have to come before
    // this.
    utils_xor(a.data(), b.data(), 4);
    EXPECT_EQ(toHex(a), "00000007");
    utils_fill(a.data(), 4, 0x9);
    EXPECT_EQ(toHex(a), "09090909");
    Bytes overlap = hex("0102030400");
    // The source comes first, then the target. As they overlap by three bytes, a forward byte loop
    // would spread the first byte and give 0101010101.
    utils_copy(overlap.data(), overlap.data() + 1, 4);
    EXPECT_EQ(toHex(overlap), "0101020304");
}

TEST(Match, FindsTheFirstOccurrence)
{
    Bytes data = hex("3000 0400 04 0C 000000000000000000000000 0400");
    Bytes zeros(12, 0);
    // The single zeros at offsets 1 and 3 are too short a run; the twelve in a row begin at 6.
    EXPECT_EQ(match(data.data(), static_cast<u2>(data.size()), zeros.data(), 12), 6);
    Bytes pattern = hex("0400");
    // The pattern occurs at offsets 2 and 18, and the lower one must be returned.
    EXPECT_EQ(match(data.data(), static_cast<u2>(data.size()), pattern.data(), 2), 2);
    Bytes absent = hex("0401");
    EXPECT_EQ(match(data.data(), static_cast<u2>(data.size()), absent.data(), 2), -1);
    EXPECT_EQ(match(pattern.data(), 2, data.data(), 3), -1);  // pattern longer than data
    // The result is signed; a caller that keeps it in a u4 sees 0xFFFFFFFF for no match.
    EXPECT_EQ(static_cast<u4>(match(absent.data(), 2, data.data(), 20)), 0xFFFFFFFFu);
}

TEST(Pmem, StoresTheWord)
{
    // The starting value differs from the stored one, so the check can only pass if the call wrote
    // the word.
    u4 word = 7;
    pmemDriver_eraseWriteU4(&word, 0xCAFEBABE);
    EXPECT_EQ(word, 0xCAFEBABEu);
}

}  // namespace READER_UNITY_ID
