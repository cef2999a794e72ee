// The mail side of vxreport's outputs: the facts show prints above a report
// that came by mail, and each triage group's descriptions (the users' own
// words), newest first. Mail texts are outside input: the terminal gets them
// through DisplayText, JSON through JsonString, the page through HtmlText.
#pragma once

#include <string>
#include <vector>

#include "triage/triage.h"

namespace vx::triage {

// Descriptions the page shows per group; the JSON carries all of them.
constexpr size_t kPageDescriptions = 3;
// A description longer than this is folded on the page behind its beginning.
constexpr size_t kFoldedDescriptionBytes = 400;

// Gives each member of result that came by mail its facts, and lists the mails
// that brought no readable report (each one counts as read).
void AddMailFacts(const MailSource& mail, std::vector<TriageFailure> failures, TriageResult* result);

// The group's members with a description, newest mail first.
std::vector<const TriageMember*> DescribedMembers(const TriageGroup& group);

// show's lines about the mail a report came in (the sender only when asked for).
std::string MailFactsText(const MailFacts& facts, bool senders);
// The group's "descriptions" JSON array.
std::string DescriptionsJson(const TriageGroup& group, bool senders);
// The page's block of the group's newest descriptions, or "" when none has one.
std::string DescriptionsHtml(const TriageGroup& group, bool senders);

}  // namespace vx::triage
