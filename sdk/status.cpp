/*
 * Gives Status and its codes their texts. A 17-row table in code order supplies each code's name
 * and description through text_of, which maps any value off the table to the Unknown row. display
 * prints the description, the quoted message and the source. debug prints a named struct with byte
 * details as decimal lists and credential metadata values replaced by a placeholder.
 */
#include "sdk/status.hpp"

#include <array>

namespace vorn::sdk {
namespace {

struct CodeText {
  std::string_view name;
  std::string_view description;
};

// Rows are in code-number order and text_of indexes by the enum's value, so the row for
// Code::NotFound (5) must be sixth; inserting or reordering a row shifts every later text.
constexpr std::array<CodeText, 17> kCodes{{
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
}};

const CodeText& text_of(Status::Code code) {
  auto i = static_cast<std::size_t>(code);
  // A Code cast from 17..255 still fits the uint8_t enum; it reads the Unknown row instead of
  // indexing past the 17 entries.
  return i < kCodes.size() ? kCodes[i] : kCodes[static_cast<std::size_t>(Status::Code::Unknown)];
}

// Bytes as a decimal list, like every other byte sequence in debug texts.
struct ByteList {
  std::string_view bytes;
  void debug_fmt(DebugWriter& w) const {
    auto list = w.debug_list();
    // Cast through unsigned char first so a byte 0xff lists as 255 rather than as a negative
    // number.
    for (char c : bytes) list.entry(static_cast<unsigned>(static_cast<unsigned char>(c)));
    list.finish();
  }
};

// Metadata whose values are credentials; their debug text is a placeholder.
bool is_secret_metadata_key(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kSecret{"authorization", "proxy-authorization", "cookie",
                                                           "set-cookie"};
  for (auto secret : kSecret) {
    // Keys of another length are skipped before any comparison, and only ASCII A-Z are folded to
    // lower case, so "Set-Cookie" matches "set-cookie".
    if (key.size() != secret.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == secret[i];
    }
    if (same) return true;
  }
  return false;
}

constexpr std::string_view kRedactedValue = "[redacted]";

}  // namespace

std::string_view code_description(Status::Code code) { return text_of(code).description; }

std::string_view code_name(Status::Code code) { return text_of(code).name; }

Status::Code code_from_int(int value) {
  // Checked on the int before the cast, so only 0..16 become their own code and -1 or 17 read as
  // Unknown.
  if (value < 0 || value > static_cast<int>(Status::Code::Unauthenticated)) return Status::Code::Unknown;
  return static_cast<Status::Code>(value);
}

void debug_fmt(DebugWriter& w, Status::Code code) { w.write(code_name(code)); }

// The alternate flag is ignored, and details and metadata never appear in this text.
void Status::display(std::string& out, bool) const {
  out += "code: '";
  out += code_description(code);
  out += '\'';
  if (!message.empty()) {
    out += ", message: ";
    platform::debug::append_quoted(out, message);
  }
  if (source) {
    out += ", source: ";
    out += *source;
  }
}

void Status::debug_fmt(DebugWriter& w) const {
  auto s = w.debug_struct("Status");
  s.field("code", code);
  if (!message.empty()) s.field("message", message);
  if (!details.empty()) s.field("details", ByteList{details});
  if (!metadata.empty()) {
    // Holds a reference to the status's metadata, so it lives only through the s.field call below.
    struct Metadata {
      const std::vector<std::pair<std::string, std::string>>& entries;
      void debug_fmt(DebugWriter& w) const {
        auto map = w.debug_map();
        for (const auto& [key, value] : entries) {
          if (is_secret_metadata_key(key)) {
            map.entry(key, platform::debug::Raw{kRedactedValue});
          } else {
            map.entry(key, value);
          }
        }
        map.finish();
      }
    };
    s.field("metadata", Metadata{metadata});
  }
  // Source is always written: wrapped as Raw so its debug text is unquoted, and an empty optional
  // prints as None.
  std::optional<platform::debug::Raw> raw_source;
  if (source) raw_source = platform::debug::Raw{*source};
  s.field("source", raw_source);
  s.finish();
}

}  // namespace vorn::sdk
