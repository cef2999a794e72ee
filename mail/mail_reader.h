// One mail as the desk reads it: its facts (Date, From, Subject, Message-ID),
// the user's description (the text part, else the HTML part reduced to text)
// and every report archive attached to it, forwarded mails' ones with their own
// mail's facts. MIME is read by GMime; this layer only picks what the desk needs
// and bounds what a hostile mail can make it do.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "triage/triage.h"

namespace vx::mail {

// What one mail may hold. A report is tens of kilobytes; a mail past these is
// refused with the reason, never half-read.
constexpr size_t kMaxMailBytes = 64u << 20;    // the mail as it lies on disk
constexpr size_t kMaxContainers = 100;         // multipart and message parts (GMime parses them recursively)
constexpr size_t kMaxParts = 5000;             // parts of every kind
constexpr size_t kMaxReportsPerMail = 64;
constexpr size_t kMaxDescriptionBytes = 64u << 10;  // longer descriptions are cut

struct MailReport {
  std::u16string name;  // the attachment's file name (RFC 2231 and 2047 decoded)
  std::string bytes;    // the archive, transfer encoding undone
  std::shared_ptr<const triage::MailFacts> facts;  // of the mail it came in (a forwarded one's own)
};

// Reads a mail's reports. False with a one-line reason when the mail cannot be
// read or is past a limit; a mail without a report reads (reports stays empty).
bool ReadMail(std::string_view bytes, std::vector<MailReport>* reports, std::string* reason);

// Whether an attachment of this name is a report: NAME.vxc or a backup NAME.vxc.NNNN.
bool IsReportAttachment(std::u16string_view name);

// The text a person reads in an HTML part: tags, scripts, styles and comments
// gone, entities decoded, block ends as line ends, runs of blanks as one.
std::string HtmlToText(std::string_view html);

}  // namespace vx::mail
