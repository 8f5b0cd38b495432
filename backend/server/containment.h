#pragma once

#include <exception>
#include <string_view>

namespace server {

/// Writes the server-log entry of a request whose handler failed:
/// "<protocol>: panic serving ADDR: MESSAGE", a line feed and the call-stack trace (at most
/// 65536 bytes). `protocol` is "http" or "http2".
void LogHandlerFailure(std::string_view protocol, std::string_view remoteAddr,
                       std::exception_ptr failure);

} // namespace server
