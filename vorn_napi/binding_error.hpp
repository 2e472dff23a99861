// `BindingError`: every failure that reaches JavaScript, a status numbered as
// Node-API's status codes and a message. Its status text becomes the `code`
// property of the JavaScript `Error` and the message its `message`.
// Plain value; thread-safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/debug/debug.hpp"

namespace vorn::napi {

// Numbered as Node-API's napi_status.
enum class BindingStatus : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 0xffffffff,
};

// The status of a Node-API status number: the same variant for 0 to 22,
// Unknown for any other number.
BindingStatus status_from_number(std::uint32_t n);

// "InvalidArg", "StringExpected", ...; "Unknown" for Unknown.
std::string_view status_text(BindingStatus status);

struct BindingError {
  BindingStatus status;
  std::string message;

  static BindingError invalid_arg(std::string message) { return {BindingStatus::InvalidArg, std::move(message)}; }
  static BindingError generic(std::string message) { return {BindingStatus::GenericFailure, std::move(message)}; }

  void display(std::string& out, bool /*alternate*/) const { out += message; }
  void debug_fmt(platform::debug::DebugWriter& w) const;
  friend bool operator==(const BindingError&, const BindingError&) = default;
};

}  // namespace vorn::napi
