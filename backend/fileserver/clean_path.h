#pragma once

#include <string>
#include <string_view>

namespace fileserver {

/// `path` as a rooted path with "." and ".." segments resolved (never rising above "/") and
/// runs of slashes folded. A trailing slash is dropped, except for "/" itself.
std::string CleanRootedPath(std::string_view path);

/// `rooted` (a cleaned rooted path) joined under `root`; an empty root is the working
/// directory, and "/" names the root itself.
std::string JoinUnderRoot(std::string_view root, std::string_view rooted);

} // namespace fileserver
