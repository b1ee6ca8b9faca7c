/*
 * Exercises write_file_then_bytes, which sends the first file_length bytes of a file and then a
 * byte buffer to a storage target through a multipart writer. RecordingStorage gives every
 * multipart writer it creates the same shared UploadLog. A test can therefore read back each
 * write_chunk piece and whether complete ran, and can make a chosen write or the completion throw.
 * The cases check the piece sizes, the joined bytes, and that each failure case leaves the upload
 * uncompleted. Against a MemoryStore, they check that an existing object stays as it was until an
 * upload succeeds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/delta/upload.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using object_store::MemoryStore;
using tavrin::error::Error;
using Buf = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1024 * 1024;

// Byte i is (seed + 31·i + i/4096) mod 256. Since 31·4096 is a multiple of 256, the i/4096 term is
// what makes each 4096-byte stretch differ: seed 1 gives 1 at i = 0 and 2 at i = 4096.
Buf pattern(uint64_t n, uint8_t seed) {
  Buf v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + i / 4096);
  return v;
}

// The file is rewound after the append so the upload reads the bytes from the start.
TempFile file_with(const Buf& bytes) {
  TempFile f = TempFile::create();
  f.append(bytes);
  f.rewind();
  return f;
}

// Records what an upload hands to its writer; can make a step fail.
struct UploadLog {
  // Bytes of each accepted write_chunk call, in call order. Its size is also the index of the next
  // call, which write_chunk compares with fail_write_at.
  std::vector<Buf> pieces;
  bool completed = false;
  int fail_write_at = -1;  // index of the write_chunk call that fails
  bool fail_complete = false;
};

// Every non-multipart operation throws a storage error. All three multipart variants return
// writers on the same log, so the log does not tell the variants apart.
class RecordingStorage final : public Storage {
 public:
  explicit RecordingStorage(std::shared_ptr<UploadLog> log) : log_(std::move(log)) {}
  Bytes read_range(uint64_t, uint64_t) const override { throw Error::storage("unused"); }
  void write(Bytes) const override { throw Error::storage("unused"); }
  void write_if_absent(Bytes) const override { throw Error::storage("unused"); }
  std::string write_if_version(Bytes, const std::optional<std::string>&) const override {
    throw Error::storage("unused");
  }
  uint64_t size() const override { throw Error::storage("unused"); }
  std::unique_ptr<MultipartWriter> write_multipart() const override {
    return std::make_unique<Writer>(log_);
  }
  std::unique_ptr<MultipartWriter> write_multipart_if_absent() const override {
    return std::make_unique<Writer>(log_);
  }
  std::unique_ptr<MultipartWriter> write_multipart_if_version(std::string) const override {
    return std::make_unique<Writer>(log_);
  }

 private:
  class Writer final : public MultipartWriter {
   public:
    explicit Writer(std::shared_ptr<UploadLog> log) : log_(std::move(log)) {}
    void write_chunk(Bytes data) override {
      // With fail_write_at = 1, the second call throws and records nothing; -1 matches no index.
      if (static_cast<int>(log_->pieces.size()) == log_->fail_write_at) {
        throw Error::storage("part refused");
      }
      log_->pieces.emplace_back(data.begin(), data.end());
    }
    void complete() override {
      if (log_->fail_complete) throw Error::storage("completion refused");
      log_->completed = true;
    }

   private:
    std::shared_ptr<UploadLog> log_;
  };
  std::shared_ptr<UploadLog> log_;
};

std::vector<size_t> sizes(const UploadLog& log) {
  std::vector<size_t> out;
  for (const Buf& p : log.pieces) out.push_back(p.size());
  return out;
}

TEST(DeltaUploadTest, StreamsTheFileInPiecesThenTheTail) {
  struct Case {
    uint64_t file_length;
    size_t tail;
    std::vector<size_t> pieces;
  };
  // For 2.5 MiB, the file goes in 1 MiB pieces with a 0.5 MiB remainder, then the 40-byte tail as
  // its own piece. A zero-length file adds no file piece, and an empty tail adds no piece either.
  const Case cases[] = {
      {5 * kMiB / 2, 40, {kMiB, kMiB, kMiB / 2, 40}},
      {kMiB, 12, {kMiB, 12}},
      {0, 30, {30}},
      {7, 0, {7}},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<UploadLog>();
    const Buf blocks = pattern(c.file_length, 1);
    const Buf tail = pattern(c.tail, 9);
    write_file_then_bytes(RecordingStorage(log), file_with(blocks), c.file_length, tail);
    EXPECT_EQ(sizes(*log), c.pieces);
    EXPECT_TRUE(log->completed);
    Buf joined;
    for (const Buf& p : log->pieces) joined.insert(joined.end(), p.begin(), p.end());
    Buf expected = blocks;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, expected);
  }
}

TEST(DeltaUploadTest, ReadsOnlyUpToTheFileLength) {
  auto log = std::make_shared<UploadLog>();
  // The file holds 100 bytes but only 60 are asked for, so the expected pieces are one of 60 bytes
  // and the 1-byte tail.
  write_file_then_bytes(RecordingStorage(log), file_with(pattern(100, 1)), 60, Buf{7});
  EXPECT_EQ(sizes(*log), (std::vector<size_t>{60, 1}));
}

TEST(DeltaUploadTest, FailuresAbandonTheUpload) {
  struct Case {
    const char* name;
    uint64_t file_bytes;
    uint64_t file_length;
    int fail_write_at;
    bool fail_complete;
    const char* text;
  };
  // The refused piece is the second 1 MiB of a 3 MiB file. With a 1 MiB file, the piece at index 1
  // is the tail.
  const Case cases[] = {
      {"file shorter than its length", kMiB + 10, 2 * kMiB, -1, false, "I/O error: early eof"},
      {"a refused piece", 3 * kMiB, 3 * kMiB, 1, false, "storage error: part refused"},
      {"a refused tail", kMiB, kMiB, 1, false, "storage error: part refused"},
      {"a refused completion", 10, 10, -1, true, "storage error: completion refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<UploadLog>();
    log->fail_write_at = c.fail_write_at;
    log->fail_complete = c.fail_complete;
    try {
      write_file_then_bytes(RecordingStorage(log), file_with(pattern(c.file_bytes, 1)),
                            c.file_length, Buf(5, 0));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), c.text);
    }
    EXPECT_FALSE(log->completed);
  }
}

TEST(DeltaUploadTest, ObjectAppearsOnlyAfterASuccessfulUpload) {
  auto store = std::make_shared<MemoryStore>();
  const ObjectStoreBackend target("A/data.1.tv", store);
  store->put("A/data.1.tv", Bytes::copy_of("old sidecar"));
  // The file holds 10 bytes against a length of 20, so the upload throws and the stored object
  // must stay as it was.
  EXPECT_THROW(write_file_then_bytes(target, file_with(pattern(10, 1)), 20, Buf(3, 0)), Error);
  EXPECT_EQ(store->get("A/data.1.tv"), Bytes::copy_of("old sidecar"));

  const Buf blocks = pattern(3 * kMiB / 2, 2);
  write_file_then_bytes(target, file_with(blocks), blocks.size(), Buf{'T', 'V', 'R', 'N'});
  Buf expected = blocks;
  expected.insert(expected.end(), {'T', 'V', 'R', 'N'});
  EXPECT_EQ(store->get("A/data.1.tv"), Bytes(expected));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
