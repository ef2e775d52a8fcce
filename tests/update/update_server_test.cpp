// The update server's answers to hostile requests: every name, range and field is checked
// before any file is read or sent.
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/update/update_fixture.h"
#include "update/zip_archive.h"

namespace cvpn::update::test {
namespace {

// Each test has a published 1000-byte file, plus a file outside the release folder that no request
// may reach.
class UpdateServerRequests : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    file_ = RandomBytes(1000, 5);
    WriteFile(release_dir() + "/" + kRemoteName, file_);
    WriteFile(dir_.file("secret"), "outside the release folder");
  }
  // Posts a form body to the update path with the given query string, on a fresh client each time.
  httplib::Result Post(const std::string& query, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(("/update/u.php?" + query).c_str(), body, "application/x-www-form-urlencoded");
  }
  std::string file_;
};

TEST_F(UpdateServerRequests, RefusesNamesRangesAndFieldsOutsideTheRules) {
  // A link inside the release folder points at the outside file, to check that names resolving out
  // of the folder are refused.
  std::filesystem::create_symlink(dir_.file("secret"), release_dir() + "/link");
  // The query selects a zip reply; the product id must match, or the answer is 404.
  const std::string zip = "f=zip&e=" + std::string(kProductId);
  const std::string f = std::string("f1=") + kRemoteName;
  struct Case {
    const char* name;
    std::string query, body;
    int status;
  } cases[] = {
      {"whole file", zip, f, 200},
      {"last byte", zip, f + "&from1=999&size1=1", 200},
      {"whole file as a range", zip, f + "&from1=0&size1=1000", 200},
      {"unknown product", "f=zip&e=OTHER", f, 404},
      {"unknown request", "f=list&e=" + std::string(kProductId), f, 400},
      {"no files", zip, "", 400},
      {"parent folder", zip, "f1=../secret", 404},
      {"absolute path", zip, "f1=" + dir_.file("secret"), 404},
      {"hidden name", zip, "f1=.busy", 404},
      {"link out of the folder", zip, "f1=link", 404},
      {"range past the end", zip, f + "&from1=999&size1=2", 400},
      {"start past the end", zip, f + "&from1=1001&size1=1", 400},
      {"size that wraps around", zip, f + "&from1=1&size1=18446744073709551615", 400},
      {"number too large", zip, f + "&from1=0&size1=184467440737095516150", 400},
      {"empty range", zip, f + "&from1=0&size1=0", 400},
      {"negative start", zip, f + "&from1=-1&size1=1", 400},
      {"not a number", zip, f + "&from1=0x10&size1=1", 400},
      {"range without size", zip, f + "&from1=0", 400},
      {"second range incomplete", zip, f + "&from1=0&size1=1&f2=" + kRemoteName + "&from2=1", 400},
      {"stray field", zip, f + "&extra=1", 400},
      {"repeated field", zip, f + "&" + f, 400},
      {"gap in the numbering", zip, f + "&f3=" + kRemoteName, 400},
  };
  // Each case is a single request. 404 marks a name or product that is not served, and 400 a
  // malformed request.
  for (const Case& c : cases) {
    auto res = Post(c.query, c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  // Two ranges come back as ZIP members in field order: bytes 10 to 29, then bytes 0 to 4.
  auto range = Post(zip, f + "&from1=10&size1=20&f2=" + kRemoteName + "&from2=0&size2=5");
  ASSERT_TRUE(range);
  auto members = ReadZipMembers(range->body, 1 << 20);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<std::string>{file_.substr(10, 20), file_.substr(0, 5)}));
}

TEST_F(UpdateServerRequests, HashReplyAndCallerAddress) {
  // f1 names a file that is not published, and f2 names the real one.
  auto res = Post("f=hash&e=" + std::string(kProductId), std::string("f1=nothing&f2=") + kRemoteName);
  ASSERT_TRUE(res);
  // The reply must report state "0" and carry a quoted f2 attribute, but no f1 attribute.
  EXPECT_NE(res->body.find("state=\"0\""), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find(" f1="), std::string::npos) << "an unpublished name has no hash";
  EXPECT_NE(res->body.find(" f2=\""), std::string::npos) << res->body;
  httplib::Client client("127.0.0.1", port_);
  // The address service echoes the caller's address followed by a newline.
  auto ip = client.Get("/php/ip.php");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->body, "127.0.0.1\n");
}

}  // namespace
}  // namespace cvpn::update::test
