/*
 * Maps an array name to the path of its base object and back, builds the tavrin ArrayFileOptions
 * that every array file opened here uses, and opens or creates the file with them. The options fix
 * block and cache sizes, pick a block codec from Codec, share the given delta cache, carry an
 * optional committed sidecar, and hand background jobs to runtime::spawn. Both entry points go
 * through run, so callers see a tavrin format failure as Error::ArrayFormat.
 */
#include "zerlo/array/array_file.hpp"

#include <functional>
#include <utility>

#include "tavrin/error.hpp"
#include "zerlo/error.hpp"
#include "zerlo/runtime.hpp"

namespace zerlo::array {
namespace {

// Byte sizes: 8 MiB per block, a 256 MiB block cache and a 64 MiB I/O cache.
constexpr uint64_t kBlockSize = 8 * 1024 * 1024;
constexpr uint64_t kBlockCacheCapacity = 256 * 1024 * 1024;
constexpr uint64_t kIoCacheCapacity = 64 * 1024 * 1024;
// Level given to ZstdCodec for array blocks. It is separate from zstd_compress in codec.cpp, which
// always uses level 0.
constexpr int32_t kZstdLevel = 3;

using Make = tavrin::ArrayFile (*)(std::shared_ptr<tavrin::object_store::ObjectStore>,
                                   std::string, tavrin::ArrayFileOptions);

// Runs ArrayFile::open or ArrayFile::create with the store's options, its error becoming
// Error::ArrayFormat.
tavrin::ArrayFile run(Make make, std::string base_path,
                      std::shared_ptr<tavrin::object_store::ObjectStore> store, Codec codec,
                      const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                      std::optional<uint32_t> committed) {
  // Only tavrin::error::Error is converted; any other exception passes through unchanged.
  try {
    return make(std::move(store), std::move(base_path),
                array_file_options(codec, cache, committed));
  } catch (const tavrin::error::Error& e) {
    throw error::Error::array_format(e);
  }
}

}  // namespace

std::string array_base_path(std::string_view array) {
  std::string path(array);
  // For example "a/b" gives "a/b/data.tv"; array_name_of undoes this.
  path += "/data.tv";
  return path;
}

std::string_view array_name_of(std::string_view base_path) {
  constexpr std::string_view kSuffix = "/data.tv";
  // A path without the suffix comes back unchanged, so "x" maps to "x" rather than failing. The
  // result views the caller's characters, which must outlive it.
  if (base_path.ends_with(kSuffix)) base_path.remove_suffix(kSuffix.size());
  return base_path;
}

std::shared_ptr<const tavrin::codec::CompressionCodec> block_codec(Codec codec) {
  switch (codec) {
    case Codec::Zstd:
      return std::make_shared<const tavrin::codec::ZstdCodec>(kZstdLevel);
    case Codec::Lz4:
      return std::make_shared<const tavrin::codec::Lz4Codec>();
    case Codec::Uncompressed:
      // Uncompressed, and any value outside the enum, falls through to NoCompression.
      break;
  }
  return std::make_shared<const tavrin::codec::NoCompression>();
}

tavrin::ArrayFileOptions array_file_options(Codec codec,
                                            std::shared_ptr<tavrin::delta::DeltaCache> cache,
                                            std::optional<uint32_t> committed) {
  tavrin::ArrayFileOptions options;
  options.block_size = kBlockSize;
  options.block_cache_capacity = kBlockCacheCapacity;
  options.io_cache_capacity = kIoCacheCapacity;
  options.shared_cache = std::move(cache);
  options.codec = block_codec(codec);
  options.committed_sidecar = committed;
  // The array file's jobs run wherever runtime::spawn puts them, not on the calling thread.
  options.runner = [](std::function<void()> job) { runtime::spawn(std::move(job)); };
  return options;
}

tavrin::ArrayFile open_array_file(std::string base_path,
                                  std::shared_ptr<tavrin::object_store::ObjectStore> store,
                                  Codec codec,
                                  const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                                  std::optional<uint32_t> committed) {
  // Opening and creating differ only in which ArrayFile factory run calls.
  return run(&tavrin::ArrayFile::open, std::move(base_path), std::move(store), codec, cache,
             committed);
}

tavrin::ArrayFile create_array_file(std::string base_path,
                                    std::shared_ptr<tavrin::object_store::ObjectStore> store,
                                    Codec codec,
                                    const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                                    std::optional<uint32_t> committed) {
  return run(&tavrin::ArrayFile::create, std::move(base_path), std::move(store), codec, cache,
             committed);
}

}  // namespace zerlo::array
