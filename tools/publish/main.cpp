// cvpn-publish PRIVATE_KEY BINARY RELEASE_DIR [NAME]: signs BINARY and puts it, with its block
// signature, in RELEASE_DIR under NAME (default cvpn-linux-x86_64) for cvpn-update-server.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/publish/publish.h"
#include "update/update_session.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: cvpn-publish PRIVATE_KEY BINARY RELEASE_DIR [NAME]\n");
    return 2;
  }
  std::ifstream key_file(argv[1], std::ios::binary);
  std::stringstream key;
  key << key_file.rdbuf();
  if (!key_file) {
    std::fprintf(stderr, "cvpn-publish: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string name = argc == 5 ? argv[4] : cvpn::update::kRemoteName;
  std::string error = cvpn::tools::PublishRelease(argv[2], key.str(), argv[3], name);
  if (!error.empty()) {
    std::fprintf(stderr, "cvpn-publish: %s\n", error.c_str());
    return 1;
  }
  std::printf("published %s as %s/%s (+ .sig)\n", argv[2], argv[3], name.c_str());
  return 0;
}
