/*
 * Splits a family list into names in two passes. The lexer turns the text into name, comma and end
 * tokens, trimming names and resolving escapes; the parser then checks that names and commas
 * alternate and collects the names. Errors from either pass reach the caller of parse as a
 * message.
 */
#include "ruvo/text/family.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ruvo/text/text.h"

namespace ruvo::text {
namespace {

// Works by code points, so multi-byte white space is removed whole: the second loop backs over
// continuation bytes (10xxxxxx) to the lead byte before decoding. The result is a view into s.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = base::DecodeRune(s, n);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one code point.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
    size_t n = 0;
    char32_t r = base::DecodeRune(s.substr(i), n);
    if (!IsSpace(r)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

}  // namespace

std::string token::String() const {
  switch (kind) {
    case tokenStr:
      return value;
    case tokenComma:
      return ",";
    case tokenEOF:
      return "EOF";
  }
  return "unknown";
}

base::Result<void> lexer::run(std::string_view in) {
  input = in;
  pos = 0;
  tokens.clear();
  while (true) {
    if (pos >= input.size()) {
      tokens.push_back({token::tokenEOF, ""});
      return base::Ok();
    }
    size_t n = 0;
    char32_t r = base::DecodeRune(input.substr(pos), n);
    if (IsSpace(r)) {
      pos += n;
    } else if (r == ',') {
      pos += n;
      tokens.push_back({token::tokenComma, ""});
    } else if (r == '"' || r == '\'') {
      pos += n;
      if (auto res = quoted(r); !res) return res;
    } else {
      bare();
    }
  }
}

// Takes everything up to the next comma, so a quote inside a bare name is an ordinary character:
// Odd"Name stays one token. The comma is left for run to turn into its own token.
void lexer::bare() {
  size_t end = input.find(',', pos);
  if (end == std::string_view::npos) end = input.size();
  tokens.push_back({token::tokenStr, std::string(trimSpace(input.substr(pos, end - pos)))});
  pos = end;
}

base::Result<void> lexer::quoted(char32_t quote) {
  // Find the closing quote that no backslash escapes.
  size_t end = pos;
  bool escaped = false;
  // Scanning bytes is enough here, since no byte of a multi-byte UTF-8 character can equal a quote
  // or a backslash.
  for (; end < input.size(); end++) {
    char c = input[end];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (static_cast<char32_t>(static_cast<unsigned char>(c)) == quote) {
      break;
    }
  }
  if (end >= input.size()) {
    return base::Fail(fmt::format("unexpected EOF while parsing {}-quoted family", static_cast<char>(quote)));
  }
  std::string_view content = trimSpace(input.substr(pos, end - pos));
  pos = end + 1;
  std::string value;
  for (size_t i = 0; i < content.size(); i++) {
    if (content[i] != '\\') {
      value.push_back(content[i]);
      continue;
    }
    size_t n = 0;
    char32_t next = i + 1 < content.size() ? base::DecodeRune(content.substr(i + 1), n) : 0;
    // Just the quote that opened the name can be escaped, so \" inside single quotes is an error.
    // A whole rune is decoded so that the message can show it; n stays 0 when the backslash comes
    // last.
    if (next != '\\' && next != quote) {
      std::string esc;
      if (n > 0) base::AppendRune(esc, next);
      return base::Fail(fmt::format("illegal escape sequence \\{}", esc));
    }
    value.push_back(static_cast<char>(next));
    i++;
  }
  tokens.push_back({token::tokenStr, std::move(value)});
  return base::Ok();
}

base::Result<std::vector<std::string>> parser::parse(std::string_view list) {
  faces.clear();
  if (auto res = lex.run(list); !res) return base::Fail(res.error());
  size_t i = 0;
  const auto& toks = lex.tokens;
  while (true) {
    // The index needs no bounds check: a successful run ends with tokenEOF, and the loop returns
    // on meeting it in either position. For "a," the tokens are a, comma, EOF, so the second round
    // finds EOF where a name is due and fails.
    const token& name = toks[i++];
    if (name.kind != token::tokenStr)
      return base::Fail(fmt::format("expected family name, got {}", name.String()));
    faces.push_back(name.value);
    const token& next = toks[i++];
    if (next.kind == token::tokenEOF) return faces;
    if (next.kind != token::tokenComma) return base::Fail(fmt::format("unexpected token {}", next.String()));
  }
}

}  // namespace ruvo::text
