#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include "zerlo/logging.hpp"

namespace zerlo::testing {

// What a forked child wrote to its descriptor 2, and how it ended (-1 unless by exit).
struct ChildStderr {
  int exit_code = -1;
  std::string text;
};

// Runs `body` in a forked child whose descriptor 2 is a pipe, so that a subscriber it
// installs stays in the child; the child exits with 0 after `body`.
inline ChildStderr run_in_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(0);
  }
  close(fds[1]);
  ChildStderr out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// What `body` logs through a plain subscriber of `filter`, run in a child (run_in_child). An
// exception leaving `body`, or the child failing otherwise, is a test failure.
inline std::string stderr_of(const std::function<void()>& body, std::string_view filter = "info") {
  const ChildStderr out = run_in_child([&] {
    setenv("NO_COLOR", "1", 1);
    logging::install(logging::Filter::parse(filter));
    try {
      body();
    } catch (...) {
      _exit(1);
    }
  });
  EXPECT_EQ(out.exit_code, 0) << out.text;
  return out.text;
}

// `out` with the timestamp that starts each line removed.
inline std::string without_timestamps(const std::string& out) {
  static const std::regex kStamp(R"((^|\n)\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  return std::regex_replace(out, kStamp, "$1");
}

}  // namespace zerlo::testing
