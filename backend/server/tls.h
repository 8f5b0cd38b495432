#pragma once

#include <string>

#include "server/router.h"
#include "server/server.h"

namespace server {

/// Loads the certificate chain and private key and returns the handler that serves each
/// accepted connection over TLS (HTTP/2 when the client chooses "h2", HTTP/1.x otherwise).
/// Returns an empty handler, with the reason in `error`, when the certificate or key cannot
/// be loaded.
ConnectionHandler MakeTlsConnectionHandler(const std::string& certFile, const std::string& keyFile,
                                           const Router& router, std::string& error);

} // namespace server
