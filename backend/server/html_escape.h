#pragma once

#include <string>
#include <string_view>

namespace server {

/// `text` with the characters &, <, >, " and ' written as "&amp;", "&lt;", "&gt;", "&#34;"
/// and "&#39;", for redirect bodies and directory listings.
std::string HtmlEscape(std::string_view text);

} // namespace server
