// The main report dialog: presents the crashed program, collects the report,
// builds the archive and sends it.
#pragma once

#include <string>

#include "collect/report_item.h"
#include "ui/color_static.h"
#include "ui/framework.h"
#include "ui/hyperlink.h"

// Reads one program file's FileDescription and ProductName from its version resource.
class FileVersionInfo {
 public:
  FileVersionInfo() = default;
  ~FileVersionInfo() { Release(); }
  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;

  void Load(const wchar_t* path);
  // Copies at most size - 2 characters and a terminator after clearing size characters.
  void GetFileDescription(wchar_t* destination, size_t size) const;
  void GetProductName(wchar_t* destination, size_t size) const;
  void Release();

 private:
  bool QueryString(const wchar_t* name, wchar_t* out) const;
  wchar_t path_[520] = {};
  unsigned char* block_ = nullptr;
  wchar_t file_description_[520] = {};
  wchar_t product_name_[520] = {};
};

class CDlg : public CDialog {
 public:
  explicit CDlg(CWnd* parent);
  ~CDlg() override;

  // The report item list, for the details dialog and tests of the dialog's state.
  vx::ReportItemList& items() { return m_items; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  // Enter, Esc, Alt+F4 and the close box leave the dialog open.
  void OnOK() override {}
  void OnCancel() override {}
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  void InitHeader();
  void GetFileDetails();
  void GetRegistryDetails();
  int BuildArchive();
  void OnSend();
  void FormatSendFailure(wchar_t* destination, size_t size, const wchar_t* attachment_path);
  void OnProperties();
  void OnTimer(UINT_PTR id);
  BOOL OnSetCursor(HWND window, UINT hit_test, UINT message);
  void LoadHandCursor();
  LRESULT OnDetailsLinkClicked(WPARAM wp, LPARAM lp);

  CEdit m_description;
  CHyperLink m_detailsLink;
  CColorStatic m_label1004;
  CColorStatic m_header;
  CColorStatic m_programIcon;
  HICON m_hIcon = nullptr;
  std::wstring m_programFolder;
  std::wstring m_logFolder;
  std::wstring m_mailAddress;
  vx::ReportItemList m_items;
  std::wstring m_archivePath;
  int m_archivedFileCount = 0;
  // Items the last build should have packed (included, file present); more than
  // the count means the archive lacks files the user expects in it.
  int m_archiveWanted = 0;
  // A Send is running (its messages and the mail client run modal loops).
  bool m_sending = false;
  bool m_cursorOverIcon = false;
  HCURSOR m_hHandCursor = nullptr;
  bool m_handCursorOwned = false;
  HCURSOR m_hPreviousCursor = nullptr;
  bool m_archiveCurrent = true;
  std::wstring m_errorLogLines[2];
};
