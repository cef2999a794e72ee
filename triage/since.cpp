#include "triage/since.h"

#include <cmath>

#include "common/u16.h"
#include "report/json_reader.h"
#include "triage/outputs.h"

namespace vx::triage {

using report::HexText;

using report::JsonValue;
using report::ParseJson;
namespace {

// The prefix keeps these entries apart from keys such as "0xC0000005 main.exe!f". The signature
// goes in unfolded, so a match needs the same spelling.
std::string TextKey(const std::string& code, const std::string& signature) {
  return "text:" + code + " " + signature;
}

}  // namespace

bool ParseEarlierTriage(std::string_view json, EarlierCounts* counts, std::string* error) {
  counts->clear();
  JsonValue doc;
  if (!ParseJson(json, &doc, error)) {
    *error = "not JSON: " + *error;
    return false;
  }
  const JsonValue* groups = doc.Find("groups");
  if (!groups || groups->kind != JsonValue::Kind::kArray) {
    *error = "not the JSON output of vxreport triage (no list of groups)";
    return false;
  }
  for (size_t i = 0; i < groups->items.size(); ++i) {
    const JsonValue* key = groups->items[i].Find("key");
    const JsonValue* signature = groups->items[i].Find("signature");
    const JsonValue* code = groups->items[i].Find("exception_code");
    const JsonValue* count = groups->items[i].Find("count");
    if (key && key->kind != JsonValue::Kind::kString) {
      *error = "group " + std::to_string(i + 1) + " has a key that is not text";
      return false;
    }
    if (!key && (!signature || signature->kind != JsonValue::Kind::kString)) {
      *error = "group " + std::to_string(i + 1) + " has no signature text (the output of an older vxreport?)";
      return false;
    }
    // Whole numbers up to 1e15 lie below 2^53, where a double is exact. 1e300 equals its own
    // floor, so only the upper bound stops it.
    if (!count || count->kind != JsonValue::Kind::kNumber || count->number < 0 || count->number > 1e15 ||
        std::floor(count->number) != count->number) {
      *error = "group " + std::to_string(i + 1) + " has no count";
      return false;
    }
    // One group twice (two files put together by hand) counts as one group of both.
    const std::string code_text = code && code->kind == JsonValue::Kind::kString ? code->text : "none";
    (*counts)[key ? key->text : TextKey(code_text, signature->text)] += static_cast<size_t>(count->number);
  }
  return true;
}

bool ReadEarlierTriage(FileSystem& files, const std::u16string& path, EarlierCounts* counts, std::string* error) {
  std::unique_ptr<FileReader> reader = files.OpenRead(path, Share::ReadWrite);
  uint64_t size = 0;
  if (!reader || !reader->Size(&size)) {
    *error = ToUtf8(path) + ": cannot open";
    return false;
  }
  // Tested before the buffer is allocated, so a huge file costs no memory.
  if (size > kMaxEarlierBytes) {
    *error = ToUtf8(path) + ": larger than any triage output (" + std::to_string(size) + " bytes)";
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  size_t have = 0;
  // A read may deliver less than asked; have marks where the next one continues.
  while (have < text.size()) {
    size_t got = 0;
    if (!reader->Read(&text[have], text.size() - have, &got)) {
      *error = ToUtf8(path) + ": cannot read";
      return false;
    }
    if (!got) break;  // shorter than it was a moment ago
    have += got;
  }
  // Cuts off the zero bytes that a shortened file leaves at the end, which the parser would
  // otherwise take as text.
  text.resize(have);
  if (!ParseEarlierTriage(text, counts, error)) {
    *error = ToUtf8(path) + ": " + *error;
    return false;
  }
  return true;
}

GroupChange CompareWithEarlier(const EarlierCounts& earlier, const TriageGroup& g, size_t* earlier_count) {
  auto it = earlier.find(g.key);
  if (it == earlier.end()) {
    it = earlier.find(TextKey(g.has_exception ? HexText(g.code, 8) : "none", g.signature));
  }
  *earlier_count = it == earlier.end() ? 0 : it->second;
  if (it == earlier.end()) return GroupChange::kNew;
  // Fewer reports than before also count as the same: 2 now against 5 earlier gives kSame.
  return g.count > it->second ? GroupChange::kGrown : GroupChange::kSame;
}

void MarkChanges(const EarlierCounts& earlier, TriageResult* result) {
  result->compared = true;
  for (TriageGroup& g : result->groups) g.change = CompareWithEarlier(earlier, g, &g.earlier_count);
}

const char* ChangeName(GroupChange change) {
  switch (change) {
    case GroupChange::kNew: return "new";
    case GroupChange::kGrown: return "grown";
    // Covers kSame and kNotCompared, so neither leaves a mark.
    default: return "";
  }
}

std::string ChangeText(const TriageGroup& g) {
  if (g.change == GroupChange::kGrown) return "grown from " + std::to_string(g.earlier_count);
  return ChangeName(g.change);
}

std::string ChangeSummary(const TriageResult& r) {
  if (!r.compared) return std::string();
  size_t fresh = 0, grown = 0;
  for (const TriageGroup& g : r.groups) {
    fresh += g.change == GroupChange::kNew;
    grown += g.change == GroupChange::kGrown;
  }
  return "compared with the earlier triage: " + std::to_string(fresh) + " new, " + std::to_string(grown) + " grown";
}

}  // namespace vx::triage
