/*
 * Turns shell-style globs into RE2 patterns and matches them against whole texts. Glob::compile
 * first translates the pattern, which catches syntax errors. A literal with at most one "*" is
 * then kept as a prefix and suffix compared byte by byte, and anything else is compiled by RE2.
 * GlobSet::build compiles each pattern alone so an error names its own pattern. It keeps the Glob
 * list when every pattern is simple, and otherwise one combined RE2 alternation.
 */
#include "collector/glob.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace quorvel::collector {
namespace {

bool is_word_byte(unsigned char c) {
  // Bytes of 0x80 and above pass through unescaped, so multi-byte UTF-8 characters stay whole.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

void append_literal(std::string& out, char c) {
  if (is_word_byte(static_cast<unsigned char>(c))) {
    out += c;
  } else if (c == '\0') {
    out += "\\x00";
  } else {
    out += '\\';
    out += c;
  }
}

// Translates "[...]" starting at glob[i] == '['; returns the index after the closing bracket,
// or npos when the class is never closed.
std::size_t translate_class(std::string_view glob, std::size_t i, const GlobOptions& options, std::string& out) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
    negate = true;
    ++j;
  }
  std::string body;
  bool first = true;
  while (j < glob.size()) {
    char c = glob[j];
    // A "]" right after "[" or "[!" is a member, not the end: "[]a]" gives "[\]a]".
    if (c == ']' && !first) {
      out += '[';
      if (negate) out += '^';
      out += body;
      // A negated class must not let a wildcard cross a directory boundary either.
      if (negate && options.literal_separator) out += '/';
      out += ']';
      return j + 1;
    }
    first = false;
    if (c == '\\' && j + 1 < glob.size()) {
      append_literal(body, glob[j + 1]);
      j += 2;
    } else if (c == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
      // A POSIX class such as "[:alpha:]" is copied verbatim into the body.
      std::size_t close = glob.find(":]", j + 2);
      if (close == std::string_view::npos) {
        append_literal(body, c);
        ++j;
      } else {
        body.append(glob.substr(j, close + 2 - j));
        j = close + 2;
      }
    } else if (c == '-') {
      // A "-" is a range only between two members: "[a-z]" stays, while "[-a]" and "[a-]" escape
      // it.
      bool is_range = !body.empty() && j + 1 < glob.size() && glob[j + 1] != ']';
      body += is_range ? "-" : "\\-";
      ++j;
    } else {
      append_literal(body, c);
      ++j;
    }
  }
  return std::string_view::npos;
}

RE2::Options re2_options(const GlobOptions& options) {
  RE2::Options o;
  o.set_log_errors(false);
  // With dot_nl set, "." also matches a newline, so "*" and "?" cross line breaks in names.
  o.set_dot_nl(true);
  o.set_case_sensitive(true);
  // In Latin-1 mode each byte is one character, so "?" consumes exactly one byte.
  if (options.bytes) o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

std::string glob_error(std::string_view pattern, std::string_view problem) {
  return fmt::format("error parsing glob '{}': {}", pattern, problem);
}

}  // namespace

Result<std::string> glob_to_regex(std::string_view glob, const GlobOptions& options) {
  // Without literal_separator, "test_*.py" becomes "test_.*\.py".
  const char* one = options.literal_separator ? "[^/]" : ".";
  const char* run = options.literal_separator ? "[^/]*" : ".*";
  std::string out;
  int depth = 0;
  std::size_t i = 0;
  while (i < glob.size()) {
    char c = glob[i];
    switch (c) {
      case '*': {
        std::size_t j = i;
        while (j < glob.size() && glob[j] == '*') ++j;
        bool starts_component = i == 0 || glob[i - 1] == '/';
        bool ends_component = j == glob.size() || glob[j] == '/';
        if (j - i >= 2 && starts_component && ends_component) {
          if (j == glob.size()) {
            out += ".*";
            i = j;
          } else {
            // "**/" matches zero or more whole directories.
            out += "(?:.*/)?";
            // This also consumes the "/" that follows, because the optional group already ends in
            // one.
            i = j + 1;
          }
        } else {
          out += run;
          i = j;
        }
        continue;
      }
      case '?': out += one; break;
      case '[': {
        std::size_t next = translate_class(glob, i, options, out);
        if (next == std::string_view::npos) return fail(glob_error(glob, "unclosed character class; missing ']'"));
        i = next;
        continue;
      }
      case '{':
        if (!options.braces) {
          append_literal(out, c);
          break;
        }
        // Groups may nest, and depth tracks the open ones so that "}" and "," act only inside a
        // group.
        ++depth;
        out += "(?:";
        break;
      case '}':
        if (options.braces && depth > 0) {
          --depth;
          out += ')';
        } else {
          append_literal(out, c);
        }
        break;
      case ',':
        if (options.braces && depth > 0) out += '|';
        else append_literal(out, c);
        break;
      case '\\':
        if (i + 1 == glob.size()) return fail(glob_error(glob, "dangling '\\'"));
        append_literal(out, glob[i + 1]);
        i += 2;
        continue;
      default: append_literal(out, c);
    }
    ++i;
  }
  if (depth > 0) return fail(glob_error(glob, "unclosed alternate group; missing '}'"));
  return out;
}

Result<Glob> Glob::compile(std::string_view pattern, const GlobOptions& options) {
  auto regex = glob_to_regex(pattern, options);
  if (!regex) return fail(std::move(regex.error()));
  Glob glob;
  glob.pattern_ = std::string(pattern);
  glob.literal_separator_ = options.literal_separator;
  glob.simple_ = true;
  for (char c : pattern) {
    // Braces count as special only when enabled, because ignore files take them literally.
    if (c == '?' || c == '[' || c == '\\' || (options.braces && (c == '{' || c == '}' || c == ','))) {
      glob.simple_ = false;
      break;
    }
    if (c == '*') {
      if (glob.has_star_) {
        glob.simple_ = false;
        break;
      }
      glob.has_star_ = true;
    } else {
      (glob.has_star_ ? glob.suffix_ : glob.prefix_) += c;
    }
  }
  if (glob.simple_) return glob;
  auto re = std::make_shared<const RE2>(*regex, re2_options(options));
  if (!re->ok()) return fail(glob_error(pattern, re->error()));
  glob.re_ = std::move(re);
  return glob;
}

bool Glob::matches(std::string_view text) const {
  if (!simple_) return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
  // A simple pattern without a star must equal the text exactly.
  if (!has_star_) return text == prefix_;
  // The length check keeps the prefix and suffix from overlapping: "ab*ba" does not match "aba".
  if (text.size() < prefix_.size() + suffix_.size()) return false;
  if (text.substr(0, prefix_.size()) != prefix_ || text.substr(text.size() - suffix_.size()) != suffix_) return false;
  return !literal_separator_ ||
         text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size()).find('/') == std::string_view::npos;
}

Result<GlobSet> GlobSet::build(const std::vector<std::string>& patterns, const GlobOptions& options) {
  GlobSet set;
  // An empty set holds no Glob and no regex, so it matches nothing.
  if (patterns.empty()) return set;
  std::string combined;
  bool all_simple = true;
  for (const auto& pattern : patterns) {
    // Compiling each alone pins a bad pattern to its own error text.
    auto glob = Glob::compile(pattern, options);
    if (!glob) return fail(std::move(glob.error()));
    all_simple = all_simple && glob->is_simple();
    set.simple_.push_back(std::move(*glob));
    if (!combined.empty()) combined += '|';
    // This translation cannot fail, since compile has just translated the same pattern with the
    // same options.
    combined += "(?:" + *glob_to_regex(pattern, options) + ")";
  }
  if (all_simple) return set;
  // Once any pattern needs the regex engine, the whole set matches through the combined RE2 alone.
  set.simple_.clear();
  auto re = std::make_shared<const RE2>(combined, re2_options(options));
  if (!re->ok()) return fail(fmt::format("error building glob set: {}", re->error()));
  set.re_ = std::move(re);
  return set;
}

bool GlobSet::matches(std::string_view text) const {
  if (re_) return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
  for (const auto& glob : simple_)
    if (glob.matches(text)) return true;
  return false;
}

}  // namespace quorvel::collector
