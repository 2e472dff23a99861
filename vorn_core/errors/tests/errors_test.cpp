/*
 * Checks the display and debug texts of the core error types and how each converts into the layer
 * above it. The Fault tests pin that a fault records where it was raised and that copies share one
 * boxed error. Table tests cover every alternative of DataError, SessionError, LlError and
 * FsError. Conversion tests cover heap errors, repository refusals retold in path terms, and
 * WalError giving up its fault or its LlError. A chain of small Result-returning steps shows
 * VORN_TRY wrapping each layer's error in the next without rebuilding it. Expected locations are
 * built from kThisFile and the fault's own recorded line and column, so no line number is written
 * out by hand.
 */
#include "vorn_core/errors/fault.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"
#include "sdk/status.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/errors/io_error.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/errors/sdk_context.hpp"
#include "vorn_core/errors/session_error.hpp"
#include "vorn_core/errors/wal_error.hpp"

namespace vorn::core {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using platform::debug::kPretty;

// Must equal the path the fault machinery records, relative to the repository root; moving or
// renaming this test file breaks every location check below.
constexpr std::string_view kThisFile = "vorn_core/errors/tests/errors_test.cpp";

// The "(at file:line:column)" part a fault raised from `loc` shows.
std::string at(const Fault& f) {
  // Reads the line and column back from the fault itself, so callers check the layout of the text,
  // not where the fault was made.
  return fmt::format("{}:{}:{}", kThisFile, f.location().line(), f.location().column());
}

// Hands back the Fault held by an LlError, or a shared placeholder internal fault when the error
// holds another alternative, so a caller never dereferences null.
const Fault& fault_of(const LlError& e) {
  // A function-local static is built once, so the returned reference stays valid after the call.
  static const Fault kNone = Fault::internal("no fault");
  const Fault* f = e.get_if<Fault>();
  return f ? *f : kNone;
}

// One Sdk failure: context op "vcs_channel" on resource "acme/site" with a NotFound status. It is
// reused by the DataError table and the path-terms conversion table.
DataError sdk_failure() {
  return DataError::Sdk{SdkContext{"vcs_channel", "acme/site"},
                        sdk::Status{sdk::Status::Code::NotFound, "no \"site\" here"}};
}

// Every byte of the id is `byte`. For 0xab the CommitHasConflicts case expects a display of forty
// characters, all "ab" pairs.
sdk::CommitId commit_of(std::uint8_t byte) {
  sdk::CommitId::Bytes b;
  b.fill(byte);
  return sdk::CommitId(b);
}

// ---------------------------------------------------------------- Fault

TEST(FaultText, InternalFaultShowsMessageAndRaisingLocation) {
  // __LINE__ + 1 is the line of the internal_fault call below, so these two lines must stay
  // adjacent.
  const std::uint32_t line = __LINE__ + 1;
  const LlError e = internal_fault("read called on a directory inode");
  const Fault& f = fault_of(e);
  // The message and location checks below apply to Internal faults; a System fault displays
  // differently.
  ASSERT_EQ(f.kind(), Fault::Kind::Internal);
  // The recorded file is the raising test file, relative to the repository root.
  EXPECT_EQ(f.location().file(), kThisFile);
  EXPECT_EQ(f.location().line(), line);
  // Only a non-zero column is required here; the exact value is read back from the fault in the
  // expected texts.
  EXPECT_GT(f.location().column(), 0u);
  // Display is the "internal vorn bug: " prefix, the raw message, then the location in
  // parentheses.
  EXPECT_EQ(display_text(e),
            fmt::format("internal vorn bug: read called on a directory inode (at {}:{}:{})", kThisFile, line,
                        f.location().column()));
  // Debug nests the message as an escaped string and the location as a named-field struct. The
  // doubled braces are fmt escapes for literal braces.
  EXPECT_EQ(debug_text(e), fmt::format("Fault(Internal(\"read called on a directory inode\", Location {{ file: "
                                       "\"{}\", line: {}, column: {} }}))",
                                       kThisFile, line, f.location().column()));
}

// Two faults with the same text, made on consecutive lines, differ only in their recorded
// location.
TEST(FaultText, SameMessageFromTwoPlacesIsToldApartByLocation) {
  const Fault a = Fault::internal("guard missing");
  const Fault b = Fault::internal("guard missing");
  // Relies on a and b being declared on adjacent lines.
  EXPECT_EQ(a.location().line() + 1, b.location().line());
  // The location is part of the display, so the two texts must differ.
  EXPECT_NE(display_text(a), display_text(b));
}

// A System fault displays the wrapped IoError's text with no "(at ...)" suffix, yet its debug form
// still carries the location.
TEST(FaultText, SystemFaultShowsInnerTextWithoutLocation) {
  // The expected texts show errno 2 as "No such file or directory" with kind NotFound.
  const Fault f = Fault::system(IoError::from_errno(2));
  EXPECT_EQ(display_text(f), "system error: No such file or directory (os error 2)");
  EXPECT_EQ(debug_text(f), fmt::format("System(Os {{ code: 2, kind: NotFound, message: \"No such file or directory\" "
                                       "}}, Location {{ file: \"{}\", line: {}, column: {} }})",
                                       kThisFile, f.location().line(), f.location().column()));
}

// Display writes the quotes and the newline as they are; debug escapes them.
TEST(FaultText, StringErrorIsEscapedInDebugButNotInDisplay) {
  const Fault f = Fault::internal("bad \"quote\"\n");
  EXPECT_EQ(display_text(f), fmt::format("internal vorn bug: bad \"quote\"\n (at {})", at(f)));
  // Thirty characters cover the escaped message and stop before the location fields.
  EXPECT_EQ(debug_text(f).substr(0, 30), R"(Internal("bad \"quote\"\n", Lo)");
}

// The kPretty form indents each nested level by four spaces and puts a comma after every field,
// the last one included.
TEST(FaultText, PrettyDebugPutsEachPartOnItsOwnLine) {
  const Fault f = Fault::internal("x");
  EXPECT_EQ(debug_text(f, kPretty), fmt::format("Internal(\n"
                                                "    \"x\",\n"
                                                "    Location {{\n"
                                                "        file: \"{}\",\n"
                                                "        line: {},\n"
                                                "        column: {},\n"
                                                "    }},\n"
                                                ")",
                                                kThisFile, f.location().line(), f.location().column()));
}

// A copy shares the boxed error object; a fresh Fault with the same text gets its own.
TEST(FaultText, CopiesShareTheBoxedErrorObject) {
  const Fault f = Fault::internal("x");
  const Fault copy = f;  // NOLINT: the copy is the point
  EXPECT_TRUE(copy.error().same_object(f.error()));
  EXPECT_FALSE(Fault::internal("x").error().same_object(f.error()));
}

// ---------------------------------------------------------------- DataError

TEST(DataErrorText, EveryVariantDisplayAndDebug) {
  // Kept outside the table so its expected display can call at() on the same fault the case holds.
  const Fault missing_state = Fault::internal("repo state not initialized");
  struct Case {
    DataError error;
    std::string display;
    std::string debug;
  };
  // One case per DataError alternative, plus a quote-escaping case and a SessionError wrapped as
  // Session(...). Display shows inner text; debug shows the alternative's name.
  const Case cases[] = {
      {DataError::OrgNotFound{"acme"}, "org 'acme' not found", R"(OrgNotFound("acme"))"},
      {DataError::RepoNotFound{"acme", "site"}, "repo 'acme/site' not found", R"(RepoNotFound("acme", "site"))"},
      {DataError::OrgUnavailable{"acme", "parsing base url: relative URL without a base"},
       "org 'acme' could not be mounted: parsing base url: relative URL without a base",
       R"(OrgUnavailable("acme", "parsing base url: relative URL without a base"))"},
      {DataError::ReadOnly{}, "mount is read-only", "ReadOnly"},
      {DataError::MountModeMismatch{"acme"}, "org 'acme' is in 'mount all' mode; explicit mode required",
       R"(MountModeMismatch("acme"))"},
      {DataError::CommitHasConflicts{commit_of(0xab)},
       "commit 'abababababababababababababababababababab' has conflicts",
       "CommitHasConflicts(" + debug_text(commit_of(0xab)) + ")"},
      {DataError::NoActiveChange{},
       "no active change on this empty repo \xe2\x80\x94 write a file or run 'vorn new' first", "NoActiveChange"},
      {sdk_failure(),
       R"(vcs_channel on acme/site: code: 'Some requested entity was not found', message: "no \"site\" here")",
       R"(Sdk(ErrorWithContext { context: SdkContext { op: "vcs_channel", resource: "acme/site" }, source: )" +
           debug_text(sdk::SdkError(sdk::Status{sdk::Status::Code::NotFound, "no \"site\" here"})) + " })"},
      {missing_state, "internal vorn bug: repo state not initialized (at " + at(missing_state) + ")",
       "Fault(" + debug_text(missing_state) + ")"},
      {DataError::OrgNotFound{"a\"b"}, "org 'a\"b' not found", R"(OrgNotFound("a\"b"))"},
      {SessionError(SessionError::Closed{"ws://mp/s"}),
       "multiplayer session ws://mp/s closed the connection before its initial sync ended",
       R"(Session(Closed { uri: "ws://mp/s" }))"},
  };
  // SCOPED_TRACE labels each failure with its expected debug text, telling the rows apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display_text(c.error), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

// A session that cannot be joined is the service's or the network's
// condition: one text per kind, naming the session's URI.
TEST(SessionErrorText, EveryVariantDisplayAndDebug) {
  const std::string uri = "wss://mp.example/s/1";
  struct Case {
    SessionError error;
    std::string display;  // after "multiplayer session {uri} "
    std::string debug;
  };
  // Seven cases, one per SessionErrorKinds alternative. Only the text after the URI differs; debug
  // shows each field by name.
  const Case cases[] = {
      {SessionError::Refused{uri, 400, "Bad Request", "no \"room\""},
       "refused the connection: 400 Bad Request (body: no \"room\")",
       R"(Refused { uri: "wss://mp.example/s/1", status: 400, reason: "Bad Request", body: "no \"room\"" })"},
      {SessionError::Unreachable{uri, "connect: timeout"}, "could not be reached: connect: timeout",
       R"(Unreachable { uri: "wss://mp.example/s/1", cause: "connect: timeout" })"},
      {SessionError::Silent{uri, 15}, "sent nothing for 15s during its initial sync",
       R"(Silent { uri: "wss://mp.example/s/1", seconds: 15 })"},
      {SessionError::Unanswered{uri, 15}, "did not answer the sync for 15s during its initial sync",
       R"(Unanswered { uri: "wss://mp.example/s/1", seconds: 15 })"},
      {SessionError::Closed{uri}, "closed the connection before its initial sync ended",
       R"(Closed { uri: "wss://mp.example/s/1" })"},
      {SessionError::Broken{uri, "send: broken pipe"},
       "connection failed during its initial sync: send: broken pipe",
       R"(Broken { uri: "wss://mp.example/s/1", cause: "send: broken pipe" })"},
      {SessionError::BadData{uri, "unknown message kind: message kind 9"},
       "sent data the document cannot apply: unknown message kind: message kind 9",
       R"(BadData { uri: "wss://mp.example/s/1", cause: "unknown message kind: message kind 9" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display_text(c.error), "multiplayer session " + uri + " " + c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
    // Wrapping in DataError and then LlError must leave the display text unchanged.
    EXPECT_EQ(display_text(LlError(DataError(c.error))), display_text(c.error));
  }
}

// An SdkContext shows as "op on resource".
TEST(DataErrorText, SdkContextOnItsOwn) {
  const SdkContext ctx{"list_repos", "acme"};
  EXPECT_EQ(display_text(ctx), "list_repos on acme");
  EXPECT_EQ(debug_text(ctx), R"(SdkContext { op: "list_repos", resource: "acme" })");
  // An empty resource still keeps the space after "on".
  EXPECT_EQ(display_text(SdkContext{"get_commit", ""}), "get_commit on ");
}

// A REST server error under a context shows as "op on resource: http <status>: <message>".
TEST(DataErrorText, RestFailureUnderContext) {
  const DataError e = DataError::Sdk{SdkContext{"list_repos", "acme"},
                                     sdk::RestError(sdk::RestError::ServerError{503, "B"})};
  EXPECT_EQ(display_text(e), "list_repos on acme: http 503: B");
}

// ---------------------------------------------------------------- LlError

TEST(LlErrorText, EveryVariantDisplayAndDebug) {
  // Kept outside the table so its expected display can call at() on the same fault.
  const Fault fault = Fault::internal("itable lookup failed on active inode");
  struct Case {
    LlError error;
    std::string display;
    std::string debug;
  };
  // Notable rows: the largest 64-bit inode prints in full; negative and positive errno print as
  // given; Refused's debug shows the PathRefusal as a number; kSessionClosed's display leaves out
  // the path; DataError and Fault show their inner text, yet in debug they nest as Data(...) and
  // Fault(...).
  const Case cases[] = {
      {LlError::NotRepoInterior{7}, "inode 7 is not a repo child", "NotRepoInterior(7)"},
      {LlError::OutsideRepoInterior{8}, "inode 8 is outside any repo interior", "OutsideRepoInterior(8)"},
      {LlError::PathNotFound{5, "a.txt"}, "'a.txt' not found in inode 5",
       R"(PathNotFound { parent: 5, name: "a.txt" })"},
      {LlError::NotEmpty{9, "dir"}, "'dir' in inode 9 is not empty", R"(NotEmpty { parent: 9, name: "dir" })"},
      {LlError::SymlinkLoop{}, "symlink loop", "SymlinkLoop"},
      {LlError::IsDirectory{18446744073709551615ull}, "inode 18446744073709551615 is a directory",
       "IsDirectory(18446744073709551615)"},
      {LlError::NotDirectory{3}, "inode 3 is not a directory", "NotDirectory(3)"},
      {LlError::Unsupported{"mknod"}, "'mknod' is not supported", R"(Unsupported("mknod"))"},
      {LlError::Posix{-2}, "posix errno -2", "Posix(-2)"},
      {LlError::Posix{45}, "posix errno 45", "Posix(45)"},
      {LlError::NotMounted{"org1", "repo1"},
       "repo 'org1/repo1' is not mounted; run `vorn repo open repo1 --org org1` to mount",
       R"(NotMounted { org: "org1", repo: "repo1" })"},
      {LlError::Stale{12}, "inode 12 is stale (detached)", "Stale { addr: 12 }"},
      {LlError::InvalidArgument{"write offset overflow"}, "invalid argument: write offset overflow",
       R"(InvalidArgument("write offset overflow"))"},
      {LlError::MalformedConflict{14, 1, 1},
       "the service's conflict for inode 14 has 1 sides and 1 bases: a conflict needs one more side than bases",
       "MalformedConflict { addr: 14, sides: 1, bases: 1 }"},
      {LlError::Refused{PathRefusal::kNotFound, "/acme/site/a.txt"}, "path not found: /acme/site/a.txt",
       R"(Refused { why: 1, path: "/acme/site/a.txt" })"},
      {LlError::Refused{PathRefusal::kNotADirectory, "/acme/site/d"}, "path is not a directory: /acme/site/d",
       R"(Refused { why: 2, path: "/acme/site/d" })"},
      {LlError::Refused{PathRefusal::kSessionClosed, "/acme/site/x"}, "multiplayer session closed",
       R"(Refused { why: 3, path: "/acme/site/x" })"},
      {DataError(DataError::ReadOnly{}), "mount is read-only", "Data(ReadOnly)"},
      {DataError(DataError::OrgNotFound{"acme"}), "org 'acme' not found", R"(Data(OrgNotFound("acme")))"},
      {fault, "internal vorn bug: itable lookup failed on active inode (at " + at(fault) + ")",
       "Fault(" + debug_text(fault) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display_text(c.error), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

// A backend's refusal names a path of its repository; it becomes the full
// path in the path layer's words. Any other failure passes unchanged.
TEST(LlErrorConversion, RefusalsOfARepositoryAreToldInPathTerms) {
  // Builds an LlError holding DataError::Sdk whose context carries a PathRefusal and a path
  // relative to the repository, as a backend reports it.
  const auto refusal = [](PathRefusal why, std::string resource) {
    return LlError(DataError(DataError::Sdk{SdkContext{"set_mode", std::move(resource), why},
                                            sdk::Status{sdk::Status::Code::NotFound, "file not in CRDT"}}));
  };
  struct Case {
    LlError cause;
    std::string shown;
  };
  // An empty resource maps to the repository root "/acme/site". kNone keeps the original SDK text,
  // and kSessionClosed shows its own text without the path. kSessionUnconfirmed names the full
  // path. Errors that carry no refusal pass through with their text unchanged.
  const Case cases[] = {
      {refusal(PathRefusal::kNotFound, "d/f.txt"), "path not found: /acme/site/d/f.txt"},
      {refusal(PathRefusal::kNotADirectory, "d"), "path is not a directory: /acme/site/d"},
      {refusal(PathRefusal::kNotFound, ""), "path not found: /acme/site"},
      {refusal(PathRefusal::kSessionClosed, "x.txt"), "multiplayer session closed"},
      {refusal(PathRefusal::kIsADirectory, "d"), "path is a directory: /acme/site/d"},
      {refusal(PathRefusal::kSessionUnconfirmed, "x.txt"),
       "no answer from the multiplayer session within 20s to the write of /acme/site/x.txt: the session server did "
       "not confirm whether it was applied, and it stays in this instance's document and goes out when the session "
       "is joined again"},
      {refusal(PathRefusal::kNone, "d/f.txt"), "set_mode on d/f.txt: code: 'Some requested entity was not found', "
                                                "message: \"file not in CRDT\""},
      {LlError(sdk_failure()), display_text(LlError(sdk_failure()))},
      {LlError::Stale{4}, "inode 4 is stale (detached)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The org and repo given here form the "/acme/site" prefix of every path shown.
    EXPECT_EQ(display_text(refused_in_path_terms(c.cause, "acme", "site")), c.shown);
  }
  // A refusal becomes an LlError::Refused alternative, not just a different text.
  EXPECT_TRUE(refused_in_path_terms(refusal(PathRefusal::kNotFound, "a"), "acme", "site").holds<LlError::Refused>());
}

// In pretty form, named fields go one per line with trailing commas; a wrapped DataError nests as
// a one-field tuple.
TEST(LlErrorText, PrettyDebugOfNamedFields) {
  EXPECT_EQ(debug_text(LlError(LlError::PathNotFound{5, "a.txt"}), kPretty),
            "PathNotFound {\n    parent: 5,\n    name: \"a.txt\",\n}");
  EXPECT_EQ(debug_text(LlError(DataError(DataError::ReadOnly{})), kPretty), "Data(\n    ReadOnly,\n)");
}

// A heap IO failure becomes a System fault located at the from_heap_error call site.
TEST(LlErrorConversion, HeapIoFailureBecomesSystemFaultAtCallerLocation) {
  // Must stay directly above the from_heap_error call.
  const std::uint32_t line = __LINE__ + 1;
  const LlError e = LlError::from_heap_error(HeapError::heap(IoError::other("mmap heap OOM after grow")));
  const Fault& f = fault_of(e);
  EXPECT_EQ(f.kind(), Fault::Kind::System);
  EXPECT_EQ(f.location().line(), line);
  EXPECT_EQ(f.location().file(), kThisFile);
  // A System fault shows only the IO error's message, with no location.
  EXPECT_EQ(display_text(e), "system error: mmap heap OOM after grow");
  EXPECT_EQ(debug_text(f.error()), R"(Custom { kind: Other, error: "mmap heap OOM after grow" })");
}

// A wrong-node-kind heap error is treated as an internal bug. It becomes an Internal fault whose
// boxed error is the HeapError itself, shown after "ephemeral heap: ".
TEST(LlErrorConversion, WrongNodeKindBecomesInternalFaultCarryingTheHeapError) {
  const std::uint32_t line = __LINE__ + 1;
  const LlError e = LlError::from_heap_error(HeapError::wrong_node_kind());
  const Fault& f = fault_of(e);
  EXPECT_EQ(f.kind(), Fault::Kind::Internal);
  EXPECT_EQ(f.location().line(), line);
  EXPECT_EQ(display_text(e),
            "internal vorn bug: ephemeral heap: wrong node kind for operation (at " + at(f) + ")");
  EXPECT_EQ(debug_text(f.error()), "WrongNodeKind");
}

// ---------------------------------------------------------------- FsError

TEST(FsErrorText, EveryVariantDisplay) {
  // The expected texts show errno 28 as "No space left on device".
  const Fault fault = Fault::system(IoError::from_errno(28));
  struct Case {
    FsError error;
    std::string display;
  };
  // One case per FsError alternative. The wrapped LlError, DataError and Fault values convert
  // implicitly into FsError through the Case field.
  const Case cases[] = {
      {FsError::InvalidPath{"/a//b", "empty component"}, "invalid path /a//b: empty component"},
      {FsError::NonUtf8Path{"/a/\xff"}, "path contains non-UTF-8: /a/\xff"},
      {FsError::PathNotFound{"/acme/site/x"}, "path not found: /acme/site/x"},
      {FsError::PathExists{"/acme/site/d"}, "path already exists: /acme/site/d"},
      {FsError::IsDirectory{"/acme/site"}, "path is a directory: /acme/site"},
      {FsError::NotDirectory{"/acme/site/f"}, "path is not a directory: /acme/site/f"},
      {FsError::NotEmpty{"/acme/site/b"}, "path is not empty: /acme/site/b"},
      {FsError::SymlinkLoop{"/acme/site/../l"}, "symlink loop resolving /acme/site/../l"},
      {FsError::InvalidArgument{"path must be absolute"}, "invalid argument: path must be absolute"},
      {FsError::NameTooLong{5000, 4096}, "name too long: 5000 > 4096"},
      {FsError::Unsupported{"hard links"}, "'hard links' is not supported"},
      // Wrapped errors show the innermost text with no prefix from either wrapper.
      {LlError(DataError(DataError::ReadOnly{})), "mount is read-only"},
      {LlError(LlError::Posix{-2}), "posix errno -2"},
      {LlError(fault), "system error: No space left on device (os error 28)"},
      {fault, "system error: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(display_text(c.error), c.display);
    // fmt::format with "{}" must give the same text as display_text.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// ---------------------------------------------------------------- WalError

TEST(WalErrorText, DebugFormOfBothVariants) {
  const Fault fault = Fault::internal("bucket vanished");
  // WalError has only a debug form; both alternatives are checked.
  EXPECT_EQ(debug_text(WalError(fault)), "Fault(" + debug_text(fault) + ")");
  // Backend shows the debug text of the LlError it holds, including a wrapped DataError as
  // Data(...).
  EXPECT_EQ(debug_text(WalError(WalError::Backend{LlError::Stale{4}})), "Backend(Stale { addr: 4 })");
  EXPECT_EQ(debug_text(WalError(WalError::Backend{DataError(DataError::ReadOnly{})})), "Backend(Data(ReadOnly))");
}

TEST(WalErrorConversion, FaultStaysTheSameFault) {
  const Fault fault = Fault::internal("bucket vanished");
  // The conversion keeps the same boxed error and the original location; it does not raise a new
  // fault here.
  const LlError e = WalError(fault);
  const Fault* inner = e.get_if<Fault>();
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->error().same_object(fault.error()));
  EXPECT_EQ(inner->location().line(), fault.location().line());
  EXPECT_EQ(display_text(e), display_text(fault));
}

TEST(WalErrorConversion, BackendGivesUpItsLlErrorUnchanged) {
  // Backend hands back its LlError as it is, so the Stale alternative and its address survive.
  const LlError e = WalError(WalError::Backend{LlError::Stale{4}});
  const auto* stale = e.get_if<LlError::Stale>();
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->addr, 4u);
  EXPECT_EQ(display_text(e), "inode 4 is stale (detached)");
}

// ---------------------------------------------------------------- propagation

Result<int, DataError> data_step(bool fail) {
  // Success yields 1, so ll_step yields 2.
  if (fail) return Err(DataError(DataError::ReadOnly{}));
  return 1;
}
Result<int, LlError> ll_step(bool fail) {
  // On failure VORN_TRY returns early, and the DataError becomes the LlError result.
  VORN_TRY(int v, data_step(fail));  // DataError -> LlError::Data
  // 1 + 1 = 2 on success.
  return v + 1;
}
Result<int, WalError> wal_step(bool fail) {
  // Fails with a Backend holding Stale{4}; success yields 10.
  if (fail) return Err(WalError(WalError::Backend{LlError::Stale{4}}));
  return 10;
}
Result<int, LlError> fsync_step(bool fail) {
  // The WalError becomes an LlError through WalError's implicit conversion, so Backend's Stale
  // reaches the caller directly.
  VORN_TRY(int v, wal_step(fail));  // WalError -> LlError
  return v;
}
Result<int, FsError> fs_step(bool fail_data, bool fail_wal) {
  // ll_step runs first, and on its failure fsync_step never runs, so a data failure is the one
  // reported if both would fail.
  VORN_TRY(int a, ll_step(fail_data));  // LlError -> FsError::Ll
  VORN_TRY(int b, fsync_step(fail_wal));
  // On success 2 + 10 = 12, the value the first case expects.
  return a + b;
}

TEST(ErrorPropagation, EachLayerWrapsTheOneBelowUnchanged) {
  struct Case {
    bool fail_data;
    bool fail_wal;
    std::optional<int> value;
    std::string display;
  };
  // Both steps succeed giving 12; the data failure shows "mount is read-only"; the WAL failure
  // shows the Stale text.
  const Case cases[] = {
      {false, false, 12, ""},
      {true, false, std::nullopt, "mount is read-only"},
      {false, true, std::nullopt, "inode 4 is stale (detached)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const auto r = fs_step(c.fail_data, c.fail_wal);
    ASSERT_EQ(r.has_value(), c.value.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.value);
      continue;
    }
    // Both failures reach FsError holding an LlError, whichever layer raised them.
    const LlError* ll = r.error().get_if<LlError>();
    ASSERT_NE(ll, nullptr);
    EXPECT_EQ(display_text(r.error()), c.display);
  }
  // The data-layer failure sits inside LlError::Data, not re-made.
  const auto r = ll_step(true);
  ASSERT_FALSE(r);
  // The DataError is reachable through get_if on the LlError, so it is held directly, not turned
  // into text.
  const DataError* data = r.error().get_if<DataError>();
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data->get_if<DataError::ReadOnly>(), nullptr);
}

// A non-const lvalue must copy, not recurse into the converting constructor.
TEST(ErrorCopies, NonConstLvaluesCopyAndNestInOptionalResults) {
  DataError data = DataError::ReadOnly{};
  DataError data_copy = data;
  // Each line either copies or converts up one layer, starting from a non-const lvalue.
  LlError ll = data_copy;
  LlError ll_copy = ll;
  FsError fs = ll_copy;
  FsError fs_copy = fs;
  // Err(data) takes the non-const lvalue too; the resulting Result is then held inside an
  // optional.
  std::optional<Result<int, DataError>> nested = Result<int, DataError>(Err(data));
  // After three copies and two conversions the ReadOnly text is still shown.
  EXPECT_EQ(display_text(fs_copy), "mount is read-only");
  EXPECT_EQ(display_text(nested->error()), "mount is read-only");
}

}  // namespace
}  // namespace vorn::core
