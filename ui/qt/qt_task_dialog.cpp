/*
 * Builds and runs a task dialog on Qt Widgets from a TaskDialogConfig. The constructor lays out
 * the head, the optional progress bar, the command buttons, the check box beside the common
 * buttons and the footer, and it records each shown button under its answer id. Run shows the
 * window and fires created and the shown hook from a zero-delay timer. It then spins a private
 * QEventLoop rather than QDialog::exec. Every way to end the dialog (a click, ClickButton, Escape,
 * the close box) goes through Press, which asks button_clicked first and quits the loop once. The
 * Set* methods let handlers change content, footer and progress while the loop runs.
 */
#include "ui/qt/qt_task_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCommandLinkButton>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/qt/qt_views.h"

namespace cvpn::ui::qt {
namespace {

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

// Ties one CommonButton flag to the Qt standard button drawn for it and to the answer id its click
// reports; the constructor walks the table in this order and adds a button for each flag set in
// config.common_buttons.
struct CommonButtonInfo {
  unsigned flag;
  QDialogButtonBox::StandardButton standard;
  int id;
};
constexpr CommonButtonInfo kCommonButtons[] = {
    {kButtonOk, QDialogButtonBox::Ok, kIdOk},
    {kButtonYes, QDialogButtonBox::Yes, kIdYes},
    {kButtonNo, QDialogButtonBox::No, kIdNo},
    {kButtonRetry, QDialogButtonBox::Retry, kIdRetry},
    {kButtonCancel, QDialogButtonBox::Cancel, kIdCancel},
    {kButtonClose, QDialogButtonBox::Close, kIdClose},
};

// The elevation shield when the desktop theme has none: quarters of blue and yellow.
QIcon ShieldIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shield;
  shield.moveTo(32, 3);
  shield.cubicTo(42, 9, 52, 11, 58, 11);
  shield.cubicTo(58, 38, 48, 53, 32, 61);
  shield.cubicTo(16, 53, 6, 38, 6, 11);
  shield.cubicTo(12, 11, 22, 9, 32, 3);
  // Clipping to the outline keeps the four filled quarters inside the shield; clipping is switched
  // off again before the outline is stroked so the pen is not cut in half along the edge.
  p.setClipPath(shield);
  p.fillRect(0, 0, 32, 32, QColor(0x2f, 0x6d, 0xc8));
  p.fillRect(32, 0, 32, 32, QColor(0xf5, 0xc4, 0x2c));
  p.fillRect(0, 32, 32, 32, QColor(0xf5, 0xc4, 0x2c));
  p.fillRect(32, 32, 32, 32, QColor(0x2f, 0x6d, 0xc8));
  p.setClipping(false);
  p.setPen(QPen(QColor(0x30, 0x30, 0x30), 2));
  p.drawPath(shield);
  return QIcon(pixmap);
}

// Renders the icon at size by size pixels and aligns it to the top so it stays beside the first
// line when the text wraps; the constructor passes 32 for the main icon and 16 for the footer
// icon.
QLabel* IconLabel(TaskIcon icon, int size) {
  auto* label = new QLabel;
  label->setPixmap(TaskIconImage(icon).pixmap(size, size));
  label->setAlignment(Qt::AlignTop);
  return label;
}

}  // namespace

// Application gives the app's own icon, Warning, Error and Information the style's standard
// message icons, and None a null icon.
QIcon TaskIconImage(TaskIcon icon) {
  QStyle* style = QApplication::style();
  switch (icon) {
    case TaskIcon::Application:
      return AppIcon();
    // The shield tries the style's own shield first, then the desktop theme's security icon, and
    // only then the drawn fallback.
    case TaskIcon::Shield: {
      QIcon shield = style->standardIcon(QStyle::SP_VistaShield);
      if (shield.isNull()) shield = QIcon::fromTheme("security-high");
      return shield.isNull() ? ShieldIcon() : shield;
    }
    case TaskIcon::Warning:
      return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case TaskIcon::Error:
      return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case TaskIcon::Information:
      return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case TaskIcon::None:
      break;
  }
  return {};
}

QString ContentHtml(const std::wstring& content, bool links) {
  QString html;
  // With links off, the whole content is one plain run, so link markup in it is escaped and shown
  // literally.
  for (const ContentRun& run : links ? ParseLinks(content) : std::vector<ContentRun>{{content, {}}}) {
    QString text = Q(run.text).toHtmlEscaped();
    // CR LF is replaced first so it gives one break, not two; a lone LF then gives one break.
    text.replace("\r\n", "<br>").replace('\n', "<br>");
    // Long lists without blanks (adapter instances) may wrap after their commas.
    text.replace(",", ",&#8203;");
    // Both label and target are escaped; for example the run {"here", "x"} becomes <a
    // href="x">here</a>.
    html += run.href.empty() ? text : QString("<a href=\"%1\">%2</a>").arg(Q(run.href).toHtmlEscaped(), text);
  }
  return html;
}

QtTaskDialog::QtTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events, QWidget* parent)
    : QDialog(parent), config_(config), events_(events) {
  setWindowTitle(Q(config.title));
  setWindowIcon(AppIcon());
  // Drops the context-help button, and adds the minimize button only when the config allows it.
  Qt::WindowFlags flags = windowFlags() & ~Qt::WindowContextHelpButtonHint;
  if (config.can_minimize) flags |= Qt::WindowMinimizeButtonHint;
  setWindowFlags(flags);
  setMinimumWidth(540);

  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  if (config.main_icon != TaskIcon::None) head->addWidget(IconLabel(config.main_icon, 32));
  auto* texts = new QVBoxLayout;
  auto* instruction = new QLabel(Q(config.main_instruction));
  QFont big = instruction->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  instruction->setFont(big);
  instruction->setStyleSheet("color: #1a3e8c;");
  instruction->setWordWrap(true);
  texts->addWidget(instruction);
  content_ = new QLabel;
  content_->setWordWrap(true);
  content_->setTextFormat(Qt::RichText);
  content_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // Qt does not open links itself; linkActivated hands the target to the link_clicked event
  // instead.
  content_->setOpenExternalLinks(false);
  content_->setText(ContentHtml(config.content, config.links));
  connect(content_, &QLabel::linkActivated, this, [this](const QString& href) {
    if (events_.link_clicked) events_.link_clicked(*this, href.toStdWString());
  });
  texts->addWidget(content_);
  head->addLayout(texts, 1);
  layout->addLayout(head);

  // Marquee sets Qt's busy range 0..0; Bar keeps the default 0..100 until SetProgress sets a
  // value.
  if (config.progress != ProgressKind::None) {
    progress_ = new QProgressBar;
    progress_->setTextVisible(false);
    if (config.progress == ProgressKind::Marquee) progress_->setRange(0, 0);
    layout->addWidget(progress_);
  }
  // Hidden buttons get no widget, so Button returns null for them, yet ClickButton still reaches
  // Press with their id.
  for (const TaskButton& b : config.buttons) {
    if (b.hidden) continue;
    auto* button = new QCommandLinkButton(Q(b.text));
    button->setIcon(QIcon());
    connect(button, &QAbstractButton::clicked, this, [this, id = b.id] { Press(id); });
    buttons_[b.id] = button;
    layout->addWidget(button);
  }
  auto* bottom = new QHBoxLayout;
  if (!config.verification_text.empty()) {
    verification_ = new QCheckBox(Q(config.verification_text));
    verification_->setChecked(config.verification_checked);
    connect(verification_, &QCheckBox::toggled, this, [this](bool checked) {
      if (events_.verification_clicked) events_.verification_clicked(*this, checked);
    });
    bottom->addWidget(verification_);
  }
  bottom->addStretch(1);
  // Buttons are added in table order for each flag set; for example kButtonYes | kButtonNo adds
  // Yes reporting kIdYes and No reporting kIdNo.
  if (config.common_buttons) {
    auto* box = new QDialogButtonBox;
    for (const CommonButtonInfo& info : kCommonButtons) {
      if (!(config.common_buttons & info.flag)) continue;
      QPushButton* button = box->addButton(info.standard);
      connect(button, &QAbstractButton::clicked, this, [this, id = info.id] { Press(id); });
      buttons_[info.id] = button;
    }
    bottom->addWidget(box);
  }
  layout->addLayout(bottom);
  // The rule and the footer row exist only when there is footer text or a footer icon; otherwise
  // footer_ stays null and SetFooter does nothing.
  if (!config.footer.empty() || config.footer_icon != TaskIcon::None) {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* foot = new QHBoxLayout;
    if (config.footer_icon != TaskIcon::None) foot->addWidget(IconLabel(config.footer_icon, 16));
    footer_ = new QLabel(Q(config.footer));
    footer_->setWordWrap(true);
    foot->addWidget(footer_, 1);
    layout->addLayout(foot);
  }
  // A default_button of 0 falls back to the first command button's id; if that id has no widget,
  // for example a hidden button, no button gets the default or focus.
  int def = config.default_button;
  if (!def && !config.buttons.empty()) def = config.buttons.front().id;
  if (auto it = buttons_.find(def); it != buttons_.end()) {
    if (auto* push = qobject_cast<QPushButton*>(it->second)) push->setDefault(true);
    it->second->setFocus();
  }
}

TaskDialogResult QtTaskDialog::Run(const std::function<void(QtTaskDialog&)>& shown) {
  setWindowModality(Qt::ApplicationModal);
  show();
  // The timer is local to Run and stopped after the loop, and its handler checks ended_, so the
  // timer event fires only while the dialog is running.
  QTimer timer;
  if (config_.callback_timer) {
    connect(&timer, &QTimer::timeout, this, [this] {
      if (!ended_ && events_.timer) events_.timer(*this);
    });
    timer.start(200);
  }
  // The zero-delay timer runs created and then shown only once the loop processes events with the
  // window on screen; shown is skipped if created already ended the dialog.
  QTimer::singleShot(0, this, [this, shown] {
    if (events_.created) events_.created(*this);
    if (!ended_ && shown) shown(*this);
  });
  // The loop is skipped when a button has already ended the dialog, since quit before exec would
  // not stop it.
  if (!ended_) loop_.exec();
  timer.stop();
  if (events_.destroyed) events_.destroyed();
  QDialog::hide();
  // The check box's state is read after the loop, or the configured value is used when there is no
  // check box.
  result_.verification_checked = verification_ ? verification_->isChecked() : config_.verification_checked;
  return result_;
}

// A handler that returns true keeps the dialog open. The first accepted press fixes the result,
// and later presses are ignored.
void QtTaskDialog::Press(int id) {
  if (ended_) return;
  if (events_.button_clicked && events_.button_clicked(*this, id)) return;
  if (ended_) return;  // a nested click ended it already
  ended_ = true;
  result_.button = id;
  loop_.quit();
}

void QtTaskDialog::ClickButton(int id) { Press(id); }
// Escape and the close box also pass through button_clicked, so a handler can keep the dialog open
// against a Cancel.
void QtTaskDialog::reject() { Press(kIdCancel); }

void QtTaskDialog::SetContent(const std::wstring& content) {
  content_->setText(ContentHtml(content, config_.links));
}
void QtTaskDialog::SetFooter(const std::wstring& footer) {
  if (footer_) footer_->setText(Q(footer));
}
void QtTaskDialog::SetProgress(int percent) {
  if (!progress_) return;
  // The range is set on every call, so a progress update turns a marquee back into a bar.
  progress_->setRange(0, 100);
  progress_->setValue(percent);
}
void QtTaskDialog::SetMarquee(bool on) {
  if (progress_) progress_->setRange(0, on ? 0 : 100);
}
// Hiding a dialog would end QDialog::exec; this one runs its own loop, which goes on.
void QtTaskDialog::Hide() {
  hidden_ = true;
  QDialog::hide();
}
// hidden_ is never reset, so after Hide the dialog reports itself invisible for the rest of its
// run.
bool QtTaskDialog::IsVisible() const { return !hidden_ && isVisible(); }

QAbstractButton* QtTaskDialog::Button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

}  // namespace cvpn::ui::qt
