/*
 * Turns a certificate file and a key file into TlsCredentials. Each file is read whole and split
 * into PEM blocks. Every CERTIFICATE block of the first file is decoded, in order, into the chain.
 * The first private-key block of the second file is decoded by trying several DER layouts in turn.
 * The key is accepted only when it matches the public key of the first certificate; on any failure
 * `out` holds no key and `error` says why.
 */
#include "server/tls_credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/decoder.h>
#include <openssl/err.h>

#include <cerrno>

#include "server/pem.h"
#include "server/sys_error.h"

namespace server {

namespace {

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

bool readWholeFile(const std::string& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = PathErrorText("open", path, errno);
    return false;
  }
  out.clear();
  char buf[16384];
  // Reads until read returns 0, retrying after EINTR. The descriptor is closed on every path after
  // a successful open.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = PathErrorText("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Decodes DER `der` of the given structure ("type-specific" or "PrivateKeyInfo") and key
// type (nullptr: any). The whole input must be used.
PkeyPtr decodeKey(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) {
    return nullptr;
  }
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  // OSSL_DECODER_from_data advances `data` and lowers `left` by the number of bytes it consumed.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();  // a failed guess at the form is not an error yet
    return nullptr;
  }
  PkeyPtr key(pkey);
  // Trailing bytes after a valid key mean the block held more than this structure, so it is
  // rejected. `key` frees the decoded key on this return.
  if (left != 0) {
    return nullptr;
  }
  return key;
}

// PKCS #1 first, then PKCS #8, then SEC 1, whatever the block's type says.
PkeyPtr parsePrivateKey(const std::string& der, std::string& error) {
  // The order matters. An RSA key that fits PKCS #1 never reaches the PKCS #8 attempt, and the SEC
  // 1 EC attempt runs only when neither of the other two fits.
  if (PkeyPtr key = decodeKey(der, "type-specific", "RSA")) {
    return key;
  }
  if (PkeyPtr key = decodeKey(der, "PrivateKeyInfo", nullptr)) {
    if (EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_is_a(key.get(), "ED25519")) {
      return key;
    }
    // A well-formed PKCS #8 wrapper holding another algorithm stops here instead of falling
    // through to SEC 1.
    error = "tls: found unknown private key type in PKCS#8 wrapping";
    return nullptr;
  }
  if (PkeyPtr key = decodeKey(der, "type-specific", "EC")) {
    return key;
  }
  error = "tls: failed to parse private key";
  return nullptr;
}

} // namespace

bool ParseTlsCredentials(std::string_view certPem, std::string_view keyPem, TlsCredentials& out,
                         std::string& error) {
  // Cleared first so results from an earlier call never mix with this one's.
  out.chain.clear();
  out.key.reset();
  std::vector<PemBlock> certBlocks = ParsePemBlocks(certPem);
  bool sawKeyInCertFile = false;
  for (const PemBlock& b : certBlocks) {
    if (b.type != "CERTIFICATE") {
      // Kept only to word the error below when the two inputs look swapped.
      sawKeyInCertFile = sawKeyInCertFile || IsPrivateKeyBlockType(b.type);
      continue;
    }
    auto data = reinterpret_cast<const unsigned char*>(b.der.data());
    // One certificate block that fails to decode fails the whole input, even if the other blocks
    // are fine.
    X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(b.der.size())));
    if (!cert) {
      error = "tls: failed to parse certificate";
      return false;
    }
    out.chain.push_back(std::move(cert));
  }
  if (out.chain.empty()) {
    error = sawKeyInCertFile ? "tls: failed to find certificate PEM data in certificate input, "
                               "but did find a private key; PEM inputs may have been switched"
                             : "tls: failed to find any PEM data in certificate input";
    return false;
  }

  // Points into keyBlocks, which lives until the function returns.
  const PemBlock* keyBlock = nullptr;
  std::vector<PemBlock> keyBlocks = ParsePemBlocks(keyPem);
  for (const PemBlock& b : keyBlocks) {
    if (IsPrivateKeyBlockType(b.type)) {
      keyBlock = &b;
      break;
    }
  }
  if (keyBlock == nullptr) {
    error = "tls: failed to find any PEM data in key input";
    return false;
  }
  out.key = parsePrivateKey(keyBlock->der, error);
  if (!out.key) {
    return false;
  }
  // The certificate owns this pointer, so nothing is freed here.
  EVP_PKEY* certKey = X509_get0_pubkey(out.chain.front().get());
  if (certKey == nullptr || EVP_PKEY_eq(certKey, out.key.get()) != 1) {
    error = "tls: private key does not match public key";
    // Only the key is dropped; out.chain keeps the certificates already parsed.
    out.key.reset();
    return false;
  }
  return true;
}

bool LoadTlsCredentials(const std::string& certFile, const std::string& keyFile,
                        TlsCredentials& out, std::string& error) {
  if (certFile.empty() || keyFile.empty()) {
    error = "tls: certificate and key files must both be named";
    return false;
  }
  std::string certPem;
  std::string keyPem;
  // Short-circuits: the key file is read only after the certificate file was read, and `error`
  // names whichever read failed.
  if (!readWholeFile(certFile, certPem, error) || !readWholeFile(keyFile, keyPem, error)) {
    return false;
  }
  return ParseTlsCredentials(certPem, keyPem, out, error);
}

} // namespace server
