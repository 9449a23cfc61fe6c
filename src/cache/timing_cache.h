#pragma once
// The timing cache: what one run leaves for the next. Per test the last duration, how many runs
// ago it was timed, its last outcome and its flaky count; per test module the file's mtime and
// the tests collecting it produced. Lives in <root>/.quorvel_cache/timings.json and never
// reports anything: a cache that cannot be read starts empty, one that cannot be written is
// left as it was.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/exit.h"
#include "types/groups.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"

namespace quorvel::cache {

using types::NodeIdSet;
using types::TextHash;

/// One test's record.
struct CacheEntry {
  /// Duration of the test's last timed run.
  types::DurationMs duration_ms = 0.0;
  /// Finalised runs since the test was last timed (0: timed in the latest run).
  std::uint32_t age = 0;
  /// Kind of the last recorded outcome; absent until one is recorded.
  std::optional<types::OutcomeKind> last_outcome;
  /// Recorded flaky outcomes; never decreases, stops at the 32-bit maximum.
  std::uint32_t flaky_count = 0;
  /// The entry's text as read from the file, while the entry is as read: it is written back as
  /// it was, byte for byte. Empty once changed (or never read from a file).
  std::string_view raw{};
};

/// What tells one state of a module file from another: its modification time in whole seconds
/// since the epoch, its size in bytes and the hash of its bytes (content_hash).
struct FileStamp {
  std::uint64_t mtime_secs = 0;
  std::uint64_t size = 0;
  std::uint64_t content_hash = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// What a module's import read as it ran, as it was when the module's tests were stored. A file
/// whose code the import may run (a project module it imports, directly or through others, a
/// package `__init__.py` above it, a conftest that applies): its size and the hash of its bytes,
/// or nothing when there was no such file (one added later, an `__init__.py` say, changes what
/// the import does). Or a variable of the environment the import's code read (`os.environ`,
/// `os.getenv`): the digest of its value under the user's key (environ_key.h), or nothing when
/// it was unset. Its value, its length and any unkeyed hash of it are never stored: it may be a
/// secret.
struct SourceDependency {
  enum class Kind : std::uint8_t { File, Environment };
  /// The file's path, or the variable's name.
  std::string path;
  std::optional<std::uint64_t> size;
  std::uint64_t content_hash = 0;
  Kind kind = Kind::File;
  /// False for a variable whose record could not be made (the user's key cannot be had): equal to
  /// no record read from a file, so an entry is not served on it, and never stored.
  bool known = true;
  friend bool operator==(const SourceDependency&, const SourceDependency&) = default;
};

/// The dependency record of the file at `path` as it is now.
SourceDependency source_dependency(std::string path);

/// The name a walk over the whole environment (a copy of it) is recorded under, which no variable
/// can have: its value is the names of the variables set, sorted, NUL between them.
inline constexpr std::string_view kWholeEnvironment = "=";

/// The prefix of the variables a measured run sets in its own process, new in every run: no
/// import depends on them, and a walk over the environment leaves them out.
inline constexpr std::string_view kRunOwnPrefix = "QUORVEL_COV_";

/// The dependency record of the environment variable `name` with `value` (nullopt: unset).
SourceDependency environment_dependency(std::string name, const std::optional<std::string>& value);

/// Holds the environment as the run was launched, once, before any project code runs: a variable
/// a conftest or an earlier import sets is read by an import with the value the run's own code
/// gave it, and what decides whether an entry holds is the launch's value, which a later run can
/// compare before that code runs again (a change of that code is a change of a file). Until it is
/// held, the process's environment as it is stands in.
void hold_launch_environment();

/// The dependency record of the variable `name` (or of the whole environment, kWholeEnvironment)
/// as the run was launched.
SourceDependency launch_environment_dependency(std::string name);

/// The records of every variable set as the run was launched, and of the whole environment: what
/// an import that may have read any of them depends on.
std::vector<SourceDependency> launch_environment_dependencies();

/// The record of `dep`'s file or variable as it is now.
SourceDependency dependency_now(const SourceDependency& dep);

/// One test module's collected tests.
struct ModuleCacheEntry {
  /// The module file's mtime in whole seconds since the epoch when the tests were stored.
  std::uint64_t mtime_secs = 0;
  /// The file's size and content hash when the tests were stored. An entry read without them
  /// (written by an earlier version) is never served, only replaced.
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> content_hash;
  /// The build of quorvel that collected the tests (build_identity); empty when the entry does
  /// not say (an earlier version wrote it). Only entries of the running build are served:
  /// another build may collect the same file otherwise.
  std::string build;
  /// What the module's import may run besides the file itself, in the order stored: the entry
  /// is served only while every one of them is as recorded.
  std::vector<SourceDependency> deps;
  /// The tests in collection order. They are the very records collection hands out (the node id
  /// is the module path's), so a test served from the cache is held once.
  std::vector<types::TestItemPtr> items;
  /// The entry's text as read from the file, while its tests are not read yet: a run needs the
  /// tests of few modules, so the others are only checked when the file is read, and written
  /// back as they were. Empty once the tests are held in `items`.
  std::string_view raw{};
};

using TimingMap = std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>>;
using ModuleMap = std::unordered_map<std::string, ModuleCacheEntry, TextHash, std::equal_to<>>;

/// A member of the file's timings as the file holds it: its text from the line break before its
/// key to the end of its value, and its key (both views into the file's text).
struct TimingsMember {
  std::string_view text;
  std::string_view key;
};

/// Sum of cached durations and the number of items that had an entry.
struct SumAndCount {
  double sum_ms = 0.0;
  std::size_t count = 0;
};

/// A module entry's value as the file holds it: its text as read while its tests are unread,
/// else as the writer lays it out.
std::string module_entry_text(const ModuleCacheEntry& entry);
/// The tests of a module entry's text (`raw` of an entry kept unread), with node ids of this
/// module path; nothing when the text is not such an entry.
std::optional<std::vector<types::TestItemPtr>> read_module_items(std::string_view module_path, std::string_view raw);
/// As read_module_items, for text laid out exactly as our writer lays it out (read without the
/// general reader); nothing for any other text, which read_module_items leaves to that reader.
std::optional<std::vector<types::TestItemPtr>> read_laid_out_items(std::string_view module_path, std::string_view raw);

/// Whether the entry's last outcome was failed, error or timeout.
bool failed_last_time(const CacheEntry& entry) noexcept;

/// The file's location under a root directory.
std::filesystem::path cache_file_path(const std::filesystem::path& root);

/// What tells one file at a path from another: every save puts a new file in place, so a file
/// another run saved differs from the one read in at least its inode and change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the file at `path` (following symlinks); nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

/// A file's modification time in whole seconds since the epoch (following symlinks), or
/// nothing when the file cannot be examined. Times before the epoch read as 0.
std::optional<std::uint64_t> file_mtime_secs(const std::filesystem::path& path);

/// The current second of the clock that stamps file modification times.
std::uint64_t file_clock_now_secs();

/// Whether a module entry for a file with this modification time can be trusted when the file is
/// read in `read_secs`: only when the time is strictly older. An edit later in the same second
/// would keep the time unchanged, so such a ("racily clean") entry is never stored nor served.
constexpr bool settled_mtime(std::uint64_t mtime_secs, std::uint64_t read_secs) { return mtime_secs < read_secs; }

class TestCache {
 public:
  static constexpr std::uint32_t kVersion = 2;

  /// Empty maps, version 2, not dirty.
  static TestCache empty();
  /// Reads <root>/.quorvel_cache/timings.json; anything unreadable gives the empty cache. The
  /// file is checked whole, but module entries keep their tests as text until one is served,
  /// and entries a run leaves alone are written back as they were read.
  static TestCache load(const std::filesystem::path& root);
  /// As above; gives up (the empty cache) as soon as `stop` is requested.
  static TestCache load(const std::filesystem::path& root, std::stop_token stop);
  /// Reads the file's text; nothing when it is malformed or of another version.
  static std::optional<TestCache> parse(std::string_view text);
  /// As above; nothing as soon as `stop` is requested.
  static std::optional<TestCache> parse(std::string_view text, std::stop_token stop);
  /// As parse, the cache holding on to `text`: module entries keep their tests as text until
  /// one is served, and entries are written back as they were read until they change.
  static std::optional<TestCache> parse_kept(std::shared_ptr<const std::string> text, std::stop_token stop);
  /// As above, for text that `owner` keeps alive.
  static std::optional<TestCache> parse_kept(std::shared_ptr<const void> owner, std::string_view text,
                                             std::stop_token stop);

  /// When dirty, writes the file atomically (temporary file, then rename). A failure leaves the
  /// previous file whole and gives its reason; nothing when the file was written or unchanged.
  std::optional<std::string> save(const std::filesystem::path& root) const;
  /// merge_run, then the save of a run that may not be alone: under an exclusive lock of the
  /// cache directory, when another process saved the file since this cache read it, the file is
  /// read again and only what this run changed is carried onto it (the entries of tests it timed,
  /// aged or found gone, the modules it stored or found gone); every other entry stays as that
  /// file holds it. A run that changes nothing writes nothing. Gives the save's failure, as save.
  std::optional<std::string> merge_and_save(const std::filesystem::path& root,
                                            std::span<const types::TestTiming> timings,
                                            std::span<const types::TestItemPtr> selected, std::uint32_t cache_max_age);
  /// The file's text: sorted keys, two-space pretty layout, no final newline.
  std::string to_json() const;

  /// Stores this run's durations (age 0) and ages the entries of the run's tests (`selected`)
  /// that were not timed, dropping those older than `cache_max_age`. Entries of tests the run
  /// did not select keep their age.
  void merge_timings(std::span<const types::TestTiming> timings, std::span<const types::TestItemPtr> selected,
                     std::uint32_t cache_max_age);
  /// Records each timed test's outcome kind and counts flaky ones; tests without an entry are
  /// not added.
  void record_timing_outcomes(std::span<const types::TestTiming> timings);
  /// merge_timings and then record_timing_outcomes, each timed test looked up once.
  void merge_run(std::span<const types::TestTiming> timings, std::span<const types::TestItemPtr> selected,
                 std::uint32_t cache_max_age);
  /// Node ids whose last outcome was failed, error or timeout: worked out once and kept up to
  /// date, so every phase of a run reads the same set. The reference holds until the cache's
  /// next merge of a run.
  const NodeIdSet& last_failed_ids() const;
  /// Drops the timing entries of tests that no longer exist: those of a file that is gone, and
  /// those of a file among `collected_files` (collected in full this run) that is not among
  /// `items` (every test that collection gave). Entries of other files' tests stay as they are.
  void invalidate(const std::unordered_set<std::string>& collected_files, std::span<const types::TestItemPtr> items);
  /// Drops the module entries whose files can no longer be examined.
  void invalidate_modules();
  /// Sum of the cached durations of `items` and how many of them have an entry.
  SumAndCount sum_and_count(std::span<const types::TestItemPtr> items) const;
  /// multiplier x cached seconds, rounded up, at least 1, saturating; nothing when uncached.
  std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double multiplier) const;
  /// The module's stored tests, with node ids of this module path, when stored for exactly this
  /// modification time, size and content hash, and every file its import may run is as it was
  /// (each such file is read once per cache).
  std::optional<std::vector<types::TestItemPtr>> cached_module_items(std::string_view module_path,
                                                                     const FileStamp& stamp) const;
  /// Reads side by side the stored tests of those of `modules` whose entries match their size and
  /// content hash, for `cached_module_items` to serve; the time and everything else is still
  /// checked when they are asked for.
  void read_ahead(std::span<const std::pair<std::string, FileStamp>> modules) const;
  /// Replaces the module's entry with these tests and the files its import may run; a test whose
  /// node id is not of this module path is stored as a copy with such a node id. With a record
  /// that could not be made, the module's entry is dropped instead: the next run imports it.
  void update_module_cache(std::string_view module_path, const FileStamp& stamp,
                           std::span<const types::TestItemPtr> items, std::vector<SourceDependency> deps = {});
  /// Orders groups longest first: cached totals (largest first) before uncached groups
  /// (most items first); stable.
  void sort_groups(std::vector<types::ModuleGroup>& groups) const;

  const TimingMap& timings() const noexcept { return timings_; }
  const ModuleMap& modules() const noexcept { return modules_; }
  std::uint32_t version() const noexcept { return version_; }
  /// Whether a change has to reach the file.
  bool dirty() const noexcept { return dirty_; }

 private:
  struct Pieces;
  /// The file's text in consecutive pieces, made side by side.
  Pieces json_pieces() const;
  static std::optional<TestCache> parse_text(std::string_view text, std::stop_token stop, bool keep_raw);
  /// parse_text's read of a large file in parts side by side: true when the parts decided (`out`
  /// then holds the cache, or nothing for a file refused or a stop), false when the file is to be
  /// read whole (a small one, or one whose parts did not all read).
  static bool parse_parts(std::string_view text, const std::stop_token& stop, bool keep_raw,
                          std::optional<TestCache>& out);
  /// Keeps the last failures worked out so far in step with an entry whose outcome was set
  /// (`entry`) or that is being removed (null), so that they need no walk over every entry.
  void outcome_changed(std::string_view id, const CacheEntry* entry);
  /// Adds to the last failures those of `ids` whose entry (the last read of its id) failed, so
  /// that reading a file leaves them known without a walk over every entry.
  void note_failures(std::span<const std::string> ids);
  /// merge_timings, giving the entry of each of `timings`.
  std::vector<CacheEntry*> merge_found(std::span<const types::TestTiming> timings,
                                       std::span<const types::TestItemPtr> selected, std::uint32_t cache_max_age);
  /// record_timing_outcomes with the entry of each of `timings` (null: none) found.
  void record_found(std::span<const types::TestTiming> timings, const std::vector<CacheEntry*>& found);
  /// The timings entries in the order they are written: runs of entries as read, each one
  /// stretch of the text read, and the other entries one by one.
  struct TimingSpan {
    std::string_view stretch{};
    const TimingMap::value_type* entry = nullptr;
  };
  std::vector<TimingSpan> timing_spans() const;
  /// Makes on `onto` (the file as another run left it) the changes this run made before its
  /// merge: timing and module entries found gone, module entries stored.
  void carry_changes(TestCache& onto) const;

  /// Keeps alive the file's text that `raw` views of entries point into.
  std::shared_ptr<const void> text_;
  /// The timings members of the file read, in its order, when that is the writer's order and
  /// layout (else empty): entries a run leaves alone are then written back as stretches of the
  /// text read, without sorting or laying out the entries again.
  std::vector<TimingsMember> file_timings_;
  TimingMap timings_;
  ModuleMap modules_;
  std::uint32_t version_ = kVersion;
  bool dirty_ = false;
  /// The file this cache was read from, as it was then; nothing when there was none.
  std::optional<FileIdentity> read_from_;
  /// What this run changed besides its merge, for a save onto a file another run has saved since:
  /// the timing and module entries removed as gone, and the modules whose entries were stored.
  std::vector<std::string> gone_timings_;
  std::vector<std::string> gone_modules_;
  std::vector<std::string> stored_modules_;
  /// last_failed_ids, once worked out (a cache is used by one thread at a time).
  mutable std::optional<NodeIdSet> last_failed_;
  /// Stored tests read ahead, with the entry text they were read from; each is served once.
  struct ReadAhead {
    const char* raw = nullptr;
    std::vector<types::TestItemPtr> items;
  };
  mutable std::unordered_map<std::string, ReadAhead, TextHash, std::equal_to<>> read_ahead_;
  /// The files module entries depend on, as this run found them: each is read once however many
  /// entries name it.
  mutable std::unordered_map<std::string, SourceDependency, TextHash, std::equal_to<>> sources_now_;
};

/// The cache of a run, read on a thread of its own: the file walk, the pre-scan and the session's
/// start go on meanwhile, and the first `get` waits for the reading to end. Dropped unread, it
/// stops the reading early.
class PendingCache {
 public:
  /// The empty cache, with nothing to wait for.
  PendingCache();
  /// Starts reading <root>/.quorvel_cache/timings.json.
  static PendingCache load(const std::filesystem::path& root);
  PendingCache(PendingCache&&) noexcept;
  PendingCache& operator=(PendingCache&&) noexcept;
  ~PendingCache();

  TestCache& get();

 private:
  struct Loading;
  std::unique_ptr<Loading> loading_;
  TestCache cache_;
};

/// `cache.merge_and_save` with a run's timings (`selected` being the run's tests) under `root`, on
/// a thread of its own: the run's last words are printed meanwhile. What the save held is freed
/// on that thread after the file is written.
void merge_and_save_in_background(TestCache cache, std::vector<types::TestTiming> timings,
                                  std::vector<types::TestItemPtr> selected, std::uint32_t cache_max_age,
                                  std::filesystem::path root);
/// Waits until every save started by `merge_and_save_in_background` has written its file (or
/// given up), and drops the room `prepare_save` made if no save took it; freeing what the saves
/// held may go on. While it waits, `interrupted` is asked now and then (if given): once it says
/// so, a save that waits for another run's lock goes ahead at once, as after its patience.
/// Gives a warning line (without its newline) for each save that failed.
std::vector<std::string> wait_for_background_saves(const std::function<bool()>& interrupted = {});
/// Makes room, while the tests run, for the save of the cache under `root` at the run's end
/// (`prepare_atomic_write`), as large as the file there now. A small file needs none.
void prepare_save(const std::filesystem::path& root);

}  // namespace quorvel::cache
