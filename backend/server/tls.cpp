#include "server/tls.h"

namespace server {

// Not yet supported: HTTPS start-up fails as if the certificate could not be loaded.
ConnectionHandler MakeTlsConnectionHandler(const std::string& certFile, const std::string& keyFile,
                                           const Router& router, std::string& error) {
  error = "TLS is not available";
  return {};
}

} // namespace server
