// Metadata methods: what the binding decides before the path layer is asked
// (reserved keys, and which values set and which remove a key).
#include <fmt/format.h>

#include "vorn_napi/method_families.hpp"

namespace vorn::napi {

Result<std::vector<sdk::XattrChange>, BindingError> metadata_entries(const Metadata& metadata) {
  for (const auto& [key, value] : metadata)
    if (key == "org" || key == "repo")
      return Err(BindingError::generic(
          fmt::format("invalid argument: '{}' is a reserved, read-only metadata key", key)));
  std::vector<sdk::XattrChange> entries;
  entries.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    sdk::XattrChange entry{key, std::nullopt, 0};
    // An empty text removes the key, as null does.
    if (value && !value->empty()) entry.value = std::vector<std::uint8_t>(value->begin(), value->end());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vorn::napi
