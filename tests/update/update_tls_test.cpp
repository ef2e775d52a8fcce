// The update client over HTTPS: the server's certificate must be trusted and name the host.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "tests/update/update_fixture.h"

namespace cvpn::update::test {
namespace {

// A self-signed certificate for the address alt_name (and its key) as PEM files.
bool MakeCertificate(const std::string& cert_path, const std::string& key_path, const std::string& alt_name) {
  // Each call makes a fresh P-256 EC key. The unique_ptr deleters free the key and the certificate
  // on every return, including the early false returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509* x = cert.get();
  // The value 2 encodes X.509 version 3, which the subjectAltName extension added below needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts 60 seconds in the past so that a small clock difference cannot make the
  // certificate not yet valid, and it lasts one hour.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cvpn test"),
                             -1, -1, 0);
  // The issuer is the subject and the key signs its own certificate, so the certificate is
  // self-signed and can act as its own trust anchor when given as the CA file.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_name.c_str());
  if (!ext) return false;
  // X509_add_ext stores its own copy of the extension, so the local one is freed right after.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (!X509_sign(x, key.get(), EVP_sha256())) return false;
  std::FILE* c = std::fopen(cert_path.c_str(), "wb");
  std::FILE* k = std::fopen(key_path.c_str(), "wb");
  // ok is true only when both files opened and both PEM writes succeeded; the key is written
  // unencrypted. Each file that opened is closed whatever the outcome.
  bool ok = c && k && PEM_write_X509(c, x) &&
            PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  return ok;
}

class UpdateTls : public UpdateFixture {
 protected:
  // An HTTPS server on the fixture's release folder, with a certificate for alt_name.
  int StartTls(const std::string& alt_name) {
    // Writes cert.pem and key.pem into the fixture's dir_, replacing the files of an earlier call
    // so that a restarted server presents the new name. A return of -1 fails the caller's
    // ASSERT_GT.
    if (!MakeCertificate(dir_.file("cert.pem"), dir_.file("key.pem"), alt_name)) return -1;
    tools::ServerOptions options;
    options.release_dir = release_dir();
    options.cert_file = dir_.file("cert.pem");
    options.key_file = dir_.file("key.pem");
    tls_ = std::make_unique<tools::UpdateServer>(options);
    // Port 0 lets the system choose a free port, which Bind returns. The server starts only when
    // that port is positive.
    int port = tls_->Bind("127.0.0.1", 0);
    if (port > 0) tls_->Start();
    return port;
  }
  void TearDown() override {
    // A server still running is stopped before the fixture's own teardown.
    if (tls_) tls_->Stop();
    UpdateFixture::TearDown();
  }
  HResult Check(int port, bool trust) {
    UpdateSession session("https://127.0.0.1:" + std::to_string(port) + "/update/u.php");
    session.files.push_back(ProgramEntry(installed()));
    session.limits.connect_timeout_seconds = 2;
    session.limits.stall_timeout_seconds = 2;
    // Without trust no CA file is given, so the self-signed certificate has to pass against the
    // system's trust store alone and is refused.
    if (trust) session.limits.ca_file = dir_.file("cert.pem");
    return CheckForUpdate(session);
  }
  std::unique_ptr<tools::UpdateServer> tls_;
};

TEST_F(UpdateTls, TrustedCertificateForTheHostIsAcceptedAnyOtherRefused) {
  Install("old");
  Publish("new");
  int port = StartTls("IP:127.0.0.1");
  ASSERT_GT(port, 0);
  EXPECT_EQ(Check(port, true), kUpdateNeeded);
  EXPECT_EQ(Check(port, false), kFail) << "a certificate the system does not trust";
  // The first server is stopped before StartTls replaces tls_ and rewrites the certificate files.
  tls_->Stop();
  // This certificate is made and trusted the same way but names another host, so only the
  // host-name check can refuse it.
  port = StartTls("DNS:updates.example.org");
  ASSERT_GT(port, 0);
  EXPECT_EQ(Check(port, true), kFail) << "a trusted certificate for another host";
}

}  // namespace
}  // namespace cvpn::update::test
