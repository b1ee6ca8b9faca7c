/*
 * Adapts an object store to the backend and multipart writer the library uses, and turns store
 * failures into error::Error::storage. ObjectStoreBackend records the version tag of its object on
 * the first size() call. Later reads, size() calls and check_unchanged() compare against that tag
 * and report a replaced object with one shared message. ObjectStoreMultipart buffers writes until
 * one part's worth of bytes has arrived, so a small object goes up as a single put at complete().
 * A larger one becomes a multipart upload whose parts run on their own threads, at most
 * kMaxPartsInFlight at once. A failed write or complete() leaves the writer finished, so
 * check_open refuses every later call.
 */
#include "tavrin/storage.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "tavrin/error.hpp"
#include "tavrin/object_store/path.hpp"
#include "tavrin/thread_start.hpp"

namespace tavrin {

namespace {

// Runs `f`, turning a failure of the object store into error::Error::Storage with its text.
std::string replaced_text(const std::string& path) {
  // Text of the replaced-object refusal for a path, shared by the backend's version checks.
  return "object " + path + " was replaced since it was opened; open it again";
}

// AlreadyExists stays an object_store::Error so a caller can catch a refused create-only write by
// its kind. Changed gets the advice to reopen appended, so a check_version failure reads "object P
// was replaced since it was opened; open it again". Every other store failure becomes a storage
// error with the store's message, and exceptions of other types pass through untouched.
template <typename F>
auto storage_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const object_store::Error& e) {
    // Kept as it is for the uploads that create only (see write_multipart_if_absent).
    if (e.kind() == object_store::Error::Kind::AlreadyExists) throw;
    if (e.kind() == object_store::Error::Kind::Changed) {
      throw error::Error::storage(e.message() + " since it was opened; open it again");
    }
    throw error::Error::storage(e.message());
  }
}

}  // namespace

// Built from the same text as the refusals thrown by the checks below.
error::Error replaced_since_opened(const std::string& path) {
  return error::Error::storage(replaced_text(path));
}

// Empty when size() has not run yet or recorded an empty tag; every caller treats empty as nothing
// to compare against.
std::string ObjectStoreBackend::known_tag() const {
  std::lock_guard lock(mu_);
  return tag_.value_or(std::string());
}

// The ranged get is tied to the known tag; on failure gone_since_opened may swap the error for the
// replaced-object refusal, otherwise the store's error is rethrown.
Bytes ObjectStoreBackend::read_range(uint64_t start, uint64_t end) const {
  const std::string tag = known_tag();
  try {
    return storage_call([&] { return store->get_range_of_version(path, start, end, tag); });
  } catch (const error::Error&) {
    gone_since_opened(tag);
    throw;
  }
}

// Returns quietly when no tag is known or the head request fails for a reason other than
// not-found, leaving the caller's own error to stand. A missing object leaves `now` empty, and
// same_version decides whether that still matches `tag`.
void ObjectStoreBackend::gone_since_opened(const std::string& tag) const {
  if (tag.empty()) return;
  std::string now;
  try {
    now = store->head_version(path).tag;
  } catch (const object_store::Error& e) {
    if (!e.is_not_found()) return;
  }
  // Gone, or another object stored under the path since the read found none.
  if (!store->same_version(tag, now)) throw error::Error::storage(replaced_text(path));
}

void ObjectStoreBackend::write(Bytes data) const {
  storage_call([&] { store->put(path, std::move(data)); });
}

void ObjectStoreBackend::write_if_absent(Bytes data) const {
  storage_call([&] { store->put_if_absent(path, std::move(data)); });
}

std::string ObjectStoreBackend::write_if_version(Bytes data,
                                                 const std::optional<std::string>& expected) const {
  // storage_call lets only an AlreadyExists failure out as object_store::Error, so this catch sees
  // just a refused create-only put and reports it as a replaced object.
  try {
    return storage_call([&] { return store->put_if_version(path, std::move(data), expected); });
  } catch (const object_store::Error&) {
    // A create-only put refused: another object is there.
    throw error::Error::storage(replaced_text(path));
  }
}

// The first successful call records the tag, even an empty one, which turns later checks off;
// later calls throw when the version differs. A not-found answer counts as a replaced object only
// when a tag was already known.
uint64_t ObjectStoreBackend::size() const {
  object_store::ObjectVersion now;
  try {
    now = store->head_version(path);
  } catch (const object_store::Error& e) {
    if (e.is_not_found() && !known_tag().empty()) throw error::Error::storage(replaced_text(path));
    throw error::Error::storage(e.message());
  }
  std::lock_guard lock(mu_);
  if (!tag_) {
    tag_ = std::move(now.tag);
  } else if (!tag_->empty() && !store->same_version(*tag_, now.tag)) {
    throw error::Error::storage(replaced_text(path));
  }
  return now.size;
}

// Works like gone_since_opened, except that a head failure other than not-found is raised instead
// of ignored.
void ObjectStoreBackend::check_unchanged() const {
  const std::string tag = known_tag();
  if (tag.empty()) return;
  std::string now;
  try {
    now = store->head_version(path).tag;
  } catch (const object_store::Error& e) {
    if (!e.is_not_found()) throw error::Error::storage(e.message());
  }
  if (!store->same_version(tag, now)) throw error::Error::storage(replaced_text(path));
}

std::unique_ptr<MultipartWriter> ObjectStoreBackend::write_multipart() const {
  return std::make_unique<ObjectStoreMultipart>(path, store);
}

std::unique_ptr<MultipartWriter> ObjectStoreBackend::write_multipart_if_absent() const {
  return std::make_unique<ObjectStoreMultipart>(path, store,
                                                ObjectStoreMultipart::Condition::kCreate);
}

std::unique_ptr<MultipartWriter> ObjectStoreBackend::write_multipart_if_version(
    std::string expected) const {
  return std::make_unique<ObjectStoreMultipart>(
      path, store, ObjectStoreMultipart::Condition::kIfVersion, std::move(expected));
}

ObjectStoreMultipart::ObjectStoreMultipart(std::string path,
                                           std::shared_ptr<object_store::ObjectStore> store,
                                           Condition condition, std::string expected)
    : path_(std::move(path)),
      store_(std::move(store)),
      condition_(condition),
      expected_(std::move(expected)) {}

// Running parts hold a raw pointer to upload_, so every one is waited for before the upload is
// aborted or destroyed; their failures are dropped here.
ObjectStoreMultipart::~ObjectStoreMultipart() {
  wait_all_parts();
  if (upload_ && !finished_) upload_->abort();
  upload_.reset();
}

void ObjectStoreMultipart::check_open() const {
  if (finished_) throw error::Error::storage("multipart upload of " + path_ + " is finished");
}

// Before an upload exists, bytes collect in buffer_ while the total stays below kBufferCapacity;
// reaching it creates the upload, conditional on absence for kCreate only. kIfVersion starts a
// plain upload and checks the version at complete().
void ObjectStoreMultipart::write_chunk(Bytes data) {
  check_open();
  if (data.empty()) return;
  try {
    storage_call([&] {
      if (!upload_) {
        if (buffer_.size() + data.size() < kBufferCapacity) {
          buffer_.insert(buffer_.end(), data.begin(), data.end());
          return;
        }
        upload_ = condition_ == Condition::kCreate ? store_->create_multipart_if_absent(path_)
                                                   : store_->create_multipart(path_);
      }
      size_t offset = 0;
      while (offset < data.size()) {
        size_t rest = data.size() - offset;
        // With C = kBufferCapacity, an empty buffer and 2.5·C new bytes go out as two slices
        // straight from `data`, and 0.5·C waits in buffer_. A part is sent from here only when it
        // holds exactly C bytes, so only the last part of an upload can be shorter.
        if (buffer_.empty() && rest >= kBufferCapacity) {
          // A whole part straight from the caller's buffer, without copying.
          start_part(data.slice(offset, offset + kBufferCapacity));
          offset += kBufferCapacity;
          continue;
        }
        size_t take = std::min(rest, kBufferCapacity - buffer_.size());
        buffer_.reserve(kBufferCapacity);
        buffer_.insert(buffer_.end(), data.begin() + offset, data.begin() + offset + take);
        offset += take;
        if (buffer_.size() == kBufferCapacity) start_part(Bytes(std::exchange(buffer_, {})));
      }
    });
  } catch (...) {
    finished_ = true;
    throw;
  }
}

void ObjectStoreMultipart::complete() {
  check_open();
  // Set before any work, so a complete() that fails cannot be retried.
  finished_ = true;
  storage_call([&] {
    // Without an upload every byte fits one put, chosen by the condition. With an upload, the
    // partial buffer becomes the last part and each part is awaited oldest first, surfacing its
    // failure, before the version check and the completion.
    if (!upload_) {
      Bytes whole(std::exchange(buffer_, {}));
      switch (condition_) {
        case Condition::kReplace:
          store_->put(path_, std::move(whole));
          break;
        case Condition::kCreate:
          store_->put_if_absent(path_, std::move(whole));
          break;
        case Condition::kIfVersion:
          store_->put_if_version(path_, std::move(whole), expected_);
          break;
      }
      return;
    }
    if (!buffer_.empty()) start_part(Bytes(std::exchange(buffer_, {})));
    while (!in_flight_.empty()) finish_oldest_part();
    if (condition_ == Condition::kIfVersion && !expected_.empty()) check_version();
    upload_->complete();
    upload_.reset();
  });
}

// A missing object leaves `now` empty for same_version to judge. A mismatch is thrown as Changed
// so that storage_call words it as a replaced object.
void ObjectStoreMultipart::check_version() const {
  std::string now;
  try {
    now = store_->head_version(path_).tag;
  } catch (const object_store::Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (!store_->same_version(expected_, now)) {
    throw object_store::Error(object_store::Error::Kind::Changed,
                              "object " + object_store::printable_path(path_) + " was replaced");
  }
}

// Waits for the oldest parts first, rethrowing the first failure, so at most kMaxPartsInFlight run
// at once. Part numbers come from next_part_ in call order, which is the order of the bytes.
void ObjectStoreMultipart::start_part(Bytes part) {
  while (in_flight_.size() >= kMaxPartsInFlight) finish_oldest_part();
  // The thread gets the raw upload pointer and owns the moved part; the destructor's wait keeps
  // that pointer valid while the thread runs.
  object_store::MultipartUpload* upload = upload_.get();
  uint32_t number = next_part_++;
  const size_t size = part.size();
  try {
    in_flight_.push_back(threads::start_async(
        [upload, number, part = std::move(part)] { upload->put_part(number, part); }));
  } catch (const std::system_error& e) {
    // A thread that cannot start for want of memory (or of room for its stack) is no fault
    // of the storage.
    if (e.code() == std::errc::resource_unavailable_try_again ||
        e.code() == std::errc::not_enough_memory) {
      throw error::Error::io("cannot start a thread for the upload of part " +
                                 std::to_string(number) + " (" + std::to_string(size) +
                                 " bytes) of " + path_ + ": " + e.code().message(),
                             ENOMEM);
    }
    throw error::Error::storage("cannot start the upload of a part of " + path_ + ": " + e.what());
  }
}

// The future is moved out and popped before get(), so a rethrown part failure still leaves it out
// of the queue.
void ObjectStoreMultipart::finish_oldest_part() {
  std::future<void> oldest = std::move(in_flight_.front());
  in_flight_.pop_front();
  oldest.get();
}

void ObjectStoreMultipart::wait_all_parts() noexcept {
  for (auto& part : in_flight_) {
    try {
      part.get();
    } catch (...) {
      // The upload is abandoned; its parts' failures no longer matter.
    }
  }
  in_flight_.clear();
}

}  // namespace tavrin
