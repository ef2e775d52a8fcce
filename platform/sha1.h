// SHA-1 through the system's hashing library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace cvpn::platform {

using Sha1Digest = std::array<uint8_t, 20>;

// A digest over data given piece by piece.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(std::string_view data);
  // The digest of everything given; the object is spent afterwards.
  Sha1Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha1Digest sha1(std::string_view data);

}  // namespace cvpn::platform
