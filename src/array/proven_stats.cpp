#include "zerlo/array/proven_stats.hpp"

#include <utility>
#include <vector>

#include "tavrin/error.hpp"
#include "zerlo/error.hpp"

namespace zerlo::array {
namespace {

// Proves the statistics of `names` (every unproven name when null) and gives `answer` of the
// file under the lock that saw them proven.
template <typename Answer>
auto with_proven(LockedFile& file, const std::vector<std::string>* names, Answer&& answer) try {
  const auto wanted = [&](const tavrin::ArrayFile& f) {
    std::vector<std::string> out;
    if (names == nullptr) {
      for (std::string& name : f.unproven_stats()) {
        if (f.stats_unproven(name)) out.push_back(std::move(name));
      }
    } else {
      for (const std::string& name : *names) {
        if (f.stats_unproven(name)) out.push_back(name);
      }
    }
    return out;
  };
  tavrin::ArrayFile::ProvenStats proven;
  {
    auto guard = file.read();
    const std::vector<std::string> unproven = wanted(*guard);
    if (unproven.empty()) return answer(*guard);
    proven = guard->compute_unproven_stats(unproven, false);
  }
  auto guard = file.write();
  if (!guard->take_proven_stats(std::move(proven), false)) {
    // A pass changed the layers meanwhile: computed again over them, under this lock.
    guard->take_proven_stats(guard->compute_unproven_stats(wanted(*guard), false), false);
  }
  return answer(*guard);
} catch (const tavrin::error::Error& e) {
  throw error::Error::array_format(e);
}

}  // namespace

std::optional<tavrin::ArrayStats> proven_array_stats(LockedFile& file, std::string_view name) {
  const std::vector<std::string> names{std::string(name)};
  return with_proven(file, &names,
                     [&](const tavrin::ArrayFile& f) -> std::optional<tavrin::ArrayStats> {
                       const tavrin::ArrayStats* stats = f.array_stats(name);
                       if (stats == nullptr) return std::nullopt;
                       return *stats;
                     });
}

std::optional<tavrin::StatsFile> proven_stats(LockedFile& file) {
  return with_proven(file, nullptr, [](const tavrin::ArrayFile& f) { return f.stats(); });
}

}  // namespace zerlo::array
