/*
 * Keeps the module's class and export lists in one function-local static registry. Classes and
 * exports are appended in call order, and property lists join the first class whose type tag
 * matches.
 */
#include "vorn_napi/registry.hpp"

namespace vorn::napi {

ExportRegistry& ExportRegistry::instance() {
  static ExportRegistry registry;
  return registry;
}

bool same_type(const napi_type_tag& a, const napi_type_tag& b) { return a.lower == b.lower && a.upper == b.upper; }

void ExportRegistry::add_class(const napi_type_tag& type, const char* js_name) {
  classes_.push_back(ClassEntry{type, js_name, {}});
}

void ExportRegistry::add_properties(const napi_type_tag& type, std::vector<PropertyRecord> records) {
  for (ClassEntry& entry : classes_) {
    // If no class has this tag, the loop ends and the records are dropped without any signal.
    if (!same_type(entry.type, type)) continue;
    for (PropertyRecord& r : records) entry.properties.push_back(r);
    return;
  }
}

void ExportRegistry::add_export(const char* js_name, ValueBuilder build) { exports_.push_back({js_name, build}); }

}  // namespace vorn::napi
