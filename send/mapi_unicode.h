// The Unicode Simple MAPI types (MAPISendMailW, Windows 8 SDK), which MinGW's
// <mapi.h> does not declare; laid out as the SDK's MapiMessageW,
// MapiRecipDescW and MapiFileDescW. In namespace vx so that a later MinGW
// header that adds them cannot clash.
#pragma once

#include <windows.h>

#include <mapi.h>

namespace vx {

// Describes one attachment (MapiFileDescW).
struct MapiFileDescW {
  ULONG ulReserved;
  ULONG flFlags;
  ULONG nPosition;
  PWSTR lpszPathName;
  PWSTR lpszFileName;
  PVOID lpFileType;
};

// Describes one recipient or the originator (MapiRecipDescW).
struct MapiRecipDescW {
  ULONG ulReserved;
  ULONG ulRecipClass;
  PWSTR lpszName;
  PWSTR lpszAddress;
  ULONG ulEIDSize;
  PVOID lpEntryID;
};

// One message (MapiMessageW).
struct MapiMessageW {
  ULONG ulReserved;
  PWSTR lpszSubject;
  PWSTR lpszNoteText;
  PWSTR lpszMessageType;
  PWSTR lpszDateReceived;
  PWSTR lpszConversationID;
  FLAGS flFlags;
  MapiRecipDescW* lpOriginator;
  ULONG nRecipCount;
  MapiRecipDescW* lpRecips;
  ULONG nFileCount;
  MapiFileDescW* lpFiles;
};

// The prototype of MAPISendMailW (the SDK's MAPISENDMAILW).
typedef ULONG(WINAPI MapiSendMailWProc)(LHANDLE lhSession, ULONG_PTR ulUIParam, MapiMessageW* lpMessage,
                                          FLAGS flFlags, ULONG ulReserved);

}  // namespace vx
