/*
 * Reads and writes a tavrin::DType in the adjacently tagged wire form {"type": name, "args":
 * {...}} through DTypeRepr, a flat list of levels from the outermost type inwards, each with a tag
 * and a size. DTypeRepr::from walks a DType's child chain into levels, and to_dtype rebuilds the
 * DType from the innermost level outwards. DTypeReader accepts the map form with keys in any
 * order, or the two-item array form, and pushes one level per nested type. write_dtype emits only
 * the map form, with a fixed key order. The Shape constants describe the same record layout.
 */
#include "zerlo/schema/dtype.hpp"

#include <optional>
#include <string>

namespace zerlo::schema::dtype {

namespace {

using Tag = DTypeRepr::Tag;
using Kind = tavrin::DType::Kind;
using wire::Value;

// Indexed by Tag, so a name's position here is both its Tag value and its MessagePack variant
// number.
constexpr const char* kWireNames[DTypeRepr::kVariants] = {"bool",
                                                          "int8",
                                                          "int16",
                                                          "int32",
                                                          "int64",
                                                          "u_int8",
                                                          "u_int16",
                                                          "u_int32",
                                                          "u_int64",
                                                          "float32",
                                                          "float64",
                                                          "string",
                                                          "binary",
                                                          "timestamp_nanoseconds",
                                                          "fixed_size_list",
                                                          "list"};

constexpr const char* kVariantNames[DTypeRepr::kVariants] = {
    "Bool",   "Int8",    "Int16",   "Int32",  "Int64",  "UInt8",       "UInt16",        "UInt32",
    "UInt64", "Float32", "Float64", "String", "Binary", "TimestampNs", "FixedSizeList", "List"};

constexpr const char* kEnumExpected = "adjacently tagged enum DTypeRepr";

// Builds the list used in unknown-variant errors, "one of `bool`, `int8`, ...", with every wire
// name in tag order.
std::string variants_expected() {
  std::string out = "one of ";
  for (uint8_t i = 0; i < DTypeRepr::kVariants; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += kWireNames[i];
    out += '`';
  }
  return out;
}

// Only these three kinds are mapped by name. Every other kind is cast through its number, so
// scalar Kind and Tag values must agree; kind_of undoes the same mapping.
Tag tag_of(Kind kind) {
  switch (kind) {
    case Kind::TimestampNs:
      return Tag::TimestampNs;
    case Kind::FixedSizeList:
      return Tag::FixedSizeList;
    case Kind::List:
      return Tag::List;
    default:
      return static_cast<Tag>(static_cast<uint8_t>(kind));
  }
}

Kind kind_of(Tag tag) {
  switch (tag) {
    case Tag::TimestampNs:
      return Kind::TimestampNs;
    case Tag::FixedSizeList:
      return Kind::FixedSizeList;
    case Tag::List:
      return Kind::List;
    default:
      return static_cast<Kind>(static_cast<uint8_t>(tag));
  }
}

bool is_list(Tag tag) { return tag == Tag::FixedSizeList || tag == Tag::List; }

}  // namespace

const char* wire_name(Tag tag) { return kWireNames[static_cast<uint8_t>(tag)]; }
const char* variant_name(Tag tag) { return kVariantNames[static_cast<uint8_t>(tag)]; }

// Levels run outermost first: List(FixedSizeList(Int32, 3)) gives [List, FixedSizeList of size 3,
// Int32].
DTypeRepr DTypeRepr::from(const tavrin::DType& d) {
  DTypeRepr r;
  for (const tavrin::DType* level = &d; level != nullptr; level = level->child()) {
    r.levels_.push_back(Level{tag_of(level->kind()), level->size()});
  }
  return r;
}

// Needs at least one level. Starts from the innermost kind and wraps it outwards; the loop visits
// i from size-2 down to 0, so a single level yields just its kind.
tavrin::DType DTypeRepr::to_dtype() const {
  tavrin::DType d(kind_of(levels_.back().tag));
  for (size_t i = levels_.size() - 1; i-- > 0;) {
    const Level& level = levels_[i];
    d = level.tag == Tag::FixedSizeList ? tavrin::DType::fixed_size_list(std::move(d), level.size)
                                        : tavrin::DType::list(std::move(d));
  }
  return d;
}

// Reads the adjacently tagged form. A dtype whose "args" came before its "type" is read in
// buffered mode, which (like a generic buffered value) accepts only strings and one-entry
// maps as nested tags.
class DTypeReader {
 public:
  explicit DTypeReader(const wire::ReadContext& ctx) : ctx_(ctx) {}

  DTypeRepr read(const Value& v) {
    value(v, false);
    return std::move(repr_);
  }

 private:
  enum class Key { Type, Args, Other };

  void value(const Value& v, bool buffered) {
    if (v.kind == Value::Kind::Map) {
      map_form(v, buffered);
    } else if (v.kind == Value::Kind::Array) {
      seq_form(v, buffered);
    } else {
      ctx_.invalid_type(v, kEnumExpected);
    }
  }

  // Sorts a key into the first field, the second field or an ignored field. Names are compared as
  // text; under MessagePack a key may also be the field's position, 0 or 1.
  Key classify(const Value& key, const char* first, const char* second, const char* expected) {
    if (const std::string* name = wire::ReadContext::name_of(key, ctx_.msgpack())) {
      if (*name == first) return Key::Type;
      if (*name == second) return Key::Args;
      return Key::Other;
    }
    if (ctx_.msgpack() && key.kind == Value::Kind::UInt) {
      if (key.uint == 0) return Key::Type;
      if (key.uint == 1) return Key::Args;
      return Key::Other;
    }
    ctx_.invalid_type(key, expected);
  }

  // Fields may come in any order. Args met before the type cannot be read until the tag says
  // whether unit or struct content is expected, so they are kept and then read in buffered mode
  // right after the type. The type's level is pushed before its args are read, which keeps the
  // levels outermost first when the args nest another type.
  void map_form(const Value& v, bool buffered) {
    std::optional<size_t> level;
    const Value* pending_args = nullptr;
    bool args_seen = false;
    for (size_t e = 0; e < v.map_size(); ++e) {
      const Value& key = v.map_key(e);
      const Value& val = v.map_value(e);
      switch (classify(key, "type", "args", "\"type\", \"args\", or other ignored fields")) {
        case Key::Type:
          if (level) ctx_.duplicate_field(key, "type");
          level = push(tag(val, buffered, true));
          if (pending_args != nullptr) content(*level, *pending_args, true);
          break;
        case Key::Args:
          if (args_seen) ctx_.duplicate_field(key, "args");
          args_seen = true;
          if (level) {
            content(*level, val, buffered);
          } else {
            pending_args = &val;
          }
          break;
        case Key::Other:
          break;
      }
    }
    // Only list tags need args; other tags have unit content and may omit them.
    if (!level) ctx_.missing_field(v, "type");
    if (!args_seen && is_list(repr_.levels_[*level].tag)) ctx_.missing_field(v, "args");
  }

  // The checks run in reading order: a bad tag is reported before missing content, and bad content
  // before extra items.
  void seq_form(const Value& v, bool buffered) {
    const size_t n = v.items.size();
    if (n == 0) ctx_.invalid_length(v, 0, kEnumExpected);
    size_t level = push(tag(v.items[0], buffered, false));
    if (n == 1) ctx_.invalid_length(v, 1, kEnumExpected);
    content(level, v.items[1], buffered);
    if (n > 2) ctx_.invalid_length(v, n, kEnumExpected);
  }

  // Returns an index rather than a reference because reading a nested child pushes more levels and
  // may reallocate the vector. The size starts at 0 and content() sets it for fixed-size lists.
  size_t push(Tag t) {
    repr_.levels_.push_back(DTypeRepr::Level{t, 0});
    return repr_.levels_.size() - 1;
  }

  Tag by_name(const Value& at, const std::string& name) {
    for (uint8_t i = 0; i < DTypeRepr::kVariants; ++i) {
      if (name == kWireNames[i]) return static_cast<Tag>(i);
    }
    ctx_.unknown_variant(at, wire::utf8_lossy(name), variants_expected());
  }

  // A variant named by string, bin or number (MessagePack, and keys of buffered maps).
  Tag identifier(const Value& v) {
    if (const std::string* name = wire::ReadContext::name_of(v, ctx_.msgpack())) {
      return by_name(v, *name);
    }
    // Under MessagePack a variant may be given by its Tag number; numbers at or past kVariants are
    // rejected.
    if (ctx_.msgpack() && v.kind == Value::Kind::UInt) {
      if (v.uint >= DTypeRepr::kVariants) {
        ctx_.invalid_value(v, wire::describe(v), "variant index 0 <= i < 16");
      }
      return static_cast<Tag>(v.uint);
    }
    if (!ctx_.msgpack()) ctx_.fail(v, "expected value");
    ctx_.invalid_type(v, "variant identifier");
  }

  // The one-entry-map form of a tag: {name: null}.
  Tag single_entry(const Value& v, bool buffered) {
    Tag t = identifier(v.map_key(0));
    const Value& unit = v.map_value(0);
    if (unit.kind != Value::Kind::Nil) ctx_.invalid_type(unit, buffered ? "unit variant" : "unit");
    return t;
  }

  // Buffered mode takes only a string or a one-entry map. Otherwise a one-entry map is accepted
  // only when map_form is set, which is true for the map form's "type" field and false for the
  // array form's first item; outside MessagePack anything else must be a string.
  Tag tag(const Value& v, bool buffered, bool map_form) {
    const bool map = v.kind == Value::Kind::Map && map_form;
    if (buffered) {
      if (v.kind == Value::Kind::Str) return by_name(v, v.bytes);
      if (map) {
        if (v.map_size() != 1) ctx_.invalid_value(v, "map", "map with a single key");
        return single_entry(v, true);
      }
      ctx_.invalid_type(v, "string or map");
    }
    if (map && v.map_size() == 1) return single_entry(v, false);
    if (!ctx_.msgpack() && v.kind != Value::Kind::Str) ctx_.fail(v, "expected value");
    return identifier(v);
  }

  // Unit tags need null content. List tags need a map with "child", read recursively in the same
  // mode, and a fixed-size list also needs "size". For a plain list, "size" or the MessagePack key
  // 1 is reclassified as ignored.
  void content(size_t level, const Value& v, bool buffered) {
    const Tag t = repr_.levels_[level].tag;
    if (!is_list(t)) {
      if (v.kind != Value::Kind::Nil) {
        ctx_.invalid_type(v, std::string("unit variant DTypeRepr::") + variant_name(t));
      }
      return;
    }
    const bool fixed = t == Tag::FixedSizeList;
    if (v.kind != Value::Kind::Map) {
      ctx_.invalid_type(v, std::string("struct variant DTypeRepr::") + variant_name(t));
    }
    bool child_seen = false;
    bool size_seen = false;
    for (size_t e = 0; e < v.map_size(); ++e) {
      const Value& key = v.map_key(e);
      Key k = classify(key, "child", "size", "field identifier");
      if (k == Key::Args && !fixed) k = Key::Other;
      if (k == Key::Type) {
        if (child_seen) ctx_.duplicate_field(key, "child");
        child_seen = true;
        value(v.map_value(e), buffered);
      } else if (k == Key::Args) {
        if (size_seen) ctx_.duplicate_field(key, "size");
        size_seen = true;
        // Indexed afresh because a "child" read through value() may have pushed levels and moved
        // the vector.
        repr_.levels_[level].size = ctx_.read_u32(v.map_value(e));
      }
    }
    if (!child_seen) ctx_.missing_field(v, "child");
    if (fixed && !size_seen) ctx_.missing_field(v, "size");
  }

  const wire::ReadContext& ctx_;
  DTypeRepr repr_;
};

// Opens one map per level going inwards, leaving each list's own map and its args map open at
// "child". It then closes them going outwards, writing "size" after the child for fixed-size
// lists. FixedSizeList(Int32, 3) becomes {"type": "fixed_size_list", "args": {"child": {"type":
// "int32"}, "size": 3}}.
void write_dtype(wire::Emitter& out, const DTypeS& d) {
  const DTypeRepr repr = DTypeRepr::from(d);
  const auto& levels = repr.levels();
  for (const auto& level : levels) {
    const bool list = is_list(level.tag);
    out.begin_map(list ? 2 : 1);
    out.key("type");
    out.str(wire_name(level.tag));
    if (list) {
      out.key("args");
      out.begin_map(level.tag == Tag::FixedSizeList ? 2 : 1);
      out.key("child");
    } else {
      out.end_map();
    }
  }
  // Starts one level above the innermost, whose map the first loop already closed, and walks back
  // to the outermost.
  for (size_t i = levels.size() - 1; i-- > 0;) {
    if (levels[i].tag == Tag::FixedSizeList) {
      out.key("size");
      out.uint(levels[i].size);
    }
    out.end_map();
    out.end_map();
  }
}

DTypeS read_dtype(const wire::ReadContext& ctx, const wire::Value& v) {
  return DTypeReader(ctx).read(v).to_dtype();
}

void write_dtype_map(wire::Emitter& out, const OrderedMap<DTypeS>& map) {
  out.begin_map(map.size());
  for (const auto& [name, type] : map) {
    out.key(name);
    write_dtype(out, type);
  }
  out.end_map();
}

OrderedMap<DTypeS> read_dtype_map(const wire::ReadContext& ctx, const wire::Value& v) {
  return ctx.read_map<DTypeS>(v, [&](const Value& item) { return read_dtype(ctx, item); });
}

namespace {

// The args shape points back to kDTypeShape, so the described layout recurses through "child".
constexpr wire::Field kArgsFields[] = {{"child", true, &kDTypeShape}, {"size", false, nullptr}};
constexpr wire::Shape kArgsShape{wire::Shape::Kind::Record, kArgsFields};
constexpr wire::Field kDTypeFields[] = {{"type", true, nullptr}, {"args", false, &kArgsShape}};

}  // namespace

// constinit forces constant initialization, so other translation units can use these during their
// own static initialization without an ordering problem.
constinit const wire::Shape kDTypeShape{wire::Shape::Kind::Record, kDTypeFields};
constinit const wire::Shape kDTypeMapShape{wire::Shape::Kind::Map, {}, &kDTypeShape};

}  // namespace zerlo::schema::dtype
