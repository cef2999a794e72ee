/*
 * Lists the report items with a checkbox each and previews an item's content on a double-click.
 * OnInitDialog needs its controls bound by the base call, and it builds the columns before the
 * rows. From then on row i stands for m_items.At(i), which both the double-click lookup and the
 * write-back in OnOK rely on, so the item list must not change length while the dialog is open. A
 * double-click goes from OnMessage through OnDblclkItemList to ShowItemContent, which fills the
 * labels and the view.
 */
#include "viewer/Details.h"

#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"
#include "viewer/content_view.h"

namespace {

constexpr int kTitleControl = 1015;
constexpr int kFileNameControl = 1010;
constexpr int kDescriptionControl = 28979;
constexpr int kContentControl = 1014;
constexpr int kItemListControl = 24980;

// The view takes the largest dump (270404 characters) and more.
constexpr UINT kContentTextLimit = 0x0FFFFFFF;

// Shares of the list width, in 64ths, of columns 0 to 3; column 4 takes the rest.
constexpr int kColumnShares[] = {9, 18, 17, 12};
constexpr int kColumnFormats[] = {LVCFMT_LEFT, LVCFMT_LEFT, LVCFMT_LEFT, LVCFMT_LEFT, LVCFMT_RIGHT};
constexpr int kColumnCount = 5;

// The wait cursor for the scope of a file load.
class WaitCursor {
 public:
  WaitCursor() {
    if (CWinApp* app = AfxGetApp()) app->BeginWaitCursor();
  }
  ~WaitCursor() {
    if (CWinApp* app = AfxGetApp()) app->EndWaitCursor();
  }
  // A copy would call EndWaitCursor a second time, leaving the begin and end calls unbalanced.
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// The text of a file in the current thread's ANSI code page.
std::u16string DecodeThreadAnsi(std::string_view ansi) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty input is answered here.
  if (ansi.empty()) return std::u16string();
  const int length = static_cast<int>(ansi.size());
  // Without an output buffer the call only returns the number of UTF-16 units needed. The explicit
  // length means no terminating zero is counted.
  const int needed = ::MultiByteToWideChar(CP_THREAD_ACP, 0, ansi.data(), length, nullptr, 0);
  if (needed <= 0) return std::u16string();
  std::wstring text(static_cast<size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_THREAD_ACP, 0, ansi.data(), length, text.data(), needed);
  return vx::as_u16(text);
}

}  // namespace

CDetails::CDetails(vx::ReportItemList& items, CWnd* parent) : CDialog(IDD_DETAILS, parent), m_items(items) {}

void CDetails::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, kTitleControl, m_title);
  DDX_Control(dx, kFileNameControl, m_fileName);
  DDX_Control(dx, kDescriptionControl, m_description);
  DDX_Control(dx, kContentControl, m_content);
  DDX_Control(dx, kItemListControl, m_itemList);
}

BOOL CDetails::OnInitDialog() {
  CDialog::OnInitDialog();

  m_title.SetTextColor(RGB(0, 0, 255));
  m_title.SetBkColor(RGB(255, 255, 255));
  m_title.SetMargins(0, 4);
  LOGFONTW title_font = {};
  if (HFONT current = m_title.GetFont(); current && ::GetObjectW(current, sizeof(title_font), &title_font)) {
    // Two logical units larger whichever sign the height has.
    title_font.lfHeight = title_font.lfHeight > 0 ? title_font.lfHeight + 2 : title_font.lfHeight - 2;
    title_font.lfWeight = FW_NORMAL;
    // The member keeps the font alive, because a control uses the font handle it is given without
    // owning it.
    m_titleFont.reset(::CreateFontIndirectW(&title_font));
    if (m_titleFont) m_title.SetFont(static_cast<HFONT>(m_titleFont.get()));
  }
  m_title.SetWindowText(GetStringResource(IDS_DETAILS_TITLE));

  LOGFONTW content_font = {};
  if (HFONT current = m_content.GetFont(); current && ::GetObjectW(current, sizeof(content_font), &content_font)) {
    // Only the face changes; the size stays that of the control's current font. A fixed-pitch face
    // keeps the dump's columns aligned.
    wcscpy_s(content_font.lfFaceName, std::size(content_font.lfFaceName), L"Courier New");
    m_contentFont.reset(::CreateFontIndirectW(&content_font));
    if (m_contentFont) m_content.SetFont(static_cast<HFONT>(m_contentFont.get()), TRUE);
  }
  m_content.SetLimitText(kContentTextLimit);

  InitItemList();
  FillItemList();
  return TRUE;
}

void CDetails::InitItemList() {
  m_itemList.SetExtendedStyle(LVS_EX_FULLROWSELECT);

  RECT rect;
  m_itemList.GetWindowRect(&rect);
  const int width = rect.right - rect.left - 2;
  std::wstring headers[kColumnCount];
  // Relies on the five header string ids being consecutive from IDS_COL_INCLUDE on.
  for (int column = 0; column < kColumnCount; ++column) headers[column] = GetStringResource(IDS_COL_INCLUDE + column);

  // The last column absorbs what integer division drops. A width of 300 gives 42, 84, 79 and 56,
  // together 261, and leaves 300 - 261 - 2 = 37 for column 4.
  int used = 0;
  for (int column = 0; column < kColumnCount; ++column) {
    int column_width = 0;
    if (column < kColumnCount - 1) {
      column_width = kColumnShares[column] * width / 64;
      used += column_width;
    } else {
      column_width = width - used - 2;
    }
    m_itemList.InsertColumn(column, headers[column].c_str(), kColumnFormats[column], column_width, column);
  }

  m_itemList.CreateHeaderImageList(IDB_HEADER, 16, 3, RGB(255, 0, 255));
  for (int column = 0; column < kColumnCount; ++column)
    m_itemList.SetHeaderImage(column, column == 0 ? kHeaderImageUnchecked : kHeaderImageBlank);
  for (int column = 0; column < kColumnCount; ++column)
    m_itemList.SetColumnFormat(column, kColumnFormats[column], column);
}

void CDetails::FillItemList() {
  m_itemList.DeleteAllItems();
  m_itemList.BeginFill(static_cast<int>(m_items.Count()));
  for (size_t i = 0; i < m_items.Count(); ++i) {
    const vx::ReportItem& item = m_items.At(i);
    const int row = static_cast<int>(i);
    // The row must exist before its checkbox and cells can be set. Column 0 shows only the
    // checkbox, so its text is empty.
    m_itemList.InsertItem(row, L"");
    m_itemList.SetCheckbox(row, 0, item.included);
    const std::u16string name(vx::FileNameOfPath(item.path));
    m_itemList.SetItemText(row, 1, vx::as_wcstr(name));
    m_itemList.SetItemText(row, 2, vx::as_wcstr(item.description));
    m_itemList.SetItemText(row, 3, vx::as_wcstr(item.type_text));
    m_itemList.SetItemText(row, 4, vx::as_wcstr(item.size_text));
  }
  m_itemList.EndFill();
}

void CDetails::OnOK() {
  // The states are read before the base call, which ends the dialog.
  for (size_t i = 0; i < m_items.Count(); ++i) m_items.At(i).included = m_itemList.GetCheckbox(static_cast<int>(i), 0);
  CDialog::OnOK();
}

bool CDetails::OnMessage(UINT msg, WPARAM, LPARAM lp, LRESULT* result) {
  if (msg != WM_NOTIFY) return false;
  // lp points to an NMHDR only for WM_NOTIFY, so the message is checked first.
  const auto* header = reinterpret_cast<const NMHDR*>(lp);
  if (header->idFrom != kItemListControl || header->code != static_cast<UINT>(NM_DBLCLK)) return false;
  *result = OnDblclkItemList(reinterpret_cast<const NMITEMACTIVATE*>(lp));
  return true;
}

LRESULT CDetails::OnDblclkItemList(const NMITEMACTIVATE* activate) {
  // Emptied before the row check, so a double-click outside the rows or on an unreadable file
  // leaves the view empty while the labels keep their earlier text.
  m_content.SetWindowText(L"");
  const int row = activate->iItem;
  // iItem is -1 when the double-click hits no row.
  if (row < 0 || static_cast<size_t>(row) >= m_items.Count()) return 0;
  ShowItemContent(m_items.At(static_cast<size_t>(row)));
  return 0;
}

void CDetails::ShowItemContent(const vx::ReportItem& item) {
  // The portable loader reads by the full 64-bit size, with read and write sharing,
  // and decides between text and dump; a file it cannot read changes nothing.
  WaitCursor wait;
  vx::ItemContent content;
  if (!vx::LoadItemContent(vx::NativeFileSystem(), item.path, DecodeThreadAnsi, &content)) return;
  const std::u16string name(vx::FileNameOfPath(item.path));
  m_fileName.SetWindowText(vx::as_wcstr(name));
  m_description.SetWindowText(vx::as_wcstr(item.description));
  if (content.hex_dump) {
    ShowDumpText(content.text);
  } else {
    m_content.SetWindowText(vx::as_wcstr(content.text));
  }
}

void CDetails::ShowHexDump(const uint8_t* bytes, size_t count) { ShowDumpText(vx::HexDumpText(bytes, count)); }

void CDetails::ShowDumpText(const std::u16string& dump) {
  m_content.SetWindowText(vx::as_wcstr(dump));
  // EM_SCROLLCARET scrolls to wherever the caret is, so the caret has to be moved first.
  m_content.SetSel(0, 0);
  m_content.SendMessage(EM_SCROLLCARET);
}
