// vxreport ingest and triage --store: reports read once into the store, and
// grouped later from what it keeps, without reading an archive again.
#include <algorithm>
#include <filesystem>

#include "common/u16.h"
#include "report/display_text.h"
#include "report/report.h"
#include "store/store.h"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBatch = 256;  // reports per transaction: few commits, little lost to a kill

// What the store keeps of one archive's bytes.
StoredReport Analyze(const std::string& bytes, const AnsiDecoder& decoder, const report::SignatureOptions& options) {
  StoredReport row;
  row.size = bytes.size();
  report::MemorySource source(bytes);
  report::Report report;
  report::Signature sig;
  report::CrashStack stack;
  uint32_t when = 0;
  if (!report::ReadReport(source, decoder, &report, &row.failure) ||
      !report::SignatureOf(report, &sig, &when, &row.failure, options, &stack)) {
    return row;
  }
  row.failure.clear();
  if (!report.EntriesIntact()) row.damage = report.FirstFault();
  row.has_exception = sig.has_exception;
  row.code = sig.code;
  const report::Minidump& dump = report.dumps.front().dump;
  row.exception_address = dump.exception ? dump.exception->address : 0;
  row.version = sig.version;
  row.dump_time = when;
  if (!stack.frames.empty()) row.stack = StackText(stack);
  row.signature = sig.text;
  row.signature_key = sig.key;
  for (const std::string& f : sig.frames) row.frames += f + "\n";
  return row;
}

// The name a report came under: a file's name, or a mail attachment's.
std::string ShortName(const std::u16string& path) {
  const size_t hash = path.rfind(u'#');
  return ToUtf8(hash == std::u16string::npos ? fs::path(path).filename().u16string() : path.substr(hash + 1));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

int DeskStore::Ingest(const std::vector<std::u16string>& operands, const report::CliEnvironment& environment,
                      const AnsiDecoder& decoder, const report::SignatureOptions& options, report::CliOutput* o) {
  std::u16string folder = environment.store;
  std::vector<std::u16string> inputs;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (operands[i] == u"--store" && i + 1 < operands.size()) folder = operands[++i];
    else inputs.push_back(operands[i]);
  }
  if (folder.empty() || inputs.empty()) {
    o->err += folder.empty() ? "vxreport: ingest needs a store: --store DIR or VXREPORT_STORE\n"
                             : "vxreport: ingest needs an input: archives, folders or mail\n";
    return report::kExitUsage;
  }
  std::string error;
  std::unique_ptr<Store> store = Store::Open(folder, true, &error);
  if (!store) {
    o->err += "vxreport: " + error + "\n";
    return report::kExitDamaged;
  }
  IngestLock lock(folder);
  if (!lock.ok()) {
    o->err += "vxreport: " + report::DisplayText(folder) + ": cannot take the store's lock\n";
    return report::kExitDamaged;
  }
  const size_t orphans = lock.alone() ? store->RemoveOrphans() : 0;
  lock.Share();

  std::vector<std::u16string> files, from_mail;
  std::vector<report::TriageFailure> mail_failures, unreadable_names;
  size_t missing = 0;
  if (mail_) mail_->Expand(&inputs, &from_mail, &mail_failures);
  report::CollectInputs(inputs, &files, &unreadable_names, o, &missing);
  files.insert(files.end(), from_mail.begin(), from_mail.end());
  FileSystem& reader = mail_ ? mail_->Files() : NativeFileSystem();

  std::vector<StoredReport> rows;
  std::vector<Store::MailLink> links;
  std::vector<Store::MailFailure> failures;
  for (const report::TriageFailure& f : mail_failures) failures.push_back({ToUtf8(f.path), f.reason});
  size_t added = 0, known = 0, unreadable = unreadable_names.size();
  int code = missing ? report::kExitUsage : report::kExitOk;
  for (const report::TriageFailure& f : unreadable_names) {
    o->err += "vxreport: " + report::DisplayText(f.path) + ": " + f.reason + "\n";
    code = report::kExitDamaged;
  }
  const auto flush = [&]() {
    if (!store->Add(rows, links, failures, &error)) {
      o->err += "vxreport: " + report::DisplayText(folder) + ": cannot store: " + error + "\n";
      code = report::kExitDamaged;
    }
    rows.clear();
    links.clear();
    failures.clear();
  };
  std::string bytes;
  for (const std::u16string& path : files) {
    std::unique_ptr<report::FileSource> source = report::FileSource::Open(reader, path);
    bool read = source && source->size() <= kMaxArchiveBytes;
    if (read) {
      bytes.resize(static_cast<size_t>(source->size()));
      read = source->ReadAt(0, bytes.data(), bytes.size());
    }
    if (!read) {
      o->err += "vxreport: " + report::DisplayText(path) +
                (source ? ": cannot read, or larger than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB\n"
                        : ": cannot open\n");
      ++unreadable;
      code = report::kExitDamaged;
      continue;
    }
    const std::string sha = Sha256Hex(bytes);
    const bool stored = store->Has(sha) ||
                        std::any_of(rows.begin(), rows.end(), [&](const StoredReport& r) { return r.sha256 == sha; });
    if (stored) {
      ++known;
    } else {
      StoredReport row = Analyze(bytes, decoder, options);
      row.sha256 = sha;
      row.name = ShortName(path);
      // The file first: a row never names an archive that is not on disk.
      if (!store->LandArchive(sha, bytes, &error)) {
        o->err += "vxreport: " + error + "\n";
        code = report::kExitDamaged;
        continue;
      }
      rows.push_back(std::move(row));
      ++added;
    }
    if (const std::shared_ptr<const report::MailFacts> facts = mail_ ? mail_->Facts(path) : nullptr) {
      links.push_back({sha, ShortName(path), *facts});
    }
    if (rows.size() + links.size() >= kBatch) flush();
  }
  flush();
  o->out += std::to_string(files.size() + unreadable_names.size() + mail_failures.size()) + " inputs: " + std::to_string(added) +
            " new reports stored, " + std::to_string(known) + " already stored, " +
            std::to_string(mail_failures.size()) + " mails without a readable report, " +
            std::to_string(unreadable) + " unreadable";
  if (orphans) o->out += "; " + std::to_string(orphans) + " files of unfinished ingests removed";
  o->out += "\n";
  for (const report::TriageFailure& f : mail_failures) {
    o->err += "vxreport: " + report::DisplayText(f.path) + ": " + f.reason + "\n";
  }
  return code;
}

bool DeskStore::Triage(const std::u16string& folder, const report::SignatureOptions& options,
                       report::TriageResult* result, std::string* error) {
  std::unique_ptr<Store> store = Store::Open(folder, false, error);
  if (!store) return false;
  report::TriageGrouping grouping(options.symbols != nullptr);
  bool mail = false;
  std::vector<stackwalk::Frame> frames;
  std::vector<report::DumpModule> modules;
  const bool read = store->ForEachReport(
      [&](const StoredReport& r, std::shared_ptr<const report::MailFacts> facts) {
        grouping.Count();
        mail = mail || facts;
        const std::u16string path = store->ArchivePath(r.sha256);
        if (!r.failure.empty()) {
          grouping.Fail(path, r.failure);
          return;
        }
        report::Signature sig;
        sig.has_exception = r.has_exception;
        sig.code = r.code;
        sig.version = r.version;
        if (r.stack.empty()) {
          sig.text = r.signature;
          sig.key = r.signature_key;
          sig.frames = Lines(r.frames);
        } else if (ParseStackText(r.stack, &frames, &modules)) {
          // Named now, by the symbol files at hand: the stored frames are the walk's, unnamed.
          report::CrashStack stack;
          report::NameFrames(frames, modules, r.has_exception ? std::optional<uint64_t>(r.exception_address)
                                                              : std::nullopt,
                             options.symbols, &stack);
          report::StackSignatureOf(stack, r.code, options, &sig);
        } else {
          grouping.Fail(path, "the store's stack of this report is damaged");
          return;
        }
        if (!r.damage.empty()) grouping.Fail(path, r.damage + "; grouped by its dump all the same");
        grouping.Add(path, std::move(sig), r.dump_time, std::move(facts));
      },
      error);
  if (!read) return false;
  const bool failures_read = store->ForEachMailFailure(
      [&](const Store::MailFailure& f) {
        grouping.Count();
        grouping.Fail(FromUtf8(f.source), f.reason);
        mail = true;
      },
      error);
  if (!failures_read) return false;
  *result = grouping.Finish();
  result->mail = result->mail || mail;
  return true;
}

}  // namespace vx::store
