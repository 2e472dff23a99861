// The data layer's metrics registry for its caches: gauges are kept in one
// in-memory `CacheMetricsStore` shared by every registry made over it (the
// "trees" and "blobs" caches of one VornData); counters and histograms are
// discarded. Nothing is exported or logged; the store's debug text is the
// only reader of the kept values.
//
// Thread-safe: the store is a concurrent map; each gauge update is one
// relaxed atomic operation (unsigned, wrapping).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cache/metrics.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::core {

using platform::debug::DebugWriter;

struct GaugeKey {
  std::string name;
  std::vector<std::string> labels;  // label values, in the order given

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const GaugeKey&, const GaugeKey&) = default;
  friend auto operator<=>(const GaugeKey&, const GaugeKey&) = default;
};

struct GaugeKeyHash {
  std::size_t operator()(const GaugeKey& k) const;
};

using GaugeCell = std::shared_ptr<std::atomic<std::uint64_t>>;

class CacheMetricsStore {
 public:
  CacheMetricsStore() = default;
  CacheMetricsStore(const CacheMetricsStore&) = delete;
  CacheMetricsStore& operator=(const CacheMetricsStore&) = delete;

  // The value for `key`, inserted as 0 when absent.
  GaugeCell gauge(GaugeKey key);
  // `CacheMetricsStore { gauges: {GaugeKey { .. }: 5, ..} }`, keys sorted.
  void debug_fmt(DebugWriter& w) const;

 private:
  platform::concurrent::ShardedMap<GaugeKey, GaugeCell, GaugeKeyHash> gauges_;
};

class InMemoryGauge final : public platform::cache::Gauge {
 public:
  explicit InMemoryGauge(GaugeCell cell) : cell_(std::move(cell)) {}
  void increase(std::uint64_t v) override { cell_->fetch_add(v, std::memory_order_relaxed); }
  void decrease(std::uint64_t v) override { cell_->fetch_add(0 - v, std::memory_order_relaxed); }
  void absolute(std::uint64_t v) override { cell_->store(v, std::memory_order_relaxed); }
  std::uint64_t value() const { return cell_->load(std::memory_order_relaxed); }
  // `InMemoryGauge(5)`.
  void debug_fmt(DebugWriter& w) const { w.debug_tuple("InMemoryGauge").field(value()).finish(); }

 private:
  GaugeCell cell_;
};

class InMemoryGaugeVec final : public platform::cache::GaugeVec {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  void debug_fmt(DebugWriter& w) const override;
  // The gauge of (name, values); equal names and values share one value.
  std::shared_ptr<platform::cache::Gauge> with_label_values(std::span<const std::string_view> values) override;
  std::shared_ptr<InMemoryGauge> gauge(std::span<const std::string_view> values);

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

class InMemoryRegistry final : public platform::cache::MetricsRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}

  void debug_fmt(DebugWriter& w) const override;
  std::shared_ptr<platform::cache::CounterVec> register_counter_vec(
      std::string_view name, std::string_view description, std::span<const std::string_view> label_names) override;
  std::shared_ptr<platform::cache::GaugeVec> register_gauge_vec(
      std::string_view name, std::string_view description, std::span<const std::string_view> label_names) override;
  std::shared_ptr<platform::cache::HistogramVec> register_histogram_vec(
      std::string_view name, std::string_view description, std::span<const std::string_view> label_names) override;
  std::shared_ptr<platform::cache::HistogramVec> register_histogram_vec_with_buckets(
      std::string_view name, std::string_view description, std::span<const std::string_view> label_names,
      std::span<const double> buckets) override;

  const std::shared_ptr<CacheMetricsStore>& store() const { return store_; }

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

}  // namespace vorn::core
