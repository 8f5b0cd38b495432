/*
 * Normalizes request paths and maps them onto a directory root. CleanRootedPath resolves dot
 * segments without climbing above "/", and JoinUnderRoot appends the result to the root.
 */
#include "fileserver/clean_path.h"

namespace fileserver {

std::string CleanRootedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") {
      continue;
    }
    if (segment == "..") {
      // Example: "/a/b/../c" is "/a/b" before "..", "/a" after it, then "/a/c"; at the top, rfind
      // finds no slash or the one at 0, and out becomes empty.
      std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out += '/';
    out += segment;
  }
  if (out.empty()) {
    out.push_back('/');
  }
  return out;
}

std::string JoinUnderRoot(std::string_view root, std::string_view rooted) {
  std::string_view relative = rooted.substr(rooted.starts_with('/') ? 1 : 0);
  if (root.empty()) {
    // With no root, the relative path stands alone, and "." names the working directory itself.
    return relative.empty() ? std::string(".") : std::string(relative);
  }
  if (relative.empty()) {
    return std::string(root); // the root itself, also when it is not a directory
  }
  std::string out(root);
  if (!out.ends_with('/')) {
    out += '/';
  }
  out += relative;
  return out;
}

} // namespace fileserver
