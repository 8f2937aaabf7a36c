/*
 * Lower-cases UTF-8 text one code point at a time, using a run-length table of simple one-to-one
 * mappings. toLowerUtf8 walks the bytes, and decodeUtf8 turns each well-formed sequence into a
 * code point. simpleLower maps that code point through kLowerRuns by binary search, and appendUtf8
 * writes the result back as UTF-8. Bytes that do not form a valid sequence are copied unchanged,
 * so every input gives output and nothing is rejected. No state is kept between calls.
 */
#include "relays/lower_case.h"

#include <algorithm>
#include <iterator>

namespace relaisd {
namespace {

// Unicode's simple lower-case mapping (UnicodeData.txt, field 13; Unicode
// 14), as runs: every `step`-th code point from `first` to `last` maps to
// itself plus `offset`. Sorted by `first`; runs do not overlap.
struct LowerRun {
    // First code point of the run; the binary search in simpleLower relies on the table being
    // sorted by this field.
    char32_t first;
    // Last code point of the run, inclusive; a code point past it but before the next run's first
    // has no mapping.
    char32_t last;
    // Distance between mapped code points: 1 maps every point in the range, 2 only those an even
    // distance from first, so with first 0x100 and step 2, 0x102 maps and 0x101 does not.
    int step;
    // Signed amount added to a mapped code point; with the first run's offset 32, 0x41 becomes
    // 0x61.
    int offset;
};

// Lookups go through std::upper_bound, so a new run must be placed in order of first and must not
// overlap its neighbours, or simpleLower picks the wrong run for some code points.
constexpr LowerRun kLowerRuns[] = {
    {0x00041, 0x0005A, 1, 32},
    {0x000C0, 0x000D6, 1, 32},
    {0x000D8, 0x000DE, 1, 32},
    {0x00100, 0x0012E, 2, 1},
    {0x00130, 0x00130, 1, -199},
    {0x00132, 0x00136, 2, 1},
    {0x00139, 0x00147, 2, 1},
    {0x0014A, 0x00176, 2, 1},
    {0x00178, 0x00178, 1, -121},
    {0x00179, 0x0017D, 2, 1},
    {0x00181, 0x00181, 1, 210},
    {0x00182, 0x00184, 2, 1},
    {0x00186, 0x00186, 1, 206},
    {0x00187, 0x00187, 1, 1},
    {0x00189, 0x0018A, 1, 205},
    {0x0018B, 0x0018B, 1, 1},
    {0x0018E, 0x0018E, 1, 79},
    {0x0018F, 0x0018F, 1, 202},
    {0x00190, 0x00190, 1, 203},
    {0x00191, 0x00191, 1, 1},
    {0x00193, 0x00193, 1, 205},
    {0x00194, 0x00194, 1, 207},
    {0x00196, 0x00196, 1, 211},
    {0x00197, 0x00197, 1, 209},
    {0x00198, 0x00198, 1, 1},
    {0x0019C, 0x0019C, 1, 211},
    {0x0019D, 0x0019D, 1, 213},
    {0x0019F, 0x0019F, 1, 214},
    {0x001A0, 0x001A4, 2, 1},
    {0x001A6, 0x001A6, 1, 218},
    {0x001A7, 0x001A7, 1, 1},
    {0x001A9, 0x001A9, 1, 218},
    {0x001AC, 0x001AC, 1, 1},
    {0x001AE, 0x001AE, 1, 218},
    {0x001AF, 0x001AF, 1, 1},
    {0x001B1, 0x001B2, 1, 217},
    {0x001B3, 0x001B5, 2, 1},
    {0x001B7, 0x001B7, 1, 219},
    {0x001B8, 0x001B8, 1, 1},
    {0x001BC, 0x001BC, 1, 1},
    {0x001C4, 0x001C4, 1, 2},
    {0x001C5, 0x001C5, 1, 1},
    {0x001C7, 0x001C7, 1, 2},
    {0x001C8, 0x001C8, 1, 1},
    {0x001CA, 0x001CA, 1, 2},
    {0x001CB, 0x001DB, 2, 1},
    {0x001DE, 0x001EE, 2, 1},
    {0x001F1, 0x001F1, 1, 2},
    {0x001F2, 0x001F4, 2, 1},
    {0x001F6, 0x001F6, 1, -97},
    {0x001F7, 0x001F7, 1, -56},
    {0x001F8, 0x0021E, 2, 1},
    {0x00220, 0x00220, 1, -130},
    {0x00222, 0x00232, 2, 1},
    {0x0023A, 0x0023A, 1, 10795},
    {0x0023B, 0x0023B, 1, 1},
    {0x0023D, 0x0023D, 1, -163},
    {0x0023E, 0x0023E, 1, 10792},
    {0x00241, 0x00241, 1, 1},
    {0x00243, 0x00243, 1, -195},
    {0x00244, 0x00244, 1, 69},
    {0x00245, 0x00245, 1, 71},
    {0x00246, 0x0024E, 2, 1},
    {0x00370, 0x00372, 2, 1},
    {0x00376, 0x00376, 1, 1},
    {0x0037F, 0x0037F, 1, 116},
    {0x00386, 0x00386, 1, 38},
    {0x00388, 0x0038A, 1, 37},
    {0x0038C, 0x0038C, 1, 64},
    {0x0038E, 0x0038F, 1, 63},
    {0x00391, 0x003A1, 1, 32},
    {0x003A3, 0x003AB, 1, 32},
    {0x003CF, 0x003CF, 1, 8},
    {0x003D8, 0x003EE, 2, 1},
    {0x003F4, 0x003F4, 1, -60},
    {0x003F7, 0x003F7, 1, 1},
    {0x003F9, 0x003F9, 1, -7},
    {0x003FA, 0x003FA, 1, 1},
    {0x003FD, 0x003FF, 1, -130},
    {0x00400, 0x0040F, 1, 80},
    {0x00410, 0x0042F, 1, 32},
    {0x00460, 0x00480, 2, 1},
    {0x0048A, 0x004BE, 2, 1},
    {0x004C0, 0x004C0, 1, 15},
    {0x004C1, 0x004CD, 2, 1},
    {0x004D0, 0x0052E, 2, 1},
    {0x00531, 0x00556, 1, 48},
    {0x010A0, 0x010C5, 1, 7264},
    {0x010C7, 0x010C7, 1, 7264},
    {0x010CD, 0x010CD, 1, 7264},
    {0x013A0, 0x013EF, 1, 38864},
    {0x013F0, 0x013F5, 1, 8},
    {0x01C90, 0x01CBA, 1, -3008},
    {0x01CBD, 0x01CBF, 1, -3008},
    {0x01E00, 0x01E94, 2, 1},
    {0x01E9E, 0x01E9E, 1, -7615},
    {0x01EA0, 0x01EFE, 2, 1},
    {0x01F08, 0x01F0F, 1, -8},
    {0x01F18, 0x01F1D, 1, -8},
    {0x01F28, 0x01F2F, 1, -8},
    {0x01F38, 0x01F3F, 1, -8},
    {0x01F48, 0x01F4D, 1, -8},
    {0x01F59, 0x01F5F, 2, -8},
    {0x01F68, 0x01F6F, 1, -8},
    {0x01F88, 0x01F8F, 1, -8},
    {0x01F98, 0x01F9F, 1, -8},
    {0x01FA8, 0x01FAF, 1, -8},
    {0x01FB8, 0x01FB9, 1, -8},
    {0x01FBA, 0x01FBB, 1, -74},
    {0x01FBC, 0x01FBC, 1, -9},
    {0x01FC8, 0x01FCB, 1, -86},
    {0x01FCC, 0x01FCC, 1, -9},
    {0x01FD8, 0x01FD9, 1, -8},
    {0x01FDA, 0x01FDB, 1, -100},
    {0x01FE8, 0x01FE9, 1, -8},
    {0x01FEA, 0x01FEB, 1, -112},
    {0x01FEC, 0x01FEC, 1, -7},
    {0x01FF8, 0x01FF9, 1, -128},
    {0x01FFA, 0x01FFB, 1, -126},
    {0x01FFC, 0x01FFC, 1, -9},
    {0x02126, 0x02126, 1, -7517},
    {0x0212A, 0x0212A, 1, -8383},
    {0x0212B, 0x0212B, 1, -8262},
    {0x02132, 0x02132, 1, 28},
    {0x02160, 0x0216F, 1, 16},
    {0x02183, 0x02183, 1, 1},
    {0x024B6, 0x024CF, 1, 26},
    {0x02C00, 0x02C2F, 1, 48},
    {0x02C60, 0x02C60, 1, 1},
    {0x02C62, 0x02C62, 1, -10743},
    {0x02C63, 0x02C63, 1, -3814},
    {0x02C64, 0x02C64, 1, -10727},
    {0x02C67, 0x02C6B, 2, 1},
    {0x02C6D, 0x02C6D, 1, -10780},
    {0x02C6E, 0x02C6E, 1, -10749},
    {0x02C6F, 0x02C6F, 1, -10783},
    {0x02C70, 0x02C70, 1, -10782},
    {0x02C72, 0x02C72, 1, 1},
    {0x02C75, 0x02C75, 1, 1},
    {0x02C7E, 0x02C7F, 1, -10815},
    {0x02C80, 0x02CE2, 2, 1},
    {0x02CEB, 0x02CED, 2, 1},
    {0x02CF2, 0x02CF2, 1, 1},
    {0x0A640, 0x0A66C, 2, 1},
    {0x0A680, 0x0A69A, 2, 1},
    {0x0A722, 0x0A72E, 2, 1},
    {0x0A732, 0x0A76E, 2, 1},
    {0x0A779, 0x0A77B, 2, 1},
    {0x0A77D, 0x0A77D, 1, -35332},
    {0x0A77E, 0x0A786, 2, 1},
    {0x0A78B, 0x0A78B, 1, 1},
    {0x0A78D, 0x0A78D, 1, -42280},
    {0x0A790, 0x0A792, 2, 1},
    {0x0A796, 0x0A7A8, 2, 1},
    {0x0A7AA, 0x0A7AA, 1, -42308},
    {0x0A7AB, 0x0A7AB, 1, -42319},
    {0x0A7AC, 0x0A7AC, 1, -42315},
    {0x0A7AD, 0x0A7AD, 1, -42305},
    {0x0A7AE, 0x0A7AE, 1, -42308},
    {0x0A7B0, 0x0A7B0, 1, -42258},
    {0x0A7B1, 0x0A7B1, 1, -42282},
    {0x0A7B2, 0x0A7B2, 1, -42261},
    {0x0A7B3, 0x0A7B3, 1, 928},
    {0x0A7B4, 0x0A7C2, 2, 1},
    {0x0A7C4, 0x0A7C4, 1, -48},
    {0x0A7C5, 0x0A7C5, 1, -42307},
    {0x0A7C6, 0x0A7C6, 1, -35384},
    {0x0A7C7, 0x0A7C9, 2, 1},
    {0x0A7D0, 0x0A7D0, 1, 1},
    {0x0A7D6, 0x0A7D8, 2, 1},
    {0x0A7F5, 0x0A7F5, 1, 1},
    {0x0FF21, 0x0FF3A, 1, 32},
    {0x10400, 0x10427, 1, 40},
    {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},
    {0x1057C, 0x1058A, 1, 39},
    {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64},
    {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},
    {0x1E900, 0x1E921, 1, 34},
};

// Decodes one well-formed UTF-8 sequence at text[i]; 0 when the bytes there
// are not one (stray continuation, overlong form, surrogate, beyond U+10FFFF).
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp) {
    // Reads each byte as unsigned char so bytes from 0x80 up compare by their value rather than as
    // negative chars.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte sets the length, keeps its payload bits and sets the smallest code point
        // that length may carry, which is later used to refuse overlong forms.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not one, and its lead byte is then copied as it
    // stands.
    if (i + len > text.size()) return 0;
    // Each continuation byte must match 10xxxxxx and adds six bits; C3 A4 gives (0x03 << 6) | 0x24
    // = 0xE4.
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as overlong; the same
    // check drops UTF-16 surrogate values and anything past the Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Inverse of decodeUtf8 for one code point, using one to four bytes chosen by its range; 0xE4 is
// written as C3 A4.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// std::upper_bound returns the first run starting after cp, so the run before it is the only one
// that can contain cp; when there is none, as for any code point below 0x41, cp has no mapping.
char32_t simpleLower(char32_t cp) {
    auto run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (run == std::begin(kLowerRuns)) return cp;
    --run;
    // cp is at least run->first here, so the unsigned subtraction cannot wrap; a code point past
    // the run's end or between its steps stays as it is.
    if (cp > run->last || (cp - run->first) % static_cast<char32_t>(run->step) != 0) return cp;
    // Done in int because offsets can be negative; 0x130 with offset -199 becomes 0x69.
    return static_cast<char32_t>(static_cast<int>(cp) + run->offset);
}

// Output length can differ from input: the two-byte 0x130 becomes the one-byte 0x69, so reserve
// only sizes a first buffer.
std::string toLowerUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        // A nonzero length advances i past the whole sequence; the else branch advances by a
        // single byte, so decoding resumes right after an invalid byte.
        if (size_t len = decodeUtf8(text, i, cp)) {
            appendUtf8(out, simpleLower(cp));
            i += len;
        } else {
            out += text[i++];  // not UTF-8: the byte stays as it is
        }
    }
    return out;
}

}  // namespace relaisd
