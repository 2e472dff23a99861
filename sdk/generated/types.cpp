/*
 * Decodes the REST API's JSON bodies into plain records, writes their debug texts, and writes the
 * error body back as compact JSON. Each `read_*` function holds a static table of `FieldDef`
 * entries and passes it to `read_record`, which accepts either an object or a positional array.
 * While a value is read, its key or index is pushed onto the `JsonReader` and popped afterwards,
 * so errors come out of `r.error` at that position. The public `decode_*` functions each create
 * one reader over the body and call the matching top-level reader.
 */
#include "sdk/generated/types.hpp"

#include <fmt/format.h>

#include <array>

namespace vorn::sdk::rest_api {
namespace {

// Shorthand for the reader's result type, which every read step and field callback returns.
template <class T>
using R = JsonReader::R<T>;

// One field of a record: its JSON key, whether it must be present, and how
// its value is read into the record.
template <class Rec>
struct FieldDef {
  std::string_view name;
  bool required;
  // Parses one value at the reader's position into its member of `rec`; it returns an error result
  // if the value has the wrong type or form.
  R<void> (*read)(JsonReader&, Rec&);
};

// Example: invalid_length(1, "struct Mp200Response", 2) gives "invalid length 1, expected struct
// Mp200Response with 2 elements".
std::string invalid_length(std::size_t got, std::string_view expectation, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} elements", got, expectation, fields);
}

// Reads a record given as an object (keys in any order, unknown keys skipped)
// or as an array of its fields' values in declaration order.
template <class Rec, std::size_t N>
R<Rec> read_record(JsonReader& r, std::string_view expectation, const std::array<FieldDef<Rec>, N>& fields) {
  // Value-initialised, so optional fields that never appear keep their empty defaults.
  Rec rec{};
  VORN_TRY(bool is_array, r.at_array());
  if (is_array) {
    VORN_TRY_VOID(r.begin_array(expectation));
    std::size_t count = 0;
    // In the array form every field is positional and needed, including those not marked required.
    // Example: a one-element array for a two-field record stops at count 1 with an invalid-length
    // error.
    for (; count < N; ++count) {
      VORN_TRY(bool more, r.next_element());
      if (!more) return Err(r.error(invalid_length(count, expectation, N)));
      // The element index is on the path only while its field is read.
      r.push_index(count);
      VORN_TRY_VOID(fields[count].read(r, rec));
      r.pop();
    }
    // Extra elements are still read past but are counted, so the check below rejects, for example,
    // three elements for a two-field record.
    while (true) {
      VORN_TRY(bool more, r.next_element());
      if (!more) break;
      r.push_index(count++);
      VORN_TRY_VOID(r.skip());
      r.pop();
    }
    if (count != N) return Err(r.error(invalid_length(count, expectation, N)));
    return rec;
  }

  VORN_TRY_VOID(r.begin_object(expectation));
  // Marks which fields have appeared, so that repeats and missing required fields can be found.
  std::array<bool, N> seen{};
  while (true) {
    VORN_TRY(std::optional<std::string> key, r.next_key());
    if (!key) break;
    std::size_t i = 0;
    while (i < N && fields[i].name != *key) ++i;
    // The key is pushed before a value is skipped or read, so errors inside the value name the
    // key.
    r.push_key(*key);
    if (i == N) {
      VORN_TRY_VOID(r.skip());
    } else {
      if (seen[i]) {
        // The key is popped before the duplicate error is built, to keep push and pop balanced on
        // this early return.
        r.pop();
        return Err(r.error(fmt::format("duplicate field `{}`", *key)));
      }
      seen[i] = true;
      VORN_TRY_VOID(fields[i].read(r, rec));
    }
    r.pop();
  }
  // Runs only after the object ends, so a missing required field is reported after every present
  // key has been read.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].required) return Err(r.error(fmt::format("missing field `{}`", fields[i].name)));
  }
  return rec;
}

// JSON null gives an empty optional; any other non-string value fails inside `read_string`.
R<std::optional<std::string>> read_optional_string(JsonReader& r) {
  VORN_TRY(bool null, r.consume_null());
  if (null) return std::optional<std::string>();
  VORN_TRY(std::string s, r.read_string());
  return std::optional<std::string>(std::move(s));
}

// The string must be RFC 3339 text; the date parser's message is wrapped by `r.error` at the
// current path.
R<UtcDateTime> read_date_time(JsonReader& r) {
  VORN_TRY(std::string text, r.read_string());
  auto parsed = UtcDateTime::parse_rfc3339(text);
  if (!parsed) return Err(r.error(parsed.error()));
  return *parsed;
}

// Every value must be a string. If a key repeats, the later value replaces the earlier one.
R<std::map<std::string, std::string>> read_string_map(JsonReader& r) {
  VORN_TRY_VOID(r.begin_object());
  std::map<std::string, std::string> out;
  while (true) {
    VORN_TRY(std::optional<std::string> key, r.next_key());
    if (!key) break;
    r.push_key(*key);
    VORN_TRY(std::string value, r.read_string());
    r.pop();
    out[*key] = std::move(value);
  }
  return out;
}

// Null gives an empty optional; otherwise the value must be an object, and each member may hold
// any JSON value.
R<std::optional<std::map<std::string, nlohmann::json>>> read_optional_json_map(JsonReader& r) {
  using Map = std::map<std::string, nlohmann::json>;
  VORN_TRY(bool null, r.consume_null());
  if (null) return std::optional<Map>();
  VORN_TRY_VOID(r.begin_object());
  Map out;
  while (true) {
    VORN_TRY(std::optional<std::string> key, r.next_key());
    if (!key) break;
    r.push_key(*key);
    VORN_TRY(nlohmann::json value, r.read_any());
    r.pop();
    out[*key] = std::move(value);
  }
  return std::optional<Map>(std::move(out));
}

R<Repo200ResponseRepo> read_repo(JsonReader& r) {
  using Rec = Repo200ResponseRepo;
  // The table order is the order used by the positional array form. Lambdas without captures
  // convert to the plain function pointers that `FieldDef` holds.
  static constexpr std::array<FieldDef<Rec>, 8> kFields{{
      {"id", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.id, r.read_string()); return {}; }},
      {"org", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.org, r.read_string()); return {}; }},
      {"name", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.name, r.read_string()); return {}; }},
      {"default_bookmark", true,
       [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.default_bookmark, r.read_string()); return {}; }},
      {"head_change_id", true,
       [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.head_change_id, r.read_string()); return {}; }},
      {"created_at", true,
       [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.created_at, read_date_time(r)); return {}; }},
      {"tags", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.tags, read_string_map(r)); return {}; }},
      {"upstream", false,
       [](JsonReader& r, Rec& x) -> R<void> {
         // Null is consumed first, so JSON null and an absent key both leave `upstream` empty
         // rather than holding a JSON null.
         VORN_TRY(bool null, r.consume_null());
         if (null) {
           x.upstream.reset();
           return {};
         }
         VORN_TRY(x.upstream, r.read_any());
         return {};
       }},
  }};
  return read_record(r, "struct Repo200ResponseRepo", kFields);
}

R<Repo200Response> read_repo_page(JsonReader& r) {
  using Rec = Repo200Response;
  static constexpr std::array<FieldDef<Rec>, 3> kFields{{
      {"repos", true,
       [](JsonReader& r, Rec& x) -> R<void> {
         VORN_TRY_VOID(r.begin_array());
         // Each element is decoded as a full repository record, with its index on the path, and
         // appended in order.
         x.repos.clear();
         for (std::size_t i = 0;; ++i) {
           VORN_TRY(bool more, r.next_element());
           if (!more) break;
           r.push_index(i);
           VORN_TRY(Repo200ResponseRepo repo, read_repo(r));
           r.pop();
           x.repos.push_back(std::move(repo));
         }
         return {};
       }},
      {"has_more", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.has_more, r.read_bool()); return {}; }},
      {"next_cursor", false,
       [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.next_cursor, read_optional_string(r)); return {}; }},
  }};
  return read_record(r, "struct Repo200Response", kFields);
}

R<Mp200Response> read_mp(JsonReader& r) {
  using Rec = Mp200Response;
  static constexpr std::array<FieldDef<Rec>, 2> kFields{{
      {"session_uri", true,
       [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.session_uri, r.read_string()); return {}; }},
      {"token", true,
       [](JsonReader& r, Rec& x) -> R<void> {
         VORN_TRY(std::string token, r.read_string());
         // Wrapped as a secret, so the debug text of the record does not print the token.
         x.token = platform::trace::Secret<std::string>(std::move(token));
         return {};
       }},
  }};
  return read_record(r, "struct Mp200Response", kFields);
}

R<ErrorResponseItem> read_error_item(JsonReader& r) {
  using Rec = ErrorResponseItem;
  static constexpr std::array<FieldDef<Rec>, 3> kFields{{
      {"code", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.code, r.read_string()); return {}; }},
      {"message", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.message, r.read_string()); return {}; }},
      {"details", false,
       [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.details, read_optional_json_map(r)); return {}; }},
  }};
  return read_record(r, "struct ErrorResponseItem", kFields);
}

R<ErrorResponse> read_error_response(JsonReader& r) {
  using Rec = ErrorResponse;
  static constexpr std::array<FieldDef<Rec>, 1> kFields{{
      {"error", true, [](JsonReader& r, Rec& x) -> R<void> { VORN_TRY(x.error, read_error_item(r)); return {}; }},
  }};
  return read_record(r, "struct ErrorResponse", kFields);
}

// Compact JSON of a value; never throws (text that is not UTF-8 cannot come
// from the reader, and would be replaced rather than fail).
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Each JSON kind is printed as a named tuple. Arrays and objects go through small local adapters
// that print each item again through `JsonDebug`, so the printing recurses through nested values.
void JsonDebug::debug_fmt(DebugWriter& w) const {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return w.write("Null");
    case nlohmann::json::value_t::boolean: return w.debug_tuple("Bool").field(value.get<bool>()).finish();
    case nlohmann::json::value_t::number_integer:
      return w.debug_tuple("Number").field(value.get<std::int64_t>()).finish();
    case nlohmann::json::value_t::number_unsigned:
      return w.debug_tuple("Number").field(value.get<std::uint64_t>()).finish();
    case nlohmann::json::value_t::number_float: return w.debug_tuple("Number").field(value.get<double>()).finish();
    case nlohmann::json::value_t::string:
      return w.debug_tuple("String").field(value.get_ref<const std::string&>()).finish();
    case nlohmann::json::value_t::array: {
      // Holds only a reference to the array, which is valid only for the duration of this call.
      struct Items {
        const nlohmann::json& a;
        void debug_fmt(DebugWriter& w) const {
          auto list = w.debug_list();
          for (const auto& item : a) list.entry(JsonDebug{item});
          list.finish();
        }
      };
      return w.debug_tuple("Array").field(Items{value}).finish();
    }
    case nlohmann::json::value_t::object: {
      struct Members {
        const nlohmann::json& o;
        void debug_fmt(DebugWriter& w) const {
          auto map = w.debug_map();
          // Object members print in the order the JSON object iterates them.
          for (auto it = o.begin(); it != o.end(); ++it) map.entry(it.key(), JsonDebug{it.value()});
          map.finish();
        }
      };
      return w.debug_tuple("Object").field(Members{value}).finish();
    }
    // Any other kind, such as binary or discarded values, prints as Null.
    default: return w.write("Null");
  }
}

namespace {
// Prints the `details` map member by member, with each value shown through `JsonDebug`.
struct JsonMapDebug {
  const std::map<std::string, nlohmann::json>& map;
  void debug_fmt(DebugWriter& w) const {
    auto m = w.debug_map();
    for (const auto& [k, v] : map) m.entry(k, JsonDebug{v});
    m.finish();
  }
};
}  // namespace

void Repo200ResponseRepo::debug_fmt(DebugWriter& w) const {
  // The optional wrapper lets an absent `upstream` print as an empty optional; the reference it
  // holds is valid only during this call.
  std::optional<JsonDebug> up;
  if (upstream) up.emplace(JsonDebug{*upstream});
  w.debug_struct("Repo200ResponseRepo")
      .field("id", id)
      .field("org", org)
      .field("name", name)
      .field("default_bookmark", default_bookmark)
      .field("head_change_id", head_change_id)
      .field("created_at", created_at)
      .field("tags", tags)
      .field("upstream", up)
      .finish();
}

void Repo200Response::debug_fmt(DebugWriter& w) const {
  w.debug_struct("Repo200Response")
      .field("repos", repos)
      .field("has_more", has_more)
      .field("next_cursor", next_cursor)
      .finish();
}

void Mp200Response::debug_fmt(DebugWriter& w) const {
  w.debug_struct("Mp200Response").field("session_uri", session_uri).field("token", token).finish();
}

void ErrorResponseItem::debug_fmt(DebugWriter& w) const {
  // Same pattern as `upstream`: absent details print as an empty optional, present ones as a map.
  std::optional<JsonMapDebug> d;
  if (details) d.emplace(JsonMapDebug{*details});
  w.debug_struct("ErrorResponseItem").field("code", code).field("message", message).field("details", d).finish();
}

void ErrorResponse::debug_fmt(DebugWriter& w) const { w.debug_struct("ErrorResponse").field("error", error).finish(); }

// The key order is fixed, and `details` is always written, as null or as an object in the map's
// sorted key order. Example: code "x", message "y" and no details give
// {"error":{"code":"x","message":"y","details":null}}.
std::string ErrorResponse::to_json() const {
  std::string out = R"({"error":{"code":)";
  out += compact(error.code);
  out += R"(,"message":)";
  out += compact(error.message);
  out += R"(,"details":)";
  if (!error.details) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *error.details) {
      if (!first) out += ',';
      first = false;
      // Keys go through `compact` so they get JSON quoting and escaping.
      out += compact(k);
      out += ':';
      out += compact(v);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

template <class Rec>
static Result<Rec, JsonDecodeError> decode_body(std::string_view body, R<Rec> (*read)(JsonReader&)) {
  JsonReader r(body);
  return read(r);
}

Result<Repo200ResponseRepo, JsonDecodeError> decode_repo(std::string_view body) { return decode_body(body, read_repo); }
Result<Repo200Response, JsonDecodeError> decode_repo_page(std::string_view body) {
  return decode_body(body, read_repo_page);
}
Result<Mp200Response, JsonDecodeError> decode_mp(std::string_view body) { return decode_body(body, read_mp); }
Result<ErrorResponse, JsonDecodeError> decode_error_response(std::string_view body) {
  return decode_body(body, read_error_response);
}

}  // namespace vorn::sdk::rest_api
