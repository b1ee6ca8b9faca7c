/*
 * Guards a blocking call: construction throws NestedBlockingCall on a runtime worker thread or
 * when this thread is already inside an entry, and destruction clears the mark.
 */
#include "zerlo/sync/blocking_entry.hpp"

#include "zerlo/runtime.hpp"

namespace zerlo::sync {
namespace {

thread_local bool inside_entry = false;

}  // namespace

BlockingEntry::BlockingEntry() {
  if (inside_entry || runtime::on_worker_thread()) throw NestedBlockingCall();
  inside_entry = true;
}

BlockingEntry::~BlockingEntry() { inside_entry = false; }

}  // namespace zerlo::sync
