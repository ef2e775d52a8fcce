// The Status window on Qt Widgets: the peers in a seven-column list with a menu to refresh,
// ping the selected peers over the LAN or the WAN and open the system's network tools.
#pragma once

#include <QDialog>
#include <vector>

#include "ui/status_window.h"

class QTableWidget;

namespace cvpn::ui::qt {

class QtStatusWindow final : public QDialog {
 public:
  explicit QtStatusWindow(StatusWindow& model, QWidget* parent = nullptr);

  // Runs a menu item by id, on the selected rows.
  void Command(int id);
  QTableWidget* table() const { return table_; }
  // Selects exactly these rows.
  void Select(const std::vector<int>& rows);

 private:
  std::vector<size_t> SelectedRows() const;
  void Fill();

  StatusWindow& model_;
  QTableWidget* table_;
};

}  // namespace cvpn::ui::qt
