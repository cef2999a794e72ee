/*
 * Draws a static control from a small set of look values instead of leaving the drawing to the
 * system. The setters change that state and invalidate the window, so the new look appears at the
 * next WM_PAINT, which passes the state, the window text and the font to the paint function. That
 * function keeps nothing between calls.
 */
#include "ui/color_static.h"

void PaintColorStatic(HDC dc, const RECT& rect, const ColorStaticLook& look, const wchar_t* text, HFONT font) {
  HBRUSH brush = ::CreateSolidBrush(look.background);
  ::FillRect(dc, &rect, brush);
  ::DeleteObject(brush);
  if (look.icon) {
    const int cx = ::GetSystemMetrics(SM_CXICON), cy = ::GetSystemMetrics(SM_CYICON);
    // A 32-pixel icon in a rectangle from 0 to 100 starts at 34; one larger than the rectangle
    // starts before its edge.
    const int x = rect.left + (rect.right - rect.left - cx) / 2;
    const int y = rect.top + (rect.bottom - rect.top - cy) / 2;
    ::DrawIconEx(dc, x, y, look.icon, cx, cy, 0, nullptr, DI_NORMAL);
    return;
  }
  if (!text || !*text) return;
  // With a null font the text uses whatever font the DC already holds, and nothing needs
  // restoring.
  HGDIOBJ old_font = font ? ::SelectObject(dc, font) : nullptr;
  ::SetTextColor(dc, look.text_color);
  ::SetBkMode(dc, TRANSPARENT);
  RECT text_rect = rect;
  text_rect.left += look.margin_left;
  text_rect.top += look.margin_top;
  ::DrawTextW(dc, text, -1, &text_rect, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
  if (old_font) ::SelectObject(dc, old_font);
}

CColorStatic::CColorStatic() {
  look_.text_color = ::GetSysColor(COLOR_WINDOWTEXT);
  look_.background = ::GetSysColor(COLOR_BTNFACE);
}

void CColorStatic::Redraw(BOOL redraw) {
  if (redraw && m_hWnd) Invalidate();
}

void CColorStatic::SetTextColor(COLORREF color, BOOL redraw) {
  look_.text_color = color;
  Redraw(redraw);
}

void CColorStatic::SetBkColor(COLORREF color, BOOL redraw) {
  look_.background = color;
  Redraw(redraw);
}

void CColorStatic::SetBold(BOOL bold, BOOL redraw) {
  look_.bold = bold != FALSE;
  Redraw(redraw);
}

void CColorStatic::SetMargins(int left, int top) {
  look_.margin_left = left;
  look_.margin_top = top;
  Redraw(TRUE);
}

void CColorStatic::SetIcon(HICON icon, BOOL redraw) {
  look_.icon = icon;
  Redraw(redraw);
}

HFONT CColorStatic::EffectiveFont() {
  HFONT base = GetFont();
  if (!look_.bold || !base) return base;
  // The bold copy is kept until the control's font handle changes, so repaints don't create a font
  // each time.
  if (!bold_font_ || bold_base_ != base) {
    LOGFONTW lf = {};
    ::GetObjectW(base, sizeof(lf), &lf);
    lf.lfWeight = FW_BOLD;
    bold_font_.reset(::CreateFontIndirectW(&lf));
    bold_base_ = base;
  }
  return static_cast<HFONT>(bold_font_.get());
}

bool CColorStatic::OnWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) {
  switch (msg) {
    // Painting fills the whole client area, so a separate erase would only add flicker.
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(m_hWnd, &ps);
      RECT rect;
      GetClientRect(&rect);
      PaintColorStatic(dc, rect, look_, GetWindowText().c_str(), EffectiveFont());
      ::EndPaint(m_hWnd, &ps);
      *result = 0;
      return true;
    }
    // The default handling stores the text first; the repaint then reads the new one.
    case WM_SETTEXT:
      *result = Default();
      Invalidate();
      return true;
    default:
      return false;
  }
}
