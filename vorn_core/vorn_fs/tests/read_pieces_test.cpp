/*
 * Tests `read_in_pieces`, which reads a file of a reported size through a `PieceReader` callback
 * and returns the gathered bytes. `RecordingFile` serves its content the way pread would, logs
 * each (offset, length) request and can fail one call. The tests pin down the 4 MiB piece split,
 * files that grew or shrank after their size was reported, a one-piece read handing back the
 * reader's own buffer, and a read error ending the read at once.
 */
#include "vorn_core/vorn_fs/read_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/debug/display.hpp"
#include "platform/rt/tests/run.hpp"

namespace vorn::core {
namespace {

using platform::rt::testing::run_awaitable;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of `content` served as pread would, recording each request.
struct RecordingFile {
  explicit RecordingFile(Bytes c) : content(std::move(c)) {}

  Bytes content;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;
  std::optional<LlError> fail_at_call;  // the error of the next call, once

  PieceReader reader() {
    return [this](std::uint64_t offset, std::uint32_t len) -> boost::asio::awaitable<Result<Bytes, LlError>> {
      calls.emplace_back(offset, len);
      // The request is logged before failing. `std::exchange` clears the error, so only this one
      // call fails and later calls read normally.
      if (fail_at_call) co_return Err(*std::exchange(fail_at_call, std::nullopt));
      // Both ends are clamped to the content, so a read past the end returns a short or empty
      // buffer. For example, 5 stored bytes read at offset 4 MiB give start = end = 5 and no
      // bytes.
      const std::uint64_t start = std::min<std::uint64_t>(offset, content.size());
      const std::uint64_t end = std::min<std::uint64_t>(start + len, content.size());
      co_return Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
                      content.begin() + static_cast<std::ptrdiff_t>(end));
    };
  }
};

Bytes pattern(std::uint64_t n) {
  Bytes b(n);
  // The value changes with position, so a piece placed at the wrong offset fails the comparison
  // with the content.
  for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(ReadInPieces, TenMebibytesAreReadAsFourFourAndTwo) {
  RecordingFile file(pattern(10 * kMiB));
  auto bytes = run_awaitable(read_in_pieces(10 * kMiB, file.reader()));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == file.content);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
      {0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}, {8 * kMiB, 2 * kMiB}};
  EXPECT_EQ(file.calls, expected);
  EXPECT_EQ(bytes->capacity(), 10 * kMiB);  // reserved once, never grown
}

TEST(ReadInPieces, SizesAtTheEdges) {
  struct Case {
    std::uint64_t size;        // what resolution reported
    std::uint64_t stored;      // what the file holds when it is read
    std::uint64_t result;      // bytes returned
    std::size_t calls;
  };
  // Tracing the shrunken case: a read at 0 returns 4 MiB, a read at 4 MiB returns only 1 MiB, and
  // a read at 8 MiB returns nothing. That makes three calls and 5 MiB in total.
  const std::vector<Case> cases = {
      {0, 0, 0, 0},                          // an empty file needs no read
      {0, 5, 0, 0},                          // it grew: nothing past the reported size
      {4 * kMiB, 4 * kMiB, 4 * kMiB, 1},     // exactly one piece
      {4 * kMiB + 1, 4 * kMiB + 1, 4 * kMiB + 1, 2},
      {9 * kMiB, 5 * kMiB, 5 * kMiB, 3},     // it shrank: the empty read ends the loop
      {6, 100, 6, 1},                        // it grew: the result stops at the reported size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << ", stored " << c.stored);
    RecordingFile file(pattern(c.stored));
    auto bytes = run_awaitable(read_in_pieces(c.size, file.reader()));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.result);
    // The result must match the start of what is stored, which also covers the cases where the
    // file grew past the reported size.
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), file.content.begin()));
    EXPECT_EQ(file.calls.size(), c.calls);
  }
}

TEST(ReadInPieces, AOnePieceFileIsTheReadersBufferNotACopy) {
  const std::uint8_t* handed = nullptr;
  PieceReader reader = [&handed](std::uint64_t, std::uint32_t len) -> boost::asio::awaitable<Result<Bytes, LlError>> {
    Bytes piece = pattern(len);
    handed = piece.data();
    co_return piece;
  };
  auto bytes = run_awaitable(read_in_pieces(kMiB, std::move(reader)));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == pattern(kMiB));
  // The same data pointer shows that the reader's vector was moved into the result rather than
  // copied.
  EXPECT_EQ(bytes->data(), handed);
}

TEST(ReadInPieces, TheFirstReadErrorEndsTheRead) {
  RecordingFile file(pattern(9 * kMiB));
  auto bytes = run_awaitable(read_in_pieces(9 * kMiB, file.reader()));
  ASSERT_TRUE(bytes.has_value());
  // The first run shows the file reads whole. Its calls are cleared so that only the failing run's
  // calls are counted.
  file.calls.clear();
  file.fail_at_call = LlError(LlError::Stale{7});
  auto failed = run_awaitable(read_in_pieces(9 * kMiB, file.reader()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(platform::debug::display_text(failed.error()), "inode 7 is stale (detached)");
  // A single call shows that the error ends the read, with no retry and no further pieces.
  EXPECT_EQ(file.calls.size(), 1u);
}

}  // namespace
}  // namespace vorn::core
