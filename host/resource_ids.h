// Numbers of the resources in the product's resource library, shared by the
// sender, the resource script and the tests. Plain #defines: windres reads this too.
#pragma once

#define IDS_DETAILS_TITLE 2318
#define IDS_COL_INCLUDE 2319
#define IDS_COL_FILENAME 2320
#define IDS_COL_DESCRIPTION 2321
#define IDS_COL_TYPE 2322
#define IDS_COL_SIZE 2323
#define IDS_HEADER_FORMAT 2324
#define IDS_NO_CONFIGURED_FILE 2325
#define IDS_ERRORLOG_DESCRIPTION 2326
#define IDS_REGISTRY_DESCRIPTION 2327
#define IDS_NOTHING_TO_SEND 2328
#define IDS_SEND_FAILED 2329
#define IDS_SIZE_UNIT 2330
#define IDS_MAPI_MISSING 2331
#define IDS_MAPI_CAPTION 2332
#define IDS_MAPI_NO_SENDMAIL 2333
#define IDS_EMPTY_LIST 2334
#define IDS_FILES_NOT_PACKED 2335
#define IDS_BAD_PROGRAM_NAME 2336
#define IDS_SEND_FAILED_NO_FILE 2337

#define IDD_REPORT 33022
#define IDD_DETAILS 33023
#define IDI_REPORT 33024
#define IDB_HEADER 33025

// Controls of the main report dialog.
#define IDC_HEADER 1002
#define IDC_PROGRAM_ICON 1003
#define IDC_LABEL_1004 1004
#define IDC_DESCRIPTION 1007
#define IDC_DETAILS_LINK 1008
#define IDC_SEND 1009
#define IDC_CLOSE 1010
