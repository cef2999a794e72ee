/*
 * Implements a list view with checkboxes in its cells and a header box that switches all column-0
 * boxes. Each row's lParam owns a RowData with the box states, which custom draw paints and clicks
 * or Space change. Changes to column 0 also adjust checked_rows_, from which UpdateHeaderBox
 * derives the header picture by comparing it with the row count. Bulk inserts go between BeginFill
 * and EndFill, which hold back redrawing, header watching and the picture. Row data can be reached
 * only through a live window, so it is freed at WM_DESTROY at the latest.
 */
#include "ui/checklist.h"

#include <vssym32.h>

#include <algorithm>
#include <string>

#include "host/resource_ids.h"
#include "ui/memdc.h"
#include "ui/messages.h"

namespace {

// The signed client coordinates of a mouse message (<windowsx.h> would clash with SubclassWindow).
POINT MousePoint(LPARAM lp) { return {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))}; }

}  // namespace

// MulDiv rounds to the nearest pixel: at 144 dpi 13 * 144 / 96 = 19.5 gives 20.
int CheckBoxSize(int dpi) { return ::MulDiv(13, dpi, 96); }

RECT CheckBoxRect(const RECT& cell, int dpi) {
  const int size = CheckBoxSize(dpi);
  RECT box;
  box.left = cell.left + ::MulDiv(4, dpi, 96);
  // A cell 100 wide and 20 high at 96 dpi puts the box at left 4, top (20 - 13) / 2 = 3, right 17,
  // bottom 16.
  box.top = cell.top + (cell.bottom - cell.top - size) / 2;
  box.right = box.left + size;
  box.bottom = box.top + size;
  // A narrow column or a short row shows what fits.
  box.left = std::max(box.left, cell.left);
  box.top = std::max(box.top, cell.top);
  box.right = std::min(box.right, cell.right);
  box.bottom = std::min(box.bottom, cell.bottom);
  return box;
}

void PaintCellCheckBox(HDC dc, const RECT& cell, bool checked, int dpi, HTHEME theme) {
  RECT box = CheckBoxRect(cell, dpi);
  // Clipping can leave nothing: in a column 3 pixels wide the left edge is 4 and the right edge is
  // cut to 3.
  if (box.right <= box.left || box.bottom <= box.top) return;
  if (theme) {
    ::DrawThemeBackground(theme, dc, BP_CHECKBOX, checked ? CBS_CHECKEDNORMAL : CBS_UNCHECKEDNORMAL, &box, &cell);
    return;
  }
  ::DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT | (checked ? DFCS_CHECKED : 0));
}

void PaintEmptyList(HDC dc, const RECT& area, const wchar_t* text, HFONT font, COLORREF text_color,
                    COLORREF background) {
  HBRUSH brush = ::CreateSolidBrush(background);
  ::FillRect(dc, &area, brush);
  ::DeleteObject(brush);
  // The background is already filled, so a null or empty text still leaves a clean area.
  if (!text || !*text) return;
  // Without a font the text uses whatever the device context has selected, and nothing needs
  // restoring afterwards.
  HGDIOBJ old_font = font ? ::SelectObject(dc, font) : nullptr;
  ::SetTextColor(dc, text_color);
  ::SetBkMode(dc, TRANSPARENT);
  RECT text_rect = area;
  ::DrawTextW(dc, text, -1, &text_rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  if (old_font) ::SelectObject(dc, old_font);
}

// ---- CCheckHeaderCtrl ----

CCheckHeaderCtrl::~CCheckHeaderCtrl() {
  if (m_hWnd && ::IsWindow(m_hWnd)) {
    // The subclass holds a pointer to this object, so it must come off before the object goes.
    Watch(false);
    // The header must not keep drawing from a list that is gone.
    SendMessage(HDM_SETIMAGELIST, HDSIL_NORMAL, 0);
  }
  // With no handle left, the base class's destructor has no window to act on; the header belongs
  // to the list view.
  m_hWnd = nullptr;  // never attached through the framework
  if (images_) ::ImageList_Destroy(images_);
}

// Calls that change nothing return at once. If subclassing fails, watching_ stays false and a
// later call tries again.
void CCheckHeaderCtrl::Watch(bool on) {
  if (!m_hWnd || on == watching_) return;
  // The procedure and this id together name the subclass, so setting and removing must use the
  // same pair.
  constexpr UINT_PTR kWatchId = 0x5648;
  if (on) {
    watching_ = ::SetWindowSubclass(m_hWnd, &CCheckHeaderCtrl::WatchProc, kWatchId, reinterpret_cast<DWORD_PTR>(this));
  } else {
    ::RemoveWindowSubclass(m_hWnd, &CCheckHeaderCtrl::WatchProc, kWatchId);
    watching_ = false;
  }
}

LRESULT CALLBACK CCheckHeaderCtrl::WatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data) {
  auto* self = reinterpret_cast<CCheckHeaderCtrl*>(data);
  if (msg == WM_NCDESTROY) {
    // The last chance to take the subclass off, as the window is going. Clearing the handle next
    // makes later calls return early and lets Header() bind a new header.
    self->Watch(false);
    self->m_hWnd = nullptr;
  } else if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) {
    // The header's class takes double-clicks: the second press arrives as WM_LBUTTONDBLCLK.
    self->OnPress(lp);
  }
  // The header's own handling goes on (pressed look, resizing); the list never sorts.
  return ::DefSubclassProc(hwnd, msg, wp, lp);
}

bool CCheckHeaderCtrl::CreateImageList(UINT bitmap_id, int width, int grow, COLORREF mask) {
  if (!m_hWnd) return false;
  HINSTANCE module = AfxFindResourceHandle(MAKEINTRESOURCEW(bitmap_id), MAKEINTRESOURCEW(2) /* RT_BITMAP */);
  HIMAGELIST images =
      ::ImageList_LoadImageW(module, MAKEINTRESOURCEW(bitmap_id), width, grow, mask, IMAGE_BITMAP, LR_CREATEDIBSECTION);
  // On failure the header keeps the pictures it had.
  if (!images) return false;
  SendMessage(HDM_SETIMAGELIST, HDSIL_NORMAL, reinterpret_cast<LPARAM>(images));
  // The old list is freed only after the header has the new one, so the header never refers to a
  // destroyed list.
  if (images_) ::ImageList_Destroy(images_);
  images_ = images;
  return true;
}

bool CCheckHeaderCtrl::SetItemImage(int column, int image) {
  if (!m_hWnd) return false;
  HDITEMW item = {};
  item.mask = HDI_FORMAT;
  // The current format is read first, so that adding the image flag keeps the alignment and text
  // flags.
  if (!SendMessage(HDM_GETITEMW, column, reinterpret_cast<LPARAM>(&item))) return false;
  item.mask = HDI_FORMAT | HDI_IMAGE;
  item.fmt |= HDF_IMAGE;
  item.iImage = image;
  return SendMessage(HDM_SETITEMW, column, reinterpret_cast<LPARAM>(&item)) != 0;
}

int CCheckHeaderCtrl::GetItemImage(int column) const {
  if (!m_hWnd) return -1;
  HDITEMW item = {};
  item.mask = HDI_FORMAT | HDI_IMAGE;
  if (!SendMessage(HDM_GETITEMW, column, reinterpret_cast<LPARAM>(&item))) return -1;
  // iImage means something only when the format has the image flag.
  return (item.fmt & HDF_IMAGE) ? item.iImage : -1;
}

void CCheckHeaderCtrl::OnPress(LPARAM lp) {
  // Null until CCheckListCtrl::Header() binds this object to a list.
  if (!list_) return;
  HDHITTESTINFO hit = {};
  hit.pt = MousePoint(lp);
  SendMessage(HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  // A press on a divider starts resizing the column; only the item itself is the box.
  const bool on_item = (hit.flags & HHT_ONHEADER) && !(hit.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN));
  if (on_item && hit.iItem == 0) list_->OnHeaderBoxClicked();
}

// ---- CCheckListCtrl ----

CCheckListCtrl::~CCheckListCtrl() {
  // The rows hold the only pointers to their data, so it can be freed only while the window
  // exists.
  if (m_hWnd && ::IsWindow(m_hWnd)) FreeRowData();
  if (theme_) ::CloseThemeData(theme_);
}

LRESULT CCheckListCtrl::List(UINT msg, WPARAM wp, LPARAM lp) const {
  if (!m_hWnd) return 0;
  // The class's procedure, not the window's current one, is what skips the subclass layers. It is
  // looked up once and kept, hence the mutable member.
  if (!list_proc_) list_proc_ = reinterpret_cast<WNDPROC>(::GetClassLongPtrW(m_hWnd, GCLP_WNDPROC));
  return ::CallWindowProcW(list_proc_, m_hWnd, msg, wp, lp);
}

// Binds again whenever the handle is empty, so it also works after a header was destroyed. Before
// the list has a window it returns the unbound header, whose calls then fail quietly.
CCheckHeaderCtrl& CCheckListCtrl::Header() {
  if (!header_.m_hWnd && m_hWnd) {
    if (HWND header = reinterpret_cast<HWND>(List(LVM_GETHEADER))) {
      header_.m_hWnd = header;
      header_.list_ = this;
      // A header first bound during a fill stays unwatched until EndFill.
      header_.Watch(!filling_);
    }
  }
  return header_;
}

void CCheckListCtrl::SetExtendedStyle(DWORD style) { List(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style); }

int CCheckListCtrl::InsertColumn(int column, const wchar_t* text, int format, int width, int subitem) {
  LVCOLUMNW col = {};
  col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  col.fmt = format;
  col.cx = width;
  col.pszText = const_cast<wchar_t*>(text);
  col.iSubItem = subitem;
  const int index = static_cast<int>(List(LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&col)));
  // Called for its binding alone, so presses on the header are watched as soon as there is a
  // column.
  Header();
  return index;
}

bool CCheckListCtrl::SetColumnFormat(int column, int format, int subitem) {
  LVCOLUMNW col = {};
  col.mask = LVCF_FMT | LVCF_SUBITEM;
  col.fmt = format;
  col.iSubItem = subitem;
  // The list rewrites the header item's format, which would drop its picture.
  const int image = header_.GetItemImage(column);
  const bool set = List(LVM_SETCOLUMNW, column, reinterpret_cast<LPARAM>(&col)) != 0;
  // An unbound header or an item without a picture gave -1, and then there is nothing to put back.
  if (image >= 0) header_.SetItemImage(column, image);
  return set;
}

bool CCheckListCtrl::CreateHeaderImageList(UINT bitmap_id, int width, int grow, COLORREF mask) {
  return Header().CreateImageList(bitmap_id, width, grow, mask);
}

bool CCheckListCtrl::SetHeaderImage(int column, int image) { return Header().SetItemImage(column, image); }

int CCheckListCtrl::GetItemCount() const { return static_cast<int>(List(LVM_GETITEMCOUNT)); }

// Null for a row out of range and for one whose data was detached. The row keeps ownership, so
// callers must not delete the result.
CCheckListCtrl::RowData* CCheckListCtrl::Row(int row) const {
  LVITEMW item = {};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (row < 0 || !List(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
  return reinterpret_cast<RowData*>(item.lParam);
}

// The rows themselves stay in the list, but without checkboxes.
void CCheckListCtrl::FreeRowData() {
  // Each row's data is detached before it is freed, so the deletion
  // notifications that follow see nothing left to free.
  const int count = GetItemCount();
  for (int row = 0; row < count; ++row) {
    RowData* data = Row(row);
    if (!data) continue;
    LVITEMW item = {};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    item.lParam = 0;
    List(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    delete data;
  }
  checked_rows_ = 0;
}

void CCheckListCtrl::DeleteAllItems() {
  // Must precede the deletion, which would take away the only pointers to the data.
  FreeRowData();
  List(LVM_DELETEALLITEMS);
  UpdateHeaderBox();
}

void CCheckListCtrl::BeginFill(int count) {
  // Set before Header() is called, because binding a header starts the watch unless a fill is on.
  filling_ = true;
  Header().Watch(false);
  List(WM_SETREDRAW, FALSE);
  List(LVM_SETITEMCOUNT, static_cast<WPARAM>(std::max(count, 0)));
}

void CCheckListCtrl::EndFill() {
  // Cleared first, because UpdateHeaderBox leaves the picture alone while it is set.
  filling_ = false;
  Header().Watch(true);
  UpdateHeaderBox();
  List(WM_SETREDRAW, TRUE);
  // Changes made while redrawing was off were not painted, so the whole list is marked for
  // painting.
  Invalidate();
}

int CCheckListCtrl::InsertItem(int row, const wchar_t* text) {
  auto* data = new RowData;
  LVITEMW item = {};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = row;
  item.pszText = const_cast<wchar_t*>(text ? text : L"");
  item.lParam = reinterpret_cast<LPARAM>(data);
  const int index = static_cast<int>(List(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  // No row took the pointer, so it is still this method's to free.
  if (index < 0) {
    delete data;
    return -1;
  }
  // A new row has no box, so a fully checked list stops being one: 3 of 3 becomes 3 of 4.
  UpdateHeaderBox();
  return index;
}

bool CCheckListCtrl::SetItemText(int row, int column, const wchar_t* text) {
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = const_cast<wchar_t*>(text ? text : L"");
  return List(LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item)) != 0;
}

bool CCheckListCtrl::SetCheckbox(int row, int column, int state) {
  RowData* data = Row(row);
  if (!data || column < 0) return false;
  // Columns skipped on the way get -1, no box: a first box in column 2 makes the vector -1, -1,
  // state.
  if (data->checks.size() <= static_cast<size_t>(column)) data->checks.resize(static_cast<size_t>(column) + 1, -1);
  int& cell = data->checks[static_cast<size_t>(column)];
  const int value = state ? 1 : 0;
  // Adds only the difference: 1 for a box newly checked, -1 for one unchecked, 0 when the state
  // stays. A cell without a box counts as unchecked.
  if (column == 0) checked_rows_ += value - (cell == 1 ? 1 : 0);
  cell = value;
  if (!filling_) List(LVM_REDRAWITEMS, row, row);
  UpdateHeaderBox();
  return true;
}

int CCheckListCtrl::GetCheckbox(int row, int column) const {
  const RowData* data = Row(row);
  if (!data || column < 0 || data->checks.size() <= static_cast<size_t>(column)) return 0;
  return data->checks[static_cast<size_t>(column)] == 1 ? 1 : 0;
}

void CCheckListCtrl::UpdateHeaderBox() {
  const int count = GetItemCount();
  // An empty list counts as unchecked, although 0 of 0 would match.
  header_checked_ = count > 0 && checked_rows_ == count;
  // The flag is kept current during a fill; only the picture waits for EndFill.
  if (filling_) return;
  // Only a header that was given its box picture shows the state.
  const int image = header_checked_ ? kHeaderImageChecked : kHeaderImageUnchecked;
  const int shown = Header().GetItemImage(0);
  // The picture is set only when it differs, which spares the header a message on most changes.
  if (shown >= 0 && shown != image) header_.SetItemImage(0, image);
}

void CCheckListCtrl::OnHeaderBoxClicked() {
  header_checked_ = !header_checked_;
  const int count = GetItemCount();
  int checked = 0;
  // Writes the new state to the rows that have a column-0 box and counts afresh. The parent gets
  // no WM_CHECKLIST_CHECKBOX_CLICKED for these rows.
  for (int row = 0; row < count; ++row) {
    RowData* data = Row(row);
    if (!data || data->checks.empty() || data->checks[0] < 0) continue;
    data->checks[0] = header_checked_ ? 1 : 0;
    checked += data->checks[0];
  }
  checked_rows_ = checked;
  header_.SetItemImage(0, header_checked_ ? kHeaderImageChecked : kHeaderImageUnchecked);
  Invalidate(FALSE);
}

bool CCheckListCtrl::ClickCell(POINT point) {
  LVHITTESTINFO hit = {};
  hit.pt = point;
  List(LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  // The point is not compared with CheckBoxRect: a hit on the item's part of the cell is enough.
  // Empty space gives row -1.
  if (hit.iItem < 0 || hit.iSubItem < 0 || !(hit.flags & LVHT_ONITEM)) return false;
  return ToggleCell(hit.iItem, hit.iSubItem);
}

bool CCheckListCtrl::ToggleCell(int row, int column) {
  RowData* data = Row(row);
  const auto index = static_cast<size_t>(column);
  // A negative column would become a huge index, so it is rejected before the index is used.
  if (!data || column < 0 || data->checks.size() <= index || data->checks[index] < 0) return false;
  data->checks[index] = data->checks[index] ? 0 : 1;
  if (column == 0) checked_rows_ += data->checks[index] ? 1 : -1;
  List(LVM_REDRAWITEMS, row, row);
  // Runs before the parent is told, so a handler that asks for HeaderChecked or GetCheckbox sees
  // the new state.
  UpdateHeaderBox();
  ::SendMessageW(::GetParent(m_hWnd), WM_CHECKLIST_CHECKBOX_CLICKED, row, column);
  return true;
}

bool CCheckListCtrl::ToggleFocusedRow() {
  // Starting at -1 searches from the first row; -1 comes back when no row has the focus.
  const int row = static_cast<int>(List(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
  return row >= 0 && ToggleCell(row, 0);
}

bool CCheckListCtrl::CellRect(int row, int column, RECT* rect) const {
  RECT r = {};
  if (column == 0) {
    // Subitem 0's bounds are the whole row; the cell ends with the column.
    r.left = LVIR_BOUNDS;
    if (!List(LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r))) return false;
    // With the row starting at 0 and a column 80 wide, the cell ends at 80 instead of at the row's
    // end.
    r.right = r.left + static_cast<int>(List(LVM_GETCOLUMNWIDTH, 0));
  } else {
    // On the way in, top carries the subitem and left the kind of rectangle; the list overwrites
    // both with the result.
    r.top = column;
    r.left = LVIR_BOUNDS;
    if (!List(LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&r))) return false;
  }
  *rect = r;
  return true;
}

void CCheckListCtrl::OpenTheme() {
  if (theme_) ::CloseThemeData(theme_);
  theme_ = (::IsThemeActive() && ::IsAppThemed()) ? ::OpenThemeData(m_hWnd, L"BUTTON") : nullptr;
  // Set even when no theme could be opened, so painting does not try again each time; a theme
  // change calls this directly.
  theme_tried_ = true;
}

// Each stage's answer asks for the next: the list's prepaint asks for item notices, an item's
// prepaint asks for its postpaint, and there the boxes are drawn.
LRESULT CCheckListCtrl::OnCustomDraw(NMLVCUSTOMDRAW* draw) {
  switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      if (!theme_tried_) OpenTheme();
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      // Drawing after the item keeps the list's own background and text from covering the boxes.
      return CDRF_NOTIFYPOSTPAINT;
    case CDDS_ITEMPOSTPAINT: {
      const auto* data = reinterpret_cast<const RowData*>(draw->nmcd.lItemlParam);
      // FreeRowData leaves rows with a null lParam, which may still be painted.
      if (!data) return CDRF_DODEFAULT;
      const int row = static_cast<int>(draw->nmcd.dwItemSpec);
      const int dpi = ::GetDeviceCaps(draw->nmcd.hdc, LOGPIXELSX);
      for (size_t column = 0; column < data->checks.size(); ++column) {
        RECT cell;
        if (data->checks[column] >= 0 && CellRect(row, static_cast<int>(column), &cell))
          PaintCellCheckBox(draw->nmcd.hdc, cell, data->checks[column] == 1, dpi, theme_);
      }
      return CDRF_DODEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

void CCheckListCtrl::PaintEmpty(HDC dc) {
  RECT area;
  GetClientRect(&area);
  // Below the header, which paints itself.
  if (HWND header = Header().m_hWnd) {
    RECT header_rect;
    ::GetWindowRect(header, &header_rect);
    ScreenToClient(&header_rect);
    // In client coordinates now: a visible header 24 pixels high moves the top of the area to 24,
    // a hidden one takes no room.
    if (::IsWindowVisible(header)) area.top = std::max(area.top, header_rect.bottom);
  }
  COLORREF background = static_cast<COLORREF>(List(LVM_GETBKCOLOR));
  // The list may have no colour of its own set; the system's window colours then stand in.
  if (background == CLR_NONE) background = ::GetSysColor(COLOR_WINDOW);
  COLORREF text_color = static_cast<COLORREF>(List(LVM_GETTEXTCOLOR));
  if (text_color == CLR_NONE || text_color == CLR_DEFAULT) text_color = ::GetSysColor(COLOR_WINDOWTEXT);
  const std::wstring text = AfxLoadString(IDS_EMPTY_LIST);
  CMemDC memory(dc, area);
  PaintEmptyList(memory, area, text.c_str(), GetFont(), text_color, background);
}

// True means the message is finished with *result as its answer; false lets the list view handle
// it as well.
bool CCheckListCtrl::OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // Every click on a box toggles it, the second of a double-click too;
      // the list still selects the row and reports the double-click.
      ClickCell(MousePoint(lp));
      return false;
    case WM_KEYDOWN:
      // As in the system's check-box list: Space toggles the focused row's box,
      // once per press (bit 30 marks the repeats of a held key).
      if (wp == VK_SPACE && !(lp & (1 << 30))) ToggleFocusedRow();
      return false;
    case WM_CHAR:
      // The list would otherwise search its rows for a space and beep.
      if (wp != L' ') return false;
      *result = 0;
      return true;
    case WM_ERASEBKGND:
      // With no rows the erase is reported as done, because PaintEmpty fills the background
      // itself; erasing here too could flicker.
      if (GetItemCount() != 0) return false;
      *result = 1;
      return true;
    case WM_PAINT: {
      if (GetItemCount() != 0) return false;
      // A device context passed in wParam is painted directly, without BeginPaint, which is for
      // the window's own update region.
      if (wp) {
        PaintEmpty(reinterpret_cast<HDC>(wp));
      } else {
        PAINTSTRUCT ps;
        // BeginPaint also validates the update region; without it WM_PAINT would keep coming.
        HDC dc = ::BeginPaint(m_hWnd, &ps);
        PaintEmpty(dc);
        ::EndPaint(m_hWnd, &ps);
      }
      *result = 0;
      return true;
    }
    case WM_THEMECHANGED:
      // Theme handles do not outlast a theme change, so the old one is closed and a new one opened
      // before the next paint.
      OpenTheme();
      return false;
    case WM_DESTROY:
      // The rows still exist at this point, so their data can be reached; the deletions that
      // follow find null pointers.
      FreeRowData();
      return false;
    default:
      return false;
  }
}

bool CCheckListCtrl::OnReflectedMessage(UINT msg, WPARAM, LPARAM lp, LRESULT* result) {
  if (msg != WM_NOTIFY) return false;
  auto* header = reinterpret_cast<NMHDR*>(lp);
  // Notices from other windows are left alone, as their codes and structures do not concern this
  // list.
  if (header->hwndFrom != m_hWnd) return false;
  switch (header->code) {
    case NM_CUSTOMDRAW:
      *result = OnCustomDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(lp));
      return true;
    case LVN_DELETEALLITEMS:
      // FALSE: the list then reports each row, so rows deleted by anyone free their data.
      *result = FALSE;
      return true;
    case LVN_DELETEITEM: {
      const auto* data = reinterpret_cast<RowData*>(reinterpret_cast<NMLISTVIEW*>(lp)->lParam);
      // The count must drop before the data is freed, since the state is read from it. Rows
      // detached by FreeRowData arrive with null and change nothing.
      if (data && !data->checks.empty() && data->checks[0] == 1) --checked_rows_;
      delete data;
      *result = 0;
      return true;
    }
    default:
      return false;  // NM_DBLCLK and the rest go on to the dialog
  }
}
