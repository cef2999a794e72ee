// A report-view list whose cells can hold checkboxes, and its header, whose
// column-0 picture is a box that checks or unchecks every row at once.
// Checkboxes are drawn through the list's custom draw (reflected back to the
// control) and toggled by clicks or, on the focused row's column-0 box, by
// Space; the painting is a function of the device context, rectangle and
// state, so it can be rendered into a memory DC. The list counts its checked
// column-0 boxes, so the header box follows a change without a scan.
#pragma once

#include <windows.h>

#include <commctrl.h>
#include <uxtheme.h>

#include <vector>

#include "ui/framework.h"

// Header pictures of the kit's image list.
enum CheckHeaderImage { kHeaderImageBlank = 0, kHeaderImageUnchecked = 1, kHeaderImageChecked = 2 };

// Side of a checkbox at this many dots per inch (13 pixels at 96).
int CheckBoxSize(int dpi);
// Where the checkbox of a cell goes: a square of CheckBoxSize, vertically
// centred, a small scaled margin from the cell's left edge, clipped to the cell.
RECT CheckBoxRect(const RECT& cell, int dpi);
// Draws a cell's checkbox: with the visual style's button part when `theme`
// (an open "BUTTON" theme) is given, else the classic frame control.
void PaintCellCheckBox(HDC dc, const RECT& cell, bool checked, int dpi, HTHEME theme);
// Paints an empty list's client area: the background, and the text centred in it.
void PaintEmptyList(HDC dc, const RECT& area, const wchar_t* text, HFONT font, COLORREF text_color,
                    COLORREF background);

class CCheckListCtrl;

// The list's header: hands clicks on its column-0 item to the list (each
// click of a double-click counts, as on the rows). It watches the header's
// mouse through a subclass of its own, which the list takes off while it
// fills: the list view asks its header for column geometry on every change
// of a row, and a subclass layer makes each of those calls a window-property
// lookup (under Wine a server round trip).
class CCheckHeaderCtrl : public CWnd {
 public:
  CCheckHeaderCtrl() = default;
  // Stops watching, takes the image list back from a live header and frees it.
  ~CCheckHeaderCtrl() override;
  // Makes the header's image list from a bitmap of the resource module and hands it over.
  bool CreateImageList(UINT bitmap_id, int width, int grow, COLORREF mask);
  // Sets item `column`'s picture, adding HDF_IMAGE to its format.
  bool SetItemImage(int column, int image);
  // The picture item `column` shows; -1 when it has none.
  int GetItemImage(int column) const;

 private:
  friend class CCheckListCtrl;
  static LRESULT CALLBACK WatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data);
  // Starts or stops watching the header's mouse.
  void Watch(bool on);
  void OnPress(LPARAM lp);
  CCheckListCtrl* list_ = nullptr;
  HIMAGELIST images_ = nullptr;
  bool watching_ = false;
};

class CCheckListCtrl : public CWnd {
 public:
  CCheckListCtrl() = default;
  // Frees the rows' data of a live list.
  ~CCheckListCtrl() override;

  // LVM_SETEXTENDEDLISTVIEWSTYLE with mask 0: `style` becomes the whole extended style.
  void SetExtendedStyle(DWORD style);
  // LVM_INSERTCOLUMNW; returns the new column's index or -1.
  int InsertColumn(int column, const wchar_t* text, int format, int width, int subitem);
  // Sets a column's alignment (LVCF_FMT | LVCF_SUBITEM only).
  bool SetColumnFormat(int column, int format, int subitem);
  // The header image list from bitmap `bitmap_id` of the resource module.
  bool CreateHeaderImageList(UINT bitmap_id, int width, int grow, COLORREF mask);
  // A header item's picture (a CheckHeaderImage).
  bool SetHeaderImage(int column, int image);
  // Deletes every row and frees the rows' checkbox data.
  void DeleteAllItems();
  // Before `count` rows are inserted: reserves their space and stops redrawing.
  void BeginFill(int count);
  // After the fill: shows the header box's state and redraws the list once.
  void EndFill();
  // Inserts a row with this text in column 0 and no checkbox; returns its index or -1.
  int InsertItem(int row, const wchar_t* text);
  // Sets the text of cell (row, column).
  bool SetItemText(int row, int column, const wchar_t* text);
  // Gives cell (row, column) a checkbox in state 1 (checked) or 0.
  bool SetCheckbox(int row, int column, int state);
  // 1 when the cell's checkbox is checked, 0 when unchecked or the cell has none.
  int GetCheckbox(int row, int column) const;
  // Number of rows.
  int GetItemCount() const;
  // Whether the header's column-0 box shows checked: every row's column-0 box is.
  bool HeaderChecked() const { return header_checked_; }
  // The header, bound on first use.
  CCheckHeaderCtrl& Header();

 protected:
  bool OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
  bool OnReflectedMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  friend class CCheckHeaderCtrl;
  // Per-row data, owned through the row's lParam: -1 no checkbox, else its state.
  struct RowData {
    std::vector<int> checks;
  };
  // Sends a message straight to the list view's own procedure. The kit's
  // messages need nothing from the subclass layers, and each layer costs a
  // window-property lookup per message (under Wine a server round trip, which
  // made filling thousands of rows take seconds).
  LRESULT List(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const;
  RowData* Row(int row) const;
  void FreeRowData();
  // The click toggled a cell when it hit one with a checkbox.
  bool ClickCell(POINT point);
  // Toggles the cell's box, if it has one, and tells the parent as a click does.
  bool ToggleCell(int row, int column);
  // Space on the focused row: its column-0 box.
  bool ToggleFocusedRow();
  void OnHeaderBoxClicked();
  void UpdateHeaderBox();
  bool CellRect(int row, int column, RECT* rect) const;
  LRESULT OnCustomDraw(NMLVCUSTOMDRAW* draw);
  void PaintEmpty(HDC dc);
  void OpenTheme();

  CCheckHeaderCtrl header_;
  bool header_checked_ = false;
  // Rows whose column-0 box is checked.
  int checked_rows_ = 0;
  bool filling_ = false;
  mutable WNDPROC list_proc_ = nullptr;
  HTHEME theme_ = nullptr;
  bool theme_tried_ = false;
};
