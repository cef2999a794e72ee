// testdlg: a small modal dialog for the driver's self-test. Every action the driver
// can take leaves a trace in the status line, so a test can read back what arrived:
//   Greet      -> "hello <edit text>"
//   Ask        -> message box "Proceed with the test?" (OK/Cancel) -> "asked: <IDOK|IDCANCEL number>"
//   Done       -> the dialog ends; the process exit code is 7
//   Enter/Esc/close box/Alt+F4 -> "ok ignored" / "cancel ignored" (the dialog stays open)
//   list click/double-click/header click -> "click r,c" / "dblclick r,c" / "column c"
//   label click -> "label clicked"
// The line below the status shows the command line arguments, so the program can
// also stand in for the sender when the sample product's start of it is tested.
#include <windows.h>

#include <commctrl.h>

#include <cwchar>
#include <string>

#include "tests/e2e/driver/testdlg_ids.h"

namespace {

void SetStatus(HWND dialog, const std::wstring& text) { SetDlgItemTextW(dialog, IDC_STATUS, text.c_str()); }

std::wstring Arguments() {
  // The command line after the program's own (possibly quoted) path.
  const wchar_t* line = GetCommandLineW();
  bool quoted = false;
  while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
    if (*line == L'"') quoted = !quoted;
    ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

void FillList(HWND list) {
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES);
  const wchar_t* headers[] = {L"Name", L"Kind", L"Size"};
  const int widths[] = {180, 150, 100};
  for (int c = 0; c < 3; ++c) {
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_FMT;
    column.fmt = c == 2 ? LVCFMT_RIGHT : LVCFMT_LEFT;
    column.cx = widths[c];
    column.pszText = const_cast<wchar_t*>(headers[c]);
    column.iSubItem = c;
    SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
  }
  const wchar_t* rows[][3] = {{L"VXErrorLog.txt", L"Error log", L"1 KB"},
                              {L"VXCrash.dmp", L"Crash dump", L"472 KB"},
                              {L"Caf\u00e9 notes.txt", L"Notes", L"3 KB"}};
  for (int r = 0; r < 3; ++r) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = r;
    item.pszText = const_cast<wchar_t*>(rows[r][0]);
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    for (int c = 1; c < 3; ++c) {
      item.iSubItem = c;
      item.pszText = const_cast<wchar_t*>(rows[r][c]);
      SendMessageW(list, LVM_SETITEMTEXTW, r, reinterpret_cast<LPARAM>(&item));
    }
  }
  // Row 1 checked, the others not: the driver reads the state image back.
  LVITEMW state = {};
  state.stateMask = LVIS_STATEIMAGEMASK;
  state.state = INDEXTOSTATEIMAGEMASK(2);
  SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
}

std::wstring Cell(const wchar_t* what, int row, int column) {
  return std::wstring(what) + L" " + std::to_wstring(row) + L"," + std::to_wstring(column);
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      FillList(GetDlgItem(dialog, IDC_LIST));
      SetDlgItemTextW(dialog, IDC_ARGS, Arguments().c_str());
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_GREET: {
          wchar_t text[256] = {};
          GetDlgItemTextW(dialog, IDC_EDIT, text, static_cast<int>(std::size(text)));
          SetStatus(dialog, std::wstring(L"hello ") + text);
          return TRUE;
        }
        case IDC_ASK: {
          int answer = MessageBoxW(dialog, L"Proceed with the test?", L"Test Question", MB_OKCANCEL | MB_ICONQUESTION);
          SetStatus(dialog, L"asked: " + std::to_wstring(answer));
          return TRUE;
        }
        case IDC_LABEL:
          if (HIWORD(wparam) == STN_CLICKED) SetStatus(dialog, L"label clicked");
          return TRUE;
        case IDC_DONE:
          EndDialog(dialog, 7);
          return TRUE;
        case IDOK:
          SetStatus(dialog, L"ok ignored");
          return TRUE;
        case IDCANCEL:
          SetStatus(dialog, L"cancel ignored");
          return TRUE;
      }
      return FALSE;
    case WM_NOTIFY: {
      const NMHDR* header = reinterpret_cast<const NMHDR*>(lparam);
      if (header->idFrom != IDC_LIST) return FALSE;
      if (header->code == NM_CLICK || header->code == NM_DBLCLK) {
        const NMITEMACTIVATE* activate = reinterpret_cast<const NMITEMACTIVATE*>(lparam);
        SetStatus(dialog, Cell(header->code == NM_CLICK ? L"click" : L"dblclick", activate->iItem, activate->iSubItem));
      } else if (header->code == LVN_COLUMNCLICK) {
        SetStatus(dialog, L"column " + std::to_wstring(reinterpret_cast<const NMLISTVIEW*>(lparam)->iSubItem));
      }
      return FALSE;
    }
  }
  return FALSE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  return static_cast<int>(DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_TESTDLG), nullptr, DialogProc, 0));
}
