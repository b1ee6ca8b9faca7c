/*
 * Tests the logging filter, value rendering and the output of an installed subscriber. Filter and
 * Value tests run in the test process. Anything that installs a subscriber runs in a forked child
 * through run_in_child, and the parent compares the child's stderr lines after removing the
 * timestamp. Children pass values to the parent as mark lines, and signal setup failures with exit
 * codes 2 and 3, which the tests check before comparing lines.
 */
#include "zerlo/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.hpp"

namespace zerlo::logging {
namespace {
namespace ZERLO_TEST_FILE {

struct ChildOutput {
  int exit_code = -1;
  std::vector<std::string> lines;  // with the timestamp removed
  std::string raw;
};

// Runs `body` in a forked child whose file descriptor 2 is a pipe, so that the subscriber it
// installs stays in the child. Returns what the child wrote to descriptor 2.
ChildOutput run_in_child(const std::function<void()>& body) {
  testing::ChildStderr child = testing::run_in_child(body);
  ChildOutput out;
  out.exit_code = child.exit_code;
  out.raw = std::move(child.text);
  // Strips a leading UTC timestamp with microseconds and the space after it. Lines without one,
  // such as mark lines, are kept as they are.
  static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  size_t pos = 0;
  while (pos < out.raw.size()) {
    size_t nl = out.raw.find('\n', pos);
    // A last line without a newline is still taken, while a trailing newline ends the loop without
    // adding an empty line.
    if (nl == std::string::npos) nl = out.raw.size();
    std::string line = out.raw.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, kStamp)) line = line.substr(m.length(0));
    out.lines.push_back(std::move(line));
  }
  return out;
}

// Writes a marker line from a child, for values the parent checks.
void mark(const std::string& text) {
  const std::string line = "mark " + text + "\n";
  // A failed write exits with code 3, so the parent sees a non-zero exit instead of a silently
  // missing mark.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) _exit(3);
}

void install_plain(std::string_view filter) {
  // NO_COLOR=1 keeps escape codes out of the compared lines. An install that returns false exits
  // with code 2.
  setenv("NO_COLOR", "1", 1);
  if (!install(Filter::parse(filter))) _exit(2);
}

struct FilterCase {
  std::string filter;
  std::string target;
  Level level;
  bool enabled;
};

TEST(FilterTest, DecidesByLongestMatchingPrefix) {
  // Matching is by plain string prefix, so zerlo=debug also covers zerlo_python::xarray. The
  // longest matching target wins, and a bare level sets the default for every target. Of two
  // directives for the same target the later one wins, so info,warn hides info. A bare target
  // enables every level, and an empty filter enables nothing. Spaces and empty entries are
  // ignored. Levels parse in any case or as the numbers 0-5, with 4 meaning debug.
  const FilterCase cases[] = {
      {"info", "zerlo::store", Level::Info, true},
      {"info", "zerlo::store", Level::Debug, false},
      {"info,zerlo::store=debug", "zerlo::store", Level::Debug, true},
      {"info,zerlo::store=debug", "zerlo::store::durability", Level::Debug, true},
      {"info,zerlo::store=debug", "zerlo::meta::persist", Level::Debug, false},
      {"info,zerlo::store=debug", "zerlo::meta::persist", Level::Info, true},
      {"zerlo_python=debug", "zerlo_python::xarray", Level::Debug, true},
      {"zerlo_python=debug", "zerlo::store", Level::Error, false},
      {"zerlo=debug", "zerlo_python::xarray", Level::Debug, true},
      {"debug,zerlo::store=warn", "zerlo::store", Level::Info, false},
      {"debug,zerlo::store=warn", "zerlo::store", Level::Warn, true},
      {"debug,zerlo::store=warn", "zerlo::array", Level::Debug, true},
      {"zerlo::store", "zerlo::store", Level::Trace, true},
      {"zerlo::store", "zerlo::array", Level::Error, false},
      {"trace,zerlo::store=off", "zerlo::store", Level::Error, false},
      {"off", "zerlo::store", Level::Error, false},
      {"WARN", "zerlo::store", Level::Warn, true},
      {"4", "zerlo::store", Level::Debug, true},
      {"4", "zerlo::store", Level::Trace, false},
      {"zerlo=debug,zerlo=error", "zerlo::store", Level::Warn, false},
      {"info,warn", "zerlo::store", Level::Info, false},
      {" info , zerlo::store = trace ", "zerlo::store", Level::Trace, true},
      {"info,,", "zerlo::store", Level::Info, true},
      {"", "zerlo::store", Level::Error, false},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.target, c.level), c.enabled)
        << "filter '" << c.filter << "' target " << c.target << " level " << level_name(c.level);
  }
}

// The result is the most verbose level any directive enables, or Off with no directives. An off
// directive lowers nothing, so error stays the maximum.
TEST(FilterTest, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("").max_level(), LevelFilter::Off);
  EXPECT_EQ(Filter::parse("warn").max_level(), LevelFilter::Warn);
  EXPECT_EQ(Filter::parse("warn,zerlo_python=debug").max_level(), LevelFilter::Debug);
  EXPECT_EQ(Filter::parse("zerlo::store").max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("error,zerlo=off").max_level(), LevelFilter::Error);
}

TEST(FilterTest, RefusesMalformedDirectives) {
  const std::string kLevelReason =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  // A level must be a known name or 0-5, and a directive has at most one '='. A target is refused
  // when empty or when it holds a space, a bracket or a NUL. The NUL case builds both strings with
  // explicit lengths so the zero byte is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"zerlo=loud", kLevelReason},
      {"zerlo=", kLevelReason},
      {"zerlo=6", kLevelReason},
      {"info,zerlo::store=verbose", kLevelReason},
      {"a=b=c", "too many '=' in filter directive, expected 0 or 1"},
      {"=info", "invalid filter directive '=info'"},
      {"zerlo store=info", "invalid filter directive 'zerlo store=info'"},
      {"zerlo[flush]=info", "invalid filter directive 'zerlo[flush]=info'"},
      {"info,a b", "invalid filter directive 'a b'"},
      {std::string("a\0b=debug", 9), std::string("invalid filter directive 'a\0b=debug'", 36)},
  };
  for (const auto& [text, reason] : cases) {
    try {
      Filter::parse(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const FilterError& e) {
      EXPECT_EQ(e.message(), reason) << text;
    }
  }
}

TEST(ValueTest, RendersEachKind) {
  const std::vector<uint64_t> list{1, 2, 30};
  const std::vector<uint64_t> empty;
  const std::string special = "a\"b\\c\nd\te\x1b";
  // Strings render quoted, with quote, backslash, newline and tab escaped, and other control bytes
  // as u-brace escapes. Display values drop the quotes but keep the escaping, so a newline or
  // colour code cannot split or colour a log line. Whole doubles keep .0.
  const std::pair<Value, std::string> cases[] = {
      {Value("plain"), "\"plain\""},
      {Value(special), "\"a\\\"b\\\\c\\nd\\te\\u{1b}\""},
      {Value::display("ds-1"), "ds-1"},
      {Value::display("two\nlines\x1b[31m"), "two\\nlines\\u{1b}[31m"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(uint32_t{7}), "7"},
      {Value(int64_t{-5}), "-5"},
      {Value(1.0), "1.0"},
      {Value(0.25), "0.25"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value::debug(list), "[1, 2, 30]"},
      {Value::debug(empty), "[]"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    value.render(out);
    EXPECT_EQ(out, expected);
  }
  EXPECT_FALSE(Value::absent().present());
  EXPECT_FALSE(Value::if_present(std::nullopt).present());
  std::string out;
  Value::if_present(uint64_t{9}).render(out);
  EXPECT_EQ(out, "9");
}

TEST(LoggingTest, WithoutSubscriberNothingIsEvaluated) {
  // No subscriber is installed in the test process, so the macros must skip their message and
  // field expressions entirely, which the counter checks, and the span comes back disabled.
  ASSERT_EQ(max_level(), LevelFilter::Off);
  int evaluated = 0;
  auto count = [&] {
    ++evaluated;
    return uint64_t{1};
  };
  ZERLO_ERROR("zerlo::store", (++evaluated, "message"), {"n", count()});
  auto span = ZERLO_INFO_SPAN("zerlo::store", "flush", {"n", count()});
  EXPECT_FALSE(span.enabled());
  EXPECT_EQ(evaluated, 0);
}

TEST(LoggingTest, WritesOneLinePerEventWithSpansTargetMessageAndFields) {
  // Debug is on only under zerlo::store, so the debug event for zerlo::dataset::view and the trace
  // event are dropped. Each line gives the level padded to five characters, then the open spans
  // outermost first joined by ':' with fields in braces, then target, message and fields. Absent
  // fields, and braces for spans without fields, are left out.
  const ChildOutput out = run_in_child([] {
    install_plain("info,zerlo::store=debug");
    const std::vector<uint64_t> start{0, 4};
    const std::string name = "temp";
    ZERLO_INFO("zerlo::store", "created zerlo store");
    {
      auto outer = ZERLO_INFO_SPAN("zerlo::store", "create_dataset", {"name", name});
      ZERLO_DEBUG("zerlo::store", "created dataset");
      {
        auto inner = ZERLO_INFO_SPAN("zerlo::dataset::view", "write_array", {"array", "t"},
                                     {"start", Value::debug(start)},
                                     {"dataset", Value::display("ds")}, {"elems", uint64_t{8}});
        ZERLO_WARN("zerlo::meta::persist", fmt::format("loading {} by priority", "zerlo.json"),
                   {"count", uint64_t{2}}, {"skipped", Value::absent()});
        ZERLO_DEBUG("zerlo::dataset::view", "filtered out");
      }
      // The inner span has closed by here, so the error line lists only create_dataset and flush.
      auto empty = ZERLO_INFO_SPAN("zerlo::store::durability", "flush");
      ZERLO_ERROR("zerlo::array", "failed", {"ok", false}, {"ratio", 0.5});
    }
    ZERLO_TRACE("zerlo::store", "too verbose");
    ZERLO_INFO("zerlo::store", "after spans", {"delta", int64_t{-3}});
  });
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  const std::vector<std::string> expected = {
      " INFO zerlo::store: created zerlo store",
      "DEBUG create_dataset{name=\"temp\"}: zerlo::store: created dataset",
      " WARN create_dataset{name=\"temp\"}:write_array{array=\"t\" start=[0, 4] dataset=ds "
      "elems=8}: zerlo::meta::persist: loading zerlo.json by priority count=2",
      "ERROR create_dataset{name=\"temp\"}:flush: zerlo::array: failed ok=false ratio=0.5",
      " INFO zerlo::store: after spans delta=-3",
  };
  EXPECT_EQ(out.lines, expected) << out.raw;
}

TEST(LoggingTest, SpansBelongToTheirThread) {
  // The span entered on the calling thread is not seen by the worker thread, whose event prints
  // with no span prefix.
  const ChildOutput out = run_in_child([] {
    install_plain("info");
    auto span = ZERLO_INFO_SPAN("zerlo::store", "flush");
    std::thread([] { ZERLO_INFO("zerlo::store", "on worker"); }).join();
    ZERLO_INFO("zerlo::store", "on caller");
  });
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  const std::vector<std::string> expected = {" INFO zerlo::store: on worker",
                                             " INFO flush: zerlo::store: on caller"};
  EXPECT_EQ(out.lines, expected);
}

TEST(LoggingTest, ColourCodesUnlessNoColorIsNonEmpty) {
  // The children run with NO_COLOR unset, set empty, and set to 1; only a non-empty value turns
  // colour off.
  for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
    const ChildOutput out = run_in_child([no_color] {
      if (no_color == nullptr) {
        unsetenv("NO_COLOR");
      } else {
        setenv("NO_COLOR", no_color, 1);
      }
      install(Filter::parse("info"));
      ZERLO_INFO("zerlo::store", "opened zerlo store", {"datasets", uint64_t{3}});
    });
    ASSERT_EQ(out.lines.size(), 1u) << out.raw;
    const bool coloured = no_color == nullptr || no_color[0] == '\0';
    if (coloured) {
      // Coloured output wraps the level in green, and the field name in italic before a dim '='.
      EXPECT_NE(out.raw.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out.raw;
      EXPECT_NE(out.raw.find("\x1b[3mdatasets\x1b[0m\x1b[2m=\x1b[0m3"), std::string::npos);
    } else {
      EXPECT_EQ(out.raw.find('\x1b'), std::string::npos) << out.raw;
      EXPECT_EQ(out.lines[0], " INFO zerlo::store: opened zerlo store datasets=3");
    }
  }
}

TEST(LoggingTest, SecondInstallIsSkipped) {
  const ChildOutput out = run_in_child([] {
    // The first install's warn filter stays in force: the second install returns false, info stays
    // hidden, and max_level reads 2.
    install_plain("warn");
    mark(install(Filter::parse("trace")) ? "installed" : "skipped");
    ZERLO_INFO("zerlo::store", "hidden");
    ZERLO_WARN("zerlo::store", "shown");
    mark(std::to_string(static_cast<int>(max_level())));
  });
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  const std::vector<std::string> expected = {"mark skipped", " WARN zerlo::store: shown", "mark 2"};
  EXPECT_EQ(out.lines, expected);
}

TEST(LoggingTest, ForwardsSpdlogDefaultLogger) {
  const ChildOutput out = run_in_child([] {
    // The spdlog default logger's messages arrive under the target spdlog, so spdlog=warn drops
    // its info and keeps its formatted warn.
    install_plain("info,spdlog=warn");
    spdlog::info("not shown {}", 1);
    spdlog::warn("library says {}", 42);
  });
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  const std::vector<std::string> expected = {" WARN spdlog: library says 42"};
  EXPECT_EQ(out.lines, expected);
}

struct EnvCase {
  const char* zerlo_log;     // nullptr: unset
  const char* spdlog_level;  // nullptr: unset
  std::optional<LevelFilter> max;
};

TEST(LoggingTest, FilterFromEnvPrefersZerloLogAndSkipsWhatDoesNotParse) {
  // ZERLO_LOG is used whenever it parses, and when empty it gives Off. Otherwise SPDLOG_LEVEL is
  // tried, and with neither usable there is no filter.
  const EnvCase cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"debug", "error", LevelFilter::Debug},
      {"zerlo=bogus", "error", LevelFilter::Error},
      {nullptr, "warn", LevelFilter::Warn},
      {"zerlo=bogus", "a=b=c", std::nullopt},
      {"", "trace", LevelFilter::Off},
  };
  for (const EnvCase& c : cases) {
    // Each case runs in its own child, so its environment changes reach neither the parent nor
    // later cases.
    const ChildOutput out = run_in_child([&c] {
      if (c.zerlo_log)
        setenv("ZERLO_LOG", c.zerlo_log, 1);
      else
        unsetenv("ZERLO_LOG");
      if (c.spdlog_level)
        setenv("SPDLOG_LEVEL", c.spdlog_level, 1);
      else
        unsetenv("SPDLOG_LEVEL");
      const auto filter = filter_from_env();
      mark(filter ? std::to_string(static_cast<int>(filter->max_level())) : "none");
    });
    const std::string want = c.max ? std::to_string(static_cast<int>(*c.max)) : "none";
    EXPECT_EQ(out.lines, std::vector<std::string>{"mark " + want});
  }
}

TEST(LoggingTest, InitUsesTextThenEnvironmentThenInfo) {
  // A refused text throws FilterError and installs nothing, leaving the max level at 0. The
  // following init with no text still installs, showing info and hiding debug.
  const ChildOutput refused = run_in_child([] {
    setenv("NO_COLOR", "1", 1);
    try {
      init("zerlo=noisy");
      mark("accepted");
    } catch (const FilterError& e) {
      mark(std::string("refused: ") + e.what());
    }
    mark(std::to_string(static_cast<int>(max_level())));
    init(std::nullopt);
    ZERLO_INFO("zerlo::store", "info default");
    ZERLO_DEBUG("zerlo::store", "debug hidden");
  });
  ASSERT_EQ(refused.exit_code, 0) << refused.raw;
  ASSERT_EQ(refused.lines.size(), 3u) << refused.raw;
  EXPECT_EQ(refused.lines[0].rfind("mark refused: error parsing level filter", 0), 0u);
  EXPECT_EQ(refused.lines[1], "mark 0");
  EXPECT_EQ(refused.lines[2], " INFO zerlo::store: info default");

  // With no text given, ZERLO_LOG is read, so only zerlo::array at trace shows.
  const ChildOutput from_env = run_in_child([] {
    setenv("NO_COLOR", "1", 1);
    setenv("ZERLO_LOG", "zerlo::array=trace", 1);
    init(std::nullopt);
    ZERLO_INFO("zerlo::store", "hidden");
    ZERLO_TRACE("zerlo::array", "shown");
  });
  EXPECT_EQ(from_env.lines, std::vector<std::string>{"TRACE zerlo::array: shown"});

  // Given text wins over ZERLO_LOG=trace, and the second init leaves the error filter in place.
  const ChildOutput given = run_in_child([] {
    setenv("NO_COLOR", "1", 1);
    setenv("ZERLO_LOG", "trace", 1);
    init("error");
    init("trace");
    ZERLO_WARN("zerlo::store", "hidden");
    ZERLO_ERROR("zerlo::store", "shown");
  });
  EXPECT_EQ(given.lines, std::vector<std::string>{"ERROR zerlo::store: shown"});
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::logging
