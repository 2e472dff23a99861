// Reading the constructor's configuration object field by field.
#include <fmt/format.h>

#include "platform/base/safe_text.hpp"
#include "platform/debug/debug.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

// The error for a required field that is absent or undefined; required returns it without the
// record suffix.
BindingError missing(const char* field) {
  return BindingError::invalid_arg(fmt::format("Missing field `{}`", field));
}

// Reads the fields of one record; every error about field F gets " on R.F".
class RecordReader {
 public:
  // record is the type name that suffixed() puts into messages; callers run expect_object on
  // object before building a reader.
  RecordReader(napi_env env, napi_value object, const char* record) : env_(env), object_(object), record_(record) {}

  // Suffixes stack as readers nest: a non-string path in a disk cache reads "... on
  // JsDiskCacheConfig.path on JsCacheConfig.diskCache on JsVornFileSystemConfig.cache".
  BindingError suffixed(BindingError e, const char* field) const {
    e.message += fmt::format(" on {}.{}", record_, field);
    return e;
  }

  // The field's value; none when undefined.
  Result<std::optional<napi_value>, BindingError> get(const char* field) const {
    // A failed property read or type query also gets the field suffix.
    auto v = get_named(env_, object_, field);
    if (!v) return Err(suffixed(std::move(v).error(), field));
    auto t = type_of(env_, *v);
    if (!t) return Err(suffixed(std::move(t).error(), field));
    // Only undefined counts as absent; null is returned as a value, and the converter applied to
    // it decides the outcome.
    if (*t == napi_undefined) return std::optional<napi_value>();
    return std::optional<napi_value>(*v);
  }

  Result<napi_value, BindingError> required(const char* field) const {
    VORN_TRY(std::optional<napi_value> v, get(field));
    if (!v) return Err(missing(field));
    return *v;
  }

  template <class T>
  Result<T, BindingError> field(const char* name, Result<T, BindingError> converted) const {
    if (!converted) return Err(suffixed(std::move(converted).error(), name));
    return converted;
  }

  Result<std::string, BindingError> required_string(const char* name) const {
    VORN_TRY(napi_value v, required(name));
    return field(name, to_string(env_, v));
  }

  // Absent and undefined give none; a present value that does not convert gives a suffixed error.
  Result<std::optional<std::string>, BindingError> optional_string(const char* name) const {
    VORN_TRY(std::optional<napi_value> v, get(name));
    if (!v) return std::optional<std::string>();
    VORN_TRY(std::string s, field(name, to_string(env_, *v)));
    return std::optional<std::string>(std::move(s));
  }

  napi_env env() const { return env_; }

 private:
  napi_env env_;
  napi_value object_;
  const char* record_;
};

// Functions pass as objects because their named properties can be read the same way.
Result<void, BindingError> expect_object(napi_env env, napi_value value) {
  VORN_TRY(napi_valuetype t, type_of(env, value));
  if (t != napi_object && t != napi_function) return Err(kind_error(env, napi_object_expected, "an object", value));
  return {};
}

// Fields are read in the order name, bookmark, changeId, and the first error ends the read;
// whether bookmark and changeId are both set is not checked here.
Result<JsRepoConfig, BindingError> read_repo(napi_env env, napi_value value) {
  VORN_TRY_VOID(expect_object(env, value));
  RecordReader r(env, value, "JsRepoConfig");
  JsRepoConfig out;
  VORN_TRY(out.name, r.required_string("name"));
  VORN_TRY(out.bookmark, r.optional_string("bookmark"));
  VORN_TRY(out.change_id, r.optional_string("changeId"));
  return out;
}

Result<JsDiskCacheConfig, BindingError> read_disk_cache(napi_env env, napi_value value) {
  VORN_TRY_VOID(expect_object(env, value));
  RecordReader r(env, value, "JsDiskCacheConfig");
  JsDiskCacheConfig out;
  VORN_TRY(out.path, r.required_string("path"));
  // Only the conversion to a number happens here; the value's range is not checked by this reader.
  VORN_TRY(std::optional<napi_value> max, r.get("maxSizeBytes"));
  if (max) {
    VORN_TRY(double d, r.field("maxSizeBytes", to_double(env, *max)));
    out.max_size_bytes = d;
  }
  return out;
}

Result<JsCacheConfig, BindingError> read_cache(napi_env env, napi_value value) {
  VORN_TRY_VOID(expect_object(env, value));
  RecordReader r(env, value, "JsCacheConfig");
  JsCacheConfig out;
  VORN_TRY(std::optional<napi_value> disk, r.get("diskCache"));
  if (disk) {
    VORN_TRY(JsDiskCacheConfig d, r.field("diskCache", read_disk_cache(env, *disk)));
    out.disk_cache = std::move(d);
  }
  return out;
}

Result<JsTelemetryConfig, BindingError> read_telemetry(napi_env env, napi_value value) {
  VORN_TRY_VOID(expect_object(env, value));
  RecordReader r(env, value, "JsTelemetryConfig");
  JsTelemetryConfig out;
  VORN_TRY(out.log_level, r.optional_string("logLevel"));
  return out;
}

// There is no separate array check: a value that is not an array fails at the length query and is
// reported as a call failure.
Result<std::vector<JsRepoConfig>, BindingError> read_repos(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  if (napi_status s = napi_get_array_length(env, value, &n); s != napi_ok)
    return Err(call_failed(s, "Failed to get Array length"));
  std::vector<JsRepoConfig> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    napi_value item = nullptr;
    if (napi_status s = napi_get_element(env, value, i, &item); s != napi_ok)
      return Err(call_failed(s, fmt::format("Failed to get element with index `{}`", i)));
    // An element's error carries the JsRepoConfig suffix but not the element's index.
    VORN_TRY(JsRepoConfig repo, read_repo(env, item));
    out.push_back(std::move(repo));
  }
  return out;
}

// Takes either an array of strings or one string; any other kind gets the two-type error below.
Result<JsMountedRepos, BindingError> read_mounted(napi_env env, napi_value value) {
  bool is_array = false;
  if (napi_status s = napi_is_array(env, value, &is_array); s != napi_ok)
    return Err(call_failed(s, "Failed to check whether the value is an array"));
  if (is_array) {
    std::uint32_t n = 0;
    if (napi_status s = napi_get_array_length(env, value, &n); s != napi_ok)
      return Err(call_failed(s, "Failed to get Array length"));
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) {
      napi_value item = nullptr;
      if (napi_status s = napi_get_element(env, value, i, &item); s != napi_ok)
        return Err(call_failed(s, fmt::format("Failed to get element with index `{}`", i)));
      // Element conversion errors are returned without any field or index suffix.
      VORN_TRY(std::string name, to_string(env, item));
      names.push_back(std::move(name));
    }
    return JsMountedRepos(std::move(names));
  }
  VORN_TRY(napi_valuetype t, type_of(env, value));
  if (t == napi_string) {
    VORN_TRY(std::string text, to_string(env, value));
    return JsMountedRepos(std::move(text));
  }
  return Err(BindingError::invalid_arg(fmt::format("Value is none of these types `{}`, `{}`, ", "Array<T>", "String")));
}

Result<RwMode, BindingError> read_mode(napi_env env, napi_value value) {
  auto text = to_string(env, value);
  // Keeps the conversion error's status and only rewords its message.
  if (!text)
    return Err(BindingError{text.error().status,
                            fmt::format("value could not be converted into enum `RwMode`: {}", text.error().message)});
  // Matched byte for byte, so "RO" or " rw" is rejected.
  if (*text == "ro") return RwMode::Ro;
  if (*text == "rw") return RwMode::Rw;
  std::string quoted;
  // The unknown text is cut to 32 bytes and quoted before it goes into the message.
  platform::debug::append_quoted(quoted, shown_text(*text));
  return Err(BindingError::invalid_arg(fmt::format("value `{}` does not match any variant of enum `RwMode`", quoted)));
}

}  // namespace

// Reads fields in a fixed order, namely org, apiKey, repos, mountedRepos, cache, apiBaseUrl,
// vcsUrl, telemetry and mode, and returns the first failure, so an earlier field's error hides any
// later one; only org, apiKey and repos are required.
Result<JsVornFileSystemConfig, BindingError> read_config(napi_env env, napi_value value) {
  VORN_TRY_VOID(expect_object(env, value));
  RecordReader r(env, value, "JsVornFileSystemConfig");
  JsVornFileSystemConfig out;
  VORN_TRY(out.org, r.required_string("org"));
  {
    VORN_TRY(napi_value key, r.required("apiKey"));
    auto text = r.field("apiKey", to_string(env, key));
    // The error is already suffixed with apiKey by field().
    if (!text) return Err(std::move(text).error());
    // A blank key would travel as the bare word "Bearer".
    if (text->find_first_not_of(" \t\n\r\f\v") == std::string::npos)
      return Err(r.suffixed(BindingError::invalid_arg("the API key is empty or only whitespace"), "apiKey"));
    // Removed from every message and record from now on, whoever echoes it.
    register_secret(*text);
    // From here on the key lives only inside the Secret wrapper; text is moved from.
    out.api_key = platform::trace::Secret<std::string>(std::move(*text));
  }
  {
    // Required means not undefined; an empty array is accepted and gives an empty repo list.
    VORN_TRY(napi_value repos, r.required("repos"));
    VORN_TRY(out.repos, r.field("repos", read_repos(env, repos)));
  }
  VORN_TRY(std::optional<napi_value> mounted, r.get("mountedRepos"));
  if (mounted) {
    VORN_TRY(JsMountedRepos m, r.field("mountedRepos", read_mounted(env, *mounted)));
    out.mounted_repos = std::move(m);
  }
  VORN_TRY(std::optional<napi_value> cache, r.get("cache"));
  if (cache) {
    VORN_TRY(JsCacheConfig c, r.field("cache", read_cache(env, *cache)));
    out.cache = std::move(c);
  }
  // Both URLs are taken as given strings; no URL syntax is checked here.
  VORN_TRY(out.api_base_url, r.optional_string("apiBaseUrl"));
  VORN_TRY(out.vcs_url, r.optional_string("vcsUrl"));
  VORN_TRY(std::optional<napi_value> telemetry, r.get("telemetry"));
  if (telemetry) {
    VORN_TRY(JsTelemetryConfig t, r.field("telemetry", read_telemetry(env, *telemetry)));
    out.telemetry = std::move(t);
  }
  // An absent mode leaves out.mode at whatever JsVornFileSystemConfig default-constructs.
  VORN_TRY(std::optional<napi_value> mode, r.get("mode"));
  if (mode) {
    VORN_TRY(RwMode m, r.field("mode", read_mode(env, *mode)));
    out.mode = m;
  }
  return out;
}

}  // namespace vorn::napi
