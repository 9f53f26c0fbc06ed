// OpenFileTableStatusPage: the open-file table of a client process, and its status page "/oft".
//
// The table keeps a tree of statistics nodes (client/oft/hierarchical_counter.h): one per volume,
// per user of a volume, per process of a user, per directory and per open file
// (client/oft/open_file_info.h), in five concurrent maps. The file layer feeds it through
// GetInstance(): the volume registers every file it opens and the file's record deregisters itself
// at close; unlink, attribute reads and directory listings are counted on the caller's process.
// Each event is attributed to the volume, user and process of the calling thread's
// OperationContext.
//
// Every 15 s an analysis (Analyze) rolls the counts up the tree, computes per-second rates,
// drops records that have been idle and unused for more than 3 s, names the nodes that
// registration left unnamed (processes after their program or batch job, directories and files
// through the client's path resolver) and publishes the five busiest volumes, users and processes
// of every kind of event in the metrics "/client/top_iops" to "/client/top_readdir".
//
// Thread-safety: registration, deregistration and the counting calls may run on any number of
// threads; they take one stripe lock of one map at a time (maps in the order volumes, users,
// processes, directories, files) and never the table's mutex. The analysis runs one at a time
// under `mutex_`, which the page rendering shares. Start, StopTimer and Stop are called once each
// by the client, in this order.

#ifndef NORVANE_OFT_OPEN_FILE_TABLE_STATUS_PAGE_H_
#define NORVANE_OFT_OPEN_FILE_TABLE_STATUS_PAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/base/strong_type.h"
#include "client/oft/hierarchical_counter.h"
#include "client/oft/open_file_info.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/status/status_server_page.h"

namespace norvane {

class OperationContext;
class RegisteredTimer;

// What the client's path resolver answers about a file or directory id.
struct ResolvedPath {
  // The names of the path's components from the volume root down, the resolved id's own name
  // last. Empty when the id cannot be resolved (for example on a volume that has been closed).
  std::vector<std::string> components;
  // True when the walk reached the volume root.
  bool complete = false;
};

class OpenFileTableStatusPage : public StatusServerPage {
 public:
  // (volume identifier, an id of the resolver's own that this table passes as 0, file id).
  using PathResolver =
      std::function<ResolvedPath(const std::string& volume, int64_t id, int64_t file_id)>;
  using UserKey = std::pair<std::string, int32_t>;
  using ProcessKey = std::tuple<std::string, int32_t, int32_t>;

  // Pair and tuple keys: the string's hash combined with each integer's.
  struct KeyHash {
    size_t operator()(const UserKey& key) const;
    size_t operator()(const ProcessKey& key) const;
  };

  using CounterMap = ConcurrentHashmap<std::string, std::shared_ptr<HierarchicalCounter>>;
  using UserMap = ConcurrentHashmap<UserKey, std::shared_ptr<HierarchicalCounter>, KeyHash>;
  using ProcessMap = ConcurrentHashmap<ProcessKey, std::shared_ptr<HierarchicalCounter>, KeyHash>;
  using FileMap = ConcurrentHashmap<std::string, std::shared_ptr<OpenFileInfo>>;

  // The period of the analysis.
  static constexpr int64_t kAnalysisPeriodMs = 15000;
  // A record without open files whose last access is older than this is dropped.
  static constexpr int64_t kIdleMs = 3000;
  // A new rate window starts at the first run more than this after the previous one.
  static constexpr int64_t kSampleIntervalMs = 60000;
  // The most rows of a top-consumer metric.
  static constexpr int kTopConsumers = 5;

  // A table for the client mounted at `mount_point` (empty for the fallback table).
  OpenFileTableStatusPage();
  explicit OpenFileTableStatusPage(std::string mount_point);
  // Cancels the analysis timer when it is still set.
  ~OpenFileTableStatusPage() override;

  // The started table; before Start and after Stop a fallback table that is never started,
  // analysed or shown, made on first use and destroyed at exit.
  static OpenFileTableStatusPage* GetInstance();

  // Makes this table the started one and schedules the analysis every 15 s (with a jitter of
  // +-25 ms) on the process-wide timer service. A table already started is fatal.
  void Start() EXCLUDES(timer_mutex_);
  // Cancels the analysis timer (waiting for a running analysis); the table stays started. Fatal
  // when no table is started.
  void StopTimer() EXCLUDES(timer_mutex_);
  // The table is no longer the started one; cancels the analysis timer. Fatal when no table is
  // started.
  void Stop() EXCLUDES(timer_mutex_);

  // Installs the client's path resolver. REQUIRES: called before registrations run, or while
  // none does.
  void SetPathResolver(PathResolver resolver);

  // Registers an open of the file with global file id `key` ("<volume>:<file id>"), whose
  // directory has id `parent_directory_id` (0 when unknown) and whose path within the volume is
  // `*path` (null when unknown); `created` tells whether the open created the file. Counts the
  // open or create on the calling thread's process and files the record under its directory.
  // A record that is still in the table is reused, keeping its name and creation time; it moves
  // to the caller's directory only when none of its opens is still registered. Without an
  // OperationContext on the calling thread the record is made without parent and nothing is
  // counted.
  std::shared_ptr<OpenFileInfo> RegisterOpenFile(const std::string& key,
                                                 int64_t parent_directory_id,
                                                 const std::string* path, bool created);
  // Lowers the open counts of the record of `key` and its ancestors; the record stays until the
  // analysis drops it (the fallback table, never analysed, drops it when its last open goes). An
  // unknown key is logged as an error.
  void DeregisterOpenFile(const std::string& key);
  // Count one deletion, attribute read or directory listing on `volume` for the calling thread's
  // process; nothing without an OperationContext.
  void RecordDelete(const std::string& volume);
  void RecordStat(const std::string& volume);
  void RecordReaddir(const std::string& volume);

  // The volume, user and process nodes of the caller `ctx` on `volume`, made where missing;
  // returns the process node. A null `ctx` is fatal.
  std::shared_ptr<HierarchicalCounter> EstablishHierarchy(const OperationContext* ctx,
                                                          const std::string& volume,
                                                          steady_ms_t now);

  // Display names of records that registration left unnamed, from their map keys. Empty when no
  // name can be found: without a path resolver, or when it resolves nothing.
  std::string FileDisplayName(const std::string& key) const;
  std::string DirectoryDisplayName(const std::string& key) const;
  // The program name of the process, or "/slurm:<id>:<name>/<program>" (likewise "/pbs:" and
  // "/norvane:") when the flag "oft-job-id-aggregation" is on and the process runs in a batch
  // job; the pid in decimal when the process is gone.
  std::string ProcessDisplayName(const ProcessKey& key) const;

  // One analysis run. Called by the analysis timer (and by tests); runs under `mutex_`.
  void Analyze() EXCLUDES(mutex_);

  // The page: JSON for the sub-path "/json" exactly, HTML for every other one.
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  // The shared style sheet and the rule of the access-pattern tables.
  std::string GetStyleSheet() const override;
  // One table per level (volumes, users, processes, directories), then the open files, one row
  // each. Runs under `mutex_`, so never together with an analysis run.
  std::string GenerateStatusPage(const std::string& sub_path) const override EXCLUDES(mutex_);
  // {"files": [...]} with one object per open file.
  std::string GenerateJson(const std::string& sub_path) const override;

  // The maps, for the pages and for tests. Their records may change at any time.
  const CounterMap& volumes() const { return volumes_; }
  const UserMap& users() const { return users_; }
  const ProcessMap& processes() const { return processes_; }
  const CounterMap& directories() const { return directories_; }
  const FileMap& files() const { return files_; }
  const std::string& mount_point() const { return mount_point_; }

 private:
  // One kind's candidates in one run, by rate, largest last; on equal rates the first one met
  // stays.
  using TopList = std::map<int64_t, std::shared_ptr<HierarchicalCounter>>;

  // The node of `key` in `map`, made from (type, name, id 0, parent, now) when missing; a node
  // without open files is moved under `parent`.
  static std::shared_ptr<HierarchicalCounter> GetOrCreateCounter(
      CounterMap* map, const std::string& key, HierarchicalCounter::Type type,
      const std::string& name, const std::shared_ptr<HierarchicalCounter>& parent, steady_ms_t now);
  // The resolver's answer about `file_id` on `volume`; nothing without a resolver.
  ResolvedPath Resolve(const std::string& volume, int64_t file_id) const;
  // Counts one event of `kind` on the caller's process; nothing without an OperationContext.
  void RecordOnProcess(const std::string& volume, int kind);
  // The table of one level of `map` under the heading cell `title`; empty without entries.
  template <typename MapType>
  static std::string RenderLevel(const std::string& title, const MapType& map);
  // Appends the row of the file `value` to `*out` and counts it in `*rows` when it has one.
  static void RenderOpenFileRow(const OpenFileRowContext& context,
                                const std::shared_ptr<OpenFileInfo>* value, std::string* out,
                                uint32_t* rows);
  // The analysis timer's callback: one run, then re-arms the timer while the table holds it.
  void AnalyzePeriodically() EXCLUDES(mutex_, timer_mutex_);
  // Lets go of the analysis timer and cancels it; nothing when there is none.
  void DropTimer() EXCLUDES(timer_mutex_);

  // The steps of one run. REQUIRES: `mutex_` held.
  // Refreshes every record of `map` and erases those that answer so; `formatter` (may be null)
  // names the unnamed records from their keys.
  template <typename MapType, typename Formatter>
  void RefreshMapUnmutexed(MapType* map, steady_ms_t now, Formatter formatter, bool is_file_level)
      REQUIRES(mutex_);
  // Rates, expiry and busy-children count of one record; true asks to erase it.
  static bool RefreshEntryUnmutexed(HierarchicalCounter* record, steady_ms_t now,
                                    steady_ms_t idle_before, bool is_file_level);
  // Adds the candidates of `map` above the threshold of `kind` to `top`.
  template <typename MapType>
  static void ExportMapUnmutexed(const MapType& map, TopList* top, int kind, steady_ms_t now,
                                 bool force);
  template <typename MapType>
  static void ResetMapUnmutexed(const MapType& map);
  template <typename MapType>
  static void SampleMapUnmutexed(const MapType& map, steady_ms_t now);

  static std::atomic<OpenFileTableStatusPage*> instance_;

  const std::string mount_point_;
  PathResolver path_resolver_;
  int64_t last_sample_ms_ GUARDED_BY(mutex_) = 0;
  // The timer's own callback reads `timer_` too.
  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> timer_ GUARDED_BY(timer_mutex_);
  // Serialises the analysis and the page rendering.
  mutable Mutex mutex_;
  CounterMap volumes_;
  UserMap users_;
  ProcessMap processes_;
  CounterMap directories_;
  FileMap files_;
  // Set on the fallback table only: nothing analyses it, so a file's record goes as its last
  // open is deregistered instead of piling up for every file the process ever opened.
  bool forget_closed_files_ = false;
};

}  // namespace norvane

#endif  // NORVANE_OFT_OPEN_FILE_TABLE_STATUS_PAGE_H_
