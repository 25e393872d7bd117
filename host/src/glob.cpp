// Wildcard patterns over window labels, file paths and addresses.
#include "host/glob.hpp"

namespace host {

// Turns a pattern into a list of tokens once, then tests strings against that list. The flavor
// decides at compile time what a star, "?" or "[" means, and at match time whether a
// single-character token may take a '/'. matches fills a table row per token from the last token
// back, so its time grows with tokens times length and many stars cause no backtracking.
Result<Glob> Glob::compile(std::string_view pattern, GlobFlavor flavor) {
  Glob g;
  g.pattern_ = std::string(pattern);
  g.flavor_ = flavor;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    Token t;
    if (c == '*') {
      bool deep = i + 1 < pattern.size() && pattern[i + 1] == '*';
      if (flavor == GlobFlavor::Url || flavor == GlobFlavor::Label) {
        while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
        t.kind = Kind::AnyDeep;
      } else if (deep) {
        while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
        bool at_segment_start = i < 2 || pattern[i - 2] == '/';
        if (at_segment_start && i + 1 < pattern.size() && pattern[i + 1] == '/') {
          ++i;  // "**/" stands for zero or more whole folders
          t.kind = Kind::AnyDirs;
        } else {
          t.kind = Kind::AnyDeep;
        }
      } else {
        t.kind = Kind::Any;
      }
    } else if (c == '?' && flavor != GlobFlavor::Url) {
      t.kind = Kind::One;
    } else if (c == '[' && flavor != GlobFlavor::Url) {
      std::size_t j = i + 1;
      t.kind = Kind::Set;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        char a = pattern[j];
        // A ']' in first place is a member, so "[]a]" matches ']' or 'a'.
        if (a == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A '-' right before the closing ']' is a plain member: "[a-]" matches 'a' or '-'.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          t.ranges.emplace_back(a, pattern[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(a, a);
          ++j;
        }
      }
      if (!closed) return make_error("invalid pattern '" + g.pattern_ + "': unclosed '['");
      i = j;
    } else {
      t.kind = Kind::Char;
      t.ch = c;
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

bool Glob::token_matches(const Token& t, char c) const {
  switch (t.kind) {
    case Kind::Char:
      return t.ch == c;
    case Kind::One:
      return flavor_ != GlobFlavor::Path || c != '/';
    case Kind::Set: {
      // Checked before the negation, or "[!a]" would match a folder separator.
      if (flavor_ == GlobFlavor::Path && c == '/') return false;
      bool in = false;
      for (auto [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) in = true;
      return in != t.negated;
    }
    default:
      return false;
  }
}

bool Glob::matches(std::string_view s) const {
  // next[j]: tokens i+1.. match s[j..]; cur[j]: tokens i.. match s[j..]. Filled from the back.
  const std::size_t n = s.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;  // no tokens match only the empty rest
  for (std::size_t k = tokens_.size(); k-- > 0;) {
    const Token& t = tokens_[k];
    cur[n] = (t.kind == Kind::Any || t.kind == Kind::AnyDeep || t.kind == Kind::AnyDirs) ? next[n] : 0;
    bool dirs = false;  // for AnyDirs: some '/' at position >= j is followed by a match of the rest
    for (std::size_t j = n; j-- > 0;) {
      char c = s[j];
      switch (t.kind) {
        case Kind::Any:
          // Either the star ends here, or it takes c and goes on from j + 1.
          cur[j] = next[j] || (c != '/' && cur[j + 1]);
          break;
        case Kind::AnyDeep:
          cur[j] = next[j] || cur[j + 1];
          break;
        case Kind::AnyDirs:
          if (c == '/' && next[j + 1]) dirs = true;
          cur[j] = next[j] || dirs;
          break;
        default:
          cur[j] = token_matches(t, c) && next[j + 1];
      }
    }
    std::swap(cur, next);
  }
  return next[0];
}

}  // namespace host
