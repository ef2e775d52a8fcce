// The command channel and exchange between real processes: a service process with a recording
// executor, senders in other processes, senders that die holding the locks, a hung service,
// a user outside the service's group.
#include "control/command_channel.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using platform::NamedEvent;
using platform::NamedMutex;
using platform::NamedObjectError;
using test::Forked;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opens the file afresh for every line with O_APPEND, so lines written by the service process and
// by this one land whole and in order rather than over each other; if the file cannot be opened
// the line is dropped without an error.
void append(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the service runs: every command is logged (long ones by their size); a status answers
// with the number of commands so far, "<big n=\"N\"/>" with N bytes, "<slow id=\"X\"/>" takes
// 200 ms, "<hang/>" longer than a sender waits.
std::string recording_executor(const std::string& log, const std::string& text) {
  // Counts the commands this process has run, the current one included, so a status sent after a
  // single "<startserver/>" is command 2 and answers commands="2".
  static int count = 0;
  ++count;
  // Requests over 200 bytes are logged as "long" and their size, so a request of kChannelDataSize
  // - 1 bytes appears as one short line.
  append(log, text.size() > 200 ? "long " + std::to_string(text.size()) : text);
  // Matched anywhere in the text, so "<status />" with a space counts as a status too.
  if (text.find("<status") != std::string::npos) {
    sleep_ms(50);  // a sender woken too early would read its own request back
    return "<e commands=\"" + std::to_string(count) + "\"/>";
  }
  // stoul reads the digits after the opening quote and stops at the closing one, so "<big
  // n=\"100000\"/>" yields 100000 'b' characters.
  if (text.rfind("<big n=\"", 0) == 0) return std::string(std::stoul(text.substr(8)), 'b');
  if (text.rfind("<slow id=\"", 0) == 0) {
    // The id runs from index 10, just past the opening quote, up to the next quote: "<slow
    // id=\"3\"/>" gives "3".
    std::string id = text.substr(10, text.find('"', 10) - 10);
    // The begin and end lines around the 200 ms sleep show in the log whether two commands ever
    // overlapped.
    append(log, "begin " + id);
    sleep_ms(200);
    append(log, "end " + id);
  }
  // Sleeps 1.5 s past the sender's time-out, so the sender gives up while the service is still
  // busy.
  if (text == "<hang/>") sleep_ms(kCommandTimeoutMs + 1500);
  return {};
}

// Each test gets a new GUID for the object names, so its service and channel never meet those of
// another test or of an installed service.
class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's machine-wide objects need root";
    // Run mode and executor are process-wide, so they are reset before every test so that nothing
    // runs in this process unless the test installs it.
    SetRunMode(0);
    SetCommandExecutor(nullptr);
    SetObjectNameGuid(NewObjectNameGuid());  // a name space of this test's own
    // Created before StartService forks, and TearDown ends the service's Serve by setting it.
    ASSERT_FALSE(stop_.create_anonymous(NamedEvent::Mode::manual_reset));
    log_ = dir_.file("service.log");
  }
  void TearDown() override {
    // A service is only waited for when the test started one; exit code 10 means Open failed and
    // 11 means Serve returned an error.
    if (service_) {
      stop_.set();
      EXPECT_EQ(service_->wait(), 0) << "the serving loop ends when its stop event is set";
    }
    SetCommandExecutor(nullptr);
    SetRunMode(0);
    // Puts back the machine-wide service GUID and group, so later tests in this binary start from
    // the defaults.
    SetObjectNameGuid(kServiceObjectNameGuid);
    platform::set_global_group("cvpn");
  }

  // The service in a process of its own, under the names of this test, until TearDown.
  void StartService() {
    // The recording executor is installed only in the child, so a command that reached the service
    // shows up in the log and never runs here.
    service_ = std::make_unique<Forked>([this](Forked& self) {
      SetCommandExecutor([log = log_](const std::string& text) { return recording_executor(log, text); });
      CommandServer server;
      if (server.Open()) return 10;
      // Notifies only after Open, so anything sent after wait_notified finds the channel.
      self.notify();
      return server.Serve(stop_) ? 11 : 0;
    });
    ASSERT_TRUE(service_->wait_notified());
  }

  // A sender in a process of its own; its exit code is 0 when the send succeeded and the reply
  // (if expected) matched.
  std::unique_ptr<Forked> Sender(const std::string& text, const std::string& expected_reply = {}) {
    // Captures by value because the body runs in another process; an empty expected_reply also
    // means no reply is asked for, and exit codes 20 and 21 tell a failed send from a wrong reply.
    return std::make_unique<Forked>([=](Forked&) {
      std::string reply;
      if (SendCommand(text, !expected_reply.empty(), reply)) return 20;
      return reply == expected_reply ? 0 : 21;
    });
  }

  test::TempDir dir_;
  std::string log_;
  NamedEvent stop_;
  std::unique_ptr<Forked> service_;
};

TEST_F(CommandChannelTest, TheServiceRunsCommandsFromOtherProcessesAndAnswersStatus) {
  StartService();
  EXPECT_EQ(Sender("<startserver/>")->wait(), 0);
  EXPECT_EQ(Sender("<status/>", "<e commands=\"2\"/>")->wait(), 0);
  std::string reply;
  // Sent from the test process itself, which has no executor, so success means the service
  // answered.
  ASSERT_FALSE(SendCommand("<big n=\"100000\"/>", true, reply));
  EXPECT_EQ(reply, std::string(100000, 'b'));
  ASSERT_FALSE(SendCommand("<big n=\"2000000\"/>", true, reply));
  // Asking for 2000000 bytes gives back only kChannelDataSize - 1 of them.
  EXPECT_EQ(reply, std::string(kChannelDataSize - 1, 'b')) << "a reply is cut to the data area";
  ASSERT_FALSE(SendCommand("<stopserver/>", true, reply));
  EXPECT_EQ(reply, "<stopserver/>") << "a command without a reply leaves the request in the channel";
  EXPECT_EQ(lines(log_), (std::vector<std::string>{"<startserver/>", "<status/>", "<big n=\"100000\"/>",
                                                   "<big n=\"2000000\"/>", "<stopserver/>"}));

  XML3::XML document;
  ASSERT_EQ(document.Parse("<status/>"), XML3::XML_ERROR::OK);
  // The document overload sends the parsed document and replaces it with the parsed reply; this is
  // the sixth command the service ran, hence commands="6".
  ASSERT_FALSE(SendCommand(document, true));
  EXPECT_EQ(document.GetRootElement()->GetElementName(), "e");
  EXPECT_EQ(document.GetRootElement()->vv("commands").GetValue(), "6");
}

TEST_F(CommandChannelTest, WithoutAServiceUnderItsNamesTheCommandRunsInTheSender) {
  std::string reply;
  // Before StartService nothing serves these names and no executor is set, so the send fails with
  // function_not_supported.
  EXPECT_EQ(SendCommand("<status/>", true, reply), std::errc::function_not_supported) << "no executor here";
  std::vector<std::string> here;
  SetCommandExecutor([&](const std::string& text) {
    here.push_back(text);
    return text == "<status/>" ? std::string("<e here=\"1\"/>") : std::string();
  });
  ASSERT_FALSE(SendCommand("<status/>", true, reply));
  EXPECT_EQ(reply, "<e here=\"1\"/>");

  // A service under the machine-wide names is not reached with local names or another GUID.
  StartService();
  // Under run mode 3 the command does not reach the service and runs through the executor here, as
  // the contents of "here" confirm.
  SetRunMode(3);
  ASSERT_FALSE(SendCommand("<startclient/>", false, reply));
  SetRunMode(0);
  std::string guid = ObjectNameGuid();
  // A new GUID names no service, so "<stopclient/>" also runs here; going back to the saved GUID
  // reaches the service again.
  SetObjectNameGuid(NewObjectNameGuid());
  ASSERT_FALSE(SendCommand("<stopclient/>", false, reply));
  SetObjectNameGuid(guid);
  ASSERT_FALSE(SendCommand("<status/>", true, reply));
  // commands="1": the status is the only command the service ever saw.
  EXPECT_EQ(reply, "<e commands=\"1\"/>");
  EXPECT_EQ(here, (std::vector<std::string>{"<status/>", "<startclient/>", "<stopclient/>"}));
  EXPECT_EQ(lines(log_), std::vector<std::string>{"<status/>"});
}

TEST_F(CommandChannelTest, ARequestLongerThanTheDataAreaIsRefusedBeforeItIsCopied) {
  StartService();
  std::string reply;
  // Exactly kChannelDataSize bytes is one byte too many; kChannelDataSize - 1 still fits, as the
  // next send shows.
  std::string too_long(kChannelDataSize, 'x');
  EXPECT_EQ(SendCommand(too_long, false, reply), std::errc::message_size);
  std::string fits(kChannelDataSize - 1, 'y');
  EXPECT_FALSE(SendCommand(fits, false, reply));
  // Even with an executor installed and run mode 3, the size check comes first: the reply stays
  // empty and "ran" is never returned.
  SetCommandExecutor([](const std::string&) { return std::string("ran"); });
  SetRunMode(3);
  EXPECT_EQ(SendCommand(too_long, true, reply), std::errc::message_size) << "in-process too";
  EXPECT_EQ(reply, "");
  EXPECT_EQ(lines(log_), std::vector<std::string>{"long " + std::to_string(kChannelDataSize - 1)});
}

TEST_F(CommandChannelTest, ConcurrentSendersAreServedOneAtATime) {
  StartService();
  std::vector<std::unique_ptr<Forked>> senders;
  for (const char* id : {"1", "2", "3", "4"})
    senders.push_back(Sender(std::string("<slow id=\"") + id + "\"/>"));
  for (auto& s : senders) EXPECT_EQ(s->wait(), 0) << "more senders than slots: they wait their turn";
  std::vector<std::string> log = lines(log_);
  // 12 lines: each of the four commands adds its request, a begin line and an end line.
  ASSERT_EQ(log.size(), 12u);
  // Every triple must be one command's request, begin and end; a second command starting before
  // the first ended would break the pattern.
  for (size_t i = 0; i < log.size(); i += 3) {
    std::string id = log[i].substr(10, 1);
    EXPECT_EQ(log[i + 1], "begin " + id);
    EXPECT_EQ(log[i + 2], "end " + id) << "one command at a time";
  }
}

TEST_F(CommandChannelTest, SlotsAndLayout) {
  // The channel's objects are named from this base and the test's GUID.
  std::string base = "SM_" + ObjectNameGuid();
  Forked first([&](Forked& self) {
    CommandChannel c;
    // The child fails with 10 unless it was the first to attach and therefore created the channel.
    if (OpenChannel(c, base, kChannelSlots, false) || !c.created) return 10;
    self.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(first.wait_notified());
  CommandChannel second;
  ASSERT_FALSE(OpenChannel(second, base, kChannelSlots, false));
  EXPECT_FALSE(second.created);
  // The mapping size is fixed whatever the number of attachments.
  EXPECT_EQ(second.mapping.size(), 1048593u);
  EXPECT_EQ(second.view[0], 0);
  // Slots start after the first byte; each is a pair of 32-bit words: the holder's thread id and
  // the slot's number, counted from 1.
  uint32_t slot[4];
  std::memcpy(slot, second.view + 1, sizeof slot);
  // The forked child attached from its only thread, whose id matches its pid.
  EXPECT_EQ(slot[0], static_cast<uint32_t>(first.pid())) << "the attaching thread's id";
  EXPECT_EQ(slot[1], 1u);
  EXPECT_EQ(slot[2], platform::current_thread_id());
  EXPECT_EQ(slot[3], 2u);

  CommandChannel third;
  uint32_t third_thread = 0;
  // Attached from another thread so that slot 2 records a thread id different from this one's.
  std::thread([&] {
    // With both slots held the third attachment is refused with device_or_resource_busy and gets
    // no view.
    EXPECT_EQ(OpenChannel(third, base, kChannelSlots, false), std::errc::device_or_resource_busy);
    EXPECT_EQ(third.view, nullptr);
    CloseChannel(second);
    EXPECT_FALSE(OpenChannel(third, base, kChannelSlots, false)) << "a slot freed by its holder";
    third_thread = platform::current_thread_id();
  }).join();
  // third still holds the mapping after its thread has ended, so its slot can be read from here.
  std::memcpy(slot, third.view + 1, sizeof slot);
  EXPECT_EQ(slot[2], third_thread);

  // A holder that died: its slot is taken back by the next attachment.
  CloseChannel(third);
  // Closing third frees slot 2 for second; the killed first child still holds slot 1 in the shared
  // pages.
  ASSERT_FALSE(OpenChannel(second, base, kChannelSlots, false));
  first.kill();
  first.wait();
  ASSERT_FALSE(OpenChannel(third, base, kChannelSlots, false));
  // slot_number 1 shows that the dead holder's slot was taken back.
  EXPECT_EQ(third.slot_number, 1u);

  // A reader that dies in the middle of a read does not hold up a writer for ever.
  CloseChannel(third);
  // This child takes slot 1 and leaves its reader event reset, as if stuck in a read, until it is
  // killed after 300 ms.
  Forked reader([&](Forked& self) {
    CommandChannel c;
    if (OpenChannel(c, base, kChannelSlots, false)) return 10;
    c.own_reader_event.reset();  // as a read does until it has copied the text
    self.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(reader.wait_notified());
  std::thread killer([&] {
    sleep_ms(300);
    reader.kill();
  });
  // The write must finish once the reader has died, and the text must then read back in this
  // process.
  EXPECT_FALSE(WriteChannel(second, "after the reader died"));
  killer.join();
  EXPECT_EQ(ReadChannel(second), "after the reader died");
}

TEST_F(CommandChannelTest, AWriterWaitsForAReaderMidReadAndLeavesItsSlotAlone) {
  std::string base = "SM_" + ObjectNameGuid();
  CommandChannel writer;
  ASSERT_FALSE(OpenChannel(writer, base, kChannelSlots, false));
  // Created before the fork, so the reader child waits on the same event this thread sets.
  NamedEvent done_reading;
  ASSERT_FALSE(done_reading.create_anonymous(NamedEvent::Mode::manual_reset));
  Forked reader([&](Forked& self) {
    CommandChannel c;
    if (OpenChannel(c, base, kChannelSlots, false)) return 10;
    c.own_reader_event.reset();  // as a read does until it has copied the text
    self.notify();
    done_reading.wait();
    c.own_reader_event.set();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(reader.wait_notified());
  auto reader_slot = [&] {
    std::vector<uint32_t> slot(2);
    // Reads the 8 bytes of the second slot, which the reader child holds.
    std::memcpy(slot.data(), writer.view + 1 + 8, 8);
    return slot;
  };
  std::vector<uint32_t> expected{static_cast<uint32_t>(reader.pid()), 2u};
  std::atomic<bool> written{false};
  std::thread write([&] {
    EXPECT_FALSE(WriteChannel(writer, "after the read"));
    written = true;
  });
  // 1.5 s is long enough for the writer to have finished had it not waited for the reader.
  sleep_ms(1500);
  EXPECT_FALSE(written) << "the writer waits while the reader reads";
  EXPECT_EQ(reader_slot(), expected) << "a live reader's slot keeps its thread and number";
  done_reading.set();
  write.join();
  EXPECT_EQ(ReadChannel(writer), "after the read");
  EXPECT_EQ(reader_slot(), expected);
}

TEST_F(CommandChannelTest, ASenderKilledHoldingTheCommandOrChannelMutexDoesNotBlockTheNext) {
  StartService();
  std::string base = "SM_" + ObjectNameGuid();
  // Names of the exchange's objects under this test's GUID.
  ExchangeNames names = BuildExchangeNames();
  struct Victim {
    const char* what;
    std::function<int(Forked&)> body;
  } victims[] = {
      {"holding the command mutex",
       [&](Forked& self) {
         NamedMutex m;
         // Exit 10 if the mutex cannot be opened or taken within 1000 ms.
         if (m.open(names.command_mutex) || !m.wait(1000).acquired()) return 10;
         self.notify();
         ::pause();
         return 0;
       }},
      {"holding the channel mutex",
       [&](Forked& self) {
         NamedMutex m;
         // The channel mutex is named "Global\\" followed by the base and "_cwmn".
         if (m.open("Global\\" + base + "_cwmn") || !m.wait(1000).acquired()) return 10;
         self.notify();
         ::pause();
         return 0;
       }},
      {"in the middle of an exchange (both locks taken, a slot held, waiting for done)",
       [&](Forked& self) {
         // SendCommand blocks while the service runs the 200 ms slow command, so a helper thread
         // notifies after 100 ms and the kill falls in the middle of the exchange.
         std::thread([&] {
           sleep_ms(100);
           self.notify();
         }).detach();
         std::string reply;
         SendCommand("<slow id=\"v\"/>", true, reply);
         ::pause();
         return 0;
       }},
  };
  int expected_commands = 0;
  for (auto& v : victims) {
    SCOPED_TRACE(v.what);
    Forked victim(v.body);
    ASSERT_TRUE(victim.wait_notified());
    victim.kill();
    victim.wait();
    // The killed exchange's slow command still reached the service and was counted there.
    if (std::string(v.what).find("exchange") != std::string::npos) ++expected_commands;
    // A wedged lock would hold this sender for 20 s and then fail with timed_out.
    std::string reply;
    ASSERT_FALSE(SendCommand("<status/>", true, reply));
    // The status counts itself: the first two victims give 1 and 2; the third adds its slow
    // command, so 4.
    EXPECT_EQ(reply, "<e commands=\"" + std::to_string(++expected_commands) + "\"/>");
  }
}

TEST_F(CommandChannelTest, AHungServiceLetsTheSenderGoOnAfter20sWithoutUsingTheProcessor) {
  StartService();
  Forked sender([](Forked&) {
    std::string reply;
    auto start = std::chrono::steady_clock::now();
    std::error_code ec = SendCommand("<hang/>", true, reply);
    auto waited = std::chrono::steady_clock::now() - start;
    // stream_timeout means the request was delivered but the reply never came.
    if (ec != std::errc::stream_timeout) return 20;  // delivered, not finished
    if (waited < std::chrono::milliseconds(kCommandTimeoutMs - 500) || waited > std::chrono::seconds(40))
      return 21;
    return reply == "<hang/>" ? 0 : 22;  // whatever the channel holds: the request
  });
  EXPECT_EQ(sender.wait(), 0);
  // Under 200 ms of CPU over a wait of about kCommandTimeoutMs shows the sender did not poll in a
  // busy loop.
  EXPECT_LT(sender.cpu_ms(), 200) << "the sender sleeps while it waits";
}

TEST_F(CommandChannelTest, AUserOutsideTheServiceGroupIsToldHowToJoinAndNothingRunsInProcess) {
  group* users = ::getgrnam("users");
  // Without a "users" group the member case is skipped and users_gid is never used.
  gid_t users_gid = users ? users->gr_gid : 0;
  if (users) platform::set_global_group("users");  // stands for the service's group, to test a member too
  StartService();
  std::string marker = dir_.file("in-process");
  auto send_as_nobody = [&](std::vector<gid_t> groups) {
    return std::make_unique<Forked>([=](Forked&) {
      // The supplementary groups and gid are changed before the uid, while the process can still
      // change them; uid and gid 65534 belong to the user the expected message calls nobody.
      if (::setgroups(groups.size(), groups.data()) || ::setgid(65534) || ::setuid(65534)) return 30;
      // The marker file appears only if the command falls back to running in this process.
      SetCommandExecutor([&](const std::string&) {
        append(marker, "ran here");
        return std::string();
      });
      std::string reply;
      std::error_code ec = SendCommand("<status/>", true, reply);
      // A member gets the service's reply; commands="1" because the refused outsider never reached
      // the service.
      if (!groups.empty()) return ec ? 31 : reply == "<e commands=\"1\"/>" ? 0 : 32;
      // An outsider must be refused with one of the two access errors, and the message must start
      // with the refusal text and name the usermod command for the current group.
      if (ec != NamedObjectError::access_refused && ec != NamedObjectError::root_only) return 33;
      std::string text = ec.message();
      bool clear = text.rfind("Access to the Corvane VPN service is limited to root", 0) == 0 &&
                   text.find("usermod -aG " + platform::global_group() + " nobody") != std::string::npos;
      return clear ? 0 : 34;
    });
  };
  EXPECT_EQ(send_as_nobody({})->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no silent fallback to running the command in the sender";
  EXPECT_TRUE(lines(log_).empty());
  if (users) {
    EXPECT_EQ(send_as_nobody({users_gid})->wait(), 0) << "a member is served by the root service";
  }
}

}  // namespace
}  // namespace cvpn::control
