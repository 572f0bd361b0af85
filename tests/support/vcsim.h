// The vSphere simulator (tests/vcsim) as a child process of a test: started with its flags, its
// printed address and inventory read back, stopped by pid. Thread rule: one thread per Vcsim.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace pelorn::testing {

// One VirtualMachine of the simulator's inventory, as the wrapper describes it.
struct VcsimVm {
  std::string moref;  // the VM reference's value, e.g. "vm-57"
  std::string name;
  std::string folder;           // "/vm" or "/vm/A/B": the path GetVMFolderPath should give
  std::string resource_pool;    // the pool's name ("Resources"); empty for a template
  std::string datacenter;       // the datacenter reference's value, e.g. "datacenter-2"
  std::string datacenter_name;  // e.g. "DC0"
  std::string cluster;          // the host's compute resource name, e.g. "DC0_C0"
  std::string host;
  int32_t num_cpu = 0;
  int32_t memory_mb = 0;
  std::vector<int64_t> disks;  // capacityInBytes of each VirtualDisk, in device order
  std::string power_state;     // "poweredOn" / "poweredOff"
  bool is_template = false;
  bool has_config = true;
  std::string managed_by_key;  // config.managedBy, empty when absent
  std::string managed_by_type;
  std::string uuid;
};

// A wrapped VmCreatedEvent of `vm` as a forwarder posts it to /api/event/vm/create, with its
// CloudEvent `id` and `source`, timed now, its key 4242 (chain 4240).
std::string CreatedEvent(const VcsimVm& vm, const std::string& id, const std::string& source);

class Vcsim {
 public:
  // Starts the wrapper with `flags` (see tests/vcsim/main.go: -tls, -user/-pass, -dc, -cluster,
  // -host, -standalone-host, -vm, -pool, -folder, -place NAME=A/B, -off, -disks NAME=B1:B2,
  // -hw NAME=CPU:MB, -managed-by NAME=KEY:TYPE, -template, -no-config, -rename, -delay,
  // -method-delay, -disk-bytes, -cert-out) and waits up to `wait` for its inventory.
  static Result<std::unique_ptr<Vcsim>> Start(std::vector<std::string> flags = {},
                                              std::chrono::seconds wait = std::chrono::seconds(60));
  // Stops the process (stdin closed, SIGTERM, then SIGKILL after a few seconds) and reaps it.
  ~Vcsim();
  Vcsim(const Vcsim&) = delete;
  Vcsim& operator=(const Vcsim&) = delete;

  // "http://127.0.0.1:PORT/sdk" or "https://...".
  const std::string& Url() const { return url_; }
  // "127.0.0.1:PORT", for VCENTER_ALLOWED_HOSTS and address variants.
  const std::string& HostPort() const { return host_port_; }
  // The PEM certificate file, when started with -tls -cert-out FILE.
  const std::string& CertFile() const { return cert_file_; }
  const std::vector<VcsimVm>& Vms() const { return vms_; }
  // The VM named `name`, or nullptr.
  const VcsimVm* Vm(std::string_view name) const;
  // Requests the simulator served since it printed its inventory.
  Result<int64_t> Requests();
  // The SessionManager Login calls among them.
  Result<int64_t> Logins();

  // The inventory changed behind its clients' backs, through the wrapper's stdin commands (see
  // tests/vcsim/main.go); Vms() keeps describing the inventory as it started. Each waits up to
  // 30 s for the wrapper's answer; its "ERR" line becomes the error.
  Status Destroy(std::string_view name);
  // The new VM's reference value (e.g. "vm-1042"); 1 vCPU, 64 MiB, powered off, no disk.
  Result<std::string> Create(std::string_view name);
  Status Reconfigure(std::string_view name, int32_t cpus, int32_t memory_mb);
  Status Move(std::string_view name, std::string_view pool);
  pid_t Pid() const { return pid_; }

  // The wrapper binary in this build tree.
  static std::filesystem::path Binary();

 private:
  Vcsim() = default;
  Result<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  // Writes `ask` ("count\n") to the wrapper and gives the number of its answer line "PREFIXn".
  Result<int64_t> counter(std::string_view ask, std::string_view prefix);
  // Sends one command line and gives the text after "OK" of its answer.
  Result<std::string> command(const std::string& line);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
  std::string url_;
  std::string host_port_;
  std::string cert_file_;
  std::vector<VcsimVm> vms_;
};

}  // namespace pelorn::testing
