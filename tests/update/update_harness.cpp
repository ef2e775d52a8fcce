// The installed program for the update tests: this product's process entry, trusting the
// release key named by CVPN_TEST_RELEASE_KEY (hex) instead of the built-in one. A test program
// only; the product itself takes no key from its environment.
#include <cstdlib>
#include <string>
#include <vector>

#include "control/process_entry.h"
#include "update/release_signature.h"

int main(int argc, char** argv) {
  const char* key = std::getenv("CVPN_TEST_RELEASE_KEY");
  cvpn::update::OverrideTrustedKey(key ? cvpn::update::ParsePublicKeyHex(key) : std::nullopt);
  return cvpn::control::ProcessEntry(std::vector<std::string>(argv, argv + argc));
}
