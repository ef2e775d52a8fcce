// The TAP-Windows adapter device against an in-memory driver: what it asks of the driver, and
// how reads and writes behave under cancel and close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/tap_driver.h"

namespace cvpn::platform::win32_detail {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<uint8_t>;

// Everything the fake driver saw and holds, kept by the test after the device took the driver.
struct DriverState {
  // Guards every field below, because the driver methods run on the std::async reader and writer
  // threads while the test thread calls arrive and polls the state.
  std::mutex mu;
  std::string opened_path;
  std::error_code open_error;
  bool open = false;
  // Each control code the device sent, in order, with its input bytes at the same index in
  // control_inputs.
  std::vector<uint32_t> controls;
  std::vector<Frame> control_inputs;
  std::vector<std::string> netsh;
  int netsh_status = 0;
  // start_read takes the front frame and completes at once instead of going pending.
  std::deque<Frame> frames;  // waiting to be read
  // The read in flight.
  bool read_pending = false;
  void* read_buf = nullptr;
  size_t read_cap = 0;
  // Holds the frame's full length even when only read_cap bytes were copied: a 100-byte frame into
  // a 64-byte buffer copies 64 but reports 100, which lets the device see that it did not fit.
  size_t read_done = 0;
  bool read_complete = false, read_aborted = false;
  // The cancel test expects 1 here, which shows that a cancelled read is resumed rather than
  // started again.
  int reads_started = 0;
  // Writes: complete at once unless hold_writes.
  bool hold_writes = false, write_pending = false, write_aborted = false;
  std::vector<Frame> written;
  // Manual-reset and initially unsignalled; start_read resets it when going pending, and arrive
  // sets it when it completes that read.
  HANDLE read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE write_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~DriverState() {
    ::CloseHandle(read_event);
    ::CloseHandle(write_event);
  }

  // A frame arrives from the system's network stack.
  void arrive(const Frame& f) {
    std::lock_guard lock(mu);
    // Completes the read only while one is outstanding and not yet completed; otherwise the frame
    // queues, so a frame arriving before finish_read does not overwrite the previous one.
    if (read_pending && !read_complete) {
      std::memcpy(read_buf, f.data(), std::min(f.size(), read_cap));
      read_done = f.size();
      read_complete = true;
      ::SetEvent(read_event);
    } else {
      frames.push_back(f);
    }
  }
};

// Works on a DriverState shared with the test, so the test can still drive and inspect it after
// make_tap_device has taken ownership of the driver.
class FakeDriver final : public TapDriver {
 public:
  explicit FakeDriver(std::shared_ptr<DriverState> s) : s_(std::move(s)) {}

  // Accepts the GUID or its connection name and returns both, so the device can be opened by
  // either; any other id is no_such_device.
  std::error_code find(const std::string& id, std::string& guid, std::string& connection) override {
    if (id != "{AAAA0000-1111-2222-3333-444455556666}" && id != "Corvane 1")
      return std::make_error_code(std::errc::no_such_device);
    guid = "{AAAA0000-1111-2222-3333-444455556666}";
    connection = "Corvane 1";
    return {};
  }
  // The path is recorded before open_error is checked, so a failed open still shows which path was
  // asked for.
  std::error_code open(const std::string& path) override {
    std::lock_guard lock(s_->mu);
    s_->opened_path = path;
    if (s_->open_error) return s_->open_error;
    s_->open = true;
    return {};
  }
  std::error_code control(uint32_t code, const void* in, uint32_t in_len, void* out,
                          uint32_t out_len) override {
    std::lock_guard lock(s_->mu);
    s_->controls.push_back(code);
    auto* p = static_cast<const uint8_t*>(in);
    s_->control_inputs.emplace_back(p, p + in_len);
    // Only the get-MAC code with a 6-byte output fills the buffer; every other code is just
    // recorded.
    if (code == kTapGetMac && out_len == 6) {
      const uint8_t mac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
      std::memcpy(out, mac, 6);
    }
    return {};
  }
  // A queued frame completes the read immediately; otherwise the buffer is remembered and the read
  // stays pending until arrive fills it.
  IoResult start_read(void* buf, size_t cap, size_t& n, std::error_code&) override {
    std::lock_guard lock(s_->mu);
    ++s_->reads_started;
    if (!s_->frames.empty()) {
      Frame f = s_->frames.front();
      s_->frames.pop_front();
      std::memcpy(buf, f.data(), std::min(f.size(), cap));
      n = f.size();
      return IoResult::done;
    }
    ::ResetEvent(s_->read_event);
    s_->read_pending = true;
    s_->read_complete = false;
    s_->read_buf = buf;
    s_->read_cap = cap;
    return IoResult::pending;
  }
  // Stays pending until arrive completes the read; clearing read_pending then means no read is in
  // flight.
  IoResult finish_read(size_t& n, std::error_code&) override {
    std::lock_guard lock(s_->mu);
    if (!s_->read_complete) return IoResult::pending;
    s_->read_pending = false;
    n = s_->read_done;
    return IoResult::done;
  }
  HANDLE read_event() override { return s_->read_event; }
  // Every write is recorded, even a held one; with hold_writes set it goes pending and nothing
  // here completes it, so only close can end it.
  IoResult start_write(const void* frame, size_t len, size_t& n, std::error_code&) override {
    std::lock_guard lock(s_->mu);
    auto* p = static_cast<const uint8_t*>(frame);
    s_->written.emplace_back(p, p + len);
    if (s_->hold_writes) {
      ::ResetEvent(s_->write_event);
      s_->write_pending = true;
      return IoResult::pending;
    }
    n = len;
    return IoResult::done;
  }
  IoResult finish_write(size_t& n, std::error_code&) override {
    std::lock_guard lock(s_->mu);
    n = s_->written.back().size();
    return IoResult::done;
  }
  HANDLE write_event() override { return s_->write_event; }
  // True only if a read was actually in flight, so the close test shows that the device aborted
  // real driver I/O.
  void abort_read() override {
    std::lock_guard lock(s_->mu);
    s_->read_aborted = s_->read_pending;
    s_->read_pending = false;
  }
  void abort_write() override {
    std::lock_guard lock(s_->mu);
    s_->write_aborted = s_->write_pending;
    s_->write_pending = false;
  }
  void close() override {
    std::lock_guard lock(s_->mu);
    s_->open = false;
  }
  int run_netsh(const std::string& arguments) override {
    std::lock_guard lock(s_->mu);
    s_->netsh.push_back(arguments);
    return s_->netsh_status;
  }

 private:
  std::shared_ptr<DriverState> s_;
};

constexpr char kGuid[] = "{AAAA0000-1111-2222-3333-444455556666}";

class TapDeviceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh DriverState and a device built over a FakeDriver that shares it.
  void SetUp() override { device_ = make_tap_device(std::make_unique<FakeDriver>(s_)); }
  void Open() { ASSERT_FALSE(device_->open(kGuid)); }
  // Waits until the device has a read pending in the driver.
  void WaitForPendingRead() {
    // Polls up to 500 times, 2 ms apart (about a second), before failing.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->read_pending) return;
      }
      std::this_thread::sleep_for(2ms);
    }
    FAIL() << "no read pending";
  }

  std::shared_ptr<DriverState> s_ = std::make_shared<DriverState>();
  std::unique_ptr<AdapterDevice> device_;
};

TEST_F(TapDeviceTest, OpensTheGlobalDeviceOfTheAdapterOnceAndAsksTheDriverForMacAndMedia) {
  // Known by its connection name too: the device path always carries the adapter GUID.
  ASSERT_FALSE(device_->open("Corvane 1"));
  EXPECT_EQ(s_->opened_path, "\\\\.\\Global\\{AAAA0000-1111-2222-3333-444455556666}.tap");
  EXPECT_EQ(device_->interface_name(), "Corvane 1");
  // A second open while the device is open is refused as busy rather than reopened.
  EXPECT_EQ(device_->open(kGuid), std::errc::device_or_resource_busy);

  uint8_t mac[6] = {};
  ASSERT_FALSE(device_->read_mac(mac));
  EXPECT_EQ(mac[1], 0xFF);
  EXPECT_EQ(mac[5], 0x78);
  ASSERT_FALSE(device_->set_connected());
  // read_mac and then set_connected must send exactly these two codes, in this order.
  ASSERT_EQ(s_->controls, (std::vector<uint32_t>{0x220004, 0x220018}));
  EXPECT_EQ(s_->control_inputs[0].size(), 6u);
  EXPECT_EQ(s_->control_inputs[1], (Frame{1, 0, 0, 0}));

  device_->close();
  EXPECT_FALSE(s_->open);
  EXPECT_EQ(device_->interface_name(), "");
  EXPECT_EQ(device_->read_mac(mac), std::errc::bad_file_descriptor);
}

// Neither a failed lookup nor a failed driver open leaves the device open, so once open_error is
// cleared the next open succeeds.
TEST_F(TapDeviceTest, OpenFailuresLeaveTheDeviceClosed) {
  EXPECT_EQ(device_->open("{00000000-0000-0000-0000-000000000000}"), std::errc::no_such_device);
  s_->open_error = std::make_error_code(std::errc::device_or_resource_busy);
  EXPECT_EQ(device_->open(kGuid), std::errc::device_or_resource_busy);
  EXPECT_FALSE(device_->is_open());
  s_->open_error.clear();
  EXPECT_FALSE(device_->open(kGuid));
}

TEST_F(TapDeviceTest, ReadsWholeFramesAndDropsOneLongerThanTheBuffer) {
  Open();
  s_->arrive(Frame(100, 0xAB));
  s_->arrive(Frame(60, 0x01));
  uint8_t buf[64];
  std::error_code err;
  // The 100-byte frame does not fit in 64 bytes: it is consumed and dropped with message_size, and
  // the 60-byte frame after it is read whole.
  EXPECT_EQ(device_->read_frame(buf, sizeof buf, err), -1);
  EXPECT_EQ(err, std::errc::message_size);
  EXPECT_EQ(device_->read_frame(buf, sizeof buf, err), 60);
  EXPECT_FALSE(err);
  EXPECT_EQ(buf[59], 0x01);

  // A frame that completes a pending read.
  auto later = std::async(std::launch::async, [&] {
    std::error_code e;
    return device_->read_frame(buf, sizeof buf, e);
  });
  // Waiting for the pending read makes the frame go through the completion path in arrive instead
  // of the queue.
  WaitForPendingRead();
  s_->arrive(Frame(42, 0x07));
  EXPECT_EQ(later.get(), 42);
}

TEST_F(TapDeviceTest, CancelEndsTheWaitButKeepsTheFrameOfThePendingRead) {
  Open();
  device_->cancel_read();  // with no read waiting: the next read is cancelled
  uint8_t buf[2048];
  std::error_code err;
  EXPECT_EQ(device_->read_frame(buf, sizeof buf, err), -1);
  EXPECT_EQ(err, std::errc::operation_canceled);

  // A read blocked in the driver is woken by cancel_read with operation_canceled, while the driver
  // read stays outstanding.
  auto cancelled = std::async(std::launch::async, [&] {
    std::error_code e;
    long n = device_->read_frame(buf, sizeof buf, e);
    return std::make_pair(n, e);
  });
  WaitForPendingRead();
  device_->cancel_read();
  auto [n, e] = cancelled.get();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(e, std::errc::operation_canceled);

  // The driver still holds the read; the frame that completes it reaches the next read_frame,
  // which waits for that read rather than starting another.
  s_->arrive(Frame(80, 0x5A));
  EXPECT_EQ(device_->read_frame(buf, sizeof buf, err), 80);
  EXPECT_EQ(buf[0], 0x5A);
  EXPECT_EQ(s_->reads_started, 1);
}

TEST_F(TapDeviceTest, CloseWakesAPendingReadAndAWriteAndAbortsTheirDriverIo) {
  Open();
  s_->hold_writes = true;
  uint8_t buf[2048];
  auto reader = std::async(std::launch::async, [&] {
    std::error_code e;
    long n = device_->read_frame(buf, sizeof buf, e);
    return std::make_pair(n, e);
  });
  auto writer = std::async(std::launch::async, [&] {
    std::error_code e;
    Frame f(64, 0x33);
    long n = device_->write_frame(f.data(), f.size(), e);
    return std::make_pair(n, e);
  });
  WaitForPendingRead();
  // The writer must be blocked in the driver too before close, polled the same way as the read.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->write_pending) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // Close must wake both waiters with bad_file_descriptor, abort each pending driver I/O and close
  // the driver.
  device_->close();
  auto [rn, re] = reader.get();
  auto [wn, we] = writer.get();
  EXPECT_EQ(rn, -1);
  EXPECT_EQ(re, std::errc::bad_file_descriptor);
  EXPECT_EQ(wn, -1);
  EXPECT_EQ(we, std::errc::bad_file_descriptor);
  EXPECT_TRUE(s_->read_aborted);
  EXPECT_TRUE(s_->write_aborted);
  EXPECT_FALSE(s_->open);

  std::error_code err;
  EXPECT_EQ(device_->read_frame(buf, sizeof buf, err), -1);
  EXPECT_EQ(err, std::errc::bad_file_descriptor);
}

TEST_F(TapDeviceTest, WritesOnlyFramesOfAValidLength) {
  Open();
  // Lengths 0 and kMaxAdapterFrame + 1 are refused with invalid_argument, so only the frame of
  // exactly the maximum length reaches written.
  Frame big(kMaxAdapterFrame + 1, 0), ok(kMaxAdapterFrame, 0x11);
  std::error_code err;
  EXPECT_EQ(device_->write_frame(big.data(), 0, err), -1);
  EXPECT_EQ(err, std::errc::invalid_argument);
  EXPECT_EQ(device_->write_frame(big.data(), big.size(), err), -1);
  EXPECT_EQ(err, std::errc::invalid_argument);
  EXPECT_EQ(device_->write_frame(ok.data(), ok.size(), err), static_cast<long>(ok.size()));
  ASSERT_EQ(s_->written.size(), 1u);
}

TEST_F(TapDeviceTest, AddressSettingsRunNetshOnTheConnectionName) {
  Open();
  std::string failed;
  ASSERT_FALSE(device_->set_static_address("10.20.30.1", "255.255.255.0", failed));
  ASSERT_FALSE(device_->set_dhcp(failed));
  ASSERT_FALSE(device_->set_mtu(1400));
  // The order of the commands is checked too; the connection name is quoted because it contains a
  // space.
  EXPECT_EQ(s_->netsh, (std::vector<std::string>{
                           "interface ip set address \"Corvane 1\" static 10.20.30.1 255.255.255.0",
                           "interface ip set address \"Corvane 1\" dhcp",
                           "interface ipv4 set subinterface \"Corvane 1\" mtu=1400 store=active",
                       }));
  // Each address setting also reports the medium connected.
  EXPECT_EQ(std::count(s_->controls.begin(), s_->controls.end(), kTapSetMediaStatus), 2);

  // Texts that are not an address or a contiguous mask never reach the command line.
  struct Bad {
    const char* address;
    const char* netmask;
  };
  // A non-contiguous mask, a three-part address, trailing shell text and an octet of 256 each fail
  // with invalid_argument, yet each still reports its command in failed.
  for (Bad b : {Bad{"10.20.30.1", "255.0.255.0"}, Bad{"10.20.30", "255.255.255.0"},
                Bad{"10.20.30.1 & calc", "255.255.255.0"}, Bad{"10.20.30.256", "255.255.255.0"}}) {
    failed.clear();
    EXPECT_EQ(device_->set_static_address(b.address, b.netmask, failed), std::errc::invalid_argument)
        << b.address << " " << b.netmask;
    EXPECT_NE(failed.find("netsh interface ip set address"), std::string::npos);
  }
  // Still three, so none of the rejected settings ran netsh.
  EXPECT_EQ(s_->netsh.size(), 3u);

  // A nonzero netsh status makes set_dhcp return an error and puts the full command line, starting
  // with netsh, in failed.
  s_->netsh_status = 1;
  failed.clear();
  EXPECT_TRUE(device_->set_dhcp(failed));
  EXPECT_EQ(failed, "netsh interface ip set address \"Corvane 1\" dhcp");
}

}  // namespace
}  // namespace cvpn::platform::win32_detail
