#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct ZSTD_CCtx_s;

namespace zerlo::store {

// A metadata record a store object last read or stored, held zstd-compressed rather than as a
// second copy of the catalogue: it tells whether some bytes are exactly that record, byte for
// byte, as a comparison with the record itself would.
class KnownRecord {
 public:
  KnownRecord() = default;
  // std::bad_alloc when memory runs out, for the caller to name.
  explicit KnownRecord(std::span<const uint8_t> record);

  // Whether `bytes` are the record. Decodes it a piece at a time beside the comparison, never
  // as a whole. std::bad_alloc when memory runs out.
  bool equals(std::span<const uint8_t> bytes) const;
  // Whether `other` holds the same record. Holds one of them whole while it compares them.
  // std::bad_alloc when memory runs out.
  bool equals(const KnownRecord& other) const;

  // Makes a record from its pieces, given in order, without holding it whole.
  class Builder {
   public:
    // std::bad_alloc when memory runs out, here and below.
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    void add(std::span<const uint8_t> piece);
    KnownRecord finish();

   private:
    void run(std::span<const uint8_t> piece, bool last);
    std::unique_ptr<ZSTD_CCtx_s, void (*)(ZSTD_CCtx_s*)> ctx_;
    std::vector<uint8_t> compressed_;
    uint64_t size_ = 0;
  };

  uint64_t size() const { return size_; }
  // The bytes held for it.
  uint64_t held() const { return compressed_.size(); }

 private:
  std::vector<uint8_t> compressed_;
  uint64_t size_ = 0;
};

}  // namespace zerlo::store
