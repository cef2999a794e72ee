#include "mail/mail_reader.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/u16.h"

namespace vx::mail {
namespace {

using triage::MailFacts;

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

GMimeParserOptions* Options() {
  static GMimeParserOptions* options = [] {
    g_mime_init();
    GMimeParserOptions* o = g_mime_parser_options_new();
    // Headers in raw 8-bit text: UTF-8 first, then what Windows mail clients write.
    static const char* kFallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, kFallback);
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    return o;
  }();
  return options;
}

// Valid UTF-8 whatever a charset conversion left (invalid sequences become U+FFFD).
std::string Clean(const char* text) { return text ? ToUtf8(FromUtf8(text)) : std::string(); }

std::string CutUtf8(std::string text, size_t most) {
  if (text.size() <= most) return text;
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\n[...]";
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view what, size_t from) {
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    if (StartsWithNoCase(text.substr(i), what)) return i;
  }
  return std::string_view::npos;
}

// Content-Type headers that make a container (multipart or message), counted
// before GMime sees the mail: its parser descends into each one recursively, so
// a mail nested thousands deep would exhaust the stack. A quoted header inside a
// text part counts too; the bound is generous enough for that.
size_t CountContainers(std::string_view mail, size_t stop_after) {
  size_t count = 0;
  size_t at = 0;
  while (at < mail.size() && count <= stop_after) {
    size_t end = mail.find('\n', at);
    if (end == std::string_view::npos) end = mail.size();
    if (StartsWithNoCase(mail.substr(at, end - at), "content-type:")) {
      std::string value(mail.substr(at, end - at));
      // Folded continuation lines belong to the header.
      while (end + 1 < mail.size() && (mail[end + 1] == ' ' || mail[end + 1] == '\t')) {
        const size_t next = std::min(mail.find('\n', end + 1), mail.size());
        value.append(mail.substr(end + 1, next - end - 1));
        end = next;
      }
      if (FindNoCase(value, "multipart/", 0) != std::string::npos ||
          FindNoCase(value, "message/", 0) != std::string::npos) {
        ++count;
      }
    }
    at = end + 1;
  }
  return count;
}

// Base64, as mail programs send attachments, decoded straight into *out: a
// filter stream into a memory stream, then a copy out of it, cost a tenth of
// reading a mail. The same decoder GMime's filter runs, so the same bytes.
bool DecodeBase64(GMimeDataWrapper* content, std::string* out) {
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw || g_mime_stream_reset(raw) != 0) return false;
  out->clear();
  int state = 0;
  guint32 save = 0;
  char in[16 * 1024];
  for (;;) {
    const ssize_t n = g_mime_stream_read(raw, in, sizeof in);
    if (n < 0) return false;
    if (n == 0) return true;
    const size_t at = out->size();
    // At most three bytes for every four characters, counting the three a step may carry over.
    out->resize(at + (static_cast<size_t>(n) + 3) / 4 * 3);
    const size_t made = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(in),
                                                           static_cast<size_t>(n),
                                                           reinterpret_cast<unsigned char*>(&(*out)[at]), &state, &save);
    out->resize(at + made);
  }
}

struct Walk {
  size_t parts = 0;
  std::vector<MailReport>* reports = nullptr;
  std::string fault;
};

struct MessageText {
  std::string plain;
  std::string html;
  bool has_plain = false;
  bool has_html = false;
};

void WalkMessage(GMimeMessage* message, Walk* walk);

void WalkObject(GMimeObject* object, const std::shared_ptr<MailFacts>& facts, MessageText* text, Walk* walk) {
  if (!object || !walk->fault.empty()) return;
  if (++walk->parts > kMaxParts) {
    walk->fault = "the mail has more than " + std::to_string(kMaxParts) + " parts";
    return;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    WalkMessage(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)), walk);
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count && walk->fault.empty(); ++i) {
      WalkObject(g_mime_multipart_get_part(multipart, i), facts, text, walk);
    }
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  const std::u16string name = FromUtf8(Clean(g_mime_part_get_filename(part)));
  if (IsReportAttachment(name)) {
    if (walk->reports->size() == kMaxReportsPerMail) {
      walk->fault = "the mail has more than " + std::to_string(kMaxReportsPerMail) + " report attachments";
      return;
    }
    MailReport report;
    report.name = name;
    report.facts = facts;
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64 &&
        DecodeBase64(content, &report.bytes)) {
      // Done.
    } else if (content) {
      GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
      g_mime_data_wrapper_write_to_stream(content, out.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
      report.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    walk->reports->push_back(std::move(report));
    return;
  }
  // The user's words are the first text that is not an attachment of its own.
  if (!GMIME_IS_TEXT_PART(object) || g_mime_part_is_attachment(part) || !name.empty()) return;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const bool plain = g_mime_content_type_is_type(type, "text", "plain");
  const bool html = g_mime_content_type_is_type(type, "text", "html");
  if ((plain && text->has_plain) || (html && text->has_html) || (!plain && !html)) return;
  GText decoded(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
  (plain ? text->plain : text->html) = Clean(decoded.get());
  (plain ? text->has_plain : text->has_html) = true;
}

void WalkMessage(GMimeMessage* message, Walk* walk) {
  if (!message) return;
  auto facts = std::make_shared<MailFacts>();
  if (GDateTime* date = g_mime_message_get_date(message)) facts->date = g_date_time_to_unix(date);
  if (InternetAddressList* from = g_mime_message_get_from(message)) {
    GText text(internet_address_list_to_string(from, nullptr, FALSE));
    facts->from = Clean(text.get());
  }
  facts->subject = Clean(g_mime_message_get_subject(message));
  facts->message_id = Clean(g_mime_message_get_message_id(message));
  MessageText text;
  WalkObject(g_mime_message_get_mime_part(message), facts, &text, walk);
  // Set before the walk's reports are handed on; nothing reads the facts until then.
  const std::string words = text.has_plain ? text.plain : HtmlToText(text.html);
  std::string description;
  for (size_t i = 0; i < words.size(); ++i) {
    // Line ends as LF (CRLF, or a lone CR): a CR left in would show as a control character.
    if (words[i] != '\r') description += words[i];
    else if (i + 1 == words.size() || words[i + 1] != '\n') description += '\n';
  }
  while (!description.empty() && std::strchr(" \t\r\n", description.back())) description.pop_back();
  facts->description = CutUtf8(std::move(description), kMaxDescriptionBytes);
}

}  // namespace

bool IsReportAttachment(std::u16string_view name) {
  const std::u16string lower = AsciiLower(name);
  const size_t at = lower.rfind(u".vxc");
  if (at == std::u16string::npos || at == 0) return false;
  const std::u16string_view rest = std::u16string_view(lower).substr(at + 4);
  return rest.empty() || (rest.size() == 5 && rest[0] == u'.' &&
                          std::all_of(rest.begin() + 1, rest.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }));
}

bool ReadMail(std::string_view bytes, std::vector<MailReport>* reports, std::string* reason) {
  reports->clear();
  if (bytes.size() > kMaxMailBytes) {
    *reason = "the mail of " + std::to_string(bytes.size()) + " bytes is larger than " +
              std::to_string(kMaxMailBytes >> 20) + " MiB";
    return false;
  }
  if (CountContainers(bytes, kMaxContainers) > kMaxContainers) {
    *reason = "the mail nests more than " + std::to_string(kMaxContainers) + " multipart or message parts";
    return false;
  }
  GMimeParserOptions* options = Options();
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  if (!message) {
    *reason = "not a mail: no message headers";
    return false;
  }
  Walk walk;
  walk.reports = reports;
  WalkMessage(message.get(), &walk);
  if (!walk.fault.empty()) {
    reports->clear();
    *reason = walk.fault;
    return false;
  }
  return true;
}

}  // namespace vx::mail
