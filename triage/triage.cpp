/*
 * Turns a list of report files into groups that share a signature key. Triage has each path read
 * by ReadOne on reader threads, and the outcomes come back in file order to a second callback,
 * which feeds one TriageGrouping. That object holds the groups, the failures and a map from key to
 * group position. Finish sorts the groups and hands the result over, so it comes after the last
 * Add, Fail and Count.
 */
#include "triage/triage.h"

#include <algorithm>
#include <optional>

#include "common/ordered_parallel.h"
#include "report/progress.h"
#include "report/reader_threads.h"

namespace vx::triage {

using report::FileSource;
using report::ProgressLine;
using report::ReadReport;
using report::Report;
using report::Signature;
using report::SignatureOf;
using report::SignatureOptions;

namespace {

// Reports each thread may read ahead of the grouping: enough to ride out one
// slow report, few enough that their signatures stay small.
constexpr size_t kReadAhead = 16;

// What a thread learns of one report; the grouping takes these in file order.
struct ReadOutcome {
  // Stays false on each early return of ReadOne, so sig and when count only once this is true.
  bool read = false;  // else reason says why the report has no signature
  std::string reason;
  std::string fault;  // a damaged entry beside a dump that read
  Signature sig;
  uint32_t when = 0;
};

// Runs on a reader thread and reports failure through the outcome, leaving the shared grouping to
// the ordered callback.
ReadOutcome ReadOne(const std::u16string& path, FileSystem& fs_layer, const AnsiDecoder& decoder,
                    const SignatureOptions& options, report::ScratchBuffer* scratch) {
  ReadOutcome out;
  std::unique_ptr<FileSource> source = FileSource::Open(fs_layer, path);
  if (!source) {
    out.reason = "cannot open";
    return out;
  }
  Report report;
  if (!ReadReport(*source, decoder, &report, &out.reason, scratch) ||
      !SignatureOf(report, &out.sig, &out.when, &out.reason, options)) {
    return out;
  }
  out.read = true;
  // The signature stays valid here, so such a report ends up both in a group and among the
  // failures.
  if (!report.EntriesIntact()) out.fault = report.FirstFault() + "; grouped by its dump all the same";
  return out;
}

}  // namespace

TriageResult Triage(const std::vector<std::u16string>& files, FileSystem& fs_layer, const AnsiDecoder& decoder,
                    const std::function<void(const std::string&)>& progress, const SignatureOptions& options,
                    size_t threads) {
  std::optional<ProgressLine> line;
  if (progress) line.emplace(progress, files.size());
  TriageGrouping grouping(options.symbols != nullptr);
  report::ReaderThreads readers(fs_layer, threads, files.size(), options);
  // The read-ahead grows with the threads: 4 readers may be 4 * 16 = 64 reports ahead of the
  // grouping.
  OrderedParallelMap<ReadOutcome>(
      files.size(), readers.size(), readers.size() * kReadAhead,
      [&](size_t i, size_t worker) {
        ReadOutcome out = ReadOne(files[i], fs_layer, decoder, readers.Options(worker), readers.Scratch(worker));
        readers.Trim(worker);
        return out;
      },
      [&](size_t i, ReadOutcome out) {
        // Shown before Count, so the line gives the reports already finished: 0, 1, 2 for three
        // files, then 3 from the call after the loop.
        if (line) line->Update(grouping.reports());
        grouping.Count();
        // Count has already run, so unreadable files are part of the reports total.
        if (!out.read) return grouping.Fail(files[i], std::move(out.reason));
        if (!out.fault.empty()) grouping.Fail(files[i], std::move(out.fault));
        grouping.Add(files[i], std::move(out.sig), out.when);
      });
  if (line) line->Update(grouping.reports());
  return grouping.Finish();
}

void TriageGrouping::Add(const std::u16string& path, Signature sig, uint32_t when,
                         std::shared_ptr<const MailFacts> mail) {
  TriageResult& result = result_;
  // emplace leaves a known key's entry alone. For a new key it stores the position the group is
  // about to take; a position stays right when the vector reallocates, a pointer would not.
  auto [it, fresh] = index_.emplace(sig.key, result.groups.size());
  if (fresh) {
    TriageGroup g;
    g.signature = sig.text;
    g.key = sig.key;
    g.frames = std::move(sig.frames);
    g.frame_lines = std::move(sig.frame_lines);
    g.has_exception = sig.has_exception;
    g.code = sig.code;
    g.first = g.last = when;
    result.groups.push_back(std::move(g));
  }
  TriageGroup& g = result.groups[it->second];
  ++g.count;
  // Must come before the next line, which moves mail away.
  result.mail = result.mail || mail;
  g.members.push_back({path, when, std::move(mail)});
  g.first = std::min(g.first, when);
  g.last = std::max(g.last, when);
  if (g.examples.size() < kTriageExamples) g.examples.push_back(path);
  // Adds 0 or 1 per report, however many modules lack symbols.
  g.without_symbols += !sig.missing_symbols.empty();
  for (std::string& m : sig.missing_symbols) {
    if (std::find(g.missing_symbols.begin(), g.missing_symbols.end(), m) == g.missing_symbols.end()) {
      g.missing_symbols.push_back(std::move(m));
    }
  }
  auto v = std::find_if(g.versions.begin(), g.versions.end(), [&](const auto& p) { return p.first == sig.version; });
  if (v == g.versions.end()) g.versions.emplace_back(sig.version, 1);
  else ++v->second;
}

TriageResult TriageGrouping::Finish() {
  TriageResult result = std::move(result_);
  result.symbols_given = symbols_given_;
  // Gives the moved-from members a known empty state, so the grouping can start afresh; the stored
  // positions would not survive the sort below anyway.
  result_ = TriageResult();
  index_.clear();
  for (TriageGroup& g : result.groups) {
    std::stable_sort(g.versions.begin(), g.versions.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  // Equal counts go by earliest dump time: counts 2, 5, 2 with first times 300, 400, 100 come out
  // as 5, then 2 (100), then 2 (300).
  std::stable_sort(result.groups.begin(), result.groups.end(), [](const TriageGroup& a, const TriageGroup& b) {
    return a.count != b.count ? a.count > b.count : a.first < b.first;
  });
  return result;
}

}  // namespace vx::triage
