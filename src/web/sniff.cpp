#include "web/sniff.h"

#include <array>

namespace relaisd {
namespace {

constexpr size_t sniffLength = 512;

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

constexpr std::string_view html = "text/html; charset=utf-8";

// Order matters: the first match wins.
constexpr std::array signatures{
    Signature{Kind::Html, "<!DOCTYPE HTML", {}, true, html},
    Signature{Kind::Html, "<HTML", {}, true, html},
    Signature{Kind::Html, "<HEAD", {}, true, html},
    Signature{Kind::Html, "<SCRIPT", {}, true, html},
    Signature{Kind::Html, "<IFRAME", {}, true, html},
    Signature{Kind::Html, "<H1", {}, true, html},
    Signature{Kind::Html, "<DIV", {}, true, html},
    Signature{Kind::Html, "<FONT", {}, true, html},
    Signature{Kind::Html, "<TABLE", {}, true, html},
    Signature{Kind::Html, "<A", {}, true, html},
    Signature{Kind::Html, "<STYLE", {}, true, html},
    Signature{Kind::Html, "<TITLE", {}, true, html},
    Signature{Kind::Html, "<B", {}, true, html},
    Signature{Kind::Html, "<BODY", {}, true, html},
    Signature{Kind::Html, "<BR", {}, true, html},
    Signature{Kind::Html, "<P", {}, true, html},
    Signature{Kind::Html, "<!--", {}, true, html},
    Signature{Kind::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    Signature{Kind::Exact, "%PDF-", {}, false, "application/pdf"},
    Signature{Kind::Exact, "%!PS-Adobe-", {}, false, "application/postscript"},
    Signature{Kind::Exact, "\xFE\xFF", {}, false, "text/plain; charset=utf-16be"},
    Signature{Kind::Exact, "\xFF\xFE", {}, false, "text/plain; charset=utf-16le"},
    Signature{Kind::Exact, "\xEF\xBB\xBF", {}, false, "text/plain; charset=utf-8"},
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

}  // namespace

std::string detectContentType(std::string_view body) {
    std::string_view data = body.substr(0, sniffLength);
    for (const Signature& sig : signatures) {
        if (matches(sig, data)) return std::string(sig.type);
    }
    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace relaisd
