/*
 * Writes structured log events to standard error, one line per event. A process-wide subscriber is
 * installed at most once by install() and holds a Filter plus an ANSI-styling flag. emit, Span and
 * the spdlog forwarding sink all read the subscriber through current() and do nothing until it
 * exists. Each line holds a UTC timestamp, the padded level name, the calling thread's spans
 * outermost first, the target, the escaped message and the fields that are present. Filter::parse
 * turns a comma-separated directive string into prefix rules sorted longest first. install also
 * publishes the filter's maximum level to detail::g_max_level and to spdlog's default logger.
 */
#include "zerlo/logging.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "no_destructor.hpp"

namespace zerlo::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

struct Subscriber {
  Filter filter;
  bool ansi;
};

// Set once by install(), never cleared or destroyed: events may still be emitted by other
// threads while the process exits.
std::atomic<const Subscriber*> g_subscriber{nullptr};
// install claims this flag before it fills the storage, so a second install returns false even
// while the first is still publishing.
std::atomic<bool> g_install_claimed{false};
::zerlo::detail::NoDestructor<std::optional<Subscriber>> g_subscriber_storage;

// The innermost live span of this thread; the others follow through Span::outer_. A plain
// pointer: per-thread data that needs neither allocation nor a destructor.
thread_local Span* innermost_span = nullptr;

// Appends `text`, writing control characters as escapes so that one event stays one line and
// caller text cannot carry terminal codes. With `quote`, also escapes '"' and '\'.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '"':
      case '\\':
        if (quote) out += '\\';
        out += c;
        continue;
      default:
        break;
    }
    if (u < 0x20 || u == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// Absent fields are skipped with no separator. leading_space adds a space before the first written
// field, for when a message precedes the fields. For example, a=1, an absent b and c=2 with
// leading_space false give "a=1 c=2".
void append_fields(std::string& out, std::initializer_list<Field> fields, bool ansi,
                   bool leading_space) {
  bool first = true;
  for (const Field& f : fields) {
    if (!f.value.present()) continue;
    if (!first || leading_space) out += ' ';
    first = false;
    if (ansi) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    f.value.render(out);
  }
}

void append_timestamp(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  // tv_nsec / 1000 gives microseconds, so 123456789 ns prints as .123456.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, ts.tv_nsec / 1000);
}

// Writes the whole line with as few write(2) calls as the descriptor allows.
void write_line(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // A partial write advances p and the loop writes the remainder. EINTR retries, and any other
  // error drops the rest of the line without reporting it.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Renders a thread's chain of spans.
class SpanWalk {
 public:
  // Appends "{span}:" for `innermost` and every span outside it, the outermost first.
  static void append_outermost_first(std::string& line, const Span* innermost, bool ansi) {
    if (innermost == nullptr) return;
    // Recursing into the outer span first makes the output read outermost to innermost: span A
    // enclosing span B gives "A:B:". The recursion depth equals the number of nested spans on the
    // thread.
    append_outermost_first(line, innermost->outer_, ansi);
    line += innermost->rendered_;
    if (ansi) {
      line += kDim;
      line += ':';
      line += kReset;
    } else {
      line += ':';
    }
  }
};

namespace {

void write_event(const Subscriber& sub, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(128);
  const bool ansi = sub.ansi;
  if (ansi) line += kDim;
  append_timestamp(line);
  if (ansi) line += kReset;
  line += ' ';
  if (ansi) line += level_colour(level);
  fmt::format_to(std::back_inserter(line), "{:>5}", level_name(level));
  if (ansi) line += kReset;
  line += ' ';
  // Only this thread's spans appear, and the extra space before the target is added only when at
  // least one span exists.
  SpanWalk::append_outermost_first(line, innermost_span, ansi);
  if (innermost_span != nullptr) line += ' ';
  if (ansi) {
    line += kDim;
    line += target;
    line += kReset;
    line += kDim;
    line += ':';
    line += kReset;
  } else {
    line += target;
    line += ':';
  }
  line += ' ';
  append_escaped(line, message, false);
  // The leading space is requested only for a non-empty message, so an event with an empty message
  // renders as "target: a=1" with a single space.
  append_fields(line, fields, ansi, !message.empty());
  line += '\n';
  write_line(line);
}

const Subscriber* current() { return g_subscriber.load(std::memory_order_acquire); }

spdlog::level::level_enum to_spdlog(LevelFilter level) {
  switch (level) {
    case LevelFilter::Off:
      return spdlog::level::off;
    case LevelFilter::Error:
      return spdlog::level::err;
    case LevelFilter::Warn:
      return spdlog::level::warn;
    case LevelFilter::Info:
      return spdlog::level::info;
    case LevelFilter::Debug:
      return spdlog::level::debug;
    case LevelFilter::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

// Hands the records of spdlog's default logger to the subscriber as events.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Records arrive only after spdlog's own level check, which install sets. The filter is
    // checked again under target "spdlog" so that directives for that target apply. Levels outside
    // trace..critical, such as off, are dropped.
    const Subscriber* sub = current();
    if (sub == nullptr) return;
    Level level = Level::Error;
    switch (msg.level) {
      case spdlog::level::trace:
        level = Level::Trace;
        break;
      case spdlog::level::debug:
        level = Level::Debug;
        break;
      case spdlog::level::info:
        level = Level::Info;
        break;
      case spdlog::level::warn:
        level = Level::Warn;
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        level = Level::Error;
        break;
      default:
        return;
    }
    constexpr std::string_view kTarget = "spdlog";
    if (!sub->filter.enabled(kTarget, level)) return;
    write_event(*sub, level, kTarget, std::string_view(msg.payload.data(), msg.payload.size()), {});
  }
  void flush_() override {}
};

std::optional<LevelFilter> parse_level(std::string_view text) {
  // A single digit from 0 to 5 is cast straight to the LevelFilter with that underlying value.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(text[0] - '0');
  }
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          // Only the input is lowercased, and the names are already lowercase, so "WARN", "Warn"
          // and "warn" all match.
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  // Empty or all-whitespace input yields an empty view.
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

std::optional<Filter> parse_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // A malformed variable counts as unset instead of throwing, so filter_from_env can fall back to
  // the next variable.
  try {
    return Filter::parse(value);
  } catch (const FilterError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

LevelFilter max_level() noexcept {
  return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_acquire));
}

void Value::render(std::string& out) const {
  switch (kind_) {
    case Kind::Absent:
      return;
    case Kind::Str:
      out += '"';
      append_escaped(out, text_, true);
      out += '"';
      return;
    case Kind::Display:
      append_escaped(out, text_, false);
      return;
    case Kind::U64:
      fmt::format_to(std::back_inserter(out), "{}", u64_);
      return;
    case Kind::I64:
      fmt::format_to(std::back_inserter(out), "{}", i64_);
      return;
    case Kind::Bool:
      out += u64_ != 0 ? "true" : "false";
      return;
    case Kind::F64: {
      const size_t start = out.size();
      fmt::format_to(std::back_inserter(out), "{}", f64_);
      // Finite values formatted without '.' or an exponent get ".0" appended, so 3.0 renders as
      // "3.0" rather than "3"; inf and nan are left as formatted. The search starts at start so
      // that earlier text in out is ignored.
      if (std::isfinite(f64_) && out.find_first_of(".e", start) == std::string::npos) {
        out += ".0";
      }
      return;
    }
    case Kind::Custom: {
      std::string text;
      // Custom values render into a scratch string first, so their output is escaped just like
      // Display text.
      render_(object_, text);
      append_escaped(out, text, false);
      return;
    }
  }
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  size_t pos = 0;
  // Looping while pos <= size processes the segment after the last comma, even an empty one; after
  // that segment pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view directive = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    // Empty segments, as from ",," or a trailing comma, are skipped.
    if (directive.empty()) continue;

    Directive parsed;
    const size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        // A bare level gets an empty prefix, which matches every target.
        parsed = Directive{std::string(), *level};
      } else if (valid_target(directive)) {
        // A bare target enables everything under that prefix at Trace.
        parsed = Directive{std::string(directive), LevelFilter::Trace};
      } else {
        throw FilterError(fmt::format("invalid filter directive '{}'", directive));
      }
    } else {
      if (directive.find('=', eq + 1) != std::string_view::npos) {
        throw FilterError("too many '=' in filter directive, expected 0 or 1");
      }
      const std::string_view target = trim(directive.substr(0, eq));
      if (!valid_target(target)) {
        throw FilterError(fmt::format("invalid filter directive '{}'", directive));
      }
      const auto level = parse_level(trim(directive.substr(eq + 1)));
      if (!level) {
        throw FilterError(
            "error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
            "\"info\", \"debug\", \"trace\", or a number 0-5");
      }
      parsed = Directive{std::string(target), *level};
    }

    // A repeated prefix overwrites the earlier level, so "info,debug" leaves a single empty-prefix
    // directive at debug.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.prefix == parsed.prefix; });
    if (same != filter.directives_.end()) {
      same->level = parsed.level;
    } else {
      filter.directives_.push_back(std::move(parsed));
    }
  }
  // Sorting longest prefix first lets enabled() stop at the most specific match; stable_sort keeps
  // input order among equal lengths. For "info,zerlo::store=trace", "zerlo::store" is tried before
  // "".
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  for (const Directive& d : filter.directives_) {
    // The highest directive level becomes max_level_, which install uses to cap spdlog and
    // detail::g_max_level.
    filter.max_level_ = std::max(filter.max_level_, d.level);
  }
  return filter;
}

bool Filter::enabled(std::string_view target, Level level) const {
  // Matching is by raw string start, not by path segment, so prefix "zerlo" also matches
  // "zerlo_extra". A target with no matching directive is disabled.
  for (const Directive& d : directives_) {
    if (target.starts_with(d.prefix)) {
      // An event passes when its level's numeric value is not above that of the first matching
      // directive.
      return static_cast<uint8_t>(level) <= static_cast<uint8_t>(d.level);
    }
  }
  return false;
}

uint8_t Callsite::register_interest() const noexcept {
  const Subscriber* sub = current();
  if (sub == nullptr) return kNever;  // not cached: a subscriber may still be installed
  // Once a subscriber exists the answer is cached in interest_. The subscriber and its filter are
  // never replaced, so a cached answer stays valid.
  const uint8_t interest = sub->filter.enabled(target_, level_) ? kAlways : kNever;
  interest_.store(interest, std::memory_order_release);
  return interest;
}

void emit(const Callsite& callsite, std::string_view message, std::initializer_list<Field> fields) {
  const Subscriber* sub = current();
  if (sub == nullptr) return;
  try {
    write_event(*sub, callsite.level(), callsite.target(), message, fields);
  } catch (const std::bad_alloc&) {
    // An event that memory cannot render is dropped: the call that logs it goes on.
  } catch (const std::length_error&) {
  }
}

Span::Span(const Callsite& callsite, std::initializer_list<Field> fields) {
  const Subscriber* sub = current();
  // Without a subscriber the span stays disabled and unlinked, so its destructor does nothing.
  if (sub == nullptr) return;
  std::string rendered;
  if (sub->ansi) rendered += kBold;
  rendered += callsite.name();
  if (sub->ansi) rendered += kReset;
  const bool any =
      std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.value.present(); });
  if (any) {
    if (sub->ansi) {
      rendered += kBold;
      rendered += '{';
      rendered += kReset;
    } else {
      rendered += '{';
    }
    append_fields(rendered, fields, sub->ansi, false);
    if (sub->ansi) {
      rendered += kBold;
      rendered += '}';
      rendered += kReset;
    } else {
      rendered += '}';
    }
  }
  rendered_ = std::move(rendered);
  enabled_ = true;
  // Pushes this span onto the current thread's chain, which the destructor then searches, so the
  // span must end on the thread that created it.
  outer_ = innermost_span;
  innermost_span = this;
}

Span::~Span() {
  if (!enabled_) return;
  // Searching the chain instead of popping the head unlinks spans correctly even when they end out
  // of order; a span not found is left alone.
  for (Span** link = &innermost_span; *link != nullptr; link = &(*link)->outer_) {
    if (*link == this) {
      *link = outer_;
      return;
    }
  }
}

bool install(Filter filter) {
  bool expected = false;
  // Only the first call proceeds; later calls return false and their filter is discarded.
  if (!g_install_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return false;
  }
  const char* no_color = std::getenv("NO_COLOR");
  // Styling is off whenever NO_COLOR is set to a non-empty value.
  const bool ansi = no_color == nullptr || no_color[0] == '\0';
  const LevelFilter max = filter.max_level();
  const Subscriber& sub = g_subscriber_storage->emplace(Subscriber{std::move(filter), ansi});
  // The subscriber is fully built in storage before its address is published with release, which
  // pairs with the acquire load in current().
  g_subscriber.store(&sub, std::memory_order_release);

  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
  // Capping the logger at the filter's maximum drops records above it before they reach
  // ForwardingSink.
  logger->set_level(to_spdlog(max));
  spdlog::set_default_logger(std::move(logger));

  detail::g_max_level.store(static_cast<uint8_t>(max), std::memory_order_release);
  return true;
}

std::optional<Filter> filter_from_env() {
  // ZERLO_LOG wins; SPDLOG_LEVEL is read only when ZERLO_LOG is unset or fails to parse.
  if (auto filter = parse_env("ZERLO_LOG")) return filter;
  return parse_env("SPDLOG_LEVEL");
}

void init(std::optional<std::string_view> filter) {
  // An explicit filter is parsed here and may throw FilterError, whereas environment values never
  // throw. Calling init after an install has happened changes nothing, because install returns
  // false.
  if (filter) {
    install(Filter::parse(*filter));
    return;
  }
  if (auto from_env = filter_from_env()) {
    install(std::move(*from_env));
    return;
  }
  // With no explicit filter and no usable environment variable, every target logs at info.
  install(Filter::parse("info"));
}

}  // namespace zerlo::logging
