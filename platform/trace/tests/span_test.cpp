/*
 * Exercises spans, their guards and task contexts against the capture layer that the CaptureTest
 * fixture installs, whose `capture_` records every event and every span announcement. A span takes
 * its parent from the innermost guard of the current context when it opens. A guard pushes its
 * span onto that context's stack and pops it when destroyed. An event copies the current innermost
 * span, and the expected chains in these tests list span names outermost first. Contexts can be
 * switched with ScopedContext, created with an optional root, or forked. The tests also cover
 * field order, late recording, out-of-order guard release, tagging layers, a refused second
 * subscriber install and the one-line event format.
 */
#include "platform/trace/span.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "capture_fixture.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/subscriber.hpp"

namespace vorn::platform::trace {
namespace {

// Every test writes under this target, and `events_for(kT)` filters by it, so events from other
// targets do not change the counts.
constexpr std::string_view kT = "test::span";

class SpanTest : public CaptureTest {
 protected:
  // Each test starts on a thread context of its own, so spans left by a
  // failing test do not leak into the next.
  void SetUp() override {
    CaptureTest::SetUp();
    // new_context() without a root starts with an empty stack, as NewContextWithoutRootIsEmpty
    // checks.
    scope_.emplace(new_context());
  }
  // Resetting the ScopedContext restores the context that was current before SetUp.
  void TearDown() override { scope_.reset(); }
  std::optional<ScopedContext> scope_;
};

TEST_F(SpanTest, EventOutsideEverySpanHasNoSpan) {
  event(Level::Info, kT, "alone");
  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].span);
  EXPECT_TRUE(evs[0].spans.empty());
  EXPECT_EQ(evs[0].message, "alone");
  EXPECT_EQ(evs[0].level, Level::Info);
}

TEST_F(SpanTest, EventOnAForeignThreadDoesNotSeeThisThreadsSpans) {
  Span span = Span::open("outer", kT, Level::Info);
  SpanGuard guard(span);
  // The thread runs with its own context, which holds none of the spans guarded here, so its event
  // has no span.
  std::thread([] { event(Level::Info, kT, "elsewhere"); }).join();
  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].span);
}

TEST_F(SpanTest, NestedGuardsBuildTheChainAndUnwindIt) {
  Span outer = Span::open("outer", kT, Level::Info);
  {
    SpanGuard g1(outer);
    Span inner = Span::open("inner", kT, Level::Debug);
    // `inner` opens while `g1` holds `outer` innermost, so `outer` becomes its parent even though
    // `inner` is not guarded yet.
    EXPECT_EQ(inner->parent(), outer);
    {
      SpanGuard g2(inner);
      event(Level::Debug, kT, "deep");
    }
    event(Level::Debug, kT, "middle");
  }
  event(Level::Debug, kT, "top");
  // Events are indexed in emission order: 0 "deep" under both guards, 1 "middle" after g2 ended, 2
  // "top" after g1 ended.
  EXPECT_EQ(chain_of(kT, 0), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(chain_of(kT, 1), (std::vector<std::string>{"outer"}));
  EXPECT_EQ(chain_of(kT, 2), (std::vector<std::string>{}));
  // The parent is fixed at opening, and `outer` opened on an empty stack.
  EXPECT_FALSE(outer->parent());
}

TEST_F(SpanTest, FieldsKeepDeclarationOrder) {
  // The field names are deliberately out of alphabetical order, and the values are of mixed types,
  // so any sorting or regrouping would show.
  Span span = Span::open("ordered", kT, Level::Info, {field("zeta", 1), field("alpha", 2u), field("mid", "m")});
  event(Level::Info, kT, "e", {field("z", 1), field("a", true), field("m", 0.5), field("b", "x")});

  std::vector<std::string_view> span_names;
  for (const Field& f : span->fields()) span_names.push_back(f.name);
  EXPECT_EQ(span_names, (std::vector<std::string_view>{"zeta", "alpha", "mid"}));

  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 1u);
  std::vector<Field> want = {field("z", 1), field("a", true), field("m", 0.5), field("b", "x")};
  EXPECT_EQ(evs[0].fields, want);

  auto spans = capture_->new_spans();
  ASSERT_EQ(spans.size(), 1u);
  // The announcement carries the same fields, in the same order, as the live span.
  EXPECT_EQ(spans[0].fields, span->fields());
}

TEST_F(SpanTest, EmptyFieldRecordedLaterKeepsItsPlace) {
  // empty_field declares "size" without a value, keeping its slot between "repo" and "n".
  Span span = Span::open("load", kT, Level::Info, {field("repo", "r"), empty_field("size"), field("n", 1)});
  SpanGuard guard(span);
  event(Level::Info, kT, "before");
  // The value fills the declared slot in place, at index 1.
  span.record("size", Value(std::uint64_t{42}));
  span.record("undeclared", Value(true));  // ignored: only declared fields take values
  event(Level::Info, kT, "after");

  // Layers saw the span at opening, with the field still empty.
  auto spans = capture_->new_spans();
  ASSERT_EQ(spans.size(), 1u);
  // The announcement is a snapshot taken at opening, so it still shows the field as empty.
  EXPECT_EQ(spans[0].fields[1], empty_field("size"));

  std::vector<Field> want = {field("repo", "r"), field("size", 42u), field("n", 1)};
  EXPECT_EQ(span->fields(), want);
  EXPECT_EQ(span->field_value("size"), Value(std::uint64_t{42}));
  EXPECT_EQ(span->field_value("undeclared"), std::nullopt);

  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 2u);
  // The event came before record(), but formatting reads the live span, so the line shows size=42.
  EXPECT_EQ(format_event_line({Level::Info, kT, "before", evs[0].fields, evs[0].span}),
            "INFO test::span: load{repo=\"r\" size=42 n=1}: before");
}

TEST_F(SpanTest, RecordOnAbsentSpanIsHarmless) {
  // A default-constructed Span is absent: record() does nothing, the guard pushes nothing, and the
  // event has no span.
  Span absent;
  absent.record("x", Value(1.0));
  SpanGuard guard(absent);
  event(Level::Info, kT, "e");
  EXPECT_FALSE(capture_->events_for(kT).at(0).span);
}

TEST_F(SpanTest, SpanIdsAreUniqueAndAnnouncedWithTheirParent) {
  Span a = Span::open("a", kT, Level::Info);
  SpanGuard ga(a);
  Span b = Span::open("b", kT, Level::Warn, {field("k", 7)});
  // Id 0 means "no span", which is why a root's announcement has parent_id 0.
  EXPECT_NE(a->id(), 0u);
  EXPECT_NE(a->id(), b->id());
  auto spans = capture_->new_spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].id, a->id());
  EXPECT_EQ(spans[0].parent_id, 0u);
  EXPECT_EQ(spans[1].id, b->id());
  EXPECT_EQ(spans[1].parent_id, a->id());
  EXPECT_EQ(spans[1].name, "b");
  EXPECT_EQ(spans[1].target, kT);
  EXPECT_EQ(spans[1].level, Level::Warn);
}

TEST_F(SpanTest, GuardReleasedOutOfOrderCountsAFaultAndLeavesTheStackSane) {
  // The fault counter is process-wide and cumulative, so the test compares against a snapshot
  // rather than against zero.
  auto faults = span_guard_faults();
  ContextRef ctx = current_context();
  Span a = Span::open("a", kT, Level::Info);
  Span b = Span::open("b", kT, Level::Info);
  auto ga = std::make_unique<SpanGuard>(a);
  auto gb = std::make_unique<SpanGuard>(b);
  // Releasing `a` while `b` is innermost counts one fault, removes `a`, and leaves `[b]`; the
  // later normal release of `b` adds no fault.
  ga.reset();  // `a` is not innermost
  EXPECT_EQ(span_guard_faults(), faults + 1);
  EXPECT_EQ(ctx->stack(), std::vector<Span>{b});
  gb.reset();
  EXPECT_EQ(span_guard_faults(), faults + 1);
  EXPECT_TRUE(ctx->stack().empty());
}

TEST_F(SpanTest, GuardDestroyedOnAnotherThreadPopsFromItsOwnContext) {
  auto faults = span_guard_faults();
  ContextRef ctx = current_context();
  Span a = Span::open("a", kT, Level::Info);
  auto guard = std::make_unique<SpanGuard>(a);
  // `guard` was pushed on `ctx`, so destroying it here pops `a` from `ctx`, not from this thread's
  // context where `other` is innermost, and no fault is counted.
  std::thread([&] {
    Span other = Span::open("other", kT, Level::Info);
    SpanGuard g(other);
    guard.reset();
    event(Level::Info, kT, "foreign");
  }).join();
  EXPECT_TRUE(ctx->stack().empty());
  EXPECT_EQ(span_guard_faults(), faults);
  // The foreign thread's event sees only `other`, because `a` was never on that thread's stack.
  EXPECT_EQ(chain_of(kT), std::vector<std::string>{"other"});
}

TEST_F(SpanTest, ScopedContextSwitchesAndRestores) {
  Span root = Span::open("root", kT, Level::Info);
  Span mine = Span::open("mine", kT, Level::Info);
  SpanGuard guard(mine);
  {
    // The task context starts with just `root`; the guard of `mine` belongs to the outer context
    // and is not seen.
    ScopedContext task(new_context(root));
    event(Level::Info, kT, "in task");
    {
      // An empty ContextRef selects the thread's fallback context, whose stack is empty here.
      ScopedContext nested(ContextRef{});  // the thread's fallback context
      event(Level::Info, kT, "fallback");
    }
    event(Level::Info, kT, "back in task");
  }
  // Each ScopedContext restores its predecessor on exit: event 2 sees `root` again and event 3
  // sees `mine`.
  event(Level::Info, kT, "restored");
  EXPECT_EQ(chain_of(kT, 0), std::vector<std::string>{"root"});
  EXPECT_EQ(chain_of(kT, 1), std::vector<std::string>{});
  EXPECT_EQ(chain_of(kT, 2), std::vector<std::string>{"root"});
  EXPECT_EQ(chain_of(kT, 3), std::vector<std::string>{"mine"});
}

TEST_F(SpanTest, ForkedContextCopiesTheStackAndThenStaysApart) {
  Span a = Span::open("a", kT, Level::Info);
  SpanGuard ga(a);
  // The fork copies the stack as it is now, `[a]`; later pushes on either side do not reach the
  // other.
  ContextRef fork = fork_context();
  EXPECT_NE(fork, current_context());
  Span b = Span::open("b", kT, Level::Info);
  SpanGuard gb(b);  // after the fork: not in it
  {
    ScopedContext branch(fork);
    Span c = Span::open("c", kT, Level::Info);
    SpanGuard gc(c);
    event(Level::Info, kT, "branch");
  }
  event(Level::Info, kT, "parent");
  EXPECT_EQ(chain_of(kT, 0), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(chain_of(kT, 1), (std::vector<std::string>{"a", "b"}));
  // `c` has been popped and `b` was never in the fork, so only `a` remains.
  EXPECT_EQ(fork->stack(), std::vector<Span>{a});
}

TEST_F(SpanTest, NewContextWithoutRootIsEmpty) {
  EXPECT_TRUE(new_context()->stack().empty());
  Span r = Span::open("r", kT, Level::Info);
  EXPECT_EQ(new_context(r)->stack(), std::vector<Span>{r});
}

TEST_F(SpanTest, ContextRefCountsItsHolders) {
  ContextRef a = new_context();
  TaskContext* raw = a.get();
  ContextRef b = a;
  ContextRef c = std::move(b);
  // A moved-from ContextRef is null.
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), raw);
  a = ContextRef{};
  // Self-assignment must not drop the last reference, which `c` now holds alone.
  c = c;  // self-assignment keeps it alive
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(c->stack().empty());
  static_assert(std::is_nothrow_copy_constructible_v<ContextRef>);
  static_assert(std::is_nothrow_move_constructible_v<ContextRef>);
  static_assert(std::is_nothrow_destructible_v<ContextRef>);
  // ContextRef is a single pointer, so its count lives in the TaskContext, not in the handle.
  static_assert(sizeof(ContextRef) == sizeof(void*));
}

// A layer that tags spans carrying an instance number, as a bridge to a
// per-instance callback would, and resolves each event to its instance.
class TaggingLayer : public Layer {
 public:
  void on_new_span(const SpanRecord& span) override {
    auto id = span.field_value("vorn_instance_id");
    // Only an unsigned 64-bit value becomes a tag; signed and text values of the same number are
    // ignored.
    if (id && std::holds_alternative<std::uint64_t>(*id)) span.set_tag(std::get<std::uint64_t>(*id));
  }
  static std::optional<std::uint64_t> instance_of(const EventRecord& ev) {
    // The walk goes from the innermost span outward through parents and returns the first tag, so
    // an untagged child resolves to its root's tag.
    for (const SpanRecord* s = ev.span.get(); s; s = s->parent().get())
      if (auto tag = s->tag()) return tag;
    return std::nullopt;
  }
};

TEST_F(SpanTest, TagsFromOnNewSpanAreFoundByWalkingTheChain) {
  TaggingLayer layer;
  struct Case {
    const char* what;
    Field field;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"unsigned id", field("vorn_instance_id", std::uint64_t{7}), 7},
      {"signed id is not a tag", field("vorn_instance_id", std::int64_t{7}), std::nullopt},
      {"text id is not a tag", field("vorn_instance_id", "7"), std::nullopt},
      {"other name", field("instance", std::uint64_t{7}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Span root = Span::open("vorn_fs", kT, Level::Info, {c.field});
    // The layer is not installed, so each new span is passed to on_new_span by hand.
    layer.on_new_span(*root);
    SpanGuard g1(root);
    Span child = Span::open("VornLL::lookup", kT, Level::Debug);
    layer.on_new_span(*child);
    SpanGuard g2(child);
    // Clearing drops the previous round's events, leaving only this round's single event.
    capture_->clear();
    event(Level::Debug, kT, "e");
    auto evs = capture_->events_for(kT);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(TaggingLayer::instance_of({Level::Debug, kT, "e", evs[0].fields, evs[0].span}), c.want);
  }
}

TEST_F(SpanTest, SecondInstallIsRefusedAndChangesNothing) {
  auto late = std::make_shared<CaptureLayer>();
  // A subscriber is already installed by the fixture, so installing a second one returns false.
  EXPECT_FALSE(install_subscriber({late}));
  // install_test_capture hands back the layer already in place instead of replacing it.
  EXPECT_EQ(install_test_capture(), capture_);
  Span s = Span::open("s", kT, Level::Info);
  event(Level::Error, kT, "still routed to the first");
  EXPECT_TRUE(late->events().empty());
  EXPECT_TRUE(late->new_spans().empty());
  EXPECT_EQ(capture_->events_for(kT).size(), 1u);
}

TEST_F(SpanTest, EventLineShowsChainMessageAndFields) {
  Span outer = Span::open("VornFs::read", kT, Level::Info, {field("path", "/a b"), empty_field("size")});
  SpanGuard g1(outer);
  Span inner = Span::open("VornData::read_blob", kT, Level::Debug);
  SpanGuard g2(inner);
  event(Level::Warn, kT, "slow fetch", {field("ms", 12), field("ok", false)});
  event(Level::Info, kT, "", {field("n", 1u)});
  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(format_event_line({Level::Warn, kT, "slow fetch", evs[0].fields, evs[0].span}),
            "WARN test::span: VornFs::read{path=\"/a b\"}:VornData::read_blob: slow fetch ms=12 ok=false");
  // With an empty message and no span, only the level, the target and the fields remain.
  EXPECT_EQ(format_event_line({Level::Info, kT, "", evs[1].fields, Span()}), "INFO test::span: n=1");
}

}  // namespace
}  // namespace vorn::platform::trace
