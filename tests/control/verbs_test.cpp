// The command-line verbs: what each sends (recorded by the in-process executor of a process
// that reaches no service), their exit codes, the command runner and the setup verbs on real
// TAP interfaces in a namespace.
#include "control/verbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "control/adapter_record.h"
#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "control/status_text.h"
#include "control/tap_adapter.h"
#include "control/wide_text.h"
#include "engine/device.h"
#include "engine/lan_state.h"
#include "platform/paths.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using Words = std::vector<std::string>;

// Each test runs with a fresh object-name GUID and recording hooks, so every verb's output lands
// in the fixture's fields. TearDown puts back each hook and global the tests touch, so that no
// test sees another's run mode, adapter record or DHCP network.
class Verbs : public ::testing::Test {
 protected:
  void SetUp() override {
    SetObjectNameGuid(NewObjectNameGuid());  // no service answers under these names
    SetRunMode(0);
    // Each document a verb sends is appended to `sent`, and `reply` is what the verb gets back, so
    // a test sets `reply` before the run to steer how status replies are read.
    SetCommandExecutor([this](const std::string& text) {
      sent.push_back(text);
      return reply;
    });
    // Service verbs never reach a real service manager here: the handler records the second word
    // and answers with `service_result`.
    SetServiceVerbHandler([this](const std::string& verb) {
      service_calls.push_back(verb);
      return service_result;
    });
    // The update verbs only leave their check_only flag, in call order.
    SetUpdateVerbHandler([this](bool check_only) { update_calls.push_back(check_only); });
  }
  void TearDown() override {
    SetCommandExecutor(nullptr);
    SetServiceVerbHandler(nullptr);
    SetUpdateVerbHandler(nullptr);
    SetProgressRunner(nullptr);
    SetMainTextRefresher(nullptr);
    SetCommandLineProgram("");
    SetObjectNameGuid(kServiceObjectNameGuid);
    SetRunMode(0);
    ResetStatusText();
    ClearAdapterRecord(AdapterInUse(), false);
    DhcpNetwork.set({10, 20, 30, 0});
  }
  // The program name is put in front as the first word, so run({"status"}) passes {"cvpn",
  // "status"} and the tests list only the verbs.
  int run(Words words) {
    words.insert(words.begin(), "cvpn");
    return RunVerbs(words);
  }

  // Every document sent, in order; tests clear it between runs when they count sends per verb.
  std::vector<std::string> sent;
  // Empty by default, so a status read after a start or stop gets no state to report unless the
  // test sets one.
  std::string reply;
  std::vector<std::string> service_calls;
  // Defaults to 1, so a service verb "succeeds" with that exit code unless the test changes it.
  int service_result = 1;
  std::vector<bool> update_calls;
};

// Builds the startclient document the client start verb is expected to send. The arguments go in
// verbatim, so the escaping case passes text that is already escaped.
std::string client_document(const std::string& name, const std::string& port, const std::string& dhcp,
                            const std::string& sip, const std::string& lan, const std::string& password) {
  return "\n<startclient>\n\t<server n=\"Client options\" >\n\t\t<name n=\"Client Name\" a=\"" + name +
         "\" />\n\t\t<ip n=\"Server Host\" a=\"10.0.0.1\" />\n\t\t<port n=\"Server Port\" a=\"" + port +
         "\" />\n\t\t<dhcp n=\"IP\" v=\"DHCP,Static\" a=\"" + dhcp + "\" />\n\t\t<sip n=\"Static IP\" a=\"" +
         sip + "\" />\n\t\t<lan n=\"LAN Name\" a=\"" + lan + "\" />\n\t\t<password n=\"Password\" a=\"" +
         password + "\" />\n\t</server>\n</startclient>\n";
}

// Builds the startserver document; an empty ip gives an empty Interface attribute, as in the
// "server start \"\" 65535" case.
std::string server_document(const std::string& ip, const std::string& port) {
  return "\n<startserver>\n\t<server n=\"Server options\" >\n\t\t<ip n=\"Interface\" a=\"" + ip +
         "\" />\n\t\t<port n=\"UDP Port\" a=\"" + port + "\" />\n\t</server>\n</startserver>\n";
}

TEST_F(Verbs, EachSendingVerbSendsItsDocumentAndExitsOne) {
  const struct {
    Words words;
    std::string document;
  } cases[] = {
      {{"portableoff"}, "\n<portableoff>\n</portableoff>\n"},
      {{"server", "start", "0.0.0.0", "7000"}, server_document("0.0.0.0", "7000")},
      {{"server", "start", "", "65535"}, server_document("", "65535")},
      {{"server", "stop"}, "\n<stopserver>\n</stopserver>\n"},
      {{"com", "register", "{C}"}, "\n<comregister clsid=\"{C}\">\n</comregister>\n"},
      {{"com", "registercr", "{C}"}, "\n<comregistercr clsid=\"{C}\">\n</comregistercr>\n"},
      {{"com", "unregister", "{C}"}, "\n<comunregister clsid=\"{C}\">\n</comunregister>\n"},
      {{"com", "unregistercr", "{C}"}, "\n<comunregistercr clsid=\"{C}\">\n</comunregistercr>\n"},
      {{"client", "stop"}, "\n<stopclient>\n</stopclient>\n"},
      {{"driver", "start"}, "\n<startdriver i=\"\">\n</startdriver>\n"},
      {{"driver", "start", "TAP\\{G}"}, "\n<startdriver i=\"TAP\\{G}\">\n</startdriver>\n"},
      {{"dhcp", "start"}, "\n<startdhcp i=\"10.20.30.0\" >\n</startdhcp>\n"},
      {{"dhcp", "start", "192.168.5.17"}, "\n<startdhcp i=\"192.168.5.17\" >\n</startdhcp>\n"},
      {{"dhcp", "stop"}, "\n<stopdhcp>\n</stopdhcp>\n"},
      {{"driver", "stop"}, "\n<stopdriver>\n</stopdriver>\n"},
      {{"driver", "open"}, "\n<opendriver>\n</opendriver>\n"},
      {{"driver", "open", "a.xml"}, "\n<opendriver cfgfile=\"a.xml\">\n</opendriver>\n"},
      {{"client", "start", "Home", "10.0.0.1", "7654", "0.0.0.0", "VirtualLan"},
       client_document("Home", "7654", "0", "", "VirtualLan", "")},
      {{"client", "start", "-n", "10.0.0.1", "1x", "10.1.2.3", "lan", "-secret", "more"},
       client_document("-n", "1", "1", "10.1.2.3", "lan", "-secret")},
      // Words are escaped: no word can add markup or attributes of its own.
      {{"client", "start", "a\"b", "10.0.0.1", "1", "DHCP", "<lan>", "p\" a=\"x&y"},
       client_document("a&quot;b", "1", "1", "DHCP", "&lt;lan&gt;", "p&quot; a=&quot;x&amp;y")},
      {{"com", "register", "\"><x/>"}, "\n<comregister clsid=\"&quot;&gt;&lt;x/&gt;\">\n</comregister>\n"},
      {{"status"}, "\n<status>\n</status>\n"},
      {{"status", "more", "words"}, "\n<status>\n</status>\n"},
      {{"statusclip"}, "\n<statusclip>\n</statusclip>\n"},
      {{"statusfile", "/tmp/s.xml"}, "\n<statusfile f=\"/tmp/s.xml\">\n</statusfile>\n"},
  };
  for (const auto& c : cases) {
    sent.clear();
    // Each sending verb ends the process with kExitDone, whatever the reply says.
    EXPECT_EQ(run(c.words), kExitDone) << c.words[0];
    // A start or stop verb then asks for the status, to say what runs.
    ASSERT_FALSE(sent.empty()) << testing::PrintToString(c.words);
    EXPECT_EQ(sent.front(), c.document) << testing::PrintToString(c.words);
    // For example {"server", "stop"} or {"driver", "open"} expect two sends (the verb's document,
    // then a status request), while {"status", "more", "words"} has "more" as its second word and
    // expects one.
    bool start_or_stop = c.words.size() > 1 && (c.words[1] == "start" || c.words[1] == "stop" ||
                                                (c.words[0] == "driver" && c.words[1] == "open"));
    EXPECT_EQ(sent.size(), start_or_stop ? 2u : 1u) << testing::PrintToString(c.words);
  }
}

// Port 0, 70000, -5 and a word with no leading digits are all refused with kExitNothingDone and a
// message on stderr, while "1x" in the first test is accepted as port 1.
TEST_F(Verbs, PortsOutside1To65535AreRefusedBeforeAnythingIsSent) {
  const Words cases[] = {
      {"server", "start", "0.0.0.0", "70000"},
      {"server", "start", "0.0.0.0", "-5"},
      {"server", "start", "0.0.0.0", "0"},
      {"server", "start", "eth0", "port"},
      {"client", "start", "n", "10.0.0.1", "65536", "0.0.0.0", "lan"},
      {"client", "start", "n", "10.0.0.1", "x", "0.0.0.0", "lan"},
  };
  for (const auto& words : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(words), kExitNothingDone) << testing::PrintToString(words);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused: give a UDP port from 1 to 65535"), std::string::npos) << err;
  }
  // Checked once after the loop: no refused case sent anything at all.
  EXPECT_TRUE(sent.empty());
}

// After a start or stop verb the status is read until the engine settles (at most 2 s) and one
// line says what runs now, or why not.
TEST_F(Verbs, StartAndStopVerbsSayWhatNowRuns) {
  const std::string server =
      "<server value=\"7654\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"/>";
  // The state element carries both the state and the reason; a stopped client with clientwhy
  // yields the one-line "not running" sentence.
  reply = "<e>" + server +
          "<e/><dn/><peers/><state server=\"stopped\" serverwhy=\"UDP port 7654 taken\" client=\"stopped\" "
          "clientwhy=\"no adapter in use\"/></e>";
  testing::internal::CaptureStdout();
  // A 5000-character LAN name is still accepted and sent; only the printed line is checked.
  EXPECT_EQ(run({"client", "start", "n", "10.0.0.1", "7654", "0.0.0.0", std::string(5000, 'c')}), kExitDone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Client not running: no adapter in use.\n");

  // With the server still "starting" the verb keeps asking for the status until it gives up, so
  // more than two documents but fewer than 30 go out.
  reply = "<e>" + server + "<e/><dn/><peers/><state server=\"starting\" client=\"stopped\"/></e>";
  sent.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"server", "start", "0.0.0.0", "7654"}), kExitDone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Server starting on UDP port 7654, not yet serving.\n");
  EXPECT_GT(sent.size(), 2u) << "asked again while the server was starting";
  EXPECT_LT(sent.size(), 30u) << "and gave up after a while";

  // In run mode 1 the verb returns kVerbsGoOn and sends only its own document, with no status
  // polling.
  SetRunMode(1);  // the window shows the status itself
  sent.clear();
  EXPECT_EQ(run({"server", "stop"}), kVerbsGoOn);
  EXPECT_EQ(sent.size(), 1u);
}

// The status file ends up with mode 0600 even when it existed before with 0644, since the saved
// reply can hold the client password.
TEST_F(Verbs, StatusFileIsReadableByItsOwnerOnly) {
  test::TempDir dir;
  const std::string path = dir.file("status.xml");
  // The old file is made world-readable first, so the check below proves the mode is set by the
  // verb and not left from creation.
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  // The reply is what gets saved: the check at the end finds the password in the file, so its mode
  // matters.
  reply = "<e><startclient><server><password a=\"secret\"/></server></startclient></e>";
  EXPECT_EQ(run({"statusfile", path}), kExitDone);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  XML3::XML saved;
  ASSERT_EQ(saved.Load(path.c_str()), XML3::XML_ERROR::OK);
  EXPECT_NE(saved.Serialize().find("secret"), std::string::npos);
}

TEST_F(Verbs, StatusFileIntoAPipeOrDeviceWritesIntoItAndLeavesItInPlace) {
  // As for the null device: a file renamed over it would break it for every program.
  test::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened, without blocking, before the verb runs, so the pipe has a reader when
  // the verb writes into it.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  reply = "<e><server value=\"7\"/></e>";
  EXPECT_EQ(run({"statusfile", fifo}), kExitDone);
  struct stat st {};
  // lstat, not stat, so a symlink or regular file put in its place would be seen; the path must
  // still be the pipe itself.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  char buf[4096];
  // Nothing read (n of zero or -1) becomes an empty string, which makes the find below fail
  // instead of reading garbage.
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_NE(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("value=\"7\""), std::string::npos);
}

// Each case exits kExitNothingDone and sends nothing; note "service" with three words and "setup
// install" with too few also count as too few or unknown.
TEST_F(Verbs, TooFewWordsOrUnknownVerbsSendNothingAndExitZero) {
  const Words cases[] = {
      {"server", "start"},
      {"server", "start", "0.0.0.0"},
      {"statusfile"},
      {"com", "register"},
      {"client", "start", "n", "h", "7654", "0.0.0.0"},
      {"client"},
      {"Status"},  // verbs are case-sensitive
      {"bogus", "words"},
      {"service", "install", "extra"},
      {"service"},
      {"setup", "install"},
      {"update"},
      {"checkupdate", "status"},  // the check runs; the later verbs look at the first word only
  };
  for (const auto& words : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(words), kExitNothingDone) << testing::PrintToString(words);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sent.empty()) << testing::PrintToString(words);
    // A one-line hint, except for the update verbs that did run.
    bool hint = words[0] != "update" && words[0] != "checkupdate";
    EXPECT_EQ(err == "cvpn: unknown verb or too few words: run `cvpn` alone for the list of verbs\n", hint)
        << testing::PrintToString(words) << ": " << err;
  }
  // "update" calls the handler with false and "checkupdate" with true, each once, in table order.
  EXPECT_EQ(update_calls, (std::vector<bool>{false, true}));
  // No malformed service verb reached the service handler.
  EXPECT_TRUE(service_calls.empty());
}

// No verbs at all, or a portable verb first, return kVerbsGoOn with no document sent; the words
// after a portable verb ("server stop") are not run.
TEST_F(Verbs, NoWordsAndPortableVerbsGoOnToTheWindow) {
  EXPECT_EQ(run({}), kVerbsGoOn);
  const struct {
    const char* verb;
    int mode;
  } cases[] = {{"portable", 1}, {"portablena", 3}, {"portablehide", 2}, {"portablenahide", 4}};
  for (const auto& c : cases) {
    SetRunMode(0);
    // The run mode is reset before each case so each expected mode comes from that verb alone.
    EXPECT_EQ(run({c.verb, "server", "stop"}), kVerbsGoOn) << c.verb;
    EXPECT_EQ(RunMode(), c.mode) << c.verb;
  }
  EXPECT_TRUE(sent.empty());
}

// In run mode 1 both a sending verb and a service verb still run, but return kVerbsGoOn instead of
// an exit code.
TEST_F(Verbs, OutsideRunModeZeroVerbsRunButTheProcessGoesOn) {
  SetRunMode(1);
  EXPECT_EQ(run({"server", "stop"}), kVerbsGoOn);
  EXPECT_EQ(run({"service", "stop"}), kVerbsGoOn);
  EXPECT_EQ(run({"nothing"}), kExitNothingDone);  // "command": the caller ignores it
  // Only the stopserver document went out: no status polling happens outside run mode 0.
  EXPECT_EQ(sent, Words{"\n<stopserver>\n</stopserver>\n"});
  EXPECT_EQ(service_calls, Words{"stop"});
}

TEST_F(Verbs, DhcpStartWithoutAddressUsesTheLastNetworkSeen) {
  DhcpNetwork.set({192, 168, 7, 0});
  EXPECT_EQ(run({"dhcp", "start"}), kExitDone);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "\n<startdhcp i=\"192.168.7.0\" >\n</startdhcp>\n");
}

// The relative name is resolved against the current folder and normalised, so "out/../s.xml"
// becomes <dir>/s.xml even though "out" does not exist.
TEST_F(Verbs, StatusFileNameIsMadeAbsoluteAgainstTheSendersFolder) {
  test::TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(run({"statusfile", "out/../s.xml"}), kExitDone);
  // The old folder is restored before comparing, so a failed check below still leaves the process
  // in its original folder.
  std::filesystem::current_path(old);
  const std::string path = (dir.path() / "s.xml").lexically_normal().string();
  EXPECT_EQ(sent, Words{"\n<statusfile f=\"" + path + "\">\n</statusfile>\n"});
}

// "service install" exits with whatever the handler returns, 1 and then 0 here.
TEST_F(Verbs, ServiceVerbsExitWithTheHandlersResult) {
  for (int result : {1, 0}) {
    service_result = result;
    EXPECT_EQ(run({"service", "install"}), result);
  }
  // With no handler the verb reports kExitNothingDone and is not recorded, so service_calls holds
  // only the two installs.
  SetServiceVerbHandler(nullptr);
  EXPECT_EQ(run({"service", "start"}), kExitNothingDone);  // not available: not done
  EXPECT_EQ(service_calls, (Words{"install", "install"}));
  EXPECT_TRUE(sent.empty());
}

// With a class GUID already in the adapter record, both driver-installing service verbs exit
// kExitDone after the handler returns 0, and then send opendriver.
TEST_F(Verbs, DriverInstallingServiceVerbsThenOpenTheAdapter) {
  // An adapter record with a class GUID: nothing is installed here.
  AdapterInUse().Set(AdapterField::class_guid, kNetworkClassGuid);
  for (const char* verb : {"dinstall", "dinstallstart"}) {
    sent.clear();
    service_result = 0;
    EXPECT_EQ(run({"service", verb}), kExitDone) << verb;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "\n<opendriver>\n</opendriver>\n");
  }
  EXPECT_EQ(service_calls, (Words{"dinstall", "dinstallstart"}));
}

// --help prints the verb list and exits 0, --version exits 0, a word the parser refuses gives
// kExitUsage, and a verb with nowhere to send gives kExitNotSent.
TEST_F(Verbs, ParsingAndSendingFailuresAreReportedWithTheirOwnCodes) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), VerbUsageText()) << "the verbs, not the parser's usage";
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(run({"status", "a\ab"}), kExitUsage);  // TCLAP refuses its blank character inside a word
  EXPECT_TRUE(sent.empty());
  SetCommandExecutor(nullptr);  // neither a service nor an executor: the command cannot go anywhere
  EXPECT_EQ(run({"server", "stop"}), kExitNotSent);
}

TEST_F(Verbs, StatusPrintsTheAdvancedStatusText) {
  // A fixed external address, so the expected "connect clients to" line does not depend on the
  // network.
  SetExternalAddressSource([] { return std::string("203.0.113.9"); });
  reply =
      "<e><server value=\"7654\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" "
      "dhcp4=\"0\"/><e/><dn/><peers/></e>";
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"status"}), kExitDone);
  std::string out = testing::internal::GetCapturedStdout();
  // The status text starts with the service line, followed by the COM server line.
  EXPECT_NE(out.find("Service not running.\nGlobal COM server"), std::string::npos) << out;
  EXPECT_NE(out.find("\nServer running, connect clients to 203.0.113.9:7654\nDHCP not running.\n"),
            std::string::npos)
      << out;
  // The printed text has no carriage returns, only newline line ends.
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(sent, Words{"\n<status>\n</status>\n"});  // one request serves both
}

// Single and double quotes both group words and are dropped; adjacent quoted and unquoted text
// joins into one word, "" gives an empty word, an unclosed quote runs to the end, and an empty
// line gives no words.
TEST(SplitCommandLine, QuotesKeepWordsTogetherAndGoAway) {
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"client start \"My Home\" sn 7654", {"client", "start", "My Home", "sn", "7654"}},
      {"  a\t b  ", {"a", "b"}},
      {"'single quoted' \"it's\"", {"single quoted", "it's"}},
      {"a\"b c\"d", {"ab cd"}},
      {"driver start \"\"", {"driver", "start", ""}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

// Outside run mode 0 the wide command line is split and its verbs run in this process through the
// progress runner, with the given text, then the main text is refreshed once.
TEST_F(Verbs, CommandLineRunsInProcessOutsideRunModeZero) {
  int refreshes = 0;
  SetMainTextRefresher([&] { ++refreshes; });
  std::wstring progress_seen;
  SetProgressRunner([&](std::wstring_view text, const std::function<void()>& work) {
    progress_seen = text;
    work();
  });
  SetRunMode(1);
  RunCommandLine(L"client start \"My Home\" 10.0.0.1 7654 0.0.0.0 VirtualLan", L"Connecting");
  EXPECT_EQ(sent, Words{client_document("My Home", "7654", "0", "", "VirtualLan", "")});
  EXPECT_EQ(progress_seen, L"Connecting");
  EXPECT_EQ(refreshes, 1);
  SetRunMode(4);  // hidden: nothing to refresh
  // No progress text is given here; the document is still sent, making two in all.
  RunCommandLine(L"client stop");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(sent.size(), 2u);
}

// In run mode 0 the configured program is started with each split word as its own argument, and
// RunCommandLine returns that program's exit status.
TEST_F(Verbs, CommandLineStartsTheProgramInRunModeZero) {
  test::TempDir dir;
  const std::string script = dir.file("fake-cvpn");
  const std::string args = dir.file("args");
  // The script writes each argument on its own line and exits 1, so both the words it got and the
  // passed-back status can be checked.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\nexit 1\n";
  ::chmod(script.c_str(), 0755);
  SetCommandLineProgram(script);
  int refreshes = 0;
  SetMainTextRefresher([&] { ++refreshes; });
  // The wide é characters must reach the program as UTF-8, as the byte sequences in the expected
  // file show.
  EXPECT_EQ(RunCommandLine(L"client start \"My Home\" sn.example 7654 0.0.0.0 \u00c9t\u00e9 'pass word'"), 1);
  EXPECT_EQ(test::read_file(args),
            "client\nstart\nMy Home\nsn.example\n7654\n0.0.0.0\n\xc3\x89t\xc3\xa9\npass word\n");
  // The refresh happens once even though the program exited 1, and nothing goes through the
  // in-process executor.
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(sent.empty());
  SetCommandLineProgram(dir.file("missing"));
  // A program that cannot be started gives -1.
  EXPECT_EQ(RunCommandLine(L"status"), -1);
}

// The setup verbs on real adapters: a fresh one replaces the one the file recorded, and
// uninstall removes it with the file.
TEST_F(Verbs, SetupInstallsAndUninstallsTheRecordedAdapter) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace("setup");
  ::setenv("CVPN_ROOT", lab.dir().c_str(), 1);
  const std::string file = platform::settings_dir() + "/vpn.xml";
  test::run_in_netns(ns, [&] {
    EXPECT_EQ(run({"setup", "install", "vpn.xml", "cvpnset0"}), kExitDone);
    AdapterRecord first;
    // The recorded instance ID must name a real TAP adapter whose connection name is the one given
    // to "setup install".
    EXPECT_TRUE(FindTapAdapter(kTapHardwareId, AdapterInUse().Wide(AdapterField::instance_id), first));
    EXPECT_EQ(first.Utf8(AdapterField::connection_name), "cvpnset0");
    EXPECT_TRUE(std::filesystem::exists(file));

    // A second install leaves one TAP instance, the one now recorded, under the new connection
    // name.
    EXPECT_EQ(run({"setup", "install", "vpn.xml", "cvpnset1"}), kExitDone);
    auto instances = ListTapInstances(kTapHardwareId);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0], AdapterInUse().Wide(AdapterField::instance_id));
    EXPECT_EQ(AdapterInUse().Utf8(AdapterField::connection_name), "cvpnset1");

    // A file name that leaves the settings folder is refused with kExitNothingDone.
    EXPECT_EQ(run({"setup", "install", "../vpn.xml", "cvpnset2"}), kExitNothingDone);  // refused name
    // Uninstall removes both the adapter and the settings file.
    EXPECT_EQ(run({"setup", "uninstall", "vpn.xml"}), kExitDone);
    EXPECT_TRUE(ListTapInstances(kTapHardwareId).empty());
    EXPECT_FALSE(std::filesystem::exists(file));
  });
  // The verbs changed the settings file name of the adapter record; it is put back so later tests
  // use the default.
  AdapterInUse().settings_name = kDefaultSettingsFileName;
  ::unsetenv("CVPN_ROOT");
  EXPECT_TRUE(sent.empty());
}

// "setup uninstall" removes only what the file recorded as installed by cvpn; a file that
// records nothing, or an adapter cvpn only adopted, is "nothing done" and the file stays.
TEST_F(Verbs, SetupUninstallOfAFileThatRecordsNothingOfOursDoesNothing) {
  // No root and no adapters are needed: these runs stop before any adapter is touched.
  test::TempDir dir;
  ::setenv("CVPN_ROOT", dir.path().c_str(), 1);
  testing::internal::CaptureStderr();
  // With no settings file at all, uninstall reports "nothing done".
  EXPECT_EQ(run({"setup", "uninstall", "office.xml"}), kExitNothingDone);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nothing done"), std::string::npos) << err;

  // A record with keep_on_stop set stands for an adapter cvpn only adopted; uninstall refuses it
  // with "did not install" and leaves its file.
  AdapterRecord adopted;
  SetSettingsFileName(adopted, L"office.xml");
  adopted.SetUtf8(AdapterField::instance_id, "TAP\\{AB}");
  adopted.SetUtf8(AdapterField::connection_name, "vpn0");
  adopted.keep_on_stop = 1;
  ASSERT_TRUE(SaveAdapterRecord(adopted));
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"setup", "uninstall", "office.xml"}), kExitNothingDone);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("did not install"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(SettingsFilePath(adopted))) << "the file stays with its adapter";
  AdapterInUse().settings_name = kDefaultSettingsFileName;
  ::unsetenv("CVPN_ROOT");
}

// An adapter that cannot be removed (held open) stays, and so does the file that names it:
// "setup uninstall" says so and reports nothing done.
TEST_F(Verbs, SetupUninstallWhoseRemovalFailsSaysSoAndKeepsTheAdapter) {
  // Same setup as the install test, but the adapter is held open while uninstall runs.
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace("held");
  ::setenv("CVPN_ROOT", lab.dir().c_str(), 1);
  const std::string file = platform::settings_dir() + "/vpn.xml";
  test::run_in_netns(ns, [&] {
    ASSERT_EQ(run({"setup", "install", "vpn.xml", "cvpnheld0"}), kExitDone);
    AdapterDeviceRecord dev;
    testing::internal::CaptureStdout();
    // Opening the adapter device holds it, so its removal fails; the device's stdout output is
    // captured only to keep it out of the test log.
    int opened = open_adapter_device(dev, "static", "10.77.0.1", "255.255.255.0");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0);
    testing::internal::CaptureStderr();
    // The failed removal exits kExitNothingDone and leaves both the adapter and the settings file.
    EXPECT_EQ(run({"setup", "uninstall", "vpn.xml"}), kExitNothingDone);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("removing the recorded adapter failed"), std::string::npos) << err;
    EXPECT_EQ(ListTapInstances(kTapHardwareId).size(), 1u) << "still listed";
    EXPECT_TRUE(std::filesystem::exists(file)) << "still recorded";
    // Once the device is closed, the same uninstall succeeds and removes both.
    close_adapter_device(dev);
    EXPECT_EQ(run({"setup", "uninstall", "vpn.xml"}), kExitDone);
    EXPECT_TRUE(ListTapInstances(kTapHardwareId).empty());
    EXPECT_FALSE(std::filesystem::exists(file));
  });
  AdapterInUse().settings_name = kDefaultSettingsFileName;
  ::unsetenv("CVPN_ROOT");
}

}  // namespace
}  // namespace cvpn::control
