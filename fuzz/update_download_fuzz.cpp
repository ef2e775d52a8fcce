// What an update server sends, over arbitrary bytes: block signatures (parsed, then matched
// against a local file and turned into ranges that must stay inside the new file), ZIP replies
// and signed releases. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/block_signature.h"
#include "update/release_signature.h"
#include "update/zip_archive.h"

namespace {

constexpr uint64_t kMaxFile = 1 << 20;

void block_signature(std::string_view text) {
  auto sig = cvpn::update::ParseBlockSignature(text, kMaxFile);
  if (!sig) return;
  // A local file that shares some bytes with the input, so that checksums can hit.
  std::string local(text.substr(text.size() / 2));
  local.append(text.substr(0, text.size() / 2));
  auto located = cvpn::update::FindLocalBlocks(*sig, local);
  if (located.size() != sig->blocks.size()) std::abort();
  for (int64_t at : located)
    if (at < -1 || (at >= 0 && static_cast<uint64_t>(at) >= local.size())) std::abort();
  uint64_t end = 0;
  for (const auto& r : cvpn::update::MissingRanges(*sig, located)) {
    if (r.size == 0 || r.from < end || r.from + r.size > sig->file_size) std::abort();
    end = r.from + r.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      block_signature(rest);
      break;
    case 1:
      if (auto members = cvpn::update::ReadZipMembers(rest, kMaxFile))
        for (const auto& m : *members)
          if (m.size() > kMaxFile) std::abort();
      break;
    default: {
      cvpn::update::PublicKey key{};
      key[0] = 1;
      cvpn::update::VerifyRelease(rest, key);
      if (cvpn::update::UnsignedContent(rest).size() > rest.size()) std::abort();
      break;
    }
  }
  return 0;
}
