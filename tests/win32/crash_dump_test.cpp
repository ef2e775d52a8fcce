// A process that faults writes a mini-dump named as the service names it, then ends as the
// system ends it (the fault's exit code, no hang).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/paths.h"
#include "platform/win32/child_process.h"
#include "tests/support/temp_dir.h"

namespace cvpn::platform {
namespace {

TEST(WindowsCrashDump, AFaultingProcessLeavesAMiniDumpAndEnds) {
  test::TempDir dir;
  std::error_code err;
  HANDLE h = static_cast<HANDLE>(win32_detail::spawn_child(
      {executable_dir() + "\\cvpn_win32_peer.exe", "crash", "-", "-", dir.path().string()}, true, err));
  ASSERT_TRUE(h) << err.message();
  ASSERT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  std::string dump = test::read_file(dir.file("cvpn.mdmp"));
  ASSERT_GE(dump.size(), 4u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
}

}  // namespace
}  // namespace cvpn::platform
