// The Status window: dialog resource with its menu and one report list view of the peers.
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include "ui/status_window.h"
#include "ui/win32/win32_resources.h"
#include "ui/win32/win32_views.h"

namespace cvpn::ui::win32 {
namespace {

// Posted from WM_INITDIALOG so the shown callback runs once the window is up.
constexpr UINT kShown = WM_APP + 1;

// Lives on RunStatusWindow's stack for the whole modal run.
struct StatusState {
  StatusWindow& model;
  const std::function<void(HWND)>& shown;
};

// The larger of the column's content width and its header width.
void FitColumn(HWND list, int column) {
  SendMessageW(list, LVM_SETCOLUMNWIDTH, column, LVSCW_AUTOSIZE);
  const LRESULT content = SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0);
  SendMessageW(list, LVM_SETCOLUMNWIDTH, column, LVSCW_AUTOSIZE_USEHEADER);
  const LRESULT header = SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0);
  SendMessageW(list, LVM_SETCOLUMNWIDTH, column, content > header ? content : header);
}

void Fill(HWND list, const StatusWindow& model) {
  // The list is rebuilt from the model each time, which clears the selection.
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  const auto& rows = model.rows();
  for (size_t r = 0; r < rows.size(); ++r) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(r);
    item.pszText = const_cast<wchar_t*>(rows[r][0].c_str());
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    for (int c = 1; c < kStatusColumns; ++c) {
      item.iSubItem = c;
      item.pszText = const_cast<wchar_t*>(rows[r][static_cast<size_t>(c)].c_str());
      // Each row supplies kStatusColumns strings, and every one after the first becomes a subitem
      // of item r.
      SendMessageW(list, LVM_SETITEMTEXTW, r, reinterpret_cast<LPARAM>(&item));
    }
  }
}

std::vector<size_t> Selected(HWND list) {
  std::vector<size_t> rows;
  // Starting at -1 finds the first selected item. Each pass searches after the last one found,
  // until -1 ends the loop.
  for (int i = -1; (i = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, i, LVNI_SELECTED))) != -1;)
    rows.push_back(static_cast<size_t>(i));
  return rows;
}

void Init(HWND dialog, StatusState& state) {
  HWND list = GetDlgItem(dialog, IDC_LIST);
  const DWORD ex = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, ex, ex);
  for (int c = 0; c < kStatusColumns; ++c) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    // A starting width only. The first four columns are refit to their text once the rows are
    // filled.
    column.cx = 70;
    column.pszText = const_cast<wchar_t*>(kStatusHeaders[static_cast<size_t>(c)]);
    SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
  }
  if (HICON icon = AppIcon()) SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  Fill(list, state.model);
  for (int c = 0; c < 4; ++c) FitColumn(list, c);
  RECT area;
  GetClientRect(dialog, &area);
  // The list covers the whole client area, and WM_SIZE keeps it that way.
  MoveWindow(list, 0, 0, area.right, area.bottom, TRUE);
}

void Command(HWND dialog, StatusState& state, int id) {
  HWND list = GetDlgItem(dialog, IDC_LIST);
  // Ping commands show a wait cursor while they run, and the previous cursor comes back
  // afterwards.
  const bool ping = id == status_menu::kLanPing || id == status_menu::kWanPing;
  HCURSOR previous = ping ? SetCursor(LoadCursorW(nullptr, IDC_WAIT)) : nullptr;
  ActiveWindowScope scope(dialog);
  // The selection is read before Command and Fill, because Fill clears it.
  const std::vector<size_t> selected = Selected(list);
  state.model.Command(id, selected);
  Fill(list, state.model);
  // The selection is restored by position after the rebuild.
  for (size_t row : selected)
    ListView_SetItemState(list, static_cast<int>(row), LVIS_SELECTED, LVIS_SELECTED);
  // Column widths are refit only on Refresh.
  if (id == status_menu::kRefresh)
    for (int c = 0; c < 4; ++c) FitColumn(list, c);
  if (ping) SetCursor(previous);
}

INT_PTR CALLBACK StatusProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<StatusState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      Init(dialog, *reinterpret_cast<StatusState*>(lparam));
      PostMessageW(dialog, kShown, 0, 0);
      return TRUE;
    case kShown:
      if (state->shown) {
        ActiveWindowScope scope(dialog);
        state->shown(dialog);
      }
      return TRUE;
    case WM_SIZE:
      MoveWindow(GetDlgItem(dialog, IDC_LIST), 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, kIdCancel);
        return TRUE;
      }
      // Every id from kRefresh to kDevices inclusive is sent to the model's Command.
      if (LOWORD(wparam) >= status_menu::kRefresh && LOWORD(wparam) <= status_menu::kDevices) {
        Command(dialog, *state, LOWORD(wparam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void RunStatusWindow(StatusWindow& model, const std::function<void(HWND)>& shown) {
  InitCommonControlsOnce();
  StatusState state{model, shown};
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_STATUS), ActiveWindow(), StatusProc,
                  reinterpret_cast<LPARAM>(&state));
}

}  // namespace cvpn::ui::win32
