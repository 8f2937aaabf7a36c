#include "web/sniff.h"

#include <array>
#include <cstdint>

namespace relaisd {
namespace {

constexpr size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

enum class Kind {
    Html,    // case-insensitive tag after optional white space, then space or '>'
    Masked,  // pattern & mask, optionally after white space
    Exact,   // exact prefix
};

struct Signature {
    Kind kind;
    std::string_view pattern;
    std::string_view mask;  // Masked only; same length as pattern
    bool skipWhitespace;
    std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Order matters: the first match wins, table by table.
constexpr std::array kTextSignatures{
    Signature{Kind::Html, "<!DOCTYPE HTML", {}, true, kHtml},
    Signature{Kind::Html, "<HTML", {}, true, kHtml},
    Signature{Kind::Html, "<HEAD", {}, true, kHtml},
    Signature{Kind::Html, "<SCRIPT", {}, true, kHtml},
    Signature{Kind::Html, "<IFRAME", {}, true, kHtml},
    Signature{Kind::Html, "<H1", {}, true, kHtml},
    Signature{Kind::Html, "<DIV", {}, true, kHtml},
    Signature{Kind::Html, "<FONT", {}, true, kHtml},
    Signature{Kind::Html, "<TABLE", {}, true, kHtml},
    Signature{Kind::Html, "<A", {}, true, kHtml},
    Signature{Kind::Html, "<STYLE", {}, true, kHtml},
    Signature{Kind::Html, "<TITLE", {}, true, kHtml},
    Signature{Kind::Html, "<B", {}, true, kHtml},
    Signature{Kind::Html, "<BODY", {}, true, kHtml},
    Signature{Kind::Html, "<BR", {}, true, kHtml},
    Signature{Kind::Html, "<P", {}, true, kHtml},
    Signature{Kind::Html, "<!--", {}, true, kHtml},
    Signature{Kind::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    Signature{Kind::Exact, "%PDF-", {}, false, "application/pdf"},
    Signature{Kind::Exact, "%!PS-Adobe-", {}, false, "application/postscript"},
    // Byte-order marks: four bytes, the last ones masked, so a bare mark is
    // left to the plain-text rule.
    Signature{Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    Signature{Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    Signature{Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
};

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// One signature per line.
// clang-format off
constexpr std::array kImageSignatures{
    Signature{Kind::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    Signature{Kind::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    Signature{Kind::Exact, "BM", {}, false, "image/bmp"},
    Signature{Kind::Exact, "GIF87a", {}, false, "image/gif"},
    Signature{Kind::Exact, "GIF89a", {}, false, "image/gif"},
    Signature{Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              false, "image/webp"},
    Signature{Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    Signature{Kind::Exact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
};

constexpr std::array kAudioVideoSignatures{
    Signature{Kind::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, kRiffMask, false, "audio/aiff"},
    Signature{Kind::Exact, "ID3", {}, false, "audio/mpeg"},
    Signature{Kind::Exact, "OggS\x00"sv, {}, false, "application/ogg"},
    Signature{Kind::Exact, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    Signature{Kind::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, kRiffMask, false, "video/avi"},
    Signature{Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, false, "audio/wave"},
};
// clang-format on

constexpr std::array kArchiveSignatures{
    Signature{Kind::Exact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    Signature{Kind::Exact, "PK\x03\x04", {}, false, "application/zip"},
    Signature{Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool matches(const Signature& sig, std::string_view data) {
    if (sig.skipWhitespace) {
        size_t i = 0;
        while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
        data.remove_prefix(i);
    }
    if (data.size() < sig.pattern.size()) return false;
    switch (sig.kind) {
        case Kind::Exact:
            return data.substr(0, sig.pattern.size()) == sig.pattern;
        case Kind::Masked:
            for (size_t i = 0; i < sig.pattern.size(); ++i) {
                if ((data[i] & sig.mask[i]) != sig.pattern[i]) return false;
            }
            return true;
        case Kind::Html:
            // The tag must be followed by a tag-terminating byte.
            if (data.size() == sig.pattern.size()) return false;
            for (size_t i = 0; i < sig.pattern.size(); ++i) {
                if (upper(data[i]) != sig.pattern[i]) return false;
            }
            return data[sig.pattern.size()] == ' ' || data[sig.pattern.size()] == '>';
    }
    return false;
}

unsigned byteAt(std::string_view data, size_t i) { return static_cast<unsigned char>(data[i]); }

// An ISO base media file whose first box is "ftyp" naming an mp4 brand.
bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    uint32_t boxSize = byteAt(data, 0) << 24 | byteAt(data, 1) << 16 | byteAt(data, 2) << 8 | byteAt(data, 3);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    for (size_t at = 16; at + 3 <= boxSize; at += 4) {  // the brand list; the version word is skipped
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// An EBML header whose DocType element (0x42 0x82) says "webm", looked for
// in the first 38 bytes.
bool isWebm(std::string_view data) {
    if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    for (size_t at = 4; at < data.size() && at < 38; ++at) {
        if (at + 1 >= data.size() || byteAt(data, at) != 0x42 || byteAt(data, at + 1) != 0x82) continue;
        at += 2;
        if (at >= data.size()) return false;
        size_t sizeLength = 1;  // the element size is a variable-length integer
        for (unsigned mask = 0x80; sizeLength < 8 && (byteAt(data, at) & mask) == 0; mask >>= 1) ++sizeLength;
        at += sizeLength;
        if (at + 4 >= data.size()) return false;
        size_t value = at;
        while (value + 4 <= data.size() && data[value] == '\0') ++value;  // the value may be padded with NUL bytes
        if (data.substr(value, 4) == "webm") return true;
    }
    return false;
}

// A frame header of MPEG audio layer III: frame sync, then valid layer,
// bit rate and sampling rate fields.
bool isMp3Header(std::string_view data, size_t at) {
    if (data.size() < at + 4) return false;
    if (byteAt(data, at) != 0xFF || (byteAt(data, at + 1) & 0xE0) != 0xE0) return false;
    unsigned layer = (byteAt(data, at + 1) & 0x06) >> 1;
    unsigned bitRate = (byteAt(data, at + 2) & 0xF0) >> 4;
    unsigned sampleRate = (byteAt(data, at + 2) & 0x0C) >> 2;
    return layer == 1 && bitRate != 15 && sampleRate != 3;
}

// Length of the frame whose header is at `at`: MPEG-1 frames hold 1152
// samples, MPEG-2 and 2.5 frames 576, at rates of a half and a quarter.
unsigned mp3FrameSize(std::string_view data, size_t at) {
    static constexpr unsigned kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                               112000, 128000, 160000, 192000, 224000, 256000, 320000};
    static constexpr unsigned kMpeg2Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                               64000, 80000, 96000, 112000, 128000, 144000, 160000};
    static constexpr unsigned kSampleRates[] = {44100, 48000, 32000};
    unsigned version = (byteAt(data, at + 1) & 0x18) >> 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    unsigned bitRateIndex = (byteAt(data, at + 2) & 0xF0) >> 4;
    unsigned frequency = kSampleRates[(byteAt(data, at + 2) & 0x0C) >> 2];
    if (version == 2) frequency /= 2;
    if (version == 0) frequency /= 4;
    bool mpeg1 = version == 3;
    unsigned bitRate = mpeg1 ? kMpeg1Rates[bitRateIndex] : kMpeg2Rates[bitRateIndex];
    unsigned size = bitRate * (mpeg1 ? 144 : 72) / frequency;
    return size + ((byteAt(data, at + 2) & 0x02) >> 1);
}

// An MP3 stream without an ID3 tag: a frame header, and another one right
// after the first frame.
bool isMp3WithoutId3(std::string_view data) {
    if (!isMp3Header(data, 0)) return false;
    unsigned skipped = mp3FrameSize(data, 0);
    if (skipped < 4 || skipped > data.size()) return false;
    return isMp3Header(data, skipped);
}

template <size_t N>
const Signature* firstMatch(const std::array<Signature, N>& table, std::string_view data) {
    for (const Signature& sig : table) {
        if (matches(sig, data)) return &sig;
    }
    return nullptr;
}

std::string_view detectKnownType(std::string_view data) {
    if (const Signature* sig = firstMatch(kTextSignatures, data)) return sig->type;
    if (const Signature* sig = firstMatch(kImageSignatures, data)) return sig->type;
    if (const Signature* sig = firstMatch(kAudioVideoSignatures, data)) return sig->type;
    if (isMp4(data)) return "video/mp4";
    if (isWebm(data)) return "video/webm";
    if (isMp3WithoutId3(data)) return "audio/mpeg";
    if (const Signature* sig = firstMatch(kArchiveSignatures, data)) return sig->type;
    return {};
}

}  // namespace

std::string detectContentType(std::string_view body) {
    std::string_view data = body.substr(0, kSniffLength);
    if (std::string_view known = detectKnownType(data); !known.empty()) return std::string(known);
    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace relaisd
