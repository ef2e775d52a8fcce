// The property dialog: a grouped, three-column list view over an option document (bold labels,
// black values, grey comments), each row edited on a double click by the kind of its field.
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include <memory>

#include "control/wide_text.h"
#include "ui/property_form.h"
#include "ui/win32/win32_resources.h"
#include "ui/win32/win32_views.h"

namespace cvpn::ui::win32 {
namespace {

using control::Utf8ToWide;

// A private message posted from WM_INITDIALOG, so the shown callback runs only after the dialog is
// on screen.
constexpr UINT kShown = WM_APP + 1;

// Lives on RunPropertyDialog's stack for the whole modal run. The first three members refer to the
// caller's objects, and form is null until Init creates it.
struct PropertyState {
  XML3::XML& document;
  const PropertyPrompts& prompts;
  const std::function<void(HWND)>& shown;
  std::unique_ptr<PropertyForm> form;
};

// The dialog's font in bold, made once per process.
HFONT BoldFont(HWND dialog) {
  // Made from the font of the first dialog that asks for it and never deleted. Later dialogs reuse
  // that same handle.
  static HFONT bold = [dialog] {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)), sizeof(font), &font);
    font.lfWeight = FW_BOLD;
    return CreateFontIndirectW(&font);
  }();
  return bold;
}

PropertyRow* RowOf(PropertyState& state, LPARAM key) {
  auto& groups = state.form->groups();
  // The key holds the group index in its upper 32 bits and the row index in its lower 32. For
  // example, group 2, row 5 is (2 << 32) | 5. An index out of range gives null.
  const size_t g = static_cast<size_t>(key) >> 32, r = static_cast<size_t>(key) & 0xFFFFFFFFu;
  if (g >= groups.size() || r >= groups[g].rows.size()) return nullptr;
  return &groups[g].rows[r];
}

void SetCell(HWND list, int item, int column, const std::string& text) {
  // wide must outlive the send, which is synchronous.
  std::wstring wide = Utf8ToWide(text);
  LVITEMW cell{};
  cell.iSubItem = column;
  cell.pszText = wide.data();
  SendMessageW(list, LVM_SETITEMTEXTW, item, reinterpret_cast<LPARAM>(&cell));
}

// Columns 1 and 2: the larger of content and header plus 50 pixels; column 3: the larger.
void SizeColumns(HWND list) {
  for (int c = 0; c < 3; ++c) {
    // Each column is measured twice, once by its content and once including its header. For
    // example, content 120 and header 80 gives 170 for the first two columns and 120 for the
    // third.
    SendMessageW(list, LVM_SETCOLUMNWIDTH, c, LVSCW_AUTOSIZE);
    const LRESULT content = SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0);
    SendMessageW(list, LVM_SETCOLUMNWIDTH, c, LVSCW_AUTOSIZE_USEHEADER);
    const LRESULT header = SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0);
    SendMessageW(list, LVM_SETCOLUMNWIDTH, c, (content > header ? content : header) + (c < 2 ? 50 : 0));
  }
}

void Init(HWND dialog, PropertyState& state) {
  // The form is built from the document here, so RowOf and Edit can work only after WM_INITDIALOG.
  state.form = std::make_unique<PropertyForm>(state.document);
  HWND list = GetDlgItem(dialog, IDC_LIST);
  // Creates the bold font from this dialog before the first custom draw asks for it.
  BoldFont(dialog);
  const DWORD ex = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, ex, ex);
  for (int c = 0; c < 3; ++c) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 100;
    column.pszText = const_cast<wchar_t*>(L"");
    SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
  }
  // Rows are shown only in groups from here on, so every row below is given a group id.
  SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0);
  auto& groups = state.form->groups();
  int item = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::wstring header = Utf8ToWide(groups[g].header);
    LVGROUP group{};
    group.cbSize = sizeof(group);
    group.mask = LVGF_HEADER | LVGF_GROUPID | LVGF_STATE;
    group.pszHeader = header.data();
    group.iGroupId = static_cast<int>(g);
    group.stateMask = LVGS_COLLAPSIBLE | LVGS_COLLAPSED;
    // Every group can be collapsed. It starts collapsed only when its group says so.
    group.state = LVGS_COLLAPSIBLE | (groups[g].collapsed ? LVGS_COLLAPSED : 0);
    SendMessageW(list, LVM_INSERTGROUP, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&group));
    // item counts rows across all groups, so row indices keep rising from one group to the next.
    for (size_t r = 0; r < groups[g].rows.size(); ++r, ++item) {
      const PropertyRow& row = groups[g].rows[r];
      std::wstring label = Utf8ToWide(row.label);
      LVITEMW entry{};
      entry.mask = LVIF_TEXT | LVIF_GROUPID | LVIF_PARAM;
      entry.iItem = item;
      entry.pszText = label.data();
      entry.iGroupId = static_cast<int>(g);
      // Keeps the group and row indices for RowOf, since the list view may place the item at
      // another index.
      entry.lParam = static_cast<LPARAM>((g << 32) | r);
      const int at =
          static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&entry)));
      // The list view may not keep the requested position, so the text cells go to the index it
      // returned.
      SetCell(list, at, 1, PropertyForm::Value(row));
      SetCell(list, at, 2, row.comment);
    }
  }
  if (HICON icon = AppIcon()) SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  SizeColumns(list);
}

void Edit(HWND dialog, PropertyState& state, int item) {
  HWND list = GetDlgItem(dialog, IDC_LIST);
  LVITEMW entry{};
  entry.mask = LVIF_PARAM;
  entry.iItem = item;
  // Reads back the item's key. A failed read leaves the row unedited.
  if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&entry))) return;
  PropertyRow* row = RowOf(state, entry.lParam);
  if (!row) return;
  // Makes the dialog the owner of any prompts EditRow shows, until the edit ends.
  ActiveWindowScope scope(dialog);
  PropertyForm::EditRow(*row, state.prompts);
  // Only the value column changes, and the columns are resized to fit it.
  SetCell(list, item, 1, PropertyForm::Value(*row));
  SizeColumns(list);
}

// Column 1 bold, column 2 black, column 3 grey.
LRESULT CustomDraw(HWND dialog, NMLVCUSTOMDRAW& draw) {
  // The list view asks in stages. The whole-control stage asks for item notices, the item stage
  // asks for subitem notices, and each subitem then gets its font and color here.
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
      SelectObject(draw.nmcd.hdc, draw.iSubItem == 0
                                      ? BoldFont(dialog)
                                      : reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
      draw.clrText = draw.iSubItem == 2 ? RGB(130, 130, 130) : RGB(0, 0, 0);
      // Tells the list view that a font was selected into the DC, so it recalculates before
      // drawing.
      return CDRF_NEWFONT;
    default:
      return CDRF_DODEFAULT;
  }
}

INT_PTR CALLBACK PropertyProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // This is null until WM_INITDIALOG stores it. The cases that use state come only after that.
  auto* state = reinterpret_cast<PropertyState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      // The pointer is stored before Init, so list notifications sent while rows are inserted
      // already find the state.
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      Init(dialog, *reinterpret_cast<PropertyState*>(lparam));
      PostMessageW(dialog, kShown, 0, 0);
      return TRUE;
    case kShown:
      if (state->shown) {
        ActiveWindowScope scope(dialog);
        state->shown(dialog);
      }
      return TRUE;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (header->idFrom != IDC_LIST) break;
      if (header->code == NM_CUSTOMDRAW) {
        // A dialog procedure returns a notification's result through DWLP_MSGRESULT. TRUE only
        // says the message was handled.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT,
                          CustomDraw(dialog, *reinterpret_cast<NMLVCUSTOMDRAW*>(lparam)));
        return TRUE;
      }
      if (header->code == NM_DBLCLK) {
        // A double click edits the first selected row, if any row is selected.
        const int item = static_cast<int>(SendMessageW(header->hwndFrom, LVM_GETNEXTITEM, -1, LVNI_SELECTED));
        if (item >= 0) Edit(dialog, *state, item);
        return TRUE;
      }
      break;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        // The close box and Escape arrive as IDCANCEL.
        EndDialog(dialog, LOWORD(wparam) == IDOK ? kIdOk : kIdCancel);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

// Callers ignore the document after Cancel; it is put back as it was all the same.
int RunPropertyDialog(XML3::XML& document, const PropertyPrompts& prompts,
                      const std::function<void(HWND)>& shown) {
  InitCommonControlsOnce();
  // form stays null if the dialog never reaches WM_INITDIALOG.
  PropertyState state{document, prompts, shown, nullptr};
  const INT_PTR answer = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PROPERTIES),
                                         ActiveWindow(), PropertyProc, reinterpret_cast<LPARAM>(&state));
  // Any answer other than OK restores the document, including -1 when the dialog could not be
  // created, but only when a form was made.
  if (answer != kIdOk && state.form) state.form->Restore();
  return answer == kIdOk ? kIdOk : kIdCancel;
}

}  // namespace cvpn::ui::win32
