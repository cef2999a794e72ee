// The content view: a multi-line edit the user can scroll, select in and copy
// from, but not type into.
#pragma once

#include "ui/framework.h"

class CROEdit : public CEdit {
 public:
  // Swallows (TRUE) the key presses that would type, delete or paste; Ctrl+C
  // and the navigation, function and modifier keys go on.
  BOOL PreTranslateMessage(MSG* msg) override;

 protected:
  // EN_CHANGE and EN_UPDATE stop here and never reach the dialog.
  bool OnReflectedMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
};
