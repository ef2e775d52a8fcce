/*
 * Shows a StatusWindow model as a menu bar over a read-only table of status rows. Menu actions
 * call Command with the current selection. Command passes it to the model and then refills the
 * table from the model's rows. Select and SelectedRows set and read the selection by row number.
 */
#include "ui/qt/qt_status_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenuBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/qt/qt_views.h"

namespace cvpn::ui::qt {

QtStatusWindow::QtStatusWindow(StatusWindow& model, QWidget* parent)
    : QDialog(parent), model_(model), table_(new QTableWidget) {
  setWindowTitle("Status");
  setWindowIcon(AppIcon());
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setSizeGripEnabled(true);
  resize(600, 350);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 4, 10, 10);
  auto* menu_bar = new QMenuBar;
  struct Item {
    const char* menu;
    const char* text;
    int id;
  } items[] = {{"Command", "Refresh", status_menu::kRefresh},
               {"Command", "LAN Ping selected", status_menu::kLanPing},
               {"Command", "WAN Ping selected", status_menu::kWanPing},
               {"Control Panel", "Adapters", status_menu::kAdapters},
               {"Control Panel", "Device Manager", status_menu::kDevices}};
  QMenu* current = nullptr;
  for (const Item& item : items) {
    // Consecutive items with the same menu title share one menu; a new title starts a new menu.
    if (!current || current->title() != item.menu) current = menu_bar->addMenu(item.menu);
    current->addAction(item.text, this, [this, id = item.id] { Command(id); });
  }
  layout->setMenuBar(menu_bar);

  table_->setColumnCount(kStatusColumns);
  QStringList headers;
  for (const wchar_t* h : kStatusHeaders) headers << QString::fromWCharArray(h);
  table_->setHorizontalHeaderLabels(headers);
  table_->horizontalHeader()->setSectionsClickable(false);
  table_->verticalHeader()->hide();
  table_->setShowGrid(true);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Every column starts 70 pixels wide; after the first fill, the first four are resized to fit
  // their content.
  for (int c = 0; c < kStatusColumns; ++c) table_->setColumnWidth(c, 70);
  layout->addWidget(table_);
  Fill();
  for (int c = 0; c < 4; ++c) table_->resizeColumnToContents(c);
}

void QtStatusWindow::Fill() {
  const auto& rows = model_.rows();
  // Setting the row count drops or adds rows to match the model. Cells already present are reused
  // and missing ones created, and each model row must hold kStatusColumns texts.
  table_->setRowCount(static_cast<int>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < kStatusColumns; ++c) {
      QTableWidgetItem* item = table_->item(static_cast<int>(r), c);
      if (!item) table_->setItem(static_cast<int>(r), c, item = new QTableWidgetItem);
      item->setText(QString::fromStdWString(rows[r][static_cast<size_t>(c)]));
    }
}

std::vector<size_t> QtStatusWindow::SelectedRows() const {
  std::vector<size_t> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows())
    rows.push_back(static_cast<size_t>(index.row()));
  // Sorted so the model gets rows in ascending order, whatever order they were selected in.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void QtStatusWindow::Select(const std::vector<int>& rows) {
  table_->clearSelection();
  for (int r : rows)
    table_->selectionModel()->select(table_->model()->index(r, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void QtStatusWindow::Command(int id) {
  // The selection is read before the command runs and the table is refilled.
  const std::vector<size_t> selected = SelectedRows();
  if (id == status_menu::kLanPing || id == status_menu::kWanPing) {
    // Pings block until their replies or timeouts arrive, so a wait cursor shows meanwhile.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    model_.Command(id, selected);
    QApplication::restoreOverrideCursor();
  } else {
    model_.Command(id, selected);
  }
  Fill();
  if (id == status_menu::kRefresh) {
    // The first four columns fit the larger of their content and header.
    for (int c = 0; c < 4; ++c) table_->resizeColumnToContents(c);
  }
}

}  // namespace cvpn::ui::qt
