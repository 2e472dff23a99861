// `SharedBytes`: a read-only byte range that shares ownership of the memory
// it views. A range of a cached blob or of a decoded document is the bytes
// themselves: it stays valid after the cache or the document lets them go,
// and the memory goes with the last range that views it. Bytes made for one
// holder (`of`) are owned by the range alone and can be taken back out
// without a copy.
// Immutable after construction; copies share the bytes; thread-safe to read.
//
// Example:
//   SharedBytes whole = SharedBytes::view(cached_blob, 0, cached_blob->size());
//   Bytes mine = std::move(whole).into_vector();  // a copy: the cache shares it
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorn {

class SharedBytes {
 public:
  using Vector = std::vector<std::uint8_t>;

  SharedBytes() = default;
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  // A moved-from range is empty.
  SharedBytes(SharedBytes&& other) noexcept
      : owner_(std::move(other.owner_)),
        owned_(std::exchange(other.owned_, nullptr)),
        view_(std::exchange(other.view_, {})) {}
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    owner_ = std::move(other.owner_);
    owned_ = std::exchange(other.owned_, nullptr);
    view_ = std::exchange(other.view_, {});
    return *this;
  }

  // Takes `bytes` over; nobody else holds them.
  static SharedBytes of(Vector bytes) {
    auto owned = std::make_shared<Vector>(std::move(bytes));
    SharedBytes out;
    out.view_ = std::span<const std::uint8_t>(owned->data(), owned->size());
    out.owned_ = owned.get();
    out.owner_ = std::move(owned);
    return out;
  }

  // Bytes [offset, offset + length) of `whole` (a contiguous byte sequence),
  // which the range keeps alive.
  // REQUIRES: offset + length <= whole->size().
  template <class Whole>
  static SharedBytes view(std::shared_ptr<const Whole> whole, std::size_t offset, std::size_t length) {
    SharedBytes out;
    out.view_ = std::span<const std::uint8_t>(whole->data() + offset, length);
    out.owner_ = std::move(whole);
    return out;
  }

  // `bytes`, which must lie in what `owner` keeps alive.
  static SharedBytes within(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    SharedBytes out;
    out.view_ = bytes;
    out.owner_ = std::move(owner);
    return out;
  }

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const std::uint8_t> span() const { return view_; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  // What keeps the bytes alive (null for an empty default range).
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // Whether no one else holds the bytes (they were made by `of` and this is
  // the only copy of the range).
  bool sole() const { return owned_ != nullptr && owner_.use_count() == 1; }

  // The first `n` bytes (all of them when there are fewer), sharing them.
  SharedBytes prefix(std::size_t n) && {
    if (n < view_.size()) view_ = view_.first(n);
    return std::move(*this);
  }

  // The bytes as a vector of their own: moved out when this range is their
  // sole holder, copied otherwise. Either way the range lets go of them.
  Vector into_vector() && {
    Vector out;
    if (sole() && owned_->size() == view_.size())
      out = std::move(*owned_);
    else
      out.assign(view_.begin(), view_.end());
    *this = SharedBytes();
    return out;
  }

  // Equal contents, wherever they are kept.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.view_, b.view_); }
  friend bool operator==(const SharedBytes& a, const Vector& b) { return std::ranges::equal(a.view_, b); }

 private:
  std::shared_ptr<const void> owner_;
  // Set only for bytes made by `of`: the object `owner_` holds, writable
  // because it was made that way (so moving out of it is sound).
  Vector* owned_ = nullptr;
  std::span<const std::uint8_t> view_;
};

}  // namespace vorn
