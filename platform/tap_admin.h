// The system side of the virtual adapters: creating, renaming, removing and listing
// persistent TAP interfaces, and the machine's own interface addresses.
//
// Every call acts in the network namespace of the calling thread. Listing reads the system's
// interface folder (/sys/class/net on Linux), so a thread that moved to another namespace
// needs a view of that namespace there; entries of any other namespace are left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace cvpn::platform {

struct TapInterface {
  std::string name;   // the interface name (the connection name)
  std::string alias;  // the interface alias: the adapter GUID of one of ours; may be empty
};

// Longest interface name the system accepts, in bytes.
size_t max_interface_name();

// Whether name can name an interface: invalid_argument when it is empty, "." or "..", or holds
// '/', ':' or white space; filename_too_long past max_interface_name().
std::error_code check_interface_name(const std::string& name);

// Whether TAP interfaces can be created: no_such_file_or_directory when the kernel offers no
// TAP device node, permission_denied / operation_not_permitted when the caller may not use it.
std::error_code check_tap_support();

// What the user is told, and what to do about it, when TAP interfaces cannot be created:
// missing for check_tap_support's no_such_file_or_directory, denied for its permission errors.
std::string tap_support_missing_text();
std::string tap_permission_text();

// Creates a persistent TAP interface that carries alias and outlives the process. An empty
// name lets the system choose one. created receives the interface name. Errors: those of
// check_tap_support and check_interface_name, file_exists when the name is taken. On any
// failure nothing is left behind.
std::error_code create_tap_interface(const std::string& name, const std::string& alias, std::string& created);

// Renames an interface; its alias and its other settings stay. no_such_device when from does
// not exist, file_exists when to is taken, device_or_resource_busy while from is up on systems
// that refuse renaming a live interface, and the errors of check_interface_name for to.
std::error_code rename_interface(const std::string& from, const std::string& to);

// Removes the persistent TAP interface name. no_such_device when there is no TAP interface of
// that name; device_or_resource_busy while a program has it open.
std::error_code remove_tap_interface(const std::string& name);

// Every TAP interface, in the order of their interface indexes. err is set (and the list empty) when the
// interfaces cannot be read at all.
std::vector<TapInterface> list_tap_interfaces(std::error_code& err);

// The name of the TAP interface whose alias is adapter_guid, failing that of the one named
// adapter_guid: the interface the adapter device opens. no_such_device when there is none.
std::string find_tap_by_guid(const std::string& adapter_guid, std::error_code& err);

struct IpAddress {
  int family = 4;                   // 4 or 6
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4, network order
  std::string text;                 // dotted quad, or the compressed IPv6 text (no zone)
};

struct InterfaceAddresses {
  std::string name;
  bool loopback = false;
  std::vector<uint8_t> hardware_address;  // empty when the interface has none
  std::vector<IpAddress> addresses;       // unicast, in the system's order
};

// The interfaces that have at least one address or a hardware address. err is set when the
// system cannot list them.
std::vector<InterfaceAddresses> list_interface_addresses(std::error_code& err);

}  // namespace cvpn::platform
