/*
 * Collects files and registry exports about a crashed program, packs them into an archive and
 * mails it on request. OnInitDialog works in a fixed order: folders, header, file items, registry
 * items, archive. GetFileDetails settles the log folder that the later steps read, so it cannot
 * move behind them. The item list is shared with the details dialog; when an item is left out
 * there, OnDetailsLinkClicked marks the archive stale and OnSend rebuilds it before the hand-off.
 * In silent mode the dialog ends once the archive is built, and nothing is mailed.
 */
#include "app/Dlg.h"

#include <shellapi.h>

#include <cwchar>
#include <memory>

#include "app/App.h"
#include "collect/collect_win.h"
#include "collect/file_items.h"
#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"
#include "registry/export_writer.h"
#include "registry/registry_items.h"
#include "registry/registry_win.h"
#include "send/archive.h"
#include "send/zip_code_page_win.h"
#include "send/mail_text.h"
#include "send/mapi_guard_win.h"
#include "send/mapi_win.h"
#include "ui/messages.h"
#include "viewer/Details.h"

namespace {

// Log records name this source file and its time stamp.
constexpr char kLogSource[] = "Dlg";
constexpr char kLogTimestamp[] = __TIMESTAMP__;

// Log record: the archive holds fewer files than were included (silent mode).
constexpr int kLogFilesNotPacked = 198;
// Log record: the fall-back to the error log and the dump (silent mode, where no box may wait for a click).
constexpr int kLogFallBack = 200;

constexpr UINT_PTR kHoverTimerId = 1;
// The pointer is polled at this interval, so the hand cursor can lag behind the mouse by about
// this long.
constexpr UINT kHoverTimerMs = 80;
constexpr UINT kDescriptionLimit = 131072;

// The platform side of the collectors: real files, the locale, the resource library.
class WinCollectHost : public vx::CollectHost {
 public:
  bool FormatFileSizeText(const std::u16string& path, std::u16string* size_text) override {
    return vx::FormatFileSizeText(path, size_text);
  }
  // Mode 0 asks for existence alone: a file that cannot be read still counts as present, and so
  // does a folder.
  bool FileExists(const std::u16string& path) override { return ::_waccess(vx::as_wcstr(path), 0) == 0; }
  std::u16string LoadDescription(int resource_id) override {
    std::wstring text = AfxLoadString(static_cast<UINT>(resource_id));
    // A terminator counted as part of the loaded text would end up inside any longer text built
    // from it.
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return vx::as_u16(text);
  }
  void ShowMessage(int resource_id) override {
    // An unattended machine has nobody to click: a box would hold the report back for ever.
    if (TheApp().m_bSilent) {
      CVxEnvironment::Log(kLogFallBack, kLogTimestamp, kLogSource, __LINE__, "CDlg::GetFileDetails");
      return;
    }
    AfxMessageBox(static_cast<UINT>(resource_id), MB_OK, 0);
  }
  void ReadErrorLogLines(const std::u16string& path, std::u16string lines[2]) override {
    vx::ReadErrorLogLines(vx::NativeFileSystem(), path, lines);
  }
};

// Handed to CollectFileItems as its joining rule, so collected paths are formed the same way as
// the dialog's own.
std::u16string JoinWithHost(const std::u16string& folder, const std::u16string& name) {
  return vx::as_u16(vxlib::VLAppendFilename(vx::as_wcstr(folder), vx::as_wcstr(name), nullptr));
}

// Clears the whole buffer, then keeps one character fewer than would fit. With size 999 and a
// longer source, wcsncpy_s leaves 998 characters and the last step cuts them to 997. Size 1 gives
// an empty text, size 0 writes nothing.
void CopyCut(wchar_t* destination, size_t size, const wchar_t* source) {
  std::fill(destination, destination + size, L'\0');
  if (size >= 2) wcsncpy_s(destination, size, source, _TRUNCATE);
  if (size >= 2 && std::wcslen(destination) > size - 2) destination[size - 2] = L'\0';
}

}  // namespace

// ---- FileVersionInfo ----

void FileVersionInfo::Release() {
  // Resetting the pointer lets Release run again, as it does when InitHeader calls it and the
  // destructor follows. The two texts are copies and outlive the block.
  delete[] block_;
  block_ = nullptr;
}

// Reports no status: after a failure both texts are empty, and callers test for that. An object
// may be loaded again, since the earlier block and texts go first.
void FileVersionInfo::Load(const wchar_t* path) {
  Release();
  file_description_[0] = product_name_[0] = path_[0] = L'\0';
  // 519 characters and the terminator just fill path_; a longer path has to be turned away before
  // wcscpy_s, which treats an overflow as a fatal error.
  if (!path || std::wcslen(path) > 519) return;
  wcscpy_s(path_, path);
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path_, &handle);
  if (size == 0) return;
  block_ = new unsigned char[size + 1]();
  if (!::GetFileVersionInfoW(path_, 0, size, block_)) return Release();
  void* fixed = nullptr;
  UINT fixed_size = 0;
  // The root block's contents are not used; the query only shows whether the resource can be read
  // at all.
  if (!::VerQueryValueW(block_, L"\\", &fixed, &fixed_size)) return Release();
  QueryString(L"FileDescription", file_description_);
  QueryString(L"ProductName", product_name_);
}

// Looks the name up under the first language and code page pair the file lists. Language 0x0409
// with code page 0x04B0 gives \StringFileInfo\040904b0\FileDescription.
bool FileVersionInfo::QueryString(const wchar_t* name, wchar_t* out) const {
  out[0] = L'\0';
  if (!block_) return false;
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  UINT size = 0;
  if (!::VerQueryValueW(block_, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &size) ||
      size < sizeof(Translation))
    return false;
  wchar_t query[128];
  ::wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->code_page, name);
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block_, query, reinterpret_cast<void**>(&value), &length) || !value) return false;
  // The caller's buffer must hold 520 characters, as both text members do; a longer value is cut
  // to 519.
  wcsncpy_s(out, 520, value, 519);
  return true;
}

void FileVersionInfo::GetFileDescription(wchar_t* destination, size_t size) const {
  CopyCut(destination, size, file_description_);
}

void FileVersionInfo::GetProductName(wchar_t* destination, size_t size) const {
  CopyCut(destination, size, product_name_);
}

// ---- CDlg ----

CDlg::CDlg(CWnd* parent) : CDialog(IDD_REPORT, parent), m_mailAddress(vx::as_wstring(vx::DefaultMailAddress())) {
  // Depends on the resource handle that InitInstance sets before it constructs the dialog.
  m_hIcon = ::LoadIconW(AfxFindResourceHandle(MAKEINTRESOURCEW(IDI_REPORT), RT_GROUP_ICON), MAKEINTRESOURCEW(IDI_REPORT));
}

CDlg::~CDlg() {
  // The system's shared hand cursor must not be destroyed; only our private copy is.
  if (m_hHandCursor && m_handCursorOwned) ::DestroyCursor(m_hHandCursor);
}

// InitHeader works on these members, so they must be bound to their controls before it runs.
void CDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, IDC_DESCRIPTION, m_description);
  DDX_Control(dx, IDC_DETAILS_LINK, m_detailsLink);
  DDX_Control(dx, IDC_LABEL_1004, m_label1004);
  DDX_Control(dx, IDC_HEADER, m_header);
  DDX_Control(dx, IDC_PROGRAM_ICON, m_programIcon);
}

BOOL CDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOOWNERZORDER);
  SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  CVxEnvironment::Log(193, kLogTimestamp, kLogSource, 132, "CDlg::OnInitDialog");
  m_programFolder = CVxEnvironment::GetFolderPath(kProgramFolder, kFolderDefault);
  CVxEnvironment::Log(194, kLogTimestamp, kLogSource, 137, "CDlg::OnInitDialog");
  m_logFolder = CVxEnvironment::GetFolderPath(kLogFolder, kFolderDefault);
  InitHeader();
  GetFileDetails();
  GetRegistryDetails();
  // Built before the user has done anything, because silent mode has no later step. The same call
  // sets m_archiveWanted, so the two counts compared below belong to one build.
  m_archivedFileCount = BuildArchive();
  if (TheApp().m_bSilent) {
    // Nobody sees a message now: the log tells that the archive lacks files.
    if (m_archivedFileCount < m_archiveWanted) {
      CVxEnvironment::Log(kLogFilesNotPacked, kLogTimestamp, kLogSource, __LINE__, "CDlg::OnInitDialog");
    }
    // EndDialog only marks the dialog for closing; the rest of this method still runs.
    EndDialog(IDCANCEL);
  }
  LoadHandCursor();
  ::SetTimer(m_hWnd, kHoverTimerId, kHoverTimerMs, nullptr);
  return TRUE;
}

void CDlg::InitHeader() {
  m_header.SetTextColor(0x00000000, TRUE);
  m_header.SetBkColor(0x00FFFFFF, TRUE);
  m_header.SetBold(TRUE, TRUE);

  const wchar_t* program = TheApp().m_pszCrashedProgram;
  const CVXString program_path = vxlib::VLAppendFilename(m_programFolder.c_str(), program, nullptr);

  wchar_t title[1000] = {};
  FileVersionInfo info;
  info.Load(program_path.c_str());
  info.GetFileDescription(title, 999);
  // The title falls back from file description to product name to the bare file name, so a program
  // without version data still gets a heading.
  if (!title[0]) info.GetProductName(title, 999);
  if (!title[0]) CopyCut(title, 999, program);
  info.Release();

  SetWindowText(title);
  const std::u16string header = vx::FormatTextArgs(vx::as_u16(AfxLoadString(IDS_HEADER_FORMAT)),
                                                   {vx::as_u16cstr(title)}, 4096);
  m_header.SetWindowText(vx::as_wcstr(header));
  m_header.SetMargins(22, 8);

  HICON icon = ::ExtractIconW(AfxGetInstanceHandle(), program_path.c_str(), 0);
  // ExtractIcon gives 1 for a file that is not a program or icon file: no icon.
  if (icon == reinterpret_cast<HICON>(1)) icon = nullptr;
  m_programIcon.SetBkColor(0x00FFFFFF, FALSE);
  if (icon) m_programIcon.SetIcon(icon, FALSE);

  m_label1004.SetBold(TRUE, TRUE);
  m_description.SetLimitText(kDescriptionLimit);

  // A COLORREF keeps blue in its high byte, so 0x00FF0000 is pure blue, not red.
  m_detailsLink.SetColours(m_detailsLink.GetLinkColour(), 0x00FF0000, m_detailsLink.GetHoverColour());
  // The link opens nothing itself; its click comes back to OnMessage as WM_HYPERLINK_CLICKED.
  m_detailsLink.SetAutoOpen(false);
  m_detailsLink.SetTooltip(false);
  m_detailsLink.SetNotifyParent(true);
}

void CDlg::GetFileDetails() {
  vx::IniConfigSource config(vx::as_u16(vxlib::VLAppendFilename(m_programFolder.c_str(), L"VXCrashReport.ini", nullptr)));
  m_mailAddress = vx::as_wstring(vx::ReadMailAddress(config, vx::as_u16(m_mailAddress)));
  const std::u16string sub_folder = vx::ReadLogSubFolder(config);
  if (!sub_folder.empty()) {
    // Appended as it stands, without a separator. This has to happen before the items are
    // collected, because the collectors and the archive use the resulting folder.
    m_logFolder += vx::as_wstring(sub_folder);
  } else {
    CVxEnvironment::Log(195, kLogTimestamp, kLogSource, 255, "CDlg::GetFileDetails");
    m_logFolder = CVxEnvironment::GetFolderPath(kLogFolder, kFolderDefault);
  }
  WinCollectHost host;
  // The collector takes UTF-16 strings while the members are wide strings, hence the local pair
  // that is copied back afterwards. OnSend puts both lines into the mail subject.
  std::u16string lines[2] = {vx::as_u16(m_errorLogLines[0]), vx::as_u16(m_errorLogLines[1])};
  vx::CollectFileItems(config, vx::as_u16(m_programFolder), vx::as_u16(m_logFolder), JoinWithHost, host, m_items,
                       lines);
  m_errorLogLines[0] = vx::as_wstring(lines[0]);
  m_errorLogLines[1] = vx::as_wstring(lines[1]);
}

// A return of true means the message is dealt with; false leaves it to the default handling.
bool CDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  if (msg == WM_HYPERLINK_CLICKED) {
    *result = OnDetailsLinkClicked(wp, lp);
    return true;
  }
  switch (msg) {
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDC_SEND:
          // Other notifications from these three controls are claimed too, but do nothing.
          if (HIWORD(wp) == BN_CLICKED) OnSend();
          return true;
        case IDC_CLOSE:
          // OnCancel is overridden to do nothing so that Esc cannot close the dialog; this button
          // must therefore call the base version.
          if (HIWORD(wp) == BN_CLICKED) BaseOnCancel();
          return true;
        case IDC_PROGRAM_ICON:
          if (HIWORD(wp) == STN_CLICKED) OnProperties();
          return true;
        default:
          return false;
      }
    case WM_TIMER:
      OnTimer(wp);
      *result = 0;
      return true;
    case WM_SETCURSOR:
      if (OnSetCursor(reinterpret_cast<HWND>(wp), LOWORD(lp), HIWORD(lp))) {
        *result = TRUE;
        return true;
      }
      return false;
    default:
      return false;
  }
}

void CDlg::OnProperties() {
  const CVXString program_path =
      vxlib::VLAppendFilename(m_programFolder.c_str(), TheApp().m_pszCrashedProgram, nullptr);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // The properties sheet is a shell menu command rather than a registered verb, and ShellExecuteEx
  // finds it only with this flag.
  info.fMask = SEE_MASK_INVOKEIDLIST;
  info.lpVerb = L"properties";
  info.lpFile = program_path.c_str();
  info.nShow = SW_SHOWNORMAL;
  ::ShellExecuteExW(&info);
}

// Leaves the handle null if both sources fail; OnTimer and OnSetCursor test for that and keep the
// normal cursor.
void CDlg::LoadHandCursor() {
  if (m_hHandCursor) return;
  m_hHandCursor = ::LoadCursorW(nullptr, IDC_HAND);
  if (m_hHandCursor) return;
  wchar_t windows_folder[MAX_PATH] = {};
  ::GetWindowsDirectoryW(windows_folder, MAX_PATH);
  std::wstring help = std::wstring(windows_folder) + L"\\winhlp32.exe";
  if (HMODULE module = ::LoadLibraryW(help.c_str())) {
    if (HCURSOR cursor = ::LoadCursorW(module, MAKEINTRESOURCEW(106))) {
      // A cursor loaded from the module belongs to it, so a private copy is taken before
      // FreeLibrary. That copy is the one the destructor has to destroy.
      m_hHandCursor = reinterpret_cast<HCURSOR>(::CopyIcon(reinterpret_cast<HICON>(cursor)));
      m_handCursorOwned = m_hHandCursor != nullptr;
    }
    ::FreeLibrary(module);
  }
}

void CDlg::OnTimer(UINT_PTR) {
  const DWORD pos = ::GetMessagePos();
  // The casts keep the sign: on a monitor left of the primary one, x may be -200, which LOWORD
  // alone would turn into 65336.
  POINT point = {static_cast<short>(LOWORD(pos)), static_cast<short>(HIWORD(pos))};
  ScreenToClient(&point);
  RECT rect;
  m_programIcon.GetWindowRect(&rect);
  ScreenToClient(&rect);
  const bool inside = ::PtInRect(&rect, point) != FALSE;
  // Acts only when the pointer enters or leaves the icon, so the cursor saved on entry is not
  // overwritten by the hand on the next tick.
  if (!m_cursorOverIcon && inside) {
    m_cursorOverIcon = true;
    if (m_hHandCursor) m_hPreviousCursor = ::SetCursor(m_hHandCursor);
  } else if (m_cursorOverIcon && !inside) {
    m_cursorOverIcon = false;
    if (m_hPreviousCursor) ::SetCursor(m_hPreviousCursor);
  }
}

// Without this, each mouse move would let the default handling put the window's own cursor back
// between two timer ticks.
BOOL CDlg::OnSetCursor(HWND, UINT, UINT) {
  if (m_cursorOverIcon && m_hHandCursor) {
    ::SetCursor(m_hHandCursor);
    return TRUE;
  }
  return FALSE;
}

// ---- Send ----

void CDlg::OnSend() {
  // A second Send from inside this one's message boxes or mail client would
  // hand over a second mail.
  if (m_sending) return;
  // Clears the flag on every way out, including the early return below, after which the user can
  // type a description and press Send again.
  struct SendingFlag {
    bool& flag;
    explicit SendingFlag(bool& f) : flag(f) { flag = true; }
    ~SendingFlag() { flag = false; }
  } sending(m_sending);

  wchar_t version[100];
  VXGetFullProductVersion(version, 100);
  const std::wstring subject = vx::as_wstring(
      vx::BuildMailSubject(vx::as_u16cstr(version), vx::as_u16(m_errorLogLines[0]), vx::as_u16(m_errorLogLines[1])));

  // The description, read with a maximum count of 65534 (terminator included).
  std::wstring note(65536, L'\0');
  const int note_length = m_description.GetWindowText(note.data(), 0xFFFE);
  // Cuts the buffer to what was read; otherwise its zero filling would count as text and
  // note.empty() could never be true.
  note.resize(note_length > 0 ? static_cast<size_t>(note_length) : 0);
  note = vx::as_wstring(vx::CutMailNote(vx::as_u16(note)));

  std::wstring attachment;
  // Rebuilt only after an item was left out in the details dialog; otherwise the archive from
  // start-up is sent.
  if (!m_archiveCurrent) m_archivedFileCount = BuildArchive();
  if (m_archivedFileCount != 0) {
    // Whole: the hand-off finds a form of the path that its client can open.
    attachment = m_archivePath;
  } else if (note.empty()) {
    AfxMessageBox(IDS_NOTHING_TO_SEND, MB_OK, static_cast<UINT>(-1));
    return;
  }
  // A warning only: the mail still goes out with the files that were packed.
  if (m_archivedFileCount < m_archiveWanted) AfxMessageBox(IDS_FILES_NOT_PACKED, MB_OK | MB_ICONWARNING, 0);

  // Any fault inside the mail client's code counts as a failed hand-off.
  auto hand_off = [&]() -> int {
    return SendMapiMail(m_hWnd, m_mailAddress.c_str(), vx::as_wcstr(std::u16string(vx::kMailDisplayName)),
                        subject.c_str(), note.c_str(), attachment.c_str());
  };
  const int sent = vx::CallGuarded(hand_off);
  // Zero stands for failure here. The dialog closes either way, so this message is where the user
  // learns the archive's path and the mail address.
  if (sent == 0) {
    wchar_t failure[2000];
    FormatSendFailure(failure, 1998, attachment.c_str());
    AfxMessageBox(failure, MB_OK, 0);
  }
  BaseOnOK();
}

void CDlg::FormatSendFailure(wchar_t* destination, size_t size, const wchar_t* attachment_path) {
  std::fill(destination, destination + size, L'\0');
  const std::u16string text = vx::FormatSendFailureText(
      vx::as_u16(GetStringResource(IDS_SEND_FAILED)), vx::as_u16(GetStringResource(IDS_SEND_FAILED_NO_FILE)),
      vx::as_u16(attachment_path), vx::as_u16(m_mailAddress), size);
  // Leaves the last cleared character as terminator: size 1998 copies at most 1997. A size of 0
  // would wrap around in the subtraction, so the caller must pass at least 1.
  const size_t n = std::min(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + n, reinterpret_cast<char16_t*>(destination));
}

// ---- Registry items, archive, details ----

void CDlg::GetRegistryDetails() {
  CVxEnvironment::Log(196, kLogTimestamp, kLogSource, 460, "CDlg::GetRegistryDetails");
  const CVXString settings = CVxEnvironment::GetFolderPath(kSettingsFolder, kFolderDefault);
  // The file has the same name as the one GetFileDetails reads, but comes from the settings folder
  // instead of the program folder.
  vx::IniConfigSource config(vx::as_u16(vxlib::VLAppendFilename(settings.c_str(), L"VXCrashReport.ini", nullptr)));
  WinCollectHost host;
  vx::CollectRegistryItems(config, vx::as_u16(m_logFolder), host, vx::ExportRegistryKeyPathToFile, m_items);
}

// Returns the number of files packed and stores the path and the wanted count in members. It
// leaves m_archiveCurrent alone.
int CDlg::BuildArchive() {
  vx::Win32AnsiCodePage code_page;
  std::u16string path;
  const int count = vx::BuildReportArchive(vx::NativeFileSystem(), code_page, vx::as_u16(m_logFolder),
                                           vx::as_u16(TheApp().m_pszCrashedProgram), m_items, &path,
                                           &m_archiveWanted);
  m_archivePath = vx::as_wstring(path);
  return count;
}

LRESULT CDlg::OnDetailsLinkClicked(WPARAM, LPARAM) {
  if (m_items.Count() == 0) return 0;
  {
    CDetails details(m_items, nullptr);
    details.DoModal();
  }
  // One item left out is enough to make the archive stale: with three items and the second
  // unticked, the loop stops at index 1. The flag is not set back, so ticking the item again still
  // leads to a rebuild.
  for (size_t i = 0; i < m_items.Count(); ++i) {
    if (m_items.At(i).included == 0) {
      m_archiveCurrent = false;
      break;
    }
  }
  return 0;
}
