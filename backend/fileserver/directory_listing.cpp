/*
 * Renders a directory as a minimal HTML page of links. ReadDirectoryListing reads the entries
 * through a DIR stream, marks subdirectories with a trailing "/" and sorts the names. It then
 * writes each name as an anchor whose href comes from ListingLink and whose text is HTML-escaped.
 */
#include "fileserver/directory_listing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/html_escape.h"

namespace fileserver {

namespace {

// Letters, digits and the listed punctuation stay as they are; everything else, including "%", "?"
// and "#", is percent-encoded.
bool keepsInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  return c != 0 && kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isDirectoryEntry(DIR* dir, const dirent& entry) {
  // When the file system does not report the type, fstatat without following links decides, so a
  // symbolic link to a directory gets no trailing "/".
  if (entry.d_type == DT_DIR) {
    return true;
  }
  if (entry.d_type != DT_UNKNOWN) {
    return false;
  }
  struct stat st {};
  return fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string ListingLink(std::string_view name) {
  if (name == "*") {
    return "*";
  }
  std::string out;
  std::size_t slash = name.find('/');
  // Example: "a:b" becomes "./a:b", which a browser would otherwise read as scheme "a"; "x/a:b"
  // needs no prefix.
  if (name.substr(0, slash).find(':') != std::string_view::npos) {
    out = "./";
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keepsInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

int ReadDirectoryListing(int dirFd, std::string& html) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dirFd), &closedir);
  if (!dir) {
    int err = errno;
    // fdopendir failed and did not take the descriptor over, so it is closed here to keep the
    // ownership promise.
    close(dirFd);
    return err;
  }
  std::vector<std::string> names;
  while (true) {
    // errno is cleared so that a null from readdir can tell the end of the directory from an
    // error.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return errno;
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string listed(name);
    if (isDirectoryEntry(dir.get(), *entry)) {
      listed += '/';
    }
    names.push_back(std::move(listed));
  }
  std::sort(names.begin(), names.end()); // byte-wise: char_traits<char> compares as unsigned

  html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    html += "<a href=\"";
    html += ListingLink(name);
    html += "\">";
    html += server::HtmlEscape(name);
    html += "</a>\n";
  }
  html += "</pre>\n";
  return 0;
}

} // namespace fileserver
