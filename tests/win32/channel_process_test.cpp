// The command exchange between processes: the service serves on a thread of this process under
// machine-wide names of the test's own; senders and victims are processes of cvpn_win32_peer.
// A victim killed while it holds a lock or is mid-exchange must not wedge the next sender.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "platform/event.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/win32/child_process.h"

namespace cvpn::control {
namespace {

using platform::NamedEvent;

class ChannelProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRunMode(0);
    guid_ = NewObjectNameGuid();  // a name space of this test's own
    SetObjectNameGuid(guid_);
    SetCommandExecutor([this](const std::string& text) { return execute(text); });
    ASSERT_FALSE(stop_.create_anonymous(NamedEvent::Mode::manual_reset));
    ASSERT_FALSE(server_.Open());
    serving_ = std::thread([this] { serve_error_ = server_.Serve(stop_); });
  }
  void TearDown() override {
    stop_.set();
    if (serving_.joinable()) serving_.join();
    EXPECT_FALSE(serve_error_) << serve_error_.message();
    server_.Close();
    SetCommandExecutor(nullptr);
    SetObjectNameGuid(kServiceObjectNameGuid);
  }

  // Counts commands; "<status/>" answers with the count, "<slow/>" takes a while.
  std::string execute(const std::string& text) {
    if (text == "<status/>") return "<e commands=\"" + std::to_string(commands_.load()) + "\"/>";
    if (text == "<slow/>") {
      slow_started_.set();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ++commands_;
    return {};
  }

  HANDLE start_peer(std::vector<std::string> args) {
    args.insert(args.begin(), {platform::executable_dir() + "\\cvpn_win32_peer.exe"});
    args.insert(args.begin() + 2, guid_);
    std::error_code err;
    HANDLE h = static_cast<HANDLE>(platform::win32_detail::spawn_child(args, false, err));
    EXPECT_TRUE(h) << err.message();
    return h;
  }
  int finish(HANDLE h, DWORD timeout_ms = 30000) {
    if (!h) return -1;
    if (WaitForSingleObject(h, timeout_ms) != WAIT_OBJECT_0) TerminateProcess(h, 99);
    int code = platform::win32_detail::wait_child(h);
    CloseHandle(h);
    return code;
  }

  std::string guid_;
  std::atomic<int> commands_{0};
  platform::Event slow_started_{platform::Event::Reset::Manual};
  NamedEvent stop_;
  CommandServer server_;
  std::thread serving_;
  std::error_code serve_error_;
};

TEST_F(ChannelProcesses, SendersInOtherProcessesAreServedOneAtATimeAndGetTheStatus) {
  std::vector<HANDLE> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(start_peer({"send", "-", "<c/>"}));
  for (HANDLE h : senders) EXPECT_EQ(finish(h), 0);
  EXPECT_EQ(commands_.load(), 4);
  EXPECT_EQ(finish(start_peer({"send", "-", "<status/>", "<e commands=\"4\"/>"})), 0);
}

TEST_F(ChannelProcesses, ASenderKilledHoldingALockOrMidExchangeDoesNotBlockTheNext) {
  struct Victim {
    const char* role;
    bool runs_a_command;
  } victims[] = {{"hold-command-mutex", false}, {"hold-channel-mutex", false}, {"mid-exchange", true}};
  int expected = 0;
  for (const auto& v : victims) {
    SCOPED_TRACE(v.role);
    NamedEvent ready;
    std::string ready_name = "Local\\cvpn-test-ready-" + std::to_string(GetCurrentProcessId());
    ASSERT_FALSE(ready.create(ready_name, NamedEvent::Mode::manual_reset));
    HANDLE victim = start_peer({v.role, ready_name, "<slow/>"});
    ASSERT_TRUE(victim);
    // The mid-exchange victim is in place once the service runs its command.
    if (v.runs_a_command)
      ASSERT_TRUE(slow_started_.wait(10000)) << "the victim's command did not reach the service";
    else
      ASSERT_TRUE(ready.wait(10000).acquired()) << "the victim did not get into place";
    TerminateProcess(victim, 9);
    finish(victim);
    if (v.runs_a_command) ++expected;
    // A wedged lock would hold this sender for 20 s and then fail with timed_out. The killed
    // sender's command is finished first: the status counts it.
    std::string reply;
    ASSERT_FALSE(SendCommand("<status/>", true, reply));
    EXPECT_EQ(reply, "<e commands=\"" + std::to_string(expected) + "\"/>");
  }
}

}  // namespace
}  // namespace cvpn::control
