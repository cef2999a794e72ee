// Open time of the details dialog with many report items, beside a bare list
// view (the system's own check-box list) filled the same way: the same dialog
// template under a do-nothing dialog procedure, the same five columns, texts
// and check states, redraw off while filling, space reserved, then shown and
// painted once. Also a click on the header box against the
// bare list's one-message "check every row". Needs a display (Xvfb under Wine).
//   details_bench_win.exe [rows...]        (default: 100 1000 10000)
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"
#include "ui/checklist.h"
#include "viewer/Details.h"

namespace {

CWinApp g_app(L"DetailsBench");

// Private to TimedDetails, which posts it to itself to learn that start-up is over.
constexpr UINT kShownMessage = WM_APP + 5;
constexpr int kListControl = 24980;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Row {
  std::wstring name, description, type, size;
  int included;
};

// Builds the same rows for a given count each time, so both dialogs and all rounds show equal
// data. Row 13 is Trace13.log with 14 KB, and is unchecked because 13 % 10 is 3. One row in ten
// starts unchecked, which gives the check-all step something to change.
std::vector<Row> MakeRows(int count) {
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::wstring number = std::to_wstring(i);
    rows.push_back({L"Trace" + number + L".log", L"Trace log " + number, L"Log File",
                    std::to_wstring(1 + i % 977) + L" KB", i % 10 == 3 ? 0 : 1});
  }
  return rows;
}

// Makes a fresh list for each opening, so a header click in one round cannot carry its check
// states into the next.
vx::ReportItemList MakeItems(const std::vector<Row>& rows) {
  vx::ReportItemList items;
  for (const Row& row : rows) {
    vx::ReportItem item;
    item.path = u"C:\\Logs\\" + vx::as_u16(row.name);
    item.description = vx::as_u16(row.description);
    item.type_text = vx::as_u16(row.type);
    item.size_text = vx::as_u16(row.size);
    item.included = row.included;
    items.Append(std::move(item));
  }
  return items;
}

// The details dialog, closed as soon as it has been shown and painted; with
// `click_header`, the header box is then clicked once and the list repainted.
class TimedDetails : public CDetails {
 public:
  TimedDetails(vx::ReportItemList& items, bool click_header) : CDetails(items, nullptr), click_(click_header) {}
  double open_ms = 0;
  double click_ms = 0;
  // Set by OpenDetails just before DoModal; open_ms is measured from here.
  Clock::time_point start;

 protected:
  // The message is posted, not sent, so it waits in the queue until initialisation has returned
  // and the dialog's message loop runs.
  BOOL OnInitDialog() override {
    const BOOL result = CDetails::OnInitDialog();
    ::PostMessageW(m_hWnd, kShownMessage, 0, 0);
    return result;
  }
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override {
    if (msg != kShownMessage) return CDetails::OnMessage(msg, wp, lp, result);
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The forced redraw above has painted the dialog and its children by now, so painting is part
    // of this time.
    open_ms = MillisecondsSince(start);
    if (click_) {
      HWND header = m_itemList.Header().m_hWnd;
      RECT box = {};
      ::SendMessageW(header, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&box));
      // The middle of the first column's header, in header coordinates: a box from 0,0 to 30,20 is
      // clicked at 15,10.
      const LPARAM at = MAKELPARAM((box.left + box.right) / 2, (box.top + box.bottom) / 2);
      // The clicks below are sent rather than posted, so both are fully handled before the time is
      // taken.
      const auto click_start = Clock::now();
      ::SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
      ::SendMessageW(header, WM_LBUTTONUP, 0, at);
      ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
      click_ms = MillisecondsSince(click_start);
    }
    EndDialog(IDOK);
    *result = 0;
    return true;
  }

 private:
  bool click_;
};

struct Times {
  double open_ms = 0;
  double click_ms = 0;
};

// The items are made before the clock starts; creating, filling and painting the dialog are timed.
// Without a click, click_ms stays 0.
Times OpenDetails(const std::vector<Row>& rows, bool click_header) {
  vx::ReportItemList items = MakeItems(rows);
  TimedDetails dialog(items, click_header);
  dialog.start = Clock::now();
  dialog.DoModal();
  return {dialog.open_ms, dialog.click_ms};
}

INT_PTR CALLBACK BareDialogProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG ? TRUE : FALSE; }

// The same dialog template run by a do-nothing dialog procedure, its list
// turned into the system's check-box list and filled the same way.
Times OpenBareList(const std::vector<Row>& rows, bool click_header) {
  // Starts before the dialog is created, to match OpenDetails, which starts its clock before
  // DoModal.
  const auto start = Clock::now();
  HWND dialog = ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDD_DETAILS), nullptr, BareDialogProc, 0);
  HWND list = ::GetDlgItem(dialog, kListControl);
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES);
  RECT rect;
  ::GetWindowRect(list, &rect);
  const int width = rect.right - rect.left - 2;
  // Widths in 64ths of the list for the first four columns. With a width of 640 they are 90, 180,
  // 170 and 120, and the last column takes the rest: 640 - 560 - 2 = 78.
  static const int kShares[] = {9, 18, 17, 12};
  int used = 0;
  for (int column = 0; column < 5; ++column) {
    LVCOLUMNW col = {};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    col.fmt = column == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT;
    col.cx = column < 4 ? kShares[column] * width / 64 : width - used - 2;
    used += col.cx;
    // Relies on the five column titles having consecutive resource numbers.
    const std::wstring text = GetStringResource(IDS_COL_INCLUDE + column);
    col.pszText = const_cast<wchar_t*>(text.c_str());
    col.iSubItem = column;
    ::SendMessageW(list, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&col));
  }
  ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  ::SendMessageW(list, LVM_SETITEMCOUNT, rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const int index = static_cast<int>(i);
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    // Column 0 holds just the check box; the texts go into columns 1 to 4 below.
    item.pszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    LVITEMW state = {};
    state.stateMask = LVIS_STATEIMAGEMASK;
    // The system's check-box list uses state image 1 for unchecked and 2 for checked. The state is
    // set after the insertion, because the list gives a new row its own unchecked image.
    state.state = INDEXTOSTATEIMAGEMASK(row.included ? 2 : 1);
    ::SendMessageW(list, LVM_SETITEMSTATE, index, reinterpret_cast<LPARAM>(&state));
    const std::wstring* texts[] = {&row.name, &row.description, &row.type, &row.size};
    for (int column = 1; column < 5; ++column) {
      LVITEMW cell = {};
      cell.iSubItem = column;
      cell.pszText = const_cast<wchar_t*>(texts[column - 1]->c_str());
      ::SendMessageW(list, LVM_SETITEMTEXTW, index, reinterpret_cast<LPARAM>(&cell));
    }
  }
  ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(list, nullptr, TRUE);
  ::ShowWindow(dialog, SW_SHOW);
  ::RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  Times times;
  // Taken after the forced redraw, so it covers the same work as open_ms in TimedDetails.
  times.open_ms = MillisecondsSince(start);
  if (click_header) {
    const auto click_start = Clock::now();
    LVITEMW state = {};
    state.stateMask = LVIS_STATEIMAGEMASK;
    // Item index -1 below applies the state to all rows in one message, the quickest way this list
    // has to check everything.
    state.state = INDEXTOSTATEIMAGEMASK(2);
    ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
    ::RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    times.click_ms = MillisecondsSince(click_start);
  }
  ::DestroyWindow(dialog);
  return times;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HMODULE resources = ::LoadLibraryW(GetResourceDllPath());
  if (!resources) {
    std::fprintf(stderr, "the resource library must lie beside the benchmark\n");
    return 2;
  }
  // Both must come before the first dialog: the template is looked up through this handle, and the
  // dialogs need their window classes registered.
  AfxSetResourceHandle(resources);
  RegisterDialogWindowClasses(resources);
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);

  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(_wtoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000};

  // A first round of each warms up the libraries and fonts.
  OpenDetails(MakeRows(10), false);
  OpenBareList(MakeRows(10), false);

  std::printf("details dialog open time against the system's check-box list (bare list view), best of %d\n",
              kRounds);
  std::printf("%8s %14s %14s %8s %16s %16s\n", "rows", "details ms", "bare ms", "ratio", "details us/row",
              "bare us/row");
  double largest_details_click = 0, largest_bare_click = 0;
  int largest = 0;
  for (const int n : sizes) {
    const std::vector<Row> rows = MakeRows(n);
    // Only the size given last is clicked, 10000 by default; the closing line reports that one.
    const bool click = n == sizes.back();
    // The best of a few rounds, alternating the two, so a busy moment of the machine counts less.
    Times details = {1e300, 1e300}, bare = {1e300, 1e300};
    for (int round = 0; round < kRounds; ++round) {
      const Times d = OpenDetails(rows, click);
      const Times b = OpenBareList(rows, click);
      details = {std::min(details.open_ms, d.open_ms), std::min(details.click_ms, d.click_ms)};
      bare = {std::min(bare.open_ms, b.open_ms), std::min(bare.click_ms, b.click_ms)};
    }
    std::printf("%8d %14.1f %14.1f %8.2f %16.1f %16.1f\n", n, details.open_ms, bare.open_ms,
                details.open_ms / bare.open_ms, 1000.0 * details.open_ms / n, 1000.0 * bare.open_ms / n);
    if (click) {
      largest = n;
      largest_details_click = details.click_ms;
      largest_bare_click = bare.click_ms;
    }
  }
  std::printf("header box click on %d rows: details %.1f ms, bare list (LVM_SETITEMSTATE on every row) %.1f ms\n",
              largest, largest_details_click, largest_bare_click);
  // The framework must let go of the handle before the library is freed.
  AfxSetResourceHandle(nullptr);
  ::FreeLibrary(resources);
  return 0;
}
