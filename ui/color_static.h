// A label that paints itself in chosen colours, optionally bold, or an icon.
#pragma once

#include "common/scoped_win.h"
#include "ui/framework.h"

// How a coloured label looks; painting is a function of this and the device context.
struct ColorStaticLook {
  COLORREF text_color;
  COLORREF background;
  bool bold = false;
  int margin_left = 0;
  int margin_top = 0;
  HICON icon = nullptr;
};

// Paints the label: background over the whole rectangle, then the icon centred at the
// system's icon size or the text at the margins (word-wrapped).
void PaintColorStatic(HDC dc, const RECT& rect, const ColorStaticLook& look, const wchar_t* text, HFONT font);

class CColorStatic : public CStatic {
 public:
  CColorStatic();
  void SetTextColor(COLORREF color, BOOL redraw = TRUE);
  void SetBkColor(COLORREF color, BOOL redraw = TRUE);
  void SetBold(BOOL bold, BOOL redraw = TRUE);
  void SetMargins(int left, int top);
  void SetIcon(HICON icon, BOOL redraw = TRUE);
  const ColorStaticLook& look() const { return look_; }

 protected:
  bool OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  void Redraw(BOOL redraw);
  HFONT EffectiveFont();
  ColorStaticLook look_;
  vx::ScopedGdiObject bold_font_;
  HFONT bold_base_ = nullptr;
};
