/*
 * Opens span records and manages their fields and tag slot. Opening checks span_enabled first,
 * then builds the record with a fresh id and the current span as parent, announces it to the
 * layers, and only then hands out the handle.
 */
#include "platform/trace/span.hpp"

#include <algorithm>

#include "platform/trace/context.hpp"
#include "platform/trace/dispatch.hpp"
#include "platform/trace/event.hpp"

namespace vorn::platform::trace {

namespace {
// Starts at 1, so no span gets id 0.
std::atomic<std::uint64_t> g_next_span_id{1};
}

Span Span::open(std::string_view name, std::string_view target, Level level, std::initializer_list<Field> fields) {
  if (!span_enabled(level)) return {};
  return open_taken(name, target, level, std::vector<Field>(fields));
}

Span Span::open_taken(std::string_view name, std::string_view target, Level level, std::vector<Field> fields) {
  auto record = std::make_shared<SpanRecord>(g_next_span_id.fetch_add(1, std::memory_order_relaxed), name, target,
                                             level, std::move(fields), current_span());
  // Layers see the record before any handle leaves this call, which is when on_new_span may set
  // the tag.
  detail::dispatch_new_span(*record);
  return Span(std::move(record));
}

void Span::record(std::string_view name, Value value) const {
  if (record_) record_->record(name, std::move(value));
}

SpanRecord::SpanRecord(std::uint64_t id, std::string_view name, std::string_view target, Level level,
                       std::vector<Field> fields, Span parent)
    : id_(id), name_(name), target_(target), level_(level), parent_(std::move(parent)), fields_(std::move(fields)) {}

std::vector<Field> SpanRecord::fields() const {
  return fields_.with([](const std::vector<Field>& fields) { return fields; });
}

std::optional<Value> SpanRecord::field_value(std::string_view name) const {
  return fields_.with([&](const std::vector<Field>& fields) -> std::optional<Value> {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    if (it == fields.end()) return std::nullopt;
    return it->value;
  });
}

// Only a declared field changes, the first with that name; an unknown name is ignored.
void SpanRecord::record(std::string_view name, Value value) {
  auto fields = fields_.lock();
  auto it = std::find_if(fields->begin(), fields->end(), [&](const Field& f) { return f.name == name; });
  if (it != fields->end()) it->value = std::move(value);
}

void SpanRecord::set_tag(std::uint64_t tag) const {
  tag_.store(tag, std::memory_order_relaxed);
  // The release store of the flag pairs with the acquire load in tag(), so a reader that sees the
  // flag also sees the value.
  has_tag_.store(true, std::memory_order_release);
}

std::optional<std::uint64_t> SpanRecord::tag() const {
  if (!has_tag_.load(std::memory_order_acquire)) return std::nullopt;
  return tag_.load(std::memory_order_relaxed);
}

}  // namespace vorn::platform::trace
