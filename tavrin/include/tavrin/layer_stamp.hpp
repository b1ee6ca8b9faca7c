#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavrin/content_digest.hpp"

namespace tavrin {

// What tells one stored layer object (a base or a sidecar) from any other of its name: the
// bytes just before its footer (up to kLeadSize; in every layer an upload made since uploads
// carry one, a random mark of that upload, which no other writer's object holds), and the
// length and digest of its footer with the trailer. Taken from the read of the footer, with no
// request more.
struct LayerStamp {
  static constexpr size_t kLeadSize = 16;

  std::vector<uint8_t> lead;
  uint64_t footer_length = 0;
  uint64_t footer_digest = 0;

  // The stamp of an object whose last bytes are `lead` then `footer` (footer and trailer).
  static LayerStamp of(std::span<const uint8_t> lead, std::span<const uint8_t> footer) {
    LayerStamp out;
    out.lead.assign(lead.begin(), lead.end());
    ContentDigest digest;
    digest.update(footer);
    out.footer_length = digest.length();
    out.footer_digest = digest.value();
    return out;
  }

  friend bool operator==(const LayerStamp&, const LayerStamp&) = default;
};

}  // namespace tavrin
