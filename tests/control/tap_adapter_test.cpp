// Adapter management on real TAP interfaces inside private network namespaces, checked
// against what iproute2 reports.
#include "control/tap_adapter.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "control/adapter_record.h"
#include "control/driver_commands.h"
#include "control/error_text.h"
#include "control/local_addresses.h"
#include "control/wide_text.h"
#include "engine/device.h"
#include "engine/lan_state.h"
#include "tests/support/netns.h"

namespace cvpn::control {
namespace {

using test::NetnsLab;
using test::run_in_netns;

// The TAP interfaces iproute2 sees in ns: name -> alias. Only persistent ones are listed.
std::map<std::string, std::string> system_taps(NetnsLab& lab, const std::string& ns) {
  // Maps each interface name to its alias, or to an empty string when there is no alias.
  std::map<std::string, std::string> taps;
  std::istringstream lines(lab.must_run(ns, {"ip", "-o", "-d", "link", "show"}));
  // The name stops at ':' or '@'. A line counts only if it shows "tun type tap" and "persist on",
  // so tun devices and non-persistent taps are skipped; the alias is an optional capture.
  static const std::regex line_re(R"(^\d+: ([^:@]+)[:@].* tun type tap .*persist on.*?(?:alias (\S+))?\s*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, line_re)) taps[m[1]] = m[2];
  }
  return taps;
}

std::string narrow(const std::wstring& w) { return WideToUtf8(w); }

// Each test gets a new namespace lab and points CVPN_ROOT at the lab's directory, so adapter
// settings files are written there. The old value is restored afterwards.
class TapAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CVPN_REQUIRE_ROOT();
    lab_ = std::make_unique<NetnsLab>();
    ns_ = lab_->add_namespace("adm");
    const char* old_root = std::getenv("CVPN_ROOT");
    if (old_root) old_root_ = old_root;
    ::setenv("CVPN_ROOT", lab_->dir().c_str(), 1);
    // LastErrorText accumulates, so it is cleared to keep the checks to this test's own errors.
    ClearLastErrorText();
  }
  void TearDown() override {
    // AdapterInUse is process-wide, so it is cleared and its settings file name reset before the
    // next test.
    ClearAdapterRecord(AdapterInUse(), false);
    AdapterInUse().settings_name = kDefaultSettingsFileName;
    if (old_root_.empty())
      ::unsetenv("CVPN_ROOT");
    else
      ::setenv("CVPN_ROOT", old_root_.c_str(), 1);
  }

  // Runs f inside this test's namespace and returns its result. The result is default-constructed
  // and then assigned, so f's return type needs a default constructor and cannot be a reference.
  template <class F>
  auto in_ns(F&& f) {
    decltype(f()) result{};
    run_in_netns(ns_, [&] { result = f(); });
    return result;
  }

  // The path depends on AdapterInUse's settings_name, which TearDown resets.
  std::string settings_file() const { return SettingsFilePath(AdapterInUse()); }

  std::unique_ptr<NetnsLab> lab_;
  std::string ns_;
  std::string old_root_;
};

TEST_F(TapAdapterTest, InstallListFindRenameRemoveAsTheSystemSeesIt) {
  AdapterRecord first, second;
  // An empty name leaves the choice of interface name to the installer.
  ASSERT_TRUE(in_ns([&] { return InstallTapAdapter(first, L""); })) << narrow(LastErrorText());
  ASSERT_TRUE(in_ns([&] { return InstallTapAdapter(second, L"cvpn-lan"); })) << narrow(LastErrorText());

  const std::string guid1 = first.Utf8(AdapterField::adapter_guid);
  const std::string guid2 = second.Utf8(AdapterField::adapter_guid);
  // An uppercase version-4 GUID in braces: the third group starts with 4 and the fourth with 8, 9,
  // A or B.
  static const std::regex guid_re(
      R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  EXPECT_TRUE(std::regex_match(guid1, guid_re)) << guid1;
  EXPECT_NE(guid1, guid2);
  EXPECT_EQ(second.Utf8(AdapterField::connection_name), "cvpn-lan");
  EXPECT_EQ(second.Wide(AdapterField::instance_id), L"TAP\\" + Utf8ToWide(guid2));
  EXPECT_EQ(second.Wide(AdapterField::friendly_name), L"Corvane VPN TAP Adapter");
  EXPECT_EQ(second.Wide(AdapterField::class_guid), L"{4D36E972-E325-11CE-BFC1-08002BE10318}");
  const std::string name1 = first.Utf8(AdapterField::connection_name);
  // The installer stores each adapter's GUID as the interface alias, and iproute2 reports both
  // adapters as persistent taps.
  EXPECT_EQ(system_taps(*lab_, ns_),
            (std::map<std::string, std::string>{{name1, guid1}, {"cvpn-lan", guid2}}));
  // A new namespace shows no taps, so the adapters exist only inside "adm".
  EXPECT_TRUE(system_taps(*lab_, lab_->add_namespace("other")).empty()) << "nothing outside the namespace";

  // Listing and finding: hardware id and instance id in any ASCII case.
  auto ids = in_ns([] { return ListTapInstances(L"TAP0901"); });
  EXPECT_EQ(ids, (std::vector<std::wstring>{first.Wide(AdapterField::instance_id),
                                            second.Wide(AdapterField::instance_id)}));
  // Another hardware id lists nothing.
  EXPECT_TRUE(in_ns([] { return ListTapInstances(L"tap0902"); }).empty());
  // The whole instance id, GUID hex digits included, is lowercased to show instance ids are
  // matched without regard to ASCII case.
  std::wstring lower_id = L"tap\\" + Utf8ToWide(guid2);
  for (auto& c : lower_id) c = static_cast<wchar_t>(std::towlower(c));
  AdapterRecord found;
  ASSERT_TRUE(in_ns([&] { return FindTapAdapter(L"Tap0901", lower_id, found); }));
  EXPECT_EQ(found.Utf8(AdapterField::connection_name), "cvpn-lan");
  EXPECT_EQ(found.Utf8(AdapterField::adapter_guid), guid2);
  EXPECT_FALSE(in_ns([&] { return FindTapAdapter(L"tap0901", L"TAP\\{nothing}", found); }));
  EXPECT_EQ(found.Utf8(AdapterField::adapter_guid), guid2) << "a failed find leaves the record";

  // Renaming keeps the GUID; a later find sees the new name.
  ASSERT_TRUE(in_ns([&] { return RenameTapAdapter(second, L"cvpn-renamed"); })) << narrow(LastErrorText());
  EXPECT_EQ(second.Utf8(AdapterField::connection_name), "cvpn-renamed");
  EXPECT_EQ(system_taps(*lab_, ns_),
            (std::map<std::string, std::string>{{name1, guid1}, {"cvpn-renamed", guid2}}));
  ASSERT_TRUE(in_ns([&] { return FindTapAdapter(L"tap0901", lower_id, found); }));
  EXPECT_EQ(found.Utf8(AdapterField::connection_name), "cvpn-renamed");
  // Renaming to a name another interface already has fails, and the error text says so.
  EXPECT_FALSE(in_ns([&] { return RenameTapAdapter(second, Utf8ToWide(name1)); }));
  EXPECT_NE(LastErrorText().find(L"already exists"), std::wstring::npos) << narrow(LastErrorText());

  // Removing one leaves the other.
  EXPECT_TRUE(in_ns([&] { return RemoveTapAdapter(L"tap0901", lower_id); }));
  EXPECT_EQ(system_taps(*lab_, ns_), (std::map<std::string, std::string>{{name1, guid1}}));
  // Removing the same instance again fails because no adapter matches it.
  EXPECT_FALSE(in_ns([&] { return RemoveTapAdapter(L"tap0901", lower_id); })) << "none left to remove";
  EXPECT_EQ(in_ns([] { return ListTapInstances(L"tap0901"); }),
            std::vector<std::wstring>{first.Wide(AdapterField::instance_id)});
}

TEST_F(TapAdapterTest, AnInterfaceWithoutAliasGoesByItsName) {
  // A tap created without an alias, and a tun device that must not be listed.
  lab_->must_run(ns_, {"ip", "tuntap", "add", "dev", "plain0", "mode", "tap"});
  lab_->must_run(ns_, {"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"});
  // Without an alias, the interface name serves as both the GUID and the tail of the instance id.
  EXPECT_EQ(in_ns([] { return ListTapInstances(L"tap0901"); }), std::vector<std::wstring>{L"TAP\\plain0"});
  AdapterRecord rec;
  ASSERT_TRUE(in_ns([&] { return FindTapAdapter(L"tap0901", L"tap\\PLAIN0", rec); }));
  EXPECT_EQ(rec.Utf8(AdapterField::adapter_guid), "plain0");
  // Renaming is refused because the name is the only thing that would find it again.
  EXPECT_FALSE(in_ns([&] { return RenameTapAdapter(rec, L"plain1"); })) << "its name is its only identity";
  EXPECT_TRUE(system_taps(*lab_, ns_).count("plain0"));
}

TEST_F(TapAdapterTest, FailedInstallsSayWhyAndLeaveNothing) {
  struct Case {
    std::wstring name;
    const wchar_t* says;
    bool ok;
  } cases[] = {
      {L"lo", L"already exists", false},
      {L"sixteen-chars-xx", L"longer than the 15 characters", false},
      {L"bad name", L"cannot name a network interface", false},
      {L"bad/name", L"cannot name a network interface", false},
      {L"..", L"cannot name a network interface", false},
      {L"fifteen-chars-x", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    ClearLastErrorText();
    AdapterRecord rec;
    EXPECT_EQ(in_ns([&] { return InstallTapAdapter(rec, c.name); }), c.ok);
    if (c.ok) continue;
    EXPECT_NE(LastErrorText().find(c.says), std::wstring::npos) << narrow(LastErrorText());
    // A failure's error text begins with CRLF, so it starts on a line of its own.
    EXPECT_EQ(LastErrorText().rfind(L"\r\n", 0), 0u) << "starts a line of its own";
    // A failed install leaves the record unused.
    EXPECT_FALSE(rec.InUse());
  }
  // Of all the cases, only the 15-character name left an interface.
  EXPECT_EQ(system_taps(*lab_, ns_).size(), 1u);

  // Without the TAP device node, and without permission: each in a child process with a
  // network namespace of its own (and, for the node, a mount namespace hiding it).
  struct Denial {
    const char* what;
    const wchar_t* says;
    bool hide_node;
  } denials[] = {
      {"no /dev/net/tun", L"/dev/net/tun is missing", true},
      {"not root", L"no permission", false},
  };
  for (const auto& d : denials) {
    SCOPED_TRACE(d.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child does the setup, so the parent test process keeps its root user and its mount view.
    if (pid == 0) {
      ::close(fds[0]);
      // Mounts are made private first, so the tmpfs laid over /dev/net does not propagate back to
      // the host's /dev.
      int rc = ::unshare(CLONE_NEWNET | CLONE_NEWNS);
      if (rc == 0) rc = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      if (rc == 0 && d.hide_node) rc = ::mount("none", "/dev/net", "tmpfs", 0, nullptr);
      // Drops to uid 65534 in the child's own network namespace, so creating the tap needs a
      // permission it lacks.
      if (rc == 0 && !d.hide_node) rc = ::setresuid(65534, 65534, 65534);
      // Exit codes: 3 means the child could not be set up, 4 that the pipe write failed, 1 that
      // the install succeeded anyway, and 0 the expected failure. _exit skips the exit handlers
      // inherited from the test process.
      if (rc != 0) ::_exit(3);
      AdapterRecord rec;
      bool ok = InstallTapAdapter(rec, L"");
      std::string text = narrow(LastErrorText());
      if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
      ::_exit(ok ? 1 : 0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // Reads the error text until EOF; EOF comes when the child exits, since the parent has closed
    // its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: installed anyway, 3: could not set up the child";
    EXPECT_NE(Utf8ToWide(text).find(d.says), std::wstring::npos) << text;
  }
}

TEST_F(TapAdapterTest, StopRemovesOnlyWhatStartInstalled) {
  // An adapter this process did not install, for the case that selects it.
  lab_->add_tap(ns_, "foreign0", "{F0F0F0F0-0000-4000-8000-000000000001}");
  const std::wstring foreign_id = L"TAP\\{F0F0F0F0-0000-4000-8000-000000000001}";
  AdapterRecord& rec = AdapterInUse();
  struct Case {
    const char* what;
    std::wstring instance_id;
    int code;
    int flag;
    bool survives;
  } cases[] = {
      {"selected", foreign_id, kDriverReused, 1, true},
      {"asked for a missing one", L"TAP\\{missing}", kDriverInstalled, 0, false},
      {"none asked for", L"", kDriverReused, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(in_ns([&] { return StartDriverCommand(narrow(c.instance_id)); }), c.code)
        << narrow(LastErrorText());
    EXPECT_EQ(rec.keep_on_stop, c.flag);
    const std::string name = rec.Utf8(AdapterField::connection_name);
    // adapter_guid_text and connection_name_text must follow the record after every start.
    EXPECT_EQ(adapter_guid_text(), rec.Utf8(AdapterField::adapter_guid)) << "the device layer follows";
    EXPECT_EQ(connection_name_text(), name);
    ASSERT_TRUE(system_taps(*lab_, ns_).count(name));
    ASSERT_TRUE(std::filesystem::exists(settings_file()));
    AdapterRecord saved;
    // Loads the saved record back from the settings file.
    ASSERT_TRUE(LoadAdapterRecord(saved));
    EXPECT_EQ(saved.keep_on_stop, c.flag) << "the file tells a later process whether to remove it";

    // A start while an adapter is in use returns kDriverReused and leaves the record as it was.
    EXPECT_EQ(in_ns([&] { return StartDriverCommand(""); }), kDriverReused);
    EXPECT_EQ(rec.Utf8(AdapterField::connection_name), name) << "a second start is ignored";

    in_ns([] { return (StopDriver(), 0); });
    EXPECT_FALSE(rec.InUse());
    EXPECT_EQ(adapter_guid_text(), "");
    EXPECT_EQ(system_taps(*lab_, ns_).count(name) == 1, c.survives);
    EXPECT_EQ(std::filesystem::exists(settings_file()), c.survives);
    // The surviving case leaves its settings file, which is deleted so the next case starts
    // without one.
    std::filesystem::remove(settings_file());
  }

  // An opened adapter survives a stop too.
  ASSERT_EQ(in_ns([&] { return StartDriverCommand(""); }), kDriverReused);
  const std::string ours = rec.Utf8(AdapterField::connection_name);
  // Clears only the in-memory record; the interface and settings file stay as another process
  // would find them.
  ClearAdapterRecord(rec, false);  // as a new process would start
  // Opening from the settings file marks the adapter keep_on_stop, so the following stop does not
  // remove it.
  in_ns([] { return (OpenDriver(""), 0); });
  ASSERT_EQ(rec.Utf8(AdapterField::connection_name), ours);
  EXPECT_EQ(rec.keep_on_stop, 1);
  in_ns([] { return (StopDriver(), 0); });
  EXPECT_TRUE(system_taps(*lab_, ns_).count(ours));
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

// An ARP request from 02:00:00:00:00:99 / 10.77.0.99 for target.
std::vector<uint8_t> arp_request(std::array<uint8_t, 4> target) {
  // ARP in Ethernet is 42 bytes: a 14-byte header and a 28-byte body. The target MAC at offset 32
  // stays zero.
  std::vector<uint8_t> f(42, 0);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x99};
  std::memset(f.data(), 0xff, 6);
  std::memcpy(&f[6], mac, 6);
  // Ethertype 0x0806 (ARP), hardware type 1, protocol 0x0800, address lengths 6 and 4, opcode 1
  // (request).
  const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(&f[12], head, sizeof head);
  std::memcpy(&f[22], mac, 6);
  const uint8_t sender[] = {10, 77, 0, 99};
  std::memcpy(&f[28], sender, 4);
  std::memcpy(&f[38], target.data(), 4);
  return f;
}

TEST_F(TapAdapterTest, DeviceLayerOpensARenamedAdapterAndCarriesFrames) {
  ASSERT_EQ(in_ns([] { return StartDriver(L"", L"cvpn-a"); }), kDriverReused) << narrow(LastErrorText());
  // The adapter is renamed after StartDriver installs it, so opening must find it by the record's
  // current name.
  ASSERT_TRUE(in_ns([] { return RenameTapAdapter(AdapterInUse(), L"cvpn-b"); })) << narrow(LastErrorText());
  EXPECT_EQ(connection_name_text(), "cvpn-b");
  EXPECT_EQ(adapter_guid_text(), AdapterInUse().Utf8(AdapterField::adapter_guid));

  AdapterDeviceRecord dev;
  testing::internal::CaptureStdout();
  // Prints go to stdout, which is captured so they can be shown if opening fails.
  int rc = in_ns([&] { return open_adapter_device(dev, "static", "10.77.0.1", "255.255.255.0"); });
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << printed;
  EXPECT_EQ(dev.connection_name, "cvpn-b");

  auto request = arp_request({10, 77, 0, 1});
  std::error_code err;
  ASSERT_EQ(write_adapter_frame(dev, request.data(), request.size(), err), static_cast<long>(request.size()));
  auto reply = std::async(std::launch::async, [&] {
    uint8_t buf[kAdapterFrameMax];
    for (;;) {
      std::error_code e;
      long n = read_adapter_frame(dev, buf, sizeof buf, e);
      if (n < 0) return false;
      // Skips other frames until one is an ARP reply (opcode byte 21 is 2) and then checks that
      // its source MAC is the adapter's.
      if (n >= 42 && buf[12] == 0x08 && buf[13] == 0x06 && buf[21] == 0x02)
        return std::memcmp(&buf[6], dev.mac, 6) == 0;
    }
  });
  // After 10 seconds the blocked read is cancelled, so read returns negative, the future ends
  // false and get() does not hang.
  if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) cancel_adapter_read(dev);
  EXPECT_TRUE(reply.get()) << "an ARP reply from the adapter's MAC";

  // While it is held open it cannot be removed: a stop keeps it in use and says why.
  ClearLastErrorText();
  // A stop while the device is held open keeps the adapter in use and says why, so a later stop
  // can still remove it.
  in_ns([] { return (StopDriver(), 0); });
  EXPECT_TRUE(AdapterInUse().InUse()) << "still held open: a later stop must be able to remove it";
  EXPECT_TRUE(system_taps(*lab_, ns_).count("cvpn-b"));
  EXPECT_NE(LastErrorText().find(L"in use"), std::wstring::npos) << narrow(LastErrorText());

  close_adapter_device(dev);
  in_ns([] { return (StopDriver(), 0); });
  EXPECT_FALSE(AdapterInUse().InUse());
  EXPECT_TRUE(system_taps(*lab_, ns_).empty());
}

TEST_F(TapAdapterTest, LocalAddressesLeaveOutLinkLocalAndTeredoAndFindTheAdapter) {
  ASSERT_EQ(in_ns([] { return StartDriver(L"", L"cvpn-a"); }), kDriverReused) << narrow(LastErrorText());
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    lab_->must_run(ns_, args);
  };
  ip({"link", "set", "dev", "cvpn-a", "up"});
  ip({"link", "set", "dev", "lo", "up"});
  for (const char* a : {"169.254.7.7/16", "10.169.254.1/24"}) ip({"-4", "addr", "add", a, "dev", "cvpn-a"});
  // fe80::5 is link-local and must be dropped, while fe8::1 lies outside fe80::/10 and is kept.
  // 2001:0:4136::1 and 2001::1 fall in Teredo's 2001:0::/32 and are dropped, while 2001:db8::7
  // stays. nodad skips duplicate address detection so the addresses are usable at once.
  for (const char* a : {"fe80::5/64", "fe8::1/64", "2001:0:4136::1/64", "2001::1/64", "2001:db8::7/64"})
    ip({"-6", "addr", "add", a, "dev", "cvpn-a", "nodad"});

  std::vector<std::wstring> list;
  // Fills list with the kept addresses and returns the in-use adapter's IPv4 address. Loopback
  // addresses do not appear in the expected list.
  std::wstring tap = in_ns([&] { return ListLocalAddresses(list); });
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::wstring>{L"10.169.254.1", L"2001:db8::7", L"fe8::1"}));
  EXPECT_EQ(tap, L"10.169.254.1");
  auto local = LocalAdapterAddress.get();
  EXPECT_EQ(local.ipv4, "10.169.254.1");
  std::string link = lab_->must_run(ns_, {"ip", "-o", "link", "show", "dev", "cvpn-a"});
  // "?" makes the match fail unless the cached hardware address has six bytes; lowercase hex
  // matches iproute2's link/ether format.
  char mac[18] = "?";
  if (local.hardware_address.size() == 6) {
    const auto& m = local.hardware_address;
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  EXPECT_NE(link.find(std::string("link/ether ") + mac), std::string::npos) << link;

  // With no adapter in use, the GUID of the last status reply picks it.
  std::string guid = AdapterInUse().Utf8(AdapterField::adapter_guid);
  ClearAdapterRecord(AdapterInUse(), false);
  list.clear();
  // With the record cleared and no GUID given, no adapter is recognised.
  EXPECT_EQ(in_ns([&] { return ListLocalAddresses(list); }), L"");
  // Passing the GUID, as from the last status reply, finds the adapter again.
  EXPECT_EQ(in_ns([&] { return ListLocalAddresses(list, guid); }), L"10.169.254.1");
}

}  // namespace
}  // namespace cvpn::control
