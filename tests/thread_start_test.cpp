// Threads that cannot start: for every n, the n-th thread a call starts fails to start (the
// worker pool's, an upload part's, a block warmer's); the call succeeds, or raises an
// out-of-memory error naming what it was for with " (a thread could not start)", leaves the
// object reading as before, and the same call made again stores or reads exactly what a call
// without failures does.
//
// Each attempt runs in a child forked from the test, in which the shared worker pool is built
// afresh by the first call that needs it: so every walk starts with the pool's threads.

#include "tavrin/thread_start.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "dataset_test_support.hpp"
#include "store_render.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/runtime.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using error::Error;
using schema::Attr;
using tavrin::NdArray;
using tavrin::threads::FailThreadStart;
using testing::new_store;
using testing::reopen;

constexpr std::string_view kThreadSuffix = " (a thread could not start)";

// The big array: 2048 x 2048 float32 in 512 x 512 chunks, of values that do not compress, so
// that its data object is stored in parts.
constexpr size_t kSide = 2048;
constexpr uint64_t kChunk = 512;

NdArray<float> noise(uint32_t seed, size_t rows) {
  std::vector<float> values(rows * kSide);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& v : values) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<float>(static_cast<int32_t>(x >> 40)) / 1024.0f;
  }
  return NdArray<float>::from_vector({rows, kSide}, std::move(values));
}

// FNV-1a of the bytes of `values`.
template <class T>
uint64_t hash_of(std::span<const T> values) {
  uint64_t h = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (size_t i = 0; i < values.size_bytes(); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// What a store object reads, as text: each small dataset rendered, the big one hashed.
std::string digest(const Zerlo& z) {
  std::string out;
  for (const std::string& name : z.list_datasets()) {
    if (name == "big") {
      const std::optional<NdArray<float>> big =
          z.open_dataset("big").read_array<float>("f", {}, {});
      out += "big=" + (big ? std::to_string(hash_of(big->values())) : "<absent>") + "\n";
    } else {
      out += name + ": " + testing::render_stored(z, name, false) + "\n";
    }
  }
  return out;
}

NdArray<int32_t> ints(std::vector<int32_t> values) {
  const size_t n = values.size();
  return NdArray<int32_t>::from_vector({n}, std::move(values));
}

void add_small(Zerlo& z, int from, int to) {
  for (int i = from; i < to; ++i) {
    DatasetView d = z.create_dataset("d" + std::to_string(i));
    d.define_array<int32_t>("a", {"t"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
    d.write_array<int32_t>("a", {0}, ints({i, -i, 2 * i, 3}));
    d.set_attribute("g", Attr::make<Attr::Kind::Int64>(i));
  }
}

void add_big(Zerlo& z) {
  DatasetView d = z.create_dataset("big");
  d.define_array<float>("f", {"y", "x"}, {kSide, kSide}, std::vector<uint64_t>{kChunk, kChunk},
                        std::nullopt);
  d.write_array<float>("f", {0, 0}, noise(1, kSide));
}

// Whether `e` is the out-of-memory error of a thread that could not start.
bool names_thread_start(const Error& e) {
  if (e.kind() == Error::Kind::Io) {
    return e.os_errno() == ENOMEM && e.text().starts_with("out of memory ") &&
           e.text().ends_with(kThreadSuffix);
  }
  if (e.kind() == Error::Kind::ArrayFormat) {
    const tavrin::error::Error* inner = e.array_format_error();
    return inner != nullptr && inner->out_of_memory() &&
           inner->text().starts_with("cannot start a thread for the upload of part ");
  }
  return false;
}

// What one attempt in a child saw.
struct Attempt {
  bool reached = false;       // the n-th start came
  std::string raised;         // the error of the call, if any
  bool names_want = true;     // the error names a thread that could not start
  std::string after_failure;  // what the object read after the failed call
  std::string result;         // the outcome of the call (made again after a failure)
};

// While alive, every worker of the shared pool waits inside a task of its own, so that none
// is between tasks (freeing what the last one held) when the process forks: the sanitizers'
// allocators keep their locks across fork(), and a child would wait on one for ever.
class ParkedWorkers {
 public:
  ParkedWorkers() : arrived_(static_cast<std::ptrdiff_t>(runtime::pool().size())) {
    for (size_t i = 0; i < runtime::pool().size(); ++i) {
      parked_.push_back(runtime::spawn([this] {
        arrived_.count_down();
        release_.wait();
      }));
    }
    arrived_.wait();
  }
  ~ParkedWorkers() {
    release_.count_down();
    for (std::future<void>& f : parked_) f.get();
  }
  ParkedWorkers(const ParkedWorkers&) = delete;
  ParkedWorkers& operator=(const ParkedWorkers&) = delete;

 private:
  std::latch arrived_;
  std::latch release_{1};
  std::vector<std::future<void>> parked_;
};

// Runs `attempt` in a forked child and returns the lines it wrote: a child's report crosses
// through a pipe.
std::vector<std::string> in_child(const std::function<std::vector<std::string>()>& attempt) {
  int fds[2];
  if (pipe(fds) != 0) return {"<pipe failed>"};
  std::optional<ParkedWorkers> parked(std::in_place);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(120);
    std::string out;
    try {
      for (const std::string& line : attempt()) out += line + '\x1e';
    } catch (const std::exception& e) {
      out = std::string("<child raised: ") + e.what() + ">\x1e";
    }
    size_t written = 0;
    while (written < out.size()) {
      const ssize_t n = write(fds[1], out.data() + written, out.size() - written);
      if (n <= 0) _exit(3);
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  parked.reset();
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<child ended abnormally>"};
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    const size_t end = got.find('\x1e', at);
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// `text` with every run of digits as N.
std::string masked(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      if (out.empty() || out.back() != 'N') out += 'N';
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One call walked over every n: `prepare` makes the store object's state, `call` is made on
// it and gives its outcome as text (for a pass: what a new object on the store reads). The
// errors the walk meets are `texts` (masked); with `pool_first`, the call needs the worker
// pool before any other thread and fails at each of the pool's threads. (A pass whose pool
// cannot start does its work on the calling thread.)
struct Walked {
  const char* name;
  std::function<void(Zerlo&, const std::shared_ptr<os::MemoryStore>&)> prepare;
  std::function<std::string(Zerlo&, const std::shared_ptr<os::MemoryStore>&)> call;
  std::set<std::string> texts;
  bool pool_first;
};

const char* const kPartText =
    "tavrin error: I/O error: cannot start a thread for the upload of part N (N bytes) of "
    "f/data.N.tv: Resource temporarily unavailable";
const char* const kPoolText =
    "I/O error: out of memory starting the worker pool of N threads (a thread could not start)";

Attempt attempt_in_child(Zerlo& z, const std::shared_ptr<os::MemoryStore>& objects, const Walked& w,
                         uint64_t n) {
  const std::vector<std::string> lines = in_child([&]() -> std::vector<std::string> {
    Attempt a;
    std::optional<std::string> first;
    {
      FailThreadStart fail(n);
      try {
        first = w.call(z, objects);
      } catch (const Error& e) {
        a.raised = e.message();
        a.names_want = names_thread_start(e);
      }
      a.reached = FailThreadStart::failed();
    }
    if (first) {
      a.result = *first;
    } else {
      a.after_failure = digest(z);
      a.result = w.call(z, objects);
    }
    return {a.reached ? "1" : "0", a.raised, a.names_want ? "1" : "0", a.after_failure, a.result};
  });
  Attempt a;
  if (lines.size() != 5) {
    a.raised = lines.empty() ? "<no report>" : lines[0];
    a.names_want = false;
    return a;
  }
  a.reached = lines[0] == "1";
  a.raised = lines[1];
  a.names_want = lines[2] == "1";
  a.after_failure = lines[3];
  a.result = lines[4];
  return a;
}

std::string reopened_digest(const std::shared_ptr<os::MemoryStore>& objects) {
  return digest(reopen(objects));
}

const Walked kWalked[] = {
    {"flush",
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>&) {
       add_small(z, 0, 3);
       add_big(z);
     },
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>& objects) {
       z.flush();
       return reopened_digest(objects);
     },
     {kPartText},
     false},
    {"compact",
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>&) {
       add_small(z, 0, 3);
       add_big(z);
       z.flush();
       z.open_dataset("big").write_array<float>("f", {kChunk, 0}, noise(2, kChunk));
       z.flush();
       add_small(z, 3, 6);
     },
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>& objects) {
       z.compact();
       return reopened_digest(objects);
     },
     {"tavrin error: I/O error: cannot start a thread for the upload of part N (N bytes) of "
      "f/data.tv: Resource temporarily unavailable"},
     false},
    {"read_array_across",
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>&) {
       add_small(z, 0, 6);
       z.flush();
     },
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>&) {
       const std::vector<std::string> names = {"d0", "d1", "d2", "d3", "d4", "d5", "d9"};
       std::string out;
       for (const auto& got : z.read_array_across<int32_t>("a", names, {1}, {3})) {
         out += got ? std::to_string(hash_of(got->values())) : "-";
         out += ",";
       }
       return out;
     },
     {kPoolText},
     true},
    {"read_array_across_stacked",
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>&) {
       add_small(z, 0, 6);
       z.flush();
     },
     [](Zerlo& z, const std::shared_ptr<os::MemoryStore>&) {
       const std::vector<std::string> names = {"d5", "d1", "d2", "d3", "d4", "d0"};
       const StackedArray<int32_t> got = z.read_array_across_stacked<int32_t>("a", names, {}, {});
       return std::to_string(got.shape()[0]) + "x" + std::to_string(got.shape()[1]) + ":" +
              std::to_string(hash_of(got.values()));
     },
     {kPoolText},
     true},
};

class ThreadStartTest : public ::testing::TestWithParam<Walked> {};

TEST_P(ThreadStartTest, EveryThreadThatCannotStartIsAnOutOfMemoryErrorAndARetryWorks) {
  const Walked& w = GetParam();
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  w.prepare(z, objects);
  const std::string before = digest(z);
  // The outcome without failures, in a child as every attempt.
  const Attempt clean = attempt_in_child(z, objects, w, 0);
  ASSERT_EQ(clean.raised, "");
  ASSERT_FALSE(clean.result.empty());
  uint64_t failures = 0;
  std::set<std::string> texts;
  uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(std::string(w.name) + ": thread start " + std::to_string(n) + " fails");
    const Attempt a = attempt_in_child(z, objects, w, n);
    if (!a.reached) {
      EXPECT_EQ(a.raised, "");
      EXPECT_EQ(a.result, clean.result);
      break;
    }
    if (!a.raised.empty()) {
      ++failures;
      texts.insert(masked(a.raised));
      EXPECT_TRUE(a.names_want) << a.raised;
      EXPECT_EQ(a.after_failure, before);
    }
    EXPECT_EQ(a.result, clean.result);
    if (HasFailure() || n > 200) break;
  }
  EXPECT_EQ(texts, w.texts) << n << " starts";
  if (w.pool_first) {
    EXPECT_EQ(failures, runtime::logical_cpus());
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadStartTest, ::testing::ValuesIn(kWalked),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadStartTest, APoolThatCannotStartSaysHowManyThreadsItWanted) {
  for (uint64_t n = 1; n <= 4; ++n) {
    FailThreadStart fail(n);
    try {
      runtime::Pool pool(3);
      EXPECT_EQ(n, 4u);
      EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
    } catch (const Error& e) {
      EXPECT_LE(n, 3u);
      EXPECT_EQ(e.kind(), Error::Kind::Io);
      EXPECT_EQ(e.os_errno(), ENOMEM);
      EXPECT_EQ(e.text(),
                "out of memory starting the worker pool of 3 threads" + std::string(kThreadSuffix));
    }
    EXPECT_EQ(FailThreadStart::counted(), std::min<uint64_t>(n, 3));
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
