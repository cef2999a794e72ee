/*
 * Builds the texts of a report mail and finds where a text may be cut. The note gets its cut from
 * the UTF-16 prefix function, while the subject and the failure messages are put together first
 * and then shortened with resize. A failure message strips the address, then hands it to the small
 * formatter as an argument. No state is kept between calls, and the prefix functions return a
 * length, leaving the copying to the caller.
 */
#include "send/mail_text.h"

#include <algorithm>

namespace vx {
std::u16string BuildMailSubject(std::u16string_view version, std::u16string_view first_line,
                                std::u16string_view second_line) {
  std::u16string subject = u"Error report (Product Version: ";
  subject.append(version);
  subject.append(u") - ");
  subject.append(first_line);
  subject.append(second_line);
  // Without the min, a shorter subject would be padded with null characters up to 996.
  subject.resize(std::min(subject.size(), kMailSubjectMaxChars));
  return subject;
}

std::u16string CutMailNote(std::u16string_view description) {
  // The note goes out as UTF-16 to the Unicode entry point: half a pair there would be an invalid text.
  return std::u16string(description.substr(0, Utf16PrefixLength(description, kMailNoteMaxChars)));
}

std::u16string AddressWithoutSmtp(std::u16string_view address) {
  static constexpr std::u16string_view kPrefix = u"SMTP:";
  std::u16string out;
  out.reserve(address.size());
  size_t pos = 0;
  // The search resumes behind each hit in the source, so text joined by a removal is not searched
  // again: "SMSMTP:TP:a" gives "SMTP:a".
  for (size_t hit = address.find(kPrefix); hit != std::u16string_view::npos; hit = address.find(kPrefix, pos)) {
    out.append(address.substr(pos, hit - pos));
    pos = hit + kPrefix.size();
  }
  out.append(address.substr(pos));
  return out;
}

std::u16string FormatTextArgs(std::u16string_view format, std::initializer_list<std::u16string_view> args,
                              size_t max_chars) {
  std::u16string out;
  auto next_arg = args.begin();
  size_t i = 0;
  // The limit is tested between steps, so an argument may overshoot it; the resize after the loop
  // trims that.
  while (i < format.size() && out.size() < max_chars) {
    const char16_t c = format[i];
    if (c != u'%') {
      out += c;
      ++i;
      continue;
    }
    const std::u16string_view rest = format.substr(i);
    if (rest.substr(0, 2) == u"%%") {
      out += u'%';
      i += 2;
    } else if ((rest.substr(0, 2) == u"%s" || rest.substr(0, 3) == u"%ls") && next_arg != args.end()) {
      out.append(*next_arg++);
      i += rest[1] == u's' ? 2 : 3;
    } else {
      // Not a conversion we substitute: the "%" is ordinary text and the
      // characters after it are copied by the next rounds.
      out += c;
      ++i;
    }
  }
  out.resize(std::min(out.size(), max_chars));
  return out;
}

std::u16string FormatSendFailureText(std::u16string_view format, std::u16string_view attachment_path,
                                     std::u16string_view address, size_t buffer_size) {
  // The size is unsigned, so subtracting 2 from 0 or 1 would wrap to a huge limit.
  if (buffer_size < 2) return std::u16string();
  const std::u16string shortened = AddressWithoutSmtp(address);
  return FormatTextArgs(format, {attachment_path, shortened}, buffer_size - 2);
}

std::u16string FormatSendFailureText(std::u16string_view format, std::u16string_view no_file_format,
                                     std::u16string_view attachment_path, std::u16string_view address,
                                     size_t buffer_size) {
  if (!attachment_path.empty()) return FormatSendFailureText(format, attachment_path, address, buffer_size);
  if (buffer_size < 2) return std::u16string();
  return FormatTextArgs(no_file_format, {AddressWithoutSmtp(address)}, buffer_size - 2);
}

size_t DbcsPrefixLength(std::string_view bytes, size_t max_bytes, LeadBytePredicate is_lead_byte) {
  // Character boundaries of a double-byte code page can only be found from
  // the start: a trail byte may have any value, even that of a lead byte.
  size_t end = 0;
  while (end < bytes.size()) {
    // A lead byte with nothing after it counts as a single byte, which keeps end within the text.
    const bool pair = is_lead_byte(static_cast<uint8_t>(bytes[end])) && end + 1 < bytes.size();
    const size_t next = end + (pair ? 2 : 1);
    if (next > max_bytes) break;
    end = next;
  }
  return end;
}

size_t Utf8PrefixLength(std::string_view bytes, size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes.size();
  // bytes[end] exists because the text is longer than the limit. Stepping back over continuation
  // bytes drops the cut sequence: "ab" plus a three-byte character with limit 4 moves end from 4
  // to 2.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(bytes[end]) & 0xC0) == 0x80) --end;
  return end;
}

size_t Utf16PrefixLength(std::u16string_view text, size_t max_units) {
  if (text.size() <= max_units) return text.size();
  size_t end = max_units;
  const bool splits_pair = end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF && text[end] >= 0xDC00 &&
                           text[end] <= 0xDFFF;
  return splits_pair ? end - 1 : end;
}

}  // namespace vx
