/*
 * Runs one suite of object-store behaviour against five store setups: a local directory, memory,
 * each of those behind a "view" prefix, and a memory store built with versions. Separate suites
 * then check the local store's files on disk, temporary and scratch files, writers' lock, version
 * tags and error kinds, the memory store's request counts and injected failures, prefix views, and
 * directory syncing. Small helpers turn strings into Bytes and back, catch the Error an operation
 * throws, and list files on disk. Tests that need root, the user nobody, generation numbers or a
 * reused inode skip themselves where these are missing; some run their checks in forked children.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "as_nobody.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/local_directory.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/object_store/path.hpp"
#include "tavrin/object_store/prefix_store.hpp"
#include "temp_dir.hpp"

namespace tavrin::object_store {
namespace {
namespace ZERLO_TEST_FILE {

namespace fs = std::filesystem;
using tavrin::testing::names_in;
using Kind = Error::Kind;

// Copies the characters of `s` into a Bytes, so string literals can serve as object contents.
Bytes bytes(std::string_view s) { return Bytes::copy_of(s); }
// Copies every byte, embedded zero bytes included, into a std::string, so contents can be compared
// with EXPECT_EQ and printed on failure.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs `f`, which must throw an object-store Error, and returns that error.
Error error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // Reached only when `f` returned normally: the test is marked failed, and a Generic error with
  // an empty message is returned so the caller's checks can still run.
  ADD_FAILURE() << "no error thrown";
  return Error(Kind::Generic, "");
}

// Keeps the store's listing order, so the expected vectors below also check that listings come
// sorted.
std::vector<std::string> paths(const std::vector<ObjectMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.path);
  return out;
}

// Names of every entry under `dir`, recursively, relative to it.
std::vector<std::string> files_on_disk(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The test is made on the entry itself, not on its target, so a symbolic link to a directory
    // is kept as an entry and a dangling link still shows up, as "link" does in
    // RefusedPutIfAbsentLeavesNoTemporaryFile.
    if (!fs::is_directory(e.symlink_status()))
      out.push_back(e.path().lexically_relative(dir).string());
  }
  // Directory iteration has no fixed order; sorting lets the result be compared with a literal
  // vector.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Behaviour shared by every store.

enum class StoreKind { Local, Memory, PrefixedLocal, PrefixedMemory, VersionedMemory };

// Every parameter gets a fresh store from SetUp, and each TEST_P below runs once per StoreKind. A
// TempDir is made for every parameter, though only the local kinds root a store there. Error
// messages from a PrefixStore include its prefix, so tests build expected messages through shown()
// rather than from the bare path.
class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // A prefixed view is always built over a fresh inner store, so objects the tests write land
  // under "view/" in that inner store.
  void SetUp() override {
    switch (GetParam()) {
      case StoreKind::Local:
        store_ = std::make_shared<LocalStore>(dir_.path());
        break;
      case StoreKind::Memory:
        store_ = std::make_shared<MemoryStore>();
        break;
      case StoreKind::PrefixedLocal:
        store_ = std::make_shared<PrefixStore>(std::make_shared<LocalStore>(dir_.path()), "view");
        shown_ = "view/";
        break;
      case StoreKind::PrefixedMemory:
        store_ = std::make_shared<PrefixStore>(std::make_shared<MemoryStore>(), "view");
        shown_ = "view/";
        break;
      // The `true` argument builds the memory store that VersionTiedReadsAndConditionalPuts runs
      // against; the plain Memory kinds are skipped there.
      case StoreKind::VersionedMemory:
        store_ = std::make_shared<MemoryStore>(true);
        break;
    }
  }

  // The path as the store's error messages show it.
  std::string shown(const std::string& path) const { return shown_ + path; }

  // Members are destroyed in reverse order of declaration, so store_ is released before dir_, the
  // directory the local kinds write into.
  testing::TempDir dir_;
  std::shared_ptr<ObjectStore> store_;
  // Stays empty for the unprefixed kinds, so shown(path) is just the path.
  std::string shown_;
};

// Overwriting one path replaces both the content and the size head reports: 5 bytes for "first",
// then 7 for "second!".
TEST_P(StoreTest, PutGetHeadAndOverwrite) {
  store_->put("a/b/c.bin", bytes("first"));
  EXPECT_EQ(text(store_->get("a/b/c.bin")), "first");
  // The whole meta is compared, so head must give back the path exactly as it was written.
  EXPECT_EQ(store_->head("a/b/c.bin"), (ObjectMeta{"a/b/c.bin", 5}));
  store_->put("a/b/c.bin", bytes("second!"));
  EXPECT_EQ(text(store_->get("a/b/c.bin")), "second!");
  EXPECT_EQ(store_->head("a/b/c.bin").size, 7u);
}

// A zero-length object is a real object: head finds it, and the range 0..0 is valid because start
// and end both equal its size of 0.
TEST_P(StoreTest, EmptyObject) {
  store_->put("empty", Bytes());
  EXPECT_TRUE(store_->get("empty").empty());
  EXPECT_EQ(store_->head("empty").size, 0u);
  EXPECT_TRUE(store_->get_range("empty", 0, 0).empty());
}

// A refused put_if_absent throws AlreadyExists, and the object's content stays the one written
// first.
TEST_P(StoreTest, PutIfAbsentCreatesButNeverReplaces) {
  store_->put_if_absent("a/new", bytes("first"));
  EXPECT_EQ(text(store_->get("a/new")), "first");
  Error e = error_of([&] { store_->put_if_absent("a/new", bytes("second")); });
  EXPECT_EQ(e.kind(), Kind::AlreadyExists);
  // The message names the path as shown(), so "view/a/new" for the prefixed kinds.
  EXPECT_EQ(e.message(), "object already exists: " + shown("a/new"));
  EXPECT_EQ(text(store_->get("a/new")), "first");
  // An object written by a plain put is refused the same way.
  store_->put("plain", bytes("x"));
  // The refusal depends on the path alone, not on how the existing object was written.
  EXPECT_EQ(error_of([&] { store_->put_if_absent("plain", bytes("y")); }).kind(),
            Kind::AlreadyExists);
  EXPECT_EQ(text(store_->get("plain")), "x");
  EXPECT_EQ(paths(store_->list("")), (std::vector<std::string>{"a/new", "plain"}));
}

// Each of 20 rounds sends 16 threads to create one new path. Exactly one must win and the other 15
// must see AlreadyExists; any other error kind counts as neither, so the totals then fail.
TEST_P(StoreTest, PutIfAbsentHasOneWinnerAmongRacingCreators) {
  for (int round = 0; round < 20; ++round) {
    const std::string path = "race/" + std::to_string(round);
    // The threads start one by one, so each round only gives the creators a chance to overlap;
    // repeating the rounds makes an overlap more likely.
    constexpr int kThreads = 16;
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is copied because the loop variable changes; everything else is taken by reference,
      // which holds because all threads are joined before the round's locals go.
      threads.emplace_back([&, i] {
        try {
          store_->put_if_absent(path, bytes(std::to_string(i)));
          ++won;
        } catch (const Error& e) {
          // Errors of other kinds are swallowed here on purpose, so they show only as a shortfall
          // in `refused`.
          if (e.kind() == Kind::AlreadyExists) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    // 1 winner plus 15 refusals accounts for all 16 threads.
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
  }
  // Each round used its own path, so the 20 winners left 20 objects under "race".
  EXPECT_EQ(store_->list("race").size(), 20u);
}

// Ranges are half-open: start is inclusive and end exclusive, and both may equal the object's
// size.
TEST_P(StoreTest, RangedReads) {
  std::string all;
  // Byte k of the object is the digit k % 10, so any range can be predicted: 10..13 gives "012"
  // and 88..100 gives the last 12 digits.
  for (int i = 0; i < 100; ++i) all += static_cast<char>('0' + i % 10);
  store_->put("r", bytes(all));
  EXPECT_EQ(text(store_->get_range("r", 0, 100)), all);
  EXPECT_EQ(text(store_->get_range("r", 88, 100)), all.substr(88));
  // Offsets 10, 11 and 12 hold '0', '1' and '2'.
  EXPECT_EQ(text(store_->get_range("r", 10, 13)), "012");
  // A range starting at the size is empty rather than invalid.
  EXPECT_TRUE(store_->get_range("r", 100, 100).empty());

  // get_ranges answers each range in request order; a repeated range is read twice and an empty
  // range 50..50 gives an empty Bytes.
  const ByteRange ranges[] = {{90, 100}, {0, 2}, {0, 2}, {50, 50}};
  std::vector<Bytes> got = store_->get_ranges("r", ranges);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(text(got[0]), all.substr(90));
  EXPECT_EQ(text(got[1]), "01");
  EXPECT_EQ(text(got[2]), "01");
  EXPECT_TRUE(got[3].empty());
  // No ranges asked gives no results, with no error for the valid object.
  EXPECT_TRUE(store_->get_ranges("r", {}).empty());
}

// Checks a range with start after end, one ending past the 100-byte size, one starting past it,
// and one near the top of uint64_t. All are refused as Generic with one message that names both
// bounds, the shown path and the size.
TEST_P(StoreTest, InvalidRangesFail) {
  store_->put("r", bytes(std::string(100, 'x')));
  struct Case {
    uint64_t start, end;
  };
  // The last case has start and end near UINT64_MAX, so the message must print them in full as
  // decimal numbers.
  for (Case c : {Case{5, 4}, Case{0, 101}, Case{101, 101}, Case{UINT64_MAX - 1, UINT64_MAX}}) {
    std::string message = "invalid range " + std::to_string(c.start) + ".." +
                          std::to_string(c.end) + " of object " + shown("r") + " of 100 bytes";
    Error e = error_of([&] { store_->get_range("r", c.start, c.end); });
    EXPECT_EQ(e.kind(), Kind::Generic);
    EXPECT_EQ(e.message(), message);
    // The bad range comes after a valid one, so one bad range must fail the whole batch with the
    // same message a single ranged read gives.
    const ByteRange ranges[] = {{0, 1}, {c.start, c.end}};
    e = error_of([&] { store_->get_ranges("r", ranges); });
    EXPECT_EQ(e.kind(), Kind::Generic);
    EXPECT_EQ(e.message(), message);
  }
}

// Every read, head and delete of an absent path reports NotFound with one message format, whatever
// the operation.
TEST_P(StoreTest, MissingObjectIsNotFound) {
  store_->put("present/x", bytes("1"));
  const ByteRange ranges[] = {{0, 0}};
  const std::function<void()> ops[] = {
      [&] { store_->get("missing/x"); },
      [&] { store_->get_range("missing/x", 0, 0); },
      [&] { store_->get_ranges("missing/x", ranges); },
      [&] { store_->head("missing/x"); },
      [&] { store_->delete_object("missing/x"); },
  };
  // Each op is run on its own and must throw; error_of fails the test for any op that returns.
  for (const auto& op : ops) {
    Error e = error_of(op);
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.message(), "object not found: " + shown("missing/x"));
  }
  // A path whose parent is an object, or that names a directory, holds no object either.
  EXPECT_TRUE(error_of([&] { store_->get("present/x/y"); }).is_not_found());
  // "present" is only a directory level above present/x, not an object, so head and get must not
  // find it.
  EXPECT_TRUE(error_of([&] { store_->head("present"); }).is_not_found());
  EXPECT_TRUE(error_of([&] { store_->get("present"); }).is_not_found());
}

// Deleting one object leaves its sibling, and a second delete of the same path is NotFound rather
// than a silent success.
TEST_P(StoreTest, DeleteRemovesTheObject) {
  store_->put("d/one", bytes("1"));
  store_->put("d/two", bytes("2"));
  store_->delete_object("d/one");
  EXPECT_TRUE(error_of([&] { store_->head("d/one"); }).is_not_found());
  EXPECT_EQ(paths(store_->list("")), std::vector<std::string>{"d/two"});
  // Delete is not idempotent: the removed object is reported as missing.
  EXPECT_TRUE(error_of([&] { store_->delete_object("d/one"); }).is_not_found());
}

// A listing prefix matches whole path segments: "a" covers "a/x" and "a/b/y" but not "ab/z". A
// prefix naming an object ("top") lists nothing, as only objects below a prefix count.
TEST_P(StoreTest, ListMatchesWholeSegments) {
  for (const char* p : {"a/x", "a/b/y", "ab/z", "top", "a/b/c/deep"}) store_->put(p, bytes(p));
  EXPECT_EQ(paths(store_->list("")),
            (std::vector<std::string>{"a/b/c/deep", "a/b/y", "a/x", "ab/z", "top"}));
  // Order is by byte: "a/b/c/deep" < "a/b/y" < "a/x", since 'b' sorts before 'x'.
  EXPECT_EQ(paths(store_->list("a")), (std::vector<std::string>{"a/b/c/deep", "a/b/y", "a/x"}));
  EXPECT_EQ(paths(store_->list("a/b")), (std::vector<std::string>{"a/b/c/deep", "a/b/y"}));
  EXPECT_EQ(paths(store_->list("ab")), std::vector<std::string>{"ab/z"});
  EXPECT_TRUE(store_->list("nothing").empty());
  // "top" is itself an object, but the listing asks for what lies under "top/", and nothing does.
  EXPECT_TRUE(store_->list("top").empty());
  EXPECT_EQ(store_->list("ab")[0].size, 4u);
}

// A delimited listing gives the objects directly at the prefix's level, plus the distinct
// next-level prefixes, each as a full path without a trailing slash.
TEST_P(StoreTest, ListWithDelimiter) {
  for (const char* p : {"a/x", "a/b/y", "ab/z", "top", "zzz"}) store_->put(p, bytes(p));
  ListResult root = store_->list_with_delimiter("");
  EXPECT_EQ(paths(root.objects), (std::vector<std::string>{"top", "zzz"}));
  EXPECT_EQ(root.objects[0].size, 3u);
  // "a" and "ab" are separate prefixes because matching is by whole segment.
  EXPECT_EQ(root.common_prefixes, (std::vector<std::string>{"a", "ab"}));
  ListResult a = store_->list_with_delimiter("a");
  EXPECT_EQ(paths(a.objects), std::vector<std::string>{"a/x"});
  // Prefixes keep the full path from the root ("a/b"), not only the last segment.
  EXPECT_EQ(a.common_prefixes, std::vector<std::string>{"a/b"});
  ListResult none = store_->list_with_delimiter("none");
  EXPECT_TRUE(none.objects.empty());
  EXPECT_TRUE(none.common_prefixes.empty());
}

// Only whole segments "." and ".." are refused. Dots inside a segment, "...", backslashes, spaces,
// "-" and non-ASCII UTF-8 bytes all make valid paths.
TEST_P(StoreTest, OddButValidPathsWork) {
  for (const char* p : {"a..b", ".hidden", "x\\y", "sp ace/f", "\xC3\xBC/n", "...", "a/-/b"}) {
    store_->put(p, bytes(p));
    EXPECT_EQ(text(store_->get(p)), p);
  }
  // Seven distinct paths were written, so seven objects are listed.
  EXPECT_EQ(store_->list("").size(), 7u);
}

// Pairs a refused path with the exact message every store must give for it.
struct BadPath {
  std::string path;
  std::string message;
};

// The message quotes the path with each control byte written as \x and two uppercase hex digits,
// and names the first reason found: empty path, empty segment, a "." or ".." segment, or a control
// character.
const BadPath kBadPaths[] = {
    {"", R"(invalid object path "": empty path)"},
    {"/a", R"(invalid object path "/a": empty segment)"},
    {"a/", R"(invalid object path "a/": empty segment)"},
    {"a//b", R"(invalid object path "a//b": empty segment)"},
    {".", R"(invalid object path ".": segment ".")"},
    {"..", R"(invalid object path "..": segment "..")"},
    {"a/./b", R"(invalid object path "a/./b": segment ".")"},
    {"a/../b", R"(invalid object path "a/../b": segment "..")"},
    {"../escape", R"(invalid object path "../escape": segment "..")"},
    {"x/..", R"(invalid object path "x/..": segment "..")"},
    {std::string("a\0b", 3), R"(invalid object path "a\x00b": control character)"},
    {"a\nb", R"(invalid object path "a\x0Ab": control character)"},
    {"tab\there", R"(invalid object path "tab\x09here": control character)"},
    {"del\x7f", R"(invalid object path "del\x7F": control character)"},
    {"\x1b/ok", R"(invalid object path "\x1B/ok": control character)"},
};

// Every operation taking an object path must refuse each bad path with InvalidPath and the same
// message. The empty path is left out of the listing checks, because "" is the valid prefix that
// lists the whole store.
TEST_P(StoreTest, RefusesInvalidPaths) {
  for (const BadPath& bad : kBadPaths) {
    // Labels any failure with the case's path in printable form, since several paths hold control
    // bytes.
    SCOPED_TRACE(printable_path(bad.path));
    const ByteRange ranges[] = {{0, 0}};
    const std::function<void()> ops[] = {
        [&] { store_->get(bad.path); },
        [&] { store_->get_range(bad.path, 0, 0); },
        [&] { store_->get_ranges(bad.path, ranges); },
        [&] { store_->put(bad.path, bytes("x")); },
        [&] { store_->head(bad.path); },
        [&] { store_->delete_object(bad.path); },
        [&] { store_->create_multipart(bad.path); },
    };
    for (const auto& op : ops) {
      Error e = error_of(op);
      EXPECT_EQ(e.kind(), Kind::InvalidPath);
      EXPECT_EQ(e.message(), bad.message);
    }
    // Listing prefixes go through the same checks as object paths, except that an empty prefix is
    // accepted.
    if (!bad.path.empty()) {
      for (const auto& op :
           {std::function<void()>([&] { store_->list(bad.path); }),
            std::function<void()>([&] { store_->list_with_delimiter(bad.path); })}) {
        Error e = error_of(op);
        EXPECT_EQ(e.kind(), Kind::InvalidPath);
        EXPECT_EQ(e.message(), bad.message);
      }
    }
  }
  // None of the refused puts or uploads left an object behind.
  EXPECT_TRUE(store_->list("").empty());
}

// Parts are sent out of order, and the object is the parts joined by part number: 0 "AAAA", 1
// "BBB", 2 "CC", 3 "D" give "AAAABBBCCD".
TEST_P(StoreTest, MultipartConcatenatesPartsInNumberOrder) {
  std::unique_ptr<MultipartUpload> upload = store_->create_multipart("m/obj");
  upload->put_part(1, bytes("BBB"));
  upload->put_part(0, bytes("AAAA"));
  upload->put_part(3, bytes("D"));
  upload->put_part(2, bytes("CC"));
  // Nothing is visible at the path until complete() is called.
  EXPECT_TRUE(error_of([&] { store_->head("m/obj"); }).is_not_found());
  upload->complete();
  EXPECT_EQ(text(store_->get("m/obj")), "AAAABBBCCD");
  // Destroying a completed upload must not undo the object it stored.
  upload.reset();
  EXPECT_EQ(text(store_->get("m/obj")), "AAAABBBCCD");
  EXPECT_EQ(paths(store_->list("")), std::vector<std::string>{"m/obj"});
}

// Sixteen threads each send one part, highest number first. Part i holds 1000 + i bytes, every
// byte equal to i, so each part's place in the result can be checked.
TEST_P(StoreTest, MultipartPartsFromSeveralThreads) {
  std::unique_ptr<MultipartUpload> upload = store_->create_multipart("m");
  constexpr uint32_t kParts = 16;
  std::vector<std::thread> threads;
  // `i-- > 0` runs i from 15 down to 0 without the unsigned counter wrapping below zero.
  for (uint32_t i = kParts; i-- > 0;) {
    // `upload` is captured by reference, which holds because every thread is joined before upload
    // is used again.
    threads.emplace_back([&upload, i] {
      upload->put_part(i, Bytes(std::vector<uint8_t>(1000 + i, static_cast<uint8_t>(i))));
    });
  }
  for (auto& t : threads) t.join();
  upload->complete();
  Bytes got = store_->get("m");
  size_t offset = 0;
  for (uint32_t i = 0; i < kParts; ++i) {
    // Part i starts at the sum of the earlier part sizes; for part 2 that is 1000 + 1001 = 2001.
    for (size_t j = 0; j < 1000 + i; ++j) ASSERT_EQ(got[offset + j], i);
    offset += 1000 + i;
  }
  // The total is 16 × 1000 + (0 + … + 15) = 16120 bytes, so no bytes may follow the last part.
  EXPECT_EQ(got.size(), offset);
}

// Completing with zero parts still replaces the object, here turning "old" into an empty object.
TEST_P(StoreTest, MultipartWithoutPartsStoresEmptyObject) {
  store_->put("m", bytes("old"));
  store_->create_multipart("m")->complete();
  EXPECT_TRUE(store_->get("m").empty());
}

// Three uploads end without storing anything: one dropped over a new path, one dropped over an
// existing object, and one aborted. Only the object written by the plain put remains.
TEST_P(StoreTest, MultipartDroppedLeavesNothing) {
  {
    auto upload = store_->create_multipart("fresh/obj");
    upload->put_part(0, bytes("part"));
  }
  {
    store_->put("kept", bytes("old"));
    auto upload = store_->create_multipart("kept");
    upload->put_part(0, bytes("new"));
    upload->put_part(1, bytes("more"));
  }
  {
    auto upload = store_->create_multipart("aborted");
    upload->put_part(0, bytes("x"));
    // After abort the upload is finished, so a later complete is refused with the "is finished"
    // message.
    upload->abort();
    EXPECT_EQ(error_of([&] { upload->complete(); }).message(),
              "multipart upload of " + shown("aborted") + " is finished");
  }
  EXPECT_TRUE(error_of([&] { store_->get("fresh/obj"); }).is_not_found());
  EXPECT_TRUE(error_of([&] { store_->get("aborted"); }).is_not_found());
  EXPECT_EQ(text(store_->get("kept")), "old");
  EXPECT_EQ(paths(store_->list("")), std::vector<std::string>{"kept"});
}

// A part number sent twice is refused, and complete refuses a gap in the part numbers. The failed
// complete still finishes the upload, and the object written before the upload keeps its content.
TEST_P(StoreTest, MultipartMissingOrRepeatedPartFails) {
  store_->put("m", bytes("old"));
  auto upload = store_->create_multipart("m");
  upload->put_part(0, bytes("a"));
  Error twice = error_of([&] { upload->put_part(0, bytes("b")); });
  EXPECT_EQ(twice.message(), "part 0 of the upload of " + shown("m") + " given twice");
  upload->put_part(2, bytes("c"));
  // Parts 0 and 2 are present, so complete names the first missing number, 1.
  Error missing = error_of([&] { upload->complete(); });
  EXPECT_EQ(missing.kind(), Kind::Generic);
  EXPECT_EQ(missing.message(), "multipart upload of " + shown("m") + " lacks part 1");
  EXPECT_EQ(text(store_->get("m")), "old");
  // The failed complete finished the upload, so further parts are refused.
  EXPECT_EQ(error_of([&] { upload->put_part(3, bytes("d")); }).message(),
            "multipart upload of " + shown("m") + " is finished");
  upload.reset();
  EXPECT_EQ(paths(store_->list("")), std::vector<std::string>{"m"});
}

// Versions: a tag that changes when the object is replaced, reads tied to one tag and puts
// made only over the version expected. The in-memory store tells them apart only when made so.
TEST_P(StoreTest, VersionTiedReadsAndConditionalPuts) {
  // These two kinds build a plain MemoryStore, which does not tell versions apart.
  if (GetParam() == StoreKind::Memory || GetParam() == StoreKind::PrefixedMemory) {
    GTEST_SKIP() << "the in-memory store tells no versions apart";
  }
  // An expected version of nullopt means "create only where no object is"; the call returns the
  // new object's tag.
  const std::string first = store_->put_if_version("meta", bytes("one"), std::nullopt);
  EXPECT_EQ(store_->head_version("meta").tag, first);
  EXPECT_EQ(store_->head_version("meta").size, 3u);
  // The read succeeds only while `first` is still the object's tag; bytes 1..3 of "one" are "ne".
  EXPECT_EQ(text(store_->get_range_of_version("meta", 1, 3, first)), "ne");
  // Created only where absent.
  EXPECT_EQ(error_of([&] { store_->put_if_version("meta", bytes("x"), std::nullopt); }).kind(),
            Kind::Changed);
  // Replaced only over the version expected.
  const std::string second = store_->put_if_version("meta", bytes("two!"), first);
  // A replacement must get a tag other than the one it replaced.
  EXPECT_NE(second, first);
  EXPECT_EQ(store_->head_version("meta").tag, second);
  // `first` is no longer the current tag, so the put is refused as Changed and "two!" stays.
  Error stale = error_of([&] { store_->put_if_version("meta", bytes("lost"), first); });
  EXPECT_EQ(stale.kind(), Kind::Changed);
  EXPECT_EQ(stale.message(), "object " + shown("meta") + " was replaced");
  EXPECT_EQ(text(store_->get("meta")), "two!");
  // No bytes of another version at the first one's offsets.
  EXPECT_EQ(error_of([&] { store_->get_range_of_version("meta", 0, 3, first); }).kind(),
            Kind::Changed);
  // A ranged read tied to the current tag still works.
  EXPECT_EQ(text(store_->get_range_of_version("meta", 0, 4, second)), "two!");
  // The whole object with the tag of those bytes.
  const auto [got, version] = store_->get_versioned("meta");
  EXPECT_EQ(text(got), "two!");
  EXPECT_EQ(version.tag, second);
  EXPECT_EQ(version.size, 4u);
  EXPECT_EQ(error_of([&] { store_->get_versioned("absent"); }).kind(), Kind::NotFound);
  // A replacement by a plain put is another version too.
  store_->put("meta", bytes("two!"));
  EXPECT_EQ(error_of([&] { store_->put_if_version("meta", bytes("z"), second); }).kind(),
            Kind::Changed);
}

// create_multipart_if_absent checks at complete() as well as when the upload is created, so a
// writer that took the path in between wins.
TEST_P(StoreTest, UploadIfAbsentCreatesOnlyWhereNoObjectIs) {
  // Started while the path is free, completed after another writer took it: refused at the
  // end, and the other writer's object stays.
  std::unique_ptr<MultipartUpload> late = store_->create_multipart_if_absent("side");
  late->put_part(0, bytes("mine"));
  store_->put("side", bytes("theirs"));
  // The late upload is refused at completion with AlreadyExists, and the other writer's "theirs"
  // stays.
  EXPECT_EQ(error_of([&] { late->complete(); }).kind(), Kind::AlreadyExists);
  EXPECT_EQ(text(store_->get("side")), "theirs");
  // Refused from the start where an object is already there; created where none is.
  EXPECT_EQ(error_of([&] {
              auto upload = store_->create_multipart_if_absent("side");
              upload->put_part(0, bytes("x"));
              upload->complete();
            }).kind(),
            Kind::AlreadyExists);
  auto fresh = store_->create_multipart_if_absent("other");
  fresh->put_part(0, bytes("ne"));
  fresh->put_part(1, bytes("w"));
  fresh->complete();
  EXPECT_EQ(text(store_->get("other")), "new");
}

// Names each instantiation after its StoreKind, so failures read like
// "AllStores/StoreTest.EmptyObject/PrefixedLocal".
INSTANTIATE_TEST_SUITE_P(AllStores, StoreTest,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::PrefixedLocal, StoreKind::PrefixedMemory,
                                           StoreKind::VersionedMemory),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           switch (info.param) {
                             case StoreKind::Local:
                               return "Local";
                             case StoreKind::Memory:
                               return "Memory";
                             case StoreKind::PrefixedLocal:
                               return "PrefixedLocal";
                             case StoreKind::PrefixedMemory:
                               return "PrefixedMemory";
                             case StoreKind::VersionedMemory:
                               return "VersionedMemory";
                           }
                           // Reached only for a value outside the enum; the switch above returns
                           // for all five values.
                           return "";
                         });

// ---------------------------------------------------------------------------------------
// Local store.

TEST(LocalStoreTest, RootMustBeAnExistingDirectory) {
  // A missing root fails with the system's error text, and the constructor must not create the
  // directory.
  testing::TempDir dir;
  Error missing = error_of([&] { LocalStore(dir.path() / "nope"); });
  EXPECT_EQ(missing.kind(), Kind::Generic);
  EXPECT_EQ(missing.message(), "cannot root a local store at " + (dir.path() / "nope").string() +
                                   ": No such file or directory");
  // The failed constructor left nothing at the path.
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(error_of([&] { LocalStore(dir.path() / "file"); }).message(),
            "cannot root a local store at " + (dir.path() / "file").string() + ": not a directory");
}

// The root is stored in canonical form, with ".." and "." segments resolved, and objects are
// written under that resolved directory.
TEST(LocalStoreTest, RootIsCanonical) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  // sub/../. /sub resolves to dir/sub.
  LocalStore store(dir.path() / "sub" / ".." / "." / "sub");
  EXPECT_EQ(store.root(), fs::canonical(dir.path() / "sub"));
  store.put("f", bytes("x"));
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "f"));
}

// Each object is a plain file at its path under the root, with path segments as directories, and
// no other files are left around.
TEST(LocalStoreTest, ObjectsAreFilesUnderTheRoot) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put("A/data.tv", bytes("base"));
  store.put("zerlo.json", bytes("{}"));
  EXPECT_EQ(files_on_disk(dir.path()), (std::vector<std::string>{"A/data.tv", "zerlo.json"}));
  std::ifstream in(dir.path() / "A" / "data.tv");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "base");
}

// Put swaps in a new file instead of rewriting the old one in place: a descriptor opened before
// the second put still reads the old content in full, while new reads see the new content.
TEST(LocalStoreTest, PutReplacesTheFileInsteadOfWritingIntoIt) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put("obj", bytes("old contents"));
  // A reader that opened the old object keeps reading it whole.
  int fd = ::open((dir.path() / "obj").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Had put truncated and rewritten the same file, the pread below would return "new".
  store.put("obj", bytes("new"));
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old contents");
  EXPECT_EQ(text(store.get("obj")), "new");
  // The replacement left no temporary file beside the object.
  EXPECT_EQ(files_on_disk(dir.path()), std::vector<std::string>{"obj"});
}

// A file replaced by one that got its freed inode number, of the same size and modification
// time (as on a file system of whole-second times), is another version: its tag differs, and
// neither a conditional put nor a read tied to the old version takes it for that one. Skipped
// where the file system gives the number to no new file at once or keeps no generation number
// (docs/one-writer.md names those).
TEST(LocalStoreTest, AFileAtAFreedInodeNumberOfTheSameSizeAndTimeIsAnotherVersion) {
  // Deletes and recreates "obj" up to 256 times until the new file gets the old inode number, then
  // resets its times to the old ones. Device, inode, size and times then all match the first
  // version, and only a generation number can tell the two apart.
  testing::TempDir dir;
  LocalStore store(dir.path());
  const fs::path file = dir.path() / "obj";
  const std::string old_tag = store.put_if_version("obj", bytes("same"), std::nullopt);
  struct stat old_st;
  ASSERT_EQ(::stat(file.c_str(), &old_st), 0);
  bool reused = false;
  // Whether a freed inode number is given out again at once depends on the file system, hence the
  // bounded retries and the skip.
  for (int attempt = 0; attempt < 256 && !reused; ++attempt) {
    store.delete_object("obj");
    store.put("obj", bytes("same"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    reused = st.st_ino == old_st.st_ino;
  }
  if (!reused) GTEST_SKIP() << "the file system gave the freed inode number to no new file";
  // Sets the access and modification times to the old file's, so the modification time matches the
  // first version's.
  const struct timespec times[2] = {old_st.st_atim, old_st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    long generation = 0;
    // Asks for the inode generation number; a failure means the file system keeps none, and the
    // tag then cannot tell the two files apart.
    const bool kept = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    ::close(fd);
    if (!kept) GTEST_SKIP() << "the file system keeps no generation numbers";
  }
  // The generation number differs, so the tag must differ even though every other field matches.
  EXPECT_NE(store.head_version("obj").tag, old_tag);
  try {
    store.put_if_version("obj", bytes("over"), old_tag);
    ADD_FAILURE() << "a put conditional on the old version replaced the new one";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Changed);
  }
  try {
    store.get_range_of_version("obj", 0, 4, old_tag);
    ADD_FAILURE() << "a read tied to the old version read the new one";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Changed);
  }
  EXPECT_EQ(text(store.get("obj")), "same");
}

// Local tags are "{dev}:{ino}:{size}:{sec}.{nsec}", and ":{generation}" after them where the file
// system keeps generation numbers; builds before generation numbers gave the first four alone.
TEST(LocalStoreTest, AFourFieldTagNamesTheVersionOfTheTagItBegins) {
  // Checks same_version on pairs of local tags: a four-field tag matches a five-field tag with the
  // same first four fields, two five-field tags must match in full, and any other difference, a
  // field prefix included, means another version. Tags that are not of the local form match only
  // when equal as whole strings.
  testing::TempDir dir;
  const LocalStore store(dir.path());
  struct Case {
    const char* known;
    const char* now;
    bool same;
  };
  const Case cases[] = {
      {"2049:131:7:1700000000.5", "2049:131:7:1700000000.5:99", true},
      {"2049:131:7:1700000000.5:99", "2049:131:7:1700000000.5", true},
      {"2049:131:7:1700000000.5:99", "2049:131:7:1700000000.5:99", true},
      {"2049:131:7:1700000000.5", "2049:131:7:1700000000.5", true},
      // Tags of this form differ by their generation number alone: another file.
      {"2049:131:7:1700000000.5:99", "2049:131:7:1700000000.5:100", false},
      // Any of the four fields differing, whatever the forms.
      {"2050:131:7:1700000000.5", "2049:131:7:1700000000.5:99", false},
      {"2049:132:7:1700000000.5", "2049:131:7:1700000000.5:99", false},
      {"2049:131:8:1700000000.5", "2049:131:7:1700000000.5:99", false},
      {"2049:131:7:1700000001.5", "2049:131:7:1700000000.5:99", false},
      {"2049:131:7:1700000000.50", "2049:131:7:1700000000.5:99", false},
      {"2049:131:7:1700000000.5", "2049:131:7:1700000000.50", false},
      {"2049:131:7:1700000000.5", "2049:131:7:1700000000.5:99:1", false},
      // A prefix of a tag of the same form is another tag.
      {"2049:131:7", "2049:131:7:1700000000.5", false},
      {"2049:131:7:1700000000.5:9", "2049:131:7:1700000000.5:99", false},
      // obstore's e-tags and the empty tag are compared whole.
      {"\"83-5f2c-7\"", "\"83-5f2c-7\"", true},
      {"\"83-5f2c-7\"", "2049:131:7:1700000000.5:99", false},
      {"", "2049:131:7:1700000000.5", false},
  };
  // Both argument orders are checked, so for every case the relation must not depend on which tag
  // is the known one.
  for (const Case& c : cases) {
    EXPECT_EQ(store.same_version(c.known, c.now), c.same) << c.known << " / " << c.now;
    EXPECT_EQ(store.same_version(c.now, c.known), c.same) << c.now << " / " << c.known;
  }
  // Stores of other tags compare them whole: a prefix view passes to the store beneath.
  const MemoryStore memory;
  EXPECT_FALSE(memory.same_version("2049:131:7:1700000000.5", "2049:131:7:1700000000.5:99"));
  const PrefixStore view(std::make_shared<LocalStore>(dir.path()), "v");
  // The view gives the local store's answer for the same pair.
  EXPECT_TRUE(view.same_version("2049:131:7:1700000000.5", "2049:131:7:1700000000.5:99"));
}

// A tag an earlier build recorded of a file, without its generation number, still names that
// file for a conditional put and a read tied to a version, and no longer names the file that
// replaces it.
TEST(LocalStoreTest, TheTagAnEarlierBuildGaveOfAFileStillNamesIt) {
  // Takes a current five-field tag and cuts off the generation number to get the four-field form.
  // That shorter tag must still work for reads and conditional puts of the same file, and must
  // stop matching once the file is replaced.
  testing::TempDir dir;
  LocalStore store(dir.path());
  const std::string tag = store.put_if_version("obj", bytes("one!"), std::nullopt);
  // rfind gives the colon before the generation number; it is used only once the count check
  // confirms a five-field tag.
  const size_t last = tag.rfind(':');
  if (std::count(tag.begin(), tag.end(), ':') != 4) {
    GTEST_SKIP() << "the file system keeps no generation numbers: its tags have the earlier form";
  }
  // For a tag like D:I:S:T:G this keeps D:I:S:T.
  const std::string earlier = tag.substr(0, last);
  EXPECT_EQ(text(store.get_range_of_version("obj", 0, 4, earlier)), "one!");
  const std::string next = store.put_if_version("obj", bytes("two!"), earlier);
  EXPECT_EQ(text(store.get("obj")), "two!");
  EXPECT_EQ(error_of([&] { store.get_range_of_version("obj", 0, 4, earlier); }).kind(),
            Kind::Changed);
  EXPECT_EQ(error_of([&] { store.put_if_version("obj", bytes("lost"), earlier); }).kind(),
            Kind::Changed);
  EXPECT_EQ(text(store.get("obj")), "two!");
  // The four-field form of the new tag reads the new file.
  EXPECT_EQ(text(store.get_range_of_version("obj", 0, 4, next.substr(0, next.rfind(':')))), "two!");
}

// Put fails as Generic, with the system's error text, both where the path is a directory and where
// a parent is a file. The temporary file it staged must not be left in either case.
TEST(LocalStoreTest, FailedPutLeavesNoTemporaryFile) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put("d/inner", bytes("x"));
  // "d" is the directory holding d/inner, so an object cannot be written there.
  Error e = error_of([&] { store.put("d", bytes("y")); });
  EXPECT_EQ(e.kind(), Kind::Generic);
  EXPECT_EQ(e.message(), "cannot store object d: Is a directory");
  // A parent that is a file.
  e = error_of([&] { store.put("d/inner/deeper", bytes("z")); });
  EXPECT_EQ(e.kind(), Kind::Generic);
  EXPECT_EQ(files_on_disk(dir.path()), std::vector<std::string>{"d/inner"});
  EXPECT_EQ(text(store.get("d/inner")), "x");
}

// put_if_absent refuses any name already taken on disk: an object, a directory, or a symbolic link
// even when its target is missing. The refused attempts leave no temporary file behind.
TEST(LocalStoreTest, RefusedPutIfAbsentLeavesNoTemporaryFile) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put_if_absent("d/obj", bytes("x"));
  EXPECT_EQ(error_of([&] { store.put_if_absent("d/obj", bytes("y")); }).kind(),
            Kind::AlreadyExists);
  // A directory, or a dangling link, holds the name as well.
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink("missing", dir.path() / "link");
  // A directory holds the name, even though no object is read from it.
  EXPECT_EQ(error_of([&] { store.put_if_absent("dir", bytes("y")); }).kind(),
            Kind::AlreadyExists);
  EXPECT_EQ(error_of([&] { store.put_if_absent("link", bytes("y")); }).kind(),
            Kind::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(files_on_disk(dir.path()), (std::vector<std::string>{"d/obj", "link"}));
  EXPECT_EQ(text(store.get("d/obj")), "x");
}

// An upload in progress keeps one temporary file, named with the reserved prefix, in the object's
// directory; it is not listed as an object and is removed when the upload is destroyed.
TEST(LocalStoreTest, DroppedUploadRemovesItsTemporaryFile) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  {
    auto upload = store.create_multipart("A/data.1.tv");
    upload->put_part(0, bytes("part"));
    // files_on_disk skips directories, so only the temporary file of the part counts here.
    std::vector<std::string> during = files_on_disk(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].starts_with("A/.tavrin-tmp-"));
    EXPECT_TRUE(store.list("").empty());
  }
  // Directory A may remain, but no file is left in it.
  EXPECT_EQ(files_on_disk(dir.path()), std::vector<std::string>{});
}

// Listings hide files and directories whose names start with the reserved prefix, and files whose
// names are not valid object paths. Plain directories still show as common prefixes even when they
// hold no object.
TEST(LocalStoreTest, TemporaryAndUnusableNamesAreNotListed) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put("A/data.tv", bytes("x"));
  std::ofstream(dir.path() / "A" / ".tavrin-tmp-0123456789abcdef") << "torn";
  std::ofstream(dir.path() / ".tavrin-tmp-00") << "torn";
  std::ofstream(dir.path() / "bad\nname") << "x";
  fs::create_directory(dir.path() / ".tavrin-tmp-dir");
  std::ofstream(dir.path() / ".tavrin-tmp-dir" / "f") << "x";
  fs::create_directory(dir.path() / "emptydir");
  // The reserved names, the newline name and the empty directory hold no objects, so only
  // A/data.tv is listed.
  EXPECT_EQ(paths(store.list("")), std::vector<std::string>{"A/data.tv"});
  ListResult root = store.list_with_delimiter("");
  EXPECT_TRUE(root.objects.empty());
  // "emptydir" is a common prefix while ".tavrin-tmp-dir" is hidden, though both hold no object.
  EXPECT_EQ(root.common_prefixes, (std::vector<std::string>{"A", "emptydir"}));
  EXPECT_EQ(paths(store.list_with_delimiter("A").objects), std::vector<std::string>{"A/data.tv"});
}

// Any segment beginning with the reserved prefix makes the path InvalidPath for both writes and
// reads. A name that only contains the prefix, or ends before its last character, is an ordinary
// object.
TEST(LocalStoreTest, RefusesReservedTemporaryNames) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  for (const char* p : {".tavrin-tmp-x", "A/.tavrin-tmp-0123456789abcdef", ".tavrin-tmp-/b"}) {
    Error e = error_of([&] { store.put(p, bytes("x")); });
    EXPECT_EQ(e.kind(), Kind::InvalidPath);
    EXPECT_EQ(e.message(),
              "invalid object path \"" + std::string(p) + "\": reserved temporary name");
    EXPECT_EQ(error_of([&] { store.get(p); }).kind(), Kind::InvalidPath);
  }
  // One character short of the prefix, so not reserved.
  store.put(".tavrin-tm", bytes("fine"));
  store.put("x.tavrin-tmp-", bytes("fine"));
  EXPECT_EQ(paths(store.list("")), (std::vector<std::string>{".tavrin-tm", "x.tavrin-tmp-"}));
}

// A directory and a FIFO are reported as missing objects, are not listed, and the directory
// survives the delete attempt.
TEST(LocalStoreTest, DirectoriesAndSpecialFilesAreNotObjects) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(error_of([&] { store.get("dir"); }).is_not_found());
  // Delete must not remove the directory it cannot treat as an object.
  EXPECT_TRUE(error_of([&] { store.delete_object("dir"); }).is_not_found());
  EXPECT_TRUE(error_of([&] { store.get("fifo"); }).is_not_found());
  EXPECT_TRUE(error_of([&] { store.head("fifo"); }).is_not_found());
  EXPECT_TRUE(store.list("").empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir"));
}

// Two store objects on one directory: the second writers' lock, and the second object's
// conditional put, wait for the first lock's release; the holder's own conditional puts run
// under it.
TEST(LocalStoreTest, WritersLockKeepsOtherWritersOut) {
  // Three stores share one directory while the first holds the writers' lock on "meta". The first
  // store's own conditional put runs under that lock. The second store's lock and the third
  // store's conditional create both wait until the lock is released, so "first releases" is always
  // the first event recorded.
  testing::TempDir dir;
  auto first = std::make_shared<LocalStore>(dir.path());
  auto second = std::make_shared<LocalStore>(dir.path());
  std::mutex mu;
  std::vector<std::string> events;
  const auto note = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  };
  // Held for the rest of the scope: the first store writes "meta" under it without waiting.
  std::unique_ptr<WritersLock> held = first->lock_writers("meta");
  ASSERT_NE(held, nullptr);
  const std::string tag = first->put_if_version("meta", bytes("one"), std::nullopt);
  // The lock taken here is released at once; taking it is what the thread waits for.
  std::thread other([&] {
    second->lock_writers("meta").reset();
    note("second locked");
    second->put_if_version("meta", bytes("two"), tag);
    note("second put");
  });
  // By the time this conditional create may check, "one" or "two" already exists, so the only
  // error allowed is Changed.
  std::thread other_put([&] {
    auto third = std::make_shared<LocalStore>(dir.path());
    try {
      third->put_if_version("meta", bytes("three"), std::nullopt);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::Changed);  // the object is there by the time it may look
    }
    note("third looked");
  });
  // Recorded before the release, so any event recorded by the waiting threads comes after it.
  note("first releases");
  held.reset();
  other.join();
  other_put.join();
  // Four events: the release, the second store's lock and put, and the third store's attempt.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "first releases");
  EXPECT_EQ(text(first->get("meta")), "two");
  // A thread cannot take the lock it holds.
  held = first->lock_writers("meta");
  EXPECT_EQ(error_of([&] { first->lock_writers("meta"); }).kind(), Kind::Generic);
}

// Only regular files named with the reserved prefix directly in the directory are removed, and
// only by a thread that holds the writers' lock of that directory or of one above it.
TEST(LocalStoreTest, AbandonedTemporariesAreRemovedUnderTheWritersLockOnly) {
  // remove_abandoned_temporaries refuses to run without the writers' lock. With the lock it
  // removes only regular files with the reserved prefix that lie directly in the named directory.
  // Subdirectories, files inside reserved-named directories, symbolic links and names with the
  // prefix elsewhere than at their start stay.
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put("A/data.tv", bytes("x"));
  const std::vector<fs::path> abandoned{dir.path() / ".tavrin-tmp-0123456789abcdef",
                                        dir.path() / "A" / ".tavrin-tmp-00000000deadbeef"};
  for (const fs::path& file : abandoned) std::ofstream(file) << "torn";
  fs::create_directories(dir.path() / ".tavrin-tmp-dir" / "B");
  std::ofstream(dir.path() / ".tavrin-tmp-dir" / ".tavrin-tmp-1") << "x";
  fs::create_symlink(dir.path() / "A" / "data.tv", dir.path() / ".tavrin-tmp-link");
  std::ofstream(dir.path() / "A" / "B.tavrin-tmp-") << "x";
  // No lock is held, so nothing may be removed; abandoned[1] is still there below.
  const Error refused = error_of([&] { store.remove_abandoned_temporaries("A", {}); });
  EXPECT_EQ(refused.kind(), Kind::Generic);
  EXPECT_EQ(refused.message(), "temporary files of A are removed only under the writers' lock");
  EXPECT_TRUE(fs::exists(abandoned[1]));
  {
    const std::unique_ptr<WritersLock> held = store.lock_writers("meta");
    // Only A's own file goes; the root's file stays, so a pass does not reach other directories.
    store.remove_abandoned_temporaries("A", {});
    EXPECT_FALSE(fs::exists(abandoned[1]));
    EXPECT_TRUE(fs::exists(abandoned[0]));
    // "" names the root, which removes abandoned[0]; "gone" does not exist and must not raise an
    // error.
    store.remove_abandoned_temporaries("", {});
    store.remove_abandoned_temporaries("gone", {});
  }
  EXPECT_FALSE(fs::exists(abandoned[0]));
  EXPECT_TRUE(fs::exists(dir.path() / ".tavrin-tmp-dir" / ".tavrin-tmp-1"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".tavrin-tmp-link"));
  EXPECT_TRUE(fs::exists(dir.path() / "A" / "B.tavrin-tmp-"));
  EXPECT_EQ(text(store.get("A/data.tv")), "x");
  // The lock of the object's own directory will do too; a prefixed view hands both on.
  std::ofstream(abandoned[1]) << "torn";
  // The view maps "" to its prefix "A", and its lock_writers to the store beneath.
  PrefixStore view(std::make_shared<LocalStore>(dir.path()), "A");
  {
    const std::unique_ptr<WritersLock> held = view.lock_writers("meta");
    view.remove_abandoned_temporaries("", {});
  }
  EXPECT_FALSE(fs::exists(abandoned[1]));
}

// The file made for the proof of a directory lives under its own flock and a name that no pass
// removes; a later removal takes only such files whose flock it can have, by their full names.
TEST(LocalStoreTest, ScratchFilesOutliveEveryPassAndGoOnlyOnceTheirLockIsFree) {
  // A live scratch file holds an exclusive flock, and no pass of remove_abandoned_temporaries
  // removes it. remove_abandoned_scratch_files removes only unlocked files whose names are the
  // prefix and exactly 16 lowercase hex digits. Uppercase, shorter and suffixed names stay, and
  // the live file goes when its ScratchFile object is destroyed.
  testing::TempDir dir;
  LocalStore store(dir.path());
  const fs::path dead = dir.path() / ".tavrin-tmp-proof-0123456789abcdef";
  const std::vector<fs::path> kept{dir.path() / ".tavrin-tmp-proof-0123456789ABCDEF",
                                   dir.path() / ".tavrin-tmp-proof-0123",
                                   dir.path() / ".tavrin-tmp-proof-0123456789abcdef#1"};
  std::ofstream(dead) << "";
  for (const fs::path& file : kept) std::ofstream(file) << "";
  {
    // Creates the file empty, with the reserved proof prefix and 16 characters after it, and holds
    // its lock while the object lives.
    const LocalStore::ScratchFile scratch = store.make_scratch_file();
    const fs::path live = dir.path() / scratch.name();
    EXPECT_TRUE(scratch.name().starts_with(".tavrin-tmp-proof-"));
    EXPECT_EQ(scratch.name().size(), std::string(".tavrin-tmp-proof-").size() + 16);
    EXPECT_EQ(fs::file_size(live), 0u);
    const int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An exclusive non-blocking flock through another open file description fails while the
    // scratch file holds its own.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held by the scratch file
    ::close(fd);
    {
      const std::unique_ptr<WritersLock> held = store.lock_writers("meta");
      store.remove_abandoned_temporaries("", {});
    }
    EXPECT_TRUE(fs::exists(live));  // no pass removes it
    EXPECT_TRUE(fs::exists(dead));
    // The live file is skipped because its lock is held; the dead one has no holder, so it goes.
    store.remove_abandoned_scratch_files();
    EXPECT_TRUE(fs::exists(live));  // alive
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(store.list("").empty());
  }
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  std::vector<std::string> left;
  // After the scope only the three kept names remain, so destroying the ScratchFile removed its
  // file.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left.size(), kept.size());  // the scratch file went with its object
}

// Runs `body` in a forked child, which leaves through _exit with what it returns (99 for an
// exception), so that no object of the parent is destroyed there: that exit code, or -1 where the
// child ended otherwise.
int in_child(const std::function<int()>& body) {
  // A failed fork reports -1, like a child that did not exit normally.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child leaves through _exit, skipping atexit handlers and the destructors of objects copied
  // from the parent, such as its TempDirs, which would otherwise act twice.
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal also gives -1, so only a normal exit with code 0 counts as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An opening killed while its scratch file lives leaves it unlocked, with the mode its maker gave
// whatever that maker's umask: any process of a user who may write the directory removes it. Here
// root with umask 077 leaves it, and the user nobody removes it.
TEST(LocalStoreTest, AKilledOpeningsScratchFileGoesForAnyUserWhoMayWriteTheDirectory) {
  // Making the file as root and removing it as nobody both need root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to make the file as one user and remove it "
                    "as another";
  const testing::AsNobody nobody;
  if (!nobody.unreachable().empty()) GTEST_SKIP() << nobody.unreachable();
  // The directory is made under a place nobody can reach, so that user can later get at it.
  std::string pattern = (nobody.scratch() / "tavrin-umask-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // chmod sets the mode exactly, without the umask, and leaves the sticky bit off, so any user may
  // unlink entries there whoever owns them.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // nobody may write it (and it is not sticky)
  EXPECT_EQ(in_child([&] {
              ::umask(077);
              LocalStore store(dir);
              // The child leaves through _exit without destroying the ScratchFile, as if killed:
              // the file stays, and its flock goes with the process.
              const LocalStore::ScratchFile scratch = store.make_scratch_file();
              ::_exit(0);  // killed: the file stays, unlocked
              // Never reached, because of the _exit above.
              return 1;
            }),
            0);
  const std::vector<std::string> left = names_in(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".tavrin-tmp-proof-")) << left[0];
  // The mode is 0444 despite the umask 077, so the file's readability does not depend on its
  // maker's umask.
  EXPECT_EQ(fs::status(dir / left[0]).permissions(),
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(in_child([&] {
              return nobody.run([&] {
                // Runs as nobody, who owns neither the file nor the directory; the child exits 0
                // only if the file is gone.
                LocalStore(dir).remove_abandoned_scratch_files();
                return fs::exists(dir / left[0]) ? 1 : 0;
              });
            }),
            0);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Where the file cannot be made without a name and then linked (here /proc is hidden from the
// process, so the link cannot be made from /proc/self/fd), the scratch file is made under its name,
// then locked and made readable by all: the same file as elsewhere.
TEST(LocalStoreTest, ScratchFileMadeUnderItsNameIsLockedAndReadableByAll) {
  // Root is needed to make a mount namespace and mount over /proc in it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc in a mount namespace";
  testing::TempDir dir;
  EXPECT_EQ(in_child([&] {
              // The child gets its own mount namespace, marks every mount private so nothing
              // mounted next reaches the parent's mounts, then hides /proc under an empty tmpfs.
              // If any step fails, or /proc/self/fd is still there, it exits with 50 and the test
              // fails.
              if (::unshare(CLONE_NEWNS) != 0 ||
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  ::mount("none", "/proc", "tmpfs", 0, "size=64k") != 0 ||
                  ::access("/proc/self/fd", F_OK) == 0) {
                return 50;
              }
              ::umask(077);
              LocalStore store(dir.path());
              const LocalStore::ScratchFile scratch = store.make_scratch_file();
              const fs::path file = dir.path() / scratch.name();
              int failed = 0;
              // Each failed check prints what failed and counts it; the count becomes the exit
              // code the parent expects to be 0.
              const auto expect = [&failed](bool ok, const char* what) {
                if (ok) return;
                std::fprintf(stderr, "failed: %s\n", what);
                ++failed;
              };
              struct stat st;
              expect(::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0,
                     "an empty regular file");
              expect((st.st_mode & 07777) == 0444, "mode 0444");
              const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
              // Another open file description cannot take the exclusive lock, so the failure must
              // be EWOULDBLOCK.
              expect(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK,
                     "locked");
              if (fd >= 0) ::close(fd);
              // The live scratch file keeps its lock, so the removal must leave it.
              store.remove_abandoned_scratch_files();
              expect(names_in(dir.path()) == std::vector<std::string>{scratch.name()}, "kept");
              return failed;
            }),
            0);
  // When the lambda returned, the store and the ScratchFile were destroyed before the child's
  // _exit, so the scratch file is gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// Each process draws names of its own: twenty children forked after their parent drew a name
// each make a scratch file in one directory and keep it (they leave without removing it), all at
// once. None gives up for want of a free name, and no two have one name.
TEST(LocalStoreTest, ForkedSiblingsDrawNamesOfTheirOwn) {
  // Twenty children forked after the parent drew a name each make a scratch file at once and leave
  // with it in place. Each sends its file's name down a pipe, so the parent can check that every
  // name is new, distinct and still on disk.
  testing::TempDir dir;
  LocalStore store(dir.path());
  // The ScratchFile is a temporary destroyed at the end of this statement, so its file is removed
  // and only the name remains.
  const std::string parents = store.make_scratch_file().name();  // made and removed
  int pipe_fds[2];
  // The children write their names to pipe_fds[1]; the parent reads pipe_fds[0] until end of file.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  constexpr int kChildren = 20;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Writes one line and exits 0 only if all of it was written. A pipe write of at most
      // PIPE_BUF bytes is atomic, so lines from different children do not interleave.
      const auto report = [&](std::string line) {
        line += "\n";
        ::_exit(::write(pipe_fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())
                    ? 0
                    : 1);
      };
      // A failure is sent as a line rather than an exit code, so the parent's checks show its
      // message.
      try {
        const LocalStore::ScratchFile scratch = store.make_scratch_file();
        // report always leaves through _exit, so the ScratchFile is never destroyed and its file
        // stays in the directory.
        report(scratch.name());  // leaves with the file in place
      } catch (const Error& e) {
        report("failed: " + e.message());
      }
      ::_exit(2);
    }
    children.push_back(pid);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end just above, so read returns 0 once every child has closed its
  // own.
  std::string got;
  char buffer[4096];
  // EINTR is retried; any other error fails the test.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  // Splits the collected output at each newline; every child sent exactly one line.
  for (size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
    names.push_back(got.substr(at, end - at));
  }
  // Sorted so that std::unique below finds any duplicate names, which would sit next to each
  // other.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), static_cast<size_t>(kChildren));
  for (const std::string& name : names) {
    EXPECT_TRUE(name.starts_with(".tavrin-tmp-proof-")) << name;
    EXPECT_NE(name, parents);
  }
  // std::unique returns end() only when no two neighbours are equal, so all twenty names differ.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names_in(dir.path()), names);
}

// Only the full names the caller writes go: this store's temporary files (the prefix and
// exactly 16 lowercase hex digits), "{object}#{n}" for the objects the caller names, whether or
// not an object is there yet, and for such a temporary name (put through another client, which
// staged it so); and nothing in a directory that another's entry marks.
TEST(LocalStoreTest, AbandonedFilesGoByTheirFullNamesInTheCallersDirectoriesOnly) {
  // `staged` accepts the object names the caller writes and `foreign` the names that mark a
  // directory as another's; the AbandonedFiles built from them decide what a pass may remove.
  const auto staged = [](std::string_view name) { return name == "data.tv" || name == "meta"; };
  const auto foreign = [](std::string_view name) { return name == "other.json"; };
  // Removed only in the caller's directory: a reserved name with exactly 16 lowercase hex digits,
  // "{name}#{n}" for a staged name whether or not that object exists, and "{reserved name}#{n}".
  const std::vector<std::string> removed{".tavrin-tmp-0123456789abcdef", "data.tv#1", "meta#12",
                                         ".tavrin-tmp-0123456789abcdef#1"};
  // Always kept: wrong digit count or case, a missing or non-numeric number after '#', a name
  // `staged` does not accept, and an empty object name before '#'.
  const std::vector<std::string> kept{".tavrin-tmp-user-notes",
                                      ".tavrin-tmp-user-notes#1",
                                      ".tavrin-tmp-0123456789ABCDEF#1",
                                      ".tavrin-tmp-0123456789abcdef#",
                                      ".tavrin-tmp-0123456789abcdef#1x",
                                      ".tavrin-tmp-0123456789ABCDEF",
                                      ".tavrin-tmp-0123456789abcdef0",
                                      ".tavrin-tmp-0123456789abcde",
                                      "data.stats#1",
                                      "data.tv#",
                                      "#1",
                                      "data.tv#1x",
                                      "notes"};
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // files put there beside the others
    AbandonedFiles files;
    bool removes;
  };
  // Each case differs only in the files beside the others: an entry `foreign` accepts
  // ("other.json") makes the directory another's, and nothing in it is removed.
  const std::vector<Case> cases{
      {"the caller's directory", {"data.tv"}, {staged, foreign}, true},
      {"the caller's directory without an object yet", {}, {staged, foreign}, true},
      {"another's directory", {"data.tv", "other.json"}, {staged, foreign}, false},
      {"another's directory without an object", {"other.json"}, {staged, foreign}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    LocalStore store(dir.path());
    fs::create_directories(dir.path() / "A");
    // The same name lists are written for every case, so only `extra` changes the outcome.
    for (const auto* names : {&removed, &kept, &c.extra}) {
      for (const std::string& name : *names) std::ofstream(dir.path() / "A" / name) << "z";
    }
    // Its name fits "{name}#{n}" for the staged "meta", but it is a directory and must stay.
    fs::create_directories(dir.path() / "A" / "meta#3");  // not a file
    {
      const std::unique_ptr<WritersLock> held = store.lock_writers("meta");
      // Under the writers' lock, as removal requires.
      store.remove_abandoned_temporaries("A", c.files);
    }
    for (const std::string& name : removed) {
      EXPECT_EQ(fs::exists(dir.path() / "A" / name), !c.removes) << name;
    }
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.path() / "A" / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir.path() / "A" / "meta#3"));
  }
}

// Below the directory whose writers' lock is held, a removal waits for the directory's own lock
// (that of a store rooted there, which writes its metadata file under it) and judges the
// directory again under it: a file of a write under way there stays when the write made the
// directory another's, and goes when the writer left it as it was. A directory reached through a
// symbolic link loses nothing.
TEST(LocalStoreTest, AbandonedFilesBelowTheLockedDirectoryWaitForTheirDirectorysOwnLock) {
  // Runs twice: once where the write under way in N creates the marking "other.json" before
  // releasing N's own lock, and once where it does not. The pass must wait for that lock, then
  // judge N again under it. A symbolic link to a directory is not followed.
  const auto staged = [](std::string_view name) { return name == "data.tv"; };
  const auto foreign = [](std::string_view name) { return name == "other.json"; };
  for (const bool becomes_another : {true, false}) {
    SCOPED_TRACE(becomes_another ? "the write makes the directory another's" : "it does not");
    testing::TempDir dir;
    LocalStore store(dir.path());
    fs::create_directories(dir.path() / "N");
    LocalStore nested(dir.path() / "N");
    const fs::path temp = dir.path() / "N" / ".tavrin-tmp-0123456789abcdef";
    // Stands for a store rooted at N writing its file: while this lock is held, the pass below
    // cannot judge N.
    std::unique_ptr<WritersLock> writing = nested.lock_writers("other.json");
    std::ofstream(temp) << "under way";
    std::atomic<bool> done = false;
    // The pass holds the outer store's lock and then needs N's own lock, so it blocks until
    // `writing` is released.
    std::thread pass([&] {
      const std::unique_ptr<WritersLock> held = store.lock_writers("meta");
      store.remove_abandoned_temporaries("N", {staged, foreign});
      done = true;
    });
    // Gives the pass 100 ms to run; it must still be waiting, with the temporary file in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::exists(temp));
    // Written before the release, so the pass's second look finds the marking file.
    if (becomes_another) std::ofstream(dir.path() / "N" / "other.json") << "made";
    writing.reset();
    pass.join();
    // With "other.json" present N is another's directory and its file stays; otherwise the file
    // goes.
    EXPECT_EQ(fs::exists(temp), becomes_another);
  }
  testing::TempDir dir;
  LocalStore store(dir.path());
  fs::create_directories(dir.path() / "A");
  const fs::path temp = dir.path() / "A" / ".tavrin-tmp-0123456789abcdef";
  std::ofstream(temp) << "torn";
  // L is a symbolic link to A, so L holds the same temporary file.
  fs::create_directory_symlink(dir.path() / "A", dir.path() / "L");
  {
    const std::unique_ptr<WritersLock> held = store.lock_writers("meta");
    // Through the link nothing is removed; naming A itself removes the file.
    store.remove_abandoned_temporaries("L", {staged, foreign});
    EXPECT_TRUE(fs::exists(temp));
    store.remove_abandoned_temporaries("A", {staged, foreign});
  }
  EXPECT_FALSE(fs::exists(temp));
}

// Failures other than absence become Generic errors naming the operation and the system's error
// text: a symbolic link that points at itself gives ELOOP, and a 300-character segment gives
// ENAMETOOLONG.
TEST(LocalStoreTest, FailuresOtherThanAbsenceAreGeneric) {
  testing::TempDir dir;
  LocalStore store(dir.path());
  // The link points to its own name, so opening it loops.
  fs::create_symlink("loop", dir.path() / "loop");
  Error get = error_of([&] { store.get("loop"); });
  EXPECT_EQ(get.kind(), Kind::Generic);
  EXPECT_EQ(get.message(), "cannot open object loop: Too many levels of symbolic links");
  Error head = error_of([&] { store.head("loop"); });
  EXPECT_EQ(head.kind(), Kind::Generic);
  EXPECT_EQ(head.message(), "cannot stat object loop: Too many levels of symbolic links");
  EXPECT_TRUE(store.list("").empty());

  // One segment of 300 bytes, over the 255-byte file name limit of common Linux file systems.
  const std::string long_name(300, 'n');
  Error too_long = error_of([&] { store.get(long_name); });
  EXPECT_EQ(too_long.kind(), Kind::Generic);
  EXPECT_EQ(too_long.message(), "cannot open object " + long_name + ": File name too long");
  EXPECT_EQ(error_of([&] { store.put(long_name, bytes("x")); }).kind(), Kind::Generic);
  // The failed put left no temporary file; only the looping link is there.
  EXPECT_EQ(files_on_disk(dir.path()), std::vector<std::string>{"loop"});
}

// Runs in a child process without root's power over file permissions (as the user nobody when
// the tests run as root): every failure the system gives as a refused access (EACCES) is Denied,
// the removal of temporary files in a directory that cannot be listed among them. Returns the
// number of failed checks, which it prints.
int failures_of_a_directory_that_cannot_be_entered() {
  // The store's directory "locked" gets no permissions, so every operation that enters it is
  // refused access.
  testing::TempDir dir;
  LocalStore store(dir.path());
  store.put("locked/obj", bytes("x"));
  // Without search permission nothing inside can be opened or stat'ed, and without read permission
  // it cannot be listed.
  fs::permissions(dir.path() / "locked", fs::perms::none);
  const std::string listing =
      "cannot list directory " + (store.root() / "locked").string() + ": Permission denied";
  // All the errors are caught while access is refused and checked only afterwards.
  const std::vector<std::pair<Error, std::string>> cases{
      {error_of([&] { store.get("locked/obj"); }),
       "cannot open object locked/obj: Permission denied"},
      {error_of([&] { store.head("locked/obj"); }),
       "cannot stat object locked/obj: Permission denied"},
      {error_of([&] { store.list("locked"); }), listing},
      {error_of([&] { store.put("locked/other", bytes("y")); }),
       "cannot open the directory of object locked/other: Permission denied"},
      {error_of([&] {
         const std::unique_ptr<WritersLock> held = store.lock_writers("meta");
         store.remove_abandoned_temporaries("locked", {});
       }),
       listing},
  };
  // Permissions are restored before the checks, so the directory can be removed however they turn
  // out.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  int failed = 0;
  for (const auto& [error, want] : cases) {
    // Both the kind and the exact message must match; each mismatch is printed and counted.
    if (error.kind() == Kind::Denied && error.message() == want) continue;
    std::fprintf(stderr, "got  %d %s\nwant Denied %s\n", static_cast<int>(error.kind()),
                 error.message().c_str(), want.c_str());
    ++failed;
  }
  return failed;
}

TEST(LocalStoreTest, PermissionFailuresAreDenied) {
  const testing::AsNobody nobody;
  if (!nobody.unreachable().empty()) GTEST_SKIP() << nobody.unreachable();
  // std::exit passes the count of failed checks as the exit status, which must be 0.
  EXPECT_EXIT(std::exit(nobody.run(failures_of_a_directory_that_cannot_be_entered)),
              ::testing::ExitedWithCode(0), "");
}

// Runs in a child process without root's power over file permissions (as the user nobody
// when the tests run as root): a store directory that can be read but not searched. Its
// entries cannot be examined, so neither listing may pass for an empty one. Returns the
// number of failed checks, which it prints.
int listing_of_an_unsearchable_directory() {
  // mkdtemp replaces the six X's with a unique suffix and creates the directory; 101 reports that
  // it failed.
  std::string pattern = (fs::temp_directory_path() / "tavrin-perm-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 101;
  const fs::path root = fs::path(pattern) / "store";
  int failed = 0;
  const auto expect = [&failed](const std::string& got, const std::string& want) {
    if (got == want) return;
    std::fprintf(stderr, "got  %s\nwant %s\n", got.c_str(), want.c_str());
    ++failed;
  };
  {
    fs::create_directory(root);
    LocalStore store(root);
    store.put("zerlo.json", bytes("{}"));
    // Read without execute: the names can be read but the entries cannot be stat'ed, so a listing
    // must fail rather than return nothing.
    fs::permissions(root, fs::perms::owner_read);
    // The error names the first entry that could not be examined, by its full path under the
    // canonical root.
    const std::string want = "cannot list entry " + (store.root() / "zerlo.json").string() +
                             ": Permission denied";
    try {
      store.list("");
      expect("no error", want);
    } catch (const Error& e) {
      expect(e.message(), want);
    }
    try {
      store.list_with_delimiter("");
      expect("no error", want);
    } catch (const Error& e) {
      expect(e.message(), want);
    }
    // Restored so the directory can be removed below.
    fs::permissions(root, fs::perms::owner_all);
  }
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return failed;
}

TEST(LocalStoreTest, AnEntryThatCannotBeExaminedFailsTheListing) {
  const testing::AsNobody nobody;
  if (!nobody.unreachable().empty()) GTEST_SKIP() << nobody.unreachable();
  EXPECT_EXIT(std::exit(nobody.run(listing_of_an_unsearchable_directory)),
              ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------
// Memory store: request counting and injected failures.

using Op = MemoryStore::Op;

TEST(MemoryStoreTest, CountsRequests) {
  // Each store call counts once under its own Op, failed calls included: the get of a missing
  // object counts as a Get. The three ranges of get_ranges count as one request. 1 Put + 1 Head +
  // 1 GetRange + 1 GetRanges + 1 Get + 1 List + 3 upload requests make 9.
  MemoryStore store;
  store.put("a", bytes("12345"));
  store.head("a");
  store.get_range("a", 1, 2);
  const ByteRange ranges[] = {{0, 1}, {1, 2}, {2, 5}};
  store.get_ranges("a", ranges);
  // The Error is discarded; only the count of the failed request matters here.
  error_of([&] { store.get("missing"); });
  store.list("");
  auto upload = store.create_multipart("m");
  upload->put_part(0, bytes("x"));
  upload->complete();
  EXPECT_EQ(store.count(Op::Put), 1u);
  EXPECT_EQ(store.count(Op::Head), 1u);
  EXPECT_EQ(store.count(Op::GetRange), 1u);
  EXPECT_EQ(store.count(Op::GetRanges), 1u);
  EXPECT_EQ(store.count(Op::Get), 1u);
  EXPECT_EQ(store.count(Op::List), 1u);
  EXPECT_EQ(store.count(Op::ListWithDelimiter), 0u);
  EXPECT_EQ(store.count(Op::CreateMultipart), 1u);
  EXPECT_EQ(store.count(Op::PutPart), 1u);
  EXPECT_EQ(store.count(Op::CompleteMultipart), 1u);
  // list_with_delimiter was never called, so 9 is the sum of the other nine counts.
  EXPECT_EQ(store.total_count(), 9u);
  store.reset_counts();
  EXPECT_EQ(store.total_count(), 0u);
}

TEST(MemoryStoreTest, FailNextFailsOnlyTheNextRequestOfThatKind) {
  // fail_next queues an error for the next request of one Op only. A failed put leaves the old
  // content, requests of other kinds pass meanwhile, and errors queued for one Op are used in the
  // order given.
  MemoryStore store;
  store.put("a", bytes("old"));
  // Only the next Put fails; the get below is unaffected.
  store.fail_next(Op::Put, Error::generic("disk on fire"));
  EXPECT_EQ(text(store.get("a")), "old");
  Error e = error_of([&] { store.put("a", bytes("new")); });
  EXPECT_EQ(e.kind(), Kind::Generic);
  EXPECT_EQ(e.message(), "disk on fire");
  EXPECT_EQ(text(store.get("a")), "old");
  store.put("a", bytes("new"));
  EXPECT_EQ(text(store.get("a")), "new");

  // Two failures are queued for Get and used in order: first NotFound, then "second".
  store.fail_next(Op::Get, Error::not_found("a"));
  store.fail_next(Op::Get, Error::generic("second"));
  EXPECT_TRUE(error_of([&] { store.get("a"); }).is_not_found());
  EXPECT_EQ(error_of([&] { store.get("a"); }).message(), "second");
  EXPECT_EQ(text(store.get("a")), "new");
}

TEST(MemoryStoreTest, FaultHookSeesEveryRequest) {
  MemoryStore store;
  std::vector<std::string> seen;
  // The hook gets each request's Op and path before it runs, and an error it throws fails that
  // request. Here it fails head of "pruning.idx" only.
  store.set_fault_hook([&](Op op, const std::string& path) {
    seen.push_back(std::to_string(static_cast<int>(op)) + ":" + path);
    if (op == Op::Head && path == "pruning.idx") throw Error::generic("timeout");
  });
  store.put("pruning.idx", bytes("x"));
  // The head fails with the hook's error and is still recorded as seen.
  EXPECT_EQ(error_of([&] { store.head("pruning.idx"); }).message(), "timeout");
  store.list_with_delimiter("");
  auto upload = store.create_multipart("m");
  upload->put_part(0, bytes("x"));
  upload->complete();
  // One entry per request, the Op as its integer value; the delimited listing of the root shows an
  // empty path.
  EXPECT_EQ(seen, (std::vector<std::string>{"3:pruning.idx", "4:pruning.idx", "6:", "8:m", "9:m",
                                            "10:m"}));
  // nullptr removes the hook, so the same head now succeeds.
  store.set_fault_hook(nullptr);
  EXPECT_EQ(store.head("pruning.idx").size, 1u);
}

TEST(MemoryStoreTest, FailedPartOrCompletionStoresNothing) {
  // A failed put_part does not end the upload: the same part number can be sent again. A failed
  // complete leaves the old object.
  MemoryStore store;
  store.put("m", bytes("old"));
  // Queued before the upload is created, yet it fails only the first put_part.
  store.fail_next(Op::PutPart, Error::generic("part lost"));
  auto upload = store.create_multipart("m");
  EXPECT_EQ(error_of([&] { upload->put_part(0, bytes("x")); }).message(), "part lost");
  // Part 0 is accepted now, so the failed attempt did not record it.
  upload->put_part(0, bytes("x"));
  store.fail_next(Op::CompleteMultipart, Error::generic("completion lost"));
  EXPECT_EQ(error_of([&] { upload->complete(); }).message(), "completion lost");
  EXPECT_EQ(text(store.get("m")), "old");
}

// A lost answer: the request takes effect, then fails; a failure before it changes nothing.
TEST(MemoryStoreTest, AnswerHookFailsARequestAfterItTookEffect) {
  // Built with versions so head_version gives tags that change on each replacement.
  MemoryStore store(true);
  std::vector<std::string> seen;
  // The answer hook runs after a request has taken effect; a throw from it fails the call even
  // though the change was made.
  store.set_answer_hook([&](Op op, const std::string& path) {
    seen.push_back(std::to_string(static_cast<int>(op)) + ":" + path);
    if (path == "lost") throw Error::generic("connection reset");
  });
  EXPECT_EQ(error_of([&] { store.put("lost", bytes("one")); }).message(), "connection reset");
  EXPECT_EQ(text(store.get("lost")), "one");
  const std::string tag = store.head_version("lost").tag;
  EXPECT_EQ(error_of([&] { store.put_if_version("lost", bytes("two"), tag); }).message(),
            "connection reset");
  EXPECT_EQ(text(store.get("lost")), "two");
  EXPECT_NE(store.head_version("lost").tag, tag);
  // Refused before any effect, so the answer hook is not called and the error is AlreadyExists,
  // not the hook's error.
  EXPECT_EQ(error_of([&] { store.put_if_absent("lost", bytes("x")); }).kind(),
            Kind::AlreadyExists);
  auto upload = store.create_multipart_if_absent("kept");
  upload->put_part(0, bytes("k"));
  upload->complete();
  EXPECT_EQ(error_of([&] { store.delete_object("lost"); }).message(), "connection reset");
  EXPECT_TRUE(error_of([&] { store.get("lost"); }).is_not_found());
  // Four answers were seen: the put, the conditional put, the upload's completion and the delete.
  // Reads, the head_version calls and the refused put_if_absent add none.
  EXPECT_EQ(seen, (std::vector<std::string>{"3:lost", "3:lost", "10:kept", "7:lost"}));
}

// ---------------------------------------------------------------------------------------
// Prefixed view.

TEST(PrefixStoreTest, SeesOnlyItsPrefix) {
  auto inner = std::make_shared<MemoryStore>();
  inner->put("p/a", bytes("pa"));
  inner->put("p/sub/b", bytes("pb"));
  inner->put("pp/c", bytes("ppc"));
  inner->put("q/d", bytes("qd"));
  // The object named by the prefix itself lies outside the view, which sees only paths below "p/".
  inner->put("p", bytes("the prefix itself"));
  PrefixStore view(inner, "p");

  // "pp/c" shares the letters but not the segment, so it is not in the view.
  EXPECT_EQ(paths(view.list("")), (std::vector<std::string>{"a", "sub/b"}));
  EXPECT_EQ(paths(view.list("sub")), std::vector<std::string>{"sub/b"});
  ListResult root = view.list_with_delimiter("");
  EXPECT_EQ(paths(root.objects), std::vector<std::string>{"a"});
  EXPECT_EQ(root.common_prefixes, std::vector<std::string>{"sub"});
  EXPECT_EQ(text(view.get("a")), "pa");
  EXPECT_EQ(view.head("sub/b"), (ObjectMeta{"sub/b", 2}));
  EXPECT_TRUE(error_of([&] { view.get("c"); }).is_not_found());
  // ".." is refused as a segment, so a path cannot leave the view.
  EXPECT_EQ(error_of([&] { view.get("../q/d"); }).kind(), Kind::InvalidPath);
  EXPECT_EQ(error_of([&] { view.list(".."); }).kind(), Kind::InvalidPath);

  view.put("new", bytes("n"));
  view.delete_object("a");
  auto upload = view.create_multipart("up");
  upload->put_part(0, bytes("u"));
  upload->complete();
  // Writes, deletes and uploads through the view land under "p/"; "p" itself and objects outside
  // the prefix stay untouched.
  EXPECT_EQ(paths(inner->list("")),
            (std::vector<std::string>{"p", "p/new", "p/sub/b", "p/up", "pp/c", "q/d"}));
}

TEST(PrefixStoreTest, NestedViewsAndPrefixValidation) {
  auto inner = std::make_shared<MemoryStore>();
  // A view over a view joins the prefixes, so "x" in `nested` is "a/b/c/x" in the inner store.
  auto outer = std::make_shared<PrefixStore>(inner, "a/b");
  PrefixStore nested(outer, "c");
  nested.put("x", bytes("1"));
  EXPECT_EQ(paths(inner->list("")), std::vector<std::string>{"a/b/c/x"});
  EXPECT_EQ(paths(nested.list("")), std::vector<std::string>{"x"});
  // The prefix goes through the object path checks, so empty, ".." and trailing-slash prefixes
  // throw InvalidPath.
  EXPECT_EQ(error_of([&] { PrefixStore(inner, ""); }).message(),
            R"(invalid object path "": empty path)");
  EXPECT_EQ(error_of([&] { PrefixStore(inner, "a/../b"); }).kind(), Kind::InvalidPath);
  EXPECT_EQ(error_of([&] { PrefixStore(inner, "a/"); }).kind(), Kind::InvalidPath);
}

TEST(LocalDirectoryTest, SyncsADirectoryOrItsWholeFileSystemThroughAnOpenableDirectory) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // sync_directory and sync_file_system return an errno value instead of throwing: 0 for a
  // directory, ENOENT for a missing path, ENOTDIR for a regular file.
  const struct {
    std::filesystem::path path;
    int err;
  } cases[] = {
      {dir.path(), 0},
      {dir.path() / "missing", ENOENT},
      {dir.path() / "file", ENOTDIR},
  };
  for (const auto& c : cases) {
    // Both calls must give the same result for each path.
    EXPECT_EQ(sync_directory(c.path), c.err) << c.path;
    EXPECT_EQ(sync_file_system(c.path), c.err) << c.path;
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::object_store
