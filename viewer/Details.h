// The details dialog: every report item as a row with an include checkbox,
// file name, description, type and size; a double-click shows the item's
// content as text or hex dump. OK writes the checkbox states back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "collect/report_item.h"
#include "common/scoped_win.h"
#include "ui/checklist.h"
#include "ui/color_static.h"
#include "ui/framework.h"
#include "viewer/ROEdit.h"

class CDetails : public CDialog {
 public:
  // A dialog over `items` (not owned; only included flags are written).
  CDetails(vx::ReportItemList& items, CWnd* parent);

  // Shows the item's file (its first 64 KiB) as text or as a hex dump and its
  // name and description in the labels; a file that cannot be read changes nothing.
  void ShowItemContent(const vx::ReportItem& item);
  // Shows the dump of the first count bytes, caret at the start. The caller
  // keeps at least 16 zero bytes after them (the last line shows them).
  void ShowHexDump(const uint8_t* bytes, size_t count);

 protected:
  // Binds 1015, 1010, 28979, 1014 and 24980, in that order.
  void DoDataExchange(CDataExchange* dx) override;
  // Title label, content font and limit, the list's columns and rows.
  BOOL OnInitDialog() override;
  // Copies the checkbox states into the items' included flags, then closes with IDOK.
  void OnOK() override;
  // Routes the list's NM_DBLCLK to OnDblclkItemList.
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
  // NM_DBLCLK of the list: empties the view and shows the activated row's item.
  LRESULT OnDblclkItemList(const NMITEMACTIVATE* activate);

  // The bound controls, for derived dialogs and tests.
  CColorStatic m_title;
  CStatic m_fileName;
  CStatic m_description;
  CROEdit m_content;
  CCheckListCtrl m_itemList;

 private:
  void InitItemList();
  void FillItemList();
  // Sets a dump as the view's text, caret at its start and scrolled into view.
  void ShowDumpText(const std::u16string& dump);

  vx::ReportItemList& m_items;
  vx::ScopedGdiObject m_contentFont;
  vx::ScopedGdiObject m_titleFont;
};
