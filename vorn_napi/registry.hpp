// `ExportRegistry`: what the module puts on `exports`, filled by the static
// initialisers of module.cpp before any JavaScript runs and read by the
// entry point afterwards (so it needs no lock). Classes are keyed by their
// type identity, a 128-bit Node-API type tag that also tags every object the
// class wraps; property lists attach to a class registered earlier.
#pragma once

#include <node_api.h>

#include <vector>

#include "platform/base/result.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

struct PropertyRecord {
  const char* name;
  napi_callback method;
  // Writable, enumerable and configurable (7) on every record of this module.
  napi_property_attributes attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                                              napi_configurable);
  bool is_constructor = false;  // becomes the class constructor, not a property
};

struct ClassEntry {
  napi_type_tag type;
  const char* js_name;
  std::vector<PropertyRecord> properties;
};

using ValueBuilder = Result<napi_value, BindingError> (*)(napi_env env);

struct ExportEntry {
  const char* js_name;
  ValueBuilder build;
};

class ExportRegistry {
 public:
  static ExportRegistry& instance();

  void add_class(const napi_type_tag& type, const char* js_name);
  // REQUIRES: the class of `type` was added.
  void add_properties(const napi_type_tag& type, std::vector<PropertyRecord> records);
  void add_export(const char* js_name, ValueBuilder build);

  const std::vector<ClassEntry>& classes() const { return classes_; }
  const std::vector<ExportEntry>& exports() const { return exports_; }

 private:
  std::vector<ClassEntry> classes_;
  std::vector<ExportEntry> exports_;
};

bool same_type(const napi_type_tag& a, const napi_type_tag& b);

}  // namespace vorn::napi
