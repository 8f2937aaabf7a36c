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
        {"RIFF\x10\x20\x30\x40WAVEfmt ", "application/octet-stream"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        {"\0\0\2\0\1\0"s, "image/x-icon"},
        {"\xFE\xFFx", "text/plain; charset=utf-16be"},
        {"\xFF\xFEx", "text/plain; charset=utf-16le"},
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
        EXPECT_EQ(detectContentType(c.body), c.type) << ::testing::PrintToString(c.body.substr(0, 40));
    }
}

}  // namespace
}  // namespace relaisd
