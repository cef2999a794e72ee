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

int CheckBoxSize(int dpi) { return ::MulDiv(13, dpi, 96); }

RECT CheckBoxRect(const RECT& cell, int dpi) {
  const int size = CheckBoxSize(dpi);
  RECT box;
  box.left = cell.left + ::MulDiv(4, dpi, 96);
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
  if (!text || !*text) return;
  HGDIOBJ old_font = font ? ::SelectObject(dc, font) : nullptr;
  ::SetTextColor(dc, text_color);
  ::SetBkMode(dc, TRANSPARENT);
  RECT text_rect = area;
  ::DrawTextW(dc, text, -1, &text_rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  if (old_font) ::SelectObject(dc, old_font);
}

// ---- CCheckHeaderCtrl ----

CCheckHeaderCtrl::~CCheckHeaderCtrl() {
  // The header must not keep drawing from a list that is gone.
  if (m_hWnd && ::IsWindow(m_hWnd)) SendMessage(HDM_SETIMAGELIST, HDSIL_NORMAL, 0);
  if (images_) ::ImageList_Destroy(images_);
}

bool CCheckHeaderCtrl::CreateImageList(UINT bitmap_id, int width, int grow, COLORREF mask) {
  if (!m_hWnd) return false;
  HINSTANCE module = AfxFindResourceHandle(MAKEINTRESOURCEW(bitmap_id), MAKEINTRESOURCEW(2) /* RT_BITMAP */);
  HIMAGELIST images =
      ::ImageList_LoadImageW(module, MAKEINTRESOURCEW(bitmap_id), width, grow, mask, IMAGE_BITMAP, LR_CREATEDIBSECTION);
  if (!images) return false;
  SendMessage(HDM_SETIMAGELIST, HDSIL_NORMAL, reinterpret_cast<LPARAM>(images));
  if (images_) ::ImageList_Destroy(images_);
  images_ = images;
  return true;
}

bool CCheckHeaderCtrl::SetItemImage(int column, int image) {
  if (!m_hWnd) return false;
  HDITEMW item = {};
  item.mask = HDI_FORMAT;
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
  return (item.fmt & HDF_IMAGE) ? item.iImage : -1;
}

bool CCheckHeaderCtrl::OnWindowMessage(UINT msg, WPARAM, LPARAM lp, LRESULT*) {
  if (msg == WM_LBUTTONDOWN && list_) {
    HDHITTESTINFO hit = {};
    hit.pt = MousePoint(lp);
    SendMessage(HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
    // A press on a divider starts resizing the column; only the item itself is the box.
    const bool on_item = (hit.flags & HHT_ONHEADER) && !(hit.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN));
    if (on_item && hit.iItem == 0) list_->OnHeaderBoxClicked();
  }
  // The header's own handling goes on (pressed look, resizing); the list never sorts.
  return false;
}

// ---- CCheckListCtrl ----

CCheckListCtrl::~CCheckListCtrl() {
  if (m_hWnd && ::IsWindow(m_hWnd)) FreeRowData();
  if (theme_) ::CloseThemeData(theme_);
}

CCheckHeaderCtrl& CCheckListCtrl::Header() {
  if (!header_.m_hWnd && m_hWnd) {
    HWND header = reinterpret_cast<HWND>(SendMessage(LVM_GETHEADER));
    if (header && header_.SubclassWindow(header)) header_.list_ = this;
  }
  return header_;
}

void CCheckListCtrl::SetExtendedStyle(DWORD style) { SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style); }

int CCheckListCtrl::InsertColumn(int column, const wchar_t* text, int format, int width, int subitem) {
  LVCOLUMNW col = {};
  col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  col.fmt = format;
  col.cx = width;
  col.pszText = const_cast<wchar_t*>(text);
  col.iSubItem = subitem;
  const int index = static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&col)));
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
  const bool set = SendMessage(LVM_SETCOLUMNW, column, reinterpret_cast<LPARAM>(&col)) != 0;
  if (image >= 0) header_.SetItemImage(column, image);
  return set;
}

bool CCheckListCtrl::CreateHeaderImageList(UINT bitmap_id, int width, int grow, COLORREF mask) {
  return Header().CreateImageList(bitmap_id, width, grow, mask);
}

bool CCheckListCtrl::SetHeaderImage(int column, int image) { return Header().SetItemImage(column, image); }

int CCheckListCtrl::GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }

CCheckListCtrl::RowData* CCheckListCtrl::Row(int row) const {
  LVITEMW item = {};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (row < 0 || !SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
  return reinterpret_cast<RowData*>(item.lParam);
}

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
    SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    delete data;
  }
}

void CCheckListCtrl::DeleteAllItems() {
  FreeRowData();
  SendMessage(LVM_DELETEALLITEMS);
  UpdateHeaderBox();
}

int CCheckListCtrl::InsertItem(int row, const wchar_t* text) {
  auto* data = new RowData;
  LVITEMW item = {};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = row;
  item.pszText = const_cast<wchar_t*>(text ? text : L"");
  item.lParam = reinterpret_cast<LPARAM>(data);
  const int index = static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (index < 0) {
    delete data;
    return -1;
  }
  UpdateHeaderBox();
  return index;
}

bool CCheckListCtrl::SetItemText(int row, int column, const wchar_t* text) {
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = const_cast<wchar_t*>(text ? text : L"");
  return SendMessage(LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item)) != 0;
}

bool CCheckListCtrl::SetCheckbox(int row, int column, int state) {
  RowData* data = Row(row);
  if (!data || column < 0) return false;
  if (data->checks.size() <= static_cast<size_t>(column)) data->checks.resize(static_cast<size_t>(column) + 1, -1);
  data->checks[static_cast<size_t>(column)] = state ? 1 : 0;
  SendMessage(LVM_REDRAWITEMS, row, row);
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
  bool all = count > 0;
  for (int row = 0; row < count && all; ++row) all = GetCheckbox(row, 0) == 1;
  header_checked_ = all;
  // Only a header that was given its box picture shows the state.
  if (Header().GetItemImage(0) >= 0) header_.SetItemImage(0, all ? kHeaderImageChecked : kHeaderImageUnchecked);
}

void CCheckListCtrl::OnHeaderBoxClicked() {
  header_checked_ = !header_checked_;
  const int count = GetItemCount();
  for (int row = 0; row < count; ++row) {
    RowData* data = Row(row);
    if (data && !data->checks.empty() && data->checks[0] >= 0) data->checks[0] = header_checked_ ? 1 : 0;
  }
  header_.SetItemImage(0, header_checked_ ? kHeaderImageChecked : kHeaderImageUnchecked);
  Invalidate(FALSE);
}

bool CCheckListCtrl::ClickCell(POINT point) {
  LVHITTESTINFO hit = {};
  hit.pt = point;
  SendMessage(LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  if (hit.iItem < 0 || hit.iSubItem < 0 || !(hit.flags & LVHT_ONITEM)) return false;
  RowData* data = Row(hit.iItem);
  const auto column = static_cast<size_t>(hit.iSubItem);
  if (!data || data->checks.size() <= column || data->checks[column] < 0) return false;
  data->checks[column] = data->checks[column] ? 0 : 1;
  SendMessage(LVM_REDRAWITEMS, hit.iItem, hit.iItem);
  UpdateHeaderBox();
  ::SendMessageW(::GetParent(m_hWnd), WM_CHECKLIST_CHECKBOX_CLICKED, hit.iItem, hit.iSubItem);
  return true;
}

bool CCheckListCtrl::CellRect(int row, int column, RECT* rect) const {
  RECT r = {};
  if (column == 0) {
    // Subitem 0's bounds are the whole row; the cell ends with the column.
    r.left = LVIR_BOUNDS;
    if (!SendMessage(LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r))) return false;
    r.right = r.left + static_cast<int>(SendMessage(LVM_GETCOLUMNWIDTH, 0));
  } else {
    r.top = column;
    r.left = LVIR_BOUNDS;
    if (!SendMessage(LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&r))) return false;
  }
  *rect = r;
  return true;
}

void CCheckListCtrl::OpenTheme() {
  if (theme_) ::CloseThemeData(theme_);
  theme_ = (::IsThemeActive() && ::IsAppThemed()) ? ::OpenThemeData(m_hWnd, L"BUTTON") : nullptr;
  theme_tried_ = true;
}

LRESULT CCheckListCtrl::OnCustomDraw(NMLVCUSTOMDRAW* draw) {
  switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      if (!theme_tried_) OpenTheme();
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYPOSTPAINT;
    case CDDS_ITEMPOSTPAINT: {
      const auto* data = reinterpret_cast<const RowData*>(draw->nmcd.lItemlParam);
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
    if (::IsWindowVisible(header)) area.top = std::max(area.top, header_rect.bottom);
  }
  COLORREF background = static_cast<COLORREF>(SendMessage(LVM_GETBKCOLOR));
  if (background == CLR_NONE) background = ::GetSysColor(COLOR_WINDOW);
  COLORREF text_color = static_cast<COLORREF>(SendMessage(LVM_GETTEXTCOLOR));
  if (text_color == CLR_NONE || text_color == CLR_DEFAULT) text_color = ::GetSysColor(COLOR_WINDOWTEXT);
  const std::wstring text = AfxLoadString(IDS_EMPTY_LIST);
  CMemDC memory(dc, area);
  PaintEmptyList(memory, area, text.c_str(), GetFont(), text_color, background);
}

bool CCheckListCtrl::OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // Every click on a box toggles it, the second of a double-click too;
      // the list still selects the row and reports the double-click.
      ClickCell(MousePoint(lp));
      return false;
    case WM_ERASEBKGND:
      if (GetItemCount() != 0) return false;
      *result = 1;
      return true;
    case WM_PAINT: {
      if (GetItemCount() != 0) return false;
      if (wp) {
        PaintEmpty(reinterpret_cast<HDC>(wp));
      } else {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(m_hWnd, &ps);
        PaintEmpty(dc);
        ::EndPaint(m_hWnd, &ps);
      }
      *result = 0;
      return true;
    }
    case WM_THEMECHANGED:
      OpenTheme();
      return false;
    case WM_DESTROY:
      FreeRowData();
      return false;
    default:
      return false;
  }
}

bool CCheckListCtrl::OnReflectedMessage(UINT msg, WPARAM, LPARAM lp, LRESULT* result) {
  if (msg != WM_NOTIFY) return false;
  auto* header = reinterpret_cast<NMHDR*>(lp);
  if (header->hwndFrom != m_hWnd) return false;
  switch (header->code) {
    case NM_CUSTOMDRAW:
      *result = OnCustomDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(lp));
      return true;
    case LVN_DELETEALLITEMS:
      // FALSE: the list then reports each row, so rows deleted by anyone free their data.
      *result = FALSE;
      return true;
    case LVN_DELETEITEM:
      delete reinterpret_cast<RowData*>(reinterpret_cast<NMLISTVIEW*>(lp)->lParam);
      *result = 0;
      return true;
    default:
      return false;  // NM_DBLCLK and the rest go on to the dialog
  }
}
