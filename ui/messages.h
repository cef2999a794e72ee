// Window messages registered at static initialisation, shared by the kit's
// controls (which send them) and the dialogs (which handle them).
#pragma once

#include <windows.h>

extern const UINT WM_HYPERLINK_CLICKED;
extern const UINT WM_CHECKLIST_COMBO_SELECTION;
extern const UINT WM_CHECKLIST_CHECKBOX_CLICKED;
