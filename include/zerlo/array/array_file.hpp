#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/array_file.hpp"
#include "tavrin/array_file_options.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "zerlo/config.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::array {

// The base object of the physical file of array name `array`: "{array}/data.tv".
std::string array_base_path(std::string_view array);
// The array name whose base object is `base_path` (array_base_path() undone); the path itself
// when it does not end with "/data.tv".
std::string_view array_name_of(std::string_view base_path);

// The block codec of array files written under `codec`: zstd at level 3, LZ4 or none.
std::shared_ptr<const tavrin::codec::CompressionCodec> block_codec(Codec codec);

// The options of every array file a store opens or creates: 8 MiB blocks, the store's one
// block cache (the 256 MiB and 64 MiB capacities stand unused beside it), block_codec() and
// the file's committed sidecar.
tavrin::ArrayFileOptions array_file_options(Codec codec,
                                            std::shared_ptr<tavrin::delta::DeltaCache> cache,
                                            std::optional<uint32_t> committed = std::nullopt);

// ArrayFile::open with array_file_options(); its failure is Error::ArrayFormat carrying the
// array-file error whole. Only reads.
tavrin::ArrayFile open_array_file(std::string base_path,
                                  std::shared_ptr<tavrin::object_store::ObjectStore> store,
                                  Codec codec,
                                  const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                                  std::optional<uint32_t> committed = std::nullopt);

// ArrayFile::create with array_file_options(): writes the empty base and opens it. Refused,
// writing nothing, where a base, a sidecar or a statistics object already lies (see
// ArrayFile::create); every failure is Error::ArrayFormat carrying the array-file error.
tavrin::ArrayFile create_array_file(std::string base_path,
                                    std::shared_ptr<tavrin::object_store::ObjectStore> store,
                                    Codec codec,
                                    const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                                    std::optional<uint32_t> committed = std::nullopt);

}  // namespace zerlo::array
