#pragma once

// Keys and self-signed certificates for TLS tests, made with the openssl command-line tool.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/server_process.h"

namespace testsupport {

/// The PEM forms a server key may come in.
enum class KeyForm { RsaPkcs1, RsaPkcs8, EcSec1, EcPkcs8, Ed25519 };

inline const char* KeyFormName(KeyForm form) {
  switch (form) {
  case KeyForm::RsaPkcs1:
    return "RsaPkcs1";
  case KeyForm::RsaPkcs8:
    return "RsaPkcs8";
  case KeyForm::EcSec1:
    return "EcSec1";
  case KeyForm::EcPkcs8:
    return "EcPkcs8";
  case KeyForm::Ed25519:
    return "Ed25519";
  }
  return "?";
}

struct CertFiles {
  std::string cert;
  std::string key;
};

/// Runs an openssl command line; throws with its output when it fails.
inline std::string Openssl(const std::string& args) {
  int status = -1;
  std::string out = RunCommand("openssl " + args + " 2>&1", &status);
  if (status != 0) {
    throw std::runtime_error("openssl " + args + " failed: " + out);
  }
  return out;
}

/// Writes a fresh key in `form` to DIR/NAME-key.pem and a self-signed certificate for
/// "localhost" over it to DIR/NAME.pem.
inline CertFiles MakeCertificate(const std::string& dir, const std::string& name, KeyForm form) {
  CertFiles f{dir + "/" + name + ".pem", dir + "/" + name + "-key.pem"};
  switch (form) {
  case KeyForm::RsaPkcs1:
    Openssl("genrsa -traditional -out " + f.key + " 2048");
    break;
  case KeyForm::RsaPkcs8:
    Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + f.key);
    break;
  case KeyForm::EcSec1:
    // "EC PARAMETERS" comes before "EC PRIVATE KEY" in this file.
    Openssl("ecparam -name prime256v1 -genkey -out " + f.key);
    break;
  case KeyForm::EcPkcs8:
    Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + f.key);
    break;
  case KeyForm::Ed25519:
    Openssl("genpkey -algorithm ed25519 -out " + f.key);
    break;
  }
  Openssl("req -x509 -new -key " + f.key + " -subj /CN=localhost -days 2 -out " + f.cert);
  return f;
}

/// The settings that make a test server serve HTTPS with `files`.
inline Env TlsEnv(const CertFiles& files) {
  return Env{{"ENABLE_TLS", "true"}, {"CERT_FILE", files.cert}, {"KEY_FILE", files.key}};
}

/// Waits until the server log holds `needle` (log entries may trail the client's view).
inline bool WaitForLog(const ServerProcess& p, const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (p.Stderr().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace testsupport
