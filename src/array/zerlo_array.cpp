/*
 * Opens or creates the array file of one named array on an object store, lazily, and keeps it in
 * file_ so later calls return the same FileHandle. get may create the file, get_existing only
 * opens it and yields null when no base exists, and opened never touches the store. Each attempt
 * first probes the version tag of the base object; if opening then fails and the base has been
 * replaced meanwhile, it opens once more. An optional OpenPolicy supplies the committed sidecar, a
 * writers' lock around creation, and a check_opened hook.
 */
#include "zerlo/array/zerlo_array.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "object_store_error.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"

namespace zerlo::array {
namespace {

constexpr std::string_view kTarget = "zerlo::array";

}  // namespace

ZerloArray::ZerloArray(std::shared_ptr<tavrin::object_store::ObjectStore> store, std::string name,
                       Codec codec, std::shared_ptr<tavrin::delta::DeltaCache> delta_cache,
                       std::shared_ptr<const OpenPolicy> policy)
    : store_(std::move(store)),
      name_(std::move(name)),
      codec_(codec),
      delta_cache_(std::move(delta_cache)),
      policy_(std::move(policy)) {}

// Once file_ holds a handle, no store request is made.
FileHandle ZerloArray::get() {
  if (const FileHandle* file = file_.get()) return *file;
  return open_or_create(true);
}

FileHandle ZerloArray::get_existing(const PassesOver& passes_over) {
  if (const FileHandle* file = file_.get()) return *file;
  return open_or_create_once(false, passes_over);
}

// Never opens anything; null until some get call has succeeded.
FileHandle ZerloArray::opened() const noexcept {
  const FileHandle* file = file_.get();
  return file != nullptr ? *file : nullptr;
}

std::optional<std::string> ZerloArray::probe_base(const std::string& path,
                                                  const PassesOver& passes_over) const {
  try {
    return store_->head_version(path).tag;
  } catch (const tavrin::object_store::Error& e) {
    // A missing base, or an error the caller chose to pass over, reads as "no base". Any other
    // error is rethrown after conversion by from_object_store.
    if (e.is_not_found() || (passes_over && passes_over(e))) return std::nullopt;
    throw from_object_store(e);
  }
}

bool ZerloArray::base_replaced(const std::string& path, const std::string& probed) const {
  // An empty probed tag gives nothing to compare against, so it never counts as replaced.
  if (probed.empty()) return false;
  try {
    return !store_->same_version(probed, store_->head_version(path).tag);
  } catch (const tavrin::object_store::Error& e) {
    // Other store errors count as "not replaced", so the caller's original failure is what
    // propagates.
    return e.is_not_found();
  }
}

bool ZerloArray::base_recorded(LockedFile& opened) const {
  // With no base_recorded hook this is false, so open_existing calls check_opened after every
  // successful open when check is set.
  return policy_->base_recorded && policy_->base_recorded(name_, *opened.read());
}

FileHandle ZerloArray::open_existing(const std::string& path,
                                     std::optional<uint32_t> committed) {
  const bool check = policy_ && policy_->check_opened;
  FileHandle opened;
  try {
    opened = std::make_shared<LockedFile>(
        open_array_file(path, store_, codec_, delta_cache_, committed));
  } catch (...) {
    // check_opened runs before the rethrow, so an exception it throws takes the place of the open
    // failure.
    if (check) policy_->check_opened();
    throw;
  }
  if (check && !base_recorded(*opened)) policy_->check_opened();
  return opened;
}

FileHandle ZerloArray::open_or_create(bool create) {
  // Without creation, or with no creation lock in the policy, a single attempt is made.
  if (!create || !policy_ || !policy_->lock_creation) return open_or_create_once(create);
  // Opening first without creating means the writers' lock is taken only when no base exists. The
  // lock lives until return, covering the creating attempt.
  if (FileHandle file = open_or_create_once(false)) return file;
  const std::unique_ptr<tavrin::object_store::WritersLock> lock = policy_->lock_creation();
  return open_or_create_once(true);
}

FileHandle ZerloArray::open_or_create_once(bool create, const PassesOver& passes_over) {
  using logging::Value;
  // file_ stays unset when the lambda yields nullopt, so the create attempt after a failed plain
  // open still runs.
  const FileHandle* file = file_.get_or_try_init([&]() -> std::optional<FileHandle> {
    std::string path = array_base_path(name_);
    const Value codec = Value::display(printed_name(codec_));
    // A policy without a committed hook means no sidecar.
    const std::optional<uint32_t> committed =
        policy_ && policy_->committed ? policy_->committed(name_) : std::nullopt;
    if (const std::optional<std::string> probed = probe_base(path, passes_over)) {
      if (create) {
        ZERLO_DEBUG(kTarget, "opening existing array file", {"array", name_}, {"codec", codec});
      } else {
        ZERLO_DEBUG(kTarget, "opening existing array file (read-only)", {"array", name_},
                    {"codec", codec});
      }
      // A compaction that replaced the base during an opening fails it; the next opening finds
      // what the compaction left.
      try {
        return open_existing(path, committed);
      } catch (const error::Error&) {
        // Only one retry: a second failure propagates.
        if (!base_replaced(path, *probed)) throw;
        return open_existing(path, committed);
      }
    }
    // A read-only open with no base leaves file_ unset, so a later call probes again.
    if (!create) return std::nullopt;
    ZERLO_DEBUG(kTarget, "creating new array file", {"array", name_}, {"codec", codec});
    try {
      return std::make_shared<LockedFile>(
          create_array_file(path, store_, codec_, delta_cache_, committed));
    } catch (const error::Error&) {
      // The empty base is created only where there is none. Refused because a base came
      // meanwhile, or failed without an answer after it was stored: the base there (another
      // writer's, or this put's own) is opened, never written over.
      const std::exception_ptr failure = std::current_exception();
      // This probe passes over nothing, so any store error except not-found makes it throw, and
      // then the original create failure is rethrown instead.
      bool present = false;
      try {
        present = probe_base(path).has_value();
      } catch (const error::Error&) {
        std::rethrow_exception(failure);
      }
      if (!present) std::rethrow_exception(failure);
      return open_existing(path, committed);
    }
  });
  return file != nullptr ? *file : nullptr;
}

}  // namespace zerlo::array
