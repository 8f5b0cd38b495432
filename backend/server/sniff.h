#pragma once

#include <string_view>

namespace server {

/// The media type of `data` by the WHATWG MIME Sniffing algorithm over its first 512 bytes
/// (only those are looked at). Text that fits no signature gives "text/plain; charset=utf-8";
/// bytes that fit no rule give "application/octet-stream". Used by the reply defaults and by
/// file replies.
std::string_view SniffContentType(std::string_view data);

} // namespace server
