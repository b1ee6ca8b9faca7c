#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/stats.hpp"
#include "zerlo/array/zerlo_array.hpp"

namespace zerlo::array {

// The statistics of the entry `name` of `file` as an answer gives them: those in memory, after
// computing them from the committed layers when the opening left them unproven
// (tavrin::ArrayFile::stats_unproven()). The computation runs under the file's read lock, so
// that reads of values go on meanwhile, and its result is taken under the write lock when the
// file's layers are still those it was computed over; otherwise it is made again under the
// write lock. None where the file holds no statistics of the name. Error::ArrayFormat carrying
// the array-file error on failure. Takes the file's locks: no store mutex may be held.
std::optional<tavrin::ArrayStats> proven_array_stats(LockedFile& file, std::string_view name);

// Makes every unproven statistics of `file` proven, as proven_array_stats() does, and gives
// the statistics in memory then (tavrin::ArrayFile::stats()).
std::optional<tavrin::StatsFile> proven_stats(LockedFile& file);

}  // namespace zerlo::array
