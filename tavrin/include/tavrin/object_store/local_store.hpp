#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/fork_reset.hpp"
#include "tavrin/object_store/fd.hpp"
#include "tavrin/object_store/object_store.hpp"

namespace tavrin::object_store {

// An object store in a directory of the local filesystem: the object "a/b" is the file
// "{root}/a/b", and directories are made as puts need them.
//
// No object is ever written in place: a put or a multipart upload writes a temporary file
// in the object's directory, flushes it to disk and renames it over the object's name, so
// a reader or a crash sees the old object or the new one whole; the directory is then synced
// (and so is the parent of each directory made for the object), so that an object stored
// survives a crash once the call returns. put_if_absent renames
// without replacing (or, where the file system lacks that, makes a hard link), so that
// only one of several creators gets the name. Temporary files are named
// "{kTempPrefix}{16 hex digits}"; listings never report them, and paths with a segment
// beginning with kTempPrefix are refused (InvalidPath). A writer that dies, or a removal that
// fails, leaves its temporary file: remove_abandoned_temporaries() removes them. Only regular files
// are objects; listings also skip file names that are not valid path segments.
class LocalStore final : public ObjectStore {
 public:
  static constexpr std::string_view kTempPrefix = ".tavrin-tmp-";

  // Roots the store at `root`, an existing directory, resolved to its absolute canonical
  // form. Throws Error (Generic) when it does not exist, is not a directory or cannot be
  // resolved; never creates it.
  explicit LocalStore(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  Bytes get(const std::string& path) override;
  Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override;
  std::vector<Bytes> get_ranges(const std::string& path,
                                std::span<const ByteRange> ranges) override;
  void put(const std::string& path, Bytes data) override;
  void put_if_absent(const std::string& path, Bytes data) override;
  ObjectMeta head(const std::string& path) override;
  ObjectVersion head_version(const std::string& path) override;
  // The bytes and the tag of one open file.
  std::pair<Bytes, ObjectVersion> get_versioned(const std::string& path) override;
  std::string put_if_version(const std::string& path, Bytes data,
                             const std::optional<std::string>& expected) override;
  Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                             const std::string& tag) override;
  // A tag is "{dev}:{ino}:{size}:{sec}.{nsec}", followed by ":{generation}" where the file
  // system keeps generation numbers; builds before generation numbers gave the first four
  // fields alone, on every file system. Tags of one form are compared whole; a tag of four
  // fields names the version of a tag of five whose first four are those, as surely as the
  // builds that gave it could tell. So this build gives four fields only where the file system
  // answers as one that keeps no generation (or a security module denies the look); a look that
  // fails otherwise where generations are kept fails the call that tags (Generic).
  bool same_version(const std::string& known, const std::string& now) const override;
  std::vector<ObjectMeta> list(const std::string& prefix) override;
  ListResult list_with_delimiter(const std::string& prefix) override;
  void delete_object(const std::string& path) override;
  std::unique_ptr<MultipartUpload> create_multipart(const std::string& path) override;
  std::unique_ptr<MultipartUpload> create_multipart_if_absent(const std::string& path) override;
  std::unique_ptr<WritersLock> lock_writers(const std::string& path) override;

  // The prefix of the empty files made by make_scratch_file: a temporary name (which listings
  // never report), which no pass removes as a dead writer's file.
  static constexpr std::string_view kScratchPrefix = ".tavrin-tmp-proof-";

  // An empty regular file made in the top directory under a new name, kScratchPrefix and 16
  // random lowercase hex digits, held under an exclusive flock while it lives (a child forked
  // meanwhile drops its copy of the lock) and removed again when the ScratchFile is destroyed.
  // Where the file system can make a file without a name (O_TMPFILE), the file is locked, and
  // made readable by all, before its name appears; elsewhere it is made under its name and then
  // locked and made readable. A process killed meanwhile leaves it, unlocked:
  // remove_abandoned_scratch_files removes it, in any process of a user who may write the
  // directory, whatever the umask of the process that made it.
  class ScratchFile {
   public:
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    // Its name in the top directory.
    const std::string& name() const { return name_; }

   private:
    friend class LocalStore;
    // Takes the file `file`, open (and locked) as `fd`; removes it where this throws.
    ScratchFile(std::filesystem::path file, Fd fd);

    std::filesystem::path file_;
    Fd fd_;
    std::string name_;
    std::optional<ForkReset> fork_reset_;
  };
  // The failure of make_scratch_file where the file system has no room for the file (ENOSPC,
  // EDQUOT: no free inode or block, a quota reached).
  class NoRoom final : public Error {
   public:
    using Error::Error;
  };
  // Throws NoRoom where the file system has no room for it, Error as a put does where the file
  // cannot be made otherwise.
  ScratchFile make_scratch_file();
  // Removes from the top directory the files named as make_scratch_file names them whose flock
  // can be had at once: those that processes killed meanwhile left. Never waits; a file that
  // cannot be looked at, locked or removed (an append-only directory) stays, and nothing is
  // thrown but std::bad_alloc.
  void remove_abandoned_scratch_files() const;
  // Removes, directly in the directory of `prefix`, the regular files named kTempPrefix and 16
  // lowercase hex digits (this store's temporary files) and "{name}#{n}", n decimal, for such a
  // name or a name `files.staged` takes (another client's staging files of a temporary name put
  // through it and of the caller's objects); no other file, and none at all when the directory
  // is absent or holds an entry `files.foreign` takes. Refused (Generic) unless the calling
  // thread holds the writers' lock of that directory or of one above it in the store. Below the
  // directory locked, the lock of the directory itself (not reached through a symbolic link) is
  // taken too, and the directory listed again under it, before anything there is removed: a
  // store being made there writes its metadata file under that lock, and one made there is
  // another's by `files.foreign`.
  void remove_abandoned_temporaries(const std::string& prefix,
                                    const AbandonedFiles& files) override;

 private:
  // The file of an object path, after validating it.
  std::filesystem::path file_of(const std::string& path) const;
  std::filesystem::path dir_of_prefix(const std::string& prefix) const;

  std::filesystem::path root_;
};

}  // namespace tavrin::object_store
