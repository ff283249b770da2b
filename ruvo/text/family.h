// Comma-separated family lists of Font::Typeface: names bare or quoted with
// double or single quotes (backslash escapes the quote and itself), white
// space around names ignored. Reusable; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ruvo::text {

struct token {
  enum Kind : uint8_t { tokenStr = 0, tokenComma = 1, tokenEOF = 2 };
  Kind kind = tokenStr;
  std::string value;

  // The value, "," or "EOF".
  std::string String() const;
};

class lexer {
 public:
  // Tokenises `input`; the tokens end with tokenEOF unless an error stopped it.
  base::Result<void> run(std::string_view input);
  std::vector<token> tokens;

 private:
  base::Result<void> quoted(char32_t quote);
  void bare();
  std::string_view input;
  size_t pos = 0;
};

class parser {
 public:
  base::Result<std::vector<std::string>> parse(std::string_view list);

 private:
  std::vector<std::string> faces;
  lexer lex;
};

}  // namespace ruvo::text
