/*
 * Builds the table that maps extensions to media types. The constructor seeds the built-in
 * entries, then LoadHost reads either the first shared MIME-info globs2 file that opens or the
 * mime.types files. A globs2 line never replaces an entry already present, while a mime.types line
 * overwrites one, so built-ins can be replaced only on the mime.types path. Media types from host
 * files are validated by parseMediaType, and text types are given a UTF-8 charset.
 * ContentTypeByExtension builds a single table under std::call_once and afterwards only reads it,
 * so lookups take no lock.
 */
#include "fileserver/content_types.h"

#include <array>
#include <fstream>
#include <mutex>
#include <vector>

namespace fileserver {

namespace {

// The text types here already carry a charset, matching what normalizedType adds to host entries.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// HTTP token characters: visible ASCII except the separators below.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) {
    return false;
  }
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) {
    ++n;
  }
  return n;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) {
    s.remove_prefix(1);
  }
}

// Only `a` is lowered, so `b` must already be lower case, as the literal "charset" is.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x + 32);
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Checks that `mediaType` is type "/" subtype followed by "; name=value" parameters (values a
// token or a quoted string, RFC 9110 8.3.1), and tells whether one is a charset.
bool parseMediaType(std::string_view mediaType, bool& hasCharset) {
  hasCharset = false;
  std::string_view s = mediaType;
  skipSpace(s);
  std::size_t n = tokenLength(s);
  // The type must be a token followed directly by "/", so "text /plain" and "text" both fail.
  if (n == 0 || n == s.size() || s[n] != '/') {
    return false;
  }
  s.remove_prefix(n + 1);
  n = tokenLength(s);
  if (n == 0) {
    return false;
  }
  s.remove_prefix(n);
  while (true) {
    skipSpace(s);
    if (s.empty()) {
      return true;
    }
    if (s[0] != ';') {
      return false;
    }
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) {
      return true; // a trailing ";" is tolerated
    }
    n = tokenLength(s);
    if (n == 0 || n == s.size() || s[n] != '=') {
      return false;
    }
    if (equalFold(s.substr(0, n), "charset")) {
      hasCharset = true;
    }
    s.remove_prefix(n + 1);
    if (!s.empty() && s[0] == '"') {
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // string; an unclosed quote rejects the whole type.
      std::size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') {
          ++i;
        }
      }
      if (i >= s.size()) {
        return false;
      }
      s.remove_prefix(i + 1);
    } else {
      n = tokenLength(s);
      if (n == 0) {
        return false;
      }
      s.remove_prefix(n);
    }
  }
}

// The media type as stored: text types get a charset when they name none. Empty when the
// media type does not parse.
std::string normalizedType(std::string_view mediaType) {
  bool hasCharset = false;
  if (!parseMediaType(mediaType, hasCharset)) {
    return {};
  }
  std::string out(mediaType);
  // Example: "text/plain" is stored as "text/plain; charset=utf-8", while "text/plain;
  // charset=latin1" is kept as given.
  if (mediaType.starts_with("text/") && !hasCharset) {
    out += "; charset=utf-8";
  }
  return out;
}

// Returns false only when the file cannot be opened; a read error partway through just ends the
// loop.
template <typename OnLine> bool forEachLine(const std::string& path, OnLine onLine) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    onLine(std::string_view(line));
  }
  return true;
}

const std::array<std::string, 2> kGlobsFiles = {"/usr/local/share/mime/globs2",
                                                "/usr/share/mime/globs2"};
const std::array<std::string, 4> kMimeTypesFiles = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                    "/etc/apache/mime.types",
                                                    "/etc/httpd/conf/mime.types"};

} // namespace

ContentTypeTable::ContentTypeTable() {
  for (const auto& [ext, type] : kBuiltIn) {
    types_.emplace(ext, type);
  }
}

// The exact key is tried first, and the lower-cased copy is looked up only when lowering changed
// something, which avoids a second identical lookup.
std::string_view ContentTypeTable::Lookup(std::string_view extension) const {
  if (auto it = types_.find(extension); it != types_.end()) {
    return it->second;
  }
  // Extensions up to 32 bytes are lowered on the stack; longer ones use a heap string.
  std::array<char, 32> small;
  std::string large;
  char* lower = small.data();
  if (extension.size() > small.size()) {
    large.resize(extension.size());
    lower = large.data();
  }
  bool changed = false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
      changed = true;
    }
    lower[i] = c;
  }
  if (!changed) {
    return {};
  }
  if (auto it = types_.find(std::string_view(lower, extension.size())); it != types_.end()) {
    return it->second;
  }
  return {};
}

// "weight:media/type:glob[:flags...]"
void ContentTypeTable::addGlobs2Line(std::string_view line) {
  if (line.starts_with("#")) {
    return;
  }
  std::size_t c1 = line.find(':');
  // A line with no weight before its first colon is skipped.
  if (c1 == std::string_view::npos || c1 == 0) {
    return;
  }
  std::size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) {
    return;
  }
  std::string_view mediaType = line.substr(c1 + 1, c2 - c1 - 1);
  std::string_view glob = line.substr(c2 + 1);
  glob = glob.substr(0, glob.find(':'));
  // Only "*.ext" globs are used; "*.tar.gz" is kept as ".tar.gz", and globs with further wildcards
  // are skipped.
  if (glob.size() < 3 || !glob.starts_with("*.")) {
    return;
  }
  // Drops the "*" but keeps the leading "." that every table key carries.
  std::string_view extension = glob.substr(1);
  if (extension.find_first_of("?*[") != std::string_view::npos) {
    return;
  }
  // Checked before normalizing, so an extension that is already present costs no parse.
  if (types_.find(extension) != types_.end()) {
    return; // built-in entries and earlier lines win
  }
  std::string type = normalizedType(mediaType);
  if (!type.empty()) {
    types_.emplace(extension, std::move(type));
  }
}

// "media/type ext1 ext2 ..."
void ContentTypeTable::addMimeTypesLine(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    // Fields are split on spaces, tabs and carriage returns, so files with CRLF line ends parse
    // too.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
      ++i;
    }
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  if (fields.size() < 2 || fields[0].starts_with("#")) {
    return;
  }
  std::string type = normalizedType(fields[0]);
  if (type.empty()) {
    return;
  }
  for (std::size_t f = 1; f < fields.size(); ++f) {
    // A field starting with "#" begins a trailing comment; the extensions before it are still
    // added.
    if (fields[f].starts_with("#")) {
      break;
    }
    std::string extension = ".";
    extension += fields[f];
    // Later lines and later files override earlier ones and the built-ins.
    types_.insert_or_assign(std::move(extension), type);
  }
}

void ContentTypeTable::LoadHost(std::span<const std::string> globsFiles,
                                std::span<const std::string> mimeTypesFiles) {
  // Returning at the first globs2 file that opens means the mime.types files are read only when
  // none of them opens.
  for (const std::string& path : globsFiles) {
    if (forEachLine(path, [this](std::string_view line) { addGlobs2Line(line); })) {
      return;
    }
  }
  for (const std::string& path : mimeTypesFiles) {
    forEachLine(path, [this](std::string_view line) { addMimeTypesLine(line); });
  }
}

std::string_view FileExtension(std::string_view name) {
  // Example: "a.tar.gz" gives ".gz", and "README" gives an empty extension, which no entry
  // matches.
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

std::string_view ContentTypeByExtension(std::string_view extension) {
  static std::once_flag once;
  static ContentTypeTable* table = nullptr;
  std::call_once(once, [] {
    // The table is never deleted, so the string_views that Lookup returns stay valid for the life
    // of the process.
    table = new ContentTypeTable(); // lives as long as the process
    table->LoadHost(kGlobsFiles, kMimeTypesFiles);
  });
  return table->Lookup(extension);
}

std::unique_ptr<ContentTypeTable>
BuildContentTypeTableForTest(std::span<const std::string> globsFiles,
                             std::span<const std::string> mimeTypesFiles) {
  auto table = std::make_unique<ContentTypeTable>();
  table->LoadHost(globsFiles, mimeTypesFiles);
  return table;
}

} // namespace fileserver
