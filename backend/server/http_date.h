#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace server {

/// `t` as an IMF-fixdate (RFC 9110 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);

/// The current time as an IMF-fixdate, formatted at most once a second per thread.
std::string_view CurrentHttpDate();

/// Parses an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
/// Returns false when `text` is none of them.
bool ParseHttpDate(std::string_view text, std::time_t& out);

} // namespace server
