/*
 * Checks detectContentType against a table of bodies, each with the MIME type it should get. The
 * cases fix which leading white space is skipped and show that only the first 512 bytes are
 * inspected. They also cover how byte-order marks are handled and the fallback between plain text
 * and binary.
 */
#include "web/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace relaisd {
namespace {

TEST(DetectContentType, Signatures) {
    using namespace std::string_literals;
    struct Case {
        std::string body;
        const char* type;
    };
    // Space, tab, CR, LF and form feed are skipped before markup signatures, but a leading
    // vertical tab counts as a binary byte. Only known tag names match, and each must be followed
    // by '>' or a space. Signatures such as %PDF must start at byte 0. An mp4 box matches only if
    // the major brand or a listed compatible brand is mp4-like and the declared box size fits
    // inside the 24-byte body. The two MPEG audio cases need the second header at offset 417 or
    // 261, not 404. A UTF-16 mark needs at least two more bytes after it, and a UTF-8 mark is not
    // skipped, so markup after it is plain text. With 511 'a' bytes the control byte at index 511
    // is inspected; with 512 'a' bytes it is not.
    const Case cases[] = {
        {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        {" \t\r\n\f<!doctype HTML>", "text/html; charset=utf-8"},
        {"<html>", "text/html; charset=utf-8"},
        {"<HtMl lang=de>", "text/html; charset=utf-8"},
        {"<p>Hallo</p>", "text/html; charset=utf-8"},
        {"<b>", "text/html; charset=utf-8"},
        {"<!-- x -->", "text/html; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},        // no tag-terminating byte
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},        // not in the table
        {"\v<html>", "application/octet-stream"},      // vertical tab is no white space, and binary
        {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"<?XML", "text/plain; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {" %PDF-1.7", "text/plain; charset=utf-8"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"GIF87a...", "image/gif"},
        {"GIF89a...", "image/gif"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"BM....", "image/bmp"},
        {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
        {"RIFF\x10\x20\x30\x40WAVEfmt ", "audio/wave"},
        {"RIFF\x10\x20\x30\x40" "AVI LIST", "video/avi"},
        {"FORM\x10\x20\x30\x40" "AIFFCOMM", "audio/aiff"},
        {"ID3\x04\0\0"s, "audio/mpeg"},
        {"OggS\0\x02"s, "application/ogg"},
        {"OggS", "text/plain; charset=utf-8"},
        {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        {"MThd\0\0\0\x07\0\x01"s, "application/octet-stream"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
        {"\0\0\0\x1C" "ftypM4V \0\0\0\0isomiso2mp41"s, "video/mp4"},      // mp4 in the brand list
        {"\0\0\0\x1C" "ftypM4V \0\0\0\0isomiso2avc1"s, "application/octet-stream"},
        {"\0\0\0\x40" "ftypmp42\0\0\0\0mp42isom"s, "application/octet-stream"},  // box longer than the data
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x82\x86\0\0webm\x42\x87"s, "video/webm"},      // padded value
        {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
        {"\xFF\xFB\x90\x00"s + std::string(413, '\0') + "\xFF\xFB\x90\x00"s, "audio/mpeg"},  // two MPEG-1 frames
        {"\xFF\xF3\x90\x00"s + std::string(257, '\0') + "\xFF\xF3\x90\x00"s, "audio/mpeg"},  // MPEG-2, 22.05 kHz
        {"\xFF\xFB\x90\x00"s + std::string(400, '\0') + "\xFF\xFB\x90\x00"s, "application/octet-stream"},
        {"\xFF\xFB\xF0\x00"s + std::string(413, '\0') + "\xFF\xFB\x90\x00"s, "application/octet-stream"},
        {"\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"s, "application/octet-stream"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        {"\0\0\2\0\1\0"s, "image/x-icon"},
        {"\xFE\xFF\0x"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEx\0"s, "text/plain; charset=utf-16le"},
        {"\xFE\xFF", "text/plain; charset=utf-8"},         // a bare mark is left to the plain-text rule
        {"\xFF\xFEx", "text/plain; charset=utf-8"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {"\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
        {"Template nicht gefunden", "text/plain; charset=utf-8"},
        {"{\"v1\":0}\n", "text/plain; charset=utf-8"},
        {"Grüße\x1b", "text/plain; charset=utf-8"},    // ESC is not binary
        {"text\x01", "application/octet-stream"},
        {"a\0b"s, "application/octet-stream"},
        {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // beyond the first 512 bytes
        {std::string(511, 'a') + "\x01", "application/octet-stream"},
        {std::string(600, ' ') + "<html>", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        // Only the first 40 bytes of a body are printed on failure, since several bodies run past
        // 500 bytes.
        EXPECT_EQ(detectContentType(c.body), c.type) << ::testing::PrintToString(c.body.substr(0, 40));
    }
}

}  // namespace
}  // namespace relaisd
