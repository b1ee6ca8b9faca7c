/*
 * Converts dataset and merged schemas to and from the wire format. Each write_* function emits a
 * map whose key count is given up front and whose keys follow a fixed order. Each read_* function
 * passes the value to ReadContext::read_record with a field table, and a switch on the field's
 * position in that table fills the struct. The constexpr field tables and Shape records give each
 * record's key names, a flag and the shape of any nested value. Maps of arrays point at the array
 * record shape, so one shape tree describes a whole schema.
 */
#include "zerlo/meta/schema_form.hpp"

#include "zerlo/codec.hpp"
#include "zerlo/schema/dtype.hpp"

namespace zerlo::meta {

namespace {

using schema::dtype::read_dtype;
using schema::dtype::read_dtype_map;
using schema::dtype::write_dtype;
using schema::dtype::write_dtype_map;
using wire::ReadContext;
using wire::Value;

// Emits the list as an array sized in advance; an empty vector gives an empty array.
void write_u64_list(wire::Emitter& out, const std::vector<uint64_t>& list) {
  out.begin_array(list.size());
  for (uint64_t v : list) out.uint(v);
  out.end_array();
}

void write_string_list(wire::Emitter& out, const std::vector<std::string>& list) {
  out.begin_array(list.size());
  for (const auto& s : list) out.str(s);
  out.end_array();
}

using wire::Shape;

// Row order is the index read_array_schema switches on: 0 is dtype and 4 is codec, so reordering
// rows without the cases would fill the wrong members. The flag is set on all five fields here but
// clear on every dataset schema field.
constexpr ReadContext::Field kArraySchemaFields[] = {
    {"dtype", true, &schema::dtype::kDTypeShape},
    {"shape", true, nullptr},
    {"chunk_shape", true, nullptr},
    {"dimension_names", true, nullptr},
    {"codec", true, nullptr}};
// Nested shapes are null for lists and codec, which are read by ReadContext and read_codec
// directly.
constexpr Shape kArraySchemaShape{Shape::Kind::Record, kArraySchemaFields};
// A map whose every value is an ArraySchema record, used for a dataset schema's arrays field.
constexpr Shape kArraySchemaMapShape{Shape::Kind::Map, {}, &kArraySchemaShape};
// A map of maps: each array name leads to its own map from attribute key to dtype.
constexpr Shape kAttrTypesMapShape{Shape::Kind::Map, {}, &schema::dtype::kDTypeMapShape};
// Positions 0, 1 and 2 match the cases in read_dataset_schema.
constexpr ReadContext::Field kDatasetSchemaFields[] = {
    {"arrays", false, &kArraySchemaMapShape},
    {"global_attrs", false, &schema::dtype::kDTypeMapShape},
    {"array_attrs", false, &kAttrTypesMapShape}};
// Positions 0, 1 and 2 match the cases in read_merged_array.
constexpr ReadContext::Field kMergedArrayFields[] = {
    {"dtype", true, &schema::dtype::kDTypeShape},
    {"dimension_names", true, nullptr},
    {"attributes", false, &schema::dtype::kDTypeMapShape}};
constexpr Shape kMergedArrayShape{Shape::Kind::Record, kMergedArrayFields};

// The arrays entry points at kMergedArrayMapShape, which is defined at namespace scope at the end
// of this file.
constexpr ReadContext::Field kMergedSchemaFields[] = {
    {"arrays", false, &kMergedArrayMapShape},
    {"global_attributes", false, &schema::dtype::kDTypeMapShape}};

}  // namespace

// The count passed to begin_map must equal the keys written below, so a new member needs both a
// key and a higher count.
void write_array_schema(wire::Emitter& out, const ArraySchema& a) {
  out.begin_map(5);
  out.key("dtype");
  write_dtype(out, a.dtype);
  out.key("shape");
  write_u64_list(out, a.shape);
  out.key("chunk_shape");
  write_u64_list(out, a.chunk_shape);
  out.key("dimension_names");
  write_string_list(out, a.dimension_names);
  out.key("codec");
  write_codec(out, a.codec);
  out.end_map();
}

// Members that the callback never sets keep ArraySchema's defaults.
ArraySchema read_array_schema(const ReadContext& ctx, const Value& v) {
  ArraySchema a;
  ctx.read_record(v, "ArraySchema", kArraySchemaFields, [&](size_t field, const Value& item) {
    switch (field) {
      case 0:
        a.dtype = read_dtype(ctx, item);
        break;
      case 1:
        a.shape = ctx.read_u64_list(item);
        break;
      case 2:
        a.chunk_shape = ctx.read_u64_list(item);
        break;
      case 3:
        a.dimension_names = ctx.read_string_list(item);
        break;
      case 4:
        a.codec = read_codec(ctx, item);
        break;
    }
  });
  return a;
}

// Nested maps are written in the iteration order of s.arrays and s.array_attrs, which is also the
// order they are read back in.
void write_dataset_schema(wire::Emitter& out, const DatasetSchema& s) {
  out.begin_map(3);
  out.key("arrays");
  out.begin_map(s.arrays.size());
  for (const auto& [name, array] : s.arrays) {
    out.key(name);
    write_array_schema(out, array);
  }
  out.end_map();
  out.key("global_attrs");
  write_dtype_map(out, s.global_attrs);
  out.key("array_attrs");
  out.begin_map(s.array_attrs.size());
  for (const auto& [name, attrs] : s.array_attrs) {
    out.key(name);
    write_dtype_map(out, attrs);
  }
  out.end_map();
  out.end_map();
}

DatasetSchema read_dataset_schema(const ReadContext& ctx, const Value& v) {
  DatasetSchema s;
  // A case number outside 0 to 2 is ignored by the switch.
  ctx.read_record(v, "DatasetSchema", kDatasetSchemaFields, [&](size_t field, const Value& item) {
    switch (field) {
      case 0:
        s.arrays = ctx.read_map<ArraySchema>(
            item, [&](const Value& a) { return read_array_schema(ctx, a); });
        break;
      case 1:
        s.global_attrs = read_dtype_map(ctx, item);
        break;
      case 2:
        s.array_attrs =
            ctx.read_map<AttrTypes>(item, [&](const Value& m) { return read_dtype_map(ctx, m); });
        break;
    }
  });
  // A catalogue holds many schemas, each for long.
  s.arrays.shrink_to_fit();
  s.global_attrs.shrink_to_fit();
  s.array_attrs.shrink_to_fit();
  // The outer shrink leaves each AttrTypes value's own storage untouched, so every inner map is
  // shrunk by its position.
  for (size_t i = 0; i < s.array_attrs.size(); ++i) s.array_attrs.value_at(i).shrink_to_fit();
  return s;
}

// Three keys, matching kMergedArrayFields; unlike ArraySchema, there is no shape, chunk shape or
// codec.
void write_merged_array(wire::Emitter& out, const MergedArray& a) {
  out.begin_map(3);
  out.key("dtype");
  write_dtype(out, a.dtype);
  out.key("dimension_names");
  write_string_list(out, a.dimension_names);
  out.key("attributes");
  write_dtype_map(out, a.attributes);
  out.end_map();
}

// Fields the callback never sets keep MergedArray's defaults.
MergedArray read_merged_array(const ReadContext& ctx, const Value& v) {
  MergedArray a;
  ctx.read_record(v, "MergedArray", kMergedArrayFields, [&](size_t field, const Value& item) {
    switch (field) {
      case 0:
        a.dtype = read_dtype(ctx, item);
        break;
      case 1:
        a.dimension_names = ctx.read_string_list(item);
        break;
      case 2:
        a.attributes = read_dtype_map(ctx, item);
        break;
    }
  });
  return a;
}

// Two keys: the arrays map, then global_attributes, in the order of kMergedSchemaFields.
void write_merged_schema(wire::Emitter& out, const MergedSchema& s) {
  out.begin_map(2);
  out.key("arrays");
  out.begin_map(s.arrays.size());
  for (const auto& [name, array] : s.arrays) {
    out.key(name);
    write_merged_array(out, array);
  }
  out.end_map();
  out.key("global_attributes");
  write_dtype_map(out, s.global_attributes);
  out.end_map();
}

// Merged schemas are not shrunk after reading, unlike dataset schemas.
MergedSchema read_merged_schema(const ReadContext& ctx, const Value& v) {
  MergedSchema s;
  ctx.read_record(v, "MergedSchema", kMergedSchemaFields, [&](size_t field, const Value& item) {
    switch (field) {
      case 0:
        s.arrays = ctx.read_map<MergedArray>(
            item, [&](const Value& a) { return read_merged_array(ctx, a); });
        break;
      case 1:
        s.global_attributes = read_dtype_map(ctx, item);
        break;
    }
  });
  return s;
}

// constinit makes these shapes constant-initialised, so code that runs at start-up never sees them
// unset.
constinit const wire::Shape kDatasetSchemaShape{wire::Shape::Kind::Record, kDatasetSchemaFields};
constinit const wire::Shape kMergedSchemaShape{wire::Shape::Kind::Record, kMergedSchemaFields};
constinit const wire::Shape kMergedArrayMapShape{wire::Shape::Kind::Map, {}, &kMergedArrayShape};

}  // namespace zerlo::meta
