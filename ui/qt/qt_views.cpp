/*
 * Implements the Views interface on Qt Widgets. Each window is parented to the active window,
 * shown modally and blocks the caller until it ends. The message box, Status window and progress
 * dialog hand themselves to their test hook from a zero-delay timer that fires inside their event
 * loop. ShowMessageBox turns flag bits into QMessageBox buttons, icon and default button, and it
 * turns the pressed button back into an answer id. RunWithProgress runs work on a worker thread
 * while a marquee dialog keeps the window thread serving events.
 */
#include "ui/qt/qt_views.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "ui/qt/qt_property_dialog.h"
#include "ui/qt/qt_status_window.h"
#include "ui/qt/qt_task_dialog.h"

// The icons are compiled into this static library; its resources are registered on first use.
static void InitIconResources() { Q_INIT_RESOURCE(icons); }

namespace cvpn::ui::qt {
namespace {

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

// The progress dialog cannot be closed by the user: it ends when the work is done.
class ProgressDialog final : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  // Escape calls reject, which does nothing here, so only accept ends the dialog.
  void reject() override {}
};

}  // namespace

QIcon AppIcon() {
  // Built on first call as a function-local static: the resources are registered before any file
  // loads, and every PNG size is added so Qt can pick the nearest one for each use.
  static const QIcon icon = [] {
    InitIconResources();
    QIcon i;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
      i.addFile(QString(":/cvpn/cvpn-%1.png").arg(size), QSize(size, size));
    return i;
  }();
  return icon;
}

TaskDialogResult QtViews::ShowTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events) {
  // The dialog lives on this stack frame; Run blocks until a button ends it.
  QtTaskDialog dialog(config, events, QApplication::activeWindow());
  return dialog.Run(on_task_dialog);
}

int QtViews::ShowMessageBox(const std::wstring& text, const std::wstring& title, unsigned flags) {
  struct Kind {
    unsigned type;
    std::vector<std::pair<QMessageBox::StandardButton, int>> buttons;
  };
  // Each message-box type with its buttons in the order the default-button bits index.
  static const Kind kinds[] = {
      {kMbOk, {{QMessageBox::Ok, kIdOk}}},
      {kMbOkCancel, {{QMessageBox::Ok, kIdOk}, {QMessageBox::Cancel, kIdCancel}}},
      {kMbAbortRetryIgnore,
       {{QMessageBox::Abort, kIdAbort}, {QMessageBox::Retry, kIdRetry}, {QMessageBox::Ignore, kIdIgnore}}},
      {kMbYesNoCancel,
       {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}, {QMessageBox::Cancel, kIdCancel}}},
      {kMbYesNo, {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}}},
      {kMbRetryCancel, {{QMessageBox::Retry, kIdRetry}, {QMessageBox::Cancel, kIdCancel}}},
      {kMbCancelTryContinue,
       {{QMessageBox::Cancel, kIdCancel}, {QMessageBox::Retry, 10}, {QMessageBox::Ignore, 11}}},
  };
  // An unknown type falls back to the first entry, a plain OK box.
  const Kind* kind = &kinds[0];
  for (const Kind& k : kinds)
    if (k.type == (flags & kMbTypeMask)) kind = &k;
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(Q(title));
  box.setWindowIcon(AppIcon());
  box.setText(Q(text));
  const unsigned icon = flags & kMbIconMask;
  // Any nonzero icon value other than error, warning or question, unknown ones included, shows the
  // information icon; zero shows none.
  box.setIcon(icon == kMbIconError      ? QMessageBox::Critical
              : icon == kMbIconWarning  ? QMessageBox::Warning
              : icon == kMbIconQuestion ? QMessageBox::Question
              : icon                    ? QMessageBox::Information
                                        : QMessageBox::NoIcon);
  QMessageBox::StandardButtons buttons;
  for (const auto& [button, id] : kind->buttons) buttons |= button;
  box.setStandardButtons(buttons);
  // Bits 8 to 11 index the kind's buttons: kMbYesNoCancel | kMbDefButton3 gives 2, so Cancel is
  // the default; an index past the end picks the first button.
  const size_t def = (flags & kMbDefButtonMask) >> 8;
  box.setDefaultButton(kind->buttons[def < kind->buttons.size() ? def : 0].first);
  // The box is the timer's context, so the hook runs inside exec while the box still exists.
  if (on_message_box) QTimer::singleShot(0, &box, [this, &box] { on_message_box(box); });
  const int answer = box.exec();
  // exec returns the pressed standard button's value; anything not in the kind's list maps to
  // kIdCancel.
  for (const auto& [button, id] : kind->buttons)
    if (button == answer) return id;
  return kIdCancel;
}

int QtViews::ShowPropertyDialog(XML3::XML& document) {
  QtPropertyDialog dialog(document, prompts, QApplication::activeWindow());
  return dialog.Run(on_property_dialog);
}

void QtViews::ShowStatusWindow(StatusWindow& window) {
  QtStatusWindow dialog(window, QApplication::activeWindow());
  if (on_status_window) QTimer::singleShot(0, &dialog, [this, &dialog] { on_status_window(dialog); });
  dialog.exec();
}

std::optional<size_t> QtViews::PopupMenu(const std::vector<std::wstring>& items) {
  // A set menu_chooser replaces the menu entirely. Otherwise each action stores its item's index,
  // and dismissing the menu gives nullopt.
  if (menu_chooser) return menu_chooser(items);
  QMenu menu;
  for (size_t i = 0; i < items.size(); ++i) menu.addAction(Q(items[i]))->setData(static_cast<qulonglong>(i));
  QAction* chosen = menu.exec(QCursor::pos());
  if (!chosen) return std::nullopt;
  return static_cast<size_t>(chosen->data().toULongLong());
}

void QtViews::RunWithProgress(const std::wstring& text, const std::function<void()>& work) {
  ProgressDialog dialog(QApplication::activeWindow());
  dialog.setWindowTitle("Corvane VPN");
  dialog.setWindowIcon(AppIcon());
  dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Q(text)));
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // marquee
  bar->setTextVisible(false);
  bar->setMinimumWidth(320);
  layout->addWidget(bar);
  // done is written by the worker thread and read on the window thread, hence atomic.
  std::atomic<bool> done{false};
  // The work runs on its own thread; its end is posted to the window thread, which closes the
  // dialog. The thread is joined, so nothing it touches outlives this call.
  std::thread worker([&] {
    work();
    // done is set before accept is posted, so when that accept ends exec the loop condition
    // already sees the work finished; if exec returns earlier, the loop enters it again.
    done = true;
    QMetaObject::invokeMethod(
        &dialog, [&dialog] { dialog.accept(); }, Qt::QueuedConnection);
  });
  if (on_progress) QTimer::singleShot(0, &dialog, [this, &dialog] { on_progress(dialog); });
  while (!done) dialog.exec();
  // The join waits for the worker to return after it has posted accept.
  worker.join();
}

void QtViews::StartOneShotTimer(int ms, std::function<void()> fire) {
  // qApp is the timer's context, so fire runs on the window thread after ms milliseconds.
  QTimer::singleShot(ms, qApp, std::move(fire));
}

}  // namespace cvpn::ui::qt
