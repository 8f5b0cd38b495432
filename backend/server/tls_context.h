#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace server {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

/// The server's TLS settings: the certificate chain and key from `certFile` and `keyFile`,
/// TLS 1.2 and 1.3 with the library's default ciphers and groups, no client certificate,
/// ALPN "h2" then "http/1.1". Returns null with the reason when the files cannot be used.
SslCtxPtr MakeServerTlsContext(const std::string& certFile, const std::string& keyFile,
                               std::string& error);

/// The ALPN protocols the server offers, in order of preference, in wire format.
inline constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p',
                                                   '/', '1', '.', '1'};

} // namespace server
