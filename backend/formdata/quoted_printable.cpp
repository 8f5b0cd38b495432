#include "formdata/quoted_printable.h"

#include "server/hex_digit.h"

namespace formdata {

namespace {

// Lines are held until they end; a longer line is decoded in parts.
constexpr std::size_t kMaxHeldLine = 16384;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Decodes escapes in `text`, which holds no line break.
void decodeEscapes(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size()) {
      int hi = server::HexDigitValue(text[i + 1]);
      int lo = server::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
}

} // namespace

void QuotedPrintableDecoder::Feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(in);
      if (line_.size() > kMaxHeldLine) {
        flushLongLine(out);
      }
      return;
    }
    line_.append(in.substr(0, nl + 1));
    in.remove_prefix(nl + 1);
    std::string_view line = line_;
    std::size_t breakLen = line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1;
    decodeLine(line.substr(0, line.size() - breakLen), line.substr(line.size() - breakLen), out);
    line_.clear();
  }
}

void QuotedPrintableDecoder::Finish(std::string& out) {
  decodeLine(line_, {}, out);
  line_.clear();
}

void QuotedPrintableDecoder::decodeLine(std::string_view line, std::string_view lineBreak,
                                        std::string& out) {
  while (!line.empty() && isBlank(line.back())) {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.back() == '=') {
    decodeEscapes(line.substr(0, line.size() - 1), out); // a soft line break
    return;
  }
  decodeEscapes(line, out);
  out.append(lineBreak);
}

// Decodes the front of an overlong line, keeping back what the rest of the line can still
// change: a trailing run of blanks and an unfinished escape. A blank run longer than a held
// line is let through but for its last blank.
void QuotedPrintableDecoder::flushLongLine(std::string& out) {
  std::size_t keep = line_.size();
  while (keep > 0 && isBlank(line_[keep - 1])) {
    --keep;
  }
  std::size_t cut = keep;
  for (std::size_t back = 1; back <= 2 && back <= keep; ++back) {
    if (line_[keep - back] == '=') {
      cut = keep - back;
    }
  }
  if (line_.size() - cut > kMaxHeldLine) {
    cut = line_.size() - 1;
  }
  decodeEscapes(std::string_view(line_).substr(0, cut), out);
  line_.erase(0, cut);
}

} // namespace formdata
