/*
 * Implements the gauge-keeping metrics registry over a shared CacheMetricsStore, and hands out
 * no-op counter and histogram families. A gauge family binds its name to the store. Each
 * with_label_values call looks up or inserts a shared atomic cell under (name, label values), so
 * repeated calls, and registries over the same store, update one value. Debug output snapshots the
 * store's gauges sorted by key.
 */
#include "vorn_core/vorn_data/cache/in_memory_registry.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace vorn::core {
namespace {

namespace pc = platform::cache;

// Families whose members ignore every update.
struct NoopCounter final : pc::Counter {
  // Updates are dropped, and each with_label_values call below returns a new no-op object.
  void increase(std::uint64_t) override {}
};
struct NoopHistogram final : pc::Histogram {
  void observe(double) override {}
};
struct NoopCounterVec final : pc::CounterVec {
  void debug_fmt(DebugWriter& w) const override { w.write("Noop"); }
  std::shared_ptr<pc::Counter> with_label_values(std::span<const std::string_view>) override {
    return std::make_shared<NoopCounter>();
  }
};
struct NoopHistogramVec final : pc::HistogramVec {
  void debug_fmt(DebugWriter& w) const override { w.write("Noop"); }
  std::shared_ptr<pc::Histogram> with_label_values(std::span<const std::string_view>) override {
    return std::make_shared<NoopHistogram>();
  }
};

}  // namespace

void GaugeKey::debug_fmt(DebugWriter& w) const {
  w.debug_struct("GaugeKey").field("name", name).field("labels", labels).finish();
}

// Mixes the name hash with each label's hash in turn, so label order matters, as it does for
// GaugeKey equality.
std::size_t GaugeKeyHash::operator()(const GaugeKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.name);
  for (const auto& l : k.labels) h = h * 1099511628211ull ^ std::hash<std::string>{}(l);
  return h;
}

GaugeCell CacheMetricsStore::gauge(GaugeKey key) {
  auto entry = gauges_.entry(std::move(key));
  // The zero cell is created only when the key is absent, so callers with equal keys share one
  // cell.
  return entry.or_insert_with([] { return std::make_shared<std::atomic<std::uint64_t>>(0); });
}

void CacheMetricsStore::debug_fmt(DebugWriter& w) const {
  // Sorted so the text does not depend on hashing.
  struct Gauges {
    std::vector<std::pair<GaugeKey, std::uint64_t>> entries;
    void debug_fmt(DebugWriter& w) const { w.debug_map().entries(entries).finish(); }
  } gauges;
  // Each value is loaded on its own with relaxed order, so the snapshot is not consistent across
  // gauges.
  gauges_.for_each([&](const GaugeKey& k, const GaugeCell& v) {
    gauges.entries.emplace_back(k, v->load(std::memory_order_relaxed));
  });
  // Sorts by GaugeKey's defaulted ordering (name, then labels), so the output does not depend on
  // map iteration order.
  std::sort(gauges.entries.begin(), gauges.entries.end());
  w.debug_struct("CacheMetricsStore").field("gauges", gauges).finish();
}

void InMemoryGaugeVec::debug_fmt(DebugWriter& w) const {
  w.debug_struct("InMemoryGaugeVec").field("name", name_).field("store", *store_).finish();
}

std::shared_ptr<InMemoryGauge> InMemoryGaugeVec::gauge(std::span<const std::string_view> values) {
  GaugeKey key{name_, std::vector<std::string>(values.begin(), values.end())};
  // Each call wraps the shared cell in a new InMemoryGauge; two gauges for the same labels update
  // the same value.
  return std::make_shared<InMemoryGauge>(store_->gauge(std::move(key)));
}

std::shared_ptr<pc::Gauge> InMemoryGaugeVec::with_label_values(std::span<const std::string_view> values) {
  return gauge(values);
}

void InMemoryRegistry::debug_fmt(DebugWriter& w) const {
  w.debug_struct("InMemoryRegistry").field("store", *store_).finish();
}

// The name, description and label names are ignored; every counter update is discarded.
std::shared_ptr<pc::CounterVec> InMemoryRegistry::register_counter_vec(std::string_view, std::string_view,
                                                                       std::span<const std::string_view>) {
  return std::make_shared<NoopCounterVec>();
}

std::shared_ptr<pc::GaugeVec> InMemoryRegistry::register_gauge_vec(std::string_view name, std::string_view,
                                                                   std::span<const std::string_view>) {
  // Only the name is kept; label values are matched by position inside GaugeKey, and the label
  // names are not recorded.
  return std::make_shared<InMemoryGaugeVec>(std::string(name), store_);
}

std::shared_ptr<pc::HistogramVec> InMemoryRegistry::register_histogram_vec(std::string_view, std::string_view,
                                                                           std::span<const std::string_view>) {
  return std::make_shared<NoopHistogramVec>();
}

std::shared_ptr<pc::HistogramVec> InMemoryRegistry::register_histogram_vec_with_buckets(
    std::string_view, std::string_view, std::span<const std::string_view>, std::span<const double>) {
  return std::make_shared<NoopHistogramVec>();
}

}  // namespace vorn::core
