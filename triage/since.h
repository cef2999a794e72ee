// What is new since an earlier triage: the earlier run's `triage --json`
// output is read back (a file the desk keeps, read as input all the same) and
// each group of this run is matched to it by the key that groups reports: the
// exception code and the signature with module names folded.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "triage/triage.h"

namespace vx::triage {

// The earlier run's count of each group, by its key; a group of an output
// written before the key was in it goes by "text:" + its code + " " + its signature text.
using EarlierCounts = std::map<std::string, size_t>;

// Largest earlier output read: far above what 100,000 reports' JSON takes.
constexpr uint64_t kMaxEarlierBytes = 256u << 20;

// Reads the groups of a `triage --json` output. False with a one-line reason
// when it is not JSON or not such an output (a group without key or signature text).
bool ParseEarlierTriage(std::string_view json, EarlierCounts* counts, std::string* error);
bool ReadEarlierTriage(FileSystem& files, const std::u16string& path, EarlierCounts* counts, std::string* error);

// How a group compares with the earlier run: matched by its key, else by
// its code and signature text (an earlier output without keys).
GroupChange CompareWithEarlier(const EarlierCounts& earlier, const TriageGroup& group, size_t* earlier_count);

// Marks every group of result; the outputs then show the marks.
void MarkChanges(const EarlierCounts& earlier, TriageResult* result);

// "new", "grown" or "" for the outputs.
const char* ChangeName(GroupChange change);
// "new", "grown from 3" or "" for people.
std::string ChangeText(const TriageGroup& group);
// "compared with the earlier triage: 2 new, 1 grown", or "" when not compared.
std::string ChangeSummary(const TriageResult& result);

}  // namespace vx::triage
