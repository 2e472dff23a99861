#include "platform/ignore/glob.hpp"

#include <array>
#include <string>
#include <utility>

namespace vorn::platform::ignore {

namespace {

using Bits = std::bitset<256>;

bool in_posix_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c < 0x7f;
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !upper && !lower && !digit;
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  known = false;
  return false;
}

// Parses the class that starts after the "[" at `p[i - 1]`; on success `i`
// is just past the closing "]". The grammar is the one gitignore uses: "!"
// or "^" negates, a "]" right at the start is a member, "a-z" is a range
// (a "-" first or last is a member), "\x" is x, "[:name:]" a named class,
// and a "[:" without its ":]" is a plain "[" member.
[[nodiscard]] Result<Bits, RuleError::Kind> parse_class(std::string_view p, std::size_t& i) {
  Bits members;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  int prev = -1;  // last single member, the possible start of a range
  bool first = true;
  while (true) {
    if (i >= p.size()) return Err(RuleError::Kind(RuleError::UnclosedClass{}));
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    if (c == '\\') {
      if (++i >= p.size()) return Err(RuleError::Kind(RuleError::UnclosedClass{}));
      c = static_cast<unsigned char>(p[i]);
      members.set(c);
      prev = c;
      ++i;
    } else if (c == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      ++i;
      unsigned char hi = static_cast<unsigned char>(p[i]);
      if (hi == '\\') {
        if (++i >= p.size()) return Err(RuleError::Kind(RuleError::UnclosedClass{}));
        hi = static_cast<unsigned char>(p[i]);
      }
      for (int b = prev; b <= hi; ++b) members.set(static_cast<std::size_t>(b));
      prev = -1;
      ++i;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t name_start = i + 2;
      const std::size_t close = p.find(']', name_start);
      if (close == std::string_view::npos) return Err(RuleError::Kind(RuleError::UnclosedClass{}));
      if (close == name_start || p[close - 1] != ':') {
        // No ":]": the "[" is an ordinary member.
        members.set('[');
        prev = '[';
        ++i;
        continue;
      }
      const std::string_view name = p.substr(name_start, close - 1 - name_start);
      bool known = false;
      in_posix_class(name, 'a', known);
      if (!known) return Err(RuleError::Kind(RuleError::UnknownClass{std::string(name)}));
      for (int b = 0; b < 256; ++b) {
        if (in_posix_class(name, static_cast<unsigned char>(b), known)) members.set(static_cast<std::size_t>(b));
      }
      prev = -1;
      i = close + 1;
    } else {
      members.set(c);
      prev = c;
      ++i;
    }
  }
  if (negated) members.flip();
  members.reset('/');
  return members;
}

// The classic wildcard walk with one backtrack point: `is_star(k)` for an
// item that takes any run, `single(k, t)` for an item that takes exactly one.
// One backtrack point suffices because a later star can absorb anything an
// earlier one would have.
template <class IsStar, class Single>
bool wild_walk(std::size_t m, std::size_t n, IsStar is_star, Single single) {
  std::size_t pi = 0, ti = 0;
  std::size_t star_pi = SIZE_MAX, star_ti = 0;
  while (ti < n) {
    if (pi < m && is_star(pi)) {
      star_pi = pi++;
      star_ti = ti;
    } else if (pi < m && single(pi, ti)) {
      ++pi;
      ++ti;
    } else if (star_pi != SIZE_MAX) {
      pi = star_pi + 1;
      ti = ++star_ti;
    } else {
      return false;
    }
  }
  while (pi < m && is_star(pi)) ++pi;
  return pi == m;
}

}  // namespace

Result<Glob, RuleError::Kind> Glob::compile(std::string_view p, bool pathname) {
  Glob g;
  Segment seg{Segment::Kind::Name, {}};
  bool only_stars = true;  // the segment so far is unescaped "*" and nothing else
  std::size_t stars = 0;
  auto close_segment = [&] {
    if (pathname && only_stars && stars >= 2) {
      seg.kind = Segment::Kind::AnySegments;
      seg.atoms.clear();
    }
    g.segments_.push_back(std::move(seg));
    seg = Segment{Segment::Kind::Name, {}};
    only_stars = true;
    stars = 0;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return Err(RuleError::Kind(RuleError::DanglingEscape{}));
      const char e = p[i + 1];
      i += 2;
      if (e == '/' && pathname) {
        close_segment();
      } else {
        seg.atoms.push_back({Atom::Kind::Literal, static_cast<std::uint8_t>(e)});
        only_stars = false;
      }
      continue;
    }
    if (c == '/' && pathname) {
      close_segment();
      ++i;
      continue;
    }
    if (c == '*') {
      ++stars;
      if (seg.atoms.empty() || seg.atoms.back().kind != Atom::Kind::Star) seg.atoms.push_back({Atom::Kind::Star});
      ++i;
      continue;
    }
    only_stars = false;
    if (c == '?') {
      seg.atoms.push_back({Atom::Kind::AnyByte});
      ++i;
    } else if (c == '[') {
      ++i;
      auto members = parse_class(p, i);
      if (!members) return Err(std::move(members).error());
      g.classes_.push_back(*members);
      seg.atoms.push_back({Atom::Kind::Class, 0, static_cast<std::uint16_t>(g.classes_.size() - 1)});
    } else {
      seg.atoms.push_back({Atom::Kind::Literal, static_cast<std::uint8_t>(c)});
      ++i;
    }
  }
  close_segment();
  // A "**" closing a pattern of several segments needs at least one name
  // below the directories before it: "a/**" matches inside a, not a itself.
  if (g.segments_.size() > 1 && g.segments_.back().kind == Segment::Kind::AnySegments) {
    g.segments_.back().kind = Segment::Kind::AnySegment;
    g.segments_.push_back(Segment{Segment::Kind::AnySegments, {}});
  }
  return g;
}

bool Glob::name_matches(const std::vector<Atom>& atoms, std::string_view name) const {
  return wild_walk(
      atoms.size(), name.size(), [&](std::size_t k) { return atoms[k].kind == Atom::Kind::Star; },
      [&](std::size_t k, std::size_t t) {
        const Atom& a = atoms[k];
        const auto b = static_cast<unsigned char>(name[t]);
        switch (a.kind) {
          case Atom::Kind::Literal: return a.byte == b;
          case Atom::Kind::AnyByte: return b != '/';
          case Atom::Kind::Class: return classes_[a.class_id].test(b);
          case Atom::Kind::Star: return false;
        }
        return false;
      });
}

bool Glob::matches_path(std::span<const std::string_view> segments) const {
  return wild_walk(
      segments_.size(), segments.size(),
      [&](std::size_t k) { return segments_[k].kind == Segment::Kind::AnySegments; },
      [&](std::size_t k, std::size_t t) {
        const Segment& s = segments_[k];
        return s.kind == Segment::Kind::AnySegment || name_matches(s.atoms, segments[t]);
      });
}

bool Glob::matches_name(std::string_view name) const {
  return segments_.size() == 1 && name_matches(segments_.front().atoms, name);
}

}  // namespace vorn::platform::ignore
