// The trace log's file on Windows, where an open file can be renamed only when its opener shares
// it for that: rotation past the size limit, and a file that another process moved away (as a
// log rotation tool does) is made again.
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace cvpn::platform {
namespace {

TEST(WindowsLogFile, RotatesPastItsLimitAndFollowsAFileMovedAway) {
  test::TempDir dir;
  const std::string path = dir.file("trace.log");
  LogFile log;
  ASSERT_TRUE(log.open(path, 100, true));
  const std::string line(40, 'a');
  for (int i = 0; i < 3; ++i) log.append((line + "\n").data(), line.size() + 1);
  // The third line would pass 100 bytes: the first two went to trace.log.1.
  EXPECT_EQ(test::read_file(path + ".1"), line + "\n" + line + "\n");
  EXPECT_EQ(test::read_file(path), line + "\n");

  // Moved away while open: the next check, a second later at most, makes the file again and
  // later lines land in it.
  std::filesystem::rename(path, path + ".old");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log.append("b\n", 2);
  log.close();
  EXPECT_EQ(test::read_file(path + ".old"), line + "\n");
  EXPECT_EQ(test::read_file(path), "b\n");
}

}  // namespace
}  // namespace cvpn::platform
