// Texts of the report mail (subject, note, failure message),
// cut exactly where the sender's fixed-size wide working buffers cut them, and
// the character-boundary cut used when a text is put into a fixed MAPI field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vx {

// The subject is formatted into 1000 characters with a count of 996.
inline constexpr size_t kMailSubjectMaxChars = 996;
// The description is read with a maximum count of 65534, terminator included.
inline constexpr size_t kMailNoteMaxChars = 65533;
// Size, in characters, that the Send command gives the failure text.
inline constexpr size_t kSendFailureBufferChars = 1998;
// The recipient's display name of every report mail.
inline constexpr std::u16string_view kMailDisplayName = u"Corvane Error Report";
// A Simple MAPI text field holds at most this many units before its terminator.
inline constexpr size_t kMapiFieldMaxUnits = 519;

// "Error report (Product Version: %s) - %s%s" filled with the version and the
// error log's first and second line, cut to its first 996 UTF-16 units. A
// longer result is cut, not rejected: _snwprintf_s with a count below its
// buffer size truncates to count units, terminates and reports -1.
std::u16string BuildMailSubject(std::u16string_view version, std::u16string_view first_line,
                                std::u16string_view second_line);

// The user's description as it goes into the mail: its first 65533 units.
std::u16string CutMailNote(std::u16string_view description);

// A copy of the address with every "SMTP:" removed (case-sensitive, one pass
// from left to right, as a replace-all does).
std::u16string AddressWithoutSmtp(std::u16string_view address);

// printf-style formatting that only understands text arguments, so that a
// translated resource can never make the process read a missing argument:
// "%s" and "%ls" take the next argument, "%%" gives "%"; every other "%"
// sequence (%d, %n, %5s, %S, a "%s" with no argument left, a final "%")
// stays in the result as literal text. The result is cut to max_chars units.
std::u16string FormatTextArgs(std::u16string_view format, std::initializer_list<std::u16string_view> args,
                              size_t max_chars);

// The send failure message: format (string resource 2329) with the attachment
// path and the address without "SMTP:", in a buffer of buffer_size characters
// formatted with a count of buffer_size - 2 (so at most 1996 units for 1998).
std::u16string FormatSendFailureText(std::u16string_view format, std::u16string_view attachment_path,
                                     std::u16string_view address, size_t buffer_size = kSendFailureBufferChars);

// The same, but a mail without attachment never names an empty path: it takes
// no_file_format (string resource 2337) with the address alone.
std::u16string FormatSendFailureText(std::u16string_view format, std::u16string_view no_file_format,
                                     std::u16string_view attachment_path, std::u16string_view address,
                                     size_t buffer_size);

// Tells whether a byte of a multi-byte code page starts a two-byte character.
using LeadBytePredicate = bool (*)(uint8_t byte);

// Length of the longest start of bytes that has at most max_bytes bytes and
// ends on a character boundary of a double-byte code page: a two-byte
// character that does not fit whole is dropped whole.
size_t DbcsPrefixLength(std::string_view bytes, size_t max_bytes, LeadBytePredicate is_lead_byte);

// The same for UTF-8 (a code page some systems use as their ANSI one): never
// ends inside a multi-byte sequence.
size_t Utf8PrefixLength(std::string_view bytes, size_t max_bytes);

// The same for UTF-16: never ends between the two halves of a surrogate pair.
size_t Utf16PrefixLength(std::u16string_view text, size_t max_units);

}  // namespace vx
