/*
 * Renders a store's datasets as deterministic text, so tests can compare one read with another, or
 * with a model, through a single string equality. render_store sorts the dataset names and hands
 * each name to render_stored. render_stored catches error::Error and prints its message, so a
 * dataset that fails to open still yields a line. render_stored_or_raise opens the view and walks
 * its sorted arrays, formatting values with number() and attributes and statistic bounds with the
 * show() overloads. stored_attrs looks each listed attribute up again through the getter it is
 * given and marks any disagreement inline, so the listing and the lookup are checked together.
 */
#pragma once

// One dataset of a store as a line of text, for tests that compare what a store reads with
// what it read before or with a model: its attributes (each listed one also got), and per
// array its shape, chunk, fill, values, attributes and, when asked, statistics. Arrays named
// "y" are read as f64, all others as i32.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <variant>
#include <type_traits>

#include "tavrin/nd_array.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/value.hpp"
#include "zerlo/store.hpp"

namespace zerlo::testing {

// Decides both the read type and the number format: only the exact name "y" is floating point, so
// "Y" or "y2" are read as int32.
inline bool is_integer_array(const std::string& array) { return array != "y"; }

inline std::string number(double v, bool integer) {
  if (integer) return std::to_string(static_cast<int64_t>(v));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The kind letter keeps kinds apart, so Int64 1 ("i1") and the string "1" ("s1") never compare
// equal; any other kind prints "?" and its tag instead of its value.
inline std::string show(const schema::Attr& a) {
  switch (a.kind()) {
    case schema::Attr::Kind::Int64:
      return "i" + std::to_string(std::get<int64_t>(a.value));
    case schema::Attr::Kind::String:
      return "s" + std::get<std::string>(a.value);
    case schema::Attr::Kind::TimestampNs:
      return "t" + std::to_string(std::get<tavrin::TimestampNs>(a.value).ns);
    default:
      return "?" + std::to_string(a.tag());
  }
}

// A pruning column's bound: numbers as show() gives a file's statistic, bytes as text.
inline std::string show(const std::optional<pruning::StatVal>& v) {
  if (!v) return "-";
  // int64 bounds print as integers and the remaining arithmetic alternatives go through %.17g;
  // uint64 goes through to_string, so values above 2^53 keep every digit.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return std::string(x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, tavrin::TimestampNs>) {
          return std::to_string(x.ns) + "ns";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else {
          return number(static_cast<double>(x), std::is_same_v<T, int64_t>);
        }
      },
      v->value);
}

inline std::string show(const std::optional<tavrin::StatValue>& v) {
  if (!v) return "-";
  switch (v->kind()) {
    case tavrin::StatValue::Kind::Int:
      return number(static_cast<double>(std::get<int64_t>(v->value)), true);
    case tavrin::StatValue::Kind::Float:
      return number(std::get<double>(v->value), false);
    default:
      return "?";
  }
}


template <class T>
inline std::string stored_values(const dataset::DatasetView& view, const std::string& array,
                                 bool integer) {
  // A nullopt read prints as "<absent>". Each value gets a trailing comma, so values 1 and 2
  // render as "1,2," and an empty array as an empty string.
  std::optional<tavrin::NdArray<T>> got = view.read_array<T>(array, {}, {});
  if (!got) return "<absent>";
  std::string out;
  for (T v : got->values()) out += number(static_cast<double>(v), integer) + ",";
  return out;
}

inline std::string stored_attrs(
    const dataset::AttrList& listed,
    const std::function<std::optional<schema::Attr>(const std::string&)>& get) {
  // Copying into a std::map orders the attributes by key, so the text does not depend on listing
  // order; a key listed twice yields one entry.
  std::map<std::string, schema::Attr> sorted(listed.begin(), listed.end());
  std::string out;
  for (const auto& [key, value] : sorted) {
    out += key + "=" + show(value) + ";";
    const std::optional<schema::Attr> again = get(key);
    // Compares rendered text rather than Attr values; a failed lookup or different text appends
    // the marker right after that attribute.
    if (!again || show(*again) != show(value)) out += "<got differs>";
  }
  return out;
}

// Declared ahead so render_stored can call it above its definition.
inline std::string render_stored_or_raise(const store::Zerlo& z, const std::string& name,
                                          bool stats);

// render_stored_or_raise(), or the text of the error it raised.
inline std::string render_stored(const store::Zerlo& z, const std::string& name, bool stats) {
  try {
    return render_stored_or_raise(z, name, stats);
  } catch (const error::Error& e) {
    return "<raised: " + e.message() + ">";
  }
}

inline std::string render_stored_or_raise(const store::Zerlo& z, const std::string& name,
                                          bool stats) {
  dataset::DatasetView view = z.open_dataset(name);
  std::string out = "attrs{" +
                    stored_attrs(view.attributes(),
                                 [&](const std::string& k) { return view.get_attribute(k); }) +
                    "}";
  std::vector<std::string> arrays = view.list_arrays();
  std::sort(arrays.begin(), arrays.end());
  for (const std::string& array : arrays) {
    const bool integer = is_integer_array(array);
    const std::optional<meta::ArraySchema> meta = view.array_meta(array);
    const std::optional<tavrin::FillValue> fill = view.array_fill_value(array);
    // An absent fill, or one that is neither Int nor Float, prints as -999 in the array's number
    // format.
    double fill_number = -999;
    if (fill && fill->kind() == tavrin::FillValue::Kind::Int) {
      fill_number = static_cast<double>(std::get<int64_t>(fill->value));
    } else if (fill && fill->kind() == tavrin::FillValue::Kind::Float) {
      fill_number = std::get<double>(fill->value);
    }
    // Only the first dimension of shape and chunk shape appears, with "?" for each when no schema
    // is found; e.g. a 4-element int array chunked by 2 with fill 0 renders as " a[4/2 fill 0]="
    // followed by its values.
    out += " " + array + "[" + (meta ? std::to_string(meta->shape.at(0)) : "?") + "/" +
           (meta ? std::to_string(meta->chunk_shape.at(0)) : "?") + " fill " +
           number(fill_number, integer) + "]=";
    out += integer ? stored_values<int32_t>(view, array, true)
                   : stored_values<double>(view, array, false);
    out += " attrs{" +
           stored_attrs(view.array_attributes(array),
                        [&](const std::string& k) { return view.get_array_attribute(array, k); }) +
           "}";
    if (stats) {
      const std::optional<tavrin::ArrayStats> s = view.array_stats(array);
      // Statistics show as "min..max nulls/rows", or "none" when the view has none for the array.
      out += " stats " + (s ? show(s->min) + ".." + show(s->max) + " " +
                                  std::to_string(s->null_count) + "/" + std::to_string(s->row_count)
                            : std::string("none"));
    }
  }
  return out;
}

// Every live dataset, in name order, as "name: text" lines.
inline std::string render_store(const store::Zerlo& z, bool stats) {
  // Sorting makes the output independent of listing order; a store with no datasets renders as an
  // empty string.
  std::vector<std::string> names = z.list_datasets();
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += name + ": " + render_stored(z, name, stats) + "\n";
  return out;
}

}  // namespace zerlo::testing
