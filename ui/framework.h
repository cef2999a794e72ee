// The small part of the Windows application framework that the sender uses,
// under the framework's class names.
//
// Event-handler conventions:
// - A dialog handles messages in its override of OnMessage(msg, wp, lp, &result):
//   return true when handled; `result` is the dialog procedure's message result
//   (set through DWLP_MSGRESULT for WM_NOTIFY and the like).
// - Controls bound with DDX_Control are subclassed with SetWindowSubclass; they
//   handle their own messages in OnWindowMessage and receive the notifications
//   they send to the parent (WM_NOTIFY, WM_DRAWITEM, WM_CTLCOLOR*) first, in
//   OnReflectedMessage, before the dialog sees them.
// - The modal loop runs PreTranslateMessage from the focused window up to the
//   dialog before IsDialogMessage, so a control can swallow keys.
// - No exception leaves a window procedure: one that a handler lets out is
//   caught there, handed to CWinApp::ProcessWndProcException, and the message
//   counts as not handled.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

class CWnd;
class CDialog;
class CDataExchange;

// Resource module that dialog templates, icons and strings are loaded from.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
HINSTANCE AfxGetInstanceHandle();
// Module holding a resource of this type and name: the resource module first, then the program.
HINSTANCE AfxFindResourceHandle(LPCWSTR name, LPCWSTR type);
// A string resource of the resource module; empty when missing.
std::wstring AfxLoadString(UINT id);
// Modal message boxes owned by the active modal dialog, captioned with the application's name.
int AfxMessageBox(const wchar_t* text, UINT type = MB_OK, UINT help_id = 0);
int AfxMessageBox(UINT string_id, UINT type = MB_OK, UINT help_id = static_cast<UINT>(-1));

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return this ? m_hWnd : nullptr; }
  static CWnd* FromHandlePermanent(HWND hwnd);

  // Key and mouse messages before they are dispatched; TRUE swallows the message.
  virtual BOOL PreTranslateMessage(MSG* msg);

  // Binds an existing child window to this object (subclassing it).
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  BOOL SubclassWindow(HWND hwnd);
  void UnsubclassWindow();

  LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const { return ::SendMessageW(m_hWnd, msg, wp, lp); }
  void SetWindowText(const wchar_t* text) { ::SetWindowTextW(m_hWnd, text); }
  int GetWindowText(wchar_t* buffer, int max_count) const { return ::GetWindowTextW(m_hWnd, buffer, max_count); }
  std::wstring GetWindowText() const;
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
  void GetWindowRect(RECT* rect) const { ::GetWindowRect(m_hWnd, rect); }
  void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
  void ScreenToClient(RECT* rect) const;
  void ScreenToClient(POINT* point) const { ::ScreenToClient(m_hWnd, point); }
  HFONT GetFont() const { return reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)); }
  void SetFont(HFONT font, BOOL redraw = TRUE) { SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw); }

  // The platform's handling of the message being processed (the subclassed
  // window's original procedure, or the dialog manager's).
  LRESULT Default();

 protected:
  // Messages of a subclassed control; return true when handled.
  virtual bool OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
  // Notifications this control sent to its parent, offered back to it first.
  virtual bool OnReflectedMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);

 private:
  friend class CDialog;
  static LRESULT CALLBACK SubclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  void Attach(HWND hwnd);
  void Detach();
  bool subclassed_ = false;
  struct CurrentMessage {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
  };
  CurrentMessage* current_ = nullptr;
};

class CEdit : public CWnd {
 public:
  void SetLimitText(UINT max) { SendMessage(EM_LIMITTEXT, max); }
  void SetSel(int start, int end) { SendMessage(EM_SETSEL, start, end); }
};

class CStatic : public CWnd {};

// Control binding during DoDataExchange.
class CDataExchange {
 public:
  explicit CDataExchange(CDialog* dialog) : dialog_(dialog) {}
  CDialog* dialog() const { return dialog_; }

 private:
  CDialog* dialog_;
};
// Binds control `id` of the dialog to `control` (once).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

class CDialog : public CWnd {
 public:
  CDialog(UINT template_id, CWnd* parent);
  ~CDialog() override;

  // Runs the dialog modally with our own message loop; returns the EndDialog result or -1.
  virtual INT_PTR DoModal();
  void EndDialog(int result);

 protected:
  virtual void DoDataExchange(CDataExchange* dx);
  // Binds the controls; derived dialogs call it first.
  virtual BOOL OnInitDialog();
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // The dialog's own messages; see the conventions at the top.
  virtual bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
  // Calls the base class versions directly, as a derived dialog's handler may.
  void BaseOnOK() { CDialog::OnOK(); }
  void BaseOnCancel() { CDialog::OnCancel(); }

 private:
  static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
  INT_PTR HandleMessage(UINT msg, WPARAM wp, LPARAM lp);
  bool RunPreTranslate(MSG* msg);

  UINT template_id_;
  CWnd* parent_;
  bool ended_ = false;
  INT_PTR result_ = -1;
};

class CWinApp {
 public:
  explicit CWinApp(const wchar_t* app_name = nullptr);
  virtual ~CWinApp();
  virtual BOOL InitInstance() { return FALSE; }
  CWnd* m_pMainWnd = nullptr;
  // Shows the wait cursor until the matching EndWaitCursor.
  void BeginWaitCursor();
  void EndWaitCursor();
  const wchar_t* AppName() const { return app_name_.c_str(); }
  // Process exit code once InitInstance has returned (0 unless start-up failed).
  int ExitCode() const { return exit_code_; }
  // Called when a message handler let an exception out (e is null for one that
  // is no std::exception). The window procedure has caught it and goes on.
  virtual void ProcessWndProcException(const std::exception* e, UINT msg);

 protected:
  void SetExitCode(int code) { exit_code_ = code; }

 private:
  std::wstring app_name_;
  int exit_code_ = 0;
  int wait_depth_ = 0;
  HCURSOR saved_cursor_ = nullptr;
};

CWinApp* AfxGetApp();
// Runs the application object's InitInstance; the framework's WinMain calls it.
int AfxWinMain();
