// The task dialog on the system's TaskDialogIndirect, driven from its own callbacks: the timer
// clicks buttons (the hidden one too), sets progress and hides the window, the check box ends
// a dialog the way the main dialogs' "Advanced mode" does, and a button opens a second dialog
// owned by the first. Needs a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui/win32/win32_task_dialog.h"
#include "ui/win32/win32_update_progress.h"

namespace cvpn::ui::win32 {
namespace {

bool HaveDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

// The dialog's progress bar control, where the system builds it from child windows (Wine).
HWND FindProgressBar(HWND dialog) {
  HWND found = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        if (std::wstring(name) != PROGRESS_CLASSW) return TRUE;
        *reinterpret_cast<HWND*>(out) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Polls until done holds, at most 10 s.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class Win32TaskDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no display: TaskDialogIndirect shows nothing";
    ASSERT_TRUE(InitCommonControlsOnce());
  }
};

TEST_F(Win32TaskDialogTest, TimerDrivesProgressHidingAndTheHiddenButton) {
  TaskDialogConfig config;
  config.main_instruction = L"Corvane VPN";
  config.content = L"first";
  config.footer = L"foot";
  config.buttons = {{101, L"One"}, {102, L"Two"}, {kIdHidden, L"", true}};
  config.verification_text = L"Advanced mode";
  config.verification_checked = true;
  config.callback_timer = true;
  config.progress = ProgressKind::Marquee;
  config.main_icon = TaskIcon::Application;
  config.footer_icon = TaskIcon::Warning;

  TaskDialogEvents events;
  std::vector<int> clicked;
  int created = 0, destroyed = 0, ticks = 0;
  long progress_read = -1;
  bool marquee_after = true, visible_before = false, visible_after = true;
  Win32TaskDialog* self = nullptr;
  events.created = [&](TaskDialogControl&) { ++created; };
  events.destroyed = [&] { ++destroyed; };
  events.button_clicked = [&](TaskDialogControl&, int id) {
    clicked.push_back(id);
    return id == 102;  // 102 keeps the dialog open
  };
  events.timer = [&](TaskDialogControl& control) {
    switch (++ticks) {
      case 1:
        control.SetContent(L"second");
        control.SetFooter(L"foot 2");
        control.SetProgress(40);  // leaves the marquee for the bar
        if (HWND bar = FindProgressBar(self->window())) {
          progress_read = static_cast<long>(SendMessageW(bar, PBM_GETPOS, 0, 0));
          marquee_after = GetWindowLongW(bar, GWL_STYLE) & PBS_MARQUEE;
        }
        break;
      case 2:
        control.ClickButton(102);
        visible_before = control.IsVisible();
        control.Hide();
        visible_after = control.IsVisible();
        break;
      case 3:  // a hidden dialog still ticks
        control.ClickButton(kIdHidden);
        break;
      default:
        break;
    }
  };
  Win32TaskDialog dialog(config, events);
  self = &dialog;
  auto result = dialog.Run(nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->button, kIdHidden);
  EXPECT_TRUE(result->verification_checked);
  EXPECT_EQ(clicked, (std::vector<int>{102, kIdHidden}));
  EXPECT_EQ(ticks, 3);  // no tick after the end
  EXPECT_EQ(created, 1);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(visible_before);
  EXPECT_FALSE(visible_after);
  if (progress_read != -1) {
    EXPECT_EQ(progress_read, 40);
    EXPECT_FALSE(marquee_after);
  }
}

// Which id a dialog ends with when the timer clicks one: command, common, hidden (closed
// through a button the dialog has, even when it has only the OK it adds itself).
TEST_F(Win32TaskDialogTest, ClickedIdIsTheResultWhateverButtonsTheDialogHas) {
  struct Case {
    std::vector<TaskButton> buttons;
    unsigned common;
    int click;
  } cases[] = {
      {{{101, L"One"}, {102, L"Two"}}, 0, 102},   {{}, kButtonYes | kButtonNo, kIdNo},
      {{}, kButtonOk | kButtonCancel, kIdHidden}, {{}, 0, kIdHidden},
      {{{kIdCancel, L"Close"}}, 0, kIdCancel},
  };
  for (const Case& c : cases) {
    TaskDialogConfig config;
    config.buttons = c.buttons;
    config.common_buttons = c.common;
    config.callback_timer = true;
    TaskDialogEvents events;
    int seen = 0;
    events.button_clicked = [&](TaskDialogControl&, int id) {
      seen = id;
      return false;
    };
    events.timer = [&](TaskDialogControl& control) { control.ClickButton(c.click); };
    Win32TaskDialog dialog(config, events);
    auto result = dialog.Run(nullptr);
    ASSERT_TRUE(result.has_value()) << c.click;
    EXPECT_EQ(result->button, c.click);
    EXPECT_EQ(seen, c.click);
    EXPECT_FALSE(result->verification_checked);
  }
}

// The "Advanced mode" toggle: the check box's event clicks the hidden button, which ends the
// dialog with the new state.
TEST_F(Win32TaskDialogTest, CheckBoxEventEndsTheDialogThroughTheHiddenButton) {
  TaskDialogConfig config;
  config.buttons = {{101, L"Server mode"}, {kIdCancel, L"Close"}};
  config.verification_text = L"Advanced mode";
  config.callback_timer = true;
  TaskDialogEvents events;
  bool seen_checked = false;
  events.timer = [&](TaskDialogControl& control) {
    SendMessageW(static_cast<Win32TaskDialog&>(control).window(), TDM_CLICK_VERIFICATION, TRUE, FALSE);
  };
  events.verification_clicked = [&](TaskDialogControl& control, bool checked) {
    seen_checked = checked;
    control.ClickButton(kIdHidden);
  };
  Win32TaskDialog dialog(config, events);
  auto result = dialog.Run(nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->button, kIdHidden);
  EXPECT_TRUE(seen_checked);
  EXPECT_TRUE(result->verification_checked);
}

// A button that asks a question: the question is owned by the dialog, ends on its own, and the
// first dialog goes on and ends later.
TEST_F(Win32TaskDialogTest, ButtonOpensASecondDialogOwnedByTheFirst) {
  TaskDialogConfig outer_config;
  outer_config.buttons = {{105, L"Service"}, {kIdCancel, L"Close"}};
  outer_config.callback_timer = true;
  TaskDialogEvents outer_events;
  HWND outer_window = nullptr, inner_owner = nullptr;
  int inner_answer = 0, outer_ticks = 0;
  outer_events.button_clicked = [&](TaskDialogControl& control, int id) {
    if (id != 105) return false;
    outer_window = static_cast<Win32TaskDialog&>(control).window();
    TaskDialogConfig inner_config;
    inner_config.main_instruction = L"Uninstall the service and exit CVPN?";
    inner_config.common_buttons = kButtonYes | kButtonNo;
    inner_config.default_button = kIdNo;
    inner_config.callback_timer = true;
    TaskDialogEvents inner_events;
    inner_events.timer = [&](TaskDialogControl& inner) {
      inner_owner = GetWindow(static_cast<Win32TaskDialog&>(inner).window(), GW_OWNER);
      inner.ClickButton(kIdNo);
    };
    Win32TaskDialog inner(inner_config, inner_events);
    inner_answer = inner.Run(ActiveWindow()).value_or(TaskDialogResult{}).button;
    return true;  // No: the dialog stays
  };
  outer_events.timer = [&](TaskDialogControl& control) {
    if (++outer_ticks == 1)
      control.ClickButton(105);
    else
      control.ClickButton(kIdCancel);
  };
  Win32TaskDialog outer(outer_config, outer_events);
  auto result = outer.Run(nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(inner_answer, kIdNo);
  EXPECT_EQ(inner_owner, outer_window);
  EXPECT_NE(outer_window, nullptr);
  EXPECT_EQ(result->button, kIdCancel);
  EXPECT_EQ(outer_ticks, 2);
}

// The updater's progress dialog, fed from another thread: the percent reaches the bar, Cancel
// is reported while the dialog stays, and Close ends it.
TEST_F(Win32TaskDialogTest, UpdateProgressShowsThePercentAndReportsCancelUntilClosed) {
  TaskDialogProgress view;
  view.Open("Update Process", "Updating Corvane VPN", "Downloading updates...", true);
  std::thread([&] {
    view.SetProgress(50);
    view.SetText("Downloading updates... 50%");
  }).join();
  ASSERT_TRUE(WaitFor([&] { return view.window() != nullptr; }));
  HWND bar = FindProgressBar(view.window());
  if (bar) EXPECT_TRUE(WaitFor([&] { return SendMessageW(bar, PBM_GETPOS, 0, 0) == 50; }));
  EXPECT_FALSE(view.Cancelled());
  PostMessageW(view.window(), TDM_CLICK_BUTTON, kIdCancel, 0);
  EXPECT_TRUE(WaitFor([&] { return view.Cancelled(); }));
  EXPECT_NE(view.window(), nullptr);  // shown until the update has stopped
  view.Close();
  EXPECT_EQ(view.window(), nullptr);
}

}  // namespace
}  // namespace cvpn::ui::win32
