/*
 * Sets up, runs and tears down the process-wide client object. The constructor settles identity,
 * limits, privileges and the registry stubs; Start then brings up metrics, timers, the HTTP server
 * and status pages, and RegisterService announces the running client to the registry. The
 * registry's set-up answer flows back into the crash handler, the channel factory, the global
 * constants and the minimal metadata revision, which decides whether registration goes ahead.
 * Shutdown undoes Start and tolerates one that threw part-way, so most steps there test whether
 * their object exists. Volumes are closed while the open-file table still exists, and pages are
 * unregistered before their owners go.
 */
#include "client/volume/client_implementation.h"

#include <sys/resource.h>

#include <cerrno>
#include <exception>
#include <set>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/base/version.h"
#include "client/buffer/buffer_pool_status_page.h"
#include "client/cache/crypto/crypto.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/monitoring/metric_pusher.h"
#include "client/monitoring/system_metrics.h"
#include "client/net/socket/net.h"
#include "client/net/tls/ssl_context.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/global_constant_lookup.h"
#include "client/options/options.h"
#include "client/readahead/pattern_detector_ng_config.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/rpc/health/endpoint_monitor_status_page.h"
#include "client/rpc/rdma/queue_pair_status_page.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/rpc/target/resolver_statuspage.h"
#include "client/status/http_landing_page.h"
#include "client/status/log_buffer.h"
#include "client/status/metrics_status_page.h"
#include "client/status/nested_status_server.h"
#include "client/status/prometheus_metrics_exporter_page.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_status_page.h"
#include "client/threads/timer_status_page.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/time/time_sync.h"
#include "client/util/feature_flag.h"
#include "client/util/system_probes.h"
#include "client/util/uncaught_exception.h"
#include "client/volume/client_uuid.h"
#include "client/volume/prefetch/prefetch_ignore_list.h"
#include "client/volume/tenant_volumes.h"
#include "client/volume/volume_handle.h"
#include "monitoring/MetricsDataSink.client.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.client.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/REMOTECONFIGURATION.pb.h"

namespace norvane {
namespace {

// Read once, in the constructor, to build the ignore list; a value set after construction does not
// change that list.
GlobalConstant<std::string> ignoreForFilePrefetch(
    "ignore_for_file_prefetch", "",
    "Comma separated list of applications that do not trigger file prefetch");
// Read once, in Start, when deciding whether to create the sweep timer; changing it later neither
// starts nor stops a sweep.
GlobalConstant<bool> closeUnusedVolumes("close_unused_volumes", true, "Close unused volumes");

// These metrics are file-level objects shared by the whole process, so a second client in the same
// process would overwrite the first one's values.
StringMetric clientMountUser("/client/mount_user", "User who mounted the client");
StringMetric clientRegistry("/client/registry",
                            "Registry configured at mount time. Acts as fallback.");
StringMetric clientMountPoint("/client/mount_point", "Client mountpoint");
StringMetric clientHostname("/client/hostname", "Host on which the client is running on");
StringMetric clientVersion("/client/version", "Version of the client");
// Set as the last step of Start, so it stays unset when Start throws.
GaugeMetric metricsGlobalStarttimeMillis("/metrics/global_starttime_millis",
                                         "The global start time timestamp in milliseconds");
StringMetric clientKernelVersion("/client/kernel_version", "Kernel version");
StringMetric clientOsName("/client/os_name", "Client's operating system descriptive name");
StringMetric clientPackageOsName("/client/package/os_name",
                                 "Operating system name for which the package was built");
StringMetric clientServiceType("/client/service/type", "Type of service");
StringMetric clientServiceUuid("/client/service/uuid", "UUID of service");
// Known only from the registry's set-up answer; stays unset while the client has not got past the
// revision check or the answer carries no cluster UUID.
StringMetric clientServiceClusterUuid("/client/service/cluster_uuid", "Cluster UUID");

// The service types that push metrics and that register as a service.
const std::set<int32_t> kMetricPushServiceTypes = {dir::CLIENT, dir::NFS_PROXY};
// Membership also picks the registry channel: these types talk to "registry-client:", the others
// to "registry:". Adding a type here therefore changes its channel as well as letting it register.
const std::set<int32_t> kRegisteringServiceTypes = {dir::CLIENT, dir::NFS_PROXY};

// Counted from the end of one flush to the next, because the callback re-arms its own timer after
// flushing.
constexpr int64_t kLogFlushIntervalMs = 10000;
// This minimum and the one for processes only decide whether a message is logged; the client
// starts with lower limits too.
constexpr uint64_t kMinimumOpenFiles = 16384;
constexpr uint64_t kMinimumProcesses = 16384;
constexpr uint64_t kPartitions = 65536;

// Constants that size or set up what is built once at start (thread pools, the RDMA transport,
// the buffer pool, the log buffer): an override while the client runs would take no effect, or
// would leave a component half reconfigured, so the registry may not change them.
bool IsFixedAtStart(const std::string& name) {
  // These two names must match exactly, whereas "threads." and "rdma." cover whatever begins with
  // them, so a new constant under either prefix is protected without being listed here.
  static const std::set<std::string> kNames = {"disable-buffer-pool", "log-buffer-size"};
  return name.starts_with("threads.") || name.starts_with("rdma.") || kNames.count(name) > 0;
}

// Falls back to the decimal number for a value the enum does not know, since the service type
// arrives as a plain int32 and need not be a valid enum value.
std::string ServiceTypeName(int32_t type) {
  return dir::ServiceOrDeviceType_IsValid(type)
             ? dir::ServiceOrDeviceType_Name(static_cast<dir::ServiceOrDeviceType>(type))
             : std::to_string(type);
}

// {"a", "b"} gives "a,b" and an empty list gives "". The comma depends on the text gathered so
// far, so empty leading parts leave no comma behind.
std::string JoinWithComma(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += ",";
    joined += part;
  }
  return joined;
}

bool IsLocalhostAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "::1";
}

// The client's pusher to the registry's metrics service.
class RegistryMetricPusher : public ClientMetricPusher {
 public:
  // release() gives the channel to the service stub as a raw pointer; nothing here keeps or
  // deletes it afterwards. The factory is used only during construction.
  RegistryMetricPusher(const std::string& client_uuid, rpc::RpcChannelFactory* factory)
      : pusher_(client_uuid, std::make_unique<metrics::MetricsDataSinkService>(
                                 factory->CreateChannel({"registry-client:"}).release())) {}
  void Start() override { pusher_.StartPushing(); }
  void Stop() override { pusher_.Stop(); }

 private:
  MetricPusher pusher_;
};

// The default for ClientParts::make_metric_pusher; its signature has to stay in step with that
// std::function.
std::unique_ptr<ClientMetricPusher> MakeRegistryMetricPusher(const std::string& client_uuid,
                                                             rpc::RpcChannelFactory* factory) {
  return std::make_unique<RegistryMetricPusher>(client_uuid, factory);
}

// The HTTP server's options with the host name the operator gave ("hostname"), under which the
// client announces itself and operators reach its status pages.
HttpServerOptions WithOperatorHostName(HttpServerOptions http_options, const Options& options) {
  // Appended to the names already in the options, so those the process supplied stay in force.
  if (!options.hostname_.empty()) http_options.host_names.push_back(options.hostname_);
  return http_options;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here: the
// address translator reads multi_volume_ and so needs it declared earlier. The initialisers take
// the parts out of `parts` one by one, and the body no longer touches it.
ClientImplementation::ClientImplementation(rpc::RpcChannelFactory* factory, Options* options,
                                           int32_t service_type, ClientParts parts)
    : options_(options),
      multi_volume_(options->volume_.empty()),
      service_type_(service_type),
      registry_target_(kRegisteringServiceTypes.count(service_type) > 0 ? "registry-client:"
                                                                        : "registry:"),
      address_translator_(~uint64_t{0}, kPartitions,
                          multi_volume_ && !features::hierarchical_volumes.IsEnabled() ? 1 : 0),
      factory_(factory),
      http_server_(WithOperatorHostName(std::move(parts.http_server_options), *options)),
      crash_handler_(parts.crash_handler),
      mount_notifier_(std::move(parts.mount_notifier)),
      make_metric_pusher_(parts.make_metric_pusher ? std::move(parts.make_metric_pusher)
                                                   : MakeRegistryMetricPusher),
      volume_factories_(std::move(parts.volume_factories)) {
  // The terminate handler belongs to the process, not to this object, and the destructor does not
  // restore the previous one. The lambda must stay without captures to convert to the plain
  // function pointer that set_terminate takes.
  std::set_terminate([] { HandleUncaughtExceptionsAndMaybeExit(kLogEmergency); });

  // A configured UUID wins; otherwise one is generated from the canonical mount point. It has to
  // be settled before the lines below hand it to the metrics and the crash handler, and Start
  // checks that it is not empty.
  client_uuid_ = !options_->uuid_.empty()
                     ? options_->uuid_
                     : GenerateDeterministicClientUuid(options_->canonical_mount_point_);
  // The handler outlives the client but keeps a pointer to a member of it, which is why the
  // destructor sets this back to null.
  if (crash_handler_ != nullptr) crash_handler_->SetStatusServer(&status_server_);
  clientServiceUuid.Set(client_uuid_);
  // Name and number together, for example "CLIENT (20)"; a number the enum lacks shows up twice,
  // as in "n (n)".
  clientServiceType.Set(ServiceTypeName(service_type_) + " (" + std::to_string(service_type_) +
                        ")");

  // A certificate can come from PEM or PKCS#12, each as a file or from the configuration, and any
  // one of the four is enough. With TLS switched off the certificate is not read, and the client
  // has no tenant domain.
  const bool has_certificate = options_->HasPemFiles() || options_->HasPemFromConfig() ||
                               options_->HasPkcs12File() || options_->HasPkcs12FromConfig();
  if (!options_->notls_ && has_certificate) {
    const std::optional<std::string> domain = GetTenantDomain(options_->CreateSSLOptions());
    // A certificate without a tenant domain is not an error: has_tenant_domain_ stays false and
    // tenant_domain_ empty.
    if (domain.has_value()) {
      has_tenant_domain_ = true;
      tenant_domain_ = *domain;
      LOG(INFO) << "Using tenant domain: '" << tenant_domain_ << "'";
    }
  }

  const std::string hostname = GetLocalHostname();
  clientHostname.Set(hostname);
  clientVersion.Set(GetFullVersion());
  clientMountPoint.Set(options_->canonical_mount_point_);
  clientMountUser.Set(GetUserName());
  clientRegistry.Set(JoinWithComma(options_->registry_addresses_));
  clientKernelVersion.Set(GetUnameString());
  clientOsName.Set(GetLinuxDistribution());
  clientPackageOsName.Set(GetPackageOsName());
  if (crash_handler_ != nullptr) {
    crash_handler_->SetHostname(hostname);
    crash_handler_->SetClientUuid(client_uuid_);
    crash_handler_->SetMountPoint(options_->canonical_mount_point_);
  }

  const std::vector<std::string> ignored_applications =
      PrefetchIgnoreList::SplitNames(ignoreForFilePrefetch.Get());
  // With no names the pointer stays null instead of pointing to an empty list, so users of
  // prefetch_ignore_list() must test it.
  if (!ignored_applications.empty()) {
    owned_prefetch_ignore_list_ = std::make_unique<PrefetchIgnoreList>(ignored_applications);
    prefetch_ignore_list_ = owned_prefetch_ignore_list_.get();
  }

  ApplyResourceLimits();

  // Without root the option is dropped with a warning and construction goes on, so callers must
  // ask access_contexts_enabled() rather than the option.
  if (options_->enable_access_contexts_) {
    if (IsRoot()) {
      LOG(INFO) << "Enabling access contexts";
      access_contexts_enabled_ = true;
    } else {
      LOG(WARNING) << "mount.norvane must be started as root to enable access contexts in volume "
                      "name";
    }
  }

  if (!options_->as_user_.empty()) {
    // Exactly two pieces are required: "alice:staff" gives user "alice" and group "staff", while
    // "alice" alone is logged as invalid. In the failing cases both fields stay empty and the
    // client runs without impersonation.
    const std::vector<std::string> pieces = SplitString(options_->as_user_, ":", false);
    if (pieces.size() == 2) {
      if (IsRoot()) {
        impersonation_user_ = pieces[0];
        impersonation_group_ = pieces[1];
        LOG(INFO) << "Impersonating user " << impersonation_user_ << ", group "
                  << impersonation_group_;
      } else {
        LOG(WARNING) << "mount.norvane must be started as priviledged user to "
                     << "impersonate a user with --as-user";
      }
    } else {
      LOG(ERROR) << "Invalid --as-user value, must be username:groupname.";
    }
  }

  RegisterCryptoAlgorithms();

  // Each stub gets a channel of its own to the same target; release() passes it on as a raw
  // pointer.
  volume_registry_ =
      std::make_unique<dir::VolumeRegistry>(factory_->CreateChannel({registry_target_}).release());
  service_client_ = std::make_unique<dir::DirectoryServiceRegistry>(
      factory_->CreateChannel({registry_target_}).release());
  CreateMultiVolumeRoot();
}

// Closes nothing itself: volumes, timers and the HTTP server are Shutdown's work. Volumes still in
// the table are only reported here.
ClientImplementation::~ClientImplementation() {
  {
    ReaderMutexLock lock(&open_volumes_lock_);
    if (!open_volumes_.empty()) LOG(ERROR) << "Not all volumes were closed.";
  }
  // status_server_ is destroyed with this object, so the handler must drop its pointer before the
  // members go.
  if (crash_handler_ != nullptr) crash_handler_->SetStatusServer(nullptr);
  if (mount_notifier_ != nullptr) mount_notifier_->Release();
}

bool ClientImplementation::RegistersAsService() const {
  return kRegisteringServiceTypes.count(service_type_) > 0;
}

// Raises the open-file limit on request and then reports limits that are too low; no outcome here
// stops the client.
void ClientImplementation::ApplyResourceLimits() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const uint64_t wanted = options_->limit_nofile_;
  // 0 means the limit is left alone, and a soft limit that already suffices is never lowered. With
  // 32768 wanted, soft 1024 and hard 4096, both become 32768; raising the hard limit needs
  // privilege, without which setrlimit fails and the error is logged.
  if (wanted != 0 && limit.rlim_cur < wanted) {
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      LOG(ERROR) << "Failed to set limit specified via option limit-nofile=" << wanted << ": "
                 << ErrnoToString(errno);
    }
  }
  if (limit.rlim_cur < kMinimumOpenFiles) {
    LOG(ERROR) << "Your limit for concurrently opened files (\"ulimit -n\") is set to "
               << limit.rlim_cur
               << ". This is too low for the Norvane client to function properly, and should be "
                  "set to at least "
               << kMinimumOpenFiles
               << ". You can use ulimit, change the system settings or try to use the "
                  "limit-nofile= option when trying to mount using /etc/fstab.";
  }
  rlimit processes{};
  getrlimit(RLIMIT_NPROC, &processes);
  if (processes.rlim_cur < kMinimumProcesses) {
    LOG(WARNING) << "Your limit for number of processes per user is low (\"ulimit -u\") is set to "
                 << processes.rlim_cur
                 << ". Depending on the number of processes you are running as the same user, "
                    "this may be too low for Norvane to function and should be set to at least "
                 << kMinimumProcesses
                 << ". This is usually done by the service files. If you use the client in other "
                    "ways you have to ensure this yourself. The client continues to run now but "
                    "may shutdown when running into resource limits.";
  }
}

// The list is built on the first call and then reused, so registering and unregistering work with
// the same page pointers in the same order. The caller gets a copy of the vector, not of the
// pages.
std::vector<StatusServerPage*> ClientImplementation::GetGlobalStatusPages() {
  static const std::vector<StatusServerPage*> pages = {
      RpcStatusPage::GetInstance(),
      MetricsStatusPage::GetInstance(),
      PrometheusMetricsExporterPage::GetInstance(),
      rpc::EndpointMonitorStatusPage::Get(),
      GetResolverStatuspage(),
      ThreadPoolStatusPage::GetInstance(),
      TimerStatusPage::GetInstance(),
      util::GetLogBuffer(),
      BufferPoolStatusPage::GetInstance(),
      QueuePairStatusPage::GetInstance(),
  };
  return pages;
}

// For a status server other than the client's own. Start goes through RegisterPage instead, so
// that Shutdown knows which pages to take out again.
void ClientImplementation::RegisterGlobalStatusPages(StatusServer* status_server) {
  status_server->RegisterAll(GetGlobalStatusPages());
}

void ClientImplementation::UnregisterGlobalStatusPages(StatusServer* status_server) {
  status_server->UnregisterAll(GetGlobalStatusPages());
}

// The order matters where a step can throw: what has been set up by then is recorded in members,
// and Shutdown removes just that.
void ClientImplementation::Start() {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (!constant->IsDefault()) {
      LOG(INFO) << "GlobalConstant " << constant->GetName() << " is set to "
                << constant->GetValueAsString() << " (default=" << constant->GetDefaultAsString()
                << ")";
    }
  }
  CHECK(!client_uuid_.empty());
  ValidateSystemMetricsOptions();
  // Loaded now so that its outcome (custom file, or the default and why) is logged early.
  GetPatternDetectorNgConfig();

  // Made for every service type but started only for the pushing ones. Shutdown calls Stop for a
  // pushing type even when the options disabled pushes, so an implementation must accept Stop
  // without an earlier Start. It may also be null if the supplied function returns null.
  if (make_metric_pusher_) metric_pusher_ = make_metric_pusher_(client_uuid_, factory_);
  if (kMetricPushServiceTypes.count(service_type_) > 0) {
    if (options_->no_metric_pushes_) {
      LOG(INFO) << "Metric pushes disabled by options";
    } else if (metric_pusher_ != nullptr) {
      metric_pusher_->Start();
    }
  } else {
    LOG(INFO) << "Metric pushes disabled for "
              << "service type " << ServiceTypeName(service_type_);
  }

  if (options_->no_open_file_table_) {
    LOG(INFO) << "Open file table status page fully disabled by options";
  } else {
    open_file_table_ = std::make_unique<OpenFileTableStatusPage>(options_->canonical_mount_point_);
    // The resolver captures this object and is called by the table, so the table must not outlive
    // the client; Shutdown destroys it.
    open_file_table_->SetPathResolver(
        [this](const std::string& volume, int64_t snapshot_version, int64_t file_id) {
          return ResolvePathname(volume, snapshot_version, file_id_t(file_id));
        });
    // Registered directly rather than through RegisterPage, because Shutdown destroys this page
    // earlier than it walks registered_pages_; a pointer left in that list would dangle by then.
    status_server_.Register(open_file_table_.get());
    open_file_table_->Start();
  }

  // The member has to be assigned before the timer is scheduled, since the callback re-arms itself
  // through log_flush_timer_.
  log_flush_timer_ =
      std::make_shared<RegisteredTimer>("PeriodicLogFlush", [this] { PeriodicLogFlush(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(log_flush_timer_, kLogFlushIntervalMs);

  if (!options_->no_statuspage_server_) {
    // The handler asks status_server_ on each request, so the server can start before the pages
    // below are registered. A port already in use throws here, and then none of the later steps
    // run.
    http_server_.Start(options_->http_bind_address_, options_->http_port_,
                       [this](const std::string& path, std::string* content_type) {
                         return status_server_.HandleRequest(path, content_type);
                       });
  } else {
    LOG(INFO) << "HTTP Statuspage server disabled";
  }

  RpcStatusPage::GetInstance()->ApplyConfiguredVerbosity();
  for (StatusServerPage* page : GetGlobalStatusPages()) RegisterPage(page);
  RegisterPage(&constants_page_);
  RegisterPage(&users_page_);
  RegisterPage(&jemalloc_page_);
  RegisterPage(GetPatternDetectorConfigStatusPage());
  if (crash_handler_ != nullptr) {
    // The page belongs to the crash handler, not to the client, and may be null when the process
    // has none.
    minidump_page_ = crash_handler_->GetMinidumpPage(client_uuid_);
    if (minidump_page_ != nullptr) RegisterPage(minidump_page_);
  }
  if (service_type_ == dir::NFS_PROXY) RegisterPage(&nfs_page_);
  RegisterLandingPages();

  // Only a client started without a fixed volume sweeps; one mounted on a single volume keeps it
  // open while idle. The first sweep comes after about an hour, and CloseUnusedVolumes re-arms the
  // timer.
  if (multi_volume_ && closeUnusedVolumes.Get()) {
    close_timer_ = std::make_shared<RegisteredTimer>("ClientImplementation::CloseUnusedVolumes",
                                                     [this] { CloseUnusedVolumes(); });
    GetDefaultTimer()->ScheduleWithDefaultJitter(close_timer_, kCloseUnusedVolumesIntervalMs);
  }
  SubscribeMultiVolumeRoot();

  // Placed after the HTTP server and the pages, so a Start that failed in one of them never
  // reports the mount as established.
  if (mount_notifier_ != nullptr) {
    mount_notifier_->NotifyMounted();
    LOG(INFO) << "Mount point " << options_->mount_point_ << " established";
  }

  if (options_->no_timesync_) {
    TimeSync::GetInstance()->LogDisabled();
  } else {
    TimeSync::GetInstance()->Initialize(factory_);
  }
  metricsGlobalStarttimeMillis.Set(GetClock()->GetSystemCoarseTimeMs());
}

void ClientImplementation::RegisterLandingPages() {
  // The two pages are created once and kept until the client is destroyed; Shutdown only
  // unregisters them. They hold a pointer to status_server_, which is declared before them and is
  // therefore destroyed after them.
  if (landing_page_ == nullptr) {
    landing_page_ = std::make_unique<HttpLandingPage>(&status_server_, "/", client_uuid_, false);
    internal_landing_page_ =
        std::make_unique<HttpLandingPage>(&status_server_, "/internal", client_uuid_, true);
  }
  RegisterPage(landing_page_.get());
  RegisterPage(internal_landing_page_.get());
}

// Does two things that must stay together: the page becomes reachable, and it is noted for
// Shutdown to unregister. Accepting null lets callers pass on the result of an optional page
// without a test.
void ClientImplementation::RegisterPage(StatusServerPage* page) {
  if (page == nullptr) return;
  status_server_.Register(page);
  registered_pages_.push_back(page);
}

void ClientImplementation::PeriodicLogFlush() {
  GetLogging().Flush();
  // The timer does not repeat by itself; without this line the log would be flushed once and then
  // no more on schedule.
  log_flush_timer_->RescheduleWithDefaultJitter(kLogFlushIntervalMs);
}

void ClientImplementation::Shutdown() {
  // exchange lets exactly one caller through, even when several arrive together. The others return
  // at once and do not wait, so a returning Shutdown does not prove that the teardown has finished
  // unless it was the call that did the work.
  if (shutdown_.exchange(true)) return;
  LOG(INFO) << "Shutdown procedure initiated";
  if (mount_notifier_ != nullptr) mount_notifier_->NotifyShutdown();
  // Both callbacks use this object, and the idle sweep closes volumes itself, so the timers are
  // cancelled before the volumes are torn down. Either timer may be null after a Start that threw
  // early.
  if (close_timer_ != nullptr) close_timer_->Cancel();
  if (log_flush_timer_ != nullptr) log_flush_timer_->Cancel();
  TimeSync::GetInstance()->Stop();

  // An unreachable registry must not keep the client from closing its volumes, so a
  // NorvaneException is logged and the teardown goes on.
  try {
    DeregisterService();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Failed to deregister service: " << e.what();
  }

  // The analysis stops before the volumes close their files, which deregisters them.
  if (open_file_table_ != nullptr) open_file_table_->StopTimer();
  CloseAllVolumes();
  {
    // The inner scope releases the lock as soon as the map is empty, so it is not held during the
    // steps that follow.
    MutexLock tenants(&tenant_map_mutex_);
    tenant_map_.clear();
  }
  if (open_file_table_ != nullptr) {
    // Stop, unregister, reset: the status server must lose its pointer before the page is
    // destroyed.
    open_file_table_->Stop();
    status_server_.Unregister(open_file_table_.get());
    open_file_table_.reset();
  }
  StopMultiVolumeRoot();

  // Stopped ahead of unregistering the remaining pages, so the client's own server no longer
  // serves them while they are taken out.
  http_server_.Stop();
  if (nested_status_server_page_ != nullptr) {
    // The page sits in a server this client does not own, so the parent must still exist when
    // Shutdown runs.
    CHECK(parent_status_server_ != nullptr);
    parent_status_server_->Unregister(nested_status_server_page_.get());
    nested_status_server_page_.reset();
  }

  // Only what Start registered: a Start that threw part-way left the rest unregistered.
  for (StatusServerPage* page : registered_pages_) status_server_.Unregister(page);
  registered_pages_.clear();

  if (kMetricPushServiceTypes.count(service_type_) > 0 && metric_pusher_ != nullptr) {
    metric_pusher_->Stop();
    metric_pusher_.reset();
  }
}

// The parent pointer is kept so that Shutdown can take the page out again. The CHECKs end the
// process on a second call or a null parent; without the first two, the earlier page would be
// destroyed while still registered with its parent.
void ClientImplementation::RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri,
                                                       const std::string& title) {
  CHECK(parent_status_server_ == nullptr);
  CHECK(nested_status_server_page_ == nullptr);
  CHECK(parent != nullptr);
  parent_status_server_ = parent;
  nested_status_server_page_ = std::make_unique<NestedStatusServer>(&status_server_, uri, title);
  parent_status_server_->Register(nested_status_server_page_.get());
}

// ---- Registration with the registry.

bool ClientImplementation::RegisterService(const char* address, int32_t port) {
  // Other service types get false without any call to the registry.
  if (!RegistersAsService()) return false;
  try {
    RegisterAsService(address, port);
    // RegisterAsService returns normally in some cases where it did not register, so the revision
    // it stored is the test. A repeated call on a registered client returns early there, finds the
    // stored revision above 0 and yields true.
    if (minimal_metadata_revision_.load() > 0) return true;
    const std::string text =
        "This client version too new and not compatible with the metadata service version. "
        "Update your Norvane services!";
    LOG(ERROR) << text;
    // Thrown only to reach the handler below, which logs it and turns it into false.
    throw NorvaneException(text);
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Failed to register as service: " << e.what();
    return false;
  }
}

void ClientImplementation::RegisterAsService(const char* address, int32_t port) {
  // Makes a repeated call harmless: once registered, nothing is sent again until DeregisterService
  // has cleared the flag.
  if (registered_.load()) return;
  if (client_uuid_.empty()) {
    LOG(ERROR) << "Could not register as service. Please set UUID in service configuration.";
    return;
  }
  CHECK(service_client_ != nullptr) << "Registry client is NULL";

  std::string hostname = GetLocalHostnameOverride();
  if (hostname.empty()) hostname = GetLocalHostname();
  std::set<std::string> addresses;
  if (!hostname.empty()) addresses = ResolveHostname(hostname);
  // Past this block the set has at least one element, which the announcement of the status server
  // relies on. A client with neither a resolvable host name nor a bind address gives up before
  // contacting the registry.
  if (addresses.empty()) {
    if (options_->http_bind_address_.empty()) {
      LOG(ERROR) << "Failed to register as service: Cannot resolve hostname " << hostname
                 << ". Use mount option http-bind-address";
      return;
    }
    addresses.insert(options_->http_bind_address_);
  }

  dir::SetupServiceRequest setup_request;
  setup_request.set_hostname(hostname);
  setup_request.set_service_uuid(client_uuid_);
  // The cast is only done for a known enum value; otherwise the field stays unset in the request.
  if (dir::ServiceOrDeviceType_IsValid(service_type_)) {
    setup_request.set_service_type(static_cast<dir::ServiceOrDeviceType>(service_type_));
  }
  setup_request.set_release_version(GetShortVersion());
  setup_request.set_service_revision(1);
  dir::SetupServiceResponse setup_response;
  {
    RpcControl control;
    service_client_->setupService(&control, &setup_request, &setup_response);
    // Blocks until the answer is there and throws when the call failed, so the code below reads a
    // complete response.
    control.Wait();
  }

  // An answer that does not mention uploads leaves the crash handler as it is. The local option
  // only blocks switching uploads on; a "disabled" from the registry is still passed on.
  if (setup_response.has_client_config() && setup_response.client_config().has_upload_minidumps()) {
    const bool upload = setup_response.client_config().upload_minidumps();
    if (upload && options_->disallow_minidump_upload_) {
      LOG(INFO) << "Automatic minidump upload enabled by global system configuration, but "
                   "disallowed by the local option disallow-minidump-upload";
    } else {
      LOG(INFO) << "Automatic minidump upload " << (upload ? "enabled" : "disabled")
                << " by global system configuration";
      if (crash_handler_ != nullptr) crash_handler_->SetMinidumpUploadEnabled(upload);
    }
  }
  if (!setup_response.failure_domain_path().empty()) {
    LOG(INFO) << "Located in failure domain " << setup_response.failure_domain_path();
    factory_->SetFailureDomain(setup_response.failure_domain_path());
  }
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& constant : setup_response.global_constant()) {
    overrides.emplace_back(constant.name(), constant.value());
  }
  // Applied before the revision is checked, so the overrides take effect even when the registry
  // turns out to be incompatible and no registration follows.
  ApplyGlobalConstantOverrides(overrides);
  // The first METADATA_SERVICE entry counts. When the list has none the value stays 0, which is
  // treated as incompatible.
  int64_t revision = 0;
  for (const auto& entry : setup_response.minimal_revision()) {
    if (entry.service_type() == dir::METADATA_SERVICE) {
      revision = entry.revision();
      break;
    }
  }
  // Stored before the early return, because RegisterService judges the outcome by this value, 0
  // included.
  minimal_metadata_revision_.exchange(revision);
  if (revision <= 0) return;

  dir::RegisterServiceRequest request;
  request.set_service_uuid(client_uuid_);
  if (setup_response.has_cluster_uuid()) {
    clientServiceClusterUuid.Set(setup_response.cluster_uuid());
    if (crash_handler_ != nullptr) crash_handler_->SetClusterUuid(setup_response.cluster_uuid());
  }
  // A null address means there is no NFS endpoint to announce; the port is then ignored.
  if (address != nullptr) {
    dir::db::NetworkEndpoint* nfs = request.mutable_additional_service_address();
    nfs->set_protocol(dir::db::NetworkEndpoint::NFS);
    nfs->set_ip_address(address);
    nfs->set_port(port);
  }
  if (http_server_.IsStarted() && !options_->no_statuspage_server_) {
    const std::string bind_address = http_server_.GetAddress();
    std::string announced;
    if (bind_address == "0.0.0.0" || bind_address == "::0" || bind_address.empty()) {
      CHECK(!addresses.empty());
      announced = *addresses.begin();
      // A loopback address is still announced, with a warning: registration matters even if the
      // status pages cannot be reached from elsewhere.
      if (IsLocalhostAddress(announced)) {
        LOG(WARNING) << "Hostname resolves to a localhost address. Status Pages will not be "
                        "accessible from the Web Console. Please ensure that \""
                     << hostname
                     << "\" resolves to the public ip address of the machine. This is likely an "
                        "issue with /etc/hosts or DNS.";
      }
    } else {
      announced = bind_address;
      if (IsLocalhostAddress(announced)) {
        LOG(WARNING) << "HTTP status page server is bound to " << announced
                     << " which is not reachable from the WebConsole";
      }
    }
    dir::db::NetworkEndpoint* status = request.mutable_status_server();
    status->set_protocol(dir::db::NetworkEndpoint::HTTP);
    status->set_ip_address(announced);
    // The port comes from the running server, not from the option it was started with.
    status->set_port(http_server_.GetPort());
    LOG(INFO) << "Announcing HTTP status server address " << announced;
  }
  request.set_rdma_enabled(VerbsContext::GetGlobal() != nullptr);
  {
    dir::RegisterServiceResponse response;
    RpcControl control;
    service_client_->registerService(&control, &request, &response);
    control.Wait();
  }

  RegisterServiceUuidQualifier(client_uuid_);
  clientServiceUuid.Set(client_uuid_);
  // Reached only when Wait did not throw, so a failed call leaves the client unregistered and a
  // later attempt runs the whole exchange again.
  registered_.store(true);
  LOG(INFO) << "Registered as service (uuid " << client_uuid_ << ")";
}

// Handles each override on its own: one that is refused is skipped and the rest are still applied.
// Nothing is thrown or returned, so the log is the only record of the outcome.
void ClientImplementation::ApplyGlobalConstantOverrides(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  for (const auto& [name, value] : overrides) {
    if (IsFixedAtStart(name)) {
      LOG(INFO) << "Could not override constant " << name
                << ": it is only read when the client starts";
      continue;
    }
    GlobalConstantInterface* const constant = FindGlobalConstant(name);
    // SetFromString reports whether the text was accepted. The null test comes first in this
    // condition and the next, since the lookup yields null for a name this client does not have.
    if (constant != nullptr && constant->SetFromString(value)) {
      LOG(INFO) << "Constant " << name << " set to " << value << " by the registry";
    } else if (constant != nullptr && !constant->GetRangeAsString().empty()) {
      // The value stays; the operator learns what the registry would have to send.
      LOG(WARNING) << "Could not override constant " << name << ": it takes values from "
                   << constant->GetRangeAsString();
    } else if (name.find("featureManager") == std::string::npos) {
      // Covers unknown names as well as known constants that refused the value without stating a
      // range. Names containing "featureManager" are passed over without a message.
      LOG(INFO) << "Could not override constant " << name;
    }
  }
}

void ClientImplementation::DeregisterService() {
  // Does nothing for a client that never registered, so Shutdown can call it for every service
  // type.
  if (!registered_.load() || client_uuid_.empty()) return;
  CHECK(service_client_ != nullptr) << "Registry client is NULL";
  dir::DeregisterServiceRequest request;
  request.set_service_uuid(client_uuid_);
  request.set_deregister_available_service(true);
  dir::DeregisterServiceResponse response;
  RpcControl control;
  // Retries are limited to redirects, so a registry that fails for another reason surfaces as an
  // exception, which Shutdown logs before moving on.
  control.SetRetryMode(kRpcRetryOnlyRedirect);
  service_client_->deregisterService(&control, &request, &response);
  control.Wait();
  // Cleared only after the registry confirmed; when Wait throws, the client still counts as
  // registered and the call can be repeated.
  registered_.store(false);
  LOG(INFO) << "Deregistered as service (uuid " << client_uuid_ << ")";
}

}  // namespace norvane
