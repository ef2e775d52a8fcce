/*
 * Registers the automation server as a D-Bus service file, in machine and user scope, under
 * temporary CVPN_ROOT and XDG_DATA_HOME folders, then finds and unregisters it. The class id
 * chooses the file name. Registration must never write through a symbolic link, nor into a folder
 * other users may write or that is itself a link.
 */
#include "control/com_registration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "tests/support/temp_dir.h"

namespace cvpn::control {
namespace {

class ComRegistration : public ::testing::Test {
 protected:
  // Both variables point into a temp folder so the service folders are private to the test.
  // TearDown also restores the default class id that ComBusName depends on.
  void SetUp() override {
    setenv("CVPN_ROOT", dir.file("root").c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CVPN_ROOT");
    unsetenv("XDG_DATA_HOME");
    SetComClassId(kDefaultClassId);
  }
  // The error_code overload makes a missing folder count as 0 files instead of throwing.
  static size_t files_in(bool machine) {
    std::error_code ec;
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(platform::dbus_services_dir(machine), ec))
      (void)e, ++n;
    return n;
  }
  test::TempDir dir;
};

TEST_F(ComRegistration, RegisterFindUnregisterInBothScopes) {
  for (auto scope : {RegistrationScope::Machine, RegistrationScope::User}) {
    bool machine = scope == RegistrationScope::Machine;
    // Before registering, the check fails, but unregistering with nothing there still succeeds.
    EXPECT_EQ(IsServerRegistered(scope), kHrFail);
    EXPECT_EQ(UnregisterServer(scope), kHrOk);  // nothing there: still fine
    EXPECT_EQ(RegisterServer(scope), kHrOk);
    EXPECT_EQ(RegisterServer(scope), kHrOk);
    // Registering twice leaves a single file, not a second copy.
    EXPECT_EQ(files_in(machine), 1u);  // twice leaves one
    std::string path;
    EXPECT_EQ(IsServerRegistered(scope, &path), kHrOk);
    EXPECT_EQ(path, platform::executable_path());
    std::string text = test::read_file(
        (std::filesystem::path(platform::dbus_services_dir(machine)) / (ComBusName() + ".service")).string());
    // The file starts with the service header and a Name line carrying the bus name, and its
    // command line ends with the -embedding switch.
    EXPECT_NE(
        text.find("[D-BUS Service]\nName=com.corvane.vpn.Application.C858B7E43245A488181E3A2B83ACDEFED\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" -embedding\n"), std::string::npos);
    EXPECT_EQ(UnregisterServer(scope), kHrOk);
    EXPECT_EQ(IsServerRegistered(scope), kHrFail);
  }
}

TEST_F(ComRegistration, ClassIdChoosesTheFileAndOddTextsStayInTheFolder) {
  SetComClassId("{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(RegisterServer(RegistrationScope::User), kHrOk);
  SetComClassId(kDefaultClassId);
  // A file written for another class id does not count as the default class's registration.
  EXPECT_EQ(IsServerRegistered(RegistrationScope::User), kHrFail);  // another class
  SetComClassId("../../etc/evil");
  // A class id containing path separators still yields a bus name with no '/', so its file lands
  // inside the folder: two files in all.
  EXPECT_EQ(ComBusName().find('/'), std::string::npos);
  EXPECT_EQ(RegisterServer(RegistrationScope::User), kHrOk);
  EXPECT_EQ(files_in(false), 2u);
}

TEST_F(ComRegistration, NeverWritesThroughALinkNorIntoAFolderOthersMayWrite) {
  namespace fs = std::filesystem;
  const fs::path folder = platform::dbus_services_dir(false);
  fs::create_directories(folder);
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep";
  const fs::path file = folder / (ComBusName() + ".service");
  // Links are planted at the final file name and at the temporary name built from this process id.
  fs::create_symlink(victim, file);
  fs::create_symlink(victim, folder / (ComBusName() + ".service." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_EQ(RegisterServer(RegistrationScope::User), kHrOk);
  // The victim keeps its text, the final name is now a regular file, and the planted temporary
  // link is gone.
  EXPECT_EQ(test::read_file(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(files_in(false), 1u) << "no temporary left, nor the link planted under its name";

  fs::permissions(folder, fs::perms::all);  // anyone may write it now
  // Once the folder is world-writable, both the check and a new registration fail.
  EXPECT_EQ(IsServerRegistered(RegistrationScope::User), kHrFail);
  EXPECT_EQ(RegisterServer(RegistrationScope::User), kHrFail);
  fs::permissions(folder, fs::perms(0755));
  // Restoring mode 0755 shows that the refused attempt deleted nothing.
  EXPECT_EQ(IsServerRegistered(RegistrationScope::User), kHrOk) << "the failed attempt removed nothing";

  // A folder that is a link elsewhere is not followed.
  fs::rename(folder, dir.file("elsewhere"));
  // With the folder replaced by a directory link, both the check and registration fail.
  fs::create_directory_symlink(dir.file("elsewhere"), folder);
  EXPECT_EQ(IsServerRegistered(RegistrationScope::User), kHrFail);
  EXPECT_EQ(RegisterServer(RegistrationScope::User), kHrFail);
}

}  // namespace
}  // namespace cvpn::control
