/*
 * Shows a PropertyForm as a Qt tree of groups and rows, and supplies the default Qt prompts it
 * edits with. Each row item carries its group and row index packed into one number, which RowOf
 * turns back into the form's row. Edit runs PropertyForm::EditRow with the prompts and then
 * redraws that row's value. The form edits the document directly, so Run restores it from the
 * form's snapshot whenever the dialog ends other than by OK.
 */
#include "ui/qt/qt_property_dialog.h"

#include <QCursor>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace cvpn::ui::qt {
namespace {

// Holds the packed group and row index on row items only; group items have none.
constexpr int kRowRole = Qt::UserRole + 1;
// Caps typed input in characters, enforced by the line edit and by truncating the multi-line text.
constexpr int kMaxInput = 1000;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The short (one line) or long (multi-line) input box.
std::optional<std::string> InputBox(const std::string& label, const std::string& value, bool long_text) {
  QDialog box;
  box.setWindowIcon(AppIcon());
  QFont font("Tahoma", 10);
  box.setFont(font);
  // Widgets added to the layout become children of the stack-held box and are destroyed with it.
  auto* layout = new QVBoxLayout(&box);
  layout->addWidget(new QLabel(Q(label)));
  QLineEdit* line = nullptr;
  QPlainTextEdit* text = nullptr;
  if (long_text) {
    text = new QPlainTextEdit(Q(value));
    text->setMinimumSize(480, 220);
    layout->addWidget(text);
  } else {
    line = new QLineEdit(Q(value));
    line->setMinimumWidth(480);
    line->setMaxLength(kMaxInput);
    layout->addWidget(line);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  layout->addWidget(buttons);
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  QString result = line ? line->text() : text->toPlainText();
  return result.left(kMaxInput).toStdString();
}

}  // namespace

PropertyPrompts DefaultPropertyPrompts() {
  PropertyPrompts p;
  p.menu = [](const std::vector<std::string>& items, int checked) -> std::optional<size_t> {
    QMenu menu;
    for (size_t i = 0; i < items.size(); ++i) {
      QAction* action = menu.addAction(Q(items[i]));
      // Each action carries its item index, which is returned as the pick. checked only marks an
      // item, and -1 matches none.
      action->setData(static_cast<qulonglong>(i));
      if (static_cast<int>(i) == checked) action->setCheckable(true), action->setChecked(true);
    }
    QAction* chosen = menu.exec(QCursor::pos());
    if (!chosen) return std::nullopt;
    return static_cast<size_t>(chosen->data().toULongLong());
  };
  p.input = InputBox;
  p.file = [](const std::string& value, const std::string& ext) -> std::optional<std::string> {
    QString path;
    if (!ext.empty()) {
      // A save extension gives a save dialog. For "conf" the filter reads "*.conf (*.conf)", and
      // the default suffix adds .conf to a typed name that lacks it.
      QString filter = QString("*.%1 (*.%1)").arg(Q(ext));
      QFileDialog dialog(nullptr, {}, Q(value), filter);
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setDefaultSuffix(Q(ext));
      if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        path = dialog.selectedFiles().front();
    } else {
      path = QFileDialog::getOpenFileName(nullptr, {}, Q(value));
    }
    // An empty path, as from Cancel, means no answer.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  p.folder = [](const std::string& start) -> std::optional<std::string> {
    QString path = QFileDialog::getExistingDirectory(nullptr, {}, Q(start));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  return p;
}

QtPropertyDialog::QtPropertyDialog(XML3::XML& document, PropertyPrompts prompts, QWidget* parent)
    : QDialog(parent), form_(document), prompts_(std::move(prompts)), tree_(new QTreeWidget) {
  setWindowTitle("Properties");
  setWindowIcon(AppIcon());
  resize(650, 450);
  auto* layout = new QVBoxLayout(this);
  tree_->setColumnCount(3);
  tree_->setHeaderLabels({"", "", ""});
  tree_->header()->setSectionsClickable(false);
  tree_->setRootIsDecorated(true);
  tree_->setAlternatingRowColors(false);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(tree_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel, 1);  // the empty status line under the list
  auto* ok = new QPushButton("OK");
  auto* cancel = new QPushButton("Cancel");
  ok->setDefault(true);
  bottom->addWidget(ok);
  bottom->addWidget(cancel);
  layout->addLayout(bottom);
  connect(ok, &QPushButton::clicked, this, [this] { Press(kIdOk); });
  connect(cancel, &QPushButton::clicked, this, [this] { Press(kIdCancel); });

  QFont bold = tree_->font();
  bold.setBold(true);
  auto& groups = form_.groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    auto* group = new QTreeWidgetItem(tree_, {Q(groups[g].header)});
    group->setFirstColumnSpanned(true);
    group->setFont(0, bold);
    for (size_t r = 0; r < groups[g].rows.size(); ++r) {
      const PropertyRow& row = groups[g].rows[r];
      auto* item = new QTreeWidgetItem(group, {Q(row.label), {}, Q(row.comment)});
      // Packs group g into the high 32 bits and row r into the low bits: g=1, r=3 gives
      // 0x100000003.
      item->setData(0, kRowRole, static_cast<qulonglong>((g << 32) | r));
      item->setFont(0, bold);
      item->setForeground(1, Qt::black);
      item->setForeground(2, QColor(130, 130, 130));
      ShowValue(item, row);
    }
    // A group starts collapsed when its section's collapse flag is 1.
    group->setExpanded(!groups[g].collapsed);
  }
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { Edit(item); });
  SizeColumns();
}

int QtPropertyDialog::Run(const std::function<void(QtPropertyDialog&)>& shown) {
  // A zero-delay timer fires once exec has started its event loop, so shown sees the dialog on
  // screen.
  if (shown) QTimer::singleShot(0, this, [this, shown] { shown(*this); });
  int answer = exec() == QDialog::Accepted ? kIdOk : kIdCancel;
  // Any ending but OK, including closing the window, restores the document.
  if (answer != kIdOk) form_.Restore();
  return answer;
}

void QtPropertyDialog::Press(int id) {
  if (id == kIdOk)
    accept();
  else
    reject();
}

QTreeWidgetItem* QtPropertyDialog::Item(const std::string& label) const {
  for (int g = 0; g < tree_->topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = tree_->topLevelItem(g);
    for (int r = 0; r < group->childCount(); ++r)
      if (group->child(r)->text(0) == Q(label)) return group->child(r);
  }
  return nullptr;
}

PropertyRow* QtPropertyDialog::RowOf(QTreeWidgetItem* item) {
  if (!item || !item->data(0, kRowRole).isValid()) return nullptr;
  const qulonglong key = item->data(0, kRowRole).toULongLong();
  // The form's groups are not resized after construction, so the returned pointer stays valid.
  // at() throws on a key out of range.
  return &form_.groups().at(key >> 32).rows.at(key & 0xFFFFFFFFu);
}

void QtPropertyDialog::ShowValue(QTreeWidgetItem* item, const PropertyRow& row) {
  item->setText(1, Q(PropertyForm::Value(row)));
}

void QtPropertyDialog::SizeColumns() {
  // The label and value columns get 50 pixels beyond their content; the comment column just fits
  // its content.
  for (int c = 0; c < 2; ++c) {
    tree_->resizeColumnToContents(c);
    tree_->setColumnWidth(c, tree_->columnWidth(c) + 50);
  }
  tree_->resizeColumnToContents(2);
}

void QtPropertyDialog::Edit(QTreeWidgetItem* item) {
  PropertyRow* row = RowOf(item);
  // Group headers carry no key, so a double click on one does nothing.
  if (!row) return;
  PropertyForm::EditRow(*row, prompts_);
  ShowValue(item, *row);
  SizeColumns();
}

}  // namespace cvpn::ui::qt
