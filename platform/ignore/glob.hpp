// One compiled gitignore pattern: wildcards ("*", "?"), character classes
// ("[a-z]", "[!0-9]", "[[:alpha:]]"), backslash escapes and "**" path runs.
// Matching is byte-wise and case-sensitive; "*", "?" and classes never match
// "/". A `Glob` is immutable after compilation, cheap to share, and safe to
// use from any thread.
//
// Example:
//   VORN_TRY(Glob g, Glob::compile("src/**/*.o", /*pathname=*/true));
//   std::string_view segs[] = {"src", "a", "b.o"};
//   g.matches_path(segs);   // true
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/ignore/rule_error.hpp"

namespace vorn::platform::ignore {

class Glob {
 public:
  // Compiles `pattern`, which no longer carries a rule's "!", trailing "/"
  // or leading "/". With `pathname` the pattern is matched against a whole
  // path split at "/" (and a "**" between slashes spans directories);
  // without it, against one name. Errors: UnclosedClass, UnknownClass,
  // DanglingEscape.
  [[nodiscard]] static Result<Glob, RuleError::Kind> compile(std::string_view pattern, bool pathname);

  // REQUIRES: compiled with pathname. `segments` are the path's components.
  bool matches_path(std::span<const std::string_view> segments) const;
  // REQUIRES: compiled without pathname. `name` holds no "/".
  bool matches_name(std::string_view name) const;

 private:
  struct Atom {
    enum class Kind : std::uint8_t { Literal, AnyByte, Star, Class };
    Kind kind;
    std::uint8_t byte = 0;        // Literal
    std::uint16_t class_id = 0;   // Class: index into classes_
  };
  struct Segment {
    enum class Kind : std::uint8_t { Name, AnySegment, AnySegments };
    Kind kind;
    std::vector<Atom> atoms;  // Name
  };

  bool name_matches(const std::vector<Atom>& atoms, std::string_view name) const;

  std::vector<Segment> segments_;
  std::vector<std::bitset<256>> classes_;
};

}  // namespace vorn::platform::ignore
