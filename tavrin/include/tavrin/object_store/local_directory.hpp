#pragma once

// The steps every write into a local directory shares, whichever way it reaches the directory:
// finding the directories a write must make, and flushing a directory's entries to disk (or its
// whole file system's) so that the names made in it survive a power loss.

#include <filesystem>
#include <vector>

namespace tavrin::object_store {

// The directories on the way to `dir` (itself included, made absolute against the working
// directory) that do not exist, the deepest first; the walk stops at the first one that exists
// or cannot be looked at. std::bad_alloc when the system lacks memory to look.
std::vector<std::filesystem::path> missing_directories(const std::filesystem::path& dir);

// Flushes the entries of the directory `dir` to disk: 0, or the errno of the step that failed.
// A file system that flushes no directory (EINVAL) has nothing to flush: 0. Allocates nothing.
int sync_directory(const std::filesystem::path& dir) noexcept;

// Flushes everything written to the file system that holds the directory `dir` to disk, the
// entries of directories that cannot be opened included: 0, or the errno of the step that
// failed (opening `dir`, which must be readable, or the flush). Allocates nothing.
int sync_file_system(const std::filesystem::path& dir) noexcept;

}  // namespace tavrin::object_store
