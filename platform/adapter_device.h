// The virtual Ethernet adapter the edge puts on the virtual LAN: whole-frame I/O plus the
// address settings of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace cvpn::platform {

inline constexpr size_t kMaxAdapterFrame = 2048;
// Largest super-frame a device with offloads hands over or takes: an IP packet of 64 KiB
// behind an Ethernet header with one VLAN tag.
inline constexpr size_t kMaxSuperFrame = 65536 + 18;

// The offload record that travels with a frame when offloads are on. A super-frame (segment
// kind other than none) holds several TCP or UDP segments behind one set of headers, each
// segment_size bytes of payload but the last; needs_checksum says the transport checksum is
// to be completed over bytes checksum_start.. (counted from the frame's first byte) and stored
// at checksum_start + checksum_offset, its field holding the pseudo-header sum meanwhile.
struct FrameOffload {
  enum Segments : uint8_t { kNone = 0, kTcp4 = 1, kTcp6 = 2, kUdp = 3 };
  uint8_t segments = kNone;
  bool needs_checksum = false;
  bool checksum_valid = false;  // the transport checksum was already checked
  uint16_t header_len = 0;      // Ethernet, IP and transport headers of a super-frame
  uint16_t segment_size = 0;
  uint16_t checksum_start = 0;
  uint16_t checksum_offset = 0;
};

// Most receive queues a device is opened with.
inline constexpr unsigned kMaxAdapterQueues = 16;

// One open virtual Ethernet device. Frame reads and writes may run on several threads at once
// (one reader per queue, writers on any queue) and close() or cancel_read() may come from any
// other thread.
// The object must outlive every thread that calls it: close() stops the I/O, destruction
// frees it, and only close() is safe while another thread is inside read_frame().
class AdapterDevice {
 public:
  virtual ~AdapterDevice() = default;

  // Attaches to the adapter whose identity is adapter_guid (a braced GUID text, or the
  // interface name itself) for exclusive use. Fails when no such adapter exists or another
  // holder already has it open (std::errc::device_or_resource_busy). An open object must be
  // closed before it is opened again.
  virtual std::error_code open(const std::string& adapter_guid) = 0;

  // The system's name for the interface (the connection name); empty when not open.
  virtual std::string interface_name() const = 0;

  // Asks, before open(), for a device that hands over and takes super-frames; off by default.
  // Whether the open device does is offloads_active(): a system or kernel without the
  // facility simply leaves it off.
  virtual void request_offloads(bool on) {}
  virtual bool offloads_active() const { return false; }

  // Asks, before open(), for this many queues (1..kMaxAdapterQueues): the system spreads the
  // frames it sends out by flow over them, so that each can be read by its own thread. A
  // device or adapter that has only one keeps one; queue_count() says what the open device has.
  virtual void request_queues(unsigned n) {}
  virtual unsigned queue_count() const { return 1; }

  // As read_offloaded and write_offloaded, on one queue (0..queue_count()-1). A queue is read
  // by one thread at a time; close() wakes the reads of every queue.
  virtual long read_queue(unsigned queue, void* buf, size_t cap, FrameOffload& off, bool wait,
                          std::error_code& err) {
    return read_offloaded(buf, cap, off, wait, err);
  }
  virtual long write_queue(unsigned queue, const void* frame, size_t len, const FrameOffload& off,
                           std::error_code& err) {
    return write_offloaded(frame, len, off, err);
  }

  // Reads the adapter's 6-byte hardware address.
  virtual std::error_code read_mac(uint8_t mac[6]) = 0;

  // Marks the link connected (administratively up), so frames flow.
  virtual std::error_code set_connected() = 0;

  // Sets the interface MTU in bytes (payload, without the Ethernet header).
  virtual std::error_code set_mtu(int mtu) = 0;

  // Blocks until one whole frame arrives and copies it into buf. Returns its length
  // (1..cap), or -1 with err set: std::errc::operation_canceled after cancel_read(),
  // std::errc::bad_file_descriptor once the device is closed (also for a read pending at
  // the close, which is woken promptly), std::errc::message_size for a frame longer than
  // cap (it is dropped, never returned cut short).
  virtual long read_frame(void* buf, size_t cap, std::error_code& err) = 0;

  // As read_frame, with the frame's offload record; with offloads active a super-frame may be
  // up to kMaxSuperFrame bytes. wait false: returns -1 with operation_would_block at once when
  // no frame is queued (a device that cannot tell says so every time).
  virtual long read_offloaded(void* buf, size_t cap, FrameOffload& off, bool wait, std::error_code& err) {
    off = FrameOffload{};
    if (!wait) {
      err = std::make_error_code(std::errc::operation_would_block);
      return -1;
    }
    return read_frame(buf, cap, err);
  }

  // As write_frame, with an offload record; a record other than the default needs
  // offloads_active() (std::errc::invalid_argument otherwise), and then len may be up to
  // kMaxSuperFrame.
  virtual long write_offloaded(const void* frame, size_t len, const FrameOffload& off, std::error_code& err) {
    if (off.segments != FrameOffload::kNone || off.needs_checksum) {
      err = std::make_error_code(std::errc::invalid_argument);
      return -1;
    }
    return write_frame(frame, len, err);
  }

  // Makes the pending read_frame() return operation_canceled at once; with no read
  // pending, the next one does. The device stays open.
  virtual void cancel_read() = 0;

  // Writes one whole frame (1..kMaxAdapterFrame bytes). Returns len, or -1 with err set
  // (std::errc::invalid_argument for a bad length, bad_file_descriptor when closed).
  virtual long write_frame(const void* frame, size_t len, std::error_code& err) = 0;

  // Static IPv4: removes every IPv4 address of the interface, adds address/netmask (dotted
  // texts; the mask must be contiguous) and brings the link up. On failure,
  // failed_command names the step that failed, in the words of the system's tool.
  virtual std::error_code set_static_address(const std::string& address, const std::string& netmask,
                                             std::string& failed_command) = 0;

  // DHCP: removes every IPv4 address, brings the link up and starts the system's DHCP
  // client on the interface; it runs until close(). failed_command as above.
  virtual std::error_code set_dhcp(std::string& failed_command) = 0;

  // Wakes a pending read, stops a DHCP client this object started, waits for the reads
  // and writes in progress to leave, then releases the device. Idempotent.
  virtual void close() = 0;

  virtual bool is_open() const = 0;
};

// A new, unopened device of this system's kind (a TAP interface on Linux).
std::unique_ptr<AdapterDevice> make_adapter_device();

}  // namespace cvpn::platform
