// The Status window's model: the peers of the virtual LAN as rows of seven columns, refreshed
// from the status cache, pinged over the LAN or the WAN, and the window's menu commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "control/status_text.h"

namespace cvpn::ui {

class Desktop;

inline constexpr int kStatusColumns = 7;
inline constexpr std::array<const wchar_t*, kStatusColumns> kStatusHeaders = {
    L"#", L"MAC", L"Community", L"WAN IP", L"LAN IP", L"Last Seen", L"Ping"};

// Menu commands.
namespace status_menu {
inline constexpr int kRefresh = 101, kLanPing = 102, kWanPing = 103, kAdapters = 104, kDevices = 105;
}

// The payload of every echo request: "Data Buffer", its terminating zero, zeros to 32 bytes.
std::array<uint8_t, 32> PingPayload();
inline constexpr int kPingTimeoutMs = 2000;

using StatusRow = std::array<std::wstring, kStatusColumns>;

// One row per peer of the cache, in status order, "Ping" empty.
std::vector<StatusRow> PeerRows(const control::StatusCache& status);
// "AA:BB:CC:DD:EE:FF" from the Base64 text of six bytes; the text as given when it is not that.
std::wstring MacText(const std::string& base64);
// "%02u:%02u:%02u" of a Unix time in local time; empty when the text is no number.
std::wstring LastSeenText(const std::string& unix_seconds);

class StatusWindow {
 public:
  explicit StatusWindow(Desktop& desktop) : desktop_(desktop) {}

  // Reloads the status (through the main text) and rebuilds the rows.
  void Refresh();
  // Pings the LAN (or WAN) address of each selected row, one after the other; a row without
  // that address stays untouched.
  void Ping(const std::vector<size_t>& selected, bool lan);
  // Runs a menu command; false for an unknown id.
  bool Command(int id, const std::vector<size_t>& selected);

  const std::vector<StatusRow>& rows() const { return rows_; }

 private:
  Desktop& desktop_;
  std::vector<StatusRow> rows_;
  std::string tap_address_;
};

}  // namespace cvpn::ui
