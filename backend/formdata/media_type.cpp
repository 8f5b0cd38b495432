/*
 * Parses a media type, such as a Content-Type or Content-Disposition value, into a lowercase type
 * and a map of parameters. The type must be a token or token/token. Each parameter is a token name
 * (lowercased), "=" and a token or quoted string, and a duplicate or malformed parameter fails the
 * whole parse. Parameters are first collected raw and plain names are copied over; then the RFC
 * 2231 forms "name*", "name*0", "name*1*" are joined and decoded, replacing any plain value with
 * the same name.
 */
#include "formdata/media_type.h"

#include <cstring>

#include "server/percent_decode.h"

namespace formdata {

namespace {

// strchr also finds the terminating NUL, so '\0' has to be excluded explicitly.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Excludes space, control bytes, DEL, bytes from 0x80 up, and the special characters.
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) {
    ++n;
  }
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      // Only ASCII letters change; every other byte is kept as it is.
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

// A quoted string after its opening quote. A backslash escapes only a special character, so
// that unescaped Windows paths ("C:\dir\a.png") keep their backslashes.
bool takeQuoted(std::string_view& s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
    } else {
      out += c;
    }
  }
  // A missing closing quote fails the whole parse.
  return false;
}

// An RFC 2231 extended value: charset "'" language "'" percent-encoded octets.
bool decodeExtended(std::string_view v, std::string& out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) {
    return false;
  }
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) {
    return false;
  }
  std::string charset = lower(v.substr(0, q1));
  // Other charsets are rejected, and the language field is ignored.
  if (charset != "utf-8" && charset != "us-ascii") {
    return false;
  }
  return server::AppendPercentDecoded(v.substr(q2 + 1), out);
}

bool validType(std::string_view type) {
  std::string_view rest = type;
  std::string_view major = takeToken(rest);
  if (major.empty()) {
    return false;
  }
  if (rest.empty()) {
    return true;
  }
  if (rest.front() != '/') {
    return false;
  }
  rest.remove_prefix(1);
  std::string_view minor = takeToken(rest);
  return !minor.empty() && rest.empty();
}

// Joins the RFC 2231 forms of one parameter found among `raw` ("name*", "name*0", "name*1*").
bool joinExtended(const std::string& name, const MediaParams& raw, std::string& out) {
  if (auto it = raw.find(name + "*"); it != raw.end()) {
    // A single "name*" takes precedence over numbered pieces.
    return decodeExtended(it->second, out);
  }
  bool any = false;
  // Pieces are read from 0 up to the first missing number, so a gap drops every later piece.
  for (int n = 0;; ++n) {
    std::string key = name + "*" + std::to_string(n);
    if (auto plain = raw.find(key); plain != raw.end()) {
      out += plain->second;
    } else if (auto enc = raw.find(key + "*"); enc != raw.end()) {
      // Only piece 0 carries the charset and language prefix; later encoded pieces are plain
      // percent-encoding.
      bool ok = n == 0 ? decodeExtended(enc->second, out)
                       : server::AppendPercentDecoded(enc->second, out);
      if (!ok) {
        return false;
      }
    } else {
      break;
    }
    any = true;
  }
  // Returns false when no piece exists, so the caller keeps the plain value.
  return any;
}

} // namespace

bool ParseMediaType(std::string_view text, std::string& type, MediaParams& params) {
  params.clear();
  std::size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  skipSpace(base);
  // Trailing blanks are trimmed as well, so "text/plain ; a=b" is accepted.
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) {
    base.remove_suffix(1);
  }
  if (!validType(base)) {
    return false;
  }
  type = lower(base);

  MediaParams raw;
  // rest starts at the ';', which the loop below expects before every parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) {
      break;
    }
    if (rest.front() != ';') {
      return false;
    }
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) {
      break; // a trailing ";"
    }
    std::string key = lower(takeToken(rest));
    if (key.empty()) {
      return false;
    }
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') {
      return false;
    }
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      if (!takeQuoted(rest, value)) {
        return false;
      }
    } else {
      std::string_view token = takeToken(rest);
      if (token.empty()) {
        return false;
      }
      value = token;
    }
    // Keys are compared after lowercasing, so "Name" and "name" count as duplicates.
    if (!raw.emplace(std::move(key), std::move(value)).second) {
      return false; // a parameter given twice
    }
  }

  for (const auto& [key, value] : raw) {
    std::size_t star = key.find('*');
    if (star == std::string::npos) {
      params.emplace(key, value);
    }
  }
  for (const auto& [key, value] : raw) {
    std::size_t star = key.find('*');
    // A key starting with "*" has no parameter name and is skipped.
    if (star == std::string::npos || star == 0) {
      continue;
    }
    std::string name = key.substr(0, star);
    std::string joined;
    // Example: filename*0="a" and filename*1="b" give filename "ab". A decoding failure leaves the
    // plain value, if there is one.
    if (joinExtended(name, raw, joined)) {
      params[name] = std::move(joined);
    }
  }
  return true;
}

} // namespace formdata
