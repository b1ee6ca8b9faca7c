/*
 * An in-memory object store that keeps each object's bytes in a map keyed by path, plus a per-path
 * generation number that serves as the version tag when tell_versions_ is set. Each data operation
 * validates its path or prefix, then calls enter, which bumps a per-operation counter, may throw a
 * queued failure and runs the fault hook before any state is touched. Mutating operations then
 * call answer, which runs the answer hook after the change has landed. Multipart uploads buffer
 * numbered parts privately and write their concatenation through the store on completion. mutex_
 * guards objects and generations, while fault_mutex_ guards hooks and queued failures.
 */
#include "tavrin/object_store/memory_store.hpp"

#include <optional>
#include <set>
#include <string>

#include "tavrin/object_store/path.hpp"

namespace tavrin::object_store {

namespace {

// Returns the bytes in [start, end), so start == end yields an empty slice. For a 10-byte object,
// 4..10 works and 4..11 throws. The casts run only after end <= size has been checked, so they
// cannot truncate.
Bytes range_of(const std::string& path, const Bytes& object, uint64_t start, uint64_t end) {
  if (start > end || end > object.size()) {
    throw Error::generic("invalid range " + std::to_string(start) + ".." + std::to_string(end) +
                         " of object " + printable_path(path) + " of " +
                         std::to_string(object.size()) + " bytes");
  }
  return object.slice(static_cast<size_t>(start), static_cast<size_t>(end));
}

// The part of `path` after "{prefix}/", or nullopt when `path` is not under the prefix.
std::optional<std::string_view> under(const std::string& path, const std::string& prefix) {
  // An empty prefix is the root and matches every path whole.
  if (prefix.empty()) return std::string_view(path);
  // The path must be longer than prefix plus slash. With prefix "a", "a/b" gives "b", while "a",
  // "a/" and "ab/c" all give nullopt.
  if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
      path[prefix.size()] != '/') {
    return std::nullopt;
  }
  return std::string_view(path).substr(prefix.size() + 1);
}

}  // namespace

// One upload bound to a store and path, holding parts until complete or abort. The store is held
// by reference, so it must outlive the upload.
class MemoryStore::Upload final : public MultipartUpload {
 public:
  Upload(MemoryStore& store, std::string path, bool create_only)
      : store_(store), path_(std::move(path)), create_only_(create_only) {}
  // Dropping an upload without completing it discards its parts.
  ~Upload() override { abort(); }

  void put_part(uint32_t part_number, Bytes data) override {
    // enter runs before the part is recorded, so an injected failure leaves the part absent.
    store_.enter(Op::PutPart, path_);
    std::lock_guard lock(mutex_);
    if (finished_) throw Error::generic("multipart upload of " + path_ + " is finished");
    // A repeated part number is rejected, and the first data for that number stays.
    if (!parts_.emplace(part_number, std::move(data)).second) {
      throw Error::generic("part " + std::to_string(part_number) + " of the upload of " + path_ +
                           " given twice");
    }
  }

  void complete() override {
    std::map<uint32_t, Bytes> parts;
    {
      std::lock_guard lock(mutex_);
      if (finished_) throw Error::generic("multipart upload of " + path_ + " is finished");
      // Marking finished and taking the parts under the lock means a later put_part or second
      // complete fails, even if the steps below throw. A failed completion cannot be retried.
      finished_ = true;
      parts.swap(parts_);
    }
    store_.enter(Op::CompleteMultipart, path_);
    uint64_t total = 0;
    uint32_t expected = 0;
    // The map iterates in ascending order, so part numbers must be exactly 0, 1, 2, … with no gap.
    // For example, parts {0,1,3} throw "lacks part 2". No parts at all yield an empty object.
    for (const auto& [number, part] : parts) {
      if (number != expected) {
        throw Error::generic("multipart upload of " + path_ + " lacks part " +
                             std::to_string(expected));
      }
      ++expected;
      total += part.size();
    }
    std::vector<uint8_t> object;
    object.reserve(static_cast<size_t>(total));
    for (const auto& [number, part] : parts) object.insert(object.end(), part.begin(), part.end());
    Bytes whole(std::move(object));
    if (create_only_) {
      // Create-only takes the store lock itself because create_object_locked expects it held. The
      // absence check happens here, at completion, so a path created after the upload began makes
      // this throw already_exists.
      std::lock_guard lock(store_.mutex_);
      if (!store_.create_object_locked(path_, whole)) throw Error::already_exists(path_);
    } else {
      store_.store_object(path_, std::move(whole));
    }
    store_.answer(Op::CompleteMultipart, path_);
  }

  void abort() noexcept override {
    std::lock_guard lock(mutex_);
    finished_ = true;
    parts_.clear();
  }

 private:
  MemoryStore& store_;
  const std::string path_;
  const bool create_only_;
  std::mutex mutex_;
  bool finished_ = false;
  std::map<uint32_t, Bytes> parts_;
};

void MemoryStore::enter(Op op, const std::string& path) {
  // The call is counted even when it then fails.
  counts_[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(fault_mutex_);
    // Only the earliest queued failure for this op is consumed; entries for other ops stay queued.
    for (auto it = queued_failures_.begin(); it != queued_failures_.end(); ++it) {
      if (it->first == op) {
        Error error = std::move(it->second);
        queued_failures_.erase(it);
        throw error;
      }
    }
    // The hook is copied out and called outside the lock. It may therefore call set_fault_hook or
    // fail_next without deadlocking, and a concurrent replacement cannot destroy it mid-call. A
    // throw from it aborts the operation before any change.
    hook = hook_;
  }
  if (hook && *hook) (*hook)(op, path);
}

// Runs after the mutation, so a throw from this hook reports failure for an operation that did
// take effect.
void MemoryStore::answer(Op op, const std::string& path) {
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(fault_mutex_);
    hook = answer_hook_;
  }
  if (hook && *hook) (*hook)(op, path);
}

void MemoryStore::store_object(const std::string& path, Bytes data) {
  std::lock_guard lock(mutex_);
  objects_.insert_or_assign(path, std::move(data));
  // stored_ counts writes store-wide, so every write gives the path a generation larger than any
  // earlier one, even when the bytes are identical.
  generations_[path] = ++stored_;
}

// Caller must hold mutex_. try_emplace leaves data untouched when the key exists, so on false the
// caller still owns its bytes.
bool MemoryStore::create_object_locked(const std::string& path, Bytes& data) {
  if (!objects_.try_emplace(path, std::move(data)).second) return false;
  generations_[path] = ++stored_;
  return true;
}

std::string MemoryStore::tag_locked(const std::string& path) const {
  // Caller must hold mutex_ and the path must exist, since at throws otherwise. Without
  // tell_versions_ every tag is empty.
  return tell_versions_ ? std::to_string(generations_.at(path)) : std::string();
}

Bytes MemoryStore::get(const std::string& path) {
  validate_path(path);
  enter(Op::Get, path);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) throw Error::not_found(path);
  return it->second;
}

Bytes MemoryStore::get_range(const std::string& path, uint64_t start, uint64_t end) {
  validate_path(path);
  enter(Op::GetRange, path);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) throw Error::not_found(path);
  return range_of(path, it->second, start, end);
}

std::vector<Bytes> MemoryStore::get_ranges(const std::string& path,
                                           std::span<const ByteRange> ranges) {
  validate_path(path);
  enter(Op::GetRanges, path);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) throw Error::not_found(path);
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  // All ranges are read under one lock from the same object state. One bad range throws and
  // discards the ranges already read.
  for (const ByteRange& r : ranges) out.push_back(range_of(path, it->second, r.start, r.end));
  return out;
}

void MemoryStore::put(const std::string& path, Bytes data) {
  validate_path(path);
  enter(Op::Put, path);
  store_object(path, std::move(data));
  answer(Op::Put, path);
}

void MemoryStore::put_if_absent(const std::string& path, Bytes data) {
  validate_path(path);
  enter(Op::Put, path);
  {
    std::lock_guard lock(mutex_);
    // The existence check and the insert share one lock, so two concurrent creators cannot both
    // succeed.
    if (!create_object_locked(path, data)) throw Error::already_exists(path);
  }
  answer(Op::Put, path);
}

std::string MemoryStore::put_if_version(const std::string& path, Bytes data,
                                        const std::optional<std::string>& expected) {
  if (!tell_versions_) return ObjectStore::put_if_version(path, std::move(data), expected);
  validate_path(path);
  enter(Op::Put, path);
  std::string tag;
  {
    std::lock_guard lock(mutex_);
    const bool there = objects_.contains(path);
    // A missing expected value means the object must not exist; a present one means it must exist
    // with exactly that tag. With the object at generation 5, "5" passes, while "4" or an absent
    // object with "5" throws Changed.
    if (there != expected.has_value() || (there && tag_locked(path) != *expected)) {
      throw Error(Error::Kind::Changed, "object " + printable_path(path) + " was replaced");
    }
    objects_.insert_or_assign(path, std::move(data));
    generations_[path] = ++stored_;
    tag = tag_locked(path);
  }
  answer(Op::Put, path);
  return tag;
}

ObjectVersion MemoryStore::head_version(const std::string& path) {
  validate_path(path);
  enter(Op::Head, path);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) throw Error::not_found(path);
  return ObjectVersion{it->second.size(), tag_locked(path)};
}

Bytes MemoryStore::get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                        const std::string& tag) {
  validate_path(path);
  enter(Op::GetRange, path);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) throw Error::not_found(path);
  // An empty tag skips the version check.
  if (!tag.empty() && tag_locked(path) != tag) {
    throw Error(Error::Kind::Changed, "object " + printable_path(path) + " was replaced");
  }
  return range_of(path, it->second, start, end);
}

ObjectMeta MemoryStore::head(const std::string& path) {
  validate_path(path);
  enter(Op::Head, path);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) throw Error::not_found(path);
  return ObjectMeta{path, it->second.size()};
}

std::vector<ObjectMeta> MemoryStore::list(const std::string& prefix) {
  validate_prefix(prefix);
  enter(Op::List, prefix);
  std::vector<ObjectMeta> out;
  std::lock_guard lock(mutex_);
  for (const auto& [path, bytes] : objects_) {
    // under is only tested for a value here; the remainder is unused.
    if (under(path, prefix)) out.push_back(ObjectMeta{path, bytes.size()});
  }
  return out;
}

ListResult MemoryStore::list_with_delimiter(const std::string& prefix) {
  validate_prefix(prefix);
  enter(Op::ListWithDelimiter, prefix);
  ListResult out;
  // A set removes duplicates and sorts the common prefixes.
  std::set<std::string> prefixes;
  std::lock_guard lock(mutex_);
  for (const auto& [path, bytes] : objects_) {
    auto rest = under(path, prefix);
    if (!rest) continue;
    // A slash in the remainder means the object lies deeper, so only its first segment is
    // reported. With prefix "a", path "a/b/c" contributes "a/b".
    size_t slash = rest->find('/');
    if (slash == std::string_view::npos) {
      out.objects.push_back(ObjectMeta{path, bytes.size()});
    } else {
      prefixes.insert(join_path(prefix, rest->substr(0, slash)));
    }
  }
  out.common_prefixes.assign(prefixes.begin(), prefixes.end());
  return out;
}

void MemoryStore::delete_object(const std::string& path) {
  validate_path(path);
  enter(Op::Delete, path);
  {
    std::lock_guard lock(mutex_);
    if (objects_.erase(path) == 0) throw Error::not_found(path);
    // The generation is dropped with the object, so tag_locked is never asked about a missing
    // path.
    generations_.erase(path);
  }
  answer(Op::Delete, path);
}

std::unique_ptr<MultipartUpload> MemoryStore::create_multipart(const std::string& path) {
  validate_path(path);
  enter(Op::CreateMultipart, path);
  // No store state changes until complete; a failed upload leaves the store untouched.
  return std::make_unique<Upload>(*this, path, false);
}

std::unique_ptr<MultipartUpload> MemoryStore::create_multipart_if_absent(const std::string& path) {
  validate_path(path);
  enter(Op::CreateMultipart, path);
  return std::make_unique<Upload>(*this, path, true);
}

uint64_t MemoryStore::count(Op op) const {
  // Relaxed loads give no ordering with the store's data, so under concurrent calls a count may
  // lag.
  return counts_[static_cast<size_t>(op)].load(std::memory_order_relaxed);
}

uint64_t MemoryStore::total_count() const {
  uint64_t total = 0;
  // Sums each counter separately, so the total is not an atomic snapshot.
  for (const auto& c : counts_) total += c.load(std::memory_order_relaxed);
  return total;
}

void MemoryStore::reset_counts() {
  // Queued failures and hooks are left in place.
  for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
}

void MemoryStore::set_fault_hook(FaultHook hook) {
  // Wrapping the hook in a shared_ptr lets enter keep the old hook alive while a new one is
  // installed.
  auto shared = std::make_shared<const FaultHook>(std::move(hook));
  std::lock_guard lock(fault_mutex_);
  hook_ = std::move(shared);
}

void MemoryStore::set_answer_hook(FaultHook hook) {
  auto shared = std::make_shared<const FaultHook>(std::move(hook));
  std::lock_guard lock(fault_mutex_);
  answer_hook_ = std::move(shared);
}

void MemoryStore::fail_next(Op op, Error error) {
  std::lock_guard lock(fault_mutex_);
  // Failures queue in order, and each is consumed by one later call of op.
  queued_failures_.emplace_back(op, std::move(error));
}

}  // namespace tavrin::object_store
