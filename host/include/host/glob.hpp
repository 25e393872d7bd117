// Wildcard patterns over window labels, file paths and addresses, compiled once and matched many times.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"

namespace host {

// How a pattern's wildcards read. Every flavour matches the whole text and is case-sensitive.
//  Label: '*' and '**' match any run of characters, '?' one character, "[...]" one of a set.
//  Path:  '*' matches a run without '/', '**' any run with '/', "**/" zero or more whole folders,
//         '?' one character other than '/', "[...]" one of a set (never '/'). Wildcards match names
//         that begin with a dot.
//  Url:   '*' matches any run of characters, '/' included; every other character stands for itself.
// A set is "[abc]", "[a-z]" or negated "[!abc]" / "[^abc]".
enum class GlobFlavor { Label, Path, Url };

class Glob {
 public:
  // Fails on an unclosed "[" (Label and Path). Any thread.
  static Result<Glob> compile(std::string_view pattern, GlobFlavor flavor);

  // Whether the whole of `text` matches. Time is linear in pattern length times text length.
  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  GlobFlavor flavor() const { return flavor_; }

 private:
  enum class Kind { Char, One, Any, AnyDeep, AnyDirs, Set };
  struct Token {
    Kind kind = Kind::Char;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // for Set
  };
  bool token_matches(const Token& t, char c) const;

  std::string pattern_;
  GlobFlavor flavor_ = GlobFlavor::Label;
  std::vector<Token> tokens_;
};

}  // namespace host
