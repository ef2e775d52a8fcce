// Publishing a release: the signed executable and its block signature, put in the folder that
// cvpn-update-server serves.
#pragma once

#include <string>

namespace cvpn::tools {

// Signs the file at binary with private_pem (an earlier signature is replaced), writes the
// result as release_dir/name and its block signature as release_dir/name.sig. While it
// writes, the folder holds a file "busy", so that the server answers state 1 instead of a
// half-published release; each file is written under a temporary name and renamed. Returns an
// error text, empty on success.
std::string PublishRelease(const std::string& binary, const std::string& private_pem,
                           const std::string& release_dir, const std::string& name);

}  // namespace cvpn::tools
