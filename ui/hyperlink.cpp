/*
 * Turns a static control into a clickable link by handling its mouse, cursor and paint messages.
 * Mouse moves drive the hover state, and a press followed by a release inside the client area
 * counts as a click, which marks the link visited. Colour depends on those states, so each change
 * of them invalidates the window. The tooltip and the underlined font are created on first need.
 */
#include "ui/hyperlink.h"

#include <commctrl.h>
#include <shellapi.h>

#include "ui/messages.h"

void CHyperLink::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
  link_ = link;
  visited_colour_ = visited;
  hover_colour_ = hover;
  if (m_hWnd) Invalidate();
}

void CHyperLink::SetTooltip(bool show) {
  tooltip_ = show;
  // An existing tooltip window is kept and only switched on or off.
  if (tooltip_window_) ::SendMessageW(tooltip_window_, TTM_ACTIVATE, show ? TRUE : FALSE, 0);
}

COLORREF CHyperLink::CurrentColour() const {
  // Hover wins over visited, so a visited link still reacts to the mouse.
  if (hover_) return hover_colour_;
  return visited_ ? visited_colour_ : link_;
}

void CHyperLink::EnsureTooltip() {
  if (tooltip_window_ || !tooltip_ || url_.empty()) return;
  tooltip_window_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                                      AfxGetInstanceHandle(), nullptr);
  if (!tooltip_window_) return;
  TTTOOLINFOW info = {};
  info.cbSize = sizeof(info);
  // The tool is identified by the link's window handle, and the tooltip subclasses that window to
  // watch the mouse, so no messages need relaying.
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = ::GetParent(m_hWnd);
  info.uId = reinterpret_cast<UINT_PTR>(m_hWnd);
  info.lpszText = url_.data();
  ::SendMessageW(tooltip_window_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

HFONT CHyperLink::UnderlinedFont() {
  HFONT base = GetFont();
  if (!base) return nullptr;
  // Rebuilt only when the control's font handle changes. This object owns the result, so callers
  // must not delete it.
  if (!underlined_ || font_base_ != base) {
    if (underlined_) ::DeleteObject(underlined_);
    LOGFONTW lf = {};
    ::GetObjectW(base, sizeof(lf), &lf);
    lf.lfUnderline = TRUE;
    underlined_ = ::CreateFontIndirectW(&lf);
    font_base_ = base;
  }
  return underlined_;
}

void CHyperLink::Click() {
  visited_ = true;
  Invalidate();
  // Sent synchronously before the URL is opened, so a parent that changes the URL or the auto-open
  // setting in its handler affects this very click.
  if (notify_parent_) ::SendMessageW(::GetParent(m_hWnd), WM_HYPERLINK_CLICKED, GetDlgCtrlID(), 0);
  if (open_url_ && !url_.empty()) ::ShellExecuteW(nullptr, L"open", url_.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool CHyperLink::OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  switch (msg) {
    case WM_NCHITTEST:
      *result = HTCLIENT;  // a static control is otherwise transparent to the mouse
      return true;
    case WM_SETCURSOR:
      ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
      *result = TRUE;
      return true;
    case WM_MOUSEMOVE: {
      // While the button is held the capture brings moves from anywhere: only those over the link hover.
      RECT client;
      GetClientRect(&client);
      // Coordinates are signed: 5 pixels left of the link arrives as 65531, and the cast to short
      // turns it back into -5.
      const bool inside = ::PtInRect(&client, {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
      if (inside && !hover_) {
        hover_ = true;
        EnsureTooltip();
        // Leave tracking ends once it has reported, so it is requested anew on each entry.
        TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, m_hWnd, 0};
        ::TrackMouseEvent(&track);
        Invalidate();
      } else if (!inside && hover_) {
        hover_ = false;
        Invalidate();
      }
      *result = 0;
      return true;
    }
    case WM_MOUSELEAVE:
      hover_ = false;
      Invalidate();
      *result = 0;
      return true;
    case WM_LBUTTONDOWN:
      // A click is a press and a release on the link: the capture brings the
      // release here wherever it happens.
      pressed_ = true;
      ::SetCapture(m_hWnd);
      *result = 0;
      return true;
    case WM_LBUTTONUP:
      if (pressed_) {
        pressed_ = false;  // before the release of the capture, which reports a change
        ::ReleaseCapture();
        RECT client;
        GetClientRect(&client);
        // The right and bottom edges are outside: on a link 80 pixels wide, a release at x 79
        // clicks and one at 80 doesn't.
        if (::PtInRect(&client, {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))})) Click();
      }
      *result = 0;
      return true;
    case WM_CAPTURECHANGED:
      // Another window took the mouse (a menu, a dialog, Alt+Tab): the press is void.
      pressed_ = false;
      *result = 0;
      return true;
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(m_hWnd, &ps);
      RECT rect;
      GetClientRect(&rect);
      // The parent may change the DC's colours while it answers, so it is asked before the text
      // mode and colour are set.
      HWND parent = ::GetParent(m_hWnd);
      // The dialog's own background behind the text.
      HBRUSH brush = reinterpret_cast<HBRUSH>(
          ::SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(m_hWnd)));
      ::FillRect(dc, &rect, brush ? brush : ::GetSysColorBrush(COLOR_BTNFACE));
      HGDIOBJ old = ::SelectObject(dc, UnderlinedFont());
      ::SetBkMode(dc, TRANSPARENT);
      ::SetTextColor(dc, CurrentColour());
      const std::wstring text = GetWindowText();
      ::DrawTextW(dc, text.c_str(), -1, &rect, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
      ::SelectObject(dc, old);
      ::EndPaint(m_hWnd, &ps);
      *result = 0;
      return true;
    }
    // Frees the font and returns false, so the default handling of the message still runs.
    case WM_DESTROY:
      if (underlined_) ::DeleteObject(underlined_);
      underlined_ = nullptr;
      return false;
    default:
      (void)wp;
      (void)lp;
      return false;
  }
}
