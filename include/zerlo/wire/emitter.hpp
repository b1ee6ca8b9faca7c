#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zerlo::wire {

// The calls through which records write themselves, implemented by the JSON and the
// MessagePack writers. Counts given to begin_map and begin_array must match what follows
// (MessagePack writes them in the header; JSON ignores them). Inside a map, key() precedes
// each value.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void begin_map(size_t entries) = 0;
  virtual void end_map() = 0;
  virtual void begin_array(size_t elements) = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void str(std::string_view text) = 0;
  virtual void uint(uint64_t v) = 0;
  virtual void null() = 0;
};

}  // namespace zerlo::wire
