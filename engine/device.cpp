/*
 * Opens and drives one network adapter through a platform::AdapterDevice handle kept in an
 * AdapterDeviceRecord. open_adapter_device resets the record and builds the handle, from an
 * installed factory or the platform default. It then requests offloads and queues, opens the
 * adapter by the stored GUID, reads the MAC, sets the MTU and address, and marks it connected. The
 * frame and queue functions pass calls on to the handle and fail with bad_file_descriptor when
 * there is none. The adapter names and the factory are process-wide, guarded by one mutex, and
 * read when a device is opened.
 */
#include "engine/device.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cvpn {

namespace {

// This one mutex guards both name buffers and the factory.
std::mutex names_lock;
std::string adapter_guid_buffer;
std::string connection_name_buffer;
AdapterDeviceFactory device_factory;

// Device messages go to standard output, flushed so they interleave with other output.
void device_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void device_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

// Dotted IPv4 text to network-order bytes; 0 when the text is not an address.
uint32_t parse_ipv4(const std::string& text) {
  unsigned b[4];
  char tail;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return 0;
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    if (b[i] > 255) return 0;
    bytes[i] = static_cast<uint8_t>(b[i]);
  }
  uint32_t value;
  // memcpy keeps the bytes in text order in memory, which is network order on any host.
  std::memcpy(&value, bytes, 4);
  return value;
}

std::unique_ptr<platform::AdapterDevice> new_device() {
  // The factory is copied under the lock and called unlocked, so it can itself call the setters in
  // this file.
  AdapterDeviceFactory factory;
  {
    std::lock_guard lock(names_lock);
    factory = device_factory;
  }
  return factory ? factory() : platform::make_adapter_device();
}

void apply_address(AdapterDeviceRecord& device, const std::string& mode, const std::string& address,
                   const std::string& netmask) {
  device_print("Setting %s device address...\n", device.connection_name.c_str());
  std::string failed_command;
  // Only the exact mode "dhcp" uses DHCP; any other mode text sets a static address.
  std::error_code err = mode == "dhcp" ? device.handle->set_dhcp(failed_command)
                                       : device.handle->set_static_address(address, netmask, failed_command);
  // A failure here only warns: the record keeps the earlier ip_addr and default netmask, and the
  // open still succeeds.
  if (err) {
    device_print("WARNING: Unable to set device %s IP address [%s]\n", device.connection_name.c_str(),
                 failed_command.c_str());
    return;
  }
  // The given address text is recorded even in DHCP mode; text that is not an address records 0.
  device.ip_addr = parse_ipv4(address);
  device.netmask = parse_ipv4(netmask);
  device_print("Device %s set to %s/%s\n", device.connection_name.c_str(), address.c_str(), netmask.c_str());
}

// Offloads are on unless CVPN_OFFLOAD=0 (an edge that must behave as one without them).
bool offloads_wanted() {
  // Only the exact value "0" turns offloads off; "00" or "false" leave them on.
  const char* v = std::getenv("CVPN_OFFLOAD");
  return !(v && std::strcmp(v, "0") == 0);
}

}  // namespace

int open_adapter_device(AdapterDeviceRecord& device, const std::string& mode, const std::string& address,
                        const std::string& netmask, unsigned queues) {
  // The reset drops any earlier handle and values before the new open.
  device = AdapterDeviceRecord{};
  device.ip_addr = parse_ipv4(address);
  // The names are read once here, so a later set_adapter_names does not change a device that is
  // already open.
  std::string guid = adapter_guid_text();
  std::string connection = connection_name_text();

  device.handle = new_device();
  if (device.handle) {
    device.handle->request_offloads(offloads_wanted());
    device.handle->request_queues(queues);
  }
  // A nonzero return from open counts as failure, and so does a missing handle; both return -1.
  if (!device.handle || device.handle->open(guid)) {
    device_print("No tap device found!\n");
    return -1;
  }
  device.adapter_name = guid;
  // An empty configured connection name falls back to the handle's interface name.
  device.connection_name = connection.empty() ? device.handle->interface_name() : connection;

  // A nonzero result is a failure; the handle is closed but stays in the record.
  if (device.handle->read_mac(device.mac)) {
    device_print("Could not get MAC address from tap %s (%s)\n", device.adapter_name.c_str(),
                 device.connection_name.c_str());
    device.handle->close();
    return -1;
  }

  // The MTU is recorded even if setting it fails, which only warns.
  device.mtu = kAdapterMtu;
  if (device.handle->set_mtu(kAdapterMtu))
    device_print("WARNING: Unable to set device %s MTU to %d\n", device.connection_name.c_str(), kAdapterMtu);
  const uint8_t* m = device.mac;
  device_print("Open device [name=%s][ip=%s][ifName=%s][MTU=%d][mac=%02X:%02X:%02X:%02X:%02X:%02X]\n",
               device.adapter_name.c_str(), address.c_str(), device.connection_name.c_str(), kAdapterMtu,
               m[0], m[1], m[2], m[3], m[4], m[5]);

  apply_address(device, mode, address, netmask);

  // Failing to enable the adapter only warns; the open still returns 0.
  if (device.handle->set_connected()) device_print("WARNING: Unable to enable TAP adapter\n");
  return 0;
}

long read_adapter_frame(AdapterDeviceRecord& device, uint8_t* buf, size_t cap, std::error_code& err) {
  if (!device.handle) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  return device.handle->read_frame(buf, cap, err);
}

long write_adapter_frame(AdapterDeviceRecord& device, const uint8_t* frame, size_t len,
                         std::error_code& err) {
  if (!device.handle) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  return device.handle->write_frame(frame, len, err);
}

long read_adapter_offloaded(AdapterDeviceRecord& device, uint8_t* buf, size_t cap,
                            platform::FrameOffload& off, bool wait, std::error_code& err) {
  if (!device.handle) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  return device.handle->read_offloaded(buf, cap, off, wait, err);
}

long write_adapter_offloaded(AdapterDeviceRecord& device, const uint8_t* frame, size_t len,
                             const platform::FrameOffload& off, std::error_code& err) {
  if (!device.handle) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  return device.handle->write_offloaded(frame, len, off, err);
}

long read_adapter_queue(AdapterDeviceRecord& device, unsigned queue, uint8_t* buf, size_t cap,
                        platform::FrameOffload& off, bool wait, std::error_code& err) {
  if (!device.handle) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  return device.handle->read_queue(queue, buf, cap, off, wait, err);
}

long write_adapter_queue(AdapterDeviceRecord& device, unsigned queue, const uint8_t* frame, size_t len,
                         const platform::FrameOffload& off, std::error_code& err) {
  if (!device.handle) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  return device.handle->write_queue(queue, frame, len, off, err);
}

unsigned adapter_queue_count(const AdapterDeviceRecord& device) {
  // With no handle, one queue is reported, so a loop over the queues runs once and its calls fail
  // with bad_file_descriptor.
  return device.handle ? device.handle->queue_count() : 1;
}

bool adapter_offloads_active(const AdapterDeviceRecord& device) {
  return device.handle && device.handle->offloads_active();
}

void cancel_adapter_read(AdapterDeviceRecord& device) {
  if (device.handle) device.handle->cancel_read();
}

void close_adapter_device(AdapterDeviceRecord& device) {
  if (device.handle) device.handle->close();
}

bool adapter_device_is_open(const AdapterDeviceRecord& device) {
  return device.handle && device.handle->is_open();
}

void set_adapter_names(const std::string& adapter_guid, const std::string& connection_name) {
  std::lock_guard lock(names_lock);
  // Both names are cut to at most kAdapterNameMax characters.
  adapter_guid_buffer = adapter_guid.substr(0, kAdapterNameMax);
  connection_name_buffer = connection_name.substr(0, kAdapterNameMax);
}

std::string adapter_guid_text() {
  std::lock_guard lock(names_lock);
  return adapter_guid_buffer;
}

std::string connection_name_text() {
  std::lock_guard lock(names_lock);
  return connection_name_buffer;
}

// A new factory only affects devices opened after it is set.
void set_adapter_device_factory(AdapterDeviceFactory factory) {
  std::lock_guard lock(names_lock);
  device_factory = std::move(factory);
}

}  // namespace cvpn
