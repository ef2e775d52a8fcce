// A desktop over the scripted views and the recording system, in run mode 0.
#pragma once

#include <gtest/gtest.h>

#include "control/dispatcher.h"
#include "control/run_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/scripted_desktop.h"

namespace cvpn::ui::test {

// Declares dir, views and system before desktop so they are built first; the constructor hands
// views and system to the Desktop and points the system back at it, so both sides see one another.
class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() : desktop(views, system) {
    system.documents_dir = dir.file("Documents");
    system.desktop = &desktop;
  }
  void SetUp() override { control::SetRunMode(0); }
  // Run mode and PortableOffRequested are process-wide, so both are reset after each test to keep
  // one test's setting out of the next.
  void TearDown() override {
    control::SetRunMode(0);
    control::PortableOffRequested = false;
  }
  void ServerRuns() { system.status.server_port = 7654; }
  void ClientRuns(std::wstring static_address = L"") {
    system.status.client_host = L"10.0.0.5";
    system.status.client_static_address = std::move(static_address);
  }
  void DriverRuns() { system.status.adapter_guid = L"{GUID}"; }

  cvpn::test::TempDir dir;
  ScriptedViews views;
  RecordingSystem system;
  Desktop desktop;
};

using Lines = std::vector<Line>;

}  // namespace cvpn::ui::test
