// The application object: loads the resource library, reads the command line
// and runs the main report dialog.
#pragma once

#include "ui/framework.h"

class CApp : public CWinApp {
 public:
  CApp();
  ~CApp() override;
  BOOL InitInstance() override;

  // Argument 1: the crashed program's file name (points into the argument vector).
  const wchar_t* m_pszCrashedProgram = nullptr;
  // Argument 2 was "SILENT" in any case.
  bool m_bSilent = false;
};

// The one application object.
CApp& TheApp();
// The product's resource library, null until start-up loads it; never released.
extern HMODULE g_hResourceLibrary;
