// The ZIP reader written over zlib (the Windows build's, which has no ZIP library to lean on)
// over arbitrary bytes: whatever it accepts keeps within the member limit, and writing what it
// read and reading that again gives the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/zip_archive.h"

namespace {
constexpr size_t kMaxMember = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto members = cvpn::update::ReadZipMembers(input, kMaxMember);
  if (!members) return 0;
  std::vector<std::pair<std::string, std::string_view>> named;
  for (size_t i = 0; i < members->size(); ++i) {
    if ((*members)[i].size() > kMaxMember) std::abort();
    named.emplace_back("m" + std::to_string(i), (*members)[i]);
  }
  auto written = cvpn::update::WriteZip(named);
  if (!written) std::abort();
  auto again = cvpn::update::ReadZipMembers(*written, kMaxMember);
  if (!again || *again != *members) std::abort();
  return 0;
}
