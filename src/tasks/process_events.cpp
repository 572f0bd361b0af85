#include "tasks/process_events.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "vcenter/disk.h"
#include "vcenter/vcenter.h"

namespace pelorn::tasks {
namespace {

// Site Recovery Manager marks the placeholder VMs it creates on the recovery site with its own
// extension key. ManagedByInfo carries that key in `extensionKey`; its `type` is only the entity
// kind the extension defines, so the key is what identifies SRM.
constexpr std::string_view kSrmExtensionKey = "com.vmware.vcDr";

// The same wall-clock time on the previous calendar day, so the window is 23 or 25 hours long
// across a daylight-saving change.
int64_t oneDayBefore(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday -= 1;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

std::string_view textOf(const queries::NullableString& v) {
  return v.Valid ? std::string_view(v.String) : std::string_view();
}

// What one event's lookup found; fresh for every event so nothing carries over.
struct VmFacts {
  int32_t numVcpus = 0;
  int32_t numRam = 0;
  double totalDiskGB = 0;
  int64_t srmPlaceholder = 0;
  int64_t isTemplate = 0;
  int64_t poweredOn = 0;
  std::string folderPath;
  bool foundVm = false;
  std::string name;
  std::string resourcePool;
};

using namespace std::chrono_literals;

// Past an hour a pause no longer saves much, and the event still gets a try every hour of its
// day.
constexpr std::chrono::nanoseconds kMaxPause = 1h;
// A source's pause is kept this long after its last failure; its events are out of the window by
// then.
constexpr std::chrono::nanoseconds kSourceMemory = 24h;
// Distinct (source, cause) pairs and failed sources one run keeps count of; past that a failure
// is logged as it always was. A run's memory stays bounded whatever the senders put in "source".
constexpr std::size_t kMaxTallied = 10000;

// What failed in one run, for its closing lines: which sources failed (and how many of their
// events were skipped after that), and how often each failure repeated per source.
class RunTally {
 public:
  bool SourceFailed(const std::string& source) const { return skipped_.contains(source); }
  void MarkSourceFailed(const std::string& source) {
    if (skipped_.size() < kMaxTallied) skipped_.emplace(source, 0);
  }
  void Skipped(const std::string& source) {
    ++skipped_[source];
    ++skipped_total_;
  }
  int64_t SkippedTotal() const { return skipped_total_; }
  void Waiting() { ++waiting_; }

  // True for the first failure of its kind from `source` in this run: that one is logged in
  // full, the others only counted. `cause` is a message literal.
  bool First(const std::string& source, std::string_view cause) {
    auto key = std::make_pair(source, cause);
    if (auto it = repeats_.find(key); it != repeats_.end()) {
      ++it->second;
      return false;
    }
    if (repeats_.size() < kMaxTallied) repeats_.emplace(std::move(key), 0);
    return true;
  }

  void Report(log::Logger& logger) const {
    for (const auto& [source, skipped] : skipped_) {
      if (skipped > 0) {
        logger.Error("skipped events of unreachable vCenter", "source", source, "skipped", skipped);
      }
    }
    for (const auto& [key, count] : repeats_) {
      if (count > 0) {
        logger.Error("failure repeated for more events", "source", key.first, "cause", key.second,
                     "count", count);
      }
    }
    if (waiting_ > 0) logger.Debug("events waiting for their retry", "waiting", waiting_);
  }

 private:
  std::map<std::string, int64_t> skipped_;
  std::map<std::pair<std::string, std::string_view>, int64_t> repeats_;
  int64_t waiting_ = 0;
  int64_t skipped_total_ = 0;
};

// CronOptions::now, filled in.
using Now = std::function<std::chrono::system_clock::time_point()>;

// A run's vCenter sessions, one per source: logged in at the source's first event, out at the
// end of the run. A source whose login failed is not asked again in the run (the tally skips its
// events), so a failed login is not kept.
class Sessions {
 public:
  Sessions(log::Logger& logger, const CronOptions& options) : logger_(logger), options_(options) {}
  ~Sessions() { LogoutAll(); }
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The logged-in session for `source`, or nullptr when its login failed (Login logged why).
  vcenter::Vcenter* For(const std::string& source) {
    const auto now = std::chrono::steady_clock::now();
    if (auto it = open_.find(source); it != open_.end()) {
      // A vCenter ends a session left idle for long (30 minutes unless configured otherwise);
      // one that waited while other sources' events took that long is renewed before use.
      if (now - it->second.last_use < kMaxIdle) {
        it->second.last_use = now;
        return it->second.vc.get();
      }
      Drop(source);
    }
    // Sources are whatever the senders wrote; only allowed ones log in, but their spellings are
    // many, so the sessions held at once are bounded too.
    if (open_.size() >= kMaxSessions) Drop(order_.front());
    logger_.Debug("connecting to vcenter", "vcenter", source);
    auto vc = vcenter::Vcenter::New(logger_, options_.credentials, options_.monitor);
    if (!vc->Login(source)) return nullptr;
    order_.push_back(source);
    return open_.emplace(source, Open{std::move(vc), now}).first->second.vc.get();
  }

  // The run's end: every session logged out.
  void LogoutAll() {
    while (!order_.empty()) Drop(order_.front());
  }

  // Logs the source's session out, if it has one, and forgets it. `source` is a copy: it may be
  // one of order_'s own.
  void Drop(std::string source) {
    auto it = open_.find(source);
    if (it == open_.end()) return;
    if (auto st = it->second.vc->Logout(); !st) {
      logger_.Error("unable to logout of vcenter", "vcenter", source, "error", st.error());
    }
    open_.erase(it);
    std::erase(order_, source);
  }

 private:
  static constexpr std::size_t kMaxSessions = 32;
  static constexpr std::chrono::minutes kMaxIdle{10};

  struct Open {
    std::unique_ptr<vcenter::Vcenter> vc;
    std::chrono::steady_clock::time_point last_use;
  };

  log::Logger& logger_;
  const CronOptions& options_;
  std::map<std::string, Open> open_;
  std::vector<std::string> order_;  // opening order, oldest first
};

// kSourceFailed: the vCenter itself did not answer properly (refused login, no connection, a
// time-out, an answer it should not send), so its other events would fare no better this run.
enum class Outcome { kStored, kSourceFailed, kFailed };

class EventRun {
 public:
  EventRun(const Context& ctx, log::Logger& logger, db::Database& database,
           const queries::Events& event, RunTally& tally, Sessions& sessions, const Now& now)
      : ctx_(ctx),
        logger_(logger),
        database_(database),
        event_(event),
        tally_(tally),
        sessions_(sessions),
        now_(now) {}

  Outcome Process() {
    // A VM that already has its live row needs no vCenter dialogue: a forwarder that routes
    // other event types of the VM (power changes, migrations) to the create route would
    // otherwise add a row per event.
    auto live = liveRow(database_.Queries());
    if (!live) {
      fail("unable to check inventory for vm", "vm_id", textOf(event_.VmId), "error", live.error());
      return Outcome::kFailed;
    }
    if (*live) return markKnown(**live) ? Outcome::kStored : Outcome::kFailed;

    // Login has logged the refusal; the run asks this source nothing more, so that line comes
    // once per source and run.
    vcenter::Vcenter* vc = sessions_.For(event_.Source);
    if (!vc) {
      logger_.Error("vCenter login failed, its events wait for a later run", "event_id", event_.Eid,
                    "vcenter", event_.Source);
      return Outcome::kSourceFailed;
    }
    // The session outlives this lookup: its deadline bounds one lookup, not the run.
    vc->RestartDeadline();
    lookUp(*vc);
    const bool transport_failed = vc->TransportFailed();
    // A dialogue cut short may have left the connection mid-answer: the next event of the source
    // starts a session of its own.
    if (transport_failed) sessions_.Drop(event_.Source);

    if (!facts_.foundVm) {
      logger_.Debug("Not adding to Inventory due to missing vcenter config property", "vm_name",
                    textOf(event_.VmName));
      return transport_failed ? Outcome::kSourceFailed : Outcome::kFailed;
    }
    return store() ? Outcome::kStored : Outcome::kFailed;
  }

 private:
  void lookUp(vcenter::Vcenter& vc) {
    auto found = vc.FindVMByIDWithDatacenter(textOf(event_.VmId), textOf(event_.DatacenterId));
    if (!found) {
      fail("Can't locate vm in vCenter", "vmID", textOf(event_.VmId), "error", found.error());
      return;
    }
    if (!found->has_value()) {
      logger_.Debug("didn't find VM", "vm_id", textOf(event_.VmId));
      return;
    }
    logger_.Debug("found VM");
    const vcenter::VmProperties& props = **found;
    const vcenter::VirtualMachine& vm = props.Vm;
    facts_.name = vm.name;
    facts_.resourcePool = props.ResourcePool;

    if (vm.config) {
      const auto& config = *vm.config;
      facts_.numRam = config.hardware.memoryMB;
      facts_.numVcpus = config.hardware.numCPU;
      facts_.totalDiskGB = vcenter::ProvisionedDiskGiB(vm);
      if (config.managedBy && config.managedBy->extensionKey == kSrmExtensionKey) {
        logger_.Debug("VM ManagedBy indicates managed by SRM");
        facts_.srmPlaceholder = 1;
      }
      facts_.isTemplate = config.template_ ? 1 : 0;
      if (auto path = vc.GetVMFolderPath(vm); !path) {
        fail("failed to get vm folder path", "error", path.error());
      } else {
        facts_.folderPath = *path;
        logger_.Debug("Found vm folder path", "folder_path", facts_.folderPath);
      }
      facts_.foundVm = true;
    } else {
      fail("Empty VM config");
    }

    logger_.Debug("VM has runtime data", "power_state", vm.powerState);
    // Only a running VM counts as powered on; suspended and powered-off VMs store 0.
    facts_.poweredOn = vm.powerState == "poweredOn" ? 1 : 0;
  }

  queries::CreateInventoryParams params() const {
    queries::CreateInventoryParams p;
    p.Name = facts_.name;
    p.Vcenter = event_.Source;
    p.VmId = event_.VmId;
    p.EventKey = event_.EventKey;
    p.CloudId = queries::StringOrNull(event_.CloudId);
    p.CreationTime = event_.EventTime;
    p.ResourcePool = queries::StringOrNull(facts_.resourcePool);
    p.VmType = {};
    p.IsTemplate = {facts_.isTemplate, true};
    p.Datacenter = event_.DatacenterName;
    p.Cluster = event_.ComputeResourceName;
    p.Folder = queries::StringOrNull(facts_.folderPath);
    p.ProvisionedDisk = queries::PositiveOrNull(facts_.totalDiskGB);
    p.InitialVcpus = queries::PositiveOrNull(static_cast<int64_t>(facts_.numVcpus));
    p.InitialRam = queries::PositiveOrNull(static_cast<int64_t>(facts_.numRam));
    p.SrmPlaceholder = {facts_.srmPlaceholder, true};
    p.PowerState = {facts_.poweredOn, true};
    return p;
  }

  // The 'create' entry of the row the event became, with the event's own columns.
  queries::CreateLedgerEntryParams ledgerEntry(const queries::Inventory& row) const {
    queries::CreateLedgerEntryParams entry;
    entry.RecordedTime = static_cast<int64_t>(std::chrono::system_clock::to_time_t(now_()));
    entry.Kind = "create";
    entry.EventTime = row.CreationTime;
    entry.CloudId = queries::StringOrNull(event_.CloudId);
    entry.Source = queries::StringOrNull(event_.Source);
    entry.EventKey = event_.EventKey;
    entry.ChainId = queries::StringOrNull(event_.ChainId);
    entry.VmId = event_.VmId;
    entry.UserName = event_.UserName;
    entry.EventId = {event_.Eid, true};
    entry.InventoryId = {row.Iid, true};
    return entry;
  }

  // The VM's live row from the vCenter the event came from, if it has one.
  Result<std::optional<queries::Inventory>> liveRow(queries::Queries& q) const {
    auto row = q.GetLiveInventory(ctx_, {.Vcenter = event_.Source, .VmId = event_.VmId});
    if (row) return std::optional<queries::Inventory>(std::move(*row));
    if (row.error().Is(queries::kNoRows)) return std::optional<queries::Inventory>();
    return row.error();
  }

  // The event adds nothing to the VM's live row: it is done without a second one.
  bool markKnown(const queries::Inventory& row) {
    if (auto marked = database_.Queries().UpdateEventsProcessed(ctx_, event_.Eid); !marked) {
      fail("Unable to mark this event as processed", "error", marked.error());
      return false;
    }
    logKnown(row);
    return true;
  }

  void logKnown(const queries::Inventory& row) {
    logger_.Info("vm already in inventory, event marked processed without a new row", "event_id",
                 event_.Eid, "iid", row.Iid, "vm_id", textOf(row.VmId), "vcenter", row.Vcenter);
  }

  // The row, its "Ledger" entry and the processed mark commit together: a failure of any leaves
  // none, so a retried event can never add a second row (or entry) for the same VM. The live row
  // is looked for again inside the transaction: an import may have stored the VM during the
  // dialogue.
  bool store() {
    logger_.Debug("Adding to Inventory table", "vm_name", textOf(event_.VmName), "vcpus",
                  facts_.numVcpus, "ram", facts_.numRam, "dc", textOf(event_.DatacenterId));
    const queries::CreateInventoryParams p = params();
    logger_.Debug("database params", "params", p);

    enum class Step { kCheck, kInsert, kMark, kCommit } failed_at = Step::kCheck;
    std::optional<queries::Inventory> row;
    std::optional<queries::Inventory> known;
    auto st = database_.InTx(ctx_, [&](queries::Queries& q) -> Status {
      auto live = liveRow(q);
      if (!live) return live.error();
      known = std::move(*live);
      if (!known) {
        failed_at = Step::kInsert;
        auto inserted = q.CreateInventory(ctx_, p);
        if (!inserted) return inserted.error();
        if (auto entry = q.CreateLedgerEntry(ctx_, ledgerEntry(*inserted)); !entry) {
          return entry.error();
        }
        row = *inserted;
      }
      failed_at = Step::kMark;
      if (auto marked = q.UpdateEventsProcessed(ctx_, event_.Eid); !marked) return marked;
      failed_at = Step::kCommit;
      return Ok();
    });
    if (!st) {
      if (failed_at == Step::kCheck) {
        fail("unable to check inventory for vm", "vm_id", textOf(event_.VmId), "error", st.error());
      } else if (failed_at == Step::kMark) {
        fail("Unable to mark this event as processed", "error", st.error());
      } else {
        fail("unable to perform database insert", "error", st.error());
      }
      return false;
    }
    if (known) {
      logKnown(*known);
      return true;
    }
    logger_.Info("inventory row written", "iid", row->Iid, "vm_id", textOf(row->VmId), "name",
                 row->Name, "vcenter", row->Vcenter, "event_id", event_.Eid);
    logger_.Debug("created database record", "insert_result", *row);
    logger_.Debug("Marked event as processed", "event_id", event_.Eid);
    return true;
  }

  // An ERROR entry naming the event and its vCenter, written only for the first failure of its
  // kind from this source in the run.
  template <class... A>
  void fail(log::Message m, const A&... a) {
    if (tally_.First(event_.Source, m.text)) {
      logger_.Error(m, a..., "event_id", event_.Eid, "vcenter", event_.Source);
    }
  }

  const Context& ctx_;
  log::Logger& logger_;
  db::Database& database_;
  const queries::Events& event_;
  RunTally& tally_;
  Sessions& sessions_;
  const Now& now_;
  VmFacts facts_;
};

// Gives up the unprocessed events that the window has left (or that were stored already older
// than it), a page at a time, with one WARN each. Each page is stamped before its lines are
// written: an event is warned about once, whatever the runs and restarts after it, and a page
// that could not be stamped is not warned about but tried again at the next run.
void giveUpAgedOut(const Context& ctx, log::Logger& logger, db::Database& database, int64_t cutoff,
                   std::chrono::system_clock::time_point now, int64_t page_size) {
  const queries::MarkEventsAgedOutParams params{
      .AgedOutTime = static_cast<int64_t>(std::chrono::system_clock::to_time_t(now)),
      .Cutoff = cutoff,
      .Limit = page_size};
  while (!ctx.Done()) {
    auto page = database.Queries().MarkEventsAgedOut(ctx, params);
    if (!page) {
      logger.Error("Unable to mark aged-out events", "error", page.error());
      return;
    }
    for (const queries::Events& event : *page) {
      logger.Warn("event left the processing window unprocessed", "event_id", event.Eid, "vm_id",
                  textOf(event.VmId), "source", event.Source, "event_time", event.EventTime.Int64);
    }
    if (static_cast<int64_t>(page->size()) < page_size) return;
  }
}

}  // namespace

// Strictly after the pause: the next run starts one interval after the start of the run that
// failed, so before one interval has passed since the failure, and leaves the event alone.
bool RetryPauses::Due(const queries::Events& event, Clock::time_point now) const {
  if (auto it = sources_.find(event.Source); it != sources_.end() && now <= it->second.next_try) {
    return false;
  }
  auto it = events_.find(event.Eid);
  return it == events_.end() || now > it->second.next_try;
}

void RetryPauses::failed(Pause& p, Clock::time_point now) const {
  p.failures = std::min(p.failures + 1, 62);
  auto pause = interval_;
  const auto longest = std::max(kMaxPause, interval_);
  for (int i = 1; i < p.failures && pause < longest; ++i) pause *= 2;
  p.failed_at = now;
  p.next_try = now + std::chrono::duration_cast<Clock::duration>(std::min(pause, longest));
}

void RetryPauses::SourceFailed(const std::string& source, Clock::time_point now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) return;
    it = sources_.emplace(source, Pause{}).first;
  }
  failed(it->second, now);
}

void RetryPauses::EventFailed(const queries::Events& event, Clock::time_point now) {
  auto it = events_.find(event.Eid);
  if (it == events_.end()) {
    if (events_.size() >= kMaxEvents) return;
    it = events_.emplace(event.Eid, Pause{.event_time = event.EventTime.Int64}).first;
  }
  Pause& p = it->second;
  failed(p, now);
  // A pause never carries the next try past the event's day: it still gets its last runs.
  const auto last_runs = Clock::from_time_t(static_cast<std::time_t>(p.event_time)) + 24h -
                         std::chrono::duration_cast<Clock::duration>(2 * interval_);
  if (p.next_try > last_runs) p.next_try = std::max(last_runs, now);
}

void RetryPauses::Forget(int64_t cutoff, Clock::time_point now) {
  std::erase_if(events_, [&](const auto& e) { return e.second.event_time <= cutoff; });
  std::erase_if(sources_, [&](const auto& s) { return s.second.failed_at + kSourceMemory < now; });
}

CronTask::CronTask(log::Logger* logger, db::Database* database, CronOptions options)
    : Logger(logger), Database(database), options_(std::move(options)), pauses_(options_.interval) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  options_.page_size = std::max<int64_t>(options_.page_size, 1);
}

std::optional<int64_t> CronTask::AgedOutCount() const {
  const int64_t count = aged_out_count_.load(std::memory_order_relaxed);
  if (count < 0) return std::nullopt;
  return count;
}

void CronTask::RefreshAgedOutCount(const Context& ctx, log::Logger& logger) {
  auto count = Database->Queries().CountAgedOutEvents(ctx);
  if (!count) logger.Error("Unable to count aged-out events", "error", count.error());
  aged_out_count_.store(count ? *count : -1, std::memory_order_relaxed);
}

Status CronTask::RunVmCheck(const Context& ctx, log::Logger& logger) {
  // Instances that share a database take turns: an event is worked on by one run at a time, so
  // it is never processed twice. Held to the end of the run.
  auto turn = Database->TryExclusive("events");
  if (!turn) {
    logger.Error("Unable to query for unprocessed events", "error", turn.error());
    return Ok();
  }
  if (!*turn) {
    logger.Debug("Events processing runs on another instance");
    return Ok();
  }
  const auto now = options_.now();
  const int64_t dateCmp = oneDayBefore(now);
  logger.Debug("Started Events processing", "time", now, "since", dateCmp);
  pauses_.Forget(dateCmp, now);
  giveUpAgedOut(ctx, logger, *Database, dateCmp, now, options_.page_size);
  RefreshAgedOutCount(ctx, logger);

  // Rows stored from here on belong to the next run, as when the run read them all at once.
  const auto last_eid = Database->Queries().LastEventId(ctx);
  if (!last_eid) {
    logger.Error("Unable to query for unprocessed events", "error", last_eid.error());
    return Ok();
  }
  queries::ListUnprocessedEventsPageParams page_params{
      .AfterEventTime = queries::PositiveOrNull(dateCmp),
      .AfterEid = std::numeric_limits<int64_t>::max(),
      .LastEid = *last_eid,
      .Limit = options_.page_size};

  const auto started = std::chrono::steady_clock::now();
  monitor::JobRun result{.started = now};
  RunTally tally;
  Sessions sessions(*Logger, options_);
  bool stop = false;
  while (!stop) {
    // Shutdown cancels the context only after it gave up waiting for this run: start nothing
    // new, the remaining events stay for the next start.
    if (ctx.Done()) break;
    // Each page gives the connection back before its events are worked on, so the requests
    // that store events wait for one page at most, never for the whole backlog.
    auto events = Database->Queries().ListUnprocessedEventsPage(ctx, page_params);
    if (!events) {
      logger.Error("Unable to query for unprocessed events", "error", events.error());
      break;
    }
    stop = static_cast<int64_t>(events->size()) < options_.page_size;
    for (const queries::Events& event : *events) {
      if (ctx.Done()) {
        stop = true;
        break;
      }
      page_params.AfterEventTime = event.EventTime;
      page_params.AfterEid = event.Eid;
      // The events of a source that failed this run count as failed with it: they wait out the
      // source's pause, so a hung or forbidden vCenter costs one try per pause rather than one
      // per event or per run.
      if (tally.SourceFailed(event.Source)) {
        tally.Skipped(event.Source);
        continue;
      }
      if (!pauses_.Due(event, options_.now())) {
        tally.Waiting();
        continue;
      }
      logger.Debug("Checking event", "event", event);
      switch (EventRun(ctx, *Logger, *Database, event, tally, sessions, options_.now).Process()) {
        case Outcome::kStored:
          ++result.done;
          pauses_.SourceReachable(event.Source);
          pauses_.EventDone(event);
          break;
        case Outcome::kSourceFailed:
          ++result.failed;
          tally.MarkSourceFailed(event.Source);
          pauses_.SourceFailed(event.Source, options_.now());
          break;
        case Outcome::kFailed:
          ++result.failed;
          pauses_.SourceReachable(event.Source);
          pauses_.EventFailed(event, options_.now());
          break;
      }
    }
  }
  // The time taken includes the logouts: they are part of the run's cost.
  sessions.LogoutAll();
  tally.Report(*Logger);
  result.skipped = tally.SkippedTotal();
  result.took = std::chrono::steady_clock::now() - started;
  if (result.done + result.failed + result.skipped > 0) {
    logger.Info("event run done", "done", result.done, "failed", result.failed, "skipped",
                result.skipped, "took", result.took);
  }
  if (options_.monitor) options_.monitor->JobRunDone(result);
  return Ok();
}

}  // namespace pelorn::tasks
