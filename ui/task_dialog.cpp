/*
 * Maps message-box requests onto the task dialog model and parses link markup in content text.
 * ShowMessage tries MessageDialogConfig first and sends the kinds it rejects to the host's plain
 * message box. For the other kinds it shows a task dialog with no event handlers and returns the
 * id of the button that ended it. ParseLinks splits content into runs for the toolkit layer, which
 * turns them into escaped rich text.
 */
#include "ui/task_dialog.h"

namespace cvpn::ui {

bool MessageDialogConfig(const std::wstring& text, const std::wstring& title, unsigned flags,
                         TaskDialogConfig& config) {
  // The answers of each kind in button order; the default-button flags pick among them.
  std::vector<int> order;
  // Abort/Retry/Ignore, Cancel/Try/Continue and unknown types return false before config is
  // touched.
  switch (flags & kMbTypeMask) {
    case kMbOk:
      config.common_buttons = kButtonOk, order = {kIdOk};
      break;
    case kMbOkCancel:
      config.common_buttons = kButtonOk | kButtonCancel, order = {kIdOk, kIdCancel};
      break;
    case kMbYesNoCancel:
      config.common_buttons = kButtonYes | kButtonNo | kButtonCancel, order = {kIdYes, kIdNo, kIdCancel};
      break;
    case kMbYesNo:
      config.common_buttons = kButtonYes | kButtonNo, order = {kIdYes, kIdNo};
      break;
    case kMbRetryCancel:
      config.common_buttons = kButtonRetry | kButtonCancel, order = {kIdRetry, kIdCancel};
      break;
    default:
      return false;
  }
  // For example kMbYesNo | kMbDefButton2 (0x104) gives index 1, so kIdNo; kMbDefButton3 on a
  // two-button kind is past the end and picks the first button.
  size_t def = (flags & kMbDefButtonMask) >> 8;
  config.default_button = order[def < order.size() ? def : 0];
  if (!title.empty()) config.title = title;
  // "Connection lost\r\nRetry?" gives the instruction "Connection lost" and the content "Retry?";
  // without a line feed the content stays empty.
  size_t lf = text.find(L'\n');
  if (lf == std::wstring::npos) {
    config.main_instruction = text;
  } else {
    std::wstring head = text.substr(0, lf);
    if (!head.empty() && head.back() == L'\r') head.pop_back();
    config.main_instruction = head;
    config.content = text.substr(lf + 1);
  }
  const unsigned icon = flags & kMbIconMask;
  // Question, information and no icon all map to the information icon.
  config.main_icon = icon == kMbIconError || icon == kMbIconWarning ? TaskIcon::Error : TaskIcon::Information;
  return true;
}

int ShowMessage(TaskDialogHost& host, const std::wstring& text, const std::wstring& title, unsigned flags) {
  TaskDialogConfig config;
  if (!MessageDialogConfig(text, title, flags, config))
    return host.ShowMessageBox(text, title.empty() ? config.title : title, flags);
  TaskDialogEvents events;
  return host.ShowTaskDialog(config, events).button;
}

// 9, 2 and 4 are the lengths of the opening marker, its closing quote and bracket, and the end
// tag. For example "See <a href=\"x\">here</a>." gives "See ", {"here", "x"} and ".". An unmatched
// marker leaves the rest as one plain run with the markup kept, and empty content gives no runs.
std::vector<ContentRun> ParseLinks(const std::wstring& content) {
  std::vector<ContentRun> runs;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t open = content.find(L"<a href=\"", pos);
    size_t href_end = open == std::wstring::npos ? open : content.find(L"\">", open + 9);
    size_t close = href_end == std::wstring::npos ? href_end : content.find(L"</a>", href_end + 2);
    if (close == std::wstring::npos) {
      runs.push_back({content.substr(pos), {}});
      break;
    }
    if (open > pos) runs.push_back({content.substr(pos, open - pos), {}});
    runs.push_back(
        {content.substr(href_end + 2, close - href_end - 2), content.substr(open + 9, href_end - open - 9)});
    pos = close + 4;
  }
  return runs;
}

}  // namespace cvpn::ui
