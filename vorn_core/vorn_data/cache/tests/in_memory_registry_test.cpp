/*
 * Tests the metrics registry that keeps cache gauges in a shared CacheMetricsStore, keyed by
 * family name and label values. Gauges with the same key, from any registry or gauge vector on the
 * same store, read and write one value. Counters and histograms are no-ops, and debug_text gives
 * the printed forms.
 */
#include "vorn_core/vorn_data/cache/in_memory_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn::core {
namespace {

using platform::debug::debug_text;
using Labels = std::array<std::string_view, 2>;

TEST(InMemoryRegistry, SameFamilyAndLabelsShareOneValue) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry trees(store);
  InMemoryRegistry blobs(store);
  const Labels names{"name", "tier"};
  auto a = trees.register_gauge_vec("usage", "first", names)->with_label_values(Labels{"trees", "memory"});
  // The help text differs from the first registration but is not part of the key, so b is the same
  // gauge as a.
  auto b = blobs.register_gauge_vec("usage", "second", names)->with_label_values(Labels{"trees", "memory"});
  a->increase(5);
  b->increase(2);
  // A fresh gauge vector on the same store reaches the same entry, so it reads 5 + 2.
  auto again = std::make_shared<InMemoryGaugeVec>("usage", store)->gauge(Labels{"trees", "memory"});
  EXPECT_EQ(again->value(), 7u);
  EXPECT_EQ(debug_text(*again), "InMemoryGauge(7)");
}

TEST(InMemoryRegistry, EqualFamilyWithOtherLabelsIsAnotherEntry) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry reg(store);
  auto vec = reg.register_gauge_vec("usage", "", Labels{"name", "tier"});
  vec->with_label_values(Labels{"trees", "memory"})->absolute(10);
  vec->with_label_values(Labels{"blobs", "memory"})->absolute(20);
  // The text lists blobs before trees even though trees was set first, so entries are not printed
  // in insertion order.
  EXPECT_EQ(debug_text(*store),
            R"(CacheMetricsStore { gauges: {GaugeKey { name: "usage", labels: ["blobs", "memory"] }: 20, )"
            R"(GaugeKey { name: "usage", labels: ["trees", "memory"] }: 10} })");
}

TEST(InMemoryRegistry, CountersAndHistogramsLeaveTheStoreUnchanged) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry reg(store);
  const std::array<std::string_view, 1> names{"name"};
  const std::array<std::string_view, 1> values{"trees"};
  const std::array<double, 2> buckets{0.1, 1.0};
  auto counters = reg.register_counter_vec("requests", "", names);
  auto hist = reg.register_histogram_vec("reads", "", names);
  auto hist_b = reg.register_histogram_vec_with_buckets("reads_b", "", names, buckets);
  counters->with_label_values(values)->increase(3);
  hist->with_label_values(values)->observe(0.5);
  hist_b->with_label_values(values)->observe(0.5);
  EXPECT_EQ(debug_text(*store), "CacheMetricsStore { gauges: {} }");
  EXPECT_EQ(debug_text(*counters), "Noop");
  EXPECT_EQ(debug_text(*hist), "Noop");
  EXPECT_EQ(debug_text(*hist_b), "Noop");
}

TEST(InMemoryRegistry, DecreaseBelowZeroWrapsAndPrintsUnsigned) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryGaugeVec vec("usage", store);
  auto g = vec.gauge(Labels{"x", "y"});
  g->increase(1);
  // The value is an unsigned 64-bit number, so 1 - 3 wraps to 2^64 - 2 instead of stopping at
  // zero.
  g->decrease(3);
  EXPECT_EQ(g->value(), UINT64_MAX - 1);
  EXPECT_EQ(debug_text(*g), "InMemoryGauge(18446744073709551614)");
}

TEST(InMemoryRegistry, DebugForms) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry reg(store);
  auto vec = reg.register_gauge_vec("cap", "", std::array<std::string_view, 1>{"name"});
  vec->with_label_values(std::array<std::string_view, 1>{"blobs"})->absolute(4);
  const std::string store_text = R"(CacheMetricsStore { gauges: {GaugeKey { name: "cap", labels: ["blobs"] }: 4} })";
  // A registry prints as its store, and a gauge vector prints as its family name and its store.
  EXPECT_EQ(debug_text(reg), "InMemoryRegistry { store: " + store_text + " }");
  EXPECT_EQ(debug_text(*vec), R"(InMemoryGaugeVec { name: "cap", store: )" + store_text + " }");
  EXPECT_EQ(debug_text(GaugeKey{"a", {"b", "c"}}), R"(GaugeKey { name: "a", labels: ["b", "c"] })");
}

}  // namespace
}  // namespace vorn::core
