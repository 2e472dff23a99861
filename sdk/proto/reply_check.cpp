/*
 * Walks a decoded reply by reflection, depth first in field declaration order, and checks each
 * identifier message by its full type name. check stops at the first failure, and as the recursion
 * unwinds each level appends the label of the field it descended through, so labels end up
 * innermost first. reply_decode_error then joins those labels and the failure text into one status
 * message.
 */
#include "sdk/proto/reply_check.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string_view>
#include <vector>

namespace vorn::sdk::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::string_view kOidType = "vorn.vcs.Oid";
constexpr std::string_view kChangeIdType = "vorn.vcs.ChangeId";

struct Failure {
  std::vector<std::string> levels;  // innermost first
  std::string text;
};

std::string field_label(const Descriptor& owner, const FieldDescriptor& field) {
  // This one field is shown under kEscapedRefFieldName instead of its schema name; every other
  // field prints as Owner.field.
  if (owner.full_name() == "vorn.vcs.ResolveRefResponse" && field.name() == "ref") {
    return fmt::format("{}.{}", owner.name(), kEscapedRefFieldName);
  }
  return fmt::format("{}.{}", owner.name(), field.name());
}

// The failure of an identifier message itself, or of a nested message.
std::optional<Failure> check(const Message& msg);

std::optional<Failure> check_identifier(const Message& id, std::size_t expected) {
  const Descriptor* d = id.GetDescriptor();
  // The bytes are read from field number 1; a type without that field passes.
  const FieldDescriptor* value = d->FindFieldByNumber(1);
  if (value == nullptr) return std::nullopt;
  std::string scratch;
  // The returned reference may point into scratch, so scratch must outlive bytes.
  const std::string& bytes = id.GetReflection()->GetStringReference(id, value, &scratch);
  // Empty stands for the all-zero id; otherwise a 19-byte Oid gives "expected 20, got 19".
  if (bytes.empty() || bytes.size() == expected) return std::nullopt;
  return Failure{{}, fmt::format("OID length mismatch: expected {}, got {}", expected, bytes.size())};
}

std::optional<Failure> check(const Message& msg) {
  const Descriptor* d = msg.GetDescriptor();
  const std::string& type = d->full_name();
  // An identifier is a leaf: its own fields are not walked.
  if (type == kOidType) return check_identifier(msg, 20);
  if (type == kChangeIdType) return check_identifier(msg, 16);

  const Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // A map of scalars holds no identifier; walking it through reflection
    // would also make the map rebuild its mirrored entry list.
    if (f->is_map() && f->message_type()->map_value()->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    auto descend = [&](const Message& child) -> std::optional<Failure> {
      auto failure = check(child);
      // The label is appended after the child returns, so the outermost field is added last.
      if (failure) failure->levels.push_back(field_label(*d, *f));
      return failure;
    };
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int k = 0; k < n; ++k) {
        if (auto failure = descend(r->GetRepeatedMessage(msg, f, k))) return failure;
      }
    } else if (r->HasField(msg, f)) {
      if (auto failure = descend(r->GetMessage(msg, f))) return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reply_decode_error(const Message& reply) {
  auto failure = check(reply);
  if (!failure) return std::nullopt;
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& level : failure->levels) {
    out += level;
    out += ": ";
  }
  out += failure->text;
  return out;
}

}  // namespace vorn::sdk::proto
