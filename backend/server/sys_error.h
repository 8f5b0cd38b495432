#pragma once

#include <string>
#include <string_view>

namespace server {

/// The operating system's description of `err` in lower case, as it appears inside log
/// entries and messages ("no such file or directory", "permission denied").
std::string SystemErrorText(int err);

/// "op path: description", the form of a failed file operation ("open /x: is a directory").
std::string PathErrorText(std::string_view op, std::string_view path, int err);

} // namespace server
