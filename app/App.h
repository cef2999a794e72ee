// The application object: loads the resource library, reads the command line
// and runs the main report dialog.
#pragma once

#include "ui/framework.h"

class CApp : public CWinApp {
 public:
  CApp();
  ~CApp() override;
  BOOL InitInstance() override;
  // Writes a log record; the dialog goes on.
  void ProcessWndProcException(const std::exception* e, UINT msg) override;

  // Argument 1: the crashed program's file name, its final part only (points into the argument vector).
  const wchar_t* m_pszCrashedProgram = nullptr;
  // Argument 2 was "SILENT" in any case.
  bool m_bSilent = false;

 private:
  // A message (a log record in silent mode) and a non-zero exit code; nothing is collected.
  void RefuseProgramName(const wchar_t* argument);
};

// The one application object.
CApp& TheApp();
// The product's resource library, null until start-up loads it; never released.
extern HMODULE g_hResourceLibrary;
