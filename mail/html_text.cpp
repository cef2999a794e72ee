// The HTML part of a mail as text. Mail clients write simple markup around the
// user's sentences; what matters is the words, never the layout or any script.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/u16.h"
#include "mail/mail_reader.h"

namespace vx::mail {
namespace {

// Fixed ranges instead of isalnum, whose answer depends on the locale and which is undefined for
// negative char values.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Drops the slash and the attributes: "/DIV class=x" gives "div". A tag such as "!DOCTYPE" gives
// an empty name, which matches none of the lists in HtmlToText.
std::string TagName(std::string_view tag) {
  size_t i = !tag.empty() && tag[0] == '/' ? 1 : 0;
  std::string name;
  while (i < tag.size() && IsAsciiAlnum(tag[i])) name += Lower(tag[i++]);
  return name;
}

// The name has to be lowercase already, as TagName returns it, because just the text from html is
// lowercased for the comparison.
size_t FindClosing(std::string_view html, const std::string& name, size_t from) {
  const std::string closing = "</" + name;
  for (size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    // Later matches lie even nearer to the end, so none of them could fit either.
    if (i + closing.size() > html.size()) break;
    bool same = true;
    for (size_t k = 2; k < closing.size() && same; ++k) same = Lower(html[i + k]) == closing[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

std::string CodePointUtf8(uint32_t c) {
  // Zero, lone surrogates and values past the end of Unicode cannot stand as characters in the
  // text.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::u16string units;
  if (c >= 0x10000) {
    // Splits the value into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    units += static_cast<char16_t>(c);
  }
  return ToUtf8(units);
}

// Decodes the entity at html[at] ('&'); *length is how much it spans (1 when it is no entity).
std::string Entity(std::string_view html, size_t at, size_t* length) {
  const size_t end = html.find(';', at);
  *length = 1;
  // A semicolon more than ten characters away belongs to the sentence, not to an entity, so the
  // "&" stands for itself.
  if (end == std::string_view::npos || end - at > 10) return "&";
  const std::string_view body = html.substr(at + 1, end - at - 1);
  *length = end - at + 1;
  if (!body.empty() && body[0] == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string digits(body.substr(hex ? 2 : 1));
    char* stop = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
    // A stop before the end means that something other than digits follows, and the text is no
    // number. The range test comes before the cast, since unsigned long may be wider than 32 bits
    // and a large value would wrap to a valid one.
    if (!digits.empty() && *stop == '\0') return CodePointUtf8(value > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(value));
  }
  static const struct {
    const char* name;
    const char* text;
  } kNamed[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& n : kNamed) {
    if (body == n.name) return n.text;
  }
  *length = 1;
  // For an unknown name the length is 1 again, so the caller copies the name as ordinary text
  // after the "&".
  return "&";
}

// Blank runs as one space, lines trimmed, at most one empty line in a row.
std::string Tidy(const std::string& text) {
  std::string out;
  size_t empty_lines = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line;
    for (size_t i = at; i < end; ++i) {
      const char c = text[i];
      const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\f';
      if (blank) {
        // A blank is added after a word and not at the start of a line, which trims the left side;
        // the loop below trims the right.
        if (!line.empty() && line.back() != ' ') line += ' ';
      } else {
        line += c;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) {
      ++empty_lines;
    } else {
      // Breaks are written before the next filled line, so empty lines at either end of the text
      // vanish. "a\n\n\nb" has two empty lines and becomes "a\n\nb".
      if (!out.empty()) out += empty_lines ? "\n\n" : "\n";
      out += line;
      empty_lines = 0;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
  // Elements whose content is not text a person reads.
  static const char* const kHidden[] = {"script", "style", "head", "title", "template"};
  // Elements that end a line of text.
  static const char* const kBlocks[] = {"br", "p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                        "blockquote", "pre", "table", "ul", "ol", "hr", "section", "article"};
  std::string text;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      // Comments are tested before tags, as a comment may contain ">" and would otherwise end too
      // early. One that is not closed takes the rest of the mail with it.
      if (html.compare(i, 4, "<!--") == 0) {
        const size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      const std::string_view tag = html.substr(i + 1, end - i - 1);
      const std::string name = TagName(tag);
      i = end + 1;
      const bool closing = !tag.empty() && tag[0] == '/';
      bool hidden = false;
      for (const char* h : kHidden) hidden = hidden || name == h;
      if (hidden && !closing) {
        // Searches for the closing tag itself, because a "<" inside a script or style is not
        // markup. Without a closing tag the rest is dropped.
        const size_t close = FindClosing(html, name, i);
        const size_t close_end = close == std::string_view::npos ? close : html.find('>', close);
        i = close_end == std::string_view::npos ? html.size() : close_end + 1;
        continue;
      }
      // Opening and closing tags both add a break, and Tidy removes the surplus:
      // "<p>a</p><p>b</p>" ends up as "a", an empty line and "b".
      for (const char* b : kBlocks) {
        if (name == b) {
          text += '\n';
          break;
        }
      }
      continue;
    }
    if (c == '&') {
      size_t length = 1;
      // The decoded text is not scanned again, so "&amp;lt;" gives the words "&lt;" and not "<".
      text += Entity(html, i, &length);
      i += length;
      continue;
    }
    // Line ends in the source are blanks in HTML; only the markup breaks lines.
    text += c == '\n' ? ' ' : c;
    ++i;
  }
  return Tidy(text);
}

}  // namespace vx::mail
