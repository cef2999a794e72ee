// The report mail's hand-off to the user's mail client through Simple MAPI.
#pragma once

#include <windows.h>

// Hands one mail (one recipient, at most one attachment) to the mail client
// through "MAPI32.DLL", which is loaded and freed within the call; the client
// shows it in its compose window. Returns 1 only when the client accepted it;
// 0 for an empty address, a missing library or entry point (after message
// 2331 or 2333), a refusal, a failure, a user abort or a fault inside the
// client. The window is disabled and holds the mouse capture while the client
// runs, and is enabled, active and focused again afterwards, whatever the
// result. Uses MAPISendMailW when the library has it, else MAPISendMail with
// texts in the ANSI code page. The five texts may be null or empty.
int SendMapiMail(HWND window, const wchar_t* address, const wchar_t* display_name, const wchar_t* subject,
                 const wchar_t* note_text, const wchar_t* attachment_path);
