// The dialog framework's window procedures: an exception that a message
// handler lets out is caught there, reported to the application object, and
// the window goes on working.
#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "ui/framework.h"

namespace {

class RecordingApp : public CWinApp {
 public:
  RecordingApp() : CWinApp(L"test") {}
  void ProcessWndProcException(const std::exception* e, UINT msg) override {
    ++reports;
    last_msg = msg;
    last_what = e ? e->what() : "<not a std::exception>";
  }
  int reports = 0;
  UINT last_msg = 0;
  std::string last_what;
};

// A control whose handler throws on two private messages.
class ThrowingControl : public CWnd {
 protected:
  bool OnWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) override {
    if (msg == WM_APP) throw std::bad_alloc();
    if (msg == WM_APP + 1) throw 42;
    if (msg == WM_APP + 2) {
      *result = 7;
      return true;
    }
    return false;
  }
};

TEST(FrameworkWin, HandlerExceptionIsCaughtReportedAndTheWindowGoesOn) {
  RecordingApp app;
  HWND hwnd = ::CreateWindowW(L"STATIC", L"before", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  {
    ThrowingControl control;
    ASSERT_TRUE(control.SubclassWindow(hwnd));

    EXPECT_EQ(::SendMessageW(hwnd, WM_APP, 0, 0), 0);
    EXPECT_EQ(app.reports, 1);
    EXPECT_EQ(app.last_msg, static_cast<UINT>(WM_APP));
    EXPECT_EQ(app.last_what, std::bad_alloc().what());

    EXPECT_EQ(::SendMessageW(hwnd, WM_APP + 1, 0, 0), 0);
    EXPECT_EQ(app.reports, 2);
    EXPECT_EQ(app.last_what, "<not a std::exception>");

    // The control still handles its messages and the system's default handling still runs.
    EXPECT_EQ(::SendMessageW(hwnd, WM_APP + 2, 0, 0), 7);
    ::SetWindowTextW(hwnd, L"after");
    wchar_t text[16] = {};
    ::GetWindowTextW(hwnd, text, 16);
    EXPECT_STREQ(text, L"after");
    EXPECT_EQ(app.reports, 2);
  }
  ::DestroyWindow(hwnd);
}

}  // namespace
