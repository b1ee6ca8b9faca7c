#include "obstore_upload.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "borrow.hpp"
#include "interpreter_gate.hpp"
#include "obstore_store.hpp"
#include "tavrin/object_store/path.hpp"
#include "tavrin/thread_start.hpp"

namespace zerlo::python {

namespace {

namespace os = tavrin::object_store;

// The parts of one upload on their way from the callers of put_part to the iterator, and the
// outcome of the upload's thread.
class PartQueue {
 public:
  // What the iterator meets next.
  enum class Next : uint8_t { Part, End, Abandoned, Exiting };

  explicit PartQueue(std::string path) : path_(std::move(path)) {}

  void put(uint32_t number, tavrin::Bytes data) {
    std::unique_lock lock(mutex_);
    if (finished_) throw finished_error();
    changed_.wait(lock, [&] { return sent_ || number < next_ + kPartsAhead; });
    if (sent_) throw_failure();
    if (number < next_ || !waiting_.emplace(number, std::move(data)).second) {
      throw os::Error::generic("part " + std::to_string(number) + " of the upload of " +
                               os::printable_path(path_) + " given twice");
    }
    ++given_;
    if (number >= end_) end_ = uint64_t{number} + 1;
    changed_.notify_all();
  }

  // Lets the iterator end after the parts given. Fails when one is missing, and then makes
  // the iterator raise instead.
  void end() {
    std::lock_guard lock(mutex_);
    if (finished_) throw finished_error();
    finished_ = true;
    if (given_ != end_) {
      stop_ = Next::Abandoned;
      changed_.notify_all();
      uint64_t missing = next_;
      while (waiting_.contains(missing)) ++missing;
      throw os::Error::generic("multipart upload of " + os::printable_path(path_) + " lacks part " +
                               std::to_string(missing));
    }
    ended_ = true;
    changed_.notify_all();
  }

  // Gives the upload up: the iterator raises.
  void abandon() noexcept {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (stop_ == Next::Part) stop_ = Next::Abandoned;
    changed_.notify_all();
  }

  // The interpreter is exiting: the iterator raises, and the upload fails.
  void exiting() noexcept {
    std::lock_guard lock(mutex_);
    stop_ = Next::Exiting;
    changed_.notify_all();
  }

  // The next part for the iterator, waiting for it; a Part outcome fills `part`. Empty
  // parts are passed over: an empty bytes object ends the iterator.
  Next take(tavrin::Bytes& part) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stop_ != Next::Part || waiting_.contains(next_) || (ended_ && next_ == end_);
      });
      if (stop_ != Next::Part) return stop_;
      auto found = waiting_.find(next_);
      if (found == waiting_.end()) return Next::End;
      part = std::move(found->second);
      waiting_.erase(found);
      ++next_;
      changed_.notify_all();
      if (!part.empty()) return Next::Part;
    }
  }

  // Records the end of the upload's thread: `failure` is what `send` threw, if anything.
  void sent(std::exception_ptr failure) noexcept {
    std::lock_guard lock(mutex_);
    sent_ = true;
    failure_ = std::move(failure);
    waiting_.clear();
    changed_.notify_all();
  }

  // After the upload's thread has ended: throws its failure, if any.
  void check_sent() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  os::Error finished_error() const {
    return os::Error::generic("multipart upload of " + os::printable_path(path_) + " is finished");
  }

  [[noreturn]] void throw_failure() const {
    if (failure_) std::rethrow_exception(failure_);
    throw finished_error();
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, tavrin::Bytes> waiting_;
  uint64_t next_ = 0;       // the number of the next part for the iterator
  uint64_t given_ = 0;      // how many parts were given
  uint64_t end_ = 0;        // one past the highest number given
  bool finished_ = false;   // complete() or abort() was called
  bool ended_ = false;      // every part is given
  Next stop_ = Next::Part;  // Abandoned or Exiting once the iterator must raise
  bool sent_ = false;       // the upload's thread has ended
  std::exception_ptr failure_;
};

// The function behind the iterator (see part_iterator): the next part as a bytes object,
// the empty bytes object at the end, or an exception when the upload is given up. `self` is
// a capsule of the queue's shared_ptr.
PyObject* next_part(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    auto* queue = static_cast<std::shared_ptr<PartQueue>*>(PyCapsule_GetPointer(self, nullptr));
    if (queue == nullptr) throw PyErrSet{};
    tavrin::Bytes part;
    PartQueue::Next next;
    // This thread was admitted into the interpreter before it called in here, so the exit
    // hook waits for it and it may always take the lock back.
    PyThreadState* saved = PyEval_SaveThread();
    try {
      next = (*queue)->take(part);
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    switch (next) {
      case PartQueue::Next::Part:
        return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(part.data()),
                                               static_cast<Py_ssize_t>(part.size())));
      case PartQueue::Next::End:
        return check(PyBytes_FromStringAndSize(nullptr, 0));
      case PartQueue::Next::Exiting:
        raise_error(PyExc_RuntimeError, kObstoreExiting);
      case PartQueue::Next::Abandoned:
        break;
    }
    raise_error(PyExc_RuntimeError, "upload abandoned");
  });
}

PyMethodDef kNextPart = {"next_part", &next_part, METH_NOARGS, nullptr};

void delete_queue(PyObject* capsule) noexcept {
  delete static_cast<std::shared_ptr<PartQueue>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The iterator of the parts of `queue`, as bytes objects. Needs the interpreter lock.
Ref part_iterator(const std::shared_ptr<PartQueue>& queue) {
  auto owner = std::make_unique<std::shared_ptr<PartQueue>>(queue);
  Ref capsule = check(PyCapsule_New(owner.get(), nullptr, &delete_queue));
  static_cast<void>(owner.release());
  Ref next = check(PyCFunction_NewEx(&kNextPart, capsule.get(), nullptr));
  Ref end = check(PyBytes_FromStringAndSize(nullptr, 0));
  return check(PyCallIter_New(next.get(), end.get()));
}

class StreamingUpload final : public os::MultipartUpload {
 public:
  StreamingUpload(std::string path, SendParts send)
      : queue_(std::make_shared<PartQueue>(path)), generation_(process_generation()) {
    try {
      thread_ = std::make_unique<std::thread>(
          tavrin::threads::start_thread([queue = queue_, send = std::move(send)] {
            std::exception_ptr failure;
            try {
              ExitWatch watch([&queue] { queue->exiting(); });
              send([&queue] { return part_iterator(queue); });
            } catch (...) {
              failure = std::current_exception();
            }
            queue->sent(std::move(failure));
          }));
    } catch (const std::system_error& e) {
      // Want of memory (or of room for a stack) passes as it is, for the caller to tell as
      // such: it is no failure of the storage.
      if (e.code() == std::errc::resource_unavailable_try_again ||
          e.code() == std::errc::not_enough_memory) {
        throw;
      }
      throw os::Error::generic("cannot start the upload of " + os::printable_path(path) + ": " +
                               e.what());
    }
  }

  ~StreamingUpload() override { abort(); }

  void put_part(uint32_t part_number, tavrin::Bytes data) override {
    check_not_forked();
    queue_->put(part_number, std::move(data));
  }

  void complete() override {
    check_not_forked();
    try {
      queue_->end();
    } catch (...) {
      join();
      throw;
    }
    join();
    queue_->check_sent();
  }

  void abort() noexcept override {
    if (forked()) {
      static_cast<void>(thread_.release());
      return;
    }
    queue_->abandon();
    join();
  }

 private:
  bool forked() const noexcept { return generation_ != process_generation(); }

  void check_not_forked() const {
    if (forked()) throw os::Error::generic(std::string(kObstoreInherited));
  }

  void join() noexcept {
    if (thread_ && thread_->joinable()) thread_->join();
  }

  std::shared_ptr<PartQueue> queue_;
  // The process that made the upload.
  const uint32_t generation_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace

std::unique_ptr<os::MultipartUpload> make_streaming_upload(std::string path, SendParts send) {
  return std::make_unique<StreamingUpload>(std::move(path), std::move(send));
}

}  // namespace zerlo::python
