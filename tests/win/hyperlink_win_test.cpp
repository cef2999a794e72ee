// The hyperlink control's click: a press and a release on the link, whatever
// the mouse did in between.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/hyperlink.h"
#include "ui/messages.h"

namespace {

// A window procedure gets no pointer to the fixture, so the count lives in a global. It outlasts a
// single test, which is why SetUp sets it back to zero.
int g_clicks = 0;

// The tests read the count straight after SendMessage and run no message loop, so the notification
// has to reach this procedure while that call is still in progress.
LRESULT CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_HYPERLINK_CLICKED) {
    ++g_clicks;
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A parent window that counts the link's notifications, the link inside it
// and a second window that can take the mouse away.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ParentProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    // The class name stays registered for the whole process, so SetUp of a second test fails to
    // register it again. That result is ignored, and CreateWindowExW uses the earlier
    // registration.
    wc.lpszClassName = L"VxLinkTestParent";
    ::RegisterClassW(&wc);
    parent_ = ::CreateWindowExW(0, wc.lpszClassName, L"link test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                                nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(parent_, nullptr);
    HWND label = ::CreateWindowExW(0, L"STATIC", L"details", WS_CHILD | WS_VISIBLE, 10, 10, 100, 20, parent_,
                                   reinterpret_cast<HMENU>(1008), wc.hInstance, nullptr);
    ASSERT_TRUE(link_.SubclassWindow(label));
    link_.SetAutoOpen(false);
    link_.SetTooltip(false);
    link_.SetNotifyParent(true);
    other_ = ::CreateWindowExW(0, L"STATIC", L"other", WS_CHILD | WS_VISIBLE, 10, 100, 100, 20, parent_, nullptr,
                               wc.hInstance, nullptr);
    g_clicks = 0;
  }
  // GoogleTest runs this even when an ASSERT ended SetUp early, hence the null check. Destroying
  // the parent destroys both child windows too, while link_ is still alive.
  void TearDown() override {
    ::ReleaseCapture();
    if (parent_) ::DestroyWindow(parent_);
  }

  HWND parent_ = nullptr;
  HWND other_ = nullptr;
  CHyperLink link_;
};

enum class Event { kPressInside, kReleaseInside, kReleaseOutside, kCaptureTaken };

TEST_F(LinkFixture, OnlyAPressAndAReleaseOnTheLinkClick) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    int clicks;
  };
  using E = Event;
  const Case cases[] = {
      {"press and release on the link", {E::kPressInside, E::kReleaseInside}, 1},
      {"release without a press", {E::kReleaseInside}, 0},
      {"dragged off: released outside", {E::kPressInside, E::kReleaseOutside}, 0},
      {"a later release after a drag off", {E::kPressInside, E::kReleaseOutside, E::kReleaseInside}, 0},
      {"capture lost before the release", {E::kPressInside, E::kCaptureTaken, E::kReleaseInside}, 0},
      {"a new press after a drag off", {E::kPressInside, E::kReleaseOutside, E::kPressInside, E::kReleaseInside}, 1},
  };
  // The label is 100 by 20, so (5, 5) lies on it and (-40, 150) lies left of it and below it.
  // MAKELPARAM keeps 16 bits of each coordinate: -40 travels as 0xFFD8 and becomes negative again
  // only when read as a signed word.
  const LPARAM inside = MAKELPARAM(5, 5);
  const LPARAM outside = MAKELPARAM(-40, 150);  // over the other window, in the link's coordinates
  // One link_ serves the whole table, so a press left over from one case would show up as a wrong
  // count in a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_clicks = 0;
    for (const Event event : c.events) {
      switch (event) {
        case E::kPressInside:
          link_.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, inside);
          // The link holds the mouse until the release.
          EXPECT_EQ(::GetCapture(), link_.m_hWnd);
          break;
        case E::kReleaseInside:
          link_.SendMessage(WM_LBUTTONUP, 0, inside);
          break;
        case E::kReleaseOutside:
          link_.SendMessage(WM_LBUTTONUP, 0, outside);
          break;
        // Windows tells the link about the loss with WM_CAPTURECHANGED. The release that follows
        // is still sent to the link directly, to show that the earlier press no longer counts.
        case E::kCaptureTaken:
          ::SetCapture(other_);
          break;
      }
    }
    EXPECT_EQ(g_clicks, c.clicks);
    // After kCaptureTaken the other window may still hold the mouse, so the check is that the link
    // does not, rather than that nobody does.
    EXPECT_NE(::GetCapture(), link_.m_hWnd);
    ::ReleaseCapture();
  }
}

TEST_F(LinkFixture, DraggedOffTheLinkItStopsHovering) {
  link_.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(link_.CurrentColour(), link_.GetHoverColour());
  link_.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // The capture brings the moves outside the link: they end the hover look.
  link_.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-40, 150));
  EXPECT_EQ(link_.CurrentColour(), link_.GetLinkColour());
  // Leaving with the button down ends only the hover look, not the press. Back on the link, the
  // release at (6, 6) still makes one click, unlike a release outside.
  link_.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(6, 6));
  EXPECT_EQ(link_.CurrentColour(), link_.GetHoverColour());
  link_.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(6, 6));
  EXPECT_EQ(g_clicks, 1);
}

}  // namespace
