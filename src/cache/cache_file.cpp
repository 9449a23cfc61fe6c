// Writing timings.json, and the load and save around the file (the readers start in cache_reader.cpp).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "cache/atomic_write.h"
#include "cache/buckets.h"
#include "cache/dir_lock.h"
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

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Set when the run that waits for its save was interrupted: a writer waiting for the cache
// directory's lock then goes ahead at once. Cleared once the saves are written.
std::atomic<bool> g_stop_waiting{false};

}  // namespace

CacheDirLock::CacheDirLock(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_) return;
  constexpr auto kPatience = std::chrono::seconds(10);
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline || g_stop_waiting.load()) break;
    std::this_thread::sleep_for(kPoll);
  }
  fd_.reset();
}

namespace {

// The file's bytes, mapped read-only where the system allows it: a large cache is then neither
// copied nor put into freshly zeroed memory, a run reads only the pages it touches, and entries
// written back as they were go from the page cache straight into the new file. Our own saves
// replace the file by renaming a new one over it, so the mapped bytes never change under a run.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }

  static std::shared_ptr<const FileText> open(const std::filesystem::path& path) {
    // Not blocking: a pipe put where the file belongs must not hold the run at its start.
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto text = std::make_shared<FileText>();
    text->identity_ = identity_of(st);
    if (st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      // The whole file is read anyway: its pages come in one call instead of a fault each.
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
      if (map != MAP_FAILED) {
        text->map_ = map;
        text->size_ = size;
        return text;
      }
    }
    // A file system that cannot map it (or an empty file): read it whole.
    if (!read_rest(fd.get(), static_cast<std::size_t>(st.st_size), text->copy_)) return nullptr;
    return text;
  }

  std::string_view view() const noexcept {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  }
  const FileIdentity& identity() const noexcept { return identity_; }

 private:
  // Reads to the end of the file, with as few calls as the kernel allows.
  static bool read_rest(int fd, std::size_t size, std::string& text) {
    // One byte more than its size, so that a file that grew since is still read to its end.
    text.resize(size + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == text.size()) text.resize(text.size() * 2);
      auto n = process::read_some(fd, text.data() + used, text.size() - used);
      if (!n) return false;
      if (*n == 0) break;
      used += *n;
    }
    text.resize(used);
    return true;
  }

  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;
  FileIdentity identity_;
};

// A module entry's value up to its first stored test, and after its last.
std::string module_head(const ModuleCacheEntry& entry) {
  std::string head = fmt::format("{{\n      \"mtime_secs\": {},", entry.mtime_secs);
  // An entry read without them is stale; written without them, it stays so.
  if (entry.size && entry.content_hash)
    head += fmt::format("\n      \"size\": {},\n      \"content_hash\": {},", *entry.size, *entry.content_hash);
  // The identity is ours: a version and a hex digest, nothing that needs an escape.
  if (!entry.build.empty()) head += fmt::format("\n      \"build\": \"{}\",", entry.build);
  // Every element on its own line, as everywhere in the file; a record's brackets stand as deep as
  // a test's opening brace, which the layout reader finds tests by, and are never a brace.
  for (const auto kind : {SourceDependency::Kind::File, SourceDependency::Kind::Environment}) {
    bool first = true;
    for (const SourceDependency& dep : entry.deps) {
      if (dep.kind != kind) continue;
      if (first) head += kind == SourceDependency::Kind::File ? "\n      \"deps\": [" : "\n      \"environ\": [";
      head += first ? "\n        [\n          " : ",\n        [\n          ";
      first = false;
      json::append_json_string(head, dep.path);
      // A variable: its value's digest alone, when it was set.
      if (dep.size && kind == SourceDependency::Kind::File)
        head += fmt::format(",\n          {},\n          {}", *dep.size, dep.content_hash);
      else if (dep.size) head += fmt::format(",\n          {}", dep.content_hash);
      head += "\n        ]";
    }
    if (!first) head += "\n      ],";
  }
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
    bool comma = false;                                      // Timings: a comma before the first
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

std::vector<TestCache::TimingSpan> TestCache::timing_spans() const {
  std::vector<TimingSpan> out;
  if (file_timings_.empty()) {
    for (const auto* kv : sorted_entries(timings_)) out.push_back(TimingSpan{{}, kv});
    return out;
  }
  // The file's members are in the writer's order. Each is looked up: the entries it finds come in
  // that order without sorting (a run changes nearly every entry it times), and only entries new
  // to the file need sorting, to be put among them.
  const std::vector<TimingsMember>& members = file_timings_;
  std::vector<const TimingMap::value_type*> at_member(members.size(), nullptr);
  // Each member is marked by one lookup, so that the shares never write the same byte.
  std::vector<char> as_read(members.size(), 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, members.size(), 1024), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      auto it = timings_.find(members[i].key);
      if (it == timings_.end()) continue;
      at_member[i] = &*it;
      const std::string_view raw = it->second.raw;
      const TimingsMember& m = members[i];
      as_read[i] = !raw.empty() && raw.data() + raw.size() == m.text.data() + m.text.size();
    }
  });
  const auto in_file = static_cast<std::size_t>(
      std::count_if(at_member.begin(), at_member.end(), [](auto* kv) { return kv != nullptr; }));
  std::vector<const TimingMap::value_type*> added;
  if (in_file < timings_.size()) {
    std::vector<std::vector<const TimingMap::value_type*>> added_in(share_count(timings_));
    walk_in_shares(timings_, added_in.size(), [&](std::size_t share, const TimingMap::value_type& kv) {
      auto m = std::lower_bound(members.begin(), members.end(), std::string_view(kv.first),
                                [](const TimingsMember& member, std::string_view key) { return member.key < key; });
      if (m == members.end() || m->key != kv.first) added_in[share].push_back(&kv);
    });
    for (const auto& some : added_in) added.insert(added.end(), some.begin(), some.end());
    tbb::parallel_sort(added.begin(), added.end(), [](auto a, auto b) { return a->first < b->first; });
  }
  out.reserve(timings_.size() + 1);
  std::size_t a = 0;
  for (std::size_t i = 0; i < members.size();) {
    if (!at_member[i]) {
      ++i;
      continue;
    }
    for (; a < added.size() && added[a]->first < members[i].key; ++a) out.push_back(TimingSpan{{}, added[a]});
    if (!as_read[i]) {
      out.push_back(TimingSpan{{}, at_member[i]});
      ++i;
      continue;
    }
    // A run of members as read that stand one comma apart, with no other entry among them.
    std::size_t j = i;
    while (j + 1 < members.size() && as_read[j + 1] &&
           members[j].text.data() + members[j].text.size() + 1 == members[j + 1].text.data() &&
           members[j].text.data()[members[j].text.size()] == ',' &&
           (a == added.size() || !(added[a]->first < members[j + 1].key)))
      ++j;
    const char* begin = members[i].text.data();
    const char* end = members[j].text.data() + members[j].text.size();
    out.push_back(TimingSpan{std::string_view(begin, static_cast<std::size_t>(end - begin)), nullptr});
    i = j + 1;
  }
  for (; a < added.size(); ++a) out.push_back(TimingSpan{{}, added[a]});
  return out;
}

TestCache::Pieces TestCache::json_pieces() const {
  using Piece = Pieces::Piece;
  const std::vector<TimingSpan> timings = timing_spans();
  const auto modules = sorted_entries(modules_);
  Pieces out;
  std::vector<Piece>& pieces = out.pieces;
  auto text = [&](std::string t) { pieces.push_back(Piece{Piece::Kind::Text, std::move(t)}); };
  text(fmt::format("{{\n  \"version\": {},\n  \"timings\": {{", version_));
  for (std::size_t i = 0; i < timings.size();) {
    if (!timings[i].entry) {
      if (i > 0) text(",");
      pieces.push_back(Piece{Piece::Kind::Raw, {}, timings[i].stretch});
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < timings.size() && timings[end].entry && end - i < kEntriesPerPiece) ++end;
    pieces.push_back(Piece{Piece::Kind::Timings, {}, {}, i, end, nullptr, i > 0});
    i = end;
  }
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
          if (i > piece.begin || piece.comma) piece.text.push_back(',');
          write_entry(piece.text, timings[i].entry->first, timings[i].entry->second);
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
    auto text = FileText::open(cache_file_path(root));
    if (!text) return empty();
    const std::string_view view = text->view();
    const FileIdentity read_from = text->identity();
    auto cache = parse_kept(std::move(text), view, stop);
    TestCache out = cache ? std::move(*cache) : empty();
    out.read_from_ = read_from;
    return out;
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

std::optional<std::string> TestCache::save(const std::filesystem::path& root) const {
  if (!dirty_) return std::nullopt;
  // A cache that cannot be written leaves the previous file in place; the run says so, since
  // the next run's --lf would otherwise rerun older failures and miss this run's.
  try {
    std::error_code ec;
    const std::filesystem::path file = cache_file_path(root);
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    // The pieces go to the file as they are: joining them would hold the text twice.
    const Pieces pieces = json_pieces();
    if (write_file_atomically(file, pieces.views())) return std::nullopt;
    const int cause = errno;
    return cause != 0 ? std::system_category().message(cause) : std::string("the file could not be written");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

void TestCache::carry_changes(TestCache& onto) const {
  for (const std::string& id : gone_timings_) {
    auto it = onto.timings_.find(id);
    if (it == onto.timings_.end()) continue;
    onto.outcome_changed(id, nullptr);
    onto.timings_.erase(it);
    onto.dirty_ = true;
  }
  for (const std::string& path : gone_modules_)
    if (onto.modules_.erase(path) > 0) onto.dirty_ = true;
  for (const std::string& path : stored_modules_) {
    auto it = modules_.find(path);
    // A stored entry holds its tests, never a view into this cache's text.
    if (it == modules_.end() || !it->second.raw.empty()) continue;
    onto.modules_.insert_or_assign(path, it->second);
    onto.dirty_ = true;
  }
}

std::optional<std::string> TestCache::merge_and_save(const std::filesystem::path& root,
                                                     std::span<const types::TestTiming> timings,
                                                     std::span<const types::TestItemPtr> selected,
                                                     std::uint32_t cache_max_age) {
  // Merged first on the file as this run read it: most saves find that file still in place, and
  // one that changes nothing need not lock or read anything.
  merge_run(timings, selected, cache_max_age);
  if (!dirty_) return std::nullopt;
  const std::filesystem::path file = cache_file_path(root);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec.message();
  CacheDirLock lock(file.parent_path());
  // Freed after the write, not while the lock is held.
  std::optional<TestCache> replaced;
  if (file_identity(file) != read_from_) {
    // Another run saved since this one read the file: what it saved stays, except where this run
    // changed an entry. The merge is made again on that file, as it would have been made there.
    TestCache now = load(root);
    carry_changes(now);
    now.merge_run(timings, selected, cache_max_age);
    replaced.emplace(std::exchange(*this, std::move(now)));
  }
  return save(root);
}

namespace {

// Saves started in the background. A run waits for its save until the file is written; what the
// save held (a large suite's tests, entries and the old file's mapping) is freed after that on the
// save's own thread, while the run ends.
struct Saves {
  struct Started {
    std::thread thread;
    std::future<void> written;
  };
  std::mutex mutex;
  std::vector<Started> started;
  // Saves whose file is written, still freeing what they held; joined by the next save, or here.
  std::vector<std::thread> finishing;
  // The warnings of saves that failed, until the run that waits for them takes them. A lock of
  // their own: a save made without a thread of its own records here while `mutex` is held.
  std::mutex failures_mutex;
  std::vector<std::string> failures;

  Saves() = default;
  Saves(const Saves&) = delete;
  Saves& operator=(const Saves&) = delete;
  ~Saves() {
    for (Started& s : started) s.thread.join();
    join_finishing();
  }
  void join_finishing() {
    for (std::thread& t : finishing) t.join();
    finishing.clear();
  }
};

Saves& saves() {
  static Saves instance;
  return instance;
}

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
      std::optional<std::string> failure;
      try {
        failure = cache.merge_and_save(root, timings, selected, cache_max_age);
      } catch (const std::exception& e) {
        // As a save in the foreground: the previous file stays.
        failure = e.what();
      }
      if (!failure) return;
      Saves& all = saves();
      try {
        std::string line =
            fmt::format("warning: could not save the timing cache ({}): {}", cache_file_path(root).string(), *failure);
        std::lock_guard lock(all.failures_mutex);
        all.failures.push_back(std::move(line));
      } catch (const std::exception&) {
        // No memory left for the warning: the previous file stays all the same.
      }
    }
  };
  auto job = std::make_shared<Job>(
      Job{std::move(cache), std::move(timings), std::move(selected), cache_max_age, std::move(root)});
  Saves& all = saves();
  std::lock_guard lock(all.mutex);
  // Those finished freeing long ago.
  all.join_finishing();
  std::promise<void> written;
  std::future<void> done = written.get_future();
  // Room for it first: a started thread must not be lost.
  all.started.reserve(all.started.size() + 1);
  try {
    // Only the thread holds the job from here on, so that it frees what the job held.
    std::thread thread([job, written = std::move(written)]() mutable {
      (*job)();
      written.set_value();
      job.reset();
    });
    job.reset();
    all.started.push_back(Saves::Started{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to be had: the save is made here.
    (*job)();
  }
}

std::vector<std::string> wait_for_background_saves(const std::function<bool()>& interrupted) {
  Saves& all = saves();
  std::vector<Saves::Started> started;
  {
    std::lock_guard lock(all.mutex);
    started.swap(all.started);
  }
  // A save is mostly written long before the first look; one that waits for a stuck holder of
  // the lock would keep a Ctrl+C from ending the process for the whole patience.
  constexpr auto kLook = std::chrono::milliseconds(20);
  for (Saves::Started& s : started)
    while (s.written.wait_for(kLook) != std::future_status::ready)
      if (interrupted && !g_stop_waiting.load() && interrupted()) g_stop_waiting.store(true);
  g_stop_waiting.store(false);
  {
    std::lock_guard lock(all.mutex);
    for (Saves::Started& s : started) all.finishing.push_back(std::move(s.thread));
  }
  drop_prepared_writes();
  std::lock_guard lock(all.failures_mutex);
  return std::exchange(all.failures, {});
}

void prepare_save(const std::filesystem::path& root) {
  // Below this the write is quick whatever the machine does.
  constexpr std::uintmax_t kWorthPreparing = std::uintmax_t{1} << 20;
  const std::filesystem::path file = cache_file_path(root);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size < kWorthPreparing) return;
  prepare_atomic_write(file, static_cast<std::size_t>(size));
}

}  // namespace quorvel::cache
