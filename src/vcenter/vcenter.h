// A session with a vCenter over its SOAP API: login, VMs' properties and folder paths, logout.
// Thread rule: a Vcenter belongs to one piece of work on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "vcenter/credentials.h"
#include "vcenter/types.h"

namespace pelorn::vcenter {

class Client;  // the SOAP client (vcenter/soap_client.h)

class Vcenter {
 public:
  // No network until Login. `logger`, and `credentials` and `monitor` when given, must outlive
  // the Vcenter. Without credentials every vCenter takes the VCENTER_* login settings; without a
  // monitor logins are reported nowhere.
  static std::unique_ptr<Vcenter> New(log::Logger& logger, const Credentials* credentials = nullptr,
                                      monitor::Monitor* monitor = nullptr);
  ~Vcenter();

  // Reads VCENTER_INSECURE, VCENTER_USERNAME, VCENTER_PASSWORD, VCENTER_CA_FILE,
  // VCENTER_ALLOWED_HOSTS and the client time-outs afresh; refuses an address that is neither
  // in the allowed hosts nor a key of the credentials before connecting. A vCenter the
  // credentials name logs in with its own user, password and certificate check; any other with
  // the VCENTER_* settings. Each attempt past the allow check is reported to the monitor under
  // the allowed entry's HostText. Starts the dialogue's deadline (VCENTER_SESSION_TIMEOUT): from
  // here to Logout every call gets at most what is left of it, and past it calls fail at once
  // without network.
  Status Login(std::string_view vUrl);
  // For a session that serves several lookups: the dialogue's deadline starts again from now, so
  // each lookup gets the whole VCENTER_SESSION_TIMEOUT (EndBy still caps it). No-op without a
  // session.
  void RestartDeadline();
  // The allowed entry's HostText that the last Login matched; empty when it matched none.
  const std::string& Host() const { return host_; }
  // No error when there is no usable session. Past the deadline the logout still gets one
  // short try (kLogoutGrace in vcenter/soap_client.h), so the vCenter can drop the session.
  Status Logout();
  // A VM; or an error; or neither (nullopt, no error): the VM was not found.
  Result<std::optional<VmProperties>> FindVMByIDWithDatacenter(std::string_view vmID,
                                                               std::string_view dcID);
  // "/A/B" from the datacenter's top VM folder down to the VM's folder.
  Result<std::string> GetVMFolderPath(const VirtualMachine& vm);
  // Every VM of the vCenter, in two property-collector sweeps over container views of the root
  // folder: first the folders, datacenters, pools, hosts and compute resources (names and
  // parents), then the VMs page by page, each resolved at once into its summary (folder path,
  // datacenter, cluster and pool names as the event job stores them), so only the summaries
  // stay in memory. Any failure (no session, transport, a fault, an unreadable answer) gives an
  // error and no list: the caller never sees a partial one. The views are destroyed either way.
  Result<std::vector<VmSummary>> ListVirtualMachines();

  // For a caller that owes someone an answer by `by`: the dialogues of later Logins end then at
  // the latest, their logout included, whatever VCENTER_SESSION_TIMEOUT allows.
  void EndBy(std::chrono::steady_clock::time_point by) { end_by_ = by; }

  // True once a call of this session failed for the transport: no connection, a time-out, the
  // dialogue's deadline, an answer too large or unreadable. The vCenter's own fault answers
  // and "no such object" do not count.
  bool TransportFailed() const;

  log::Logger& Logger() { return *logger_; }

 private:
  Vcenter(log::Logger& logger, const Credentials* credentials, monitor::Monitor* monitor);
  // The dialogue's end if it started now: VCENTER_SESSION_TIMEOUT from now, EndBy at the latest.
  std::chrono::steady_clock::time_point dialogueEnd(
      std::chrono::steady_clock::time_point now) const;

  log::Logger* logger_;
  const Credentials* credentials_;
  monitor::Monitor* monitor_;
  std::string host_;
  std::chrono::milliseconds dialogue_timeout_{0};
  std::unique_ptr<Client> client_;
  bool transport_failed_ = false;  // of a client already dropped
  std::optional<std::chrono::steady_clock::time_point> end_by_;
};

}  // namespace pelorn::vcenter
