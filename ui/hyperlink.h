// A label that behaves like a link: coloured by state, hand cursor, and on a
// click opens its URL and/or tells the parent with "WM_HYPERLINK_CLICKED".
#pragma once

#include <string>

#include "ui/framework.h"

class CHyperLink : public CStatic {
 public:
  static constexpr COLORREF kDefaultLinkColour = 0x00EE0000;
  static constexpr COLORREF kDefaultVisitedColour = 0x00800080;
  static constexpr COLORREF kDefaultHoverColour = 0x000000FF;

  void SetColours(COLORREF link, COLORREF visited, COLORREF hover);
  COLORREF GetLinkColour() const { return link_; }
  COLORREF GetVisitedColour() const { return visited_colour_; }
  COLORREF GetHoverColour() const { return hover_colour_; }
  void SetURL(const wchar_t* url) { url_ = url ? url : L""; }
  // Whether a click opens the URL with the shell (on by default).
  void SetAutoOpen(bool open) { open_url_ = open; }
  // Whether hovering shows the URL in a tooltip (on by default).
  void SetTooltip(bool show);
  // Whether a click sends WM_HYPERLINK_CLICKED (id, 0) to the parent (off by default).
  void SetNotifyParent(bool notify) { notify_parent_ = notify; }
  bool visited() const { return visited_; }
  // The colour the text is drawn in now.
  COLORREF CurrentColour() const;

 protected:
  bool OnWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  void Click();
  void EnsureTooltip();
  HFONT UnderlinedFont();
  COLORREF link_ = kDefaultLinkColour;
  COLORREF visited_colour_ = kDefaultVisitedColour;
  COLORREF hover_colour_ = kDefaultHoverColour;
  std::wstring url_;
  bool open_url_ = true;
  bool tooltip_ = true;
  bool notify_parent_ = false;
  bool visited_ = false;
  bool hover_ = false;
  bool pressed_ = false;
  HWND tooltip_window_ = nullptr;
  HFONT font_base_ = nullptr;
  HFONT underlined_ = nullptr;
};
