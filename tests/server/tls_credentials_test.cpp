// Loading the server's certificate chain and key from PEM files made by the openssl tool.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "server/tls_credentials.h"
#include "support/server_process.h"
#include "support/tls_certs.h"

namespace {

using testsupport::CertFiles;
using testsupport::KeyForm;
using testsupport::ReadFile;

class TlsCredentialsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    for (KeyForm form : {KeyForm::RsaPkcs1, KeyForm::RsaPkcs8, KeyForm::EcSec1,
                         KeyForm::EcPkcs8, KeyForm::Ed25519}) {
      files_[static_cast<int>(form)] =
          testsupport::MakeCertificate(dir_->Path(), testsupport::KeyFormName(form), form);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const CertFiles& files(KeyForm form) { return files_[static_cast<int>(form)]; }
  static std::string write(const std::string& name, const std::string& content) {
    return dir_->Write(name, content);
  }

  static testsupport::TempDir* dir_;
  static CertFiles files_[5];
};

testsupport::TempDir* TlsCredentialsTest::dir_ = nullptr;
CertFiles TlsCredentialsTest::files_[5];

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

TEST_F(TlsCredentialsTest, AcceptsEachKeyForm) {
  struct Case {
    KeyForm form;
    const char* keyType;
  } cases[] = {
      {KeyForm::RsaPkcs1, "RSA"}, {KeyForm::RsaPkcs8, "RSA"}, {KeyForm::EcSec1, "EC"},
      {KeyForm::EcPkcs8, "EC"},   {KeyForm::Ed25519, "ED25519"},
  };
  for (const Case& c : cases) {
    server::TlsCredentials creds;
    std::string error;
    ASSERT_TRUE(server::LoadTlsCredentials(files(c.form).cert, files(c.form).key, creds, error))
        << testsupport::KeyFormName(c.form) << ": " << error;
    EXPECT_EQ(creds.chain.size(), 1u);
    EXPECT_TRUE(EVP_PKEY_is_a(creds.key.get(), c.keyType)) << testsupport::KeyFormName(c.form);
  }
}

TEST_F(TlsCredentialsTest, ChainKeepsFileOrderAndSkipsOtherBlocks) {
  const CertFiles& leaf = files(KeyForm::EcPkcs8);
  const CertFiles& other = files(KeyForm::Ed25519);
  std::string certPem = "leading text\n" + ReadFile(leaf.cert) + ReadFile(other.key) +
                        ReadFile(other.cert);
  server::TlsCredentials creds;
  std::string error;
  ASSERT_TRUE(server::ParseTlsCredentials(certPem, ReadFile(leaf.key), creds, error)) << error;
  ASSERT_EQ(creds.chain.size(), 2u);

  server::TlsCredentials leafOnly;
  server::TlsCredentials otherOnly;
  ASSERT_TRUE(server::LoadTlsCredentials(leaf.cert, leaf.key, leafOnly, error));
  ASSERT_TRUE(server::LoadTlsCredentials(other.cert, other.key, otherOnly, error));
  EXPECT_EQ(derOf(creds.chain[0].get()), derOf(leafOnly.chain[0].get()));
  EXPECT_EQ(derOf(creds.chain[1].get()), derOf(otherOnly.chain[0].get()));
}

TEST_F(TlsCredentialsTest, RefusesUnusableFiles) {
  const CertFiles& ec = files(KeyForm::EcPkcs8);
  const CertFiles& rsa = files(KeyForm::RsaPkcs1);
  // A matching pair whose key is of a kind that is not served.
  const std::string ed448Key = dir_->Path() + "/ed448-key.pem";
  const std::string ed448Cert = dir_->Path() + "/ed448.pem";
  testsupport::Openssl("genpkey -algorithm ed448 -out " + ed448Key);
  testsupport::Openssl("req -x509 -new -key " + ed448Key + " -subj /CN=localhost -days 2 -out " +
                       ed448Cert);
  const std::string encrypted = dir_->Path() + "/encrypted-key.pem";
  testsupport::Openssl("pkcs8 -topk8 -in " + ec.key + " -passout pass:secret -out " + encrypted);

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  } cases[] = {
      {"empty certificate path", "", ec.key},
      {"empty key path", ec.cert, ""},
      {"missing certificate file", dir_->Path() + "/nothing.pem", ec.key},
      {"missing key file", ec.cert, dir_->Path() + "/nothing.pem"},
      {"certificate file is a directory", dir_->Path(), ec.key},
      {"no certificate block", write("only-key.pem", ReadFile(ec.key)), ec.key},
      {"no key block", ec.cert, write("only-cert.pem", ReadFile(ec.cert))},
      {"key of another certificate", ec.cert, rsa.key},
      {"first key block is the wrong one", ec.cert,
       write("two-keys.pem", ReadFile(rsa.key) + ReadFile(ec.key))},
      {"key of another kind", ed448Cert, ed448Key},
      {"encrypted key", ec.cert, encrypted},
      {"garbage certificate block", write("bad-cert.pem", "-----BEGIN CERTIFICATE-----\n"
                                                          "aGVsbG8=\n-----END CERTIFICATE-----\n"),
       ec.key},
  };
  for (const Case& c : cases) {
    server::TlsCredentials creds;
    std::string error;
    EXPECT_FALSE(server::LoadTlsCredentials(c.cert, c.key, creds, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

} // namespace
