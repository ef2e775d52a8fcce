// Arbitrary text as a command document, with every engine replaced by a recorder that does
// nothing: whatever arrives, the dispatcher must stay consistent and never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/dispatcher.h"
#include "control/engine_hooks.h"
#include "fuzz/recorder_hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (cvpn::fuzz::install_recorder_hooks(), true);
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  cvpn::control::ExecuteCommand(text);
  return 0;
}
