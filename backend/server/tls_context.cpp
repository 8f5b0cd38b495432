/*
 * Builds the server's OpenSSL context. The credentials are loaded and checked first. Then a
 * context limited to TLS 1.2–1.3 is created, its options, modes and ALPN callback are set, and the
 * certificate chain and key are installed. Any failure returns null with a message in `error`.
 * lastSslError turns the oldest queued library error into that message and empties the queue, so
 * later calls start clean. selectAlpn runs during each handshake and picks the protocol from
 * kAlpnProtocols.
 */
#include "server/tls_context.h"

#include <openssl/err.h>

#include "server/tls_credentials.h"

namespace server {

namespace {

// The first of our protocols that the client offers. A client offering none of them goes on
// without ALPN and gets HTTP/1.x.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  unsigned char* selected = nullptr;
  // Returns the first entry of our list that the client also offers. `selected` points into
  // kAlpnProtocols, which is static, so it stays valid after the callback returns.
  if (SSL_select_next_proto(&selected, outlen, kAlpnProtocols, sizeof kAlpnProtocols, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on with no protocol chosen, so Alpn() is empty.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string lastSslError(const char* what) {
  // Only the oldest error is reported. A zero means the queue was empty, which gives "unknown
  // error".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return std::string(what) + ": " + (reason != nullptr ? reason : "unknown error");
}

} // namespace

SslCtxPtr MakeServerTlsContext(const std::string& certFile, const std::string& keyFile,
                               std::string& error) {
  TlsCredentials creds;
  if (!LoadTlsCredentials(certFile, keyFile, creds, error)) {
    return nullptr;
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    error = lastSslError("tls: creating the context");
    return nullptr;
  }
  SSL_CTX* c = ctx.get();
  // Pinning both bounds keeps older protocol versions out whatever the library defaults are.
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Renegotiation would let reads need writes at any time; nothing here wants it.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write_ex report how much it took. A moving write buffer lets a retry
  // pass a different pointer holding the same bytes, which TlsStream relies on when it regathers
  // data into its per-thread buffer.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);

  // The chain is non-empty here because credential loading succeeded, and its front is the
  // server's own certificate.
  if (SSL_CTX_use_certificate(c, creds.chain.front().get()) != 1) {
    error = lastSslError("tls: using the certificate");
    return nullptr;
  }
  for (std::size_t i = 1; i < creds.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, creds.chain[i].get()) != 1) {
      error = lastSslError("tls: adding a chain certificate");
      return nullptr;
    }
  }
  // The match is checked again, this time against what the context now holds.
  if (SSL_CTX_use_PrivateKey(c, creds.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    error = lastSslError("tls: using the private key");
    return nullptr;
  }
  return ctx;
}

} // namespace server
