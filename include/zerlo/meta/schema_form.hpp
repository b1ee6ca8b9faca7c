#pragma once

#include "zerlo/meta/schema.hpp"
#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/record.hpp"
#include "zerlo/wire/shape.hpp"

namespace zerlo::meta {

// The schema records in the metadata file. Writers put every field, in declaration order,
// as a map keyed by field name. Readers accept that map (keys in any order, unknown keys
// skipped, a repeated field refused) or a sequence of the field values in order, fill the
// defaulted fields (every map field except ArraySchema's and MergedArray's dtype and
// dimension_names, which are required), and throw wire::DecodeError otherwise.

void write_array_schema(wire::Emitter& out, const ArraySchema& a);
ArraySchema read_array_schema(const wire::ReadContext& ctx, const wire::Value& v);

void write_dataset_schema(wire::Emitter& out, const DatasetSchema& s);
DatasetSchema read_dataset_schema(const wire::ReadContext& ctx, const wire::Value& v);

void write_merged_array(wire::Emitter& out, const MergedArray& a);
MergedArray read_merged_array(const wire::ReadContext& ctx, const wire::Value& v);

void write_merged_schema(wire::Emitter& out, const MergedSchema& s);
MergedSchema read_merged_schema(const wire::ReadContext& ctx, const wire::Value& v);

// The shape of the map of arrays of a MergedSchema.
extern const wire::Shape kMergedArrayMapShape;
// What read_dataset_schema and read_merged_schema look at, for a parser to leave out the
// rest.
extern const wire::Shape kDatasetSchemaShape;
extern const wire::Shape kMergedSchemaShape;

}  // namespace zerlo::meta
