/*
 * Runs one 8-byte block through 48 Feistel rounds, three DES passes in a row, for single, two-key
 * and three-key use alike. The key setters all end in schedule3, which lays out the round keys for
 * both directions in the order the rounds use them, so encryption and decryption share one loop
 * and differ only in the array they read. S-box and P lookups come from a table computed at
 * compile time. Each call of algoDES_process builds its own schedule on the stack and wipes it
 * after use, so nothing is kept between blocks.
 */
#include "tovelink/algoDES.h"

#include <cstdio>

#include "tovelink/utils.h"

namespace {

// FIPS 46-3 tables; bit 1 is the most significant bit of the input.
constexpr u1 kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                    14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Inverse of kIP: kIP moves input bit 1 to position 40, and the first entry here takes bit 40 back
// to position 1.
constexpr u1 kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22,
                    62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11,
                    51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Widens 32 bits to 48: each group of six shares its edge bits with its neighbours, wrapping from
// bit 32 to bit 1.
constexpr u1 kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                   16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

// Used only while kSpTables is built; the rounds see it through those entries.
constexpr u1 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Skips bits 8, 16, ... 64, the parity bits of the key bytes, so keys that differ only there give
// the same schedule.
constexpr u1 kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35, 27,
                     19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Entries up to 28 pick from the first key half, the larger ones from the second; eight of the 56
// bits are left out in each round.
constexpr u1 kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                     41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left shifts of the key halves per round.
constexpr u1 encrypt_rotate_tab[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is stored as four rows of 16, so an entry sits at 16 * row + column.
constexpr u1 kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5, 10, 3, 13, 4,  7,  15, 2,  8,  14, 12, 0, 1, 10,
     6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6, 9, 3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,
     11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2, 8, 13, 7, 0,  9,  3,  4,  6,  10, 2,  8, 5, 14,
     12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2, 12, 5, 10, 14, 7,  1,  10, 13, 0,  6,  9, 8, 7,
     4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4, 15, 13, 8, 11, 5,  6,  15, 0,  3,  4,  7, 2, 12,
     1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3, 14, 5, 2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,
     9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9, 14, 11, 2, 12, 4,  7,  13, 1,  5,  0, 15, 10,
     3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5, 6, 3,  0,  14, 11, 8,  12, 7,  1,  14, 2, 13,
     6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2,  7,  12, 9,  5,  6,  1, 13, 14,
     0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10, 1, 13, 11, 6,  4,  3,  2,  12, 9,  5, 15, 10,
     11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6, 1, 13, 0, 11, 7,  4,  9,  1,  10, 14, 3, 5, 12,
     2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8, 0, 5,  9,  2,  6,  11, 13, 8,  1,  4, 10, 7,
     9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1, 15, 13, 8,  10, 3,  7,  4,  12, 5, 6, 11,
     0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3, 5, 8,  2,  1,  14, 7,  4,  10, 8, 13,
     15, 12, 9,  0,  3,  5,  6,  11},
};

// Picks table bits (1 = most significant of an inBits-wide input) into a value, first pick on top.
constexpr uint64_t permute(uint64_t in, unsigned inBits, const u1* table, unsigned n)
{
    uint64_t out = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Table entries count from 1 at the top: entry 58 of a 64-bit input means a right shift by
        // 6.
        out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
    }
    return out;
}

// The eight S-boxes combined with the P permutation: sp[i][x] is P applied to S-box i's output
// for the 6-bit input x, placed at that S-box's four output bits.
struct SpTables {
    u4 sp[8][64] = {};
    constexpr SpTables()
    {
        for (unsigned box = 0; box < 8; ++box) {
            for (unsigned x = 0; x < 64; ++x) {
                // The outer two bits give the row, the middle four the column. For x = 27 (011011)
                // that is row 1, column 13, where the first box holds 5.
                unsigned row = ((x >> 4) & 2u) | (x & 1u);
                unsigned col = (x >> 1) & 0xFu;
                // The first box fills the top four bits and the eighth the lowest four, the
                // positions kP expects; a 5 from the first box becomes 0x50000000.
                uint64_t s = static_cast<uint64_t>(kSbox[box][16 * row + col]) << (28 - 4 * box);
                sp[box][x] = static_cast<u4>(permute(s, 32, kP, 32));
            }
        }
    }
};

// Built by the compiler.
constexpr SpTables kSpTables{};

// 16 round keys of one key, each as two 24-bit words (high and low halves of the 48 bits).
void roundKeys(const u1* key, u4* out)
{
    // The first key byte ends up on top, so that bit 1 of the tables is its most significant bit.
    uint64_t k = 0;
    for (unsigned i = 0; i < 8; ++i) {
        k = (k << 8) | key[i];
    }
    uint64_t cd = permute(k, 64, kPC1, 56);
    u4 c = static_cast<u4>(cd >> 28) & 0x0FFFFFFFu;
    u4 d = static_cast<u4>(cd) & 0x0FFFFFFFu;
    for (unsigned round = 0; round < 16; ++round) {
        unsigned s = encrypt_rotate_tab[round];
        // A rotation within 28 bits; the mask drops what the shift pushes above them. The sixteen
        // shifts add up to 28, so both halves end where they began.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
        uint64_t sub = permute((static_cast<uint64_t>(c) << 28) | d, 56, kPC2, 48);
        out[2 * round] = static_cast<u4>(sub >> 24) & 0xFFFFFFu;
        out[2 * round + 1] = static_cast<u4>(sub) & 0xFFFFFFu;
    }
}

// Turns the round order around for a pass in the opposite direction, since DES decrypts with the
// same rounds and the keys taken last to first. The two words of a round stay in their order.
void reversed(const u4* keys, u4* out)
{
    for (unsigned round = 0; round < 16; ++round) {
        out[2 * round] = keys[2 * (15 - round)];
        out[2 * round + 1] = keys[2 * (15 - round) + 1];
    }
}

// The DES round function: expand the half block, mix in the 48-bit round key, then substitute and
// permute through the combined tables.
u4 feistel(u4 r, const u4* key)
{
    const SpTables& t = kSpTables;
    uint64_t e = permute(r, 32, kE, 48);
    uint64_t x = e ^ ((static_cast<uint64_t>(key[0]) << 24) | key[1]);
    u4 out = 0;
    for (unsigned box = 0; box < 8; ++box) {
        // Six bits per box, the first from bits 47 to 42. P sends the boxes to separate output
        // bits, so OR merges them without collisions.
        out |= t.sp[box][(x >> (42 - 6 * box)) & 0x3Fu];
    }
    return out;
}

// The volatile writes keep the compiler from dropping the clearing of memory that is not read
// again.
void wipe(void* p, unsigned n)
{
    volatile u1* b = static_cast<volatile u1*>(p);
    for (unsigned i = 0; i < n; ++i) {
        b[i] = 0;
    }
}

// Three passes: encryption is E(K1) D(K2) E(K3), decryption D(K3) E(K2) D(K1).
void schedule3(AlgoDES_KeySchedule* s, const u1* k1, const u1* k2, const u1* k3)
{
    u4 a[32], b[32], c[32];
    roundKeys(k1, a);
    roundKeys(k2, b);
    roundKeys(k3, c);
    utils_copy(reinterpret_cast<const u1*>(a), reinterpret_cast<u1*>(s->encrypt), sizeof a);
    // The middle pass runs against the outer two, hence the reversed keys. Each pass takes 32
    // words, so the passes start at words 0, 32 and 64.
    reversed(b, s->encrypt + 32);
    utils_copy(reinterpret_cast<const u1*>(c), reinterpret_cast<u1*>(s->encrypt + 64), sizeof c);
    // Decryption undoes the last pass first: K3 reversed, K2 forward, K1 reversed.
    reversed(c, s->decrypt);
    utils_copy(reinterpret_cast<const u1*>(b), reinterpret_cast<u1*>(s->decrypt + 32), sizeof b);
    reversed(a, s->decrypt + 64);
    wipe(a, sizeof a);
    wipe(b, sizeof b);
    wipe(c, sizeof c);
}

}  // namespace

// With equal keys the second pass undoes the first and the third remains, so the result is plain
// DES at the cost of three passes.
void algoDES_Setkey(AlgoDES_KeySchedule* schedule, const u1* key)
{
    schedule3(schedule, key, key, key);
}

void algoDES_Set2keys(AlgoDES_KeySchedule* schedule, const u1* key1, const u1* key2)
{
    schedule3(schedule, key1, key2, key1);
}

void algoDES_Set3keys(AlgoDES_KeySchedule* schedule, const u1* key1, const u1* key2, const u1* key3)
{
    schedule3(schedule, key1, key2, key3);
}

// Returns false, with output untouched, for a null pointer or an unsupported key length. Input is
// read completely before output is written, so both may be the same buffer.
bool algoDES_process(const u1* key, u2 keyLength, const u1* input, u1* output, u1 mode)
{
    if (key == nullptr || input == nullptr || output == nullptr) {
        std::fputs("\n algoDES_process(): NULL exception \n", stderr);
        return false;
    }
    AlgoDES_KeySchedule schedule;
    switch (keyLength) {
    case 8:
        algoDES_Setkey(&schedule, key);
        break;
    case 16:
        algoDES_Set2keys(&schedule, key, key + 8);
        break;
    case 24:
        algoDES_Set3keys(&schedule, key, key + 8, key + 16);
        break;
    default:
        std::fputs("\n algoDES_process(): key length must be 8, 16 or 24 \n", stderr);
        return false;
    }
    // The direction is settled here alone; the rounds below are the same for both.
    const u4* keys = mode == DES_MODE_ENCRYPT ? schedule.encrypt : schedule.decrypt;
    uint64_t block = 0;
    for (unsigned i = 0; i < 8; ++i) {
        block = (block << 8) | input[i];
    }
    block = permute(block, 64, kIP, 64);
    u4 l = static_cast<u4>(block >> 32);
    u4 r = static_cast<u4>(block);
    // The swap after each pass cancels the one of the next: one IP, 48 rounds, one FP.
    for (unsigned round = 0; round < 48; ++round) {
        // The half that goes through feistel is carried over unchanged, which is why the same
        // rounds in reverse key order undo the block.
        u4 next = l ^ feistel(r, keys + 2 * round);
        l = r;
        r = next;
        // True after rounds 15, 31 and 47, the end of each pass. The last swap also puts the
        // halves in the order the final permutation needs.
        if (round % 16 == 15) {
            u4 t = l;
            l = r;
            r = t;
        }
    }
    block = permute((static_cast<uint64_t>(l) << 32) | r, 64, kFP, 64);
    for (unsigned i = 0; i < 8; ++i) {
        // Stores the lowest byte last, mirroring the way the input was loaded.
        output[7 - i] = static_cast<u1>(block >> (8 * i));
    }
    wipe(&schedule, sizeof schedule);
    return true;
}
