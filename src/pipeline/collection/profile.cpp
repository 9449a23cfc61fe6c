/*
 * Builds the text report for a CollectionProfile. A summary splits the wall-clock total into
 * pre-scan, import and remaining time, and a list names up to five files ranked by their own
 * pre-scan plus import time. Every percentage is taken against the possibly raised total, so the
 * three summary shares add up to it.
 */
#include "pipeline/collection/profile.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::pipeline::collection {

std::string format_collection_profile(const CollectionProfile& profile) {
  std::uint64_t collection_sum = 0, skipped = 0;
  for (const auto& f : profile.files) {
    collection_sum += f.collection_us;
    if (f.skipped) ++skipped;
  }
  // Imports run one after another, so their sum is wall-clock time like the other two parts;
  // "other" is what is left, never below zero, even for a total measured a little short.
  const std::uint64_t total_us = std::max(profile.total_us, profile.prescan_us + collection_sum);
  double total = static_cast<double>(total_us) / 1000.0;
  double prescan = static_cast<double>(profile.prescan_us) / 1000.0;
  double collection = static_cast<double>(collection_sum) / 1000.0;
  double other = static_cast<double>(total_us - profile.prescan_us - collection_sum) / 1000.0;
  auto pct = [&](double v) { return total > 0.0 ? v / total * 100.0 : 0.0; };

  std::string out = fmt::format("Collection profile ({} files, {:.0f}ms total):\n", profile.files.size(), total);
  out += fmt::format("  prescan:    {:.0f}ms ({:.1f}%)\n", prescan, pct(prescan));
  out += fmt::format("  collection: {:.0f}ms ({:.1f}%)\n", collection, pct(collection));
  out += fmt::format("  other:      {:.0f}ms ({:.1f}%)\n", other, pct(other));
  if (skipped > 0)
    out += fmt::format("  lazy: {} files skipped, eager: {} files imported\n", skipped, profile.files.size() - skipped);
  if (profile.files.empty()) return out;

  std::vector<const FileProfile*> rows;
  for (const auto& f : profile.files) rows.push_back(&f);
  auto sum = [](const FileProfile* f) { return f->prescan_us + f->collection_us; };
  // A stable sort keeps the input order among files with equal time, so ties list the same way on
  // every run.
  std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return sum(a) > sum(b); });
  // Rows are sorted in descending order, so a zero first row means no file has any measured time,
  // and the slowest-files section is left out.
  if (sum(rows.front()) == 0) return out;
  out += "\nSlowest files:\n";
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) {
    double ms = static_cast<double>(sum(rows[i])) / 1000.0;
    out += fmt::format("  {}    {:.0f}ms ({:.1f}%)\n", rows[i]->path, ms, pct(ms));
  }
  return out;
}

}  // namespace quorvel::pipeline::collection
