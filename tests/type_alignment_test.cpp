/*
 * Checks how check_type_alignment treats a stored and an incoming type for a named array or
 * attribute, with one shared table of cases driving all three tests. Under the Error policy a
 * refused pair throws a TypeMismatch error. Under Warn the refused pair comes back as a note and
 * nothing is logged. warn_type_mismatch then logs one WARN line per refused pair, naming the type
 * the merged schema holds.
 */
#include "zerlo/dataset/type_alignment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stderr_capture.hpp"
#include "zerlo/error.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;

struct AlignCase {
  const char* kind;
  const char* name;
  // The type already stored under the name, if any; with nullopt (the "fresh" row) any incoming
  // type passes.
  std::optional<DType> other;
  DType incoming;
  // Empty when the types merge; else "existing new" as the error and the event show them.
  std::string existing;
  std::string incoming_text;
};

const std::vector<AlignCase>& cases() {
  // Rows with empty texts merge: no stored type, Int32 and Int64 either way, String and
  // TimestampNs either way, equal types, and lists of numeric elements (Float64 vs Int8). Every
  // other row is refused, including fixed-size lists that differ only in size (4 vs 3).
  static const std::vector<AlignCase> table = {
      {"array", "fresh", std::nullopt, DType(K::Bool), "", ""},
      {"array", "temp", DType(K::Int32), DType(K::Int64), "", ""},
      {"array", "temp", DType(K::Int64), DType(K::Int32), "", ""},
      {"array", "when", DType(K::String), DType(K::TimestampNs), "", ""},
      {"array", "when", DType(K::TimestampNs), DType(K::String), "", ""},
      {"array", "same", DType(K::Float64), DType(K::Float64), "", ""},
      {"attribute", "lists", DType::list(DType(K::Float64)), DType::list(DType(K::Int8)), "", ""},
      {"array", "temp", DType(K::Int32), DType(K::String), "Int32", "String"},
      {"array", "flag", DType(K::Bool), DType(K::Int8), "Bool", "Int8"},
      {"array attribute", "blob", DType(K::Binary), DType(K::String), "Binary", "String"},
      {"array", "t", DType(K::Int8), DType(K::TimestampNs), "Int8", "TimestampNs"},
      {"attribute", "scale", DType(K::Float64), DType(K::String), "Float64", "String"},
      {"array", "vec", DType::fixed_size_list(DType(K::Int32), 4),
       DType::fixed_size_list(DType(K::Int32), 3), "FixedSizeList { child: Int32, size: 4 }",
       "FixedSizeList { child: Int32, size: 3 }"},
  };
  return table;
}

TEST(TypeAlignmentTest, ErrorPolicyRefusesTypesThatCannotMerge) {
  for (const AlignCase& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " " + c.incoming.debug());
    // Stays "<no error>" when the call returns, which is what the merging rows expect.
    std::string message = "<no error>";
    try {
      check_type_alignment(TypeMismatchPolicy::Error, c.kind, c.name, c.other, c.incoming);
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Error::Kind::TypeMismatch);
      // The error's text is the bare name; the full sentence comes only from message().
      EXPECT_EQ(e.text(), c.name);
      EXPECT_EQ(e.existing_type(), c.existing);
      EXPECT_EQ(e.new_type(), c.incoming_text);
      message = e.message();
    }
    if (c.existing.empty()) {
      EXPECT_EQ(message, "<no error>");
    } else {
      // For the "temp" row this reads "type mismatch for temp: existing type Int32 cannot merge
      // with String (widening ...)".
      EXPECT_EQ(message, "type mismatch for " + std::string(c.name) + ": existing type " +
                             c.existing + " cannot merge with " + c.incoming_text +
                             " (widening is only allowed within numeric types or between "
                             "string and timestamp)");
    }
  }
}

TEST(TypeAlignmentTest, WarnPolicyNotesEachMismatchAndLogsNothing) {
  const std::string out = testing::without_timestamps(testing::stderr_of(
      [] {
        for (const AlignCase& c : cases()) {
          const std::optional<TypeMismatchNote> note =
              check_type_alignment(TypeMismatchPolicy::Warn, c.kind, c.name, c.other, c.incoming);
          // A note must come for exactly the rows with an existing text; any disagreement aborts
          // the captured run instead of failing through gtest.
          if (note.has_value() == c.existing.empty()) std::abort();
          if (note && (note->kind != c.kind || note->name != c.name ||
                       note->existing.debug() != c.existing ||
                       note->incoming.debug() != c.incoming_text)) {
            std::abort();
          }
        }
      },
      "trace"));
  // Warn only returns notes: even with "trace" passed to stderr_of, nothing reaches stderr.
  EXPECT_EQ(out, "");
}

TEST(TypeAlignmentTest, TheWarningNamesTheMergedType) {
  const std::string out = testing::without_timestamps(testing::stderr_of(
      [] {
        for (const AlignCase& c : cases()) {
          if (c.existing.empty()) continue;
          // The merged schema holds either type, whichever its fold in row order kept.
          const std::optional<DType> merged =
              c.name == std::string("flag") ? std::optional<DType>(c.incoming) : c.other;
          warn_type_mismatch({c.kind, c.name, *c.other, c.incoming}, merged);
        }
        // A merged schema without the name renders as "no type" in the warning.
        warn_type_mismatch({"attribute", "gone", DType(K::Int8), DType(K::String)}, std::nullopt);
      },
      "trace"));
  std::string expected;
  for (const AlignCase& c : cases()) {
    if (c.existing.empty()) continue;
    // Mirrors the choice of merged type above: Int8 for "flag", and the stored type for every
    // other row.
    const std::string merged = c.name == std::string("flag") ? c.incoming_text : c.existing;
    // One WARN line per refused row in table order, with kind and name quoted and both types in
    // their debug text.
    expected += " WARN zerlo::dataset::view: type mismatch: stored under this dataset's own "
                "type; the merged schema holds " +
                merged + " kind=\"" + std::string(c.kind) + "\" name=\"" + c.name +
                "\" existing=" + c.existing + " new=" + c.incoming_text + "\n";
  }
  expected +=
      " WARN zerlo::dataset::view: type mismatch: stored under this dataset's own type; the "
      "merged schema holds no type kind=\"attribute\" name=\"gone\" existing=Int8 new=String\n";
  EXPECT_EQ(out, expected);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
