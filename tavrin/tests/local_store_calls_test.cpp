// The local store where the system's own calls fail or are overtaken: this file replaces ioctl
// and flock for the whole test binary, forwarding every call to the C library's function but
// those a test arms. A generation look (FS_IOC_GETVERSION) armed fails the real call's way, with
// the errno chosen; a flock armed lets another removal of abandoned scratch files run just before
// the lock is taken. It is compiled on its own, outside the batches of test files.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "temp_dir.hpp"

namespace {

// What the generation looks of the binary meet.
enum class Looks : int { Real, FailEach, FailEveryOther };
std::atomic<Looks> g_looks{Looks::Real};
std::atomic<int> g_look_errno{0};
std::atomic<uint64_t> g_look_count{0};

// The store whose removal of abandoned scratch files runs just before the next exclusive flock.
std::atomic<const tavrin::object_store::LocalStore*> g_remover{nullptr};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == FS_IOC_GETVERSION) {
    const Looks looks = g_looks.load();
    const uint64_t n = g_look_count.fetch_add(1) + 1;
    if (looks == Looks::FailEach || (looks == Looks::FailEveryOther && n % 2 == 1)) {
      errno = g_look_errno.load();
      return -1;
    }
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  static const Ioctl forward = real<Ioctl>("ioctl");
  return forward(fd, request, arg);
}

extern "C" int flock(int fd, int operation) noexcept {
  if ((operation & LOCK_EX) != 0) {
    if (const tavrin::object_store::LocalStore* store = g_remover.exchange(nullptr)) {
      store->remove_abandoned_scratch_files();
    }
  }
  using Flock = int (*)(int, int);
  static const Flock forward = real<Flock>("flock");
  return forward(fd, operation);
}

namespace tavrin::object_store {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::names_in;

// Generation looks fail with `err`, each or every other one, while this lives.
class FailingLooks {
 public:
  FailingLooks(int err, Looks looks) {
    g_look_errno = err;
    g_look_count = 0;
    g_looks = looks;
  }
  ~FailingLooks() { g_looks = Looks::Real; }
  FailingLooks(const FailingLooks&) = delete;
  FailingLooks& operator=(const FailingLooks&) = delete;
};

Bytes bytes(std::string_view s) { return Bytes::copy_of(s); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

size_t fields(const std::string& tag) { return std::count(tag.begin(), tag.end(), ':') + 1; }

// Why a test of generation looks cannot run in `dir`: its file system answers no generation
// number (asked of a file made there). Empty where it answers one.
std::string without_generations(const fs::path& dir) {
  const fs::path probe = dir / "generation-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  long value = 0;
  const bool answered = fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, &value) == 0;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  if (answered) return "";
  return "the temporary directory " + dir.string() +
         " is on a file system that answers no generation number: set TMPDIR to a directory on "
         "ext4, xfs or btrfs";
}

// The message of the store Error `f` throws ("std::bad_alloc" for that, "" for none).
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  } catch (const std::bad_alloc&) {
    return "std::bad_alloc";
  }
  return "";
}

// One errno a generation look meets on every call, on a directory of the given kind, and what
// that makes of a store's life there.
enum class Dir { Temporary, Tmpfs };
struct LookCase {
  const char* what;
  int err;
  Dir dir;
  // The failure every look gives, with "{path}" for the object's path; none where the life goes
  // on with tags of `tag_fields` fields.
  const char* failure;
  size_t tag_fields;
};

const LookCase kLookCases[] = {
    {"EIO where generations are kept", EIO, Dir::Temporary,
     "cannot read the generation number of object {path}: Input/output error", 0},
    {"EUCLEAN where generations are kept", EUCLEAN, Dir::Temporary,
     "cannot read the generation number of object {path}: Structure needs cleaning", 0},
    {"ENOMEM", ENOMEM, Dir::Temporary, "std::bad_alloc", 0},
    {"ENOTTY", ENOTTY, Dir::Temporary, nullptr, 4},
    {"EPERM", EPERM, Dir::Temporary, nullptr, 4},
    {"EACCES", EACCES, Dir::Temporary, nullptr, 4},
    {"EOPNOTSUPP", EOPNOTSUPP, Dir::Temporary, nullptr, 4},
    {"EIO where no generation is kept", EIO, Dir::Tmpfs, nullptr, 4},
    {"EINTR, then the look again", EINTR, Dir::Temporary, nullptr, 5},
};

// A generation look that fails on a file system that keeps generations fails the call that looks,
// and changes nothing stored; one that fails as a file system that keeps none answers (or where
// none is kept) gives tags of four fields, with which a whole store life goes on.
TEST(LocalStoreCallsTest, GenerationLookFailuresMakeStorageErrorsOrFourFieldTags) {
  testing::TempDir temporary;
  if (const std::string why = without_generations(temporary.path()); !why.empty())
    GTEST_SKIP() << why;
  for (const LookCase& c : kLookCases) {
    SCOPED_TRACE(c.what);
    std::optional<testing::TempDir> own;
    if (c.dir == Dir::Tmpfs) {
      struct statfs st;
      if (::statfs("/dev/shm", &st) != 0 || st.f_type != TMPFS_MAGIC) {
        std::printf("skipped the case %s: /dev/shm is no tmpfs\n", c.what);
        continue;
      }
      const testing::TempDirVariables on_shm({"/dev/shm", nullptr, nullptr, nullptr});
      own.emplace();
    } else {
      own.emplace();
    }
    const fs::path root = own->path();
    LocalStore store(root);
    const std::string first = store.put_if_version("meta", bytes("one"), std::nullopt);
    if (c.failure != nullptr) {
      const auto expected = [&](const std::string& path) {
        std::string out = c.failure;
        if (const size_t at = out.find("{path}"); at != std::string::npos) {
          out.replace(at, 6, path);
        }
        return out;
      };
      {
        const FailingLooks looks(c.err, Looks::FailEach);
        EXPECT_EQ(failure_of([&] { store.head_version("meta"); }), expected("meta"));
        EXPECT_EQ(failure_of([&] { store.get_versioned("meta"); }), expected("meta"));
        EXPECT_EQ(failure_of([&] { store.get_range_of_version("meta", 0, 3, first); }),
                  expected("meta"));
        EXPECT_EQ(failure_of([&] { store.put_if_version("meta", bytes("two"), first); }),
                  expected("meta"));
        EXPECT_EQ(failure_of([&] { store.put_if_version("new", bytes("x"), std::nullopt); }),
                  expected("new"));
      }
      EXPECT_EQ(text(store.get("meta")), "one");
      EXPECT_EQ(store.head_version("meta").tag, first);
      EXPECT_EQ(names_in(root), std::vector<std::string>{"meta"});
      continue;
    }
    const FailingLooks looks(c.err, c.err == EINTR ? Looks::FailEveryOther : Looks::FailEach);
    const std::string looked = store.head_version("meta").tag;
    EXPECT_EQ(fields(looked), c.tag_fields) << looked;
    EXPECT_TRUE(store.same_version(first, looked)) << first << " " << looked;
    const std::string second = store.put_if_version("meta", bytes("two"), looked);
    EXPECT_EQ(fields(second), c.tag_fields) << second;
    EXPECT_FALSE(store.same_version(looked, second));
    const Error stale = [&] {
      try {
        store.put_if_version("meta", bytes("three"), looked);
      } catch (const Error& e) {
        return e;
      }
      return Error(Error::Kind::Generic, "no error");
    }();
    EXPECT_EQ(stale.kind(), Error::Kind::Changed);
    EXPECT_EQ(stale.message(), "object meta was replaced");
    const auto [read, version] = store.get_versioned("meta");
    EXPECT_EQ(text(read), "two");
    EXPECT_EQ(version.tag, second);
    EXPECT_EQ(text(store.get_range_of_version("meta", 1, 3, second)), "wo");
    EXPECT_EQ(failure_of([&] { store.get_range_of_version("meta", 0, 3, looked); }),
              "object meta was replaced");
    store.put("other", bytes("x"));
    EXPECT_EQ(text(store.get("other")), "x");
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"meta", "other"}));
  }
}

// With every other generation look failing with EIO where generations are kept, each look either
// fails or gives the five fields: a tag of four, which would name every version of the file whose
// tag begins with it, is never made.
TEST(LocalStoreCallsTest, GenerationLooksFailingNowAndThenNeverGiveFourFieldTags) {
  testing::TempDir dir;
  if (const std::string why = without_generations(dir.path()); !why.empty()) GTEST_SKIP() << why;
  LocalStore store(dir.path());
  std::string tag = store.put_if_version("meta", bytes("0"), std::nullopt);
  const FailingLooks looks(EIO, Looks::FailEveryOther);
  const std::string failure =
      "cannot read the generation number of object meta: Input/output error";
  size_t failed = 0;
  size_t tagged = 0;
  std::string stored = "0";
  for (int i = 1; i <= 12; ++i) {
    const std::vector<std::function<std::string()>> steps{
        [&] { return store.head_version("meta").tag; },
        [&] { return store.get_versioned("meta").second.tag; },
        [&] { return store.put_if_version("meta", bytes(std::to_string(i)), tag); },
    };
    for (size_t s = 0; s < steps.size(); ++s) {
      SCOPED_TRACE("round " + std::to_string(i) + ", step " + std::to_string(s));
      try {
        const std::string got = steps[s]();
        EXPECT_EQ(fields(got), 5u) << got;
        ++tagged;
        if (s == 2) {
          tag = got;
          stored = std::to_string(i);
        }
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), failure);
        ++failed;
      }
      EXPECT_EQ(text(store.get("meta")), stored);
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(tagged, 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta"});
}

// The scratch file is locked before its name appears: a removal of abandoned scratch files that
// runs just before the maker takes the lock finds nothing to take, and the file made is there,
// locked, readable by all.
TEST(LocalStoreCallsTest, ScratchFileIsLockedBeforeItsNameAppears) {
  testing::TempDir dir;
  const int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0444);
  if (unnamed < 0) {
    GTEST_SKIP() << "the file system of " << dir.path()
                 << " makes no file without a name (O_TMPFILE): " << std::strerror(errno);
  }
  ::close(unnamed);
  LocalStore store(dir.path());
  const LocalStore remover(dir.path());
  g_remover = &remover;
  const LocalStore::ScratchFile scratch = store.make_scratch_file();
  EXPECT_EQ(g_remover.exchange(nullptr), nullptr);  // the removal ran
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{scratch.name()});
  const fs::path file = dir.path() / scratch.name();
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
}

}  // namespace
}  // namespace tavrin::object_store
