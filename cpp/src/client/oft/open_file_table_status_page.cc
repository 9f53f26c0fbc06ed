/*
 * Keeps the table of open files as a tree: registering a file finds or creates its volume, user,
 * process and directory nodes and hangs the file's record below them. Reads and writes are counted
 * on the file record, opens, deletes and the like on the process. A timer runs the analysis, which
 * rolls the counts up the tree, drops idle entries, names unnamed ones and publishes the top
 * consumers. Registration works on the concurrent maps without `mutex_`, which keeps analysis and
 * page rendering apart. Until a table is started, GetInstance hands out a fallback without a
 * timer.
 */
#include "client/oft/open_file_table_status_page.h"

#include <charconv>
#include <exception>
#include <utility>

#include "client/base/clock.h"
#include "client/base/process.h"
#include "client/log/logging.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric.h"
#include "client/oft/oft_metrics.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/feature_flag.h"
#include "client/util/system_probes.h"

namespace norvane {

namespace {

constexpr char kTimerName[] = "OpenFileTableStatusPage::AnalyzePeriodically";

// The same coarse monotonic clock that the page uses for its cutoff, so idle times mean the same
// in both places.
steady_ms_t Now() {
  return steady_ms_t(GetClock()->GetSteadyCoarseTimeMs());
}

int64_t MapStripes() {
  return DynamicQualifiedCounterMetric::LockStripesFor(GetNumberOfCpus());
}

// The volume part of a global file id: the text before its first ":", or all of it.
std::string VolumeOf(const std::string& key) {
  // Without a colon find returns npos, and substr then takes the whole key.
  return key.substr(0, key.find(':'));
}

// The decimal number at the start of the text after the key's first ":" (of the whole key when
// it has none); 0 when it does not start with one.
int64_t IdOf(const std::string& key) {
  const size_t colon = key.find(':');
  const size_t start = colon == std::string::npos ? 0 : colon + 1;
  int64_t id = 0;
  // Parsing stops at the first character that is no digit: "vol:42:7" gives 42. A number too large
  // for 64 bits is reported as an error and so gives 0 as well.
  const std::from_chars_result result =
      std::from_chars(key.data() + start, key.data() + key.size(), id);
  return result.ec == std::errc() ? id : 0;
}

// "/" for a complete path, else ".../", followed by every component of `components` up to
// `end` that is not ".", ".." or empty, each followed by "/".
std::string DirectoryText(const ResolvedPath& path, size_t end) {
  std::string text = path.complete ? "/" : ".../";
  // `end` may exceed the number of components. A complete path of "a", "." and "b" with end 3
  // gives "/a/b/"; an incomplete one with only "a" gives ".../a/".
  for (size_t i = 0; i < end && i < path.components.size(); ++i) {
    const std::string& component = path.components[i];
    if (component.empty() || component == "." || component == "..") {
      continue;
    }
    text += component + "/";
  }
  return text;
}

// The variables that name a batch job, in the order the job attribution reads them.
const std::vector<std::string>& JobVariables() {
  // Read by position in ProcessDisplayName, as pairs of job id and job name at 0/1, 2/3 and 4/5.
  // Inserting or reordering entries means changing the indexes there too.
  static const std::vector<std::string> kVariables = {"SLURM_JOB_ID",   "SLURM_JOB_NAME",
                                                      "PBS_JOBID",      "PBS_JOBNAME",
                                                      "NORVANE_JOB_ID", "NORVANE_JOB_NAME"};
  return kVariables;
}

}  // namespace

std::atomic<OpenFileTableStatusPage*> OpenFileTableStatusPage::instance_{nullptr};

// Hashes each part of the key that equality compares, so equal keys hash alike; a part added to
// the key type should be mixed in here as well.
size_t OpenFileTableStatusPage::KeyHash::operator()(const UserKey& key) const {
  uint64_t seed = 0;
  HashCombine(seed, std::hash<std::string>()(key.first));
  HashCombine(seed, std::hash<int32_t>()(key.second));
  return seed;
}

size_t OpenFileTableStatusPage::KeyHash::operator()(const ProcessKey& key) const {
  uint64_t seed = 0;
  HashCombine(seed, std::hash<std::string>()(std::get<0>(key)));
  HashCombine(seed, std::hash<int32_t>()(std::get<1>(key)));
  HashCombine(seed, std::hash<int32_t>()(std::get<2>(key)));
  return seed;
}

OpenFileTableStatusPage::OpenFileTableStatusPage() : OpenFileTableStatusPage(std::string()) {}

OpenFileTableStatusPage::OpenFileTableStatusPage(std::string mount_point)
    : StatusServerPage("/oft", "Open File Table"),
      mount_point_(std::move(mount_point)),
      volumes_(MapStripes()),
      users_(MapStripes()),
      processes_(MapStripes()),
      directories_(MapStripes()),
      files_(MapStripes()) {}

OpenFileTableStatusPage::~OpenFileTableStatusPage() {
  // The timer's callback holds a plain pointer to this table, so it has to be finished before the
  // members are destroyed.
  DropTimer();
  OpenFileTableStatusPage* self = this;
  // Clears the registration only if it still names this table; another started table is left in
  // place.
  instance_.compare_exchange_strong(self, nullptr);
}

OpenFileTableStatusPage* OpenFileTableStatusPage::GetInstance() {
  OpenFileTableStatusPage* started = instance_.load();
  if (started != nullptr) {
    return started;
  }
  // Serves callers that run without a started table. No analysis ever visits it, so closed records
  // would pile up; the flag set below makes DeregisterOpenFile remove them at once.
  static OpenFileTableStatusPage fallback;
  // A static's initializer runs once even when several threads arrive first together, so the flag
  // is set before any of them gets the fallback.
  static const bool forgetting = [] {
    fallback.forget_closed_files_ = true;
    return true;
  }();
  (void)forgetting;
  return &fallback;
}

void OpenFileTableStatusPage::Start() {
  // Only one table can be started at a time; a second Start before the first table's Stop fails
  // here.
  CHECK(instance_ == nullptr);
  instance_.store(this);
  auto timer = std::make_shared<RegisteredTimer>(kTimerName, [this] { AnalyzePeriodically(); });
  {
    // The timer is stored before it is scheduled: AnalyzePeriodically re-arms it through `timer_`
    // and would run only once if it found null there.
    MutexLock lock(&timer_mutex_);
    timer_ = timer;
  }
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer, kAnalysisPeriodMs);
}

// Ends the periodic analysis but leaves the table registered, so GetInstance still returns it.
void OpenFileTableStatusPage::StopTimer() {
  CHECK(instance_ != nullptr);
  DropTimer();
}

// Unregisters first, so later callers of GetInstance get the fallback, then waits for a running
// analysis. Records made earlier still point to this table and deregister here on Close(), so it
// has to outlive them.
void OpenFileTableStatusPage::Stop() {
  CHECK(instance_ != nullptr);
  instance_.store(nullptr);
  DropTimer();
}

void OpenFileTableStatusPage::DropTimer() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    // Moving the pointer out leaves null behind, which has two effects: a repeated call does
    // nothing, and a callback running right now finds no timer to re-arm.
    timer = std::move(timer_);
  }
  // Outside `timer_mutex_`: Cancel waits for a running callback, which takes it to re-arm.
  if (timer != nullptr) {
    timer->Cancel();
  }
}

void OpenFileTableStatusPage::SetPathResolver(PathResolver resolver) {
  // Stored without a lock while registration and naming read it, so it has to be set before other
  // threads use the table.
  path_resolver_ = std::move(resolver);
}

// The timer is armed again only after the analysis has ended, so a slow analysis delays the next
// one instead of overlapping it.
void OpenFileTableStatusPage::AnalyzePeriodically() {
  Analyze();
  MutexLock lock(&timer_mutex_);
  if (timer_ != nullptr) {
    timer_->RescheduleWithDefaultJitter(kAnalysisPeriodMs);
  }
}

// ---- Registration ----

std::shared_ptr<HierarchicalCounter> OpenFileTableStatusPage::GetOrCreateCounter(
    CounterMap* map, const std::string& key, HierarchicalCounter::Type type,
    const std::string& name, const std::shared_ptr<HierarchicalCounter>& parent, steady_ms_t now) {
  // Receives shared ownership, so the node stays usable for the caller even if the analysis drops
  // the map entry meanwhile.
  std::shared_ptr<HierarchicalCounter> node;
  // The parent is passed twice: as a constructor argument for a node made now, and through the
  // callback for one that is already in the map.
  map->CreateAndOrUpdateWithShared(
      key,
      [&parent](std::shared_ptr<HierarchicalCounter>* value, bool) {
        (*value)->SetParentIfNoOpenFiles(parent);
      },
      &node, type, name, 0, parent, now);
  return node;
}

// Works from the top down because each level needs the node above it as its parent. Users are
// keyed by volume and uid, processes by volume, uid and pid, so one user on two volumes has two
// nodes and each counts toward its own volume.
std::shared_ptr<HierarchicalCounter> OpenFileTableStatusPage::EstablishHierarchy(
    const OperationContext* ctx, const std::string& volume, steady_ms_t now) {
  CHECK(ctx != nullptr) << "Expected OperationContext";
  std::shared_ptr<HierarchicalCounter> volume_node =
      GetOrCreateCounter(&volumes_, volume, HierarchicalCounter::Volume, volume, nullptr, now);

  const int32_t uid = ctx->GetUid();
  std::string user_name = ctx->GetUserName();
  // Only a negative uid gets the placeholder. A real uid without a name keeps an empty one, and
  // the analysis has no formatter for users that would fill it in.
  if (user_name.empty() && uid < 0) {
    user_name = "unknown";
  }
  std::shared_ptr<HierarchicalCounter> user_node;
  users_.CreateAndOrUpdateWithShared(
      UserKey(volume, uid),
      [&volume_node](std::shared_ptr<HierarchicalCounter>* value, bool) {
        (*value)->SetParentIfNoOpenFiles(volume_node);
      },
      &user_node, HierarchicalCounter::User, user_name, uid, volume_node, now);

  const int32_t pid = ctx->GetPid();
  std::string process_name;
  // A real pid without a name stays unnamed here; the analysis looks the name up later through
  // ProcessDisplayName.
  if (ctx->GetProcessName() != nullptr) {
    process_name = ctx->GetProcessName();
  } else if (pid < 0) {
    process_name = "unknownX";
  }
  std::shared_ptr<HierarchicalCounter> process_node;
  processes_.CreateAndOrUpdateWithShared(
      ProcessKey(volume, uid, pid),
      [&user_node](std::shared_ptr<HierarchicalCounter>* value, bool) {
        (*value)->SetParentIfNoOpenFiles(user_node);
      },
      &process_node, HierarchicalCounter::Process, process_name, pid, user_node, now);
  return process_node;
}

ResolvedPath OpenFileTableStatusPage::Resolve(const std::string& volume, int64_t file_id) const {
  // With no resolver set the result is a default one, which the callers recognize by its empty
  // component list.
  if (!path_resolver_) {
    return ResolvedPath();
  }
  return path_resolver_(volume, 0, file_id);
}

// Every call raises the open count of the key's record by one, whether the record is new or found,
// so each must be matched by one DeregisterOpenFile for the same key.
std::shared_ptr<OpenFileInfo> OpenFileTableStatusPage::RegisterOpenFile(const std::string& key,
                                                                        int64_t parent_directory_id,
                                                                        const std::string* path,
                                                                        bool created) {
  const steady_ms_t now = Now();
  std::shared_ptr<OpenFileInfo> record;
  const OperationContext* ctx = OperationContext::Get();
  // Without an operation context there is no user or process to charge: a new record gets neither
  // parent nor name, and no open or create is counted.
  if (ctx == nullptr) {
    files_.CreateAndOrUpdateWithShared(
        key, [](std::shared_ptr<OpenFileInfo>* value, bool) { (*value)->IncrementOpenFiles(); },
        &record, this, std::string(), key, nullptr, now);
    return record;
  }

  const std::string volume = VolumeOf(key);
  std::shared_ptr<HierarchicalCounter> process = EstablishHierarchy(ctx, volume, now);
  // A create is not counted as an open as well, although the record's open count rises either way.
  if (created) {
    process->CountCreate();
  } else {
    process->CountOpen();
  }

  std::string directory_text;
  std::string directory_name;
  std::string file_name;
  if (path != nullptr) {
    // Splits after the last slash: "/a/b/c.txt" gives directory "/a/b/" and name "c.txt". A path
    // without a slash is placed in "/".
    const size_t slash = path->rfind('/');
    if (slash == std::string::npos) {
      directory_text = "/";
      file_name = *path;
    } else {
      directory_text = path->substr(0, slash + 1);
      file_name = path->substr(slash + 1);
    }
    directory_name = directory_text;
  } else if (path_resolver_ && parent_directory_id == 0) {
    const ResolvedPath resolved = Resolve(volume, IdOf(key));
    // The file's own id was resolved, so the last component is the file and is cut off. The test
    // for empty keeps the unsigned size from wrapping below zero.
    const size_t end = resolved.components.empty() ? 0 : resolved.components.size() - 1;
    directory_text = DirectoryText(resolved, end);
    directory_name = directory_text;
  } else {
    // This text has the form that VolumeOf and IdOf take apart, which lets DirectoryDisplayName
    // resolve the directory later. The name stays empty so that the analysis asks for it.
    directory_text = volume + ":" + std::to_string(parent_directory_id);
  }

  std::shared_ptr<HierarchicalCounter> directory = GetOrCreateCounter(
      &directories_, directory_text, HierarchicalCounter::Directory, directory_name, process, now);
  // The callback offers the parent before it raises the count, because SetParentIfNoOpenFiles must
  // not see this open as one already there.
  files_.CreateAndOrUpdateWithShared(
      key,
      [&directory](std::shared_ptr<OpenFileInfo>* value, bool) {
        (*value)->SetParentIfNoOpenFiles(directory);
        (*value)->IncrementOpenFiles();
      },
      &record, this, file_name, key, directory, now);
  return record;
}

void OpenFileTableStatusPage::DeregisterOpenFile(const std::string& key) {
  std::shared_ptr<OpenFileInfo> record;
  if (forget_closed_files_) {
    // The decrement and the removal under the entry's lock: an open registered meanwhile
    // either came first (and keeps the record) or makes a new one.
    const bool known = files_.UpdateAndMaybeErase(
        key,
        [](std::shared_ptr<OpenFileInfo>* value) {
          (*value)->DecrementOpenFiles();
          // True removes the entry. With two opens of one file the first close leaves a count of 1
          // and keeps the record; the second reaches 0 and removes it.
          return (*value)->GetOpenFiles() <= 0;
        },
        &record);
    if (!known) LOG(ERROR) << "Deregistering unknown open file " << key;
    // A removed record is released here, outside the entry's lock.
    return;
  }
  // The shared pointer keeps the record alive if the analysis erases its entry between this lookup
  // and the decrement. A closed record stays in the map until the analysis finds it idle.
  if (!files_.Get(key, &record)) {
    LOG(ERROR) << "Deregistering unknown open file " << key;
    return;
  }
  record->DecrementOpenFiles();
}

void OpenFileTableStatusPage::RecordOnProcess(const std::string& volume, int kind) {
  const OperationContext* ctx = OperationContext::Get();
  if (ctx == nullptr) {
    return;
  }
  // Creates missing nodes on the way, so a process that only deletes, stats or lists without
  // opening a file appears in the table too.
  std::shared_ptr<HierarchicalCounter> process = EstablishHierarchy(ctx, volume, Now());
  switch (kind) {
    case HierarchicalCounter::kDeletes:
      process->CountDelete();
      break;
    case HierarchicalCounter::kStats:
      process->CountStat();
      break;
    // Stands for readdir, the one other kind the callers pass; a further kind needs its own case
    // or it would be counted as a readdir.
    default:
      process->CountReaddir();
      break;
  }
}

void OpenFileTableStatusPage::RecordDelete(const std::string& volume) {
  RecordOnProcess(volume, HierarchicalCounter::kDeletes);
}

void OpenFileTableStatusPage::RecordStat(const std::string& volume) {
  RecordOnProcess(volume, HierarchicalCounter::kStats);
}

void OpenFileTableStatusPage::RecordReaddir(const std::string& volume) {
  RecordOnProcess(volume, HierarchicalCounter::kReaddir);
}

// ---- Naming ----

std::string OpenFileTableStatusPage::FileDisplayName(const std::string& key) const {
  if (!path_resolver_) {
    return std::string();
  }
  const ResolvedPath resolved = Resolve(VolumeOf(key), IdOf(key));
  // The key holds the file's own id, so the last component is its name.
  return resolved.components.empty() ? std::string() : resolved.components.back();
}

std::string OpenFileTableStatusPage::DirectoryDisplayName(const std::string& key) const {
  if (!path_resolver_) {
    return std::string();
  }
  const ResolvedPath resolved = Resolve(VolumeOf(key), IdOf(key));
  // Nothing resolved, as for a volume that has been closed: the directory stays unnamed.
  if (resolved.components.empty()) {
    return std::string();
  }
  // Here the id is the directory's own, so all components belong to the text, whereas
  // RegisterOpenFile cuts the last one off.
  return DirectoryText(resolved, resolved.components.size());
}

std::string OpenFileTableStatusPage::ProcessDisplayName(const ProcessKey& key) const {
  const int32_t pid = std::get<2>(key);
  const std::string name = GetProcessName(pid);
  // An empty answer, as for a process that has ended, falls back to the pid as the name.
  if (name.empty()) {
    return std::to_string(pid);
  }
  // Raised when a process node is named, not on each access by that process.
  if (name.find("updatedb") != std::string::npos) {
    accessByUpdatedb.Increment();
  }
  if (!features::oft_job_id_aggregation.IsEnabled()) {
    return name;
  }
  const std::vector<std::string> values =
      GetProcessEnvironment(JobVariables(), static_cast<uint32_t>(pid));
  // The indexes below rely on one value per variable, so an answer of any other length leaves the
  // plain process name.
  if (values.size() != JobVariables().size()) {
    return name;
  }
  // The first job id that is set wins, in the order of the variables: id 77, job name "sim" and
  // process "app" give "/slurm:77:sim/app". A job name without an id is ignored.
  if (!values[0].empty()) {
    return "/slurm:" + values[0] + ":" + values[1] + "/" + name;
  }
  if (!values[2].empty()) {
    return "/pbs:" + values[2] + ":" + values[3] + "/" + name;
  }
  if (!values[4].empty()) {
    return "/norvane:" + values[4] + ":" + values[5] + "/" + name;
  }
  return name;
}

// ---- Analysis ----

bool OpenFileTableStatusPage::RefreshEntryUnmutexed(HierarchicalCounter* record, steady_ms_t now,
                                                    steady_ms_t idle_before, bool is_file_level) {
  record->ComputeRates();
  const int64_t last_access_ms = record->GetLastAccessMs().get();
  // Drops only entries without open files whose last access is known and strictly older than the
  // limit: with a limit of 10,000 an access at 9,999 goes and one at 10,000 stays. A last access
  // of 0 keeps the entry.
  if (record->GetOpenFiles() == 0 && last_access_ms > 0 && last_access_ms < idle_before.get()) {
    if (is_file_level) {
      // The last chance to hand on what was counted after the first pass of Analyze; the record
      // leaves the map next, and its ancestors would miss those counts.
      record->PropagateDeltas(now);
    }
    return true;
  }
  // The mark on the parent lasts for this analysis only; ResetMapUnmutexed clears it after the
  // export.
  if (record->IsSettled(now) && record->IsBusy()) {
    std::shared_ptr<HierarchicalCounter> parent = record->GetParent();
    if (parent != nullptr) {
      parent->AddActiveChild();
    }
  }
  return false;
}

template <typename MapType, typename Formatter>
void OpenFileTableStatusPage::RefreshMapUnmutexed(MapType* map, steady_ms_t now,
                                                  Formatter formatter, bool is_file_level) {
  const steady_ms_t idle_before(now.get() - kIdleMs);
  // Returning true from the callback erases the entry, so a dropped entry is not named any more.
  map->IterateAndMaybeErase([&](auto* value, const auto& key) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    HierarchicalCounter* record = value->get();
    if (RefreshEntryUnmutexed(record, now, idle_before, is_file_level)) {
      return true;
    }
    if (formatter != nullptr && !record->HasName()) {
      std::string name;
      try {
        // Runs with `mutex_` held, so a slow path resolver or process lookup also holds up the
        // status page.
        name = (this->*formatter)(key);
      } catch (const std::exception& e) {
        // The record stays unnamed; the analysis goes on.
        LOG(WARNING) << "Cannot name open file table entry: " << e.what();
      }
      record->PublishName(std::move(name));
    }
    return false;
  });
}

template <typename MapType>
void OpenFileTableStatusPage::ExportMapUnmutexed(const MapType& map, TopList* top, int kind,
                                                 steady_ms_t now, bool force) {
  map.Iterate([&](const auto* value, const auto&) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    // The copy keeps the record alive in the list after the iteration has moved on.
    const std::shared_ptr<HierarchicalCounter> record = *value;
    // With `force` set, the rate alone decides; Analyze uses this for processes, while volumes and
    // users must also be candidates.
    if (!force && !record->IsTopConsumerCandidate(now)) {
      return;
    }
    const int64_t rate = record->GetRate(kind);
    if (rate > HierarchicalCounter::Threshold(kind)) {
      top->emplace(rate, record);
    }
  });
}

template <typename MapType>
void OpenFileTableStatusPage::ResetMapUnmutexed(const MapType& map) {
  map.Iterate([](const auto* value, const auto&) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    (*value)->ResetActiveChildren();
  });
}

template <typename MapType>
void OpenFileTableStatusPage::SampleMapUnmutexed(const MapType& map, steady_ms_t now) {
  map.Iterate([now](const auto* value, const auto&) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    (*value)->TakeSample(now);
  });
}

void OpenFileTableStatusPage::Analyze() {
  MutexLock lock(&mutex_);
  // One time for the whole analysis, so all levels are judged against the same idle limit.
  const steady_ms_t now = Now();

  // Roll the counts of every open file up to its directory, process, user and volume.
  files_.Iterate([now](const std::shared_ptr<OpenFileInfo>* value, const std::string&) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    (*value)->PropagateDeltas(now);
  });
  // Processes without open files hand on what is counted on the process itself. (Their I/O
  // reached the ancestors through their files already.)
  processes_.Iterate([now](const std::shared_ptr<HierarchicalCounter>* value, const ProcessKey&) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    HierarchicalCounter* process = value->get();
    if (process->GetOpenFiles() != 0 || process->GetParent() == nullptr) {
      return;
    }
    // Operations and bytes are missing from this list because the files' own pass has delivered
    // them; listing them would count the same I/O twice above the process.
    for (int kind :
         {HierarchicalCounter::kOpens, HierarchicalCounter::kCreates, HierarchicalCounter::kDeletes,
          HierarchicalCounter::kStats, HierarchicalCounter::kReaddir}) {
      process->PropagateDelta(now, kind);
    }
  });

  // Goes from the leaves to the root: the last counts of a dropped file arrive before the rates of
  // its ancestors are computed, and children set their marks before their parents are looked at.
  RefreshMapUnmutexed(&files_, now, &OpenFileTableStatusPage::FileDisplayName, true);
  RefreshMapUnmutexed(&directories_, now, &OpenFileTableStatusPage::DirectoryDisplayName, false);
  RefreshMapUnmutexed(&processes_, now, &OpenFileTableStatusPage::ProcessDisplayName, false);
  using UserFormatter = std::string (OpenFileTableStatusPage::*)(const UserKey&) const;
  using CounterFormatter = std::string (OpenFileTableStatusPage::*)(const std::string&) const;
  // The cast gives the null a member pointer type. A bare nullptr would be deduced as its own
  // type, for which the call through the pointer in RefreshMapUnmutexed does not compile.
  RefreshMapUnmutexed(&users_, now, UserFormatter(nullptr), false);
  RefreshMapUnmutexed(&volumes_, now, CounterFormatter(nullptr), false);

  for (int kind = 0; kind < HierarchicalCounter::kKinds; ++kind) {
    TopList top;
    ExportMapUnmutexed(volumes_, &top, kind, now, false);
    ExportMapUnmutexed(users_, &top, kind, now, false);
    ExportMapUnmutexed(processes_, &top, kind, now, true);
    TopConsumerMetric& metric = TopConsumers(kind);
    // Emptied before each refill, so that consumers of the last round that have gone quiet
    // disappear from the metric.
    metric.Clear();
    int listed = 0;
    // Read from the back, where the highest rates are, until kTopConsumers entries are listed or
    // the list ends. Volumes, users and processes compete for the same places.
    for (auto it = top.rbegin(); it != top.rend() && listed < kTopConsumers; ++it, ++listed) {
      metric.Set(it->second->GetMetricKey(), it->first);
    }
  }

  ResetMapUnmutexed(files_);
  ResetMapUnmutexed(directories_);
  ResetMapUnmutexed(processes_);
  ResetMapUnmutexed(users_);
  ResetMapUnmutexed(volumes_);

  // Samples are taken less often than the analysis runs: by the first analysis more than
  // kSampleIntervalMs after the last sample. The stored time is that of this analysis, so the
  // interval counts from the actual sample and not on a fixed grid.
  if (last_sample_ms_ < now.get() - kSampleIntervalMs) {
    SampleMapUnmutexed(files_, now);
    SampleMapUnmutexed(directories_, now);
    SampleMapUnmutexed(processes_, now);
    SampleMapUnmutexed(users_, now);
    SampleMapUnmutexed(volumes_, now);
    last_sample_ms_ = now.get();
  }
}

}  // namespace norvane
