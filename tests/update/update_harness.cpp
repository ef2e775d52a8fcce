// The installed program for the update tests: this product's process entry, trusting the
// release key named by CVPN_TEST_RELEASE_KEY (hex) instead of the built-in one, with the
// service's objects named by CVPN_TEST_OBJECT_GUID (so that only a test's own "service" is
// seen). A test program only; the product itself takes neither from its environment.
#include <cstdlib>
#include <string>
#include <vector>

#include "control/process_entry.h"
#include "control/run_mode.h"
#include "update/release_signature.h"

int main(int argc, char** argv) {
  const char* key = std::getenv("CVPN_TEST_RELEASE_KEY");
  cvpn::update::OverrideTrustedKey(key ? cvpn::update::ParsePublicKeyHex(key) : std::nullopt);
  if (const char* guid = std::getenv("CVPN_TEST_OBJECT_GUID")) cvpn::control::SetObjectNameGuid(guid);
  return cvpn::control::ProcessEntry(std::vector<std::string>(argv, argv + argc));
}
