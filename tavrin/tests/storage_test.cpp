/*
 * Tests for ObjectStoreBackend: its reads, sizes and writes go through an object store, and each
 * failure comes back as a storage error with the store's text. They also test its multipart
 * writer, which buffers chunks into 8 MiB parts, sends a single Put when the whole upload fits
 * under one part, and keeps at most eight parts in flight. Most tests use a MemoryStore to count
 * operations and inject failures through fail_next or a fault hook. RecordingStore wraps a
 * MemoryStore to record each part's number, size and address, and how many parts are inside
 * put_part at once. The last test checks that a LocalStore keeps no files from a dropped upload.
 */
#include "tavrin/storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "temp_dir.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = object_store;
using Op = os::MemoryStore::Op;

// Sizes below are written in MiB because the writer's part size, as the tests show, is 8 * kMiB.
constexpr size_t kMiB = 1024 * 1024;

// `n` bytes of a pattern that differs at every offset modulo 251, starting at `offset`.
Bytes pattern(size_t n, size_t offset = 0) {
  std::vector<uint8_t> v(n);
  // Because byte i depends only on offset + i, joined runs match one long run: pattern(3, 250) is
  // 250, 0, 1, so pattern(a) followed by pattern(b, a) equals pattern(a + b). The upload tests
  // rely on this to check the stored object.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((offset + i) % 251);
  return Bytes(std::move(v));
}

// Returns the error::Error that f throws; exceptions of any other type pass through. If f returns
// normally it records a test failure and returns an io error, so the caller's comparisons still
// run.
error::Error storage_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return error::Error::io("");
}

// A MemoryStore seen through a wrapper that records every part of every multipart upload
// (number, size, first byte's address) and the most parts being uploaded at once. With a
// gate, parts wait inside put_part until `gate_at` of them are inside together.
class RecordingStore final : public os::ObjectStore {
 public:
  // data is only compared with the caller's buffer address to show a part was not copied; it is
  // never read.
  struct Part {
    uint32_t number;
    size_t size;
    const uint8_t* data;
  };

  // gate_at 0 means no gate, so parts go straight through to the inner store.
  explicit RecordingStore(size_t gate_at = 0) : gate_at_(gate_at) {}

  // Returns a copy in order of arrival. Parts may arrive from several threads out of number order,
  // so the tests sort them by number.
  std::vector<Part> parts() {
    std::lock_guard lock(mutex_);
    return parts_;
  }
  int max_inside() {
    std::lock_guard lock(mutex_);
    return max_inside_;
  }

  os::MemoryStore& memory() { return *inner_; }

  Bytes get(const std::string& p) override { return inner_->get(p); }
  Bytes get_range(const std::string& p, uint64_t s, uint64_t e) override {
    return inner_->get_range(p, s, e);
  }
  std::vector<Bytes> get_ranges(const std::string& p, std::span<const os::ByteRange> r) override {
    return inner_->get_ranges(p, r);
  }
  void put(const std::string& p, Bytes d) override { inner_->put(p, std::move(d)); }
  void put_if_absent(const std::string& p, Bytes d) override {
    inner_->put_if_absent(p, std::move(d));
  }
  os::ObjectMeta head(const std::string& p) override { return inner_->head(p); }
  std::vector<os::ObjectMeta> list(const std::string& p) override { return inner_->list(p); }
  os::ListResult list_with_delimiter(const std::string& p) override {
    return inner_->list_with_delimiter(p);
  }
  void delete_object(const std::string& p) override { inner_->delete_object(p); }
  // Wraps the inner upload so that every put_part on it is recorded.
  std::unique_ptr<os::MultipartUpload> create_multipart(const std::string& p) override {
    return std::make_unique<Upload>(*this, inner_->create_multipart(p));
  }

 private:
  class Upload final : public os::MultipartUpload {
   public:
    Upload(RecordingStore& store, std::unique_ptr<os::MultipartUpload> inner)
        : store_(store), inner_(std::move(inner)) {}
    void put_part(uint32_t number, Bytes data) override {
      {
        std::unique_lock lock(store_.mutex_);
        // The address is taken here, before data is moved into the inner upload below.
        store_.parts_.push_back(Part{number, data.size(), data.data()});
        // inside_ counts the parts currently in put_part; max_inside_ keeps the highest count
        // seen.
        int inside = ++store_.inside_;
        store_.max_inside_ = std::max(store_.max_inside_, inside);
        if (store_.gate_at_ != 0) {
          // Once open, the gate stays open, so later parts pass without waiting. With gate_at 8
          // and 13 parts, seven wait, the eighth opens the gate, and the last five go through
          // freely.
          if (static_cast<size_t>(inside) >= store_.gate_at_) store_.gate_open_ = true;
          // Wakes the parts already waiting so they recheck gate_open_.
          store_.cv_.notify_all();
          // The timeout only keeps a broken writer from hanging the test.
          store_.cv_.wait_for(lock, std::chrono::seconds(60), [&] { return store_.gate_open_; });
        }
      }
      // Decrements inside_ on scope exit, even when the inner put_part throws. The lock is
      // released before that call, so parts can overlap inside the inner store.
      struct Leave {
        RecordingStore& s;
        ~Leave() {
          std::lock_guard lock(s.mutex_);
          --s.inside_;
        }
      } leave{store_};
      inner_->put_part(number, std::move(data));
    }
    void complete() override { inner_->complete(); }
    void abort() noexcept override { inner_->abort(); }

   private:
    RecordingStore& store_;
    std::unique_ptr<os::MultipartUpload> inner_;
  };

  std::shared_ptr<os::MemoryStore> inner_ = std::make_shared<os::MemoryStore>();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Part> parts_;
  int inside_ = 0;
  int max_inside_ = 0;
  const size_t gate_at_;
  bool gate_open_ = false;
};

// ---------------------------------------------------------------------------------------
// Storage operations.

TEST(StorageTest, ReadRangeSizeAndWrite) {
  auto store = std::make_shared<os::MemoryStore>();
  ObjectStoreBackend backend("A/data.tv", store);
  Bytes content = pattern(100);
  backend.write(content);
  EXPECT_EQ(backend.size(), 100u);
  EXPECT_EQ(backend.read_range(0, 100), content);
  // Ranges end before their second bound and are read with GetRange, never with a whole-object
  // Get, even when they run to the object's end.
  EXPECT_EQ(backend.read_range(88, 100), content.slice(88, 100));
  EXPECT_EQ(store->count(Op::GetRange), 2u);
  EXPECT_EQ(store->count(Op::Get), 0u);

  // Writing empty bytes stores an empty object rather than removing it.
  backend.write(Bytes());
  EXPECT_EQ(backend.size(), 0u);
  EXPECT_TRUE(store->get("A/data.tv").empty());
}

TEST(StorageTest, SharedBackendCopiesPathAndStore) {
  auto store = std::make_shared<os::MemoryStore>();
  std::shared_ptr<Storage> storage = std::make_shared<ObjectStoreBackend>("x", store);
  ObjectStoreBackend copy = static_cast<const ObjectStoreBackend&>(*storage);
  EXPECT_EQ(copy.path, "x");
  EXPECT_EQ(copy.store, store);
  // Three owners: the local pointer, the backend inside storage, and the copy. The copy shares the
  // store pointer rather than cloning the store.
  EXPECT_EQ(store.use_count(), 3);
}

TEST(StorageTest, FailuresBecomeStorageErrorsWithTheClientsText) {
  auto store = std::make_shared<os::MemoryStore>();
  ObjectStoreBackend backend("x", store);
  struct Case {
    std::function<void()> op;
    std::string display;
  };
  // The cases share backend and store and run in order. The first two fail because x does not
  // exist yet, and the third writes the 100 bytes that the range cases measure against.
  const Case cases[] = {
      {[&] { backend.size(); }, "storage error: object not found: x"},
      {[&] { backend.read_range(0, 1); }, "storage error: object not found: x"},
      {[&] {
         backend.write(pattern(100));
         backend.read_range(5, 4);
       },
       "storage error: invalid range 5..4 of object x of 100 bytes"},
      {[&] { backend.read_range(90, 101); },
       "storage error: invalid range 90..101 of object x of 100 bytes"},
      {[&] {
         store->fail_next(Op::Put, os::Error::generic("quota exceeded"));
         backend.write(pattern(3));
       },
       "storage error: quota exceeded"},
      {[&] {
         ObjectStoreBackend bad("a//b", store);
         bad.size();
       },
       "storage error: invalid object path \"a//b\": empty segment"},
  };
  for (const Case& c : cases) {
    error::Error e = storage_error_of(c.op);
    EXPECT_EQ(e.kind(), error::Error::Kind::Storage);
    EXPECT_EQ(e.display(), c.display);
  }
  // The failed Put of 3 bytes left the earlier 100-byte object as it was.
  EXPECT_EQ(backend.size(), 100u);
}

// A read of an opened object whose version is gone is told as replaced, never as missing:
// whether the object was removed, replaced, or removed and another stored under its path between
// the read and the look that follows it. A failed read of the version still there stays what it
// is.
TEST(StorageTest, AReadOfAVersionGoneIsToldAsReplaced) {
  struct Case {
    const char* name;
    std::function<void(os::MemoryStore&)> before_read;  // run as the read is sent
    std::function<void(os::MemoryStore&)> before_look;  // run as the look after it is sent
    std::string display;
  };
  const std::string replaced =
      "storage error: object x was replaced since it was opened; open it again";
  const Case cases[] = {
      {"removed", [](os::MemoryStore& s) { s.delete_object("x"); }, nullptr, replaced},
      {"replaced", [](os::MemoryStore& s) { s.put("x", pattern(10, 1)); }, nullptr, replaced},
      {"removed, then another stored", [](os::MemoryStore& s) { s.delete_object("x"); },
       [](os::MemoryStore& s) { s.put("x", pattern(10, 1)); }, replaced},
      {"a failed read", [](os::MemoryStore&) { throw os::Error::generic("reset"); }, nullptr,
       "storage error: reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<os::MemoryStore>(true);
    store->put("x", pattern(10));
    ObjectStoreBackend backend("x", store);
    ASSERT_EQ(backend.size(), 10u);
    bool read_sent = false;
    bool look_sent = false;
    // The hook sees every operation on the store. std::exchange makes before_read fire only on the
    // first GetRange, and before_look only on the first Head after that read. The size() call
    // above runs before the hook is set.
    store->set_fault_hook([&](Op op, const std::string&) {
      if (op == Op::GetRange && !std::exchange(read_sent, true)) {
        c.before_read(*store);
      } else if (op == Op::Head && read_sent && c.before_look && !std::exchange(look_sent, true)) {
        c.before_look(*store);
      }
    });
    const error::Error e = storage_error_of([&] { backend.read_range(0, 4); });
    EXPECT_EQ(e.display(), c.display);
  }
}

// ---------------------------------------------------------------------------------------
// Buffered uploads.

TEST(StorageTest, SmallUploadIsOnePutAtComplete) {
  auto store = std::make_shared<os::MemoryStore>();
  ObjectStoreBackend backend("obj", store);
  std::unique_ptr<MultipartWriter> writer = backend.write_multipart();
  writer->write_chunk(pattern(4 * kMiB));
  writer->write_chunk(Bytes());
  // 4 MiB + 0 + (4 MiB - 1) is 8 MiB - 1, one byte short of a part, so nothing is sent before
  // complete.
  writer->write_chunk(pattern(4 * kMiB - 1, 4 * kMiB));
  EXPECT_EQ(store->total_count(), 0u);
  writer->complete();
  EXPECT_EQ(store->count(Op::Put), 1u);
  EXPECT_EQ(store->total_count(), 1u);
  EXPECT_EQ(store->get("obj"), pattern(8 * kMiB - 1));
}

TEST(StorageTest, EmptyUploadStoresEmptyObject) {
  auto store = std::make_shared<os::MemoryStore>();
  store->put("obj", pattern(10));
  // The backend is a temporary gone after this line, so the writer must hold its own path and
  // store.
  auto writer = ObjectStoreBackend("obj", store).write_multipart();
  writer->write_chunk(Bytes());
  writer->complete();
  EXPECT_TRUE(store->get("obj").empty());
  // One Put from setup, one from complete: the empty upload replaces the 10-byte object.
  EXPECT_EQ(store->count(Op::Put), 2u);
  EXPECT_EQ(store->count(Op::CreateMultipart), 0u);
}

TEST(StorageTest, UploadInSmallChunksIsCutIntoParts) {
  auto store = std::make_shared<RecordingStore>();
  auto writer = ObjectStoreBackend("obj", store).write_multipart();
  for (size_t i = 0; i < 20; ++i) writer->write_chunk(pattern(kMiB, i * kMiB));
  EXPECT_EQ(store->memory().count(Op::CreateMultipart), 1u);
  // Parts already sent are not visible as an object until complete.
  EXPECT_TRUE(store->memory().list("").empty());
  writer->complete();
  std::vector<RecordingStore::Part> parts = store->parts();
  ASSERT_EQ(parts.size(), 3u);
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.number < b.number; });
  EXPECT_EQ(parts[0].size, 8 * kMiB);
  EXPECT_EQ(parts[1].size, 8 * kMiB);
  // Twenty 1 MiB chunks fill two 8 MiB parts during the writes. The 4 MiB remainder goes up as a
  // last part at complete because a multipart upload has already started.
  EXPECT_EQ(parts[2].size, 4 * kMiB);
  EXPECT_EQ(store->memory().count(Op::CompleteMultipart), 1u);
  EXPECT_EQ(store->memory().count(Op::Put), 0u);
  EXPECT_EQ(store->memory().get("obj"), pattern(20 * kMiB));
}

TEST(StorageTest, LargeChunkGoesUpWithoutCopying) {
  auto store = std::make_shared<RecordingStore>();
  auto writer = ObjectStoreBackend("obj", store).write_multipart();
  writer->write_chunk(pattern(100));
  Bytes big = pattern(20 * kMiB, 100);
  writer->write_chunk(big);
  writer->complete();
  std::vector<RecordingStore::Part> parts = store->parts();
  ASSERT_EQ(parts.size(), 3u);
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.number < b.number; });
  // Part 0 completes the buffer; part 1 is a slice of the caller's buffer.
  EXPECT_EQ(parts[0].size, 8 * kMiB);
  EXPECT_EQ(parts[1].size, 8 * kMiB);
  EXPECT_EQ(parts[1].data, big.data() + (8 * kMiB - 100));
  // The first 8 MiB - 100 bytes of big fill the buffer, and the next 8 MiB go up directly as a
  // slice. That leaves 20 MiB - (8 MiB - 100) - 8 MiB = 4 MiB + 100 for the last part.
  EXPECT_EQ(parts[2].size, 4 * kMiB + 100);
  EXPECT_EQ(store->memory().get("obj"), pattern(20 * kMiB + 100));
}

TEST(StorageTest, ExactlyOneBufferIsOnePart) {
  auto store = std::make_shared<RecordingStore>();
  auto writer = ObjectStoreBackend("obj", store).write_multipart();
  writer->write_chunk(pattern(8 * kMiB - 1));
  EXPECT_EQ(store->memory().count(Op::CreateMultipart), 0u);
  writer->write_chunk(pattern(1, 8 * kMiB - 1));
  // A multipart upload starts only when the buffer reaches exactly 8 MiB.
  EXPECT_EQ(store->memory().count(Op::CreateMultipart), 1u);
  writer->complete();
  ASSERT_EQ(store->parts().size(), 1u);
  EXPECT_EQ(store->parts()[0].size, 8 * kMiB);
  EXPECT_EQ(store->memory().get("obj"), pattern(8 * kMiB));
}

TEST(StorageTest, AtMostEightPartsInFlight) {
  auto store = std::make_shared<RecordingStore>(/*gate_at=*/8);
  auto writer = ObjectStoreBackend("obj", store).write_multipart();
  // 12 full parts plus a 5-byte last part make 13. The gate forces eight parts to be inside
  // together, and max_inside shows that no ninth one joined them.
  writer->write_chunk(pattern(12 * 8 * kMiB + 5));
  writer->complete();
  EXPECT_EQ(store->parts().size(), 13u);
  EXPECT_EQ(store->max_inside(), 8);
  EXPECT_EQ(store->memory().head("obj").size, 12 * 8 * kMiB + 5);
}

TEST(StorageTest, DroppedWriterStoresNothing) {
  auto store = std::make_shared<os::MemoryStore>();
  store->put("kept", pattern(7));
  {
    auto small = ObjectStoreBackend("small", store).write_multipart();
    small->write_chunk(pattern(100));
    auto big = ObjectStoreBackend("kept", store).write_multipart();
    // small never left its buffer; big started a multipart upload and sent parts. Dropping both
    // without complete must leave no new object and keep "kept" unchanged.
    big->write_chunk(pattern(20 * kMiB));
  }
  EXPECT_EQ(store->count(Op::CompleteMultipart), 0u);
  EXPECT_EQ(store->get("kept"), pattern(7));
  EXPECT_EQ(store->list("").size(), 1u);
}

TEST(StorageTest, FailedPartFailsTheUpload) {
  auto store = std::make_shared<os::MemoryStore>();
  store->put("obj", pattern(7));
  store->fail_next(Op::PutPart, os::Error::generic("part lost"));
  auto writer = ObjectStoreBackend("obj", store).write_multipart();
  writer->write_chunk(pattern(20 * kMiB));
  // The lost part is reported by complete, not by write_chunk, and afterwards the writer refuses
  // any further use.
  error::Error e = storage_error_of([&] { writer->complete(); });
  EXPECT_EQ(e.kind(), error::Error::Kind::Storage);
  EXPECT_EQ(e.display(), "storage error: part lost");
  EXPECT_EQ(store->count(Op::CompleteMultipart), 0u);
  EXPECT_EQ(storage_error_of([&] { writer->complete(); }).display(),
            "storage error: multipart upload of obj is finished");
  EXPECT_EQ(storage_error_of([&] { writer->write_chunk(pattern(1)); }).display(),
            "storage error: multipart upload of obj is finished");
  writer.reset();
  EXPECT_EQ(store->get("obj"), pattern(7));
}

TEST(StorageTest, FailedStartCompletionOrPutFailsTheUpload) {
  struct Case {
    Op op;
    size_t size;
  };
  // 9 MiB exceeds one part and so goes through a multipart upload; 10 bytes go up as a single Put.
  // The error may come from write_chunk or from complete, so both run inside the check.
  for (Case c : {Case{Op::CreateMultipart, 9 * kMiB}, Case{Op::CompleteMultipart, 9 * kMiB},
                 Case{Op::Put, 10}}) {
    auto store = std::make_shared<os::MemoryStore>();
    store->fail_next(c.op, os::Error::generic("refused"));
    auto writer = ObjectStoreBackend("obj", store).write_multipart();
    error::Error e = storage_error_of([&] {
      writer->write_chunk(pattern(c.size));
      writer->complete();
    });
    EXPECT_EQ(e.display(), "storage error: refused");
    writer.reset();
    EXPECT_TRUE(store->list("").empty());
  }
}

TEST(StorageTest, UploadToLocalStore) {
  testing::TempDir dir;
  auto store = std::make_shared<os::LocalStore>(dir.path());
  ObjectStoreBackend backend("A/data.1.tv", store);
  auto writer = backend.write_multipart();
  // Five chunks of 4 MiB + 1 are never aligned with the 8 MiB part boundaries.
  for (size_t i = 0; i < 5; ++i) writer->write_chunk(pattern(4 * kMiB + 1, i * (4 * kMiB + 1)));
  writer->complete();
  EXPECT_EQ(backend.size(), 5 * (4 * kMiB + 1));
  EXPECT_EQ(store->get("A/data.1.tv"), pattern(5 * (4 * kMiB + 1)));
  {
    auto dropped = ObjectStoreBackend("A/data.2.tv", store).write_multipart();
    dropped->write_chunk(pattern(17 * kMiB));
  }
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    on_disk.push_back(e.path().lexically_relative(dir.path()).string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  // Only the directory and the completed object remain, so the dropped upload left nothing on
  // disk.
  EXPECT_EQ(on_disk, (std::vector<std::string>{"A", "A/data.1.tv"}));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
