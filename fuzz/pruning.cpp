// The pruning index file: decoded whole, probed for its footer from a suffix, and read column
// by column with ranged reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/io.hpp"
#include "zerlo/pruning/mod.hpp"

namespace {

using namespace zerlo::pruning;
using zerlo::fuzz::refusing;
using zerlo::fuzz::require;

// The footer as a reader that fetched the last `want` bytes first finds it.
std::optional<IndexFooter> probe(std::span<const uint8_t> file, uint64_t want) {
  for (int round = 0; round < 2; ++round) {
    want = std::min<uint64_t>(want, file.size());
    FooterProbe found = footer_from_suffix(file.subspan(file.size() - want), file.size());
    if (auto* footer = std::get_if<IndexFooter>(&found.value)) return std::move(*footer);
    want = std::get<FooterProbe::NeedMore>(found.value).bytes;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zerlo::fuzz::Input in(data, size);
  const uint8_t suffix = in.u8();
  // The catalogue's row count, which bounds the rows kept.
  const uint8_t rows = in.u8();
  const std::span<const uint8_t> file = in.rest();

  refusing([&] {
    const PruningIndex index = PruningIndex::decode(file, rows);
    require(index.rows <= rows);
    // An accepted index writes a file that reads back into the same file.
    const std::vector<uint8_t> written = index.encode(index.meta_epoch, zerlo::Codec::Lz4, {});
    require(
        PruningIndex::decode(written, index.rows).encode(index.meta_epoch, zerlo::Codec::Lz4, {}) ==
        written);
  });

  std::optional<IndexFooter> footer;
  refusing([&] { footer = probe(file, suffix); });
  if (footer) {
    refusing([&] {
      for (const ColumnKey& key : footer->keys()) {
        (void)footer->decode_column_at(file, key, rows);
      }
    });
  }

  auto memory = std::make_shared<tavrin::object_store::MemoryStore>();
  memory->put(PruningStore::kPath, tavrin::Bytes::copy_of(file));
  const PruningStore store(memory);
  const uint64_t epoch = footer ? footer->meta_epoch : 0;
  refusing([&] {
    const std::optional<IndexFooter> read = store.read_footer(epoch);
    if (read) {
      const std::vector<ColumnKey> keys = read->keys();
      (void)store.read_columns(keys, epoch, std::vector<bool>(rows, true), rows);
    }
  });
  refusing([&] { (void)store.load_all(rows); });
  return 0;
}
