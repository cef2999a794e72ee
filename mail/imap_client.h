// A read-only IMAP client for the desk's inbox: imaps://USER@HOST[:PORT]/MAILBOX
// (imap:// only when written so). libcurl connects, verifies the server's
// certificate and logs in (the password from VXREPORT_IMAP_PASSWORD or ~/.netrc,
// never from the URL); then this client speaks the two commands it needs over
// libcurl's connection itself: EXAMINE (read-only) and UID FETCH of BODY.PEEK[]
// (sets no \Seen), reading each mail as the literal the server announces, so
// no byte of a mail can be taken for the end of a response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vx::mail {

struct ImapUrl {
  bool tls = true;
  std::string user;
  std::string host;
  int port = 0;  // 0: the scheme's own (993 with TLS, 143 without)
  std::string mailbox;
  // The mailbox as shown and kept in the store: scheme, user, host, port, mailbox; never a password.
  std::string Text() const;
};

// Whether an operand names an IMAP mailbox.
bool IsImapUrl(std::string_view text);
// Parses imap[s]://USER@HOST[:PORT]/MAILBOX (percent-escapes decoded). A password
// in the URL is refused: command lines are seen by every user of the machine.
bool ParseImapUrl(std::string_view text, ImapUrl* url, std::string* error);

// How an IMAP session failed; each is its own road for the user.
enum class ImapFault {
  kNone,
  kConnect,   // no connection, or the server's certificate failed
  kLogin,     // the server refused the user and password, or none was found
  kMailbox,   // EXAMINE refused: no such mailbox, or none readable
  kDropped,   // the connection ended or stalled mid-session
  kProtocol,  // the server answered something this client does not read
};

struct ImapSettings {
  std::string password;  // "": ~/.netrc
  std::string ca_file;   // "": the system's authorities
};

struct ImapMailboxState {
  uint32_t uid_validity = 0;
  uint32_t exists = 0;
};

class ImapSession {
 public:
  // Connects and logs in; null with fault and a one-line reason (shown through the display function).
  static std::unique_ptr<ImapSession> Open(const ImapUrl& url, const ImapSettings& settings, ImapFault* fault,
                                           std::string* error);
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // Opens the URL's mailbox read-only.
  bool Examine(ImapMailboxState* state, ImapFault* fault, std::string* error);
  // Every mail with a UID above after, in the server's order. each gets the UID
  // and the mail's bytes (or, for a mail past max_bytes, none and too_large
  // true); it returns false to stop. False with a fault when the session fails.
  using MailHandler = std::function<bool(uint32_t uid, std::string&& bytes, bool too_large)>;
  bool FetchAfter(uint32_t after, size_t max_bytes, const MailHandler& each, ImapFault* fault, std::string* error);

  struct Connection;  // libcurl's handle and what has been read ahead

 private:
  explicit ImapSession(std::unique_ptr<Connection> c);
  std::string NextTag();
  std::unique_ptr<Connection> c_;
  unsigned tag_ = 0;
};

}  // namespace vx::mail
