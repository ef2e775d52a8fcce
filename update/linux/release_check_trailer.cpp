// Releases are trusted by their signature trailer.
#include "update/release_check.h"
#include "update/release_signature.h"

namespace cvpn::update {

std::string ReleaseRefusal(const std::string&, std::string_view content) {
  SignatureCheck check = VerifyRelease(content);
  return check == SignatureCheck::kValid ? std::string() : SignatureCheckText(check);
}

}  // namespace cvpn::update
