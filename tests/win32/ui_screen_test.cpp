// The Win32 screen under the desktop flows: the main dialogs toggled through the check box, the
// Status window's list and pings, the property dialog's groups and edits, the progress dialog
// and the one-shot timer. Each window is driven from the hook that runs once it shows. Needs a
// display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "control/dispatcher.h"
#include "control/run_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/scripted_desktop.h"
#include "ui/option_documents.h"
#include "ui/status_window.h"
#include "ui/win32/win32_resources.h"
#include "ui/win32/win32_views.h"
#include "xml/xml.h"

namespace cvpn::ui::win32 {
namespace {

using test::RecordingSystem;

std::wstring Cell(HWND list, int row, int column) {
  wchar_t text[256] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 256;
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return text;
}

int Rows(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

void Select(HWND list, std::initializer_list<int> rows) {
  for (int r : rows) ListView_SetItemState(list, r, LVIS_SELECTED, LVIS_SELECTED);
}

void DoubleClick(HWND dialog, int row) {
  HWND list = GetDlgItem(dialog, IDC_LIST);
  ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
  Select(list, {row});
  NMITEMACTIVATE note{};
  note.hdr = {list, IDC_LIST, static_cast<UINT>(NM_DBLCLK)};
  note.iItem = row;
  SendMessageW(dialog, WM_NOTIFY, IDC_LIST, reinterpret_cast<LPARAM>(&note));
}

class Win32ScreenTest : public ::testing::Test {
 protected:
  Win32ScreenTest() : desktop(views, system) {
    system.documents_dir = dir.file("Documents");
    system.desktop = &desktop;
  }
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display for the windows";
    ASSERT_TRUE(InitCommonControlsOnce());
    control::SetRunMode(0);
  }
  void TearDown() override {
    control::SetRunMode(0);
    control::PortableOffRequested = false;
  }
  cvpn::test::TempDir dir;
  Win32Views views;
  RecordingSystem system;
  Desktop desktop;
};

// "Advanced mode" ends the simple main dialog and the advanced one shows; its Close leaves the
// loop with the service running and nothing run.
TEST_F(Win32ScreenTest, CheckBoxTogglesBetweenTheMainDialogs) {
  system.reachable = true;
  std::vector<std::wstring> shown;
  views.on_task_dialog = [&](Win32TaskDialog& dialog) {
    shown.push_back(desktop.advanced ? L"advanced" : L"simple");
    HWND window = dialog.window();
    views.StartOneShotTimer(0, [window, &dialog, this] {
      if (!desktop.advanced)
        SendMessageW(window, TDM_CLICK_VERIFICATION, TRUE, FALSE);
      else
        dialog.ClickButton(kIdCancel);
    });
  };
  EXPECT_EQ(desktop.WindowLoop(), 0);
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"simple", L"advanced"}));
  EXPECT_TRUE(desktop.advanced);
  EXPECT_TRUE(system.lines.empty());
  EXPECT_GE(system.status_renders, 2);  // each main dialog filled its text when created
}

// A hidden portable process: its simple main dialog hides itself on the first timer ticks and
// closes itself, stopping the engines, once portableoff arrives.
TEST_F(Win32ScreenTest, HiddenMainDialogHidesAndClosesItselfAfterPortableOff) {
  control::SetRunMode(4);
  bool visible_after_ticks = true;
  views.on_task_dialog = [&](Win32TaskDialog& dialog) {
    HWND window = dialog.window();
    views.StartOneShotTimer(600, [window, &visible_after_ticks] {
      visible_after_ticks = IsWindowVisible(window);
      control::PortableOffRequested = true;
    });
  };
  EXPECT_EQ(desktop.WindowLoop(), 0);
  EXPECT_FALSE(visible_after_ticks);
  EXPECT_EQ(system.Commands(), (std::vector<std::wstring>{L"dhcp stop", L"client stop", L"server stop"}));
}

// Rows from the status cache; a LAN ping of two selected rows pings only the one that has a
// LAN address and shows its time; an empty list still has its seven columns.
TEST_F(Win32ScreenTest, StatusWindowListsPeersAndPingsTheSelectedOnes) {
  system.status.peers = {{"VirtualLan", "203.0.113.7:7654", "10.20.30.2", "AgAAAAAB", "0"},
                         {"VirtualLan", "203.0.113.8:7654", "", "AgAAAAAC", "0"}};
  system.ping = [](const std::string&, const std::string&) { return std::optional<unsigned>(7); };
  int rows = -1, columns = -1;
  std::wstring mac, community, pinged, untouched;
  views.on_status_window = [&](HWND window) {
    HWND list = GetDlgItem(window, IDC_LIST);
    rows = Rows(list);
    columns = static_cast<int>(SendMessageW(ListView_GetHeader(list), HDM_GETITEMCOUNT, 0, 0));
    mac = Cell(list, 0, 1);
    community = Cell(list, 1, 2);
    Select(list, {0, 1});
    SendMessageW(window, WM_COMMAND, status_menu::kLanPing, 0);
    pinged = Cell(list, 0, 6);
    untouched = Cell(list, 1, 6);
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  };
  desktop.OpenStatusWindow();
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(columns, kStatusColumns);
  EXPECT_EQ(mac, L"02:00:00:00:00:01");
  EXPECT_EQ(community, L"VirtualLan");
  EXPECT_EQ(pinged, L"7ms");
  EXPECT_EQ(untouched, L"");
  ASSERT_EQ(system.pings.size(), 1u);
  EXPECT_EQ(system.pings[0].second, "10.20.30.2");
  EXPECT_EQ(system.peer_list_signals, 1);

  system.status.peers.clear();
  views.on_status_window = [&](HWND window) {
    HWND list = GetDlgItem(window, IDC_LIST);
    rows = Rows(list);
    columns = static_cast<int>(SendMessageW(ListView_GetHeader(list), HDM_GETITEMCOUNT, 0, 0));
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  };
  desktop.OpenStatusWindow();
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(columns, kStatusColumns);
}

// The visible rows of every section in document order (Wine's list view has no groups to
// read back); a choice and a typed text written back on OK; a hidden field untouched; Cancel
// puts everything back.
TEST_F(Win32ScreenTest, PropertyDialogShowsRowsEditsThemAndWritesBackOnOk) {
  const char* text =
      "<root><server n=\"Client options\"><name n=\"Name\" a=\"x\"/><mode n=\"Mode\" v=\"one,,two,\"/>"
      "<secret n=\"Secret\" a=\"keep\" ta=\"kept\" hidden=\"1\"/></server>"
      "<more n=\"More\" collapse=\"1\"><free n=\"Free\" v=\"???\"/></more></root>";
  for (int answer : {kIdOk, kIdCancel}) {
    XML3::XML doc;
    ASSERT_EQ(doc.Parse(text), XML3::XML_ERROR::OK);
    std::vector<std::vector<std::string>> menus;
    views.prompts.menu = [&](const std::vector<std::string>& items, int) -> std::optional<size_t> {
      menus.push_back(items);
      return items.size() - 1;  // "two", then "Other..."
    };
    views.prompts.input = [](const std::string& label, const std::string&,
                             bool) -> std::optional<std::string> {
      return label == "Name" ? "typed" : "free text";
    };
    int rows = -1;
    std::vector<std::wstring> labels;
    std::wstring first_value;
    views.on_property_dialog = [&](HWND window) {
      HWND list = GetDlgItem(window, IDC_LIST);
      rows = Rows(list);
      for (int row = 0; row < rows; ++row) labels.push_back(Cell(list, row, 0));
      for (int row = 0; row < rows; ++row) DoubleClick(window, row);
      first_value = Cell(list, 0, 1);
      PostMessageW(window, WM_COMMAND, answer, 0);
    };
    EXPECT_EQ(desktop.views().ShowPropertyDialog(doc), answer);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"Name", L"Mode", L"Free"}));
    EXPECT_EQ(first_value, L"typed");
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[0], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(menus[1], (std::vector<std::string>{"Other..."}));
    auto attr = [&](const char* section, const char* name, const char* attribute) {
      return Attr((*doc.GetRootElement())[section][name], attribute);
    };
    EXPECT_EQ(attr("server", "secret", "a"), "keep");
    EXPECT_EQ(attr("server", "secret", "ta"), "kept");
    if (answer == kIdOk) {
      EXPECT_EQ(attr("server", "name", "ta"), "typed");
      EXPECT_EQ(attr("server", "mode", "a"), "1");
      EXPECT_EQ(attr("server", "mode", "ta"), "two");
      EXPECT_EQ(attr("more", "free", "ta"), "free text");
    } else {
      EXPECT_EQ(attr("server", "name", "a"), "x");
      EXPECT_EQ(attr("server", "mode", "ta"), "");
    }
  }
}

// The input boxes, filled and answered by a timer once they show: the text typed comes back
// (multi-line text with plain line feeds, at most 1000 characters); Cancel gives none.
TEST_F(Win32ScreenTest, InputBoxesReturnWhatWasTypedUpToTheLimitAndNothingOnCancel) {
  struct Case {
    bool long_text;
    std::wstring typed;
    int answer;
    std::optional<std::string> expected;
  } cases[] = {
      {false, L"typed", IDOK, "typed"},
      {true, L"one\r\ntwo", IDOK, "one\ntwo"},
      {false, std::wstring(1200, L'x'), IDOK, std::string(1000, 'x')},
      {true, L"ignored", IDCANCEL, std::nullopt},
  };
  for (const Case& c : cases) {
    std::wstring label, shown_value;
    views.StartOneShotTimer(50, [&] {
      HWND box = GetActiveWindow();
      wchar_t text[64] = {};
      GetDlgItemTextW(box, IDC_INPUT_LABEL, text, 64);
      label = text;
      GetDlgItemTextW(box, IDC_INPUT_EDIT, text, 64);
      shown_value = text;
      SetDlgItemTextW(box, IDC_INPUT_EDIT, c.typed.c_str());
      SendMessageW(box, WM_COMMAND, c.answer, 0);
    });
    EXPECT_EQ(InputBox("Server Host", c.long_text ? "a\nb" : "old", c.long_text), c.expected);
    EXPECT_EQ(label, L"Server Host");
    EXPECT_EQ(shown_value, c.long_text ? L"a\r\nb" : L"old");
  }
}

// The progress dialog returns once its work is done; a one-shot timer fires inside a dialog's
// message loop.
TEST_F(Win32ScreenTest, ProgressDialogEndsWithItsWorkAndTimersFireInsideDialogs) {
  std::atomic<bool> worked{false};
  std::thread::id worker_thread;
  views.RunWithProgress(L"Stopping client...", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    worker_thread = std::this_thread::get_id();
    worked = true;
  });
  EXPECT_TRUE(worked);
  EXPECT_NE(worker_thread, std::this_thread::get_id());

  bool fired = false;
  views.StartOneShotTimer(50, [&] { fired = true; });
  TaskDialogConfig config;
  config.callback_timer = true;
  TaskDialogEvents events;
  events.timer = [&](TaskDialogControl& control) {
    if (fired) control.ClickButton(kIdOk);
  };
  EXPECT_EQ(views.ShowTaskDialog(config, events).button, kIdOk);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace cvpn::ui::win32
