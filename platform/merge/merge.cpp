/*
 * Merges a list of sides and bases line by line. Each term is split into lines that keep their
 * line feed, and equal lines get one shared id. Every term is then aligned with the first base
 * through detail::align. Reference lines matched in every term are stable and are copied once.
 * Between them, resolve lets bases cancel equal sides and emits either the surviving text or a
 * conflict Piece. The pieces are then rendered, with conflicts between marker lines whose length
 * and line ending are computed from all terms.
 */
#include "platform/merge/merge.hpp"

#include "platform/merge/diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vorn::platform::merge {
namespace {

// One term split into lines; each line keeps its line feed.
struct Lines {
  std::vector<std::string_view> text;
  std::vector<std::uint32_t> ids;  // equal lines share an id across all terms
};

// Cuts after each '\n', so "a\nb" gives "a\n" and "b"; empty input gives no lines and no line is
// ever empty. The views point into s.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// A half-open line range of one term.
struct Chunk {
  std::size_t begin = 0, end = 0;
};

// One piece of the output: resolved text, or a conflict between the
// surviving terms of a region (sides and bases by their original numbers).
struct Piece {
  // Used for resolved text only; a conflict piece keeps its texts in side_text and base_text,
  // parallel to sides and bases.
  std::string text;
  bool conflict = false;
  std::vector<std::size_t> sides, bases;
  std::vector<std::string> side_text, base_text;
};

// The four-iterator std::equal also compares lengths, so chunks of different sizes are never
// equal.
bool same_chunk(const Lines& x, Chunk cx, const Lines& y, Chunk cy) {
  return std::equal(x.ids.begin() + static_cast<std::ptrdiff_t>(cx.begin),
                    x.ids.begin() + static_cast<std::ptrdiff_t>(cx.end),
                    y.ids.begin() + static_cast<std::ptrdiff_t>(cy.begin),
                    y.ids.begin() + static_cast<std::ptrdiff_t>(cy.end));
}

std::string chunk_text(const Lines& t, Chunk c) {
  std::string out;
  for (std::size_t i = c.begin; i < c.end; ++i) out += t.text[i];
  return out;
}

}  // namespace

std::string_view merge_error_text(MergeError e) {
  switch (e) {
    case MergeError::TermCount:
      return "a conflict needs one more side than bases";
  }
  return "unknown merge error";
}

std::size_t marker_length(std::span<const std::string_view> terms) {
  static constexpr std::string_view kMarkerBytes = "<>=|%+-\\";
  static constexpr std::string_view kAfterRun = " \t\n\r\f";
  std::size_t longest = 0;
  for (std::string_view term : terms) {
    for (std::string_view line : split_lines(term)) {
      // split_lines never yields an empty line, so line[0] is in range.
      if (kMarkerBytes.find(line[0]) == std::string_view::npos) continue;
      std::size_t run = 1;
      while (run < line.size() && line[run] == line[0]) ++run;
      // "=======\n" gives a run of 7 followed by LF, so longest becomes 7 and markers are 11 long;
      // "==x" counts nothing.
      if (run == line.size() || kAfterRun.find(line[run]) != std::string_view::npos) longest = std::max(longest, run);
    }
  }
  // Saturates instead of wrapping when 4 is added near the maximum.
  const std::size_t plus4 = longest > std::numeric_limits<std::size_t>::max() - 4
                                ? std::numeric_limits<std::size_t>::max()
                                : longest + 4;
  // With no marker-like line, longest is 0 and markers are 7 long.
  return std::max<std::size_t>(plus4, 7);
}

// Looks only at the first line feed of each term. Terms without one are skipped, and a single term
// whose first line feed starts it or lacks a CR before it makes the answer false.
bool crlf_markers(std::span<const std::string_view> terms) {
  bool any = false;
  for (std::string_view term : terms) {
    const std::size_t nl = term.find('\n');
    if (nl == std::string_view::npos) continue;
    if (nl == 0 || term[nl - 1] != '\r') return false;
    any = true;
  }
  return any;
}

Result<Merged, MergeError> merge(std::span<const std::string_view> adds, std::span<const std::string_view> removes) {
  if (adds.empty() || adds.size() != removes.size() + 1) return Err(MergeError::TermCount);
  // With no base there is one side, which is the result, clean.
  if (removes.empty()) return Merged{std::string(adds[0]), 0};

  // Terms in one list: the sides, then the bases. The first base is the
  // reference every other term is aligned with.
  const std::size_t n_adds = adds.size(), n_terms = adds.size() + removes.size();
  // Index of the first base in all, since the sides come first.
  const std::size_t ref = n_adds;
  std::vector<std::string_view> all(adds.begin(), adds.end());
  all.insert(all.end(), removes.begin(), removes.end());
  std::vector<Lines> terms(n_terms);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (std::size_t t = 0; t < n_terms; ++t) {
    terms[t].text = split_lines(all[t]);
    for (std::string_view line : terms[t].text) {
      // try_emplace gives a new line the current map size as its id, so ids run 0, 1, 2 in order
      // of first sight and equal bytes in any term share one id.
      terms[t].ids.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    }
  }
  std::vector<std::vector<std::int64_t>> match(n_terms);
  for (std::size_t t = 0; t < n_terms; ++t) {
    // match[ref] stays empty; stable and position never read it.
    if (t != ref) match[t] = detail::align(terms[ref].ids, terms[t].ids);
  }
  const std::size_t n_ref = terms[ref].text.size();
  // A reference line is stable only when every other term has a line matched with it.
  auto stable = [&](std::size_t i) {
    for (std::size_t t = 0; t < n_terms; ++t) {
      if (t != ref && match[t][i] < 0) return false;
    }
    return true;
  };
  // Where term t stands at reference line i (the line it is matched with).
  auto position = [&](std::size_t t, std::size_t i) -> std::size_t {
    if (t == ref) return i;
    // i == n_ref stands for the end of the reference and maps each term to its own end, so the
    // last region runs to the end of every term.
    return i == n_ref ? terms[t].text.size() : static_cast<std::size_t>(match[t][i]);
  };

  std::vector<Piece> pieces;
  auto emit_text = [&](std::string_view s) {
    // Opens a new text piece at the start or after a conflict; otherwise consecutive text joins
    // one piece.
    if (pieces.empty() || pieces.back().conflict) pieces.emplace_back();
    pieces.back().text += s;
  };
  // Resolves the region between stable lines: a base equal to a side cancels
  // it; what is left resolves when one side remains or all remaining sides
  // agree, and is a conflict otherwise.
  auto resolve = [&](const std::vector<Chunk>& c) {
    // Each base cancels at most one still-alive side, the first equal one, and each cancel drops
    // one side and one base. With one more side than bases, at least one side survives, so
    // sides[0] is valid, and sides always outnumber bases by one.
    std::vector<bool> side_alive(n_adds, true), base_alive(removes.size(), true);
    for (std::size_t r = 0; r < removes.size(); ++r) {
      for (std::size_t a = 0; a < n_adds; ++a) {
        if (side_alive[a] && same_chunk(terms[n_adds + r], c[n_adds + r], terms[a], c[a])) {
          side_alive[a] = false;
          base_alive[r] = false;
          break;
        }
      }
    }
    std::vector<std::size_t> sides, bases;
    for (std::size_t a = 0; a < n_adds; ++a) {
      if (side_alive[a]) sides.push_back(a);
    }
    for (std::size_t r = 0; r < removes.size(); ++r) {
      if (base_alive[r]) bases.push_back(r);
    }
    // With sides X, Y and a base equal to X, X and the base cancel, Y alone agrees with itself,
    // and Y's text is emitted.
    const bool agree = std::all_of(sides.begin(), sides.end(), [&](std::size_t a) {
      return same_chunk(terms[a], c[a], terms[sides[0]], c[sides[0]]);
    });
    if (agree) {
      emit_text(chunk_text(terms[sides[0]], c[sides[0]]));
      return;
    }
    Piece p;
    p.conflict = true;
    for (std::size_t a : sides) p.side_text.push_back(chunk_text(terms[a], c[a]));
    for (std::size_t r : bases) p.base_text.push_back(chunk_text(terms[n_adds + r], c[n_adds + r]));
    p.sides = std::move(sides);
    p.bases = std::move(bases);
    pieces.push_back(std::move(p));
  };

  // Per term, the first line not yet consumed by an earlier region or stable line.
  std::vector<std::size_t> pos(n_terms, 0);
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < n_ref && !stable(j)) ++j;
    std::vector<Chunk> region(n_terms);
    bool any = false;
    for (std::size_t t = 0; t < n_terms; ++t) {
      region[t] = {pos[t], position(t, j)};
      any = any || region[t].end > region[t].begin;
    }
    // A region empty in every term adds nothing, so no empty pieces appear.
    if (any) resolve(region);
    if (j == n_ref) break;
    // A stable line has the same bytes in every term, so the reference copy stands for all of
    // them.
    emit_text(terms[ref].text[j]);
    // Moves every term past the line it has matched with j.
    for (std::size_t t = 0; t < n_terms; ++t) pos[t] = position(t, j) + 1;
    i = j + 1;
  }

  const std::size_t len = marker_length(all);
  const std::string eol = crlf_markers(all) ? "\r\n" : "\n";
  // Counted first so that each label can read "conflict k of total".
  const std::size_t total = static_cast<std::size_t>(std::count_if(
      pieces.begin(), pieces.end(), [](const Piece& p) { return p.conflict; }));
  auto marker = [&](char c, std::string_view label) { return std::string(len, c) + " " + std::string(label) + eol; };
  // Text lacking a final line feed gets one so that the next marker starts its own line; empty
  // text stays empty.
  auto body = [&](const std::string& s) { return s.empty() || s.back() == '\n' ? s : s + eol; };
  Merged out;
  for (const Piece& p : pieces) {
    if (!p.conflict) {
      out.text += p.text;
      continue;
    }
    ++out.conflicts;
    const std::string region = fmt::format("conflict {} of {}", out.conflicts, total);
    out.text += marker('<', region);
    // Writes side 1, then each surviving base followed by the next side; labels use the original
    // term numbers plus one.
    out.text += marker('+', fmt::format("side #{}", p.sides[0] + 1));
    out.text += body(p.side_text[0]);
    for (std::size_t k = 0; k < p.bases.size(); ++k) {
      out.text += marker('-', fmt::format("base #{}", p.bases[k] + 1));
      out.text += body(p.base_text[k]);
      out.text += marker('+', fmt::format("side #{}", p.sides[k + 1] + 1));
      out.text += body(p.side_text[k + 1]);
    }
    out.text += marker('>', region + " ends");
  }
  return out;
}

}  // namespace vorn::platform::merge
