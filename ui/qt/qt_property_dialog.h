// The property dialog on Qt Widgets: an option document as a grouped three-column list (bold
// label, value, grey comment), each value edited by a double click; OK keeps the results in the
// document, Cancel puts the document back as it was.
#pragma once

#include <QDialog>

#include "ui/property_form.h"
#include "ui/qt/qt_views.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace cvpn::ui::qt {

class QtPropertyDialog final : public QDialog {
 public:
  QtPropertyDialog(XML3::XML& document, PropertyPrompts prompts, QWidget* parent = nullptr);

  // Modal; 1 OK, 2 Cancel. shown runs once the dialog is on screen.
  int Run(const std::function<void(QtPropertyDialog&)>& shown);

  QTreeWidget* tree() const { return tree_; }
  // The row item whose label is label (null when none).
  QTreeWidgetItem* Item(const std::string& label) const;
  // As a double click on the item.
  void Edit(QTreeWidgetItem* item);
  // Ends the dialog as the button with that id (1 OK, 2 Cancel) would.
  void Press(int id);

 private:
  PropertyRow* RowOf(QTreeWidgetItem* item);
  void ShowValue(QTreeWidgetItem* item, const PropertyRow& row);
  void SizeColumns();

  PropertyForm form_;
  PropertyPrompts prompts_;
  QTreeWidget* tree_;
};

}  // namespace cvpn::ui::qt
