#include "mail/mail_inputs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/folder_walk.h"
#include "common/path_text.h"
#include "common/u16.h"
#include "report/display_text.h"

namespace vx::mail {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMboxPiece = 1u << 20;  // an mbox is scanned in pieces of this size
constexpr char kFromLine[] = "\nFrom ";    // an mbox separator: "From " at the start of a line
constexpr size_t kFromLineSize = sizeof kFromLine - 1;

bool HasSuffix(const std::u16string& name, std::u16string_view suffix) {
  return name.size() > suffix.size() && EndsWithAsciiNoCase(name, suffix);
}
// The same for a name's bytes and a lower-case ASCII suffix.
bool HasSuffix(const std::string& name, std::string_view suffix) {
  return name.size() > suffix.size() &&
         std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(),
                    [](char s, char c) { return s == (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c); });
}

bool IsMaildir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p / "cur", ec) && fs::is_directory(p / "new", ec);
}

// An mbox by its name, or any other file that starts as one does.
bool IsMbox(const fs::path& p, FileSystem& files) {
  const std::u16string name = p.filename().u16string();
  if (HasSuffix(name, u".mbox") || HasSuffix(name, u".mbx")) return true;
  if (HasSuffix(name, u".vxc") || HasSuffix(name, u".zip") || HasSuffix(name, u".eml")) return false;
  std::unique_ptr<report::FileSource> source = report::FileSource::Open(files, p.u16string());
  char head[5];
  return source && source->ReadAt(0, head, sizeof head) && std::memcmp(head, "From ", 5) == 0;
}

// A found file's name as the file layer takes it. One that is not UTF-8 cannot
// be opened by it: it goes to unreadable, shown as far as it can be.
bool FoundName(const std::string& p, std::u16string* name, std::vector<triage::TriageFailure>* unreadable) {
  if (PathText(p, name)) return true;
  unreadable->push_back({*name, triage::kNameNotUtf8});
  return false;
}

// A mail that is a file of its own (p: its path's bytes), sized when it is read.
void AddFile(const std::string& p, std::vector<MailPlace>* mails, std::vector<triage::TriageFailure>* unreadable) {
  std::u16string name;
  if (FoundName(p, &name, unreadable)) mails->push_back({std::move(name), 0, kWholeFile, 0});
}

// The mails of a Maildir's cur/ or new/, in the order of their names' bytes.
// Listed without a filesystem::path for each of thousands of entries: making
// and sorting them part by part cost as much as the rest of the listing, which
// runs before a second core has anything to do.
void AddMaildirFolder(const std::string& folder, std::vector<MailPlace>* mails,
                      std::vector<triage::TriageFailure>* unreadable) {
  std::vector<std::string> found;
  std::string error;  // a folder that cannot be read to its end gives the mails read so far
  ListFolder(folder, [&found](const FolderEntry& e) {
    // Not mails: names that begin with a dot, Maildir++'s own files.
    if (e.regular && e.path[e.path.rfind('/') + 1] != '.') found.push_back(e.path);
    return true;
  }, &error);
  std::sort(found.begin(), found.end());
  for (const std::string& p : found) AddFile(p, mails, unreadable);
}

void AddMaildir(const fs::path& dir, std::vector<MailPlace>* mails, std::vector<triage::TriageFailure>* unreadable) {
  for (const char* sub : {"cur", "new"}) AddMaildirFolder((dir / sub).native(), mails, unreadable);
}

void AddMbox(const fs::path& p, FileSystem& files, std::vector<MailPlace>* mails) {
  std::unique_ptr<report::FileSource> source = report::FileSource::Open(files, p.u16string());
  if (!source) {
    mails->push_back({p.u16string(), 0, 0, 0});  // listed, and its reading says why it fails
    return;
  }
  std::vector<MailPlace> found = MboxMails(*source, p.u16string());
  mails->insert(mails->end(), found.begin(), found.end());
}

}  // namespace

std::vector<MailPlace> MboxMails(report::ByteSource& mbox, const std::u16string& file) {
  std::vector<MailPlace> mails;
  // Offsets of every separator's "From "; the file's start counts when it begins so.
  std::vector<uint64_t> starts;
  std::string piece;
  const uint64_t size = mbox.size();
  char head[5];
  if (mbox.ReadAt(0, head, 5) && std::memcmp(head, "From ", 5) == 0) starts.push_back(0);
  for (uint64_t at = 0; at < size; at += kMboxPiece) {
    // Each piece reaches a separator's length into the next, so none is cut apart.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kMboxPiece + kFromLineSize, size - at));
    piece.resize(n);
    if (!mbox.ReadAt(at, piece.data(), n)) break;
    for (size_t k = piece.find(kFromLine); k != std::string::npos && k < kMboxPiece; k = piece.find(kFromLine, k + 1)) {
      starts.push_back(at + k + 1);
    }
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : size;
    // The mail begins after its "From " line.
    uint64_t body = starts[i];
    while (body < end) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(4096, end - body));
      piece.resize(n);
      if (!mbox.ReadAt(body, piece.data(), n)) break;
      const size_t eol = piece.find('\n');
      body += eol == std::string::npos ? n : eol + 1;
      if (eol != std::string::npos) break;
    }
    mails.push_back({file, body, end - body, i + 1});
  }
  return mails;
}

bool ListMails(const std::u16string& operand, FileSystem& files, std::vector<MailPlace>* mails,
               std::vector<triage::TriageFailure>* unreadable) {
  const fs::path p(operand);
  std::error_code ec;
  const size_t before = mails->size(), unreadable_before = unreadable->size();
  if (fs::is_directory(p, ec)) {
    if (IsMaildir(p)) {
      AddMaildir(p, mails, unreadable);
      return true;
    }
    std::vector<fs::path> found;
    std::string error;  // a stop keeps what was found; the listing of the folder's archives reports it
    WalkFolder(p, [&found](const FolderEntry& e) {
      // Told apart by the suffix: ASCII, so looked for in the name's bytes, which
      // a name that is not UTF-8 keeps too (and a folder of thousands of
      // archives is not turned into text twice).
      if (e.regular ? HasSuffix(e.path, ".eml") || HasSuffix(e.path, ".mbox") || HasSuffix(e.path, ".mbx")
                    : e.folder && IsMaildir(e.path)) {
        found.push_back(e.path);
      }
      return true;
    }, &error);
    std::sort(found.begin(), found.end());
    for (const fs::path& q : found) {
      std::u16string name;
      if (fs::is_directory(q, ec)) AddMaildir(q, mails, unreadable);
      else if (!FoundName(q.native(), &name, unreadable)) continue;
      else if (HasSuffix(name, u".eml")) mails->push_back({std::move(name), 0, kWholeFile, 0});
      else AddMbox(q, files, mails);
    }
    return mails->size() > before || unreadable->size() > unreadable_before;
  }
  if (!fs::is_regular_file(p, ec)) return false;
  if (HasSuffix(p.filename().u16string(), u".eml")) {
    AddFile(p.native(), mails, unreadable);
    return true;
  }
  if (IsMbox(p, files)) {
    AddMbox(p, files, mails);
    return true;
  }
  return false;
}

bool ReadMailBytes(FileSystem& files, const MailPlace& place, std::string* bytes, std::string* reason) {
  uint64_t length = place.length;
  std::unique_ptr<report::FileSource> source;
  if (length == kWholeFile || length <= kMaxMailBytes) {
    source = report::FileSource::Open(files, place.file);
    if (source && length == kWholeFile) length = source->size();
  }
  if (length != kWholeFile && length > kMaxMailBytes) {
    *reason = "the mail of " + std::to_string(length) + " bytes is larger than " +
              std::to_string(kMaxMailBytes >> 20) + " MiB";
    return false;
  }
  if (source) bytes->resize(static_cast<size_t>(length));
  if (!source || !source->ReadAt(place.offset, bytes->data(), bytes->size())) {
    *reason = "cannot read the mail";
    return false;
  }
  return true;
}

std::u16string MailName(const MailPlace& place) {
  return place.number ? place.file + u"#" + Ascii(std::to_string(place.number)) : place.file;
}

namespace {

// Two attachments of one name in one mail stay apart: "Main.vxc (2)".
std::u16string FreeName(const std::u16string& name, const std::function<bool(const std::u16string&)>& taken) {
  std::u16string free = name;
  for (size_t n = 2; taken(free); ++n) free = name + u" (" + Ascii(std::to_string(n)) + u")";
  return free;
}

}  // namespace

std::vector<MailPlace> MailInputs::TakeMail(std::vector<std::u16string>* operands,
                                            std::vector<triage::TriageFailure>* failures) {
  std::vector<std::u16string> rest;
  std::vector<MailPlace> mails;
  for (const std::u16string& operand : *operands) {
    const bool is_mail = ListMails(operand, files_.real(), &mails, failures);
    // A plain folder keeps its archives: triage lists them as before.
    std::error_code ec;
    if (!is_mail || (fs::is_directory(fs::path(operand), ec) && !IsMaildir(fs::path(operand)))) {
      rest.push_back(operand);
    }
  }
  *operands = std::move(rest);
  return mails;
}

bool MailInputs::ReadReports(const MailPlace& place, std::string* bytes, std::vector<MailReport>* found,
                             std::vector<triage::TriageFailure>* failures) {
  std::string reason;
  if (!ReadMailBytes(files_.real(), place, bytes, &reason) || !ReadMail(*bytes, found, &reason)) {
    failures->push_back({MailName(place), reason});
    return false;
  }
  if (found->empty()) {
    failures->push_back({MailName(place), "no report attached to the mail (a .vxc file)"});
    return false;
  }
  return true;
}

void MailInputs::ForEachReport(const std::vector<MailPlace>& mails,
                               const std::function<void(const std::u16string& name, MailReport&& report)>& each,
                               std::vector<triage::TriageFailure>* failures) {
  std::string bytes;
  std::vector<std::pair<std::u16string, MailReport>> named;
  for (const MailPlace& place : mails) {
    if (!ReadNamedReports(place, &bytes, &named, failures)) continue;
    for (auto& [name, report] : named) each(name, std::move(report));
  }
}

bool MailInputs::ReadNamedReports(const MailPlace& place, std::string* bytes,
                                  std::vector<std::pair<std::u16string, MailReport>>* named,
                                  std::vector<triage::TriageFailure>* failures) {
  named->clear();
  std::vector<MailReport> found;
  if (!ReadReports(place, bytes, &found, failures)) return false;
  for (MailReport& r : found) {
    std::u16string name = FreeName(r.name, [&](const std::u16string& n) {
      return std::any_of(named->begin(), named->end(), [&](const auto& taken) { return taken.first == n; });
    });
    named->emplace_back(std::move(name), std::move(r));
  }
  return true;
}

void MailInputs::Expand(std::vector<std::u16string>* operands, std::vector<std::u16string>* reports,
                        std::vector<triage::TriageFailure>* failures) {
  std::vector<std::u16string> rest;
  std::string bytes;
  std::vector<MailReport> found;
  for (const std::u16string& operand : *operands) {
    // One operand at a time: its mails' failures come in the order of the operands.
    std::vector<std::u16string> one{operand};
    const std::vector<MailPlace> mails = TakeMail(&one, failures);
    rest.insert(rest.end(), one.begin(), one.end());
    for (const MailPlace& place : mails) {
      if (!ReadReports(place, &bytes, &found, failures)) continue;
      const std::u16string mail_name = MailName(place);
      for (size_t i = 0; i < found.size(); ++i) {
        std::u16string name = FreeName(mail_name + u"#" + found[i].name,
                                       [&](const std::u16string& n) { return attached_.count(n) != 0; });
        Attached a{place, i, found[i].facts, nullptr};
        if (kept_ + found[i].bytes.size() <= kKeptBytes) {
          kept_ += found[i].bytes.size();
          a.bytes = std::make_shared<std::string>(std::move(found[i].bytes));
        }
        attached_.emplace(name, std::move(a));
        reports->push_back(std::move(name));
      }
    }
  }
  *operands = std::move(rest);
}

std::shared_ptr<const triage::MailFacts> MailInputs::Facts(const std::u16string& path) const {
  const auto it = attached_.find(path);
  return it == attached_.end() ? nullptr : it->second.facts;
}

namespace {

// A report's bytes held in memory, read as a file.
class BytesReader final : public FileReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  bool Read(void* buffer, size_t n, size_t* got) override {
    *got = std::min(n, bytes_->size() - std::min<size_t>(position_, bytes_->size()));
    if (*got) std::memcpy(buffer, bytes_->data() + position_, *got);
    position_ += *got;
    return true;
  }
  bool Size(uint64_t* size) override {
    *size = bytes_->size();
    return true;
  }
  bool Seek(uint64_t offset) override {
    position_ = static_cast<size_t>(std::min<uint64_t>(offset, bytes_->size()));
    return true;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t position_ = 0;
};

}  // namespace

std::unique_ptr<FileReader> MailInputs::MailFiles::OpenRead(const std::u16string& path, Share share) {
  const auto it = owner_.attached_.find(path);
  if (it == owner_.attached_.end()) return real_.OpenRead(path, share);
  // Triage opens from several threads; the mail parser is kept to one at a time as well.
  std::lock_guard<std::mutex> lock(owner_.attached_mutex_);
  Attached& a = it->second;
  if (a.bytes) {
    // Each report is read once: its memory goes with the reader.
    std::shared_ptr<const std::string> bytes = std::move(a.bytes);
    owner_.kept_ -= bytes->size();
    return std::make_unique<BytesReader>(std::move(bytes));
  }
  std::string bytes, reason;
  std::vector<MailReport> found;
  if (!ReadMailBytes(real_, a.place, &bytes, &reason) || !ReadMail(bytes, &found, &reason) ||
      a.index >= found.size()) {
    return nullptr;
  }
  return std::make_unique<BytesReader>(std::make_shared<const std::string>(std::move(found[a.index].bytes)));
}

}  // namespace vx::mail
