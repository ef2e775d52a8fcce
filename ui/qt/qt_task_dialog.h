// The task dialog on Qt Widgets: icon and main instruction, content with links, command link
// buttons, common buttons, a verification check box, a progress or marquee bar and a footer.
#pragma once

#include <QDialog>
#include <QEventLoop>
#include <map>

#include "ui/task_dialog.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QProgressBar;
class QTimer;

namespace cvpn::ui::qt {

class QtTaskDialog final : public QDialog, public TaskDialogControl {
 public:
  QtTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events, QWidget* parent = nullptr);

  // Shows the dialog modally until a button ends it; shown runs once it is on screen.
  TaskDialogResult Run(const std::function<void(QtTaskDialog&)>& shown);

  void ClickButton(int id) override;
  void SetContent(const std::wstring& content) override;
  void SetFooter(const std::wstring& footer) override;
  void SetProgress(int percent) override;
  void SetMarquee(bool on) override;
  void Hide() override;
  bool IsVisible() const override;

  // The widget of a shown button (command or common), null for hidden or unknown ids.
  QAbstractButton* Button(int id) const;
  QCheckBox* Verification() const { return verification_; }
  QLabel* ContentLabel() const { return content_; }

  void reject() override;  // Escape and the window's close box act as Cancel

 private:
  void Press(int id);

  const TaskDialogConfig config_;
  TaskDialogEvents& events_;
  std::map<int, QAbstractButton*> buttons_;
  QLabel* content_ = nullptr;
  QLabel* footer_ = nullptr;
  QCheckBox* verification_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QEventLoop loop_;
  bool ended_ = false;
  bool hidden_ = false;
  TaskDialogResult result_;
};

// Content text as rich text: links kept, everything else escaped, line ends as breaks.
QString ContentHtml(const std::wstring& content, bool links);
QIcon TaskIconImage(TaskIcon icon);

}  // namespace cvpn::ui::qt
