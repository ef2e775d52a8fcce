/*
 * Tests the Qt widgets on their own. QtTaskDialog renders a TaskDialogConfig and reports its
 * events. QtViews answers messages and runs work behind a progress dialog, QtPropertyDialog edits
 * an option document through scripted prompts, and the statusclip command fills the clipboard.
 * Each Run takes a callback that acts on the open dialog. Steps that must happen while the
 * dialog's event loop is running are deferred with QTimer::singleShot, so they fire from inside
 * Run.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

#include "control/dispatcher.h"
#include "tests/ui/desktop_fixture.h"
#include "ui/option_documents.h"
#include "ui/qt/qt_desktop.h"
#include "ui/qt/qt_property_dialog.h"
#include "ui/qt/qt_task_dialog.h"
#include "ui/qt/qt_views.h"

namespace cvpn::ui::qt {
namespace {

// Fills every config field so a single dialog exercises them all. The kIdHidden button has empty
// text and its third field set; the test below finds no widget for it, yet it can still be clicked
// through ClickButton.
TaskDialogConfig FullConfig() {
  TaskDialogConfig config;
  config.main_instruction = L"Corvane VPN";
  config.content = L"Line one\r\nSee <a href=\"status\">the peers</a> & more";
  config.main_icon = TaskIcon::Shield;
  config.buttons = {{101, L"First"}, {102, L"Second"}, {kIdHidden, L"", true}};
  config.common_buttons = kButtonOk | kButtonCancel;
  config.default_button = 102;
  config.verification_text = L"Advanced mode";
  config.footer = L"Footer text";
  config.footer_icon = TaskIcon::Warning;
  config.links = true;
  config.callback_timer = true;
  config.progress = ProgressKind::Marquee;
  return config;
}

// The 101 handler returns true, so the dialog stays open. After 500 ms the verification click logs
// "checked" and clicks the hidden button, which ends Run with that id, and then "destroyed" is
// logged. The callback timer ticks during the wait.
TEST(QtTaskDialog, ShowsEveryPartAndReportsEventsByButtonId) {
  TaskDialogEvents events;
  std::vector<std::string> seen;
  int ticks = 0;
  events.created = [&](TaskDialogControl&) { seen.push_back("created"); };
  events.button_clicked = [&](TaskDialogControl&, int id) {
    seen.push_back("button " + std::to_string(id));
    return id == 101;  // 101 keeps the dialog open
  };
  events.link_clicked = [&](TaskDialogControl&, const std::wstring& target) {
    seen.push_back("link " + control::WideToUtf8(target));
  };
  events.verification_clicked = [&](TaskDialogControl& d, bool checked) {
    seen.push_back(checked ? "checked" : "unchecked");
    d.ClickButton(kIdHidden);
  };
  events.timer = [&](TaskDialogControl&) { ++ticks; };
  events.destroyed = [&] { seen.push_back("destroyed"); };
  QtTaskDialog dialog(FullConfig(), events);
  TaskDialogResult result = dialog.Run([&](QtTaskDialog& d) {
    EXPECT_EQ(d.Button(101)->text(), "First");
    EXPECT_EQ(d.Button(kIdHidden), nullptr);
    ASSERT_NE(d.Button(kIdOk), nullptr);
    ASSERT_NE(d.Button(kIdCancel), nullptr);
    EXPECT_EQ(d.Button(kIdYes), nullptr);
    // The text is HTML-escaped ("&" becomes "&amp;") while the link markup is kept, and "\r\n"
    // becomes "<br>".
    EXPECT_TRUE(d.ContentLabel()->text().contains("<a href=\"status\">the peers</a> &amp; more"));
    EXPECT_TRUE(d.ContentLabel()->text().contains("Line one<br>"));
    d.Button(101)->click();
    emit d.ContentLabel()->linkActivated("status");
    d.SetContent(L"new content");
    EXPECT_EQ(d.ContentLabel()->text(), "new content");
    QTimer::singleShot(500, &d, [&d] { d.Verification()->click(); });
  });
  EXPECT_EQ(result.button, kIdHidden);
  EXPECT_TRUE(result.verification_checked);
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"created", "button 101", "link status", "checked", "button 999",
                                            "destroyed"}));
}

// Hide does not end Run. reject, which Escape triggers, returns kIdCancel even though the dialog
// has no Cancel button.
TEST(QtTaskDialog, EscapeActsAsCancelAndHidingKeepsTheDialogRunning) {
  TaskDialogConfig config;
  config.buttons = {{101, L"Only"}};
  TaskDialogEvents events;
  QtTaskDialog dialog(config, events);
  TaskDialogResult result = dialog.Run([](QtTaskDialog& d) {
    d.Hide();
    EXPECT_FALSE(d.IsVisible());
    QTimer::singleShot(100, &d, [&d] { d.reject(); });
  });
  EXPECT_EQ(result.button, kIdCancel);
}

// A Yes/No message with kMbDefButton2 shows as a task dialog with No as the default.
// Abort/Retry/Ignore goes to a plain QMessageBox instead. Both report the pressed button as a kId
// value.
TEST(QtViews, MessagesAnswerByIdInTaskDialogsAndPlainBoxes) {
  QtViews views;
  views.on_task_dialog = [](QtTaskDialog& d) {
    EXPECT_EQ(d.windowTitle(), "Corvane VPN");
    ASSERT_NE(d.Button(kIdNo), nullptr);
    EXPECT_TRUE(static_cast<QPushButton*>(d.Button(kIdNo))->isDefault());
    d.Button(kIdNo)->click();
  };
  EXPECT_EQ(ShowMessage(views, L"Stop the server?", L"", kMbYesNo | kMbDefButton2), kIdNo);
  views.on_message_box = [](QMessageBox& box) { box.button(QMessageBox::Ignore)->click(); };
  EXPECT_EQ(ShowMessage(views, L"Disk full", L"", kMbAbortRetryIgnore), kIdIgnore);
}

// The work runs on a thread other than the caller's while the dialog shows the given text. worker
// is read right after the call, which requires RunWithProgress to return only once the work has
// finished.
TEST(QtViews, ProgressDialogShowsTheTextWhileWorkRunsOnAnotherThread) {
  QtViews views;
  QString shown;
  views.on_progress = [&](QDialog& dialog) { shown = dialog.findChild<QLabel*>()->text(); };
  std::thread::id worker;
  views.RunWithProgress(L"Starting driver...", [&] {
    worker = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_EQ(shown, "Starting driver...");
  EXPECT_NE(worker, std::this_thread::get_id());
}

constexpr char kForm[] =
    "<root><s n=\"Options\">"
    "<pick n=\"Pick\" v=\"one,,two,???\"/>"
    "<text n=\"Text\" a=\"abc\" c=\"a comment\"/>"
    "<list n=\"List\" a=\"x,y\" multi=\"1\"/>"
    "<file n=\"File\" a=\"/tmp\" filepick=\"1\" save=\"xml\"/>"
    "<secret n=\"Secret\" a=\"kept\" ta=\"kept too\" hidden=\"1\"/>"
    "</s><c n=\"Closed\" collapse=\"1\"><f n=\"Inside\" a=\"1\"/></c></root>";

// Each prompt logs its question and pops the next queued answer from the front, so a test must
// queue at least as many answers as it triggers prompts. The menu log joins the items with "|" and
// appends the checked index. file always returns "/tmp/out.xml" and folder always cancels.
struct ScriptedPrompts {
  std::deque<std::optional<size_t>> menus;
  std::deque<std::optional<std::string>> inputs;
  std::vector<std::string> asked;
  PropertyPrompts Make() {
    PropertyPrompts p;
    p.menu = [this](const std::vector<std::string>& items, int checked) {
      std::string all;
      for (const auto& i : items) all += i + "|";
      asked.push_back("menu " + all + std::to_string(checked));
      auto pick = menus.front();
      menus.pop_front();
      return pick;
    };
    p.input = [this](const std::string& label, const std::string& value, bool) {
      asked.push_back("input " + label + "=" + value);
      auto text = inputs.front();
      inputs.pop_front();
      return text;
    };
    p.file = [this](const std::string& value, const std::string& ext) -> std::optional<std::string> {
      asked.push_back("file " + value + " " + ext);
      return "/tmp/out.xml";
    };
    p.folder = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return p;
  }
};

// Trace of the answers: on Pick, menu 2 picks Other... and the input "typed" is written. On Pick
// again, menu 1 picks "two". On Text, the empty input cancels the edit. On List, menu 0 removes
// "x", then menu 1 leads to the input "z", which is appended. On File, the file prompt returns
// /tmp/out.xml.
TEST(QtPropertyDialog, EditsEachKindAndOkWritesTheDocument) {
  XML3::XML doc;
  ASSERT_EQ(doc.Parse(kForm), XML3::XML_ERROR::OK);
  ScriptedPrompts prompts;
  prompts.menus = {2, 1, 0, 1};
  prompts.inputs = {"typed", std::nullopt, "z"};
  QtPropertyDialog dialog(doc, prompts.Make());
  int answer = dialog.Run([&](QtPropertyDialog& d) {
    QTreeWidget* tree = d.tree();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
    EXPECT_FALSE(tree->topLevelItem(1)->isExpanded());
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 4);  // the hidden field is not listed
    EXPECT_EQ(d.Item("Secret"), nullptr);
    QTreeWidgetItem* pick = d.Item("Pick");
    EXPECT_TRUE(pick->font(0).bold());
    EXPECT_EQ(d.Item("Text")->foreground(2).color(), QColor(130, 130, 130));
    EXPECT_EQ(pick->text(1), "one");
    d.Edit(pick);  // "Other..." then typed text
    EXPECT_EQ(pick->text(1), "typed");
    d.Edit(pick);  // the second choice
    EXPECT_EQ(pick->text(1), "two");
    d.Edit(d.Item("Text"));  // input box cancelled: unchanged
    EXPECT_EQ(d.Item("Text")->text(1), "abc");
    d.Edit(d.Item("List"));  // delete "x"
    d.Edit(d.Item("List"));  // add "z"
    EXPECT_EQ(d.Item("List")->text(1), "y,z");
    d.Edit(d.Item("File"));
    d.Press(kIdOk);
  });
  // Ok writes every listed field. Text gains "ta" equal to its "a", and Secret is never touched.
  EXPECT_EQ(answer, kIdOk);
  EXPECT_EQ(prompts.asked[0], "menu one|two|Other...|0");
  EXPECT_EQ(prompts.asked[1], "input Pick=one");
  EXPECT_EQ(prompts.asked[2], "menu one|two|Other...|-1");  // "a" holds the typed text now
  EXPECT_EQ(prompts.asked.back(), "file /tmp xml");
  auto& s = (*doc.GetRootElement())["s"];
  EXPECT_EQ(Attr(s["pick"], "a"), "1");
  EXPECT_EQ(Attr(s["pick"], "ta"), "two");
  EXPECT_EQ(Attr(s["text"], "ta"), "abc");
  EXPECT_EQ(Attr(s["list"], "a"), "y,z");
  EXPECT_EQ(Attr(s["file"], "ta"), "/tmp/out.xml");
  EXPECT_EQ(Attr(s["secret"], "a"), "kept");
  EXPECT_EQ(Attr(s["secret"], "ta"), "kept too");
}

// Cancel restores the document to its serialized form from before the dialog, even after an edit.
TEST(QtPropertyDialog, CancelLeavesTheDocumentAsItWas) {
  XML3::XML doc;
  ASSERT_EQ(doc.Parse(kForm), XML3::XML_ERROR::OK);
  const std::string before = doc.Serialize();
  ScriptedPrompts prompts;
  prompts.menus = {1};
  QtPropertyDialog dialog(doc, prompts.Make());
  EXPECT_EQ(dialog.Run([](QtPropertyDialog& d) {
    d.Edit(d.Item("Pick"));
    d.Press(kIdCancel);
  }),
            kIdCancel);
  EXPECT_EQ(doc.Serialize(), before);
}

}  // namespace
}  // namespace cvpn::ui::qt

namespace cvpn::ui::qt {
namespace {

// The statusclip command runs on another thread while the clipboard is connected. processEvents
// then handles pending events on this thread so the clipboard write can land before it is compared
// with the reply.
TEST(QtDesktopProcess, StatusclipRunHerePutsTheReplyOnTheClipboard) {
  QGuiApplication::clipboard()->clear();
  ConnectClipboard(true);
  std::string reply;
  std::thread([&] { reply = control::ExecuteCommand("\n<statusclip>\n</statusclip>\n"); }).join();
  ConnectClipboard(false);
  QCoreApplication::processEvents();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), reply);
}

}  // namespace
}  // namespace cvpn::ui::qt
