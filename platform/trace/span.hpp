// Spans: named scopes with a target, a level and ordered fields. A `Span` is
// a cheap shared handle (an empty handle is an absent span) to a `SpanRecord`
// that lives as long as its last handle; a record keeps its parent alive.
// Name, target, level, id and parent are fixed at opening; field values may be
// recorded later from any thread (each record has a small lock). The tag slot
// belongs to subscriber layers (written in `Layer::on_new_span`).
//
// Example:
//   Span span = Span::open("VornData::read_blob", "vorn_core::vorn_data", Level::Debug,
//                          {field("repo", repo), empty_field("size")});
//   SpanGuard guard(span);          // events below belong to `span`
//   span.record("size", Value(std::uint64_t{n}));
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "platform/trace/level.hpp"

namespace vorn::platform::trace {

class SpanRecord;

class Span {
 public:
  Span() noexcept = default;

  // Opens a span whose parent is the current span of the current task
  // context, and announces it to the subscriber's layers. Absent (an empty
  // handle) when no layer is interested in `level`.
  static Span open(std::string_view name, std::string_view target, Level level,
                   std::initializer_list<Field> fields = {});
  // `open` with the fields `make_fields()` returns (a std::vector<Field>),
  // made only when some layer takes the span: for fields costly to make on
  // a hot path, such as formatted ids.
  template <class MakeFields>
  static Span open_with(std::string_view name, std::string_view target, Level level, MakeFields&& make_fields) {
    if (!span_enabled(level)) return {};
    return open_taken(name, target, level, std::forward<MakeFields>(make_fields)());
  }

  explicit operator bool() const noexcept { return record_ != nullptr; }
  const SpanRecord* get() const noexcept { return record_.get(); }
  const SpanRecord* operator->() const noexcept { return record_.get(); }
  // REQUIRES: the span is present.
  const SpanRecord& operator*() const noexcept { return *record_; }

  // Sets the value of the declared field `name`; an undeclared name is
  // ignored, as is a call on an absent span.
  void record(std::string_view name, Value value) const;

  // Identity: two handles to the same record.
  bool operator==(const Span& other) const noexcept { return record_ == other.record_; }

 private:
  friend class SpanRecord;
  explicit Span(std::shared_ptr<SpanRecord> record) noexcept : record_(std::move(record)) {}
  // Opens a span some layer takes.
  static Span open_taken(std::string_view name, std::string_view target, Level level, std::vector<Field> fields);
  std::shared_ptr<SpanRecord> record_;
};

class SpanRecord {
 public:
  SpanRecord(std::uint64_t id, std::string_view name, std::string_view target, Level level,
             std::vector<Field> fields, Span parent);
  SpanRecord(const SpanRecord&) = delete;
  SpanRecord& operator=(const SpanRecord&) = delete;

  // Process-unique, never 0.
  std::uint64_t id() const { return id_; }
  std::string_view name() const { return name_; }
  std::string_view target() const { return target_; }
  Level level() const { return level_; }
  // The span that was current when this one opened (absent for a root).
  const Span& parent() const { return parent_; }

  // A snapshot of the fields in declaration order.
  std::vector<Field> fields() const;
  // The value of field `name`; None when no such field was declared.
  std::optional<Value> field_value(std::string_view name) const;

  // The layers' tag slot: one unsigned value per span, set by the layer
  // that tags (in on_new_span, before the span is shared) and read by any
  // thread afterwards.
  void set_tag(std::uint64_t tag) const;
  std::optional<std::uint64_t> tag() const;

 private:
  friend class Span;
  void record(std::string_view name, Value value);

  // Constant after construction.
  const std::uint64_t id_;
  const std::string name_;
  const std::string target_;
  const Level level_;
  const Span parent_;

  concurrent::Guarded<std::vector<Field>> fields_;

  mutable std::atomic<std::uint64_t> tag_{0};
  mutable std::atomic<bool> has_tag_{false};
};

}  // namespace vorn::platform::trace
