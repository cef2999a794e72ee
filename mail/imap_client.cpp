/*
 * Reads mails from one IMAP mailbox without changing it, over a connection that libcurl opens and
 * logs in and that this code then drives with its own commands. ParseImapUrl splits the address,
 * Open connects, Examine opens the mailbox and FetchAfter hands over the mails above a given UID.
 * Examine has to succeed before FetchAfter, since IMAP fetches from an opened mailbox. Both send a
 * tagged command and read responses until the one with their tag. ReadResponse builds these from
 * the lines and literals of Connection, which buffers the received bytes.
 */
#include "mail/imap_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <cstdio>
#include <cstring>

#include "common/dynamic_library.h"

namespace vx::mail {
namespace {

constexpr int kStallMilliseconds = 60000;  // a server silent this long is taken for gone
constexpr long kConnectSeconds = 30;
constexpr size_t kMaxLine = 64u << 10;       // a response's text around its literals (a FETCH line is short)
constexpr size_t kMaxLiteralsText = 1u << 20;  // text and small literals of one response together

// Gives -1 for other characters, the same value PercentDecode uses where the text ends too early.
int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// "%41" becomes "A". A "%" without two hex digits after it is an error, and out then holds just
// the part decoded before it.
bool PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// Printable ASCII only: a mailbox name goes into a quoted string of a command line.
bool PlainAscii(std::string_view text) {
  for (const char c : text) {
    // CR and LF must not pass, as they would end the command line early. Where char is signed,
    // bytes from 0x80 up are negative and fail the first test; where it is unsigned, they fail the
    // second.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// In an IMAP quoted string the quote and the backslash need a backslash before them. Line ends
// cannot be escaped at all, so the text must have passed PlainAscii.
std::string Quoted(std::string_view text) {
  std::string o = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

// The number after key in text ("UIDVALIDITY 7" -> 7); false when there is none.
bool NumberAfter(std::string_view text, std::string_view key, uint32_t* value) {
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    // A whole word: "UID" is not the end of "UIDVALIDITY" nor of "XUID".
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '(' && text[at - 1] != '[') continue;
    size_t i = at + key.size();
    if (i >= text.size() || text[i] != ' ') continue;
    ++i;
    // 64 bits leave room for one digit too many: 4294967296 is seen as too large and refused
    // instead of wrapping to 0.
    uint64_t v = 0;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= UINT32_MAX) v = v * 10 + (text[i++] - '0');
    if (i == start || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

// libcurl's functions, loaded the first time a mailbox is read (LoadCurl).
struct CurlFunctions {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_send) easy_send = nullptr;
  decltype(&curl_easy_recv) easy_recv = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_escape) easy_escape = nullptr;
  decltype(&curl_free) free = nullptr;
};
// The pointers are null until LoadCurl has succeeded, so a Connection may get a curl handle only
// after that.
CurlFunctions libcurl;

// Loads and starts libcurl once; false with the reason when it cannot be.
bool LoadCurl(std::string* error) {
  static LibraryLoad once;
  return once.Load("libcurl.so.4", "IMAP needs libcurl: ", [](void* lib, std::string* failure) {
    const bool found = LibraryFunction(lib, "curl_global_init", &libcurl.global_init, failure) &&
                       LibraryFunction(lib, "curl_easy_init", &libcurl.easy_init, failure) &&
                       LibraryFunction(lib, "curl_easy_cleanup", &libcurl.easy_cleanup, failure) &&
                       LibraryFunction(lib, "curl_easy_setopt", &libcurl.easy_setopt, failure) &&
                       LibraryFunction(lib, "curl_easy_perform", &libcurl.easy_perform, failure) &&
                       LibraryFunction(lib, "curl_easy_getinfo", &libcurl.easy_getinfo, failure) &&
                       LibraryFunction(lib, "curl_easy_send", &libcurl.easy_send, failure) &&
                       LibraryFunction(lib, "curl_easy_recv", &libcurl.easy_recv, failure) &&
                       LibraryFunction(lib, "curl_easy_strerror", &libcurl.easy_strerror, failure) &&
                       LibraryFunction(lib, "curl_easy_escape", &libcurl.easy_escape, failure) &&
                       LibraryFunction(lib, "curl_free", &libcurl.free, failure);
    // libcurl has to be started before its other functions are used, and this call needs its own
    // pointer, hence the test of found first.
    if (found && libcurl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) *failure = "libcurl could not start";
    return found && failure->empty();
  }, error);
}

}  // namespace

// Owns the curl handle. The socket belongs to that handle and is closed with it, so it must not be
// closed separately.
struct ImapSession::Connection {
  CURL* curl = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::string in;  // read and not yet taken
  // Bytes of in before this position are taken already; the position does not pass the end of in.
  size_t at = 0;
  std::string error;  // why the connection failed
  std::string mailbox;

  ~Connection() {
    if (curl) libcurl.easy_cleanup(curl);
  }

  // Returns true on a hangup or socket error as well; the send or receive that follows then
  // reports it. The time limit covers one wait, not a whole response, so a slow server that keeps
  // sending is not cut off.
  bool Wait(short events) {
    pollfd p{};
    p.fd = socket;
    p.events = events;
    const int n = poll(&p, 1, kStallMilliseconds);
    if (n == 0) error = "the server sent nothing for " + std::to_string(kStallMilliseconds / 1000) + " s";
    else if (n < 0) error = std::string("poll: ") + std::strerror(errno);
    return n > 0;
  }

  bool Send(const std::string& text) {
    // libcurl may take just a part of the text, so the rest is offered again. The socket does not
    // block: CURLE_AGAIN means nothing was sent and the code has to wait for room.
    for (size_t sent = 0; sent < text.size();) {
      size_t n = 0;
      const CURLcode r = libcurl.easy_send(curl, text.data() + sent, text.size() - sent, &n);
      if (r == CURLE_AGAIN) {
        if (!Wait(POLLOUT)) return false;
        continue;
      }
      if (r != CURLE_OK) {
        error = std::string("sending failed: ") + libcurl.easy_strerror(r);
        return false;
      }
      sent += n;
    }
    return true;
  }

  // Reads more into in; false when the connection ended or failed.
  bool Fill() {
    // Clearing a buffer that is used up costs nothing. Otherwise the taken bytes are dropped once
    // they exceed 1 MiB, so that the unread rest is not moved at each read.
    if (at > 0 && at == in.size()) {
      in.clear();
      at = 0;
    } else if (at > (1u << 20)) {
      in.erase(0, at);
      at = 0;
    }
    char buffer[64 << 10];
    for (;;) {
      size_t n = 0;
      const CURLcode r = libcurl.easy_recv(curl, buffer, sizeof buffer, &n);
      if (r == CURLE_AGAIN) {
        if (!Wait(POLLIN)) return false;
        continue;
      }
      // Zero bytes without an error code mean that the server has closed its side.
      if (r != CURLE_OK || n == 0) {
        error = r != CURLE_OK ? std::string("the connection failed: ") + libcurl.easy_strerror(r)
                              : "the server closed the connection";
        return false;
      }
      in.append(buffer, n);
      return true;
    }
  }

  // One line without its CRLF; false when the connection ends first or the line is too long.
  bool Line(std::string* line) {
    // searched counts from at: Fill may move what is unread to the front.
    for (size_t searched = 0;;) {
      const size_t end = in.find("\r\n", at + searched);
      if (end != std::string::npos) {
        line->assign(in, at, end - at);
        at = end + 2;
        return true;
      }
      // Without this limit a server that sends no line end could fill the memory.
      if (in.size() - at > kMaxLine) {
        error = "the server sent a line longer than " + std::to_string(kMaxLine) + " bytes";
        return false;
      }
      // Steps back one byte, since the data may have ended between CR and LF. After 10 unread
      // bytes without a line end, the next search starts at offset 9.
      searched = in.size() - at > 0 ? in.size() - at - 1 : 0;
      if (!Fill()) return false;
    }
  }

  // A literal of size bytes: kept in out when keep, else read past.
  bool Literal(uint64_t size, bool keep, std::string* out) {
    out->clear();
    // ReadResponse sets keep just for sizes within its caller's limit, so the size a server
    // announces cannot reserve more than that.
    if (keep) out->reserve(static_cast<size_t>(size));
    while (size > 0) {
      // The start of a literal often arrives together with its line, so what is buffered is used
      // up before more is read.
      if (at == in.size() && !Fill()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, in.size() - at));
      if (keep) out->append(in, at, take);
      // Advances for an unwanted literal too; otherwise its bytes would be read as the next line.
      at += take;
      size -= take;
    }
    return true;
  }
};

std::string ImapUrl::Text() const {
  // A colon in the host marks an IPv6 address, which needs its brackets back to keep it apart from
  // the port.
  std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "imaps" : "imap") + "://" + user + "@" + host_text +
         (port ? ":" + std::to_string(port) : "") + "/" + mailbox;
}

bool IsImapUrl(std::string_view text) { return text.rfind("imaps://", 0) == 0 || text.rfind("imap://", 0) == 0; }

bool ParseImapUrl(std::string_view text, ImapUrl* url, std::string* error) {
  *url = ImapUrl();
  const std::string usage = "an IMAP mailbox is imaps://USER@HOST[:PORT]/MAILBOX";
  if (text.rfind("imaps://", 0) == 0) {
    text.remove_prefix(8);
  } else if (text.rfind("imap://", 0) == 0) {
    url->tls = false;
    text.remove_prefix(7);
  } else {
    *error = usage;
    return false;
  }
  const size_t slash = text.find('/');
  // The user ends at the last "@" before the first slash. The mailbox begins after that slash and
  // may itself contain "@" and more slashes.
  const size_t at = text.substr(0, slash).rfind('@');
  if (slash == std::string_view::npos || at == std::string_view::npos) {
    *error = usage;
    return false;
  }
  std::string_view userinfo = text.substr(0, at), hostport = text.substr(at + 1, slash - at - 1);
  // Tested before the escapes are decoded, so a user name that contains a colon can still be
  // written with %3A.
  if (userinfo.find(':') != std::string_view::npos) {
    *error = "a password in the URL is refused (every user of the machine sees a command line): "
             "set VXREPORT_IMAP_PASSWORD or put it in ~/.netrc";
    return false;
  }
  if (!PercentDecode(userinfo, &url->user) || url->user.empty() || !PlainAscii(url->user)) {
    *error = usage + " (USER in printable ASCII, %XX escapes allowed)";
    return false;
  }
  // The address in brackets has colons of its own, so the port is looked for after the closing
  // bracket.
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      *error = usage;
      return false;
    }
    url->host = std::string(hostport.substr(1, close - 1));
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && hostport.front() != ':') {
      *error = usage;
      return false;
    }
  } else {
    const size_t colon = hostport.find(':');
    url->host = std::string(hostport.substr(0, colon));
    // From here on hostport is empty or starts with the colon of the port, as it is after the
    // bracket form.
    hostport.remove_prefix(colon == std::string_view::npos ? hostport.size() : colon);
  }
  if (!hostport.empty()) {  // ":PORT"
    hostport.remove_prefix(1);
    int port = 0;
    for (const char c : hostport) {
      // Leaving once the value is past 65535 keeps the int from overflowing. Leaving at a stray
      // character is no success: the search for non-digits below refuses it.
      if (c < '0' || c > '9' || port > 65535) break;
      port = port * 10 + (c - '0');
    }
    if (hostport.empty() || hostport.size() > 5 || port < 1 || port > 65535 ||
        hostport.find_first_not_of("0123456789") != std::string_view::npos) {
      *error = usage + " (PORT from 1 to 65535)";
      return false;
    }
    url->port = port;
  }
  // The host goes into the URL for libcurl without escaping, so characters that would begin
  // another part of that URL are refused.
  if (url->host.empty() || !PlainAscii(url->host) || url->host.find_first_of("/?#@ ") != std::string::npos) {
    *error = usage + " (HOST missing or not a host name)";
    return false;
  }
  if (!PercentDecode(text.substr(slash + 1), &url->mailbox) || url->mailbox.empty() || !PlainAscii(url->mailbox)) {
    *error = usage + " (MAILBOX in printable ASCII as the server lists it, %XX escapes allowed)";
    return false;
  }
  return true;
}

ImapSession::ImapSession(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
ImapSession::~ImapSession() {
  // The socket is set after a successful login, so a session that did not get that far sends
  // nothing. The connection is closed afterwards, when c_ is destroyed.
  if (c_ && c_->socket != CURL_SOCKET_BAD) c_->Send("Z LOGOUT\r\n");  // a courtesy; the answer is not awaited
}

std::unique_ptr<ImapSession> ImapSession::Open(const ImapUrl& url, const ImapSettings& settings, ImapFault* fault,
                                               std::string* error) {
  if (!LoadCurl(error)) {
    *fault = ImapFault::kConnect;
    return nullptr;
  }
  auto c = std::make_unique<Connection>();
  c->curl = libcurl.easy_init();
  if (!c->curl) {
    *fault = ImapFault::kConnect;
    *error = "libcurl could not start";
    return nullptr;
  }
  char curl_error[CURL_ERROR_SIZE] = "";
  // Only scheme, host and port: the mailbox is EXAMINEd here, never SELECTed by libcurl.
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  // The user goes in the URL: libcurl looks a login up in ~/.netrc only when CURLOPT_USERNAME is unset.
  CURL* h = c->curl;
  // Escaped again, because the user was stored decoded and an "@" or "/" in it would shift where
  // the host begins.
  char* user = libcurl.easy_escape(h, url.user.data(), static_cast<int>(url.user.size()));
  const std::string target = std::string(url.tls ? "imaps" : "imap") + "://" + (user ? user : "") + "@" + host +
                             (url.port ? ":" + std::to_string(url.port) : "") + "/";
  libcurl.free(user);
  // libcurl copies string options, so target and the settings need not outlive these calls.
  libcurl.easy_setopt(h, CURLOPT_URL, target.c_str());
  libcurl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "imap,imaps");
  if (!settings.password.empty()) {
    libcurl.easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str());
  } else {
    libcurl.easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
  }
  libcurl.easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(url.tls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  // The first option checks that the certificate comes from a trusted issuer, the second that it
  // was issued for this host; one without the other does not prove who answers.
  libcurl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  libcurl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) libcurl.easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  // Makes the transfer end once the connection is set up and logged in, leaving the socket open
  // for easy_send and easy_recv.
  libcurl.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  libcurl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // Keeps libcurl from using signals for its timeouts, as these would act on the whole process.
  libcurl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  libcurl.easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
  // Never CURLOPT_VERBOSE: its trace carries the login's encoded password.
  const CURLcode r = libcurl.easy_perform(h);
  // The handle outlives this function but the buffer does not, so libcurl must forget it before
  // the return.
  libcurl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (r != CURLE_OK) {
    *fault = r == CURLE_LOGIN_DENIED ? ImapFault::kLogin : ImapFault::kConnect;
    *error = r == CURLE_LOGIN_DENIED
                 ? "the server refused the login of " + url.user +
                       (settings.password.empty() ? " (no VXREPORT_IMAP_PASSWORD: the password from ~/.netrc)"
                                                  : " (the password from VXREPORT_IMAP_PASSWORD)")
                 : std::string("cannot connect: ") + (curl_error[0] ? curl_error : libcurl.easy_strerror(r));
    return nullptr;
  }
  // The socket is needed for poll in Wait; libcurl's send and receive calls do not wait by
  // themselves.
  if (libcurl.easy_getinfo(h, CURLINFO_ACTIVESOCKET, &c->socket) != CURLE_OK || c->socket == CURL_SOCKET_BAD) {
    *fault = ImapFault::kConnect;
    *error = "libcurl kept no connection";
    return nullptr;
  }
  c->mailbox = url.mailbox;
  return std::unique_ptr<ImapSession>(new ImapSession(std::move(c)));
}

namespace {

// One server response: its text with each literal's place marked, and the literals.
struct Response {
  std::string text;
  std::vector<std::string> literals;
  // Has one entry for each literal, at the same index.
  std::vector<bool> too_large;  // literal past the caller's limit: read past, not kept
};

// Reads a response, its literals included ("... {123}\r\n<123 bytes> ...\r\n").
bool ReadResponse(ImapSession::Connection& c, size_t max_literal, Response* r, ImapFault* fault) {
  r->text.clear();
  r->literals.clear();
  r->too_large.clear();
  std::string line;
  for (;;) {
    if (!c.Line(&line)) {
      *fault = ImapFault::kDropped;
      return false;
    }
    // The pieces are joined without their line ends: "* 3 FETCH (UID 7 BODY[] {4}" and ")" become
    // one text with the "{4}" mark left inside.
    r->text += line;
    if (line.empty() || line.back() != '}') return true;
    const size_t open = line.rfind('{');
    if (open == std::string::npos) return true;
    uint64_t size = 0;
    size_t i = open + 1;
    // The bound on size prevents an overflow. Since the line ends in "}" and the loop passes
    // digits alone, line[i] below is within the line.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && size < (1ull << 40); ++i) size = size * 10 + (line[i] - '0');
    if (i == open + 1 || line[i] != '}' || i + 1 != line.size()) return true;  // braces, but no literal
    const bool keep = size <= max_literal;
    // A literal that is too large gets an empty entry too, so the indexes still match the marks in
    // the text.
    r->literals.emplace_back();
    r->too_large.push_back(!keep);
    if (!c.Literal(size, keep, &r->literals.back())) {
      *fault = ImapFault::kDropped;
      return false;
    }
    // Line limits a single line; this ends a response that goes on with literal after literal.
    if (r->text.size() > kMaxLiteralsText) {
      c.error = "the server sent a response this client does not read";
      *fault = ImapFault::kProtocol;
      return false;
    }
  }
}

// Limits what goes into an error message to 200 bytes. The caller's skip drops the tag or "* BYE
// "; past the end it gives an empty text.
std::string ServerText(const std::string& text, size_t skip) {
  std::string o = text.substr(std::min(skip, text.size()));
  if (o.size() > 200) o.resize(200);
  return o;
}

}  // namespace

// A new number for each command ties a final answer to its command. The "Z" of the logout cannot
// collide with these.
std::string ImapSession::NextTag() { return "V" + std::to_string(++tag_); }

// EXAMINE opens the mailbox read-only. The state comes from the untagged responses, and the tagged
// one then tells whether they count.
bool ImapSession::Examine(ImapMailboxState* state, ImapFault* fault, std::string* error) {
  const std::string tag = NextTag();
  if (!c_->Send(tag + " EXAMINE " + Quoted(c_->mailbox) + "\r\n")) {
    *fault = ImapFault::kDropped;
    *error = c_->error;
    return false;
  }
  *state = ImapMailboxState();
  bool validity = false;
  Response r;
  for (;;) {
    if (!ReadResponse(*c_, kMaxLine, &r, fault)) {
      *error = c_->error;
      return false;
    }
    // The space after the tag keeps "V1" from matching "V10".
    if (r.text.rfind(tag + " ", 0) == 0) break;
    if (r.text.rfind("* BYE", 0) == 0) {
      *fault = ImapFault::kDropped;
      *error = "the server ended the session: " + ServerText(r.text, 6);
      return false;
    }
    if (r.text.rfind("* OK [UIDVALIDITY ", 0) == 0) validity = NumberAfter(r.text, "UIDVALIDITY", &state->uid_validity);
    uint32_t n = 0;
    // "* 23 EXISTS" gives 23, the number after the star. With one digit the response has ten
    // characters, the shortest that passes the length test.
    if (r.text.size() > 9 && r.text.compare(r.text.size() - 7, 7, " EXISTS") == 0 && NumberAfter(r.text, "*", &n)) {
      state->exists = n;
    }
  }
  // After the tag and its space comes OK, NO or BAD.
  if (r.text.compare(tag.size() + 1, 2, "OK") != 0) {
    *fault = ImapFault::kMailbox;
    *error = "the server refused to open the mailbox " + c_->mailbox + ": " + ServerText(r.text, tag.size() + 1);
    return false;
  }
  // UIDs keep their meaning just as long as this number stays the same, so without it a remembered
  // UID could point to another mail.
  if (!validity) {
    *fault = ImapFault::kProtocol;
    *error = "the server gave the mailbox no UIDVALIDITY";
    return false;
  }
  return true;
}

bool ImapSession::FetchAfter(uint32_t after, size_t max_bytes, const MailHandler& each, ImapFault* fault,
                             std::string* error) {
  // Adding 1 would wrap to 0 and ask for the whole mailbox, while no UID can be higher than this
  // one.
  if (after == UINT32_MAX) return true;
  const std::string tag = NextTag();
  // BODY.PEEK sets no \Seen; "n:*" also names the last mail when all UIDs are below n: such are skipped.
  if (!c_->Send(tag + " UID FETCH " + std::to_string(after + 1) + ":* (UID BODY.PEEK[])\r\n")) {
    *fault = ImapFault::kDropped;
    *error = c_->error;
    return false;
  }
  Response r;
  // Once the handler returns false no more mails are handed over, but the responses are still read
  // to the tagged one; left unread, they would be taken for answers to the next command.
  bool go_on = true;
  for (;;) {
    if (!ReadResponse(*c_, max_bytes, &r, fault)) {
      *error = c_->error;
      return false;
    }
    if (r.text.rfind(tag + " ", 0) == 0) break;
    if (r.text.rfind("* BYE", 0) == 0) {
      *fault = ImapFault::kDropped;
      *error = "the server ended the session: " + ServerText(r.text, 6);
      return false;
    }
    // "* 3 FETCH (UID 7 BODY[] {1234}" literal ")": the body is the literal after "BODY[]".
    const size_t body = r.text.find("BODY[] {");
    uint32_t uid = 0;
    // Servers may send other news in between, such as changed flags without a body; these are
    // passed over.
    if (!go_on || r.text.rfind("* ", 0) != 0 || r.text.find(" FETCH (") == std::string::npos ||
        body == std::string::npos || !NumberAfter(r.text, "UID", &uid) || uid <= after) {
      continue;
    }
    // Which literal is the body: those announced before it come first.
    size_t index = 0;
    // The search stops at "BODY[]", so the mark of the body itself is not counted. With no literal
    // before it the index is 0.
    for (size_t at = r.text.find('{'); at != std::string::npos && at < body; at = r.text.find('{', at + 1)) ++index;
    if (index >= r.literals.size()) continue;
    // A body over max_bytes arrives empty with its flag set, so the handler can tell it from an
    // empty mail. Moving the text avoids a copy, and r is refilled on the next round anyway.
    go_on = each(uid, std::move(r.literals[index]), r.too_large[index]);
  }
  // Mails handed over before a refusal are not taken back, so a false result does not mean that
  // the handler saw none.
  if (r.text.compare(tag.size() + 1, 2, "OK") != 0) {
    *fault = ImapFault::kProtocol;
    *error = "the server refused the fetch: " + ServerText(r.text, tag.size() + 1);
    return false;
  }
  return true;
}

}  // namespace vx::mail
