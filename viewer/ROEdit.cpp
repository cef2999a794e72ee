#include "viewer/ROEdit.h"

#include "viewer/content_view.h"

BOOL CROEdit::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN) {
    // The Control key's state at this moment, not when the key was queued.
    const bool control_down = (::GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
    if (vx::ContentViewSwallowsKey(static_cast<unsigned>(msg->wParam), control_down)) return TRUE;
  }
  return CEdit::PreTranslateMessage(msg);
}

bool CROEdit::OnReflectedMessage(UINT msg, WPARAM wp, LPARAM, LRESULT* result) {
  if (msg != WM_COMMAND) return false;
  const UINT code = HIWORD(wp);
  if (code != EN_CHANGE && code != EN_UPDATE) return false;
  *result = 0;
  return true;
}
