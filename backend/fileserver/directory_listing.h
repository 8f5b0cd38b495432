#pragma once

#include <string>
#include <string_view>

namespace fileserver {

/// The HTML listing of the open directory `dirFd`, which it takes over and closes. Returns
/// 0 and fills `html`, or the errno of a failed read.
int ReadDirectoryListing(int dirFd, std::string& html);

/// `name` percent-encoded as a relative URL path (a "./" in front when a ":" would otherwise
/// read as a scheme).
std::string ListingLink(std::string_view name);

} // namespace fileserver
