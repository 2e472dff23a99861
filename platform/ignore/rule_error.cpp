/*
 * Renders rule and build errors as readable text and as debug structures. `display` writes the
 * reason followed by the quoted rule line or root, and `debug_fmt` writes the stored fields,
 * delegating the kind to its own `debug_fmt`.
 */
#include "platform/ignore/rule_error.hpp"

#include "platform/base/overload.hpp"

namespace vorn::platform::ignore {

void RuleError::display(std::string& out, bool /*alternate*/) const {
  std::visit(Overload{
                 [&](const UnclosedClass&) { out += "unclosed character class in "; },
                 [&](const UnknownClass& v) {
                   out += "unknown character class ";
                   // The name is wrapped back in "[:" and ":]" so it reads as it did in the rule.
                   debug::append_quoted(out, "[:" + v.name + ":]");
                   out += " in ";
                 },
                 [&](const DanglingEscape&) { out += "dangling escape at the end of "; },
             },
             kind_);
  debug::append_quoted(out, rule_);
}

void RuleError::debug_fmt(DebugWriter& w) const {
  auto s = w.debug_struct("RuleError");
  s.field("rule", rule_);
  std::visit([&](const auto& k) { s.field("kind", k); }, kind_);
  s.finish();
}

void BuildError::display(std::string& out, bool /*alternate*/) const {
  // `std::get` finds its alternative here because `InvalidRoot` is the variant's only one.
  const auto& v = std::get<InvalidRoot>(variant());
  out += "matcher root must start and end with \"/\": ";
  debug::append_quoted(out, v.root);
}

void BuildError::debug_fmt(DebugWriter& w) const {
  const auto& v = std::get<InvalidRoot>(variant());
  w.debug_struct("InvalidRoot").field("root", v.root).finish();
}

}  // namespace vorn::platform::ignore
