#pragma once

// The server's certificate chain and private key, read from PEM files.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsCredentials {
  std::vector<X509Ptr> chain;  // the server's own certificate first
  PkeyPtr key;
};

/// Builds the credentials from PEM texts: every "CERTIFICATE" block of `certPem` in order
/// (other blocks skipped), and the first key block of `keyPem` (type "PRIVATE KEY" or
/// ending in " PRIVATE KEY") as PKCS #1 RSA, PKCS #8 RSA/ECDSA/Ed25519 or SEC 1 EC. The key
/// must match the first certificate. Returns false with the reason otherwise.
bool ParseTlsCredentials(std::string_view certPem, std::string_view keyPem, TlsCredentials& out,
                         std::string& error);

/// Reads the two files and parses them as above. Empty paths and unreadable files fail.
bool LoadTlsCredentials(const std::string& certFile, const std::string& keyFile,
                        TlsCredentials& out, std::string& error);

} // namespace server
