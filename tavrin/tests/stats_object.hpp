#pragma once

// A statistics object made by hand, as a flush stores it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/bytes.hpp"
#include "tavrin/delta/immutable.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/storage.hpp"

namespace tavrin::testing {

// The bytes of a statistics object holding `stats`, recorded as computed over the layer objects
// at `layers` (the base first) as `store` holds them now: a mark of zeros, the record, then
// the statistics.
inline Bytes stats_object_for(const std::shared_ptr<object_store::ObjectStore>& store,
                              const std::vector<std::string>& layers, const StatsFile& stats) {
  std::vector<StatsLayer> record;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto storage = std::make_shared<const ObjectStoreBackend>(layers[i], store);
    const auto layer = delta::Delta<delta::DeltaImmutable>::open(storage, layers[i], nullptr);
    const uint32_t number =
        i == 0 ? layer.footer().sequence : sidecar_number(object_stem(layers[0]), layers[i]);
    record.push_back(StatsLayer{number, layer.stamp()});
  }
  ByteVec out(kStatsMarkSize, 0);
  const ByteVec encoded = encode_stats_layers(record);
  out.insert(out.end(), encoded.begin(), encoded.end());
  const ByteVec body = stats.serialize();
  out.insert(out.end(), body.begin(), body.end());
  return Bytes(std::move(out));
}

}  // namespace tavrin::testing
