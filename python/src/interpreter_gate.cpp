#include "interpreter_gate.hpp"

#include <dlfcn.h>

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

// How this module's threads make their thread states, chosen at initialisation for the
// interpreter the module runs in (it is built for the stable ABI of 3.11 and later).
//
// CPython 3.11's PyThreadState_New does not answer a failure: when the memory for the state
// cannot be had it binds the null state to the thread, which dereferences it. It is two steps,
// which 3.11's own thread module takes apart for each thread it starts: making the state
// (_PyThreadState_Prealloc, which answers nullptr when memory is short) and binding it to the
// thread for the PyGILState calls (_PyThreadState_SetCurrent). On 3.11 they are looked up and
// the failure is looked at between them. Binding allocates nothing: it sets the value of the
// thread-specific key the interpreter makes first thing at its start, and the C library keeps
// the values of the first keys of a process in the thread's own descriptor. From 3.12 on,
// PyThreadState_New itself answers nullptr before it binds anything.
using MakeThreadState = PyThreadState* (*)(PyInterpreterState*);
using BindThreadState = void (*)(PyThreadState*);
std::atomic<MakeThreadState> make_unbound_state{nullptr};
std::atomic<BindThreadState> bind_state{nullptr};

void choose_thread_state_calls() {
  if (Py_Version >= 0x030C0000) return;
  auto make = reinterpret_cast<MakeThreadState>(dlsym(RTLD_DEFAULT, "_PyThreadState_Prealloc"));
  auto bind = reinterpret_cast<BindThreadState>(dlsym(RTLD_DEFAULT, "_PyThreadState_SetCurrent"));
  if (make == nullptr || bind == nullptr) return;  // none to be had: PyThreadState_New it is
  make_unbound_state.store(make, std::memory_order_release);
  bind_state.store(bind, std::memory_order_release);
}

// A new thread state of `interpreter`, bound to this thread; nullptr when it cannot be made.
PyThreadState* new_bound_thread_state(PyInterpreterState* interpreter) noexcept {
  const MakeThreadState make = make_unbound_state.load(std::memory_order_acquire);
  const BindThreadState bind = bind_state.load(std::memory_order_acquire);
  if (make == nullptr || bind == nullptr) return PyThreadState_New(interpreter);
  PyThreadState* fresh = make(interpreter);
  if (fresh == nullptr) return nullptr;
  bind(fresh);
  return fresh;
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
  PyThreadState* fresh = new_bound_thread_state(interpreter);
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
  choose_thread_state_calls();
  module_interpreter.store(PyInterpreterState_Get(), std::memory_order_release);
  Ref atexit = check(PyImport_ImportModule("atexit"));
  Ref hook = check(PyCFunction_NewEx(&kExitHook, nullptr, nullptr));
  Ref done = check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  registered = true;
}

}  // namespace zerlo::python
