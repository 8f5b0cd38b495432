#pragma once

#include <string_view>

namespace server {

/// Writes one entry to the server log (standard error): the local date and time
/// ("2006/01/02 15:04:05"), a space, `text`, and a line feed unless `text` ends with one.
/// Each entry is written whole under a lock, so entries from different threads never
/// interleave.
void Log(std::string_view text);

} // namespace server
