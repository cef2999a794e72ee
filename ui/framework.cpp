/*
 * Connects window handles to C++ objects and runs modal dialogs and the application object on top
 * of them. Controls are reached through a subclass procedure that carries the object pointer,
 * dialogs through a dialog procedure that looks the object up in a shared handle map. A dialog
 * offers a notification to the sending control first, then to its own handler, then to the default
 * OK and Cancel handling. The map and the two globals have no locking, so windows belong on one
 * GUI thread.
 */
#include "ui/framework.h"

#include <commctrl.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Null means that resources come from the program's own module.
HINSTANCE g_resource_module = nullptr;
CWinApp* g_app = nullptr;

// Every live window object of this GUI thread, by handle.
std::unordered_map<HWND, CWnd*>& WindowMap() {
  static std::unordered_map<HWND, CWnd*> map;
  return map;
}

constexpr UINT_PTR kSubclassId = 0x5658;  // "VX"

// Runs a message handler; an exception it lets out is reported to the
// application and `fallback` returned, since unwinding through the system's
// window-procedure frames would end the process.
template <typename Handler>
auto CatchHandlerException(UINT msg, decltype(std::declval<Handler>()()) fallback, Handler handler) {
  try {
    return handler();
  } catch (const std::exception& e) {
    if (CWinApp* app = AfxGetApp()) app->ProcessWndProcException(&e, msg);
  } catch (...) {
    if (CWinApp* app = AfxGetApp()) app->ProcessWndProcException(nullptr, msg);
  }
  return fallback;
}

// Picks the popup last active over the main window, so a box raised from a modal dialog is owned
// by that dialog and not by the disabled window behind it.
HWND MessageBoxOwner() {
  CWinApp* app = AfxGetApp();
  HWND main = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
  if (!main || !::IsWindow(main)) return nullptr;
  return ::GetLastActivePopup(main);
}

}  // namespace

HINSTANCE AfxGetResourceHandle() { return g_resource_module ? g_resource_module : AfxGetInstanceHandle(); }
void AfxSetResourceHandle(HINSTANCE module) { g_resource_module = module; }
HINSTANCE AfxGetInstanceHandle() { return ::GetModuleHandleW(nullptr); }

// The fallback is returned without a lookup, so a caller still has to handle a resource that is in
// neither module.
HINSTANCE AfxFindResourceHandle(LPCWSTR name, LPCWSTR type) {
  if (g_resource_module && ::FindResourceW(g_resource_module, name, type)) return g_resource_module;
  return AfxGetInstanceHandle();
}

std::wstring AfxLoadString(UINT id) {
  const wchar_t* text = nullptr;
  // A buffer size of 0 makes LoadStringW store a pointer to the resource text itself. That text
  // need not end in a null, so the copy uses the returned length.
  const int n = ::LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
  return n > 0 && text ? std::wstring(text, n) : std::wstring();
}

int AfxMessageBox(const wchar_t* text, UINT type, UINT) {
  CWinApp* app = AfxGetApp();
  return ::MessageBoxW(MessageBoxOwner(), text, app ? app->AppName() : L"", type);
}

int AfxMessageBox(UINT string_id, UINT type, UINT help_id) {
  const std::wstring text = AfxLoadString(string_id);
  return AfxMessageBox(text.c_str(), type, help_id);
}

// ---- CWnd ----

CWnd::~CWnd() {
  if (m_hWnd) {
    // Must come before Detach, which clears the handle that the removal needs. Otherwise the
    // window would go on calling SubclassProc with a pointer to a destroyed object.
    if (subclassed_) UnsubclassWindow();
    Detach();
  }
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  auto& map = WindowMap();
  auto it = map.find(hwnd);
  return it == map.end() ? nullptr : it->second;
}

// A later Attach for the same handle replaces the map entry.
void CWnd::Attach(HWND hwnd) {
  m_hWnd = hwnd;
  WindowMap()[hwnd] = this;
}

void CWnd::Detach() {
  if (m_hWnd) {
    auto& map = WindowMap();
    auto it = map.find(m_hWnd);
    // Erases the entry only if it still points here, so an object that was replaced can't remove
    // its successor.
    if (it != map.end() && it->second == this) map.erase(it);
  }
  m_hWnd = nullptr;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  HWND child = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
  return child ? SubclassWindow(child) : FALSE;
}

BOOL CWnd::SubclassWindow(HWND hwnd) {
  // One object serves one window at a time; a second binding is refused until the first is
  // detached.
  if (!hwnd || m_hWnd) return FALSE;
  // The object pointer travels as reference data and comes back to SubclassProc as `ref`, so
  // control messages need no map lookup.
  if (!::SetWindowSubclass(hwnd, &CWnd::SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) return FALSE;
  subclassed_ = true;
  Attach(hwnd);
  return TRUE;
}

void CWnd::UnsubclassWindow() {
  if (m_hWnd && subclassed_) ::RemoveWindowSubclass(m_hWnd, &CWnd::SubclassProc, kSubclassId);
  subclassed_ = false;
}

std::wstring CWnd::GetWindowText() const {
  const int n = ::GetWindowTextLengthW(m_hWnd);
  // The extra character holds the terminator, which the resize drops again: for "Send", n is 4,
  // the buffer 5 and the final size 4. The reported length may exceed the real one, so the copied
  // count decides.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  const int got = ::GetWindowTextW(m_hWnd, text.data(), n + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

void CWnd::ScreenToClient(RECT* rect) const {
  ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(rect), 2);
}

LRESULT CWnd::Default() {
  // Only SubclassProc sets current_, so a call made outside its message delivery returns 0.
  if (!current_) return 0;
  return ::DefSubclassProc(m_hWnd, current_->msg, current_->wp, current_->lp);
}

bool CWnd::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }
bool CWnd::OnReflectedMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

LRESULT CALLBACK CWnd::SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  CWnd* self = reinterpret_cast<CWnd*>(ref);
  // The last message a window gets: the binding is undone here and OnWindowMessage never sees it.
  if (msg == WM_NCDESTROY) {
    ::RemoveWindowSubclass(hwnd, &CWnd::SubclassProc, kSubclassId);
    self->subclassed_ = false;
    self->Detach();
    return ::DefSubclassProc(hwnd, msg, wp, lp);
  }
  CurrentMessage current{msg, wp, lp};
  // Handlers can be re-entered: a WM_PAINT handler that reads its own window text causes a nested
  // WM_GETTEXT. Restoring the outer message afterwards lets Default() act on WM_PAINT again.
  CurrentMessage* outer = self->current_;
  self->current_ = &current;
  LRESULT result = 0;
  const bool handled =
      CatchHandlerException(msg, false, [&] { return self->OnWindowMessage(msg, wp, lp, &result); });
  self->current_ = outer;
  return handled ? result : ::DefSubclassProc(hwnd, msg, wp, lp);
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // Already bound controls are skipped, so DoDataExchange can run more than once.
  if (!control.m_hWnd) control.SubclassDlgItem(static_cast<UINT>(id), dx->dialog());
}

// ---- CDialog ----

CDialog::CDialog(UINT template_id, CWnd* parent) : template_id_(template_id), parent_(parent) {}

CDialog::~CDialog() {
  if (m_hWnd && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
  Detach();
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog() {
  CDataExchange dx(this);
  DoDataExchange(&dx);
  return TRUE;
}

bool CDialog::OnMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

void CDialog::EndDialog(int result) {
  result_ = result;
  ended_ = true;
  // Wakes the modal loop, which checks the flag after every message.
  if (m_hWnd) ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  CDialog* self = nullptr;
  if (msg == WM_INITDIALOG) {
    // DoModal passes `this` as the creation parameter. Messages that arrive before WM_INITDIALOG
    // find no object in the map and get the default handling.
    self = reinterpret_cast<CDialog*>(lp);
    self->Attach(hwnd);
  } else {
    self = static_cast<CDialog*>(FromHandlePermanent(hwnd));
  }
  if (!self) return FALSE;
  if (msg == WM_NCDESTROY) {
    self->Detach();
    return FALSE;
  }
  return CatchHandlerException(msg, INT_PTR{FALSE}, [&] { return self->HandleMessage(msg, wp, lp); });
}

INT_PTR CDialog::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) return OnInitDialog();

  // Offer notifications to the control that sent them first.
  HWND sender = nullptr;
  switch (msg) {
    case WM_NOTIFY: sender = reinterpret_cast<NMHDR*>(lp)->hwndFrom; break;
    case WM_DRAWITEM: sender = reinterpret_cast<DRAWITEMSTRUCT*>(lp)->hwndItem; break;
    case WM_COMMAND: sender = reinterpret_cast<HWND>(lp); break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX: sender = reinterpret_cast<HWND>(lp); break;
    default: break;
  }
  // For the colour messages the dialog manager takes the procedure's return value itself as the
  // brush; other results have to go through DWLP_MSGRESULT.
  const bool returns_value_directly = msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC;
  LRESULT result = 0;
  bool handled = false;
  // Menu and accelerator commands carry no window handle, so they go straight to OnMessage.
  if (sender && sender != m_hWnd) {
    if (CWnd* control = FromHandlePermanent(sender)) handled = control->OnReflectedMessage(msg, wp, lp, &result);
  }
  if (!handled) handled = OnMessage(msg, wp, lp, &result);
  // Enter, Esc, the close box and OK/Cancel buttons arrive as IDOK / IDCANCEL commands.
  if (!handled && msg == WM_COMMAND && HIWORD(wp) <= 1 && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    // The high word is 0 for a button click or menu item and 1 for an accelerator; other
    // notification codes, such as a double click, don't close the dialog.
    if (LOWORD(wp) == IDOK) {
      OnOK();
    } else {
      OnCancel();
    }
    return TRUE;
  }
  if (!handled) return FALSE;
  if (returns_value_directly) return static_cast<INT_PTR>(result);
  ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
  return TRUE;
}

bool CDialog::RunPreTranslate(MSG* msg) {
  if (!msg->hwnd || (msg->hwnd != m_hWnd && !::IsChild(m_hWnd, msg->hwnd))) return false;
  // Walks from the target window up to the dialog, so the innermost object gets the first chance
  // to swallow the message.
  for (HWND w = msg->hwnd; w; w = ::GetParent(w)) {
    if (CWnd* wnd = FromHandlePermanent(w)) {
      if (wnd->PreTranslateMessage(msg)) return true;
    }
    if (w == m_hWnd) break;
  }
  return false;
}

INT_PTR CDialog::DoModal() {
  HWND owner = parent_ ? parent_->m_hWnd : nullptr;
  if (!owner && AfxGetApp() && AfxGetApp()->m_pMainWnd && AfxGetApp()->m_pMainWnd != this)
    owner = AfxGetApp()->m_pMainWnd->m_hWnd;
  if (owner && !::IsWindow(owner)) owner = nullptr;
  // Only an owner that was enabled is disabled and later enabled again; one already disabled by an
  // outer dialog stays so.
  const bool disabled_owner = owner && ::IsWindowEnabled(owner);
  if (disabled_owner) ::EnableWindow(owner, FALSE);

  // Reset before the window is created, because OnInitDialog runs during creation and may already
  // call EndDialog. The dialog is then never shown and the loop is skipped.
  ended_ = false;
  result_ = -1;
  HWND hwnd = ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(template_id_), owner,
                                   &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
  bool quit = false;
  WPARAM quit_code = 0;
  if (hwnd) {
    if (!ended_) ::ShowWindow(hwnd, SW_SHOW);
    MSG msg;
    while (!ended_ && ::IsWindow(hwnd)) {
      const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
      // WM_QUIT is consumed by this loop, so it is posted again after clean-up for the outer loop
      // to end too.
      if (got == 0) {
        quit = true;
        quit_code = msg.wParam;
        break;
      }
      if (got == -1) break;
      if (RunPreTranslate(&msg)) continue;
      if (::IsDialogMessageW(hwnd, &msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // Re-enable the owner before the dialog goes, so activation returns to it.
  if (disabled_owner) ::EnableWindow(owner, TRUE);
  if (hwnd && ::IsWindow(hwnd)) {
    if (owner && ::GetActiveWindow() == hwnd) ::SetActiveWindow(owner);
    ::DestroyWindow(hwnd);
  }
  Detach();
  if (quit) ::PostQuitMessage(static_cast<int>(quit_code));
  // Still -1 if creation failed or the loop ended without EndDialog.
  return result_;
}

// ---- CWinApp ----

CWinApp::CWinApp(const wchar_t* app_name) {
  g_app = this;
  if (app_name) {
    app_name_ = app_name;
  } else {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    // Cuts at the last dot only: "C:\Tools\demo.v2.exe" gives "demo.v2".
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    app_name_ = name;
  }
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

void CWinApp::BeginWaitCursor() {
  // Calls nest: only the outermost one saves the cursor, and only its matching end restores it.
  if (wait_depth_++ == 0) saved_cursor_ = ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
}

void CWinApp::EndWaitCursor() {
  if (wait_depth_ > 0 && --wait_depth_ == 0) ::SetCursor(saved_cursor_ ? saved_cursor_ : ::LoadCursorW(nullptr, IDC_ARROW));
}

// Does nothing by default; an application overrides it to log or report the exception.
void CWinApp::ProcessWndProcException(const std::exception*, UINT) {}

CWinApp* AfxGetApp() { return g_app; }

// InitInstance's return value is not used; the exit code is what the application set, or 1 when no
// application object exists.
int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  app->InitInstance();
  return app->ExitCode();
}
