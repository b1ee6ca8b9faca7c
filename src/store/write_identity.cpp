// What a store object knows of its own metadata writes.

#include "zerlo/store/write_identity.hpp"

#include <algorithm>
#include <string_view>

#include "object_store_error.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/meta/persist.hpp"

namespace zerlo::store {

std::optional<std::string> MetadataWrites::tag() const {
  return tag_.with([](const std::optional<std::string>& t) { return t; });
}

void MetadataWrites::set_tag(std::optional<std::string> tag) {
  tag_.with([&](std::optional<std::string>& t) { t = std::move(tag); });
}

std::vector<UnansweredWrite> MetadataWrites::unanswered() const {
  return unanswered_.with([](const std::vector<UnansweredWrite>& u) { return u; });
}

bool MetadataWrites::any_unanswered() const {
  return unanswered_.with([](const std::vector<UnansweredWrite>& u) { return !u.empty(); });
}

// Returns the index of the new write; that index stays valid only until settle or clear_unanswered
// empties the list.
size_t MetadataWrites::add_unanswered(UnansweredWrite write) {
  return unanswered_.with([&](std::vector<UnansweredWrite>& u) {
    u.push_back(std::move(write));
    return u.size() - 1;
  });
}

// Takes the write at `position` and drops every other pending write with it; `position` must index
// an existing entry.
UnansweredWrite MetadataWrites::settle(size_t position) {
  return unanswered_.with([&](std::vector<UnansweredWrite>& u) {
    UnansweredWrite settled = std::move(u[position]);
    u.clear();
    return settled;
  });
}

void MetadataWrites::clear_unanswered() {
  unanswered_.with([](std::vector<UnansweredWrite>& u) { u.clear(); });
}

// Looks for one of this object's pending writes in the stored object. It heads the object, stops
// if the tag still matches the known one, fetches that exact version, unframes it, and matches
// both the record digest and the write's token. It returns nullopt when nothing is pending, the
// tag is unchanged, the object is missing or changed mid-read, the file is too large, unframing
// fails, or no write matches.
std::optional<MetadataWrites::StoredWrite> MetadataWrites::find_stored(
    tavrin::object_store::ObjectStore& store) const {
  namespace os = tavrin::object_store;
  const std::vector<UnansweredWrite> sent = unanswered();
  if (sent.empty()) return std::nullopt;
  const std::optional<std::string> known = tag();
  os::ObjectVersion now;
  tavrin::Bytes stored;
  try {
    now = store.head_version(name_);
    if (store.same_version_or_none(known, now.tag)) return std::nullopt;  // no write took effect
    // The framing of a record never grows it by this much: a larger file is none sent.
    uint64_t longest = 0;
    for (const UnansweredWrite& write : sent) {
      longest = std::max(longest, write.record.length());
    }
    // Example: with a longest record of 128000 bytes, any object larger than 128000 + 1000 + 1024
    // = 130024 bytes is skipped without fetching it.
    if (now.size > longest + longest / 128 + 1024) return std::nullopt;
    stored = store.get_range_of_version(name_, 0, now.size, now.tag);
  } catch (const os::Error& e) {
    // A missing object or one replaced between the head and the read both mean no write of ours is
    // stored; other store errors are rethrown as this library's errors.
    if (e.is_not_found() || e.kind() == os::Error::Kind::Changed) return std::nullopt;
    throw from_object_store(e);
  }
  std::vector<uint8_t> record;
  try {
    record = meta::persist::unframe(stored.span(), compression_, name_);
  } catch (const error::Error&) {
    return std::nullopt;  // no record this object wrote
  }
  tavrin::ContentDigest digest;
  digest.update(record);
  const std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const UnansweredWrite& write = sent[i];
    // The token is drawn by this object for that write alone: no other writer's file holds it.
    if (digest.value() == write.record.value() && !write.token.empty() &&
        text.find(write.token) != std::string_view::npos) {
      return StoredWrite{i, std::move(now.tag), std::move(record)};
    }
  }
  return std::nullopt;
}

// The current tag becomes nullopt when the head finds no object. With a known tag, a listing then
// turns a missing bucket into an error instead of a replacement; the listing's result is unused.
bool MetadataWrites::replaced(tavrin::object_store::ObjectStore& store) const {
  const std::optional<std::string> known = tag();
  std::optional<std::string> now;
  try {
    now = store.head_version(name_).tag;
  } catch (const tavrin::object_store::Error& e) {
    if (!e.is_not_found()) throw from_object_store(e);
    // A head request cannot tell a missing file from a missing bucket; a listing can.
    if (known) {
      try {
        store.list_with_delimiter("");
      } catch (const tavrin::object_store::Error& listed) {
        throw from_object_store(listed);
      }
    }
  }
  return !store.same_version_or_none(known, now);
}

bool MetadataWrites::of_another(tavrin::object_store::ObjectStore& store) const {
  // find_stored runs only when the object was replaced, and it issues its own head request, so the
  // object may change between the two checks.
  return replaced(store) && !find_stored(store).has_value();
}

}  // namespace zerlo::store
