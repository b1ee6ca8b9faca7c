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

// Runs `body` in a forked child whose descriptor 2 is a pipe, with a plain subscriber of
// `filter`, and returns what the child wrote there. The child failing is a test failure.
inline std::string stderr_of(const std::function<void()>& body, std::string_view filter = "info") {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("NO_COLOR", "1", 1);
    logging::install(logging::Filter::parse(filter));
    try {
      body();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// `out` with the timestamp that starts each line removed.
inline std::string without_timestamps(const std::string& out) {
  static const std::regex kStamp(R"((^|\n)\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  return std::regex_replace(out, kStamp, "$1");
}

}  // namespace zerlo::testing
