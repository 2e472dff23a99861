#include "platform/base/one_of.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/result.hpp"

namespace vorn {
namespace {

// An inner family whose alternatives have ==, and an outer one that wraps it
// and holds an alternative without ==.
struct InnerKinds {
  struct Missing {
    std::string name;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  using Variant = std::variant<Missing, Empty>;
};
class Inner : public OneOf<Inner, InnerKinds> {
 public:
  using OneOf::OneOf;
};

struct NoEq {
  std::shared_ptr<int> p;
};
struct OuterKinds {
  struct Refused {
    std::string why;
  };
  using Variant = std::variant<Refused, Inner, NoEq>;
};
class Outer : public OneOf<Outer, OuterKinds> {
 public:
  using OneOf::OneOf;
};

// Converts to an alternative, but is not one.
struct ToMissing {
  operator Inner::Missing() const { return {"x"}; }  // NOLINT: the point of the type
};

// Exactly the alternatives convert, from any value category.
static_assert(std::is_convertible_v<Inner::Missing, Inner>);
static_assert(std::is_convertible_v<const Inner::Missing&, Inner>);
static_assert(std::is_convertible_v<Inner::Empty&, Inner>);
static_assert(std::is_convertible_v<Inner, Outer>);
static_assert(std::is_convertible_v<Inner&, Outer>);
// Nothing else does: not an alternative's own alternatives, nor what merely
// converts to an alternative, nor its payload, nor wrappers of the type.
static_assert(!std::is_constructible_v<Outer, Inner::Missing>);
static_assert(!std::is_constructible_v<Inner, ToMissing>);
static_assert(!std::is_constructible_v<Inner, std::string>);
static_assert(!std::is_constructible_v<Outer, const char*>);
static_assert(!std::is_constructible_v<Inner, std::optional<Inner>>);
static_assert(!std::is_constructible_v<Outer, Result<int, Outer>&>);
static_assert(!std::is_constructible_v<Outer, std::optional<Result<void, Outer>>&>);
// The alternatives stay reachable through the derived type.
static_assert(std::is_same_v<Outer::Variant, std::variant<Outer::Refused, Inner, NoEq>>);
// == exactly when every alternative has it.
static_assert(std::equality_comparable<Inner>);
static_assert(!std::equality_comparable<Outer>);

TEST(OneOf, HoldsTheAlternativeItWasBuiltFrom) {
  const Inner missing = Inner::Missing{"a"};
  EXPECT_EQ(missing.variant().index(), 0u);
  EXPECT_TRUE(missing.holds<Inner::Missing>());
  EXPECT_FALSE(missing.holds<Inner::Empty>());
  ASSERT_NE(missing.get_if<Inner::Missing>(), nullptr);
  EXPECT_EQ(missing.get_if<Inner::Missing>()->name, "a");
  EXPECT_EQ(missing.get_if<Inner::Empty>(), nullptr);

  // A wrapped family is held unchanged, not rebuilt.
  const Outer outer = missing;
  const Inner* inner = outer.get_if<Inner>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(*inner, missing);
  EXPECT_EQ(outer.get_if<Outer::Refused>(), nullptr);
}

TEST(OneOf, EqualityComparesHeldAlternativeAndValue) {
  EXPECT_EQ(Inner(Inner::Missing{"a"}), Inner(Inner::Missing{"a"}));
  EXPECT_NE(Inner(Inner::Missing{"a"}), Inner(Inner::Missing{"b"}));
  EXPECT_NE(Inner(Inner::Missing{""}), Inner(Inner::Empty{}));
}

TEST(OneOf, VariantIsWritableThroughNonConstAccess) {
  Inner e = Inner::Empty{};
  e.variant() = Inner::Missing{"z"};
  ASSERT_TRUE(e.holds<Inner::Missing>());
  EXPECT_EQ(e.get_if<Inner::Missing>()->name, "z");
}

// Regression: a converting constructor that asked whether the variant could
// be built from its argument before ruling out the type itself recursed
// (or hijacked the copy) for non-const lvalues and for Results nested in
// optionals. These must copy and move as plain values.
TEST(OneOf, CopiesAndNestingInResultsAreOrdinaryCopies) {
  auto shared = std::make_shared<int>(7);
  Outer outer = NoEq{shared};
  Outer copy = outer;  // non-const lvalue
  ASSERT_NE(copy.get_if<NoEq>(), nullptr);
  EXPECT_EQ(copy.get_if<NoEq>()->p, shared);
  EXPECT_EQ(shared.use_count(), 3);

  std::optional<Result<void, Outer>> pending;
  pending.emplace(Err(copy));
  std::optional<Result<void, Outer>> seen = pending;  // copy of a non-const lvalue
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(seen->has_value());
  EXPECT_EQ(seen->error().get_if<NoEq>()->p, shared);

  std::expected<Outer, int> holder = std::move(copy);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->get_if<NoEq>()->p, shared);
  EXPECT_EQ(shared.use_count(), 5);  // outer, pending, seen, holder, shared
}

struct Aborted {
  friend bool operator==(const Aborted&, const Aborted&) = default;
};
class Fetch : public OneOf<Fetch, Alternatives<std::string, Aborted>> {
 public:
  using OneOf::OneOf;
};
static_assert(!std::is_constructible_v<Fetch, const char*>);

TEST(OneOf, AlternativesDeclaredElsewhere) {
  const Fetch f = std::string("gone");
  EXPECT_TRUE(f.holds<std::string>());
  EXPECT_EQ(f, Fetch(std::string("gone")));
  EXPECT_NE(f, Fetch(Aborted{}));
}

TEST(OneOf, ErrorsPropagateThroughResults) {
  auto inner_step = [](bool fail) -> Result<int, Inner> {
    if (fail) return Err(Inner::Empty{});
    return 1;
  };
  auto outer_step = [&](bool fail) -> Result<int, Outer> {
    VORN_TRY(int v, inner_step(fail));  // Inner -> Outer
    return v + 1;
  };
  const auto passed = outer_step(false);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 2);
  const auto failed = outer_step(true);
  ASSERT_FALSE(failed.has_value());
  const Inner* inner = failed.error().get_if<Inner>();
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->holds<Inner::Empty>());
}

}  // namespace
}  // namespace vorn
