// The release check on Windows: the system's Authenticode verification of the file written,
// with a test root trusted while the test runs.
#include <gtest/gtest.h>

#include "platform/code_signature.h"
#include "tests/support/temp_dir.h"
#include "tests/win32/update_fixture.h"
#include "update/release_check.h"

namespace cvpn::update::test {
namespace {

// The root is trusted only while the local TrustedTestRoot exists, so it spans every check below.
TEST(UpdateSignature, OnlyAnIntactSignatureChainingToATrustedRootIsAccepted) {
  TrustedTestRoot root;
  ASSERT_TRUE(root.added());
  cvpn::test::TempDir dir;
  const std::string signed_exe = ReadBytes(SignedPath());
  ASSERT_GT(signed_exe.size(), 0x2000u) << SignedPath();
  WriteBytes(dir.file("signed.exe"), signed_exe);
  WriteBytes(dir.file("tampered.exe"), Tampered(signed_exe));
  WriteBytes(dir.file("unsigned.exe"), ReadBytes(PayloadPath()));
  WriteBytes(dir.file("foreign.exe"), ReadBytes(ForeignPath()));

  // Success is an empty error_code, so EXPECT_FALSE means the signed file was verified.
  EXPECT_FALSE(platform::verify_code_signature(dir.file("signed.exe")));
  // An empty refusal string means the release is accepted.
  EXPECT_EQ(ReleaseRefusal(dir.file("signed.exe"), signed_exe), "");
  struct Refused {
    const char* file;
    HRESULT code;  // 0: any failure
  };
  for (const Refused& r :
       {Refused{"unsigned.exe", TRUST_E_NOSIGNATURE}, Refused{"tampered.exe", TRUST_E_BAD_DIGEST},
        Refused{"foreign.exe", CERT_E_UNTRUSTEDROOT}, Refused{"missing.exe", 0}}) {
    SCOPED_TRACE(r.file);
    std::error_code ec = platform::verify_code_signature(dir.file(r.file));
    ASSERT_TRUE(ec);
    // The error value carries the HRESULT that verification returned.
    if (r.code) EXPECT_EQ(static_cast<HRESULT>(ec.value()), r.code);
    // Every refused file gets a non-empty reason, here with empty expected content.
    EXPECT_NE(ReleaseRefusal(dir.file(r.file), ""), "");
  }
}

}  // namespace
}  // namespace cvpn::update::test
