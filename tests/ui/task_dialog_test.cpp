/*
 * Checks how message-box style calls become task dialogs: the flag word picks the common buttons,
 * the default answer and the icon, and the text is split at its first line break into a main
 * instruction and content. It also checks that ShowMessage returns the scripted answer, and that
 * kinds it does not map go to the plain box. Finally it checks that ParseLinks cuts anchor markup
 * into alternating text and link runs.
 */
#include "ui/task_dialog.h"

#include <gtest/gtest.h>

#include "tests/ui/scripted_desktop.h"

namespace cvpn::ui {
namespace {

// Each case pairs one flag word with what the config must hold. A warning icon is expected to show
// as Error and a question icon as Information. With no default-button flag, the first button is
// the default.
TEST(ShowMessage, MapsMessageFlagsToTaskDialogButtonsIconsAndDefaults) {
  struct Case {
    unsigned flags;
    unsigned buttons;
    int default_button;
    TaskIcon icon;
  } cases[] = {
      {kMbOk, kButtonOk, kIdOk, TaskIcon::Information},
      {kMbOkCancel | kMbDefButton2 | kMbIconError, kButtonOk | kButtonCancel, kIdCancel, TaskIcon::Error},
      {kMbYesNo | kMbDefButton2 | kMbIconInformation, kButtonYes | kButtonNo, kIdNo, TaskIcon::Information},
      {kMbYesNo | kMbIconWarning, kButtonYes | kButtonNo, kIdYes, TaskIcon::Error},
      {kMbYesNoCancel | kMbDefButton3 | kMbIconQuestion, kButtonYes | kButtonNo | kButtonCancel, kIdCancel,
       TaskIcon::Information},
      {kMbRetryCancel, kButtonRetry | kButtonCancel, kIdRetry, TaskIcon::Information},
  };
  for (const Case& c : cases) {
    TaskDialogConfig config;
    // The text's first line, ended by \r\n, becomes the instruction, and the rest keeps its own
    // \n. An empty title is replaced by a fixed default title.
    ASSERT_TRUE(MessageDialogConfig(L"Head\r\nBody\nmore", L"", c.flags, config)) << c.flags;
    EXPECT_EQ(config.common_buttons, c.buttons) << c.flags;
    EXPECT_EQ(config.default_button, c.default_button) << c.flags;
    EXPECT_EQ(config.main_icon, c.icon) << c.flags;
    EXPECT_EQ(config.title, L"Corvane VPN");
    EXPECT_EQ(config.main_instruction, L"Head");
    EXPECT_EQ(config.content, L"Body\nmore");
  }
}

TEST(ShowMessage, ReturnsTheAnswerIdAndFallsBackToThePlainBoxForOtherKinds) {
  test::ScriptedViews views;
  views.dialogs.push_back({test::Click(kIdNo)});
  // A one-line text fills only the instruction, and a given title is kept as it is.
  EXPECT_EQ(ShowMessage(views, L"One line only", L"Own title", kMbYesNo), kIdNo);
  EXPECT_EQ(views.shown[0].title, L"Own title");
  EXPECT_EQ(views.shown[0].main_instruction, L"One line only");
  EXPECT_TRUE(views.shown[0].content.empty());

  views.message_boxes.push_back(kIdIgnore);
  // Abort/retry/ignore is not mapped, so the plain box gets the whole text unsplit and nothing is
  // added to shown.
  EXPECT_EQ(ShowMessage(views, L"Disk\nfull", L"", kMbAbortRetryIgnore), kIdIgnore);
  EXPECT_EQ(views.shown.size(), 1u);
  EXPECT_EQ(views.box_texts, std::vector<std::wstring>{L"Disk\nfull"});
}

TEST(ParseLinks, SplitsContentIntoTextAndLinks) {
  auto runs = ParseLinks(L"See <a href=\"status\">peers</a> or <a href=\"https://x\">site</a>.");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[1].text, L"peers");
  EXPECT_EQ(runs[1].href, L"status");
  EXPECT_EQ(runs[3].href, L"https://x");
  EXPECT_EQ(runs[4].text, L".");
  // An anchor that is never closed yields one plain run, not a link.
  auto broken = ParseLinks(L"a <a href=\"x\">never closed");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].href.empty());
}

}  // namespace
}  // namespace cvpn::ui
