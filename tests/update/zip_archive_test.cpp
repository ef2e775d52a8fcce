// ZIP replies as the update server writes them and the client reads them.
#include "update/zip_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvpn::update {
namespace {

TEST(ZipArchive, WhatIsWrittenReadsBackMemberForMember) {
  const std::vector<std::vector<std::string>> cases = {
      {},  // an empty reply is still an archive
      {"one member"},
      {"", std::string(100000, 'x'), "third"},
  };
  for (const auto& contents : cases) {
    SCOPED_TRACE(contents.size());
    std::vector<std::pair<std::string, std::string_view>> named;
    for (size_t i = 0; i < contents.size(); ++i) named.emplace_back(std::to_string(i), contents[i]);
    auto zip = WriteZip(named);
    ASSERT_TRUE(zip);
    auto back = ReadZipMembers(*zip, 1 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, contents);
  }
}

}  // namespace
}  // namespace cvpn::update
