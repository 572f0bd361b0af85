#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/context.h"
#include "base/posix_io.h"
#include "db/database.h"
#include "db/local.h"
#include "db/pg/database.h"
#include "db/pg/url.h"
#include "db/read_pool.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "reconcile/reconciler.h"
#include "server/router/router.h"
#include "server/server.h"
#include "tasks/process_events.h"
#include "tasks/scheduler.h"
#include "utils/cert_operations.h"
#include "utils/config.h"
#include "utils/dotenv.h"
#include "utils/utils.h"
#include "vcenter/address.h"
#include "vcenter/credentials.h"
#include "version/version.h"

namespace pelorn::app {
namespace {

using namespace std::chrono_literals;

// Both jobs first run this long after they are registered.
constexpr auto kFirstRunDelay = 10s;

void writeStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

// A start-up stage that failed: its entry, then exit status 1.
int fail(log::Logger& logger, log::Message msg, const Error& err) {
  logger.Error(msg, "error", err);
  return 1;
}

// The handle and the read routes' connections of a database server named by DATABASE_URL (and
// DATABASE_READ_URL, when the reads come from a replica). Only the redacted URL is ever logged.
Result<std::pair<std::unique_ptr<db::Database>, std::unique_ptr<db::ReadPool>>> openServerDatabase(
    log::Logger& logger, const std::string& url, const std::string& read_url) {
  auto parsed = db::pg::ParseDatabaseUrl(url);
  if (!parsed) return parsed.error();
  auto read_from = parsed;
  if (!read_url.empty()) {
    read_from = db::pg::ParseDatabaseUrl(read_url, "DATABASE_READ_URL");
    if (!read_from) return read_from.error();
  }
  logger.Info("using database server", "url", parsed->Redacted(), "reads", read_from->Redacted());
  auto database = db::pg::Open(logger, *parsed);
  if (!database) return database.error();
  return std::pair{std::move(*database), db::pg::OpenReads(*read_from)};
}

tasks::Scheduler::JobOptions jobOptions() {
  return {.singleton = true, .start_at = std::chrono::system_clock::now() + kFirstRunDelay};
}

int run() {
  if (auto loaded = utils::LoadDotenv(utils::GetFilePath(".env")); !loaded) {
    writeStderr("Error loading .env file\n");
    return 2;
  }

  const std::unique_ptr<log::Logger> logger = log::Logger::New(log::GetLevel(), log::GetOutput());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  // The SQLite file unless a database server is named; every step below is the store's own.
  std::string db_path;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<db::ReadPool> reads;
  if (const std::string url = utils::DatabaseUrl(); !url.empty()) {
    auto opened = openServerDatabase(*logger, url, utils::DatabaseReadUrl());
    if (!opened) return fail(*logger, "Failed to create database", opened.error());
    database = std::move(opened->first);
    reads = std::move(opened->second);
  } else {
    db_path = utils::GetFilePath("db.sqlite3");
    auto created = db::New(*logger, db_path);
    if (!created) return fail(*logger, "Failed to create database", created.error());
    database = std::move(*created);
  }

  // The copy is what an admin rolls back to when this build turns out wrong for them.
  auto backup = database->PrepareUpgrade();
  if (!backup) return fail(*logger, "database not migrated", backup.error());
  if (!backup->empty()) {
    logger->Info("database backed up before migrating", "file", db_path, "backup", *backup);
  }
  if (auto migrated = database->Migrate(); !migrated) {
    return fail(*logger, "failed to migrate database", migrated.error());
  }
  if (auto migrated = database->MigratePelorn(); !migrated) {
    return fail(*logger, "failed to migrate database", migrated.error());
  }
  // A file the service cannot write, or whose pages are damaged, would only show at the first
  // event, which would then be lost; better not to start.
  if (auto usable = database->CheckUsable(); !usable) {
    logger->Error("database file is not usable", "file", db_path, "error", usable.error());
    return 1;
  }

  // The read routes' own connections, so that an export never holds the write connection.
  if (!reads) {
    auto read_pool = db::ReadPool::New("file:" + db_path);
    if (!read_pool) return fail(*logger, "Failed to create database", read_pool.error());
    reads = std::move(*read_pool);
  }

  auto scheduled = tasks::Scheduler::New();
  if (!scheduled) return fail(*logger, "failed to create scheduler", scheduled.error());
  const std::unique_ptr<tasks::Scheduler> scheduler = std::move(*scheduled);

  const std::string bind_address = utils::BindAddress();
  const bool bind_disable_tls = utils::BindDisableTls();
  const std::string tls_cert_filename = utils::TlsCertFilename();
  const std::string tls_key_filename = utils::TlsKeyFilename();

  // Checked whether or not TLS is on, so switching it on later finds a certificate.
  if (!utils::FileExists(tls_cert_filename) || !utils::FileExists(tls_key_filename)) {
    logger->Warn("Specified TLS certificate or private key do not exist", "certificate",
                 tls_cert_filename, "tls-key", tls_key_filename);
    utils::GenerateCerts(tls_cert_filename, tls_key_filename);
  }

  const std::unique_ptr<monitor::Monitor> monitor = monitor::Monitor::New();

  // Read once: the file's mode and owner are checked here, and a file that is refused stops the
  // start rather than leaving its vCenters' events to fail one by one.
  vcenter::Credentials credentials;
  if (const std::string file = utils::VcenterCredentialsFile(); !file.empty()) {
    auto loaded = vcenter::Credentials::Load(file);
    if (!loaded) {
      logger->Error("VCENTER_CREDENTIALS_FILE is not usable", "file", file, "error",
                    loaded.error());
      return 1;
    }
    credentials = std::move(*loaded);
    logger->Debug("Loaded vCenter credentials", "file", file, "vcenters",
                  credentials.Logins().size());
  }

  const auto reconcile_interval = utils::ReconcileInterval();
  if (!reconcile_interval) {
    return fail(*logger, "invalid setting", reconcile_interval.error());
  }

  const std::chrono::nanoseconds cron_frequency = utils::CronFrequency();
  const std::chrono::nanoseconds settle_delay = utils::SettleDelay();
  const std::uint64_t max_body_bytes = utils::MaxBodyBytes();
  const std::string api_token = utils::ApiToken();
  logger->Debug("Setting VM polling cronjob frequency to", "frequency", cron_frequency);
  // The job's retry pauses start at one polling interval.
  tasks::CronTask cron_task(
      logger.get(), database.get(),
      {.interval = cron_frequency, .monitor = monitor.get(), .credentials = &credentials});
  cron_task.RefreshAgedOutCount(ctx, *logger);

  // The vCenter session reads the list itself at each login; this is only the early notice.
  if (utils::VcenterAllowedHosts().empty() && credentials.Logins().empty()) {
    logger->Warn(
        "VCENTER_ALLOWED_HOSTS not set: no vCenter may be contacted, events stay unprocessed");
  }
  // An http:// entry is allowed on purpose (a lab, a proxy on the host), but whoever sees the
  // wire sees the vCenter password, so every start says so once per entry.
  for (const auto& allowed : vcenter::ParseAllowedHosts(utils::VcenterAllowedHosts())) {
    if (allowed.scheme == "http") {
      logger->Warn(
          "VCENTER_ALLOWED_HOSTS entry allows plain http: vCenter logins to it travel "
          "unencrypted",
          "entry", allowed.entry);
    }
  }
  for (const auto& allowed : credentials.Hosts()) {
    if (allowed.scheme == "http") {
      logger->Warn(
          "VCENTER_CREDENTIALS_FILE entry allows plain http: vCenter logins to it travel "
          "unencrypted",
          "entry", allowed.entry);
    }
  }

  auto event_job = scheduler->NewJob(
      cron_frequency,
      [&cron_task, &logger, ctx = ctx] {
        // RunVmCheck logs its own failures.
        (void)cron_task.RunVmCheck(ctx, *logger);
      },
      jobOptions());
  if (!event_job) return fail(*logger, "failed to start cron jobs", event_job.error());
  logger->Debug("Created event processing cron job", "job", log::Id{*event_job});
  // A new event asks for a run a little later rather than at once, so that a burst of events
  // is taken by one run; the scheduler keeps an ask made during a run for after it.
  std::function<void()> event_stored;
  if (settle_delay > std::chrono::nanoseconds::zero()) {
    event_stored = [&scheduler, job = *event_job, settle_delay] {
      (void)scheduler->RunExtra(
          job, std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(settle_delay));
    };
  }

  auto polling_job = scheduler->NewJob(
      cron_frequency, [] {}, jobOptions());
  if (!polling_job) return fail(*logger, "failed to start cron jobs", polling_job.error());
  logger->Debug("Created vcenter polling cron job", "job", log::Id{*polling_job});

  // Sweeps are opt-in: unset, no job is made and POST /api/reconcile says so. The first sweep
  // comes one interval after the start, not with the event job's first run: a restart should
  // not sweep every vCenter, and POST /api/reconcile sweeps at once when wanted.
  std::string reconcile_job;
  reconcile::Options reconcile_options{.credentials = &credentials};
  if (*reconcile_interval) {
    reconcile_options.start = [&scheduler, &reconcile_job] {
      (void)scheduler->RunExtra(reconcile_job, std::chrono::steady_clock::now());
    };
  }
  reconcile::Reconciler reconciler(*logger, *database, *monitor, std::move(reconcile_options));
  if (*reconcile_interval) {
    auto job = scheduler->NewJob(
        **reconcile_interval, [&reconciler, ctx = ctx] { (void)reconciler.SweepAll(ctx); },
        {.singleton = true,
         .start_at = std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         **reconcile_interval)});
    if (!job) return fail(*logger, "failed to start cron jobs", job.error());
    reconcile_job = *job;
    logger->Info("reconciliation sweeps on", "interval", **reconcile_interval, "job",
                 log::Id{reconcile_job});
  }

  scheduler->Start();

  if (api_token.empty()) {
    logger->Warn("API token not set: the /api/ routes accept requests from anyone");
  }
  http::Handler handler = router::New(
      *logger, *database, std::string(version::BuildTime), std::string(version::Sha1Ver),
      std::string(version::RuntimeVersion()),
      router::Options{.api_token = api_token,
                      .aged_out_count = [&cron_task] { return cron_task.AgedOutCount(); },
                      .reads = reads.get(),
                      .monitor = monitor.get(),
                      .credentials = &credentials,
                      .event_stored = std::move(event_stored),
                      .database_path = db_path,
                      .reconciler = &reconciler});

  const unsigned max_handlers = utils::MaxHandlers();
  const server::Limits limits{
      .max_handlers = max_handlers,
      .max_slow_handlers = utils::MaxModifyHandlers(max_handlers),
      // The modify handler, and /api/event for reconfigurations and placements, may look the VM
      // up in a vCenter that never answers.
      .slow_paths = {"/api/event/vm/modify", "/api/event"},
      .slow_request = router::MayWaitOnPeer,
      // An export streams for as long as its client takes to read it.
      .max_read_handlers = utils::MaxReadHandlers(max_handlers),
      .read_paths = router::ReadPaths(),
      // Only the API, the browser pages, /metrics and /readyz wait on the database or a vCenter.
      .worker_prefixes = router::WorkerPrefixes(),
      .max_inflight_body_bytes = utils::MaxInflightBodyBytes(max_body_bytes),
      .max_connections = utils::MaxConnections(),
  };
  server::Server srv(*logger, [&scheduler] { return scheduler->Shutdown(); }, cancel, bind_address,
                     {.handler = std::move(handler),
                      .body_limit = max_body_bytes,
                      .limits = limits,
                      .disable_tls = bind_disable_tls,
                      .tls_cert_filename = tls_cert_filename,
                      .tls_key_filename = tls_key_filename,
                      .on_listening = [&monitor](bool up) { monitor->SetListening(up); }});
  // A listener that could not start has been logged and shut down like an interrupt; the
  // status tells a service manager that the service is not running.
  const int status = srv.StartAndWait() ? 0 : 1;

  if (auto closed = reads->Close(); !closed) {
    logger->Error("failed to close database", "error", closed.error());
  }
  if (auto closed = database->Close(); !closed) {
    logger->Error("failed to close database", "error", closed.error());
  }
  return status;
}

// Every kept-alive client holds a descriptor; the usual soft limit of 1024 would let a few
// hundred idle clients lock everyone else out, while the hard limit is there to be used.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// glibc serves a large block from an arena once a block that size was freed (its mmap threshold
// follows the largest freed one), and an arena of another thread keeps its top however much is
// free, where malloc_trim cannot reach it: every 16 MiB body a worker thread ever held stayed
// resident. Fixing the threshold keeps bodies and their copies mapped apart, returned when freed.
// The handler workers would each get an arena of their own as well (glibc allows eight per
// core), each with its own free space kept: they share as many as there are cores.
void keepLargeBlocksMapped() {
  constexpr int kMmapThreshold = 128 << 10;  // glibc's own starting value
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

}  // namespace

int Run() {
  raiseOpenFileLimit();
  keepLargeBlocksMapped();
  try {
    return run();
  } catch (const std::exception& e) {
    writeStderr(std::string("fatal: ") + e.what() + "\n");
    return 1;
  } catch (...) {
    writeStderr("fatal: unknown exception\n");
    return 1;
  }
}

}  // namespace pelorn::app
