// An in-memory virtual adapter: frames pushed by the test are read by the edge, frames the edge
// writes are collected. Header-only so fuzz targets can use it too.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/adapter_device.h"

namespace cvpn::test {

// MemoryDevice keeps all its state in a Shared block held by shared_ptr, so a test can queue
// frames in to_read and inspect written while the edge uses the device. read_frame blocks on the
// condition variable until a frame is queued, the device is closed, or cancel_read is called;
// close and cancel_read wake it. Reads succeed only between open and close, and a second open
// fails as busy.
class MemoryDevice : public platform::AdapterDevice {
 public:
  using Frame = std::vector<uint8_t>;
  // The mutex and condition variable guard the queues and flags that read_frame waits on; the test
  // and device must share the same instance.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Frame> to_read;
    std::vector<Frame> written;
    // cancelled is one-shot: read_frame clears it when it reports the cancellation, so one
    // cancel_read aborts one read.
    bool open = false, cancelled = false;
    uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    std::string static_address, netmask;
    bool dhcp = false;
  };
  explicit MemoryDevice(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  std::error_code open(const std::string& guid) override {
    std::lock_guard lock(s_->mu);
    if (s_->open) return std::make_error_code(std::errc::device_or_resource_busy);
    s_->open = true;
    return {};
  }
  std::string interface_name() const override { return "mem0"; }
  std::error_code read_mac(uint8_t mac[6]) override {
    std::copy(s_->mac, s_->mac + 6, mac);
    return {};
  }
  std::error_code set_connected() override { return {}; }
  std::error_code set_mtu(int) override { return {}; }
  long read_frame(void* buf, size_t cap, std::error_code& err) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->to_read.empty() || !s_->open || s_->cancelled; });
    // Closing wins over a pending cancel and over queued frames, which stay unread.
    if (!s_->open) {
      err = std::make_error_code(std::errc::bad_file_descriptor);
      return -1;
    }
    if (s_->cancelled) {
      s_->cancelled = false;
      err = std::make_error_code(std::errc::operation_canceled);
      return -1;
    }
    Frame f = std::move(s_->to_read.front());
    s_->to_read.pop_front();
    // A frame longer than cap is cut short with no error: a 1500-byte frame read into 1000 bytes
    // returns 1000 and drops the rest.
    size_t n = std::min(cap, f.size());
    std::copy(f.begin(), f.begin() + static_cast<long>(n), static_cast<uint8_t*>(buf));
    return static_cast<long>(n);
  }
  void cancel_read() override {
    std::lock_guard lock(s_->mu);
    s_->cancelled = true;
    s_->cv.notify_all();
  }
  long write_frame(const void* frame, size_t len, std::error_code& err) override {
    std::lock_guard lock(s_->mu);
    auto* p = static_cast<const uint8_t*>(frame);
    s_->written.emplace_back(p, p + len);
    // Wakes any waiter on cv, such as a test waiting for the edge's output.
    s_->cv.notify_all();
    return static_cast<long>(len);
  }
  std::error_code set_static_address(const std::string& a, const std::string& m, std::string&) override {
    s_->static_address = a;
    s_->netmask = m;
    return {};
  }
  std::error_code set_dhcp(std::string&) override {
    s_->dhcp = true;
    return {};
  }
  void close() override {
    std::lock_guard lock(s_->mu);
    s_->open = false;
    s_->cv.notify_all();
  }
  bool is_open() const override {
    std::lock_guard lock(s_->mu);
    return s_->open;
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace cvpn::test
