// The edge's virtual adapter: opened by the process-wide adapter GUID, addressed, and used
// for whole-frame I/O by the packet path. Device messages go to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/adapter_device.h"

namespace cvpn {

inline constexpr int kAdapterMtu = 1400;
inline constexpr size_t kAdapterFrameMax = platform::kMaxAdapterFrame;
// The adapter GUID and connection name buffers hold this many characters (plus the NUL).
inline constexpr size_t kAdapterNameMax = 999;

// The adapter the edge uses (the device field of the edge state).
struct AdapterDeviceRecord {
  // Set by open_adapter_device and kept until the record is destroyed: close only closes
  // it, so a reader thread still inside read_adapter_frame never sees it freed.
  std::unique_ptr<platform::AdapterDevice> handle;
  std::string adapter_name;     // the adapter GUID it was opened by
  std::string connection_name;  // the interface name
  uint8_t mac[6] = {};
  uint32_t ip_addr = 0;  // network order; 0 in DHCP mode
  uint32_t netmask = 0;  // network order; set once an address was applied
  uint32_t mtu = kAdapterMtu;
};

// Opens the adapter named by adapter_guid_text() (asking for offloads unless the environment
// has CVPN_OFFLOAD=0, and for `queues` queues), reads its MAC, sets MTU 1400, applies the
// address (mode exactly "dhcp": the DHCP client; anything else: address/netmask, static)
// and marks the link connected. Address and link failures are warnings. 0 when the device
// is open and usable, -1 otherwise (the device is then closed).
int open_adapter_device(AdapterDeviceRecord& device, const std::string& mode, const std::string& address,
                        const std::string& netmask, unsigned queues = 1);

// Blocks until a frame arrives; its length, or -1 with err (see platform::AdapterDevice:
// operation_canceled after cancel_adapter_read, bad_file_descriptor once closed).
long read_adapter_frame(AdapterDeviceRecord& device, uint8_t* buf, size_t cap, std::error_code& err);

// Writes one whole frame; len, or -1 with err.
long write_adapter_frame(AdapterDeviceRecord& device, const uint8_t* frame, size_t len, std::error_code& err);

// With offloads: a frame or super-frame and its offload record (see platform::AdapterDevice).
// wait false returns operation_would_block when nothing is queued.
long read_adapter_offloaded(AdapterDeviceRecord& device, uint8_t* buf, size_t cap,
                            platform::FrameOffload& off, bool wait, std::error_code& err);
long write_adapter_offloaded(AdapterDeviceRecord& device, const uint8_t* frame, size_t len,
                             const platform::FrameOffload& off, std::error_code& err);
// The same on one queue of the open adapter (see platform::AdapterDevice::read_queue).
long read_adapter_queue(AdapterDeviceRecord& device, unsigned queue, uint8_t* buf, size_t cap,
                        platform::FrameOffload& off, bool wait, std::error_code& err);
long write_adapter_queue(AdapterDeviceRecord& device, unsigned queue, const uint8_t* frame, size_t len,
                         const platform::FrameOffload& off, std::error_code& err);
// The open adapter's queues (1 when it has no others).
unsigned adapter_queue_count(const AdapterDeviceRecord& device);
// True when the open adapter hands over and takes super-frames.
bool adapter_offloads_active(const AdapterDeviceRecord& device);

// Wakes a pending read (or the next one) with operation_canceled; the device stays open.
void cancel_adapter_read(AdapterDeviceRecord& device);

// Closes the device: a pending read returns at once and the DHCP client stops. Safe from
// any thread while another reads; idempotent. The handle object stays allocated.
void close_adapter_device(AdapterDeviceRecord& device);

bool adapter_device_is_open(const AdapterDeviceRecord& device);

// The process-wide adapter GUID and connection name that the adapter management leaves
// for the device layer. Texts are cut to kAdapterNameMax characters. Thread-safe.
void set_adapter_names(const std::string& adapter_guid, const std::string& connection_name);
std::string adapter_guid_text();
std::string connection_name_text();

// Replaces the device kind that open_adapter_device creates (an in-memory device in
// tests); an empty factory restores the system's own.
using AdapterDeviceFactory = std::function<std::unique_ptr<platform::AdapterDevice>()>;
void set_adapter_device_factory(AdapterDeviceFactory factory);

}  // namespace cvpn
