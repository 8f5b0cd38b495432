#include "server/sniff.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  std::string data;
  const char* want;
};

std::string mp4Box(std::string brands) {
  std::string box = "\x00\x00\x00\x00"s + "ftyp" + brands;
  box[3] = static_cast<char>(box.size());
  return box;
}

const SniffCase kCases[] = {
    {"empty", "", "text/plain; charset=utf-8"},
    {"doctype", "<!DOCTYPE HTML><p>", "text/html; charset=utf-8"},
    {"html lower case after white space", " \t\r\n\x0C<html>", "text/html; charset=utf-8"},
    {"head", "<HEAD ", "text/html; charset=utf-8"},
    {"script", "<script>", "text/html; charset=utf-8"},
    {"iframe", "<iframe>", "text/html; charset=utf-8"},
    {"h1", "<h1>", "text/html; charset=utf-8"},
    {"div", "<div>", "text/html; charset=utf-8"},
    {"font", "<font>", "text/html; charset=utf-8"},
    {"table", "<table>", "text/html; charset=utf-8"},
    {"a", "<a href=x>", "text/html; charset=utf-8"},
    {"style", "<style>", "text/html; charset=utf-8"},
    {"title", "<TiTlE>", "text/html; charset=utf-8"},
    {"b", "<b>", "text/html; charset=utf-8"},
    {"body", "<body>", "text/html; charset=utf-8"},
    {"br", "<br>", "text/html; charset=utf-8"},
    {"p", "<p>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"tag needs a terminator", "<html", "text/plain; charset=utf-8"},
    {"tag needs space or >", "<html/>", "text/plain; charset=utf-8"},
    {"tag prefix is not the tag", "<bx>", "text/plain; charset=utf-8"},
    {"xml after white space", "\n<?xml version", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML version", "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.4", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"pdf after white space is text", " %PDF-1.4", "text/plain; charset=utf-8"},
    {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    {"bom needs four bytes", "\xFE\xFF\x00"s, "application/octet-stream"},
    {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
    {"bmp", "BM\x01\x02", "image/bmp"},
    {"gif87", "GIF87a", "image/gif"},
    {"gif89", "GIF89a...", "image/gif"},
    {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"aiff", "FORM\x00\x00\x00\x10\x41IFF"s, "audio/aiff"},
    {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"ogg needs the zero", "OggS\x01"s, "application/octet-stream"},
    {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
    {"avi", "RIFF\x00\x00\x00\x00\x41VI LIST"s, "video/avi"},
    {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4", mp4Box("isom\x00\x00\x02\x00mp41"s), "video/mp4"},
    {"mp4 brand at offset 8", mp4Box("mp42\x00\x00\x00\x00"s), "video/mp4"},
    {"mp4 minor version is skipped",
     mp4Box("isom"
            "mp41"),
     "application/octet-stream"},
    {"mp4 box larger than data",
     "\x00\x00\x00\x40"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
    {"otf", "OTTO\x00"s, "font/otf"},
    {"ttc", "ttcf\x00"s, "font/collection"},
    {"woff", "wOFF\x00"s, "font/woff"},
    {"woff2", "wOF2\x00"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14"s, "application/zip"},
    {"rar4", "Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
    {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm", "\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
    {"json", "{\"a\": [1, 2]}", "text/plain; charset=utf-8"},
    {"text with escape and form feed", "a\x1B b\x0C", "text/plain; charset=utf-8"},
    {"control byte", "abc\x01", "application/octet-stream"},
    {"vertical tab", "abc\x0B", "application/octet-stream"},
    {"unit separator", "abc\x1F", "application/octet-stream"},
    {"high bytes are text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
    {"binary after 512 bytes is not looked at", std::string(512, 'a') + "\x01",
     "text/plain; charset=utf-8"},
    {"tag beyond 512 bytes", std::string(510, ' ') + "<p>", "text/plain; charset=utf-8"},
};

TEST(Sniff, SignatureTable) {
  for (const SniffCase& c : kCases) {
    EXPECT_EQ(server::SniffContentType(c.data), c.want) << c.name;
  }
}

} // namespace
