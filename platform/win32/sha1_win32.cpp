// SHA-1 through Cryptography Next Generation (BCrypt).
#include <windows.h>
// BCrypt needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

#include "platform/sha1.h"

namespace cvpn::platform {
namespace {

// One provider for the process, opened on first use (opening it is costly; using it from
// several threads at once is allowed).
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  return alg;
}

}  // namespace

struct Sha1::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  if (BCRYPT_ALG_HANDLE alg = Provider()) ::BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha1::~Sha1() = default;

void Sha1::Update(std::string_view data) {
  if (!state_->hash) return;
  while (!data.empty()) {
    auto n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

Sha1Digest Sha1::Final() {
  Sha1Digest digest{};
  if (state_->hash) ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

Sha1Digest sha1(std::string_view data) {
  Sha1 h;
  h.Update(data);
  return h.Final();
}

}  // namespace cvpn::platform
