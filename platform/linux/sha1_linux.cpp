// SHA-1 through OpenSSL.
#include <openssl/evp.h>

#include "platform/sha1.h"

namespace cvpn::platform {

// Owns the OpenSSL digest context, which is freed when the Sha1 object destroys its State.
struct Sha1::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr); }
Sha1::~Sha1() = default;

void Sha1::Update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

// The length OpenSSL reports is not used.
Sha1Digest Sha1::Final() {
  Sha1Digest digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &len);
  return digest;
}

// One-shot form of Update followed by Final.
Sha1Digest sha1(std::string_view data) {
  Sha1Digest digest{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return digest;
}

}  // namespace cvpn::platform
