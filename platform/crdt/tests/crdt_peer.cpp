// A document driven over stdin/stdout, for the JavaScript tests that hold
// the reference peers. One JSON request per line, one JSON reply per line.
//
//   {"op":"apply","update":HEX}                      -> {"ok":true} | {"error":TEXT,"kind":KIND}
//   {"op":"set","root":R,"path":[K...],"key":K,"value":V}
//   {"op":"map","root":R,"path":[K...],"key":K}      (a new nested map)
//   {"op":"remove","root":R,"path":[K...],"key":K}
//   {"op":"sv"}                                      -> {"sv":HEX}
//   {"op":"diff","sv":HEX}                           -> {"update":HEX}
//   {"op":"dump","root":R}                           -> {"value":V or null}
//   {"op":"updates"}                                 -> {"updates":[{"origin":O,"update":HEX}...]}
//                                                       (observed since the last call; applies have origin "remote",
//                                                       edits "local")
//   {"op":"pending"}                                 -> {"pending":BOOL}
//   {"op":"reencode","update":HEX}                   -> {"update":HEX} (decoded and encoded again, not applied)
//
// Values V are tagged: {"num":N} {"int":"DECIMAL"} {"str":S} {"bytes":HEX}
// {"bool":B} {"null":true} {"undefined":true} {"arr":[V...]} {"obj":{K:V}}
// {"map":{K:V}} {"other":KIND}.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "platform/base/overload.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/crdt/update.hpp"
#include "platform/crdt/tests/test_bytes.hpp"

using namespace vorn::platform::crdt;
using json = nlohmann::json;
using vorn::Overload;
using vorn::platform::crdt::testing::hex;

namespace {

// Turns each pair of hex digits into one byte. An odd trailing digit is dropped, so "abc" gives
// the single byte 0xab.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Tags are checked in a fixed order and the first one present wins. An object with no tag known
// here becomes Undefined; that includes {"undefined":true}, {"map":...} and {"other":...}. "int"
// is a decimal string parsed with std::stoll, so 64-bit values keep a precision that a JSON number
// could lose.
Any from_json(const json& v) {
  if (v.contains("num")) return Any::number(v["num"].get<double>());
  if (v.contains("int")) return Any::integer(std::stoll(v["int"].get<std::string>()));
  if (v.contains("str")) return Any::string(v["str"].get<std::string>());
  if (v.contains("bytes")) return Any::bytes(unhex(v["bytes"].get<std::string>()));
  if (v.contains("bool")) return Any{v["bool"].get<bool>()};
  if (v.contains("null")) return Any{Null{}};
  if (v.contains("arr")) {
    AnyArray a;
    for (const auto& e : v["arr"]) a.push_back(from_json(e));
    return Any{std::move(a)};
  }
  if (v.contains("obj")) {
    AnyObject o;
    for (const auto& [k, e] : v["obj"].items()) o.emplace_back(k, from_json(e));
    return Any{std::move(o)};
  }
  return Any{Undefined{}};
}

// Maps every Any alternative to its tagged form. Integers go out as decimal strings, and AnyRaw is
// written as {"raw":HEX}, a tag from_json does not read.
json any_json(const Any& a) {
  return std::visit(Overload{
                        [](Undefined) { return json{{"undefined", true}}; },
                        [](Null) { return json{{"null", true}}; },
                        [](bool b) { return json{{"bool", b}}; },
                        [](const Number& n) { return json{{"num", n.value}}; },
                        [](std::int64_t i) { return json{{"int", std::to_string(i)}}; },
                        [](const std::string& s) { return json{{"str", s}}; },
                        [](const Bytes& b) { return json{{"bytes", hex(b)}}; },
                        [](const AnyArray& arr) {
                          json j = json::array();
                          for (const auto& e : arr) j.push_back(any_json(e));
                          return json{{"arr", j}};
                        },
                        [](const AnyRaw& r) { return json{{"raw", hex(r.encoded)}}; },
                        [](const AnyObject& o) {
                          json j = json::object();
                          for (const auto& [k, e] : o) j[k] = any_json(e);
                          return json{{"obj", j}};
                        },
                    },
                    a.value);
}

// Declared ahead because value_json and map_json call each other for nested maps.
json map_json(const Txn& t, const MapRef& m);

// Nested maps become {"map":{...}} and unsupported contents become {"other":KIND}, all read
// through the same transaction `t`.
json value_json(const Txn& t, const Value& v) {
  return std::visit(Overload{
                        [](const Any& a) { return any_json(a); },
                        [&](const MapRef& m) { return json{{"map", map_json(t, m)}}; },
                        [](const Unsupported& u) { return json{{"other", u.kind}}; },
                    },
                    v);
}

json map_json(const Txn& t, const MapRef& m) {
  json j = json::object();
  for (const auto& [k, v] : m.entries(t)) j[k] = value_json(t, v);
  return j;
}

// Starts at the request's root map, creating it if absent, and follows each key of "path" through
// nested maps. A missing step, or one that is not a map, gives nullopt; for example, path ["a"]
// where "a" holds a string. With no "path", the result is the root itself.
std::optional<MapRef> walk(WriteTxn& t, const json& req) {
  MapRef m = t.get_or_create_map(req["root"].get<std::string>());
  for (const auto& k : req.value("path", json::array())) {
    auto v = m.get(t, k.get<std::string>());
    if (!v || !std::holds_alternative<MapRef>(*v)) return std::nullopt;
    m = std::get<MapRef>(*v);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // The client id comes from the first argument, or is 1 without one.
  std::uint64_t client = argc > 1 ? std::stoull(argv[1]) : 1;
  Doc doc(client);
  json observed = json::array();
  // Each update the document reports is recorded with its origin until an "updates" request drains
  // the list.
  auto sub = doc.observe_update_v1([&](const UpdateEvent& ev) {
    observed.push_back({{"origin", ev.origin}, {"update", hex(ev.update)}});
  });
  // Exits with status 2 if the subscription could not be made.
  if (!sub) return 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    // A non-throwing parse: invalid JSON yields a discarded value, which is answered with "bad
    // request" and the loop goes on.
    json req = json::parse(line, nullptr, false);
    json rep;
    if (req.is_discarded() || !req.contains("op")) {
      rep = {{"error", "bad request"}};
    } else {
      std::string op = req["op"];
      if (op == "apply") {
        // Origin "remote" marks applied updates apart from the "local" edits in the observed list.
        auto r = doc.apply_update(unhex(req["update"].get<std::string>()), "remote");
        if (r) rep = {{"ok", true}};
        else rep = {{"error", r.error().text()}, {"kind", kind_name(r.error().kind())}};
      } else if (op == "set" || op == "map" || op == "remove") {
        // Every edit opens a write transaction with origin "local". walk runs inside it and
        // creates the root map even when the path then turns out to be missing.
        WriteTxn t = doc.write("local");
        auto m = walk(t, req);
        if (!m) {
          rep = {{"error", "no such map"}};
        } else if (op == "set") {
          m->insert(t, req["key"], from_json(req["value"]));
          rep = {{"ok", true}};
        } else if (op == "map") {
          m->insert_map(t, req["key"]);
          rep = {{"ok", true}};
        } else {
          // "ok" carries remove's own result, so removing an absent key still answers without an
          // error.
          rep = {{"ok", m->remove(t, req["key"].get<std::string>())}};
        }
      } else if (op == "sv") {
        rep = {{"sv", hex(doc.read().state_vector().encode())}};
      } else if (op == "diff") {
        // The hex state vector is passed as raw bytes. A failure here is answered with its text
        // only, without a "kind".
        auto r = doc.read().encode_state_as_update(unhex(req["sv"].get<std::string>()));
        if (r) rep = {{"update", hex(*r)}};
        else rep = {{"error", r.error().text()}};
      } else if (op == "dump") {
        ReadTxn t = doc.read();
        // get_map does not create the root, so an unknown root is answered with null.
        auto m = t.get_map(req["root"].get<std::string>());
        rep = {{"value", m ? map_json(t, *m) : json(nullptr)}};
      } else if (op == "updates") {
        // Returns the updates observed since the last such request, then starts an empty list.
        rep = {{"updates", observed}};
        observed = json::array();
      } else if (op == "reencode") {
        // Decodes and re-encodes without touching the document, so the codec alone can be compared
        // against the reference peers.
        auto u = Update::decode(unhex(req["update"].get<std::string>()));
        if (u) rep = {{"update", hex(u->encode())}};
        else rep = {{"error", u.error().text()}, {"kind", kind_name(u.error().kind())}};
      } else if (op == "pending") {
        rep = {{"pending", doc.read().has_pending()}};
      } else {
        rep = {{"error", "unknown op"}};
      }
    }
    // Flushed after every reply, so the driving process can read each answer line by line as soon
    // as it is written.
    std::cout << rep.dump() << '\n' << std::flush;
  }
  return 0;
}
