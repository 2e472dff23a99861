// The file index over documents a JavaScript peer built: files in byte-wise
// path order, blob and directory ids, the mode and content kinds a peer may
// store, values that are not files, unsafe keys, and the index lock's
// install order.
#include "vorn_core/vorn_data/mp/fs_index.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/rt/tests/run.hpp"
#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_data/mp/tests/yjs_peer.hpp"

namespace vorn::core {
namespace {

using namespace vorn::core::test;
namespace crdt = platform::crdt;
using platform::rt::testing::run_awaitable;

// Formats an id through its fmt formatter, so the tests compare ids as hex text rather than as raw
// values.
std::string hex(const sdk::CommitId& id) { return fmt::format("{}", id); }

// Lists the file paths in the order `index.files` iterates. Tests compare the result with literal
// or sorted vectors, so they also check that files are kept in byte-wise path order.
std::vector<std::string> paths_of(const FsIndex& index) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : index.files) out.push_back(path);
  return out;
}

// Directory path -> id hex, checked both ways: by path and by id.
std::map<std::string, std::string> dirs_of(const FsIndex& index) {
  // Builds directory path -> hex id, and checks every entry three ways: `dir_path` maps the id
  // back to the path, `dir_id` maps the path to the id, and the id equals `dir_oid(path)` computed
  // on its own.
  std::map<std::string, std::string> out;
  for (const auto& [path, id] : index.dirs.all()) {
    out[path] = hex(id);
    EXPECT_EQ(index.dir_path(id), path);
    EXPECT_EQ(index.dir_id(path), id) << path;
    EXPECT_EQ(id, dir_oid(path)) << path;
  }
  // `all()` yields each directory once. Two entries with one path would collapse in `out` and make
  // this size differ.
  EXPECT_EQ(out.size(), index.dirs.size());
  return out;
}

// The hex `sha1_digest` gives for no bytes, as the first Sha1 check asserts. The tests use it for
// files whose content reads as empty.
const std::string kEmptySha = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kRootId = "81354a82551891ca9645887e4ed318b2010ba20c";  // sha1("dir:")

// Pins the digest helpers: the empty and "abc" digests, and directory ids for the root and a
// nested path. `dirs_of` relies on `dir_oid` being right.
TEST(Sha1, BlobAndDirectoryIds) {
  EXPECT_EQ(hex(sha1_digest({})), kEmptySha);
  EXPECT_EQ(hex(sha1_digest(text_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(dir_oid("")), kRootId);
  EXPECT_EQ(hex(dir_oid("a/b")), "98d2f23fa6aa8c1b00bf4260df5cc20164e445d9");
}

// Covers two documents: one where "fs" was never made, and one where `fs_map` made it empty. Both
// index no files or blobs, only the root directory.
TEST(FsIndexBuild, DocumentWithoutFilesHoldsOnlyTheRoot) {
  crdt::Doc no_map;
  crdt::Doc empty_map;
  (void)fs_map(empty_map);
  for (crdt::Doc* doc : {&no_map, &empty_map}) {
    FsIndex index = FsIndex::build(*doc);
    EXPECT_TRUE(index.files.empty());
    EXPECT_TRUE(index.blob_ids.empty());
    EXPECT_TRUE(index.blob_paths.empty());
    EXPECT_EQ(dirs_of(index), (std::map<std::string, std::string>{{"", kRootId}}));
  }
  // build does not create the map; fs_map does, once.
  auto t = no_map.read();
  EXPECT_FALSE(t.get_map("fs").has_value());
}

// The second array names keys the peer removes after setting them: "gone" is set, then absent from
// the index.
TEST(FsIndexBuild, PeerFilesInByteOrderWithTheirIds) {
  YjsPeer* peer = YjsPeer::get();
  ASSERT_NE(peer, nullptr);
  auto doc = doc_of(peer->build(json::array({
                                    json::array({"a/b/c.txt", file_v("abc")}),
                                    json::array({"z", file_v("")}),
                                    json::array({"\xc3\xa9", file_v("e")}),
                                    json::array({"a.txt", file_v("abc")}),
                                    json::array({"a/d.txt", file_v("hello")}),
                                    json::array({"gone", file_v("x")}),
                                }),
                                json::array({"gone"})));
  FsIndex index = FsIndex::build(*doc);

  // '.' (0x2e) sorts before '/' (0x2f), and bytes above 0x7f after ASCII.
  EXPECT_EQ(paths_of(index), (std::vector<std::string>{"a.txt", "a/b/c.txt", "a/d.txt", "z", "\xc3\xa9"}));
  // A file without a "mode" key gets 100644, and without a "symlink_target" gets no target.
  EXPECT_EQ(index.files.at("a/d.txt").content, text_bytes("hello"));
  EXPECT_EQ(index.files.at("a/d.txt").mode, 100644u);
  EXPECT_FALSE(index.files.at("a/d.txt").symlink_target.has_value());

  // Every shown file has a blob id, even an empty one.
  EXPECT_EQ(index.blob_ids.size(), index.files.size());
  EXPECT_EQ(hex(index.blob_ids.at("a/d.txt")), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(hex(index.blob_ids.at("z")), kEmptySha);
  // Equal contents share one id, which names one of their paths.
  EXPECT_EQ(index.blob_ids.at("a.txt"), index.blob_ids.at("a/b/c.txt"));
  const std::string_view shared = index.blob_path(index.blob_ids.at("a.txt")).value();
  EXPECT_TRUE(shared == "a.txt" || shared == "a/b/c.txt") << shared;
  // Five files hold four distinct contents ("abc", "", "e", "hello"); the two "abc" files share
  // one entry.
  EXPECT_EQ(index.blob_paths.size(), 4u);

  // Directories come only from file ancestors: "a" and "a/b". The top-level files "z" and the
  // two-byte name add none.
  EXPECT_EQ(dirs_of(index), (std::map<std::string, std::string>{
                                {"", kRootId},
                                {"a", "63092172e4782273f0396ebdfbdd8d70037a5197"},
                                {"a/b", "98d2f23fa6aa8c1b00bf4260df5cc20164e445d9"},
                            }));
}

// Shows how `read_mode` turns each value kind a peer can store into 32 bits. Fractions truncate,
// and negative floats give 0. Floats at or above 2^32 saturate to 4294967295. Bigints keep their
// low 32 bits, so "4294967296" gives 0 and "-1" gives 4294967295. Anything that is not a number
// falls back to 100644.
TEST(FsIndexBuild, ModeOfEveryKindAPeerMayStore) {
  struct Case {
    const char* name;
    json mode;  // null: no "mode" key
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"small integer", num_v(100755), 100755},
      {"integral float", num_v(100644.0), 100644},
      {"fraction truncates", num_v(100644.9), 100644},
      {"negative float", num_v(-1.5), 0},
      {"float at 2^32 saturates", num_v(4294967296.0), 4294967295u},
      {"huge float saturates", num_v(1e20), 4294967295u},
      {"float below 2^32", num_v(4294967295.0), 4294967295u},
      {"bigint", {{"bigint", "100755"}}, 100755},
      {"bigint takes low 32 bits", {{"bigint", "4294967296"}}, 0},
      {"negative bigint", {{"bigint", "-1"}}, 4294967295u},
      {"missing", nullptr, 100644},
      {"string", str_v("100755"), 100644},
      {"boolean", {{"json", true}}, 100644},
      {"null", {{"json", nullptr}}, 100644},
      {"nested map", map_v(json::object()), 100644},
  };
  YjsPeer* peer = YjsPeer::get();
  ASSERT_NE(peer, nullptr);
  json set = json::array();
  // Each case becomes a file named by its case name with content "x". A null mode leaves the key
  // out, which tests the missing-key default.
  for (const Case& c : cases) {
    json fields = {{"content", bytes_v("x")}};
    if (!c.mode.is_null()) fields["mode"] = c.mode;
    set.push_back(json::array({c.name, map_v(fields)}));
  }
  FsIndex index = FsIndex::build(*doc_of(peer->build(set)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(index.files.contains(c.name));
    EXPECT_EQ(index.files.at(c.name).mode, c.expected);
  }
}

// Covers values only reachable from native code. A NaN and the minimum 64-bit integer both give 0.
// An unsupported value and no value give the 100644 default.
TEST(FsIndexBuild, ReadModeOfValuesNoPeerCanSend) {
  EXPECT_EQ(read_mode(crdt::Value(crdt::Any::number(std::nan("")))), 0u);
  EXPECT_EQ(read_mode(crdt::Value(crdt::Any::integer(std::numeric_limits<std::int64_t>::min()))), 0u);
  EXPECT_EQ(read_mode(crdt::Value(crdt::Unsupported{"text"})), 100644u);
  EXPECT_EQ(read_mode(std::nullopt), 100644u);
}

// Both byte kinds give the file's content. A string, a number or no "content" key give empty
// content and the empty-content digest.
TEST(FsIndexBuild, ContentAndTargetKinds) {
  YjsPeer* peer = YjsPeer::get();
  ASSERT_NE(peer, nullptr);
  auto doc = doc_of(peer->build(json::array({
      json::array({"binary", map_v({{"content", bytes_v("bin")}})}),
      json::array({"any", map_v({{"content", any_bytes_v("anybytes")}})}),
      json::array({"string", map_v({{"content", str_v("text")}})}),
      json::array({"number", map_v({{"content", num_v(7)}})}),
      json::array({"none", map_v({{"mode", num_v(100755)}})}),
      json::array(
          {"link",
           map_v({{"content", bytes_v("target/x")}, {"mode", num_v(120000)}, {"symlink_target", str_v("target/x")}})}),
      json::array({"odd-target", map_v({{"content", bytes_v("t")}, {"symlink_target", num_v(1)}})}),
  })));
  FsIndex index = FsIndex::build(*doc);
  EXPECT_EQ(index.files.at("binary").content, text_bytes("bin"));
  EXPECT_EQ(index.files.at("any").content, text_bytes("anybytes"));
  for (const char* empty : {"string", "number", "none"}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(index.files.at(empty).content.empty());
    EXPECT_EQ(hex(index.blob_ids.at(empty)), kEmptySha);
  }
  // A string "symlink_target" is kept as given, next to its mode 120000.
  const FileEntry& link = index.files.at("link");
  EXPECT_EQ(link.symlink_target, std::optional<std::string>("target/x"));
  EXPECT_EQ(link.mode, 120000u);
  EXPECT_EQ(hex(index.blob_ids.at("link")), "eec2af9efa09879f67a9f034ff10355f8c9d2181");
  // A target that is not a string is dropped, not converted: the file stays, without a target.
  EXPECT_FALSE(index.files.at("odd-target").symlink_target.has_value());
}

// Values under "fs" that are not maps give neither a file nor a directory for their parent
// components. Only the root remains.
TEST(FsIndexBuild, ValuesThatAreNotMapsMakeNoFileAndNoDirectory) {
  YjsPeer* peer = YjsPeer::get();
  ASSERT_NE(peer, nullptr);
  auto doc = doc_of(peer->build(json::array({
      json::array({"d1/string", str_v("x")}),
      json::array({"d2/array", {{"yarray", json::array({1, 2})}}}),
      json::array({"d3/json-array", {{"json", json::array({1})}}}),
      json::array({"d4/bytes", bytes_v("x")}),
      json::array({"d5/number", num_v(1)}),
  })));
  FsIndex index = FsIndex::build(*doc);
  EXPECT_TRUE(index.files.empty());
  EXPECT_EQ(dirs_of(index), (std::map<std::string, std::string>{{"", kRootId}}));
}

// Installs the trace capture and clears it, so each test sees only its own events.
class UnsafeKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = platform::trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }
  // Every event on `kMpTarget` must be the unsafe-key WARN. The text of its single "key" field is
  // rendered by `append_value`, which quotes it, as the expected strings show.
  std::vector<std::string> warned_keys() {
    std::vector<std::string> out;
    for (const auto& e : capture_->events_for(kMpTarget)) {
      EXPECT_EQ(e.level, platform::trace::Level::Warn);
      EXPECT_EQ(e.message, "mp: skipping unsafe path key");
      std::string text;
      if (e.fields.size() == 1 && e.fields[0].name == "key") platform::trace::append_value(text, e.fields[0].value);
      out.push_back(text);
    }
    return out;
  }
  std::shared_ptr<platform::trace::CaptureLayer> capture_;
};

// Unsafe keys: empty; leading, trailing or doubled slashes; "." or ".." components; and a ".git"
// component in any letter case.
const char* const kUnsafe[] = {"",     "/a",     "a/",      "/",         "a//b",  ".",     "..",
                                "./a",  "a/.",    "a/./b",   "a/../b",    "../a",  ".git",  ".GIT/x",
                                "a/.Git", "a/.gIt/b"};
// Safe keys: dots inside a name, components of three dots, and names that only start like ".git"
// or are shorter than it.
const char* const kSafe[] = {".a", "a.", "..a", "a..", "a/.b", "a/b..", "...", "a/.../b", ".gitx/y", "a/.gi", "git"};

TEST_F(UnsafeKeys, AreSkippedAndWarnedOnceEach) {
  YjsPeer* peer = YjsPeer::get();
  ASSERT_NE(peer, nullptr);
  json set = json::array();
  for (const char* key : kUnsafe) set.push_back(json::array({key, file_v("u")}));
  // The key with an embedded NUL is built with an explicit length of 3, since a C string would end
  // at the NUL.
  set.push_back(json::array({std::string("a\0b", 3), file_v("u")}));
  for (const char* key : kSafe) set.push_back(json::array({key, file_v("s")}));
  auto doc = doc_of(peer->build(set));

  // Builds through an `IndexLock`, which remembers what it has warned about. The rebuild further
  // down relies on this.
  IndexLock lock;
  FsIndex index = lock.build(*doc).index;
  std::vector<std::string> expected_files(std::begin(kSafe), std::end(kSafe));
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(paths_of(index), expected_files);
  // Only the safe keys' ancestors: nothing from "a//b", "/a", "a/../b" or ".GIT/x".
  std::vector<std::string> dirs;
  for (const auto& [path, id] : dirs_of(index)) dirs.push_back(path);
  // ".gitx" comes from ".gitx/y". "a" comes from the "a/..." keys, and "a/..." from "a/.../b".
  // Unsafe keys add no ancestors.
  EXPECT_EQ(dirs, (std::vector<std::string>{"", ".gitx", "a", "a/..."}));

  std::vector<std::string> warned = warned_keys();
  std::sort(warned.begin(), warned.end());
  std::vector<std::string> expected_warned;
  // Each unsafe key is warned once, quoted. The NUL key shows as an escaped \0 inside the quotes.
  for (const char* key : kUnsafe) expected_warned.push_back(fmt::format("\"{}\"", key));
  expected_warned.push_back("\"a\\0b\"");
  std::sort(expected_warned.begin(), expected_warned.end());
  EXPECT_EQ(warned, expected_warned);

  // A rebuild through the same lock warns no more; a bare build always does.
  capture_->clear();
  (void)lock.build(*doc);
  EXPECT_TRUE(warned_keys().empty());
  (void)FsIndex::build(*doc);
  // The bare `FsIndex::build` keeps no memory of earlier warnings, so it names all 17 unsafe keys
  // again.
  EXPECT_EQ(warned_keys().size(), expected_warned.size());
}

TEST(IsSafePathKey, Table) {
  for (const char* key : kUnsafe) EXPECT_FALSE(is_safe_path_key(key)) << key;
  EXPECT_FALSE(is_safe_path_key(std::string_view("a\0b", 3)));
  for (const char* key : kSafe) EXPECT_TRUE(is_safe_path_key(key)) << key;
  EXPECT_TRUE(is_safe_path_key("src/main.rs"));
}

// Builds from one lock carry increasing `seq`. `install` returns false, and changes nothing, for a
// build older than the one installed.
TEST(IndexLockInstall, AnOlderBuildNeverReplacesANewerOne) {
  crdt::Doc doc;
  crdt::MapRef fs = fs_map(doc);
  auto add = [&](const char* path) {
    crdt::WriteTxn t = doc.write();
    fs.insert_map(t, path).insert(t, "content", crdt::Any::bytes(text_bytes(path)));
  };
  IndexLock lock;
  add("one");
  BuiltIndex older = lock.build(doc);
  add("two");
  BuiltIndex newer = lock.build(doc);
  EXPECT_LT(older.seq, newer.seq);

  EXPECT_TRUE(run_awaitable(lock.install(std::move(newer))));
  EXPECT_FALSE(run_awaitable(lock.install(std::move(older))));
  // Reads the installed index under a `ReadGuard` inside a coroutine, since `read()` is awaitable.
  auto files = run_awaitable([](IndexLock& l) -> boost::asio::awaitable<std::vector<std::string>> {
    IndexLock::ReadGuard index = co_await l.read();
    co_return paths_of(*index);
  }(lock));
  // The index that survived is the newer build, holding both files.
  EXPECT_EQ(files, (std::vector<std::string>{"one", "two"}));

  // In order, each build installs.
  add("three");
  // A build that is newer than the installed one installs.
  EXPECT_TRUE(run_awaitable(lock.install(lock.build(doc))));
}


// Everything an index holds, in comparable form.
struct Shape {
  // A file is compared as content text, mode and target. `blob_paths` becomes a set so that
  // comparing ignores the order of the paths sharing an id.
  std::map<std::string, std::tuple<std::string, std::uint32_t, std::optional<std::string>>> files;
  std::map<std::string, std::string> blob_ids;
  std::map<std::string, std::set<std::string>> blob_paths;
  std::map<std::string, std::string> dirs;
  friend bool operator==(const Shape&, const Shape&) = default;
};

Shape shape_of(const FsIndex& index) {
  Shape s;
  for (const auto& [path, f] : index.files)
    s.files[path] = {std::string(f.content.begin(), f.content.end()), f.mode, f.symlink_target};
  for (const auto& [path, id] : index.blob_ids) s.blob_ids[path] = hex(id);
  for (const auto& [id, paths] : index.blob_paths) s.blob_paths[hex(id)] = {paths.begin(), paths.end()};
  // Going through `dirs_of` also runs its three-way directory checks on each index compared.
  s.dirs = dirs_of(index);
  return s;
}

// The installed index's shape, read under the lock's read guard.
Shape current_shape(IndexLock& lock) {
  return run_awaitable([](IndexLock& l) -> boost::asio::awaitable<Shape> {
    IndexLock::ReadGuard index = co_await l.read();
    co_return shape_of(*index);
  }(lock));
}

// Seeded: local edits and a peer's updates (files set, rewritten, re-moded,
// removed, nested, equal contents, unsafe keys, keys that are both a file
// and a directory); after each round, the refreshed index equals a full
// build of the same document.
TEST(IndexRefresh, FollowsChangedKeysToWhatAFullBuildGives) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The keys mix files that are also directories of others ("a", "a/b", "a/b/c"), a deep path
    // and two unsafe keys ("a//b", "../up").
    const std::vector<std::string> keys = {"a", "a/b", "a/b/c", "a/x.txt", "b/c/d/e", "z.txt", "a//b", "../up", "d/e"};
    // "same" is listed twice, so equal contents sharing one blob id come up often.
    const std::vector<std::string> contents = {"", "same", "same", "other", "longer content here"};
    crdt::Doc doc(1);
    crdt::Doc peer(2);
    IndexLock lock;
    run_awaitable(lock.refresh(doc));
    for (int round = 0; round < 40; ++round) {
      for (int op = 0, n = 1 + static_cast<int>(pick(4)); op < n; ++op) {
        // Remote edits are made on the peer document, then carried to `doc` as the diff from
        // `doc`'s state vector, as a network update would arrive.
        const bool remote = pick(2) == 0;
        crdt::Doc& d = remote ? peer : doc;
        const std::string& key = keys[pick(keys.size())];
        {
          crdt::WriteTxn t = d.write();
          crdt::MapRef fs = t.get_or_create_map("fs");
          // There are five operations: (0) a fresh file map with content and mode; (1) rewrite the
          // content; (2) set mode 120000; (3) remove the key; (default) replace it with a string,
          // which is not a file. Cases 1 and 2 do nothing when the key holds no map.
          switch (pick(5)) {
            case 0: {
              crdt::MapRef f = fs.insert_map(t, key);
              f.insert(t, "content", crdt::Any::bytes(text_bytes(contents[pick(contents.size())])));
              f.insert(t, "mode", mode_value(pick(2) ? 100644 : 100755));
              break;
            }
            case 1: {
              const std::string& content = contents[pick(contents.size())];
              if (auto f = fs.get_map(t, key)) {
                f->insert(t, "content", crdt::Any::bytes(text_bytes(content)));
              }
              break;
            }
            case 2: {
              if (auto f = fs.get_map(t, key)) {
                f->insert(t, "mode", mode_value(120000));
              }
              break;
            }
            case 3: fs.remove(t, key); break;
            default: fs.insert(t, key, crdt::Any::string("not a file")); break;
          }
        }
        if (remote) {
          const crdt::StateVector have = doc.read().state_vector();
          const crdt::Bytes update = peer.read().encode_state_as_update(have);
          ASSERT_TRUE(doc.apply_update(update));
        }
      }
      // Every third round or so the peer receives `doc`'s edits, so later peer edits can land on
      // keys the local side wrote.
      if (pick(3) == 0) {
        const crdt::StateVector have = peer.read().state_vector();
        const crdt::Bytes update = doc.read().encode_state_as_update(have);
        ASSERT_TRUE(peer.apply_update(update));
      }
      // After every round, refreshing by changed keys must give exactly what a full build of the
      // same document gives.
      run_awaitable(lock.refresh(doc));
      ASSERT_EQ(current_shape(lock), shape_of(FsIndex::build(doc))) << "round " << round;
    }
  }
}

// Two peers' edits that crossed can leave a file at x and files below x/:
// in whatever order the keys come, the file shows and what is below it
// waits, unseen, until the file goes.
TEST(FsIndexShadow, AFileHidesTheFilesBelowItWhateverTheOrder) {
  // Sorted first, so `next_permutation` visits all 720 insertion orders.
  std::vector<std::string> keys = {"x", "x/a", "x/a/b", "x/c", "y", "xy"};
  std::sort(keys.begin(), keys.end());
  // Each file's content is its own key, so each has a distinct blob id.
  const auto put = [](FsIndex& index, const std::string& key) {
    FileEntry entry;
    entry.content = SharedBytes::of(text_bytes(key));
    index.put(key, entry, sha1_digest(entry.content.span()));
  };
  do {
    FsIndex index = FsIndex::empty();
    for (const std::string& key : keys) put(index, key);
    SCOPED_TRACE(fmt::format("{}", fmt::join(keys, " ")));
    // "x" hides "x/a", "x/a/b" and "x/c". "xy" starts with "x" but is not below it, so it shows.
    EXPECT_EQ(paths_of(index), (std::vector<std::string>{"x", "xy", "y"}));
    // Hidden files add no directories: "x" is a file, so no directory "x" exists.
    EXPECT_EQ(dirs_of(index).size(), 1u);  // the root alone
    // A hidden file's blob cannot be found by id.
    EXPECT_EQ(index.blob_path(sha1_digest(text_bytes("x/c"))), std::nullopt);
    // Erasing "x" shows "x/a" and "x/c". "x/a/b" stays hidden, now under the file "x/a". The
    // directories are the root and "x".
    index.erase("x");
    EXPECT_EQ(paths_of(index), (std::vector<std::string>{"x/a", "x/c", "xy", "y"}));
    EXPECT_EQ(dirs_of(index).size(), 2u);
    ASSERT_TRUE(index.blob_path(sha1_digest(text_bytes("x/c"))));
    // Erasing "x/a" in turn shows "x/a/b".
    index.erase("x/a");
    EXPECT_EQ(paths_of(index), (std::vector<std::string>{"x/a/b", "x/c", "xy", "y"}));
    // Putting "x" back hides all three again.
    put(index, "x");
    EXPECT_EQ(paths_of(index), (std::vector<std::string>{"x", "xy", "y"}));
    // Hidden entries can be erased too. Once they and "x" are gone, nothing is kept in `shadowed`.
    index.erase("x/a/b");
    index.erase("x/c");
    index.erase("x");
    EXPECT_EQ(paths_of(index), (std::vector<std::string>{"xy", "y"}));
    EXPECT_TRUE(index.shadowed.empty());
  } while (std::next_permutation(keys.begin(), keys.end()));
}

// Regression: the WARN about a hidden file came at every rebuild and every
// write of it (13,266 times in ten minutes); it comes once each time a
// file becomes hidden.
class HiddenFiles : public UnsafeKeys {};
TEST_F(HiddenFiles, EachIsNamedOnceEachTimeItBecomesHidden) {
  crdt::Doc doc;
  // "x/a" is written before "x", so the refresh sees "x/a" become hidden by the file written after
  // it.
  crdt::MapRef fs = fs_map(doc);
  auto set = [&](const char* path, const char* text) {
    crdt::WriteTxn t = doc.write();
    fs.insert_map(t, path).insert(t, "content", crdt::Any::bytes(text_bytes(text)));
  };
  auto remove = [&](const char* path) {
    crdt::WriteTxn t = doc.write();
    fs.remove(t, path);
  };
  auto hidden_warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture_->events_for(kMpTarget)) {
      if (e.message != "mp: a file of the document hides the file below it") continue;
      std::string text;
      if (e.fields.size() == 1) platform::trace::append_value(text, e.fields[0].value);
      out.push_back(text);
    }
    return out;
  };
  IndexLock lock;
  set("x/a", "1");
  set("x", "file");
  run_awaitable(lock.refresh(doc));
  // One warning names the hidden key, quoted.
  EXPECT_EQ(hidden_warnings(), (std::vector<std::string>{"\"x/a\""}));
  // Rewrites of the hidden file, rebuilds whole or by key: nothing new.
  for (int i = 0; i < 5; ++i) {
    set("x/a", std::to_string(i).c_str());
    run_awaitable(lock.refresh(doc));
    EXPECT_TRUE(run_awaitable(lock.install(lock.build(doc))));
  }
  EXPECT_EQ(hidden_warnings().size(), 1u);
  // Shown again, then hidden again: named again.
  remove("x");
  run_awaitable(lock.refresh(doc));
  set("x", "file again");
  run_awaitable(lock.refresh(doc));
  EXPECT_EQ(hidden_warnings(), (std::vector<std::string>{"\"x/a\"", "\"x/a\""}));
}

// A key of thousands of components: directories cost one node each, each
// with the id of its whole path, and they go with the file.
TEST(IndexRefresh, DeepKeyIsLinearAndItsDirectoriesGoWithIt) {
  // The key has 8000 components, "d0/d1/…/d6/d0/…" repeating by i % 7. It is one file with 7999
  // ancestor directories.
  constexpr int kDepth = 8000;
  std::string key;
  for (int i = 0; i < kDepth; ++i) key += (i ? "/d" : "d") + std::to_string(i % 7);
  crdt::Doc doc(1);
  IndexLock lock;
  run_awaitable(lock.refresh(doc));
  {
    crdt::WriteTxn t = doc.write();
    t.get_or_create_map("fs").insert_map(t, key).insert(t, "content", crdt::Any::bytes(text_bytes("deep")));
  }
  run_awaitable(lock.refresh(doc));
  run_awaitable([](IndexLock& l, std::string key) -> boost::asio::awaitable<void> {
    IndexLock::ReadGuard index = co_await l.read();
    EXPECT_EQ(index->dirs.size(), static_cast<std::size_t>(kDepth));  // the root and kDepth - 1 ancestors
    // Both the deepest directory, the key up to its last slash, and one about halfway down resolve
    // in both directions.
    const std::string parent = key.substr(0, key.rfind('/'));
    EXPECT_EQ(index->dir_id(parent), dir_oid(parent));
    EXPECT_EQ(index->dir_path(dir_oid(parent)), parent);
    const std::string mid = key.substr(0, key.find('/', key.size() / 2));
    EXPECT_EQ(index->dir_id(mid), dir_oid(mid));
  }(lock, key));
  {
    // Removing the one key removes all its directories with it, leaving the same shape as an empty
    // index.
    crdt::WriteTxn t = doc.write();
    t.get_or_create_map("fs").remove(t, key);
  }
  run_awaitable(lock.refresh(doc));
  EXPECT_EQ(current_shape(lock), shape_of(FsIndex::empty()));
}

// The index shares the document's bytes: no copy of a file's content.
TEST(IndexRefresh, SharesContentWithTheDocument) {
  crdt::Doc doc(1);
  IndexLock lock;
  {
    crdt::WriteTxn t = doc.write();
    // 1 MiB of the byte 7, large enough that a copy would be noticed.
    t.get_or_create_map("fs").insert_map(t, "big").insert(t, "content", crdt::Any::bytes(crdt::Bytes(1 << 20, 7)));
  }
  run_awaitable(lock.refresh(doc));
  const void* in_doc = nullptr;
  {
    crdt::ReadTxn t = doc.read();
    // The document's buffer address is taken inside a read transaction. The check after it is that
    // the index's content points at the same bytes.
    in_doc = t.get_map("fs")->get_map(t, "big")->get_binary(t, "content")->data();
  }
  run_awaitable([](IndexLock& l, const void* in_doc) -> boost::asio::awaitable<void> {
    IndexLock::ReadGuard index = co_await l.read();
    EXPECT_EQ(static_cast<const void*>(index->files.at("big").content.data()), in_doc);
  }(lock, in_doc));
}


// Seeded stress: writers on several threads edit and refresh at once, a
// peer's updates arrive on another, and a full build races them through
// build/install; once all settle, one more refresh gives what a full build
// gives.
TEST(IndexRefresh, ConcurrentWritersAndBuildsSettleOnTheDocument) {
  // Each seed runs 4 writer threads of 150 edits each on keys "d0..2/f0..19", removing one edit in
  // four. A fifth thread applies 100 peer updates that only set modes under "p/".
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    crdt::Doc doc(1);
    IndexLock lock;
    run_awaitable(lock.refresh(doc));
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(seed * 10 + static_cast<std::uint32_t>(w));
        for (int i = 0; i < 150; ++i) {
          const std::string key = fmt::format("d{}/f{}", rng() % 3, rng() % 20);
          {
            crdt::WriteTxn t = doc.write();
            crdt::MapRef fs = t.get_or_create_map("fs");
            if (rng() % 4 == 0) {
              fs.remove(t, key);
            } else {
              fs.insert_map(t, key).insert(t, "content", crdt::Any::bytes(text_bytes(fmt::format("{}:{}", w, i))));
            }
          }
          // Writer 3 does a full build and install on every tenth edit. Its result is ignored,
          // since a newer build may already have installed.
          if (w == 3 && i % 10 == 0) {
            (void)run_awaitable(lock.install(lock.build(doc)));
          } else {
            run_awaitable(lock.refresh(doc));
          }
        }
      });
    }
    threads.emplace_back([&] {
      crdt::Doc peer(2);
      std::mt19937 rng(seed);
      for (int i = 0; i < 100; ++i) {
        {
          crdt::WriteTxn t = peer.write();
          t.get_or_create_map("fs")
              .insert_map(t, fmt::format("p/{}", rng() % 30))
              .insert(t, "mode", mode_value(100755));
        }
        // Each peer update is the diff from `doc`'s state vector, applied while the writers are
        // committing.
        const crdt::StateVector have = doc.read().state_vector();
        const crdt::Bytes update = peer.read().encode_state_as_update(have);
        EXPECT_TRUE(doc.apply_update(update));
      }
    });
    for (auto& t : threads) t.join();
    // Once every thread has joined, one last refresh must catch up with whatever the racing
    // refreshes and installs left behind.
    run_awaitable(lock.refresh(doc));
    EXPECT_EQ(current_shape(lock), shape_of(FsIndex::build(doc)));
  }
}

}  // namespace
}  // namespace vorn::core
