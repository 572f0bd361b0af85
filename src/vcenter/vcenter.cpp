#include "vcenter/vcenter.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "utils/config.h"
#include "utils/duration.h"
#include "utils/path.h"
#include "vcenter/address.h"
#include "vcenter/disk.h"
#include "vcenter/soap_client.h"

namespace pelorn::vcenter {
namespace {

// Real folder trees are a handful of levels deep; the dialogue's deadline bounds the time, this
// the calls a vCenter that invents ever new parents can draw out of one walk.
constexpr int kMaxFolderDepth = 128;

// The whole dialogue may take this many call time-outs unless VCENTER_SESSION_TIMEOUT says
// otherwise: a login, a lookup with its pool name, a short folder walk and the logout, on a
// vCenter that answers each call well inside its own time-out.
constexpr int kDialogueCalls = 3;

// Objects per sweep answer. A VM page carries each VM's device list: 7 KB a VM from the
// simulator, a few times that from a real vCenter with more devices, so a page stays well inside
// the answer bound (8 MiB) and its parse inside the tree budget (16 MiB). The placement objects
// are a name and a parent each.
constexpr int kVmPageObjects = 100;
constexpr int kPlacementPageObjects = 1000;

// What a VM's summary needs besides the VM: the objects its references lead through. A
// ClusterComputeResource is a ComputeResource and a VirtualApp a ResourcePool, but each type
// gets its own property spec, as a server need not apply one to subtypes.
const std::vector<std::string> kPlacementTypes = {
    "Folder",     "Datacenter",      "ResourcePool",          "VirtualApp",
    "HostSystem", "ComputeResource", "ClusterComputeResource"};

const std::vector<std::string> kVmPaths = {"name",
                                           "parent",
                                           "resourcePool",
                                           "runtime.powerState",
                                           "runtime.host",
                                           "config.template",
                                           "config.hardware.numCPU",
                                           "config.hardware.memoryMB",
                                           "config.hardware.device",
                                           "config.managedBy"};

// The placement objects of one sweep by their "Type:Value", and the walks over them.
class Placement {
 public:
  void Add(EntityInfo e) {
    std::string key = e.self.Text();
    entities_.insert_or_assign(std::move(key), std::move(e));
  }

  VmSummary Summarize(const VirtualMachine& vm) const {
    VmSummary s;
    s.id = vm.self.Value;
    s.name = vm.name;
    s.poweredOn = vm.powerState == "poweredOn";
    if (vm.config) {
      s.hasConfig = true;
      s.numCPU = vm.config->hardware.numCPU;
      s.memoryMB = vm.config->hardware.memoryMB;
      s.diskGiB = ProvisionedDiskGiB(vm);
      s.isTemplate = vm.config->template_;
      s.srmPlaceholder =
          vm.config->managedBy && vm.config->managedBy->extensionKey == kSrmExtensionKey;
    }
    if (vm.resourcePool) s.resourcePool = nameOf(*vm.resourcePool);
    if (vm.host) {
      if (const EntityInfo* host = find(*vm.host); host && host->parent) {
        s.cluster = nameOf(*host->parent);
      }
    }
    // As GetVMFolderPath walks it: the folders from the VM's up to its datacenter.
    std::optional<ManagedObjectReference> current = vm.parent;
    for (int depth = 0; current && depth < kMaxFolderDepth; ++depth) {
      const EntityInfo* e = find(*current);
      if (e == nullptr) break;
      if (current->Type == "Datacenter") {
        s.datacenter = e->name;
        break;
      }
      s.folder = utils::CleanPath("/" + e->name + "/" + s.folder);
      current = e->parent;
    }
    if (s.datacenter.empty() && vm.host) s.datacenter = datacenterAbove(*vm.host);
    return s;
  }

 private:
  const EntityInfo* find(const ManagedObjectReference& ref) const {
    auto it = entities_.find(ref.Text());
    return it == entities_.end() ? nullptr : &it->second;
  }
  std::string nameOf(const ManagedObjectReference& ref) const {
    const EntityInfo* e = find(ref);
    return e ? e->name : std::string();
  }
  // A VM outside the folder tree (in a vApp) still has a host below its datacenter.
  std::string datacenterAbove(const ManagedObjectReference& ref) const {
    const EntityInfo* e = find(ref);
    for (int depth = 0; e != nullptr && depth < kMaxFolderDepth; ++depth) {
      if (e->self.Type == "Datacenter") return e->name;
      e = e->parent ? find(*e->parent) : nullptr;
    }
    return {};
  }

  std::unordered_map<std::string, EntityInfo> entities_;
};

// A duration setting; unset, unparsable or not positive: the default.
std::chrono::milliseconds durationSetting(const char* name, std::chrono::milliseconds fallback) {
  std::string text = utils::Getenv(name);
  if (text.empty()) return fallback;
  auto d = utils::ParseDuration(text);
  if (!d || d->count() <= 0) return fallback;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return ms.count() > 0 ? ms : std::chrono::milliseconds(1);
}

}  // namespace

std::unique_ptr<Vcenter> Vcenter::New(log::Logger& logger, const Credentials* credentials,
                                      monitor::Monitor* monitor) {
  return std::unique_ptr<Vcenter>(new Vcenter(logger, credentials, monitor));
}

Vcenter::Vcenter(log::Logger& logger, const Credentials* credentials, monitor::Monitor* monitor)
    : logger_(&logger), credentials_(credentials), monitor_(monitor) {}

Vcenter::~Vcenter() = default;

bool Vcenter::TransportFailed() const {
  return transport_failed_ || (client_ && client_->TransportFailed());
}

std::chrono::steady_clock::time_point Vcenter::dialogueEnd(
    std::chrono::steady_clock::time_point now) const {
  auto end = std::chrono::steady_clock::time_point::max();
  // A deadline years away is none, and adding it to the clock could overflow.
  if (dialogue_timeout_ < std::chrono::hours(24 * 365)) end = now + dialogue_timeout_;
  if (end_by_ && *end_by_ < end) end = *end_by_;
  return end;
}

void Vcenter::RestartDeadline() {
  if (client_) client_->SetDeadline(dialogueEnd(std::chrono::steady_clock::now()));
}

Status Vcenter::Login(std::string_view vUrl) {
  const std::string allowed_hosts = utils::Getenv("VCENTER_ALLOWED_HOSTS");
  client_.reset();
  transport_failed_ = false;
  host_.clear();

  auto address = CompleteAddress(vUrl);
  if (!address) {
    logger_->Error("Error parsing vCenter URL", "error", address.error());
    return Error::Wrap("Error parsing vCenter URL", address.error());
  }
  if (!*address) {
    Error err("no vCenter address");
    logger_->Error("Unable to connect to vCenter", "error", err);
    return Error("unable to connect to vCenter : " + err.Text());
  }
  // The address comes from whoever posted the event; the credentials go only where allowed.
  const HostLogin* own = credentials_ ? credentials_->For(**address) : nullptr;
  const std::vector<AllowedHost> env_hosts = ParseAllowedHosts(allowed_hosts);
  const AllowedHost* allowed = own ? &own->host : FindAllowed(**address, env_hosts);
  if (!allowed) {
    logger_->Error("vCenter address is not in VCENTER_ALLOWED_HOSTS", "url", (*address)->url);
    return Error("unable to connect to vCenter : vCenter address " + (*address)->url +
                 " is not in VCENTER_ALLOWED_HOSTS");
  }
  host_ = HostText(*allowed);

  const std::string username = own ? own->username : utils::Getenv("VCENTER_USERNAME");
  const std::string password = own ? own->password : utils::Getenv("VCENTER_PASSWORD");
  ClientOptions options;
  options.url = (*address)->url;
  options.insecure = own ? own->insecure.value_or(false) : utils::EnvSwitch("VCENTER_INSECURE");
  options.ca_file = own && !own->ca_file.empty() ? own->ca_file : utils::Getenv("VCENTER_CA_FILE");
  options.connect_timeout = durationSetting("VCENTER_CONNECT_TIMEOUT", std::chrono::seconds(10));
  options.call_timeout = durationSetting("VCENTER_CALL_TIMEOUT", std::chrono::seconds(60));
  options.dialogue_timeout =
      durationSetting("VCENTER_SESSION_TIMEOUT", kDialogueCalls * options.call_timeout);
  dialogue_timeout_ = options.dialogue_timeout;
  const auto now = std::chrono::steady_clock::now();
  options.deadline = dialogueEnd(now);
  if (end_by_ && *end_by_ == options.deadline) {
    options.dialogue_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(*end_by_ - now, std::chrono::steady_clock::duration::zero()));
    options.logout_grace = std::chrono::milliseconds(0);
  }

  auto client = Client::New(std::move(options));
  Status st = client ? (*client)->Connect() : Status(client.error());
  if (st) st = (*client)->Login(username, password);
  if (monitor_) {
    monitor_->VcenterLogin(host_, st ? std::string_view() : std::string_view(st.error().Text()),
                           monitor::Clock::now());
  }
  if (!st) {
    transport_failed_ = client && (*client)->TransportFailed();
    logger_->Error("Unable to connect to vCenter", "error", st.error());
    return Error("unable to connect to vCenter : " + st.error().Text());
  }
  client_ = std::move(*client);
  logger_->Debug("successfully connected to vCenter", "url", vUrl, "username", username);
  return Ok();
}

Status Vcenter::Logout() {
  if (!client_ || !client_->Valid()) {
    logger_->Debug("vcenter client is not valid");
    return Ok();
  }
  Status st = client_->Logout();
  transport_failed_ = client_->TransportFailed();
  client_->Close();
  client_.reset();
  return st;
}

Result<std::optional<VmProperties>> Vcenter::FindVMByIDWithDatacenter(std::string_view vmID,
                                                                      std::string_view dcID) {
  logger_->Debug("searching for vm id", "vm_id", vmID, "datacenter_id", dcID);
  ManagedObjectReference ref{"VirtualMachine", std::string(vmID)};
  Result<VirtualMachine> vm = client_
                                  ? client_->RetrieveVirtualMachine(ref)
                                  : Result<VirtualMachine>(Error("vcenter client is not valid"));
  if (!vm) {
    if (vm.error().Is(kNotFound)) return Error::Wrap("failed to retrieve VM", vm.error());
    // The error is not the caller's business (no VM is no VM), but it tells an operator why.
    logger_->Debug("Couldn't find vm in datacenter", "vm_id", vmID, "datacenter_id", dcID, "error",
                   vm.error());
    return std::optional<VmProperties>();
  }
  logger_->Debug("Found VM");

  VmProperties props;
  if (vm->resourcePool) {
    auto name = client_->RetrieveName(*vm->resourcePool);
    if (!name) {
      logger_->Error("failed to get resource pool name", "error", name.error());
    } else {
      props.ResourcePool = std::move(*name);
      logger_->Debug("Found resource pool name", "rp_name", props.ResourcePool);
    }
  }
  props.Vm = std::move(*vm);
  return std::optional<VmProperties>(std::move(props));
}

Result<std::string> Vcenter::GetVMFolderPath(const VirtualMachine& vm) {
  logger_->Debug("Commencing vm folder path search");
  if (!vm.parent) return Error("no parent found for the VM");
  ManagedObjectReference current = *vm.parent;
  logger_->Debug("parent is", "parent", current.Text());

  std::string path;
  // A vCenter's folders form a tree; an answer that makes them a loop is broken or hostile.
  std::unordered_set<std::string> seen;
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    if (current.Type == "Datacenter") return path;
    if (!seen.insert(current.Text()).second) {
      return Error("folder loop: " + current.Text() + " is its own ancestor");
    }
    auto folder = client_ ? client_->RetrieveFolder(current)
                          : Result<Folder>(Error("vcenter client is not valid"));
    if (!folder) {
      logger_->Error("Failed to get object for parent reference", "ref", current.Text());
      return path;
    }
    path = utils::CleanPath("/" + folder->name + "/" + path);
    if (!folder->parent) return Error("unexpected parent type: " + current.Type);
    logger_->Debug("Parent uplevel is", "ref", folder->parent->Text());
    current = *folder->parent;
  }
  return Error("folder tree deeper than " + std::to_string(kMaxFolderDepth) + " levels");
}

Result<std::vector<VmSummary>> Vcenter::ListVirtualMachines() {
  if (!client_) return Error("vcenter client is not valid");
  // One container view's sweep; the view goes whatever the walk gave.
  auto sweep = [this](const std::vector<std::string>& types, const std::vector<PropertySpec>& specs,
                      int page_objects,
                      const std::function<Status(ObjectPage&)>& onPage) -> Status {
    auto view = client_->CreateContainerView(types);
    if (!view) return Error::Wrap("creating a container view", view.error());
    Status walked = client_->RetrieveView(*view, specs, page_objects, onPage);
    Status destroyed = client_->DestroyView(*view);
    if (!walked) return Error::Wrap("retrieving properties", walked.error());
    if (!destroyed) return Error::Wrap("destroying a container view", destroyed.error());
    return Ok();
  };

  Placement placement;
  std::vector<PropertySpec> specs;
  for (const auto& t : kPlacementTypes) specs.push_back({t, {"name", "parent"}});
  if (auto st = sweep(kPlacementTypes, specs, kPlacementPageObjects,
                      [&](ObjectPage& page) -> Status {
                        for (auto& e : page.entities) placement.Add(std::move(e));
                        return Ok();
                      });
      !st) {
    return st.error();
  }

  std::vector<VmSummary> out;
  if (auto st = sweep({"VirtualMachine"}, {{"VirtualMachine", kVmPaths}}, kVmPageObjects,
                      [&](ObjectPage& page) -> Status {
                        for (const auto& vm : page.vms) out.push_back(placement.Summarize(vm));
                        return Ok();
                      });
      !st) {
    return st.error();
  }
  logger_->Debug("listed the vCenter's VMs", "vms", out.size());
  return out;
}

}  // namespace pelorn::vcenter
