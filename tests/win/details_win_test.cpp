// The details dialog, its check list and the content view, run over the real
// resource library under a message loop driven by posted steps.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"
#include "ui/checklist.h"
#include "ui/memdc.h"
#include "ui/messages.h"
#include "tests/win/held_file.h"
#include "viewer/Details.h"

namespace {

// The application object is built during static initialisation, so it exists before the first test
// opens a dialog.
CWinApp g_app(L"DetailsTest");

// WM_APP and above is the range that Windows leaves to the application's own messages.
// DriverDetails::OnMessage takes this one before CDetails sees it, so a message of the dialog with
// the same value would be swallowed.
constexpr UINT kStepMessage = WM_APP + 17;
// OnMessage compares the timer id with this value, so a WM_TIMER with another id goes on to
// CDetails.
constexpr UINT_PTR kWatchdogTimer = 77;
// The list's control id is needed because OnInitDialog finds and resizes the list with GetDlgItem
// before the base class has run.
constexpr int kListControl = 24980;

// GoogleTest runs SetUp once before the first test and TearDown once after the last, so one loaded
// module serves the strings and dialog templates of the whole run.
class ResourceLibrary : public ::testing::Environment {
 public:
  void SetUp() override {
    module_ = ::LoadLibraryW(GetResourceDllPath());
    // A fatal failure here leaves SetUp at once, and GoogleTest then runs none of the tests.
    // TearDown still runs, which is why it checks module_ for null.
    ASSERT_NE(module_, nullptr) << "the resource library beside the test";
    AfxSetResourceHandle(module_);
    ASSERT_TRUE(RegisterDialogWindowClasses(module_));
  }
  void TearDown() override {
    // The resource handle is cleared before FreeLibrary, so that it does not go on naming an
    // unloaded module.
    AfxSetResourceHandle(nullptr);
    if (module_) ::FreeLibrary(module_);
  }

 private:
  HMODULE module_ = nullptr;
};
// The initialiser exists for its side effect: it registers the environment before main calls
// RUN_ALL_TESTS. GoogleTest owns and deletes the object, so nothing here frees it.
const auto* const g_resources = ::testing::AddGlobalTestEnvironment(new ResourceLibrary);

// A folder of its own for a test's files, removed again when the object goes out of scope. Files
// must be made through Write to be cleaned up, since RemoveDirectoryW fails on a folder that still
// holds something.
struct ScratchFolder {
  ScratchFolder() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    // GetTempPathW returns a path that ends in a backslash, so none is added before the name. The
    // process id keeps two test programs that run at the same time apart.
    path = std::wstring(base) + L"vxdetails" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(::GetTickCount());
    ::CreateDirectoryW(path.c_str(), nullptr);
  }
  ~ScratchFolder() {
    // The files go first, because a directory can be removed only when it is empty.
    for (const std::wstring& file : files) ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(path.c_str());
  }
  // Creates or replaces a file with exactly these bytes and returns its full path in the string
  // type that ReportItem holds. The handle is closed before the return, so the content view can
  // open the file later despite the share mode of 0. A failed creation marks the test as failed
  // but does not stop it.
  std::u16string Write(const wchar_t* name, const std::string& bytes) {
    const std::wstring file = path + L"\\" + name;
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(h);
    // Recorded for the destructor, which deletes just the files listed here.
    files.push_back(file);
    return vx::as_u16(file);
  }
  std::wstring path;
  std::vector<std::wstring> files;
};

// Builds a report item with fixed type and size texts. Tests that look at those two columns
// overwrite them afterwards. The included flag is an int, 1 for a checked box and 0 for an empty
// one.
vx::ReportItem Item(std::u16string path, std::u16string description, int included = 1) {
  vx::ReportItem item;
  item.path = std::move(path);
  item.description = std::move(description);
  item.type_text = u"Text Document";
  item.size_text = u"1 KB";
  item.included = included;
  return item;
}

// Messages that reached the list view's own procedure, by any path (the kit
// sends its messages there directly), counted from before the dialog fills it.
struct ListMessageCounts {
  int get_item = 0;     // LVM_GETITEMW: the kit's way to reach a row's data
  int insert_item = 0;  // LVM_INSERTITEMW
  int redraw_off = 0;   // WM_SETREDRAW FALSE before the first row
  // The start value of -1 cannot be mistaken for a real count: it stays when no LVM_SETITEMCOUNT
  // came before the first row.
  int reserved = -1;    // LVM_SETITEMCOUNT's count before the first row
};

// Puts a counting procedure in front of the list view class's own, for the
// list views created while it lives.
class ListClassCounter {
 public:
  // SetClassLongPtrW needs a window to reach its class, so a small hidden list view is created
  // first. The new procedure applies to windows created afterwards, and the sample keeps the one
  // it was born with. The counter must therefore exist before the dialog creates its list.
  explicit ListClassCounter(ListMessageCounts* counts) {
    counts_ = counts;
    sample_ = ::CreateWindowExW(0, WC_LISTVIEWW, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    original_ = reinterpret_cast<WNDPROC>(
        ::SetClassLongPtrW(sample_, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ListClassCounter::Count)));
  }
  // The class gets its procedure back while the sample window still exists, because the call needs
  // its handle. A list view made in the meantime would keep Count as its procedure, so original_
  // stays set and such a window goes on working, uncounted.
  ~ListClassCounter() {
    ::SetClassLongPtrW(sample_, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    ::DestroyWindow(sample_);
    counts_ = nullptr;
  }
  ListClassCounter(const ListClassCounter&) = delete;
  ListClassCounter& operator=(const ListClassCounter&) = delete;

 private:
  // A window procedure has no object to work on, so the counts, the sample and the original
  // procedure are static. For that reason two counters must not be alive at the same time. Each
  // message is forwarded whether it was counted or not.
  static LRESULT CALLBACK Count(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (counts_ && hwnd != sample_) {
      switch (msg) {
        case LVM_GETITEMW: ++counts_->get_item; break;
        case LVM_INSERTITEMW: ++counts_->insert_item; break;
        case WM_SETREDRAW:
          // Only a switch-off that comes before the first insertion counts, since turning redraw
          // off later would not spare the painting of earlier rows.
          if (!wp && counts_->insert_item == 0) ++counts_->redraw_off;
          break;
        case LVM_SETITEMCOUNT:
          // With several reservations before the first row, the last one is kept.
          if (counts_->insert_item == 0) counts_->reserved = static_cast<int>(wp);
          break;
        default: break;
      }
    }
    // CallWindowProcW is used instead of a direct call because the stored value may be a special
    // handle that stands for a procedure of the other character set.
    return ::CallWindowProcW(original_, hwnd, msg, wp, lp);
  }
  static inline ListMessageCounts* counts_ = nullptr;
  static inline HWND sample_ = nullptr;
  static inline WNDPROC original_ = nullptr;
};

// A details dialog that runs the test's steps one posted message at a time
// inside its own modal loop; a step's posted input is handled before the next step.
class DriverDetails : public CDetails {
 public:
  using Step = std::function<void(DriverDetails&)>;
  // Keeps a reference to the items through CDetails, so the list must outlive the dialog. The
  // steps are stored here and run only inside DoModal, which lets them capture locals of the test
  // by reference. A list width of 0 leaves the list as wide as the dialog template makes it.
  DriverDetails(vx::ReportItemList& items, std::vector<Step> steps, int list_width = 0)
      : CDetails(items, nullptr), steps_(std::move(steps)), list_width_(list_width) {}

  CCheckListCtrl& list() { return m_itemList; }
  CROEdit& content() { return m_content; }
  CColorStatic& title() { return m_title; }
  HWND list_hwnd() const { return m_itemList.m_hWnd; }
  HWND header_hwnd() { return m_itemList.Header().m_hWnd; }
  std::wstring ContentText() const { return m_content.GetWindowText(); }
  std::wstring FileNameLabel() const { return m_fileName.GetWindowText(); }
  std::wstring DescriptionLabel() const { return m_description.GetWindowText(); }
  void SetLabels(const wchar_t* name, const wchar_t* description) {
    m_fileName.SetWindowText(name);
    m_description.SetWindowText(description);
  }
  // The wParam and lParam of each box notification, which the tests read as row and column. They
  // pile up over the dialog's life, so a test that counts them for one action clears the vector
  // first.
  std::vector<std::pair<WPARAM, LPARAM>> checkbox_clicks;
  // Counts the edit notifications about a changed text that reach the dialog. The typing test
  // expects none, even after the program changes the view's text.
  int view_change_notifications = 0;

 protected:
  // The order matters. The list is resized first, because the base class derives the column widths
  // from the list's width. The watchdog and the first step message follow, so that the first step
  // meets a filled dialog when the modal loop takes the message from the queue.
  BOOL OnInitDialog() override {
    if (list_width_ > 0) {
      ::SetWindowPos(::GetDlgItem(m_hWnd, kListControl), nullptr, 0, 0, list_width_, 120, SWP_NOMOVE | SWP_NOZORDER);
    }
    // Fills the list and sets up the title and the view. Its result is handed back unchanged at
    // the end, so the dialog keeps its own choice of the initial focus.
    const BOOL result = CDetails::OnInitDialog();
    ::SetTimer(m_hWnd, kWatchdogTimer, 20000, nullptr);
    ::PostMessageW(m_hWnd, kStepMessage, 0, 0);
    return result;
  }
  // Handles the driver's two private messages itself and returns true for them. Everything else,
  // the recorded notifications included, goes on to CDetails, so the dialog behaves as it would
  // without the driver.
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override {
    if (msg == kStepMessage) {
      // wp counts the hops a step waits, so characters that a posted key
      // press turns into are handled before the step looks.
      if (wp > 0) {
        ::PostMessageW(m_hWnd, kStepMessage, wp - 1, 0);
      } else if (next_ < steps_.size()) {
        // The follow-up message is posted after the step returns, so it queues behind the step's
        // own input. For a key press the queue holds the key and hop 2. Handling the key adds its
        // character behind hop 2, hop 2 then posts hop 1 behind the character, and hop 0 runs the
        // next step. After the last step no message remains to be posted, and the dialog waits for
        // its closing command.
        steps_[next_++](*this);
        ::PostMessageW(m_hWnd, kStepMessage, 2, 0);
      }
      return true;
    }
    // Ends a dialog whose steps did not close it within 20 seconds, so that one broken test cannot
    // hang the whole run.
    if (msg == WM_TIMER && wp == kWatchdogTimer) {
      ADD_FAILURE() << "the dialog did not close in time";
      // The result -3 is neither IDOK nor IDCANCEL, so a test that compares what DoModal returned
      // fails on that as well.
      EndDialog(-3);
      return true;
    }
    // The notification is only noted here and still reaches CDetails below.
    if (msg == WM_CHECKLIST_CHECKBOX_CLICKED) checkbox_clicks.emplace_back(wp, lp);
    // For a notification from a control, the low word of wParam is the control's id and the high
    // word is the code. Other WM_COMMAND messages, such as the closing ones that the steps post,
    // do not match.
    if (msg == WM_COMMAND && LOWORD(wp) == 1014 && (HIWORD(wp) == EN_CHANGE || HIWORD(wp) == EN_UPDATE))
      ++view_change_notifications;
    return CDetails::OnMessage(msg, wp, lp, result);
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  int list_width_;
};

// Posts the button messages in client coordinates of the window, so they are handled after the
// current step returns. A real double click arrives as down, up, double-click, up; with the flag
// set, this function posts just the last two. A test that wants the whole sequence calls it twice,
// first without the flag.
void PostClick(HWND window, POINT point, bool double_click = false) {
  const LPARAM at = MAKELPARAM(point.x, point.y);
  ::PostMessageW(window, double_click ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::PostMessageW(window, WM_LBUTTONUP, 0, at);
}

// A point inside cell (row, column) of the list.
POINT CellPoint(HWND list, int row, int column) {
  // LVM_GETITEMRECT reads the wanted part of the row from the left field before it overwrites the
  // rectangle, so LVIR_BOUNDS must be set before the call.
  RECT r = {};
  r.left = LVIR_BOUNDS;
  ::SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r));
  int x = r.left;
  // The row's left edge plus the widths of the columns before the wanted one gives that cell's
  // left edge. With widths of 84 and 168, column 2 starts 252 pixels into the row and the point
  // lies at 260. This relies on the columns being shown in index order.
  for (int c = 0; c < column; ++c) x += static_cast<int>(::SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0));
  return {x + 8, (r.top + r.bottom) / 2};
}

// The rectangle is in the header's own client coordinates, so the click must be posted to the
// header window and not to the list.
POINT HeaderItemCentre(HWND header, int column) {
  RECT r = {};
  ::SendMessageW(header, HDM_GETITEMRECT, column, reinterpret_cast<LPARAM>(&r));
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// LVM_GETITEMTEXTW takes the row as wParam and reads just the column and the buffer from the
// structure. The buffer starts zeroed, so a failed call gives an empty string, and a text of more
// than 255 characters comes back cut.
std::wstring CellText(HWND list, int row, int column) {
  wchar_t text[256] = {};
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = static_cast<int>(std::size(text));
  ::SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return text;
}

// Reads the box in column 0 of each row from top to bottom, so a result such as {1, 0, 1} can be
// compared with a literal.
std::vector<int> Checks(DriverDetails& d) {
  std::vector<int> checks;
  for (int row = 0; row < d.list().GetItemCount(); ++row) checks.push_back(d.list().GetCheckbox(row, 0));
  return checks;
}

// The second item has a path without a folder, which covers the case where the file name is the
// whole path. Passing 0 for it leaves one row unchecked, so the header box starts unchecked too.
vx::ReportItemList ThreeItems(int second_included = 1) {
  vx::ReportItemList items;
  items.Append(Item(u"C:\\logs\\VXErrorLog.txt", u"Error Log"));
  items.Append(Item(u"plainname.dmp", u"Crash Dump", second_included));
  items.Append(Item(u"C:\\a\\b\\VXRegistryKeys.txt", u"Product Settings"));
  return items;
}

TEST(DetailsDialog, RowsShowTheItemsWithTheirBoxes) {
  vx::ReportItemList items = ThreeItems(/*second_included=*/0);
  // Differs from the texts that Item gives the other rows, so a column that repeated one row's
  // text would be noticed.
  items.At(2).type_text = u"Registry Export";
  items.At(2).size_text = u"12 KB";
  DriverDetails dialog(items, {[&](DriverDetails& d) {
                         HWND list = d.list_hwnd();
                         // A failed ASSERT returns from the step only, not from the test. The
                         // closing command sits at the end of this same step, so the dialog would
                         // then stay open until the watchdog ends it.
                         ASSERT_EQ(d.list().GetItemCount(), 3);
                         // The expected names are what follows the last backslash of each path.
                         // The second path has none and is expected unchanged.
                         const wchar_t* names[] = {L"VXErrorLog.txt", L"plainname.dmp", L"VXRegistryKeys.txt"};
                         for (int row = 0; row < 3; ++row) {
                           const vx::ReportItem& item = items.At(static_cast<size_t>(row));
                           EXPECT_EQ(CellText(list, row, 0), L"");
                           EXPECT_EQ(CellText(list, row, 1), names[row]);
                           EXPECT_EQ(CellText(list, row, 2), vx::as_wstring(item.description));
                           EXPECT_EQ(CellText(list, row, 3), vx::as_wstring(item.type_text));
                           EXPECT_EQ(CellText(list, row, 4), vx::as_wstring(item.size_text));
                         }
                         EXPECT_EQ(Checks(d), (std::vector<int>{1, 0, 1}));
                         // Not every row is checked: the header box is unchecked.
                         EXPECT_FALSE(d.list().HeaderChecked());
                         // HeaderChecked reports the stored state and GetItemImage the picture
                         // shown. Both are tested, since they could drift apart.
                         EXPECT_EQ(d.list().Header().GetItemImage(0), kHeaderImageUnchecked);
                         for (int column = 1; column < 5; ++column)
                           EXPECT_EQ(d.list().Header().GetItemImage(column), kHeaderImageBlank);
                         ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                       }});
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

// Opens the dialog once for each list width and compares the width, alignment and heading of the
// five columns. In each case the widths add up to 4 less than the list's width: 596 for 600, 396
// for 400 and 126 for 130.
TEST(DetailsDialog, ColumnsTakeTheirSharesOfTheListWidth) {
  struct Case {
    int list_width;
    int widths[5];
  } const cases[] = {
      {600, {84, 168, 158, 112, 74}},
      {400, {55, 111, 105, 74, 51}},
      {130, {18, 36, 34, 24, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list_width);
    vx::ReportItemList items = ThreeItems();
    // The width is passed to the driver, which applies it before the base class works out the
    // columns.
    DriverDetails dialog(items, {[&](DriverDetails& d) {
                           HWND list = d.list_hwnd();
                           for (int column = 0; column < 5; ++column) {
                             EXPECT_EQ(::SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0), c.widths[column]);
                             LVCOLUMNW col = {};
                             wchar_t text[64] = {};
                             col.mask = LVCF_FMT | LVCF_TEXT;
                             col.pszText = text;
                             col.cchTextMax = static_cast<int>(std::size(text));
                             ::SendMessageW(list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&col));
                             // The format also carries flags for images and the like, so it is
                             // masked down to the alignment. Column 4, the size, is the one
                             // aligned to the right.
                             EXPECT_EQ(col.fmt & LVCFMT_JUSTIFYMASK, column == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT);
                             // The headings are loaded by counting up from IDS_COL_INCLUDE, so the
                             // five string ids must stay consecutive and in column order.
                             EXPECT_EQ(std::wstring(text), AfxLoadString(IDS_COL_INCLUDE + column));
                           }
                           ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                         }},
                         c.list_width);
    dialog.DoModal();
  }
}

// Checks the title's colours, margins and font and the view's font and text limit against the
// dialog's own font, so the expected sizes hold at whatever size the dialog uses.
TEST(DetailsDialog, TitleAndContentViewAreSetUp) {
  vx::ReportItemList items = ThreeItems();
  DriverDetails dialog(items, {[&](DriverDetails& d) {
                         EXPECT_EQ(d.title().GetWindowText(), AfxLoadString(IDS_DETAILS_TITLE));
                         EXPECT_EQ(d.title().look().text_color, RGB(0, 0, 255));
                         EXPECT_EQ(d.title().look().background, RGB(255, 255, 255));
                         EXPECT_EQ(d.title().look().margin_left, 0);
                         EXPECT_EQ(d.title().look().margin_top, 4);
                         LOGFONTW dialog_font = {}, title_font = {}, content_font = {};
                         ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(d.m_hWnd, WM_GETFONT, 0, 0)),
                                      sizeof(dialog_font), &dialog_font);
                         ::GetObjectW(d.title().GetFont(), sizeof(title_font), &title_font);
                         ::GetObjectW(d.content().GetFont(), sizeof(content_font), &content_font);
                         const LONG h = dialog_font.lfHeight;
                         // A negative lfHeight gives the height of the characters and a positive
                         // one that of the cell. The title must be 2 units larger in either case:
                         // -11 becomes -13, and 11 becomes 13.
                         EXPECT_EQ(title_font.lfHeight, h > 0 ? h + 2 : h - 2);
                         EXPECT_EQ(title_font.lfWeight, FW_NORMAL);
                         EXPECT_STREQ(content_font.lfFaceName, L"Courier New");
                         EXPECT_EQ(content_font.lfHeight, dialog_font.lfHeight);
                         // This limit of 268,435,455 characters lies far above the 270,404 that
                         // the longest dump in these tests takes.
                         EXPECT_EQ(::SendMessageW(d.content().m_hWnd, EM_GETLIMITTEXT, 0, 0), 0x0FFFFFFF);
                         ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                       }});
  dialog.DoModal();
}

// The clicks build on each other in one dialog: each row of the table starts from the boxes that
// the row before it left, and the first starts from {1, 0, 1}. A changed or removed row therefore
// shifts what the later ones must expect.
TEST(CheckList, ClickingABoxTogglesItAndTellsTheDialog) {
  struct Click {
    int row, column;
    std::vector<int> checks;  // after the click
    bool header_checked;
    bool reported;
  } const clicks[] = {
      {1, 0, {1, 1, 1}, true, true},    // the last unchecked row: now all are checked
      {0, 0, {0, 1, 1}, false, true},   // one unchecked again
      {0, 2, {0, 1, 1}, false, false},  // other columns have no box
      {0, 0, {1, 1, 1}, true, true},
  };
  vx::ReportItemList items = ThreeItems(/*second_included=*/0);
  std::vector<DriverDetails::Step> steps;
  for (const Click& click : clicks) {
    // Each click takes two steps, because the posted messages are handled only after the step that
    // posts them has returned. The captured table entry lives in the test function until DoModal
    // is over.
    steps.push_back([&click](DriverDetails& d) {
      // Cleared before each click, so the size of 1 checked in the next step belongs to this click
      // alone.
      d.checkbox_clicks.clear();
      PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), click.row, click.column));
    });
    steps.push_back([&click](DriverDetails& d) {
      SCOPED_TRACE(testing::Message() << "click on " << click.row << "," << click.column);
      EXPECT_EQ(Checks(d), click.checks);
      EXPECT_EQ(d.list().HeaderChecked(), click.header_checked);
      EXPECT_EQ(d.list().Header().GetItemImage(0), click.header_checked ? kHeaderImageChecked : kHeaderImageUnchecked);
      if (click.reported) {
        ASSERT_EQ(d.checkbox_clicks.size(), 1u);
        // The notification carries the row in wParam and the column in lParam.
        EXPECT_EQ(d.checkbox_clicks[0], std::make_pair(WPARAM(click.row), LPARAM(click.column)));
      } else {
        EXPECT_TRUE(d.checkbox_clicks.empty());
      }
      // The click selects the row as usual.
      EXPECT_EQ(::SendMessageW(d.list_hwnd(), LVM_GETNEXTITEM, -1, LVNI_SELECTED), click.row);
    });
  }
  steps.push_back([](DriverDetails& d) { ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0); });
  DriverDetails dialog(items, steps);
  dialog.DoModal();
}

// As in the row test, the clicks build on each other, starting from {1, 0, 1} with an unchecked
// header box. The first click must therefore fill in row 1 rather than invert each row.
TEST(CheckList, HeaderBoxSetsEveryRow) {
  vx::ReportItemList items = ThreeItems(/*second_included=*/0);
  struct Click {
    int column;
    std::vector<int> checks;
    bool header_checked;
  } const clicks[] = {
      {0, {1, 1, 1}, true},   // unchecked box: check all
      {2, {1, 1, 1}, true},   // another header: nothing
      {0, {0, 0, 0}, false},  // checked box: uncheck all
      {4, {0, 0, 0}, false}, {0, {1, 1, 1}, true},
  };
  std::vector<DriverDetails::Step> steps;
  for (const Click& click : clicks) {
    // The click goes to the header window, a child of the list with its own coordinates.
    steps.push_back(
        [&click](DriverDetails& d) { PostClick(d.header_hwnd(), HeaderItemCentre(d.header_hwnd(), click.column)); });
    steps.push_back([&click](DriverDetails& d) {
      SCOPED_TRACE(click.column);
      EXPECT_EQ(Checks(d), click.checks);
      EXPECT_EQ(d.list().HeaderChecked(), click.header_checked);
      EXPECT_EQ(d.list().Header().GetItemImage(0), click.header_checked ? kHeaderImageChecked : kHeaderImageUnchecked);
      // Never sorted: rows stay in item order.
      EXPECT_EQ(CellText(d.list_hwnd(), 0, 1), L"VXErrorLog.txt");
      EXPECT_EQ(CellText(d.list_hwnd(), 1, 1), L"plainname.dmp");
    });
  }
  steps.push_back([](DriverDetails& d) { ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0); });
  DriverDetails dialog(items, steps);
  dialog.DoModal();
}

// A fast second click arrives as a double-click message instead of a button-down. A control that
// answered just the button-down would lose it, so both the header and a row are tested.
TEST(CheckList, HeaderDoubleClickTogglesTwiceAsRowsDo) {
  vx::ReportItemList items = ThreeItems(/*second_included=*/0);
  DriverDetails dialog(items, {
                                  [](DriverDetails& d) {
                                    const POINT box = HeaderItemCentre(d.header_hwnd(), 0);
                                    // Together the two calls post the full down, up, double-click,
                                    // up sequence. The boxes go from {1, 0, 1} to {1, 1, 1} and
                                    // then to {0, 0, 0}, so the header does not return to the
                                    // mixed state it began with.
                                    PostClick(d.header_hwnd(), box);
                                    PostClick(d.header_hwnd(), box, /*double_click=*/true);
                                  },
                                  [](DriverDetails& d) {
                                    // Checked by the first click, unchecked again by the second.
                                    EXPECT_EQ(Checks(d), (std::vector<int>{0, 0, 0}));
                                    EXPECT_FALSE(d.list().HeaderChecked());
                                    EXPECT_EQ(d.list().Header().GetItemImage(0), kHeaderImageUnchecked);
                                    // A row's box, double-clicked, ends where it began too.
                                    const POINT cell = CellPoint(d.list_hwnd(), 1, 0);
                                    // Row 1 is unchecked at this point, so the two toggles take it
                                    // to 1 and back to 0.
                                    PostClick(d.list_hwnd(), cell);
                                    PostClick(d.list_hwnd(), cell, /*double_click=*/true);
                                  },
                                  [](DriverDetails& d) {
                                    EXPECT_EQ(Checks(d), (std::vector<int>{0, 0, 0}));
                                    ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                                  },
                              });
  dialog.DoModal();
}

// Builds the lParam of a real key press: a repeat count of 1 in the low bits, the scan code from
// bit 16 on and, for a held key, bit 30, which says that the key was already down. No key-up
// message is posted.
void PostKey(HWND window, UINT key, bool repeat = false) {
  const LPARAM scan = static_cast<LPARAM>(::MapVirtualKeyW(key, MAPVK_VK_TO_VSC)) << 16;
  ::PostMessageW(window, WM_KEYDOWN, key, scan | 1 | (repeat ? (1 << 30) : 0));
}

// Goes through the keyboard path in one dialog: reaching the list by Tab, moving the focus,
// toggling with Space, ignoring the repeats of a held key, and finally saving with OK.
TEST(CheckList, KeyboardReachesTheListAndSpaceTogglesTheFocusedRow) {
  vx::ReportItemList items = ThreeItems(/*second_included=*/0);
  DriverDetails dialog(items, {
                                  [](DriverDetails& d) {
                                    // From the last button, Tab wraps round to the list.
                                    HWND cancel = ::GetDlgItem(d.m_hWnd, IDCANCEL);
                                    ::SetFocus(cancel);
                                    // The key is posted to the button that has the focus, and the
                                    // dialog's message loop turns it into a move to the next
                                    // control.
                                    PostKey(cancel, VK_TAB);
                                  },
                                  [](DriverDetails& d) {
                                    ASSERT_EQ(::GetFocus(), d.list_hwnd());
                                    // Home followed by Down ends on row 1 whichever row had the
                                    // focus before.
                                    PostKey(d.list_hwnd(), VK_HOME);
                                    PostKey(d.list_hwnd(), VK_DOWN);
                                  },
                                  [](DriverDetails& d) {
                                    ASSERT_EQ(::SendMessageW(d.list_hwnd(), LVM_GETNEXTITEM, -1, LVNI_FOCUSED), 1);
                                    // Cleared once here and not again, so the final count of 2
                                    // covers the two real presses and shows that the repeat in
                                    // between reported nothing.
                                    d.checkbox_clicks.clear();
                                    PostKey(d.list_hwnd(), VK_SPACE);
                                  },
                                  [](DriverDetails& d) {
                                    // The last unchecked row: as a click would, it checks the header box too.
                                    EXPECT_EQ(Checks(d), (std::vector<int>{1, 1, 1}));
                                    EXPECT_TRUE(d.list().HeaderChecked());
                                    EXPECT_EQ(d.list().Header().GetItemImage(0), kHeaderImageChecked);
                                    ASSERT_EQ(d.checkbox_clicks.size(), 1u);
                                    EXPECT_EQ(d.checkbox_clicks[0], std::make_pair(WPARAM(1), LPARAM(0)));
                                    // The space did not move the focus to another row.
                                    EXPECT_EQ(::SendMessageW(d.list_hwnd(), LVM_GETNEXTITEM, -1, LVNI_FOCUSED), 1);
                                    // A held key's repeats do not toggle it back and forth.
                                    PostKey(d.list_hwnd(), VK_SPACE, /*repeat=*/true);
                                  },
                                  [](DriverDetails& d) {
                                    EXPECT_EQ(Checks(d), (std::vector<int>{1, 1, 1}));
                                    // A fresh press, with bit 30 clear, must toggle again after
                                    // the ignored repeat.
                                    PostKey(d.list_hwnd(), VK_SPACE);
                                  },
                                  [](DriverDetails& d) {
                                    EXPECT_EQ(Checks(d), (std::vector<int>{1, 0, 1}));
                                    EXPECT_FALSE(d.list().HeaderChecked());
                                    EXPECT_EQ(d.list().Header().GetItemImage(0), kHeaderImageUnchecked);
                                    // One report came from the first press and one from the last.
                                    EXPECT_EQ(d.checkbox_clicks.size(), 2u);
                                    ::PostMessageW(d.m_hWnd, WM_COMMAND, IDOK, 0);
                                  },
                              });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // OK wrote the box that the last press cleared back into the item, which shows that a change
  // made by keyboard is saved as one made by mouse is.
  EXPECT_EQ(items.At(1).included, 0);
}

TEST(CheckList, ManyRowsFillAndToggleInOnePass) {
  // Each row's data is reached through one list message; a fill or a header
  // click that scanned every row per change would need millions of them here.
  constexpr int kRows = 1000;
  // A single unchecked row far down the list is enough to keep the header box unchecked, so the
  // click on it must check the rows rather than uncheck them.
  constexpr int kExcluded = 700;
  vx::ReportItemList items;
  for (int i = 0; i < kRows; ++i)
    items.Append(Item(u"C:\\logs\\file" + vx::as_u16(std::to_wstring(i)) + u".txt", u"File", i == kExcluded ? 0 : 1));
  ListMessageCounts counts;
  // Declared before the dialog, so the class is already changed when DoModal creates the list
  // view, and changed back only after the dialog object is gone.
  ListClassCounter counter(&counts);
  int after_fill = 0;
  DriverDetails dialog(items, {
                                  [&](DriverDetails& d) {
                                    EXPECT_EQ(counts.insert_item, kRows);
                                    // Allows two reads of a row's data for each row, 2000 in
                                    // total, so the limit grows with the number of rows and not
                                    // with its square.
                                    EXPECT_LE(counts.get_item, 2 * kRows);
                                    // Redraw was off and the rows' space reserved before the first row.
                                    EXPECT_EQ(counts.redraw_off, 1);
                                    EXPECT_EQ(counts.reserved, kRows);
                                    EXPECT_EQ(d.list().GetCheckbox(kExcluded, 0), 0);
                                    EXPECT_EQ(d.list().GetCheckbox(kExcluded - 1, 0), 1);
                                    EXPECT_FALSE(d.list().HeaderChecked());
                                    EXPECT_EQ(d.list().Header().GetItemImage(0), kHeaderImageUnchecked);
                                    // Taken after the GetCheckbox calls above, so that their
                                    // messages are not charged to the header click that follows.
                                    after_fill = counts.get_item;
                                    PostClick(d.header_hwnd(), HeaderItemCentre(d.header_hwnd(), 0));
                                  },
                                  [&](DriverDetails& d) {
                                    // Compared before this step reads any box. The click may read
                                    // each row once, with 10 messages to spare: at most 1010.
                                    EXPECT_LE(counts.get_item - after_fill, kRows + 10);
                                    EXPECT_TRUE(d.list().HeaderChecked());
                                    EXPECT_EQ(d.list().GetCheckbox(kExcluded, 0), 1);
                                    // The count of checked rows follows single changes after the header click.
                                    PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 0, 0));
                                  },
                                  [&](DriverDetails& d) {
                                    // One of the 1000 rows is now unchecked, which must clear the
                                    // header box. Checking it again below must set the box without
                                    // another click on the header.
                                    EXPECT_FALSE(d.list().HeaderChecked());
                                    PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 0, 0));
                                  },
                                  [&](DriverDetails& d) {
                                    EXPECT_TRUE(d.list().HeaderChecked());
                                    ::PostMessageW(d.m_hWnd, WM_COMMAND, IDOK, 0);
                                  },
                              });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // The row started excluded and was checked by the header click alone, so this shows that OK
  // saves what the header changed.
  EXPECT_EQ(items.At(kExcluded).included, 1);
}

// Both cases start from {1, 1, 0} and click the box of row 1. OK must write {1, 0, 0} into the
// items, while Cancel must leave them as they were although the list already showed the change.
TEST(DetailsDialog, OkCopiesTheBoxesCancelDiscardsThem) {
  struct Case {
    int command;
    std::vector<int> included;
  } const cases[] = {
      {IDOK, {1, 0, 0}},
      {IDCANCEL, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    vx::ReportItemList items = ThreeItems();
    items.At(2).included = 0;
    DriverDetails dialog(items, {
                                    [](DriverDetails& d) { PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 1, 0)); },
                                    [&c](DriverDetails& d) { ::PostMessageW(d.m_hWnd, WM_COMMAND, c.command, 0); },
                                });
    // DoModal returns the id of the button that closed the dialog, so this also shows that the
    // watchdog did not end it.
    EXPECT_EQ(dialog.DoModal(), c.command);
    std::vector<int> included;
    for (size_t i = 0; i < items.Count(); ++i) included.push_back(items.At(i).included);
    EXPECT_EQ(included, c.included);
    // Nothing else of an item changes.
    EXPECT_EQ(items.At(1).path, u"plainname.dmp");
  }
}

// The positions are read through the two pointers and not from the return value, which packs each
// into 16 bits. The dump of a large file is longer than 65,535 characters.
std::pair<DWORD, DWORD> Selection(HWND edit) {
  DWORD start = 0, end = 0;
  ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return {start, end};
}

// One dialog shows five files in turn: a text, a short file as a dump, a missing file, an empty
// one and one longer than the part that is shown. The labels change only when a file's content is
// shown, so they keep naming the last file that was.
TEST(ContentView, ShowsTextDumpOrNothing) {
  ScratchFolder folder;
  const std::string letters(120, 'q');
  vx::ReportItemList items;
  items.Append(Item(folder.Write(L"notes.txt", letters + "\r\nend"), u"Notes"));
  items.Append(Item(folder.Write(L"short.bin", "ABCDEFGHIJKLMNOP\n"), u"Short"));
  items.Append(Item(vx::as_u16(folder.path + L"\\missing.txt"), u"Missing"));
  items.Append(Item(folder.Write(L"empty.txt", ""), u"Empty"));
  std::string big(70000, '\x01');
  // The two letters mark both sides of the 64 KiB border. Byte 65535 is the last one shown, and
  // byte 65536 is the first that must be left out.
  big[65535] = 'Z';
  big[65536] = 'Y';
  items.Append(Item(folder.Write(L"big.bin", big), u"Big"));

  // Each group is four bytes read as a little-endian number, so A B C D, bytes 41 42 43 44, prints
  // as 44434241. The 17th byte starts a second line that is filled up with zeros, and bytes
  // without a printable character appear as dots. A line takes 12 characters for the offset, 36
  // for the groups, 16 for the text and 2 for the line break: 66.
  const std::wstring short_dump =
      L"0x00000000: 44434241 48474645 4c4b4a49 504f4e4d ABCDEFGHIJKLMNOP\r\n"
      L"0x00000010: 0000000a 00000000 00000000 00000000 ................\r\n\r\n";
  DriverDetails dialog(items,
                       {
                           [](DriverDetails& d) { PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 0, 2), true); },
                           [&](DriverDetails& d) {
                             EXPECT_EQ(d.ContentText(), std::wstring(letters.begin(), letters.end()) + L"\r\nend");
                             EXPECT_EQ(d.FileNameLabel(), L"notes.txt");
                             EXPECT_EQ(d.DescriptionLabel(), L"Notes");
                             PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 1, 2), true);
                           },
                           [&](DriverDetails& d) {
                             EXPECT_EQ(d.ContentText(), short_dump);
                             // An empty selection at 0 means that the caret stands at the start,
                             // so a new text is shown from its top.
                             EXPECT_EQ(Selection(d.content().m_hWnd), std::make_pair(DWORD(0), DWORD(0)));
                             EXPECT_EQ(d.FileNameLabel(), L"short.bin");
                             EXPECT_EQ(d.DescriptionLabel(), L"Short");
                             // A missing file: the view is emptied, the labels stay.
                             PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 2, 2), true);
                           },
                           [&](DriverDetails& d) {
                             EXPECT_EQ(d.ContentText(), L"");
                             EXPECT_EQ(d.FileNameLabel(), L"short.bin");
                             EXPECT_EQ(d.DescriptionLabel(), L"Short");
                             // The view is empty after the missing file, so it is filled again
                             // directly. Otherwise the check after the next double click would
                             // pass even if nothing happened.
                             d.ShowItemContent(items.At(1));
                             PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 3, 2), true);
                           },
                           [&](DriverDetails& d) {
                             EXPECT_EQ(d.ContentText(), L"");  // empty file
                             EXPECT_EQ(d.FileNameLabel(), L"short.bin");
                             d.ShowItemContent(items.At(1));
                             // Below the last row: no row, the view is emptied.
                             RECT client;
                             ::GetClientRect(d.list_hwnd(), &client);
                             // Three pixels above the bottom edge is meant to lie below the five
                             // rows, so this double click reaches the list without hitting an
                             // item.
                             PostClick(d.list_hwnd(), {client.right / 2, client.bottom - 3}, true);
                           },
                           [&](DriverDetails& d) {
                             EXPECT_EQ(d.ContentText(), L"");
                             EXPECT_EQ(d.FileNameLabel(), L"short.bin");
                             EXPECT_EQ(d.DescriptionLabel(), L"Short");
                             d.ShowItemContent(items.At(4));
                             const std::wstring dump = d.ContentText();
                             // The first 64 KiB only: 4097 lines of 66 characters and the closing line break.
                             EXPECT_EQ(dump.size(), 4097u * 66 + 2);
                             // The extra last line is made of zeros, although the file goes on
                             // with Y at this offset. The view therefore took nothing from beyond
                             // the first 65,536 bytes.
                             EXPECT_EQ(dump.substr(4096 * 66),
                                       L"0x00010000: 00000000 00000000 00000000 00000000 ................\r\n\r\n");
                             EXPECT_EQ(dump.substr(4095 * 66, 12), L"0x0000fff0: ");
                             // The text column starts at character 48 of a line. Fifteen bytes of
                             // value 1 show as dots, then comes the Z at byte 65535, and the
                             // carriage return shows that the text column ends there.
                             EXPECT_EQ(dump.substr(4095 * 66 + 48, 17), L"...............Z\r");
                             EXPECT_EQ(Selection(d.content().m_hWnd), std::make_pair(DWORD(0), DWORD(0)));
                             ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                           },
                       });
  dialog.DoModal();
}

// Compares a file that its holder shares with one that it holds exclusively. When the file cannot
// be opened, the view must lose its old content while the labels stay.
TEST(ContentView, FileHeldByAnotherProcessIsShownOnlyWhenItSharesIt) {
  // Long enough to be shown as text, not as a dump.
  const std::string text = std::string(150, 'h') + "\r\nsecond line";
  const std::wstring shown(text.begin(), text.end());
  struct Case {
    const char* name;
    bool exclusive;
    std::wstring content;       // after the double-click
    const wchar_t* name_label;  // after the double-click
  } const cases[] = {
      {"held with read and write sharing: shown", false, shown, L"held.txt"},
      {"held without sharing: the view stays empty", true, L"", L"earlier.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    vx::ReportItemList items;
    items.Append(Item(folder.Write(L"held.txt", text), u"Held log"));
    // Declared after the folder and so destroyed before it, which ends the hold before the
    // folder's destructor tries to delete the file.
    vx::test::HeldFile holder(vx::as_wstring(items.At(0).path), c.exclusive);
    ASSERT_TRUE(holder.held());
    DriverDetails dialog(items, {
                                    [](DriverDetails& d) {
                                      // Known labels and content are put in first, so the
                                      // exclusive case can tell a view that was emptied from one
                                      // that was left alone.
                                      d.SetLabels(L"earlier.txt", L"Earlier");
                                      d.content().SetWindowText(L"earlier content");
                                      PostClick(d.list_hwnd(), CellPoint(d.list_hwnd(), 0, 2), true);
                                    },
                                    [&c](DriverDetails& d) {
                                      EXPECT_EQ(d.ContentText(), c.content);
                                      EXPECT_EQ(d.FileNameLabel(), c.name_label);
                                      ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                                    },
                                });
    dialog.DoModal();
  }
}

// Guards against a file size cut to 32 bits. The file has 200 letters at its start and is then
// stretched beyond 4 GiB.
TEST(ContentView, FileOfFourGigabytesIsShownByItsFirstBytes) {
  ScratchFolder folder;
  const std::u16string path = folder.Write(L"huge.log", std::string(200, 'x'));
  {
    HANDLE h = ::CreateFileW(vx::as_wcstr(path), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    // 4,294,967,306 bytes in total, of which a 32-bit size would keep 10.
    size.QuadPart = 0x100000000LL + 10;  // the low 32 bits say 10 bytes
    // Moving the file pointer past the end and setting the end there grows the file without
    // writing the gap, so the 200 letters at the start stay as they are.
    ASSERT_TRUE(::SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(h));
    ::CloseHandle(h);
  }
  vx::ReportItemList items;
  items.Append(Item(path, u"Huge"));
  DriverDetails dialog(items, {[&](DriverDetails& d) {
                         d.ShowItemContent(items.At(0));
                         // 200 letters pass the text test; 10 bytes would have been a dump.
                         EXPECT_EQ(d.ContentText(), std::wstring(200, L'x'));
                         ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                       }});
  dialog.DoModal();
}

// Reads the clipboard as Unicode text. The memory belongs to the clipboard, so the text is copied
// out before the clipboard is closed, and nothing is freed. Without any text the result is empty.
std::wstring ClipboardText(HWND owner) {
  std::wstring text;
  if (!::OpenClipboard(owner)) return L"(clipboard busy)";
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = chars;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

// The clipboard must be emptied before data is set, which also makes the given window its owner.
void SetClipboardText(HWND owner, const std::wstring& text) {
  ASSERT_TRUE(::OpenClipboard(owner));
  ::EmptyClipboard();
  // The clipboard requires movable memory, and the extra character is the terminating zero. After
  // SetClipboardData the system owns the block, so it is not freed here.
  HGLOBAL data = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  memcpy(::GlobalLock(data), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  ::GlobalUnlock(data);
  ::SetClipboardData(CF_UNICODETEXT, data);
  ::CloseClipboard();
}

// Presses or releases Control for the whole session as well as for this thread, so each press
// needs a later call with false.
void SetControlKey(bool down) {
  // The asynchronous state the view asks, and the thread's state that turns
  // Ctrl+C into the copy character.
  ::keybd_event(VK_CONTROL, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
  BYTE keys[256];
  ::GetKeyboardState(keys);
  // The high bit of a key's byte means that it is down.
  keys[VK_CONTROL] = down ? 0x80 : 0;
  keys[VK_LCONTROL] = keys[VK_CONTROL];
  ::SetKeyboardState(keys);
}

// Sends keys straight to the view and checks that those which would change the text have no
// effect, while End and Ctrl+C still work. The text "hello world" has 11 characters, from which
// the expected positions follow.
TEST(ContentView, TypingIsSwallowedCopyingIsNot) {
  vx::ReportItemList items = ThreeItems();
  const UINT typing[] = {'A', 'C', '5', VK_BACK, VK_DELETE, VK_SPACE, VK_NUMPAD1, VK_OEM_PERIOD};
  DriverDetails dialog(items, {
                                  [&](DriverDetails& d) {
                                    // Starts from a released key, so that the C among the typed
                                    // keys cannot count as Ctrl+C.
                                    SetControlKey(false);
                                    // Writable, so that only the key filter keeps the text as it is.
                                    ::SendMessageW(d.content().m_hWnd, EM_SETREADONLY, FALSE, 0);
                                    d.content().SetWindowText(L"hello world");
                                    ::SetFocus(d.content().m_hWnd);
                                    // With "hello" selected, a single letter, Backspace or Delete
                                    // that got through would replace or remove it, which makes a
                                    // leak easy to see.
                                    d.content().SetSel(0, 5);
                                    for (UINT key : typing) ::PostMessageW(d.content().m_hWnd, WM_KEYDOWN, key, 1);
                                    // Known clipboard content makes an unwanted copy visible in
                                    // the next step. The posted keys are handled after this call,
                                    // because the step has yet to return.
                                    SetClipboardText(d.m_hWnd, L"before");
                                  },
                                  [&](DriverDetails& d) {
                                    EXPECT_EQ(d.ContentText(), L"hello world");
                                    EXPECT_EQ(ClipboardText(d.m_hWnd), L"before");  // C without Control copies nothing
                                    // Navigation passes: End moves the caret.
                                    ::PostMessageW(d.content().m_hWnd, WM_KEYDOWN, VK_END, 1);
                                  },
                                  [&](DriverDetails& d) {
                                    // End leaves an empty selection behind the last of the 11
                                    // characters.
                                    EXPECT_EQ(Selection(d.content().m_hWnd), std::make_pair(DWORD(11), DWORD(11)));
                                    // Characters 6 to 11 are "world", the text expected on the
                                    // clipboard.
                                    d.content().SetSel(6, 11);
                                    SetControlKey(true);
                                    // Checks that the simulated press took effect, so that a
                                    // desktop refusing simulated input gives a clear message
                                    // instead of a puzzling clipboard mismatch.
                                    ASSERT_NE(::GetAsyncKeyState(VK_CONTROL) & 0x8000, 0)
                                        << "Control key state could not be set";
                                    ::PostMessageW(d.content().m_hWnd, WM_KEYDOWN, 'C', 1);
                                  },
                                  [&](DriverDetails& d) {
                                    // Released before the checks, whatever their outcome, so that
                                    // Control does not stay down for the rest of the run.
                                    SetControlKey(false);
                                    EXPECT_EQ(ClipboardText(d.m_hWnd), L"world");
                                    EXPECT_EQ(d.ContentText(), L"hello world");
                                    // A change by the program notifies, but only the view.
                                    d.content().SetSel(0, 0);
                                    // Replacing an empty selection at 0 inserts the character in
                                    // front of the text.
                                    d.content().SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L">"));
                                  },
                                  [&](DriverDetails& d) {
                                    EXPECT_EQ(d.ContentText(), L">hello world");
                                    EXPECT_EQ(d.view_change_notifications, 0);
                                    ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                                  },
                              });
  dialog.DoModal();
}

// Pixels of a bitmap that differ from a colour, and their bounding box.
struct Ink {
  int count = 0;
  // Starts inside out, so the first pixel found sets the four edges through min and max. Without
  // ink it stays that way, and comparisons with a real rectangle fail.
  RECT box = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
};

// The area must lie within the bitmap: GetPixel returns CLR_INVALID outside it, which differs from
// the background and would count as ink.
Ink InkIn(HDC dc, const RECT& area, COLORREF background) {
  Ink ink;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      if (::GetPixel(dc, x, y) == background) continue;
      ++ink.count;
      ink.box.left = std::min<LONG>(ink.box.left, x);
      ink.box.top = std::min<LONG>(ink.box.top, y);
      // Right and bottom are exclusive, as usual in a RECT: a single pixel at (4, 7) gives the box
      // 4, 7, 5, 8.
      ink.box.right = std::max<LONG>(ink.box.right, x + 1);
      ink.box.bottom = std::max<LONG>(ink.box.bottom, y + 1);
    }
  }
  return ink;
}

// Measures the text in a memory DC, so no window is needed. The previous font is selected back
// before the DC is deleted, and the caller keeps ownership of its font.
SIZE TextExtent(HFONT font, const std::wstring& text) {
  HDC dc = ::CreateCompatibleDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, font);
  SIZE extent = {};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
  return extent;
}

// The ink starts where a text of this extent centred in the area starts and
// stays inside it (glyphs may end before their advance does).
void ExpectCentred(const Ink& ink, const RECT& area, SIZE extent) {
  // For an area from 0 to 400 and a text 100 wide, the left edge is 150. The ink must then start
  // between 148 and 152 and end after 200, but no later than 252. The last bound catches a text
  // that was cut off halfway.
  const int left = (area.left + area.right - extent.cx) / 2;
  EXPECT_NEAR(ink.box.left, left, 2);
  EXPECT_LE(ink.box.right, left + extent.cx + 2);
  EXPECT_GT(ink.box.right, left + extent.cx / 2);
}

// A white off-screen surface of the given size.
class Surface {
 public:
  Surface(int width, int height) : rect_{0, 0, width, height} {
    HDC screen = ::GetDC(nullptr);
    dc_ = ::CreateCompatibleDC(screen);
    // The bitmap is made to match the screen and not the new memory DC, which starts with a
    // monochrome bitmap and would yield one without colours.
    bitmap_ = ::CreateCompatibleBitmap(screen, width, height);
    ::ReleaseDC(nullptr, screen);
    // The DC's first bitmap is kept, because the destructor must select it back: a bitmap cannot
    // be deleted while it is selected into a DC.
    old_ = ::SelectObject(dc_, bitmap_);
    ::FillRect(dc_, &rect_, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  }
  ~Surface() {
    ::SelectObject(dc_, old_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  const RECT& rect() const { return rect_; }

 private:
  RECT rect_;
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

// Paints the box at three scales, checked and unchecked, and requires the inked pixels to fill
// exactly the square that CheckBoxRect gives.
TEST(CheckListPainting, CheckBoxScalesWithTheDpi) {
  struct Case {
    int dpi;
    RECT cell;
  } const cases[] = {{96, {10, 5, 90, 25}}, {144, {10, 5, 130, 35}}, {192, {10, 5, 170, 45}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    for (bool checked : {false, true}) {
      Surface surface(200, 60);
      PaintCellCheckBox(surface.dc(), c.cell, checked, c.dpi, nullptr);
      const Ink ink = InkIn(surface.dc(), surface.rect(), RGB(255, 255, 255));
      const RECT expected = CheckBoxRect(c.cell, c.dpi);
      // A side of 13 pixels at 96 dpi grows to 26 at 192. At 144 the exact value is 19.5, which
      // MulDiv rounds to 20.
      EXPECT_EQ(expected.right - expected.left, ::MulDiv(13, c.dpi, 96));
      // The box fills its square and nothing outside it.
      EXPECT_EQ(ink.box.left, expected.left);
      EXPECT_EQ(ink.box.top, expected.top);
      EXPECT_EQ(ink.box.right, expected.right);
      EXPECT_EQ(ink.box.bottom, expected.bottom);
    }
  }
  // The check mark shows: a checked box has more ink inside than an empty one.
  Surface empty(40, 30), checked(40, 30);
  const RECT cell = {0, 0, 40, 30};
  PaintCellCheckBox(empty.dc(), cell, false, 96, nullptr);
  PaintCellCheckBox(checked.dc(), cell, true, 96, nullptr);
  // Taking 3 pixels off each side leaves the inner 7 by 7 of the 13-pixel box, so the frame does
  // not take part in the comparison.
  RECT inside = CheckBoxRect(cell, 96);
  ::InflateRect(&inside, -3, -3);
  // The margin of 4 pixels keeps small differences in shading from passing as a check mark.
  EXPECT_GT(InkIn(checked.dc(), inside, RGB(255, 255, 255)).count,
            InkIn(empty.dc(), inside, RGB(255, 255, 255)).count + 4);
}

// Draws the empty-list text at two scales and checks the background, the position and the growth
// of the text.
TEST(CheckListPainting, EmptyListDrawsItsTextCentred) {
  const std::wstring text = AfxLoadString(IDS_EMPTY_LIST);
  ASSERT_FALSE(text.empty());
  NONCLIENTMETRICSW metrics = {};
  // The call uses cbSize to tell which version of the structure it gets, so it must be set first.
  metrics.cbSize = sizeof(metrics);
  ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  struct Case {
    int scale;  // 1: 96 dpi, 2: 192 dpi
  } const cases[] = {{1}, {2}};
  int previous_width = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    LOGFONTW lf = metrics.lfMessageFont;
    lf.lfHeight = -11 * c.scale;
    HFONT font = ::CreateFontIndirectW(&lf);
    Surface surface(400 * c.scale, 100 * c.scale);
    RECT area = surface.rect();
    // The area starts below the top of the surface, leaving a strip that must stay white if
    // nothing is painted outside the area.
    area.top = 20 * c.scale;
    {
      // The inner block ends this object's life before the surface is examined, so the pixels are
      // read from the surface once the off-screen drawing is finished.
      CMemDC memory(surface.dc(), area);
      ASSERT_TRUE(memory.IsOffScreen());
      PaintEmptyList(memory, area, text.c_str(), font, RGB(0, 0, 0), RGB(0, 255, 0));
    }
    // The whole area took the background; the text lies inside it, centred.
    EXPECT_EQ(::GetPixel(surface.dc(), area.left, area.top), RGB(0, 255, 0));
    // Right and bottom are exclusive, so this is the last pixel inside the area.
    EXPECT_EQ(::GetPixel(surface.dc(), area.right - 1, area.bottom - 1), RGB(0, 255, 0));
    // One row above the area, where the surface must still have its original white.
    EXPECT_EQ(::GetPixel(surface.dc(), 0, area.top - 1), RGB(255, 255, 255));
    const Ink ink = InkIn(surface.dc(), area, RGB(0, 255, 0));
    // Without ink the bounding box would be inside out and the checks below pointless, so the test
    // stops here.
    ASSERT_GT(ink.count, 30);
    ExpectCentred(ink, area, TextExtent(font, text));
    EXPECT_NEAR((ink.box.top + ink.box.bottom) / 2, (area.top + area.bottom) / 2, 4 * c.scale);
    const int width = ink.box.right - ink.box.left;
    if (previous_width) {
      // The second round uses twice the font height, so the text should be about twice as wide.
      // The tolerance is a fifth of the first width, since glyph widths do not scale exactly. The
      // first round has nothing to compare with.
      EXPECT_NEAR(width, 2 * previous_width, previous_width / 5);
    }
    previous_width = width;
    ::DeleteObject(font);
  }
}

// Lets the list paint itself as part of a real dialog, once without items for the centred text and
// once with three rows for the boxes. It tests the list's own drawing, where the tests above call
// the paint functions directly.
TEST(CheckListPainting, ListPaintsBoxesAndTheEmptyText) {
  vx::ReportItemList none;
  vx::ReportItemList items = ThreeItems(/*second_included=*/0);
  // The list renders itself (custom draw included) into a memory DC.
  auto render = [](HWND list, Surface& surface) {
    ::SendMessageW(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(surface.dc()), PRF_CLIENT | PRF_ERASEBKGND);
  };
  DriverDetails empty_dialog(none, {[&](DriverDetails& d) {
                               RECT client;
                               ::GetClientRect(d.list_hwnd(), &client);
                               Surface surface(client.right, client.bottom);
                               ::SendMessageW(d.list_hwnd(), WM_PAINT, reinterpret_cast<WPARAM>(surface.dc()), 0);
                               RECT header;
                               ::GetWindowRect(d.header_hwnd(), &header);
                               RECT area = client;
                               // The header's rectangle is in screen coordinates, so only its
                               // height is used. The text is expected centred in what remains
                               // below the header.
                               area.top = header.bottom - header.top;
                               // The background is sampled near the corner of the area instead of
                               // being assumed, so the test holds with whatever colours the
                               // desktop uses.
                               const COLORREF background = ::GetPixel(surface.dc(), 1, area.top + 1);
                               const Ink ink = InkIn(surface.dc(), area, background);
                               EXPECT_GT(ink.count, 30);
                               const HFONT font =
                                   reinterpret_cast<HFONT>(::SendMessageW(d.list_hwnd(), WM_GETFONT, 0, 0));
                               ExpectCentred(ink, area, TextExtent(font, AfxLoadString(IDS_EMPTY_LIST)));
                               ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                             }});
  empty_dialog.DoModal();

  DriverDetails dialog(items, {[&](DriverDetails& d) {
                         RECT client;
                         ::GetClientRect(d.list_hwnd(), &client);
                         Surface surface(client.right, client.bottom);
                         render(d.list_hwnd(), surface);
                         // Rows 0 and 2 are checked, row 1 not: their box squares differ.
                         RECT boxes[3];
                         int dpi = ::GetDeviceCaps(surface.dc(), LOGPIXELSX);
                         for (int row = 0; row < 3; ++row) {
                           RECT cell = {};
                           cell.left = LVIR_BOUNDS;
                           ::SendMessageW(d.list_hwnd(), LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&cell));
                           // The bounds cover the whole row, so the right edge is pulled in to the
                           // end of column 0, the cell that holds the box.
                           cell.right =
                               cell.left + static_cast<int>(::SendMessageW(d.list_hwnd(), LVM_GETCOLUMNWIDTH, 0, 0));
                           // The expected square comes from the same function as in the scaling
                           // test, using the resolution of the DC that was painted on. As there,
                           // it is shrunk by 3 pixels on each side to leave out the frame.
                           boxes[row] = CheckBoxRect(cell, dpi);
                           ::InflateRect(&boxes[row], -3, -3);
                         }
                         const COLORREF window = ::GetSysColor(COLOR_WINDOW);
                         const int checked0 = InkIn(surface.dc(), boxes[0], window).count;
                         const int unchecked = InkIn(surface.dc(), boxes[1], window).count;
                         const int checked2 = InkIn(surface.dc(), boxes[2], window).count;
                         // Two checked boxes must have the same amount of ink, while the unchecked
                         // one between them must have clearly less. A mark drawn in each row, or
                         // in none, would fail one of the two checks.
                         EXPECT_EQ(checked0, checked2);
                         EXPECT_GT(checked0, unchecked + 4);
                         ::PostMessageW(d.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                       }});
  dialog.DoModal();
}

}  // namespace
