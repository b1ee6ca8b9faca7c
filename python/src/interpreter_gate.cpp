#include "interpreter_gate.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "object.hpp"
#include "tavrin/fork_reset.hpp"

namespace zerlo::python {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  bool exiting = false;
  // The thread that ran the exit hook: the one finalizing the interpreter.
  std::thread::id finalizing;
  uint64_t active = 0;
  // The on_exit functions of the live exit watches.
  std::vector<const std::function<void()>*> watches;
  // Threads of the parent that were on their way into or out of the interpreter at a fork do
  // not exist in the child: none counts as active there, and none watches for the exit.
  tavrin::ForkReset fork_reset{[this] {
    std::construct_at(&mutex);
    std::construct_at(&idle);
    active = 0;
    watches.clear();
  }};
};

// Built on first use and never destroyed: worker threads may still come by while static
// destructors run at exit.
Gate& gate() {
  alignas(Gate) static std::byte storage[sizeof(Gate)];
  static Gate* const instance = std::construct_at(reinterpret_cast<Gate*>(storage));
  return *instance;
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) noexcept {
  PyThreadState* saved = PyEval_SaveThread();
  {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    g.exiting = true;
    g.finalizing = std::this_thread::get_id();
    for (const std::function<void()>* on_exit : g.watches) (*on_exit)();
    g.watches.clear();
    detail::interpreter_exiting.store(true, std::memory_order_release);
    g.idle.wait(lock, [&g] { return g.active == 0; });
  }
  PyEval_RestoreThread(saved);
  Py_INCREF(Py_None);
  return Py_None;
}

PyMethodDef kExitHook = {
    "_close_interpreter_gate",
    &on_interpreter_exit,
    METH_NOARGS,
    "Keeps zerlo's native threads out of the interpreter from now on.",
};

// The interpreter of the module, recorded when it is initialised: the one whose thread states
// this module's threads take.
std::atomic<PyInterpreterState*> module_interpreter{nullptr};

// How many of the next thread states to make fail (fail_thread_states).
std::atomic<uint64_t> thread_states_to_fail{0};

// Takes one of the failures fail_thread_states() asked for, if any is left.
bool take_thread_state_failure() noexcept {
  uint64_t left = thread_states_to_fail.load(std::memory_order_relaxed);
  while (left > 0 && !thread_states_to_fail.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

namespace detail {

std::atomic<bool> interpreter_exiting{false};

bool on_finalizing_thread() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.finalizing == std::this_thread::get_id();
}

}  // namespace detail

bool enter_interpreter() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.exiting) return false;
  ++g.active;
  return true;
}

void leave_interpreter() {
  Gate& g = gate();
  bool last;
  {
    std::lock_guard lock(g.mutex);
    last = --g.active == 0 && g.exiting;
  }
  if (last) g.idle.notify_all();
}

void restore_thread(PyThreadState* saved) {
  if (enter_interpreter()) {
    PyEval_RestoreThread(saved);
    leave_interpreter();
    return;
  }
  if (detail::on_finalizing_thread()) {
    PyEval_RestoreThread(saved);
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool ensure_interpreter_lock(PyGILState_STATE& state) noexcept {
  if (PyGILState_GetThisThreadState() != nullptr) {
    state = PyGILState_Ensure();
    return true;
  }
  PyInterpreterState* interpreter = module_interpreter.load(std::memory_order_acquire);
  if (interpreter == nullptr || take_thread_state_failure()) return false;
  // Made as PyGILState_Ensure makes it, but a failure is an answer here: the new state is
  // the one this thread's PyGILState calls use, with one use counted, so the matching
  // PyGILState_Release(PyGILState_UNLOCKED) clears and deletes it and releases the lock.
  PyThreadState* fresh = PyThreadState_New(interpreter);
  if (fresh == nullptr) return false;
  PyEval_RestoreThread(fresh);
  state = PyGILState_UNLOCKED;
  return true;
}

void fail_thread_states(uint64_t n) noexcept {
  thread_states_to_fail.store(n, std::memory_order_relaxed);
}

ExitWatch::ExitWatch(std::function<void()> on_exit) : on_exit_(std::move(on_exit)) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.exiting) {
    on_exit_();
  } else {
    g.watches.push_back(&on_exit_);
  }
}

ExitWatch::~ExitWatch() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  std::erase(g.watches, &on_exit_);
}

void register_interpreter_exit_hook() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  module_interpreter.store(PyInterpreterState_Get(), std::memory_order_release);
  Ref atexit = check(PyImport_ImportModule("atexit"));
  Ref hook = check(PyCFunction_NewEx(&kExitHook, nullptr, nullptr));
  Ref done = check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  registered = true;
}

}  // namespace zerlo::python
