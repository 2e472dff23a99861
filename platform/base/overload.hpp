// `Overload`: a visitor made of lambdas, for std::visit over the variants
// that the error types and records are built from.
//
//   std::visit(Overload{[](const A& a) { ... }, [](const B& b) { ... }}, v);
#pragma once

namespace vorn {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace vorn
