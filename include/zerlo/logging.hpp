#pragma once

// Structured logging: levelled events with key=value fields, emitted on targets named after
// the emitting module ("zerlo::store", "zerlo::meta::persist", ...), and INFO spans whose name
// and fields prefix every event emitted inside them on the same thread. Nothing is printed
// until a subscriber is installed; the subscriber writes one line per event to file
// descriptor 2 with the time, level, span context, target, message and fields.
//
// Emit through the macros: a disabled event or span costs one relaxed atomic load and a
// compare, and its message and fields are not evaluated.
//
//   auto span = ZERLO_INFO_SPAN("zerlo::store", "create_dataset", {"name", name});
//   ZERLO_DEBUG("zerlo::store", "deleting dataset", {"arrays", uint64_t{n}});
//   ZERLO_WARN("zerlo::meta::persist", fmt::format("loading {}", file));

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zerlo::logging {

// Severity of an event or span; a larger value is more verbose.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a filter lets through; Off lets nothing through.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

namespace detail {
// The installed subscriber's LevelFilter (Off while none is installed).
inline std::atomic<uint8_t> g_max_level{0};
}  // namespace detail

// Whether the installed subscriber may want anything at `level`: the cheap first test of
// every event and span.
inline bool level_enabled(Level level) noexcept {
  return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// The installed subscriber's most verbose level; Off when no subscriber is installed.
LevelFilter max_level() noexcept;

// One field value, held by reference and rendered only when the event or span is recorded.
// Text converts to a string value (printed quoted and escaped), integers, floating-point
// values and bools to themselves; display() prints text as it is, debug() prints any value
// fmt can format ("[1, 2]" for a list), absent() is a field that is not recorded at all.
class Value {
 public:
  Value(std::string_view text) noexcept : kind_(Kind::Str), text_(text) {}
  Value(const std::string& text) noexcept : kind_(Kind::Str), text_(text) {}
  Value(const char* text) noexcept : kind_(Kind::Str), text_(text) {}
  Value(bool v) noexcept : kind_(Kind::Bool), u64_(v ? 1 : 0) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v)
  noexcept : kind_(Kind::U64), u64_(v) {}
  template <std::signed_integral T>
  Value(T v) noexcept : kind_(Kind::I64), i64_(v) {}
  template <std::floating_point T>
  Value(T v) noexcept : kind_(Kind::F64), f64_(static_cast<double>(v)) {}

  static Value display(std::string_view text) noexcept {
    Value v;
    v.kind_ = Kind::Display;
    v.text_ = text;
    return v;
  }

  // `v` must outlive the event or span statement that records it.
  template <class T>
  static Value debug(const T& v) noexcept {
    Value out;
    out.kind_ = Kind::Custom;
    out.object_ = &v;
    out.render_ = [](const void* p, std::string& buf) {
      fmt::format_to(std::back_inserter(buf), "{}", *static_cast<const T*>(p));
    };
    return out;
  }

  static Value absent() noexcept { return Value(); }

  // The unsigned value when present, else a field that is not recorded.
  static Value if_present(const std::optional<uint64_t>& v) noexcept {
    return v ? Value(*v) : absent();
  }

  bool present() const { return kind_ != Kind::Absent; }

  // Appends the rendered value to `out`.
  void render(std::string& out) const;

 private:
  enum class Kind : uint8_t { Absent, Str, Display, U64, I64, F64, Bool, Custom };

  Value() noexcept = default;

  Kind kind_ = Kind::Absent;
  std::string_view text_;
  union {
    uint64_t u64_ = 0;
    int64_t i64_;
    double f64_;
  };
  const void* object_ = nullptr;
  void (*render_)(const void*, std::string&) = nullptr;
};

// A named field of an event or span.
struct Field {
  std::string_view name;
  Value value;
};

// A filter that does not parse; message() is the parser's reason, whole (it may quote a
// directive holding any byte, NUL included); what() is the same text.
class FilterError : public std::runtime_error {
 public:
  explicit FilterError(const std::string& message)
      : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Which (target, level) pairs are recorded. Text form: directives separated by commas; a
// bare level ("info") is the default for every target; "prefix=level" sets the level of every
// target starting with `prefix`; a bare prefix enables its targets at every level. Levels are
// off, error, warn, info, debug, trace (any case) or 0 to 5. The directive with the longest
// matching prefix decides; a later directive for the same prefix replaces an earlier one.
// Without a matching directive nothing is recorded.
class Filter {
 public:
  // Throws FilterError when `text` does not parse. Empty text gives a filter that records
  // nothing.
  static Filter parse(std::string_view text);

  bool enabled(std::string_view target, Level level) const;
  LevelFilter max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string prefix;  // empty for the default directive
    LevelFilter level;
  };

  std::vector<Directive> directives_;  // longest prefix first
  LevelFilter max_level_ = LevelFilter::Off;
};

// The static description of one event or span statement, with its cached verdict for the
// installed subscriber. Built by the macros, one per statement.
class Callsite {
 public:
  constexpr Callsite(std::string_view target, Level level, std::string_view name = {}) noexcept
      : target_(target), name_(name), level_(level) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  std::string_view target() const { return target_; }
  std::string_view name() const { return name_; }
  Level level() const { return level_; }

  // True when the installed subscriber records this callsite.
  bool enabled() const noexcept {
    if (!level_enabled(level_)) return false;
    uint8_t interest = interest_.load(std::memory_order_acquire);
    if (interest == kUnknown) interest = register_interest();
    return interest == kAlways;
  }

 private:
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kNever = 1;
  static constexpr uint8_t kAlways = 2;

  uint8_t register_interest() const noexcept;

  std::string_view target_;
  std::string_view name_;
  Level level_;
  mutable std::atomic<uint8_t> interest_{kUnknown};
};

// Writes one event of an enabled callsite, inside the current thread's spans; an event that
// memory cannot render is dropped.
void emit(const Callsite& callsite, std::string_view message, std::initializer_list<Field> fields);

// An entered span: while it lives, events emitted on the constructing thread show its name and
// fields (rendered once, at construction). A default-constructed span is disabled and shows
// nothing. Spans must be destroyed on the thread that built them.
class Span {
 public:
  Span() = default;
  Span(const Callsite& callsite, std::initializer_list<Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool enabled() const { return enabled_; }

 private:
  friend class SpanWalk;

  bool enabled_ = false;
  std::string rendered_;  // name{fields}
  // The span entered before this one on this thread and still alive.
  Span* outer_ = nullptr;
};

// Installs the process-wide subscriber with `filter`, writing to file descriptor 2, with colour
// codes unless NO_COLOR is set to a non-empty value; records of spdlog's default logger are
// forwarded into it (target "spdlog"). Returns false and changes nothing when a subscriber is
// already installed.
bool install(Filter filter);

// The filter of ZERLO_LOG when it is set and parses, else that of SPDLOG_LEVEL when it is set
// and parses, else none.
std::optional<Filter> filter_from_env();

// Explicit set-up: a given filter text is used as it is (FilterError when it does not parse,
// and then nothing is installed); none takes filter_from_env(), else "info". Then install().
void init(std::optional<std::string_view> filter);

}  // namespace zerlo::logging

// Emits an event at `level` on `target` with `message` (any text, evaluated only when the
// event is enabled) and optional Field initializers.
#define ZERLO_EVENT(level, target, message, ...)                                        \
  do {                                                                                  \
    static constinit ::zerlo::logging::Callsite zerlo_log_callsite_{(target), (level)}; \
    if (zerlo_log_callsite_.enabled())                                                  \
      ::zerlo::logging::emit(zerlo_log_callsite_, (message), {__VA_ARGS__});            \
  } while (0)

#define ZERLO_TRACE(target, message, ...) \
  ZERLO_EVENT(::zerlo::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZERLO_DEBUG(target, message, ...) \
  ZERLO_EVENT(::zerlo::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZERLO_INFO(target, message, ...) \
  ZERLO_EVENT(::zerlo::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZERLO_WARN(target, message, ...) \
  ZERLO_EVENT(::zerlo::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZERLO_ERROR(target, message, ...) \
  ZERLO_EVENT(::zerlo::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// An INFO span named `name` (a string literal) on `target`, with optional Field initializers
// evaluated only when the span is enabled. Bind it to a local: auto span = ZERLO_INFO_SPAN(...).
#define ZERLO_INFO_SPAN(target, name, ...)                               \
  ([&]() -> ::zerlo::logging::Span {                                     \
    static constinit ::zerlo::logging::Callsite zerlo_log_callsite_{     \
        (target), ::zerlo::logging::Level::Info, (name)};                \
    if (!zerlo_log_callsite_.enabled()) return ::zerlo::logging::Span(); \
    return ::zerlo::logging::Span(zerlo_log_callsite_, {__VA_ARGS__});   \
  }())
