// Control numbers of the driver's practice dialog (read by windres and the compiler).
#pragma once

#define IDD_TESTDLG 100
#define IDC_EDIT 1001
#define IDC_GREET 1002
#define IDC_ASK 1003
#define IDC_DONE 1004
#define IDC_LIST 1005
#define IDC_STATUS 1006
#define IDC_ARGS 1007
#define IDC_LABEL 1008
