#include "vorn_core/vorn_ll/repo_gates.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace vorn::core::testing {
namespace {

// A switch of `gates`' repository `acme/web`, held for the result's life.
std::optional<RepoGates::RepoSwitch> begin_switch(RepoGates& gates) {
  std::shared_ptr<RepoGates::RepoGate> gate = gates.write_gate("acme", "web");
  std::optional<platform::rt::AsyncWriteGuard> held = gate->lock.try_write();
  if (!held) return std::nullopt;
  return std::optional<RepoGates::RepoSwitch>(std::in_place, std::move(gate), std::move(*held));
}

TEST(RepoGatesTest, ASwitchOverlapsOnlyTheReadsOfItsOwnLayer) {
  RepoGates mine;
  RepoGates other;
  const RepoGates::SwitchMark before = mine.switch_mark();
  const RepoGates::SwitchMark other_before = other.switch_mark();
  ASSERT_TRUE(before.quiet());
  std::optional<RepoGates::SwitchMark> during;
  {
    std::optional<RepoGates::RepoSwitch> switching = begin_switch(mine);
    ASSERT_TRUE(switching.has_value());
    EXPECT_TRUE(mine.write_gate("acme", "web")->switching.load());
    during = mine.switch_mark();
    EXPECT_FALSE(during->quiet());
    EXPECT_FALSE(mine.no_switch_since(before));
    // Another layer's reads are not done again for it.
    EXPECT_TRUE(other.switch_mark().quiet());
    EXPECT_TRUE(other.no_switch_since(other_before));
  }
  EXPECT_FALSE(mine.write_gate("acme", "web")->switching.load());
  // Ended: a read begun now saw one state; those begun before or during it
  // overlapped it.
  EXPECT_TRUE(mine.switch_mark().quiet());
  EXPECT_TRUE(mine.no_switch_since(mine.switch_mark()));
  EXPECT_FALSE(mine.no_switch_since(before));
  EXPECT_FALSE(mine.no_switch_since(*during));
}

TEST(RepoGatesTest, AMovedSwitchEndsOnce) {
  RepoGates gates;
  {
    std::optional<RepoGates::RepoSwitch> first = begin_switch(gates);
    ASSERT_TRUE(first.has_value());
    RepoGates::RepoSwitch moved(std::move(*first));
    first.reset();
    // The moved-from hold ended nothing: the switch is still under way.
    EXPECT_FALSE(gates.switch_mark().quiet());
    EXPECT_TRUE(gates.write_gate("acme", "web")->switching.load());
  }
  EXPECT_TRUE(gates.switch_mark().quiet());
}

}  // namespace
}  // namespace vorn::core::testing
