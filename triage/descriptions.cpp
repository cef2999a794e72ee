/*
 * Attaches mail facts to a finished triage result and turns them into terminal text, JSON and
 * HTML. AddMailFacts comes first, because DescribedMembers picks only members whose mail is
 * already set. The JSON and HTML writers both take their list from DescribedMembers and so agree
 * on selection and order, though the page stops after kPageDescriptions entries.
 */
#include "triage/descriptions.h"

#include <algorithm>

#include "common/u16.h"
#include "report/display_text.h"
#include "triage/page.h"
#include "triage/outputs.h"

namespace vx::triage {

using report::DisplayText;

using report::UtcText;
namespace {

// A zero date means that none is known. The JSON writer doesn't use this text and writes null
// instead.
std::string DateText(int64_t date) { return date ? UtcText(date) : std::string("unknown"); }

// The longest start of text of at most n bytes that ends between characters.
std::string Beginning(const std::string& text, size_t n) {
  // This early return also keeps text[n] below in range. Cutting "aé" (bytes 61 C3 A9) at n = 2
  // finds the continuation byte A9, steps back to 1 and returns "a".
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

void AddMailFacts(const MailSource& mail, std::vector<TriageFailure> failures, TriageResult* result) {
  for (TriageGroup& g : result->groups) {
    for (TriageMember& m : g.members) {
      // Facts a member already has are kept. A single member with mail is enough to set
      // result->mail, which makes the outputs add their mail columns.
      if (!m.mail) m.mail = mail.Facts(m.path);
      result->mail = result->mail || m.mail;
    }
  }
  for (const TriageFailure& f : result->failures) result->mail = result->mail || mail.Facts(f.path);
  result->mail = result->mail || !failures.empty();
  result->reports += failures.size();
  result->failures.insert(result->failures.end(), std::make_move_iterator(failures.begin()),
                          std::make_move_iterator(failures.end()));
}

// The pointers lead into g.members, so they hold only while the group lives and that vector is not
// changed.
std::vector<const TriageMember*> DescribedMembers(const TriageGroup& g) {
  std::vector<const TriageMember*> described;
  for (const TriageMember& m : g.members) {
    if (m.mail && !m.mail->description.empty()) described.push_back(&m);
  }
  // Members with equal dates keep their order in the group, and an unknown date (0) sorts behind
  // the known, positive ones.
  std::stable_sort(described.begin(), described.end(),
                   [](const TriageMember* a, const TriageMember* b) { return a->mail->date > b->mail->date; });
  return described;
}

std::string MailFactsText(const MailFacts& f, bool senders) {
  std::string o = "Mail:\n";
  o += "  Date:        " + DateText(f.date) + "\n";
  if (senders) o += "  From:        " + DisplayText(FromUtf8(f.from)) + "\n";
  o += "  Subject:     " + DisplayText(FromUtf8(f.subject)) + "\n";
  o += "  Message-ID:  " + DisplayText(FromUtf8(f.message_id)) + "\n";
  if (f.description.empty()) return o + "  Description: (none)\n";
  o += "  Description:\n";
  size_t at = 0;
  // The <= lets a text that ends in a newline produce its last, empty line: for "a\n" the second
  // pass starts at 2, which equals the size. It also ends the loop, as at then becomes size + 1.
  while (at <= f.description.size()) {
    size_t end = f.description.find('\n', at);
    if (end == std::string::npos) end = f.description.size();
    o += "    " + DisplayText(FromUtf8(f.description.substr(at, end - at))) + "\n";
    at = end + 1;
  }
  return o;
}

std::string DescriptionsJson(const TriageGroup& g, bool senders) {
  std::string o = "[";
  for (const TriageMember* m : DescribedMembers(g)) {
    // The opening bracket is already in o, so a size above 1 means that an entry precedes this
    // one.
    o += o.size() > 1 ? ", " : "";
    o += "{\"date\": " + (m->mail->date ? JsonString(UtcText(m->mail->date)) : std::string("null")) +
         ", \"text\": " + JsonString(m->mail->description) + ", \"report\": " + JsonString(ToUtf8(m->path));
    if (senders) o += ", \"from\": " + JsonString(m->mail->from);
    o += "}";
  }
  return o + "]";
}

std::string DescriptionsHtml(const TriageGroup& g, bool senders) {
  const std::vector<const TriageMember*> described = DescribedMembers(g);
  if (described.empty()) return "";
  std::string o = "<div class=\"descriptions\"><p class=\"described\">" + std::to_string(described.size()) + " of " +
                  std::to_string(g.count) + (g.count == 1 ? " report" : " reports") +
                  " with the user's description" + (described.size() > kPageDescriptions ? ", the newest:" : ":") +
                  "</p>\n";
  for (size_t i = 0; i < described.size() && i < kPageDescriptions; ++i) {
    const MailFacts& f = *described[i]->mail;
    o += "<blockquote class=\"description\"><p class=\"when\">" + HtmlText(DateText(f.date));
    if (senders) o += " &middot; " + HtmlText(f.from);
    o += "</p>";
    // Up to 400 bytes are shown openly; 401 bytes fold behind a beginning of at most 200. The cut
    // is made before HtmlText runs, so it can't split an entity such as &amp;.
    if (f.description.size() <= kFoldedDescriptionBytes) {
      o += "<p class=\"text\">" + HtmlText(f.description) + "</p>";
    } else {
      o += "<details><summary class=\"text\">" + HtmlText(Beginning(f.description, kFoldedDescriptionBytes / 2)) +
           " &hellip;</summary><p class=\"text\">" + HtmlText(f.description) + "</p></details>";
    }
    o += "</blockquote>\n";
  }
  return o + "</div>\n";
}

}  // namespace vx::triage
