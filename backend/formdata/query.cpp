#include "formdata/query.h"

#include "formdata/hex.h"

namespace formdata {

bool UnescapeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) {
        return false;
      }
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

void ParseQuery(std::string_view query, Values& values) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A ";" used to separate pairs too; such text is ambiguous, so the pair is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string name;
    std::string value;
    if (!UnescapeQueryComponent(pair.substr(0, eq), name)) {
      continue;
    }
    if (eq != std::string_view::npos && !UnescapeQueryComponent(pair.substr(eq + 1), value)) {
      continue;
    }
    values[name].push_back(std::move(value));
  }
}

} // namespace formdata
