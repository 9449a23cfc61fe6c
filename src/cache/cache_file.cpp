// Writing timings.json, and the load and save around the file (the reader is cache_reader.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "cache/atomic_write.h"
#include "cache/timing_cache.h"
#include "json/writer.h"
#include "process/fd.h"
#include "worker_result/item_json.h"

namespace quorvel::cache {

using json::JsonWriter;

namespace {

// JSON has no number for these; the nearest finite value keeps the file readable and keeps
// an endless test at the front of the longest-first order.
double finite_duration(double ms) {
  if (std::isnan(ms)) return 0.0;
  if (std::isinf(ms)) return ms > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return ms;
}

template <typename Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
  std::vector<typename Map::const_pointer> out;
  out.reserve(map.size());
  for (const auto& kv : map) out.push_back(&kv);
  tbb::parallel_sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
  return out;
}

// The text is made in pieces side by side, in the file's order. A piece is a run of timing
// entries, a module's opening or closing lines, or a run of one module's stored tests; each is
// written at the depth it stands at in the file, so that one after the other they read as one
// pretty text.
constexpr std::size_t kEntriesPerPiece = 1024;
constexpr std::size_t kItemsPerPiece = 256;

void write_entry(std::string& out, std::string_view id, const CacheEntry& e) {
  out += "\n    ";
  json::append_json_string(out, id);
  out += ": ";
  if (!e.raw.empty()) {
    out += e.raw;
    return;
  }
  JsonWriter w(out, JsonWriter::Style::Pretty, 2);
  w.begin_object();
  w.key("duration_ms");
  worker_result::write_duration(w, finite_duration(e.duration_ms));
  w.key("age");
  w.uint(e.age);
  w.key("last_outcome");
  if (e.last_outcome) worker_result::write_outcome_kind(w, *e.last_outcome);
  else w.null();
  w.key("flaky_count");
  w.uint(e.flaky_count);
  w.end_object();
}

// The file's bytes in one buffer of its size, read with as few calls as the kernel allows.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Not blocking: a pipe put where the file belongs must not hold the run at its start.
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  // One byte more than its size, so that a file that grew since is still read to its end.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    auto n = process::read_some(fd.get(), text.data() + used, text.size() - used);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    used += *n;
  }
  text.resize(used);
  return text;
}

// A module entry's value up to its first stored test, and after its last.
std::string module_head(const ModuleCacheEntry& entry) {
  std::string head = fmt::format("{{\n      \"mtime_secs\": {},", entry.mtime_secs);
  // An entry read without them is stale; written without them, it stays so.
  if (entry.size && entry.content_hash)
    head += fmt::format("\n      \"size\": {},\n      \"content_hash\": {},", *entry.size, *entry.content_hash);
  head += fmt::format("\n      \"items\": {}", entry.items.empty() ? "[]" : "[");
  return head;
}

std::string_view module_tail(const ModuleCacheEntry& entry) {
  return entry.items.empty() ? "\n    }" : "\n      ]\n    }";
}

void write_item(std::string& out, const types::TestItem& item, bool first) {
  out += first ? "\n        " : ",\n        ";
  JsonWriter w(out, JsonWriter::Style::Pretty, 4);
  worker_result::write_stored_item(w, item);
}

}  // namespace

std::string module_entry_text(const ModuleCacheEntry& entry) {
  if (!entry.raw.empty()) return std::string(entry.raw);
  std::string out = module_head(entry);
  for (std::size_t i = 0; i < entry.items.size(); ++i) write_item(out, *entry.items[i], i == 0);
  out += module_tail(entry);
  return out;
}

struct TestCache::Pieces {
  struct Piece {
    enum class Kind : std::uint8_t { Text, Raw, Timings, Items } kind = Kind::Text;
    std::string text;                                        // Text: written as it is
    std::string_view raw{};                                  // Raw: written as it is, held elsewhere
    std::size_t begin = 0, end = 0;                          // Timings, Items: the range
    const std::vector<types::TestItemPtr>* items = nullptr;  // Items
  };
  std::vector<Piece> pieces;

  /// The text in order; valid as long as the pieces and the cache they came from.
  std::vector<std::string_view> views() const {
    std::vector<std::string_view> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces) out.push_back(p.kind == Piece::Kind::Raw ? p.raw : std::string_view(p.text));
    return out;
  }
};

std::string TestCache::to_json() const {
  const Pieces pieces = json_pieces();
  const std::vector<std::string_view> views = pieces.views();
  std::size_t size = 0;
  for (std::string_view piece : views) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : views) out += piece;
  return out;
}

TestCache::Pieces TestCache::json_pieces() const {
  using Piece = Pieces::Piece;
  const auto timings = sorted_entries(timings_);
  const auto modules = sorted_entries(modules_);
  Pieces out;
  std::vector<Piece>& pieces = out.pieces;
  auto text = [&](std::string t) { pieces.push_back(Piece{Piece::Kind::Text, std::move(t)}); };
  text(fmt::format("{{\n  \"version\": {},\n  \"timings\": {{", version_));
  for (std::size_t i = 0; i < timings.size(); i += kEntriesPerPiece)
    pieces.push_back(Piece{Piece::Kind::Timings, {}, {}, i, std::min(i + kEntriesPerPiece, timings.size())});
  text(timings.empty() ? "},\n  \"modules\": {" : "\n  },\n  \"modules\": {");
  for (std::size_t m = 0; m < modules.size(); ++m) {
    std::string head = m == 0 ? "\n    " : ",\n    ";
    json::append_json_string(head, modules[m]->first);
    head += ": ";
    const ModuleCacheEntry& entry = modules[m]->second;
    if (!entry.raw.empty()) {
      // Its tests were never read: the entry goes back as it came.
      text(std::move(head));
      pieces.push_back(Piece{Piece::Kind::Raw, {}, entry.raw});
      continue;
    }
    const auto& items = entry.items;
    head += module_head(entry);
    text(std::move(head));
    for (std::size_t i = 0; i < items.size(); i += kItemsPerPiece)
      pieces.push_back(Piece{Piece::Kind::Items, {}, {}, i, std::min(i + kItemsPerPiece, items.size()), &items});
    text(std::string(module_tail(entry)));
  }
  text(modules.empty() ? "}\n}" : "\n  }\n}");

  tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t p) {
    Piece& piece = pieces[p];
    switch (piece.kind) {
      case Piece::Kind::Text:
      case Piece::Kind::Raw: break;
      case Piece::Kind::Timings:
        piece.text.reserve((piece.end - piece.begin) * 160);
        for (std::size_t i = piece.begin; i < piece.end; ++i) {
          if (i > 0) piece.text.push_back(',');
          write_entry(piece.text, timings[i]->first, timings[i]->second);
        }
        break;
      case Piece::Kind::Items:
        piece.text.reserve((piece.end - piece.begin) * 384);
        for (std::size_t i = piece.begin; i < piece.end; ++i) write_item(piece.text, *(*piece.items)[i], i == 0);
        break;
    }
  });
  return out;
}

TestCache TestCache::load(const std::filesystem::path& root) { return load(root, std::stop_token{}); }

TestCache TestCache::load(const std::filesystem::path& root, std::stop_token stop) {
  try {
    auto text = read_whole_file(cache_file_path(root));
    if (!text) return empty();
    auto cache = parse_kept(std::make_shared<const std::string>(std::move(*text)), stop);
    return cache ? std::move(*cache) : empty();
  } catch (const std::exception&) {
    // Loading never fails: whatever went wrong, the run starts without a cache.
    return empty();
  }
}

struct PendingCache::Loading {
  TestCache result;
  // Last, so that it is joined before the result goes.
  std::jthread thread;
};

PendingCache::PendingCache() = default;
PendingCache::PendingCache(PendingCache&&) noexcept = default;
PendingCache& PendingCache::operator=(PendingCache&&) noexcept = default;
PendingCache::~PendingCache() = default;

PendingCache PendingCache::load(const std::filesystem::path& root) {
  PendingCache pending;
  auto loading = std::make_unique<Loading>();
  try {
    loading->thread =
        std::jthread([&result = loading->result, root](std::stop_token stop) { result = TestCache::load(root, stop); });
  } catch (const std::system_error&) {
    // No thread to be had: read it here.
    pending.cache_ = TestCache::load(root);
    return pending;
  }
  pending.loading_ = std::move(loading);
  return pending;
}

TestCache& PendingCache::get() {
  if (loading_) {
    loading_->thread.join();
    cache_ = std::move(loading_->result);
    loading_.reset();
  }
  return cache_;
}

void TestCache::save(const std::filesystem::path& root) const {
  if (!dirty_) return;
  try {
    std::error_code ec;
    const std::filesystem::path file = cache_file_path(root);
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return;
    // The pieces go to the file as they are: joining them would hold the text twice.
    const Pieces pieces = json_pieces();
    write_file_atomically(file, pieces.views());
  } catch (const std::exception&) {
    // A cache that cannot be written leaves the previous file in place, silently.
  }
}

namespace {

std::mutex saves_mutex;
std::vector<std::thread> saves;

}  // namespace

void merge_and_save_in_background(TestCache cache, std::vector<types::TestTiming> timings,
                                  std::vector<types::TestItemPtr> selected, std::uint32_t cache_max_age,
                                  std::filesystem::path root) {
  struct Job {
    TestCache cache;
    std::vector<types::TestTiming> timings;
    std::vector<types::TestItemPtr> selected;
    std::uint32_t cache_max_age;
    std::filesystem::path root;
    void operator()() {
      try {
        cache.merge_timings(timings, selected, cache_max_age);
        cache.record_timing_outcomes(timings);
        cache.save(root);
      } catch (const std::exception&) {
        // As a save in the foreground: the previous file stays.
      }
    }
  };
  auto job = std::make_shared<Job>(
      Job{std::move(cache), std::move(timings), std::move(selected), cache_max_age, std::move(root)});
  std::lock_guard lock(saves_mutex);
  try {
    saves.emplace_back([job] { (*job)(); });
  } catch (const std::system_error&) {
    // No thread to be had: the save is made here.
    (*job)();
  }
}

void wait_for_background_saves() {
  std::vector<std::thread> started;
  {
    std::lock_guard lock(saves_mutex);
    started.swap(saves);
  }
  for (std::thread& t : started) t.join();
}

}  // namespace quorvel::cache
