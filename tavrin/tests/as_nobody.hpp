#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tavrin::testing {

// Runs checks in a forked child without root's power over file permissions: as the user nobody
// (uid and gid 65534, no supplementary groups) when the tests run as root, as they are when the
// tests run as anyone else. The child's working directory is "/" and its temporary directory
// one nobody may write, since the checkout, its build tree and TMPDIR may lie in a directory
// only root may enter (root's home, a `mktemp -d` directory).
class AsNobody {
 public:
  static constexpr uid_t kNobody = 65534;

  // Finds the temporary directory: the system's where nobody may write it, else the first of
  // /tmp, /var/tmp and /dev/shm it may.
  AsNobody() {
    std::error_code ec;
    const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
    if (::geteuid() != 0) {
      scratch_ = ec ? std::filesystem::path("/tmp") : system;
      return;
    }
    const std::array<std::filesystem::path, 4> candidates = {system, "/tmp", "/var/tmp",
                                                             "/dev/shm"};
    for (const std::filesystem::path& dir : candidates) {
      if (!dir.empty() && nobody_may_write(dir)) {
        scratch_ = dir;
        return;
      }
    }
  }

  // Empty where the checks can run; otherwise what the user nobody cannot reach, for a skip.
  std::string unreachable() const {
    if (!scratch_.empty()) return "";
    return "the user nobody may write none of TMPDIR, /tmp, /var/tmp and /dev/shm";
  }

  // The temporary directory the user nobody may write (empty where unreachable()).
  const std::filesystem::path& scratch() const { return scratch_; }

  // In the forked child: drops the power and runs `checks`, which returns its count of failed
  // checks (and prints them); that count, or 100 where the power could not be dropped.
  int run(const std::function<int()>& checks) const {
    if (scratch_.empty() || !drop() || ::setenv("TMPDIR", scratch_.c_str(), 1) != 0) return 100;
    return checks();
  }

 private:
  static bool drop() {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return false;
    }
    return ::chdir("/") == 0;
  }

  // Whether a child dropped to nobody may make files in `dir` (and reach it).
  static bool nobody_may_write(const std::filesystem::path& dir) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(drop() && ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path scratch_;
};

}  // namespace tavrin::testing
