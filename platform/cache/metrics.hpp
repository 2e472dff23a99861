// The metrics interface a cache reports through. The cache's user supplies a
// `MetricsRegistry`; the cache registers its families once, when it is built,
// and then updates the counters, gauges and histograms it got back from any
// thread. Implementations must be thread-safe and cheap: updates sit on the
// cache's hot paths (some under a shard lock, so they must not block long or
// call back into the cache).
//
// Families registered by `Cache` (labels in this order):
//   counter   "vorn_cache_requests_total"   name, result ("hit" | "miss")
//   counter   "vorn_cache_evictions_total"  name
//   gauge     "vorn_cache_usage_bytes"      name, tier ("memory")
//   gauge     "vorn_cache_capacity_bytes"   name, tier ("memory" | "disk")
//   histogram "vorn_cache_disk_read_seconds" name
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/debug/debug.hpp"

namespace vorn::platform::cache {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void increase(std::uint64_t v) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void increase(std::uint64_t v) = 0;
  virtual void decrease(std::uint64_t v) = 0;
  virtual void absolute(std::uint64_t v) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void observe(double v) = 0;
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  virtual void debug_fmt(debug::DebugWriter& w) const = 0;
  virtual std::shared_ptr<Counter> with_label_values(std::span<const std::string_view> values) = 0;
};

class GaugeVec {
 public:
  virtual ~GaugeVec() = default;
  virtual void debug_fmt(debug::DebugWriter& w) const = 0;
  virtual std::shared_ptr<Gauge> with_label_values(std::span<const std::string_view> values) = 0;
};

class HistogramVec {
 public:
  virtual ~HistogramVec() = default;
  virtual void debug_fmt(debug::DebugWriter& w) const = 0;
  virtual std::shared_ptr<Histogram> with_label_values(std::span<const std::string_view> values) = 0;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual void debug_fmt(debug::DebugWriter& w) const = 0;
  virtual std::shared_ptr<CounterVec> register_counter_vec(std::string_view name, std::string_view description,
                                                           std::span<const std::string_view> label_names) = 0;
  virtual std::shared_ptr<GaugeVec> register_gauge_vec(std::string_view name, std::string_view description,
                                                       std::span<const std::string_view> label_names) = 0;
  virtual std::shared_ptr<HistogramVec> register_histogram_vec(std::string_view name, std::string_view description,
                                                               std::span<const std::string_view> label_names) = 0;
  virtual std::shared_ptr<HistogramVec> register_histogram_vec_with_buckets(
      std::string_view name, std::string_view description, std::span<const std::string_view> label_names,
      std::span<const double> buckets) = 0;
};

}  // namespace vorn::platform::cache
