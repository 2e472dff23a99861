// Line-based multi-way merge of conflict terms, rendered as one text.
//
// A conflict is a list of sides ("adds") and bases ("removes"), one more side
// than bases. Every term is aligned line by line with the first base; regions
// on which the terms agree (or that only one side changed, or that every
// changing side changed the same way) appear once, and each other region is
// spelled out between marker lines:
//
//   <<<<<<< conflict 1 of 2
//   +++++++ side #1
//   ...first side...
//   ------- base #1
//   ...first base...
//   +++++++ side #2
//   ...second side...
//   >>>>>>> conflict 1 of 2 ends
//
// Lines end at a line feed; bytes are never interpreted otherwise, so NUL
// bytes and invalid UTF-8 pass through. Pure functions, thread-safe.
#pragma once

#include "platform/base/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vorn::platform::merge {

enum class MergeError {
  // Not exactly one more side than bases (or no side at all).
  TermCount,
};

// Display text of the error kind.
std::string_view merge_error_text(MergeError e);

struct Merged {
  std::string text;
  // Number of regions written with markers; 0 means the merge is clean.
  std::size_t conflicts = 0;
};

// Merges the terms. REQUIRES nothing; a wrong number of terms gives
// MergeError::TermCount.
[[nodiscard]] Result<Merged, MergeError> merge(std::span<const std::string_view> adds,
                                               std::span<const std::string_view> removes);

// Length of the marker runs: max(L + 4, 7), L being the longest run of one
// marker-like byte ("<>=|%+-\\") that starts a line of any term and fills the
// line or is followed by whitespace (space, tab, LF, CR, FF).
std::size_t marker_length(std::span<const std::string_view> terms);

// Whether marker lines end in CR LF: true when every term holding a line feed
// has a carriage return right before its first one (and at least one does).
bool crlf_markers(std::span<const std::string_view> terms);

}  // namespace vorn::platform::merge
