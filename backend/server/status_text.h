#pragma once

#include <string_view>

namespace server {

/// The reason phrase of an HTTP status code; empty for a code it does not know.
std::string_view StatusText(int code);

} // namespace server
