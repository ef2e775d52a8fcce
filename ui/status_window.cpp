/*
 * Turns the control layer's status cache into the Status window's text rows and runs the window's
 * menu commands against them. Refresh rebuilds every row and keeps the local TAP address. Ping
 * later fills the Ping column of the chosen rows in place, so the next Refresh drops earlier ping
 * results. MacText and LastSeenText format cache fields, falling back to the raw text or to empty
 * text when a field does not parse. Desktop::OpenStatusWindow builds the model, fills it and hands
 * it to the views to show.
 */
#include "ui/status_window.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>

#include "control/wide_text.h"
#include "ui/desktop.h"

namespace cvpn::ui {
namespace {

// Gives the six-bit value of a standard Base64 character, or -1 for anything else.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::array<uint8_t, 32> PingPayload() {
  std::array<uint8_t, 32> data{};
  const char text[] = "Data Buffer";
  // sizeof text counts the terminating zero, so 12 bytes are copied; the rest stay zero from the
  // value-initialised array.
  for (size_t i = 0; i < sizeof text; ++i) data[i] = static_cast<uint8_t>(text[i]);
  return data;
}

std::wstring MacText(const std::string& base64) {
  std::vector<uint8_t> bytes;
  unsigned bits = 0, buffer = 0;
  // Each character appends six bits; whenever eight or more are pending, the top eight become a
  // byte and only the leftover bits are kept. For example "AAECAwQF" yields bytes 00 01 02 03 04
  // 05, shown as "00:01:02:03:04:05".
  for (char c : base64) {
    if (c == '=' || c == '\r' || c == '\n') continue;
    int v = Base64Value(c);
    // A character outside the alphabet, or a byte count other than six, returns the original text
    // unchanged.
    if (v < 0) return control::Utf8ToWide(base64);
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (bytes.size() != 6) return control::Utf8ToWide(base64);
  wchar_t text[32];
  std::swprintf(text, 32, L"%02X", bytes[0]);
  std::wstring mac = text;
  for (size_t i = 1; i < 6; ++i) {
    std::swprintf(text, 32, L":%02X", bytes[i]);
    mac += text;
  }
  return mac;
}

std::wstring LastSeenText(const std::string& unix_seconds) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(unix_seconds.c_str(), &end, 10);
  // A full parse leaves end on the terminating zero, so empty text and text such as "12a" both
  // give an empty result.
  if (unix_seconds.empty() || *end) return {};
  const std::time_t t = static_cast<std::time_t>(static_cast<uint32_t>(value));
  const std::tm* tm = std::localtime(&t);  // window thread only
  if (!tm) return {};
  // The tm is copied at once because localtime returns a shared buffer that the next call
  // overwrites.
  const std::tm local = *tm;
  wchar_t text[16];
  std::swprintf(text, 16, L"%02u:%02u:%02u", static_cast<unsigned>(local.tm_hour),
                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  return text;
}

std::vector<StatusRow> PeerRows(const control::StatusCache& status) {
  std::vector<StatusRow> rows;
  for (size_t i = 0; i < status.peers.size(); ++i) {
    const control::StatusPeer& p = status.peers[i];
    // Column 0 is the peer's 1-based position in the cache.
    rows.push_back({std::to_wstring(i + 1), MacText(p.mac), control::Utf8ToWide(p.community),
                    control::Utf8ToWide(p.remote), control::Utf8ToWide(p.lan), LastSeenText(p.last_seen),
                    L""});
  }
  return rows;
}

void StatusWindow::Refresh() {
  desktop_.RefreshMainText();
  const control::StatusCache status = desktop_.system().Status();
  // tap_address_ is kept as the source address of later LAN pings.
  tap_address_ = control::WideToUtf8(status.tap_address);
  rows_ = PeerRows(status);
}

void StatusWindow::Ping(const std::vector<size_t>& selected, bool lan) {
  for (size_t row : selected) {
    if (row >= rows_.size()) continue;
    // Column 4 holds the LAN IP and column 3 the WAN IP.
    const std::wstring& target = rows_[row][lan ? 4 : 3];
    if (target.empty()) continue;
    rows_[row][6].clear();
    // The WAN address may carry a port ("a.b.c.d:port").
    std::string address = control::WideToUtf8(target);
    if (size_t colon = address.find(':'); colon != std::string::npos) address.resize(colon);
    // LAN pings send from the TAP address and WAN pings pass an empty source; the cell then reads,
    // for example, "15ms" or "Failed".
    std::optional<unsigned> ms = desktop_.system().Ping(lan ? tap_address_ : std::string(), address);
    rows_[row][6] = ms ? std::to_wstring(*ms) + L"ms" : L"Failed";
  }
}

bool StatusWindow::Command(int id, const std::vector<size_t>& selected) {
  switch (id) {
    case status_menu::kRefresh:
      Refresh();
      return true;
    case status_menu::kLanPing:
      Ping(selected, true);
      return true;
    case status_menu::kWanPing:
      Ping(selected, false);
      return true;
    case status_menu::kAdapters:
      desktop_.system().OpenControlPanel(0);
      return true;
    case status_menu::kDevices:
      desktop_.system().OpenControlPanel(1);
      return true;
    default:
      return false;
  }
}

void Desktop::OpenStatusWindow() {
  // The peer-list event is signalled and the rows are filled before the window shows, so it opens
  // with data.
  system_.SignalPeerListEvent();
  StatusWindow window(*this);
  window.Refresh();
  views_.ShowStatusWindow(window);
}

}  // namespace cvpn::ui
