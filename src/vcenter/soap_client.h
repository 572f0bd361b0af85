// A minimal vSphere Web Services client: one HTTP(S) connection to one vCenter's /sdk, the
// session cookie kept in memory, and the calls the Vcenter wrapper needs. Thread rule: one
// thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/c_handle.h"
#include "base/result.h"
#include "vcenter/soap_xml.h"
#include "vcenter/vcenter.h"

namespace pelorn::vcenter {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlSlist = CHandle<curl_slist, curl_slist_free_all>;

// Every "nothing came back" from a retrieval is caused by this, to tell it from server faults.
extern const Error kNotFound;

// How far a logout may run past the dialogue's deadline (never longer than one call): the
// vCenter keeps a session that is not logged out until its own idle time-out, so a short try
// is worth more than the few seconds it may cost.
inline constexpr std::chrono::milliseconds kLogoutGrace{5'000};

struct ClientOptions {
  std::string url;        // the completed /sdk address, without user information
  bool insecure = false;  // skip certificate and host name checks
  std::string ca_file;    // a PEM bundle to verify the vCenter with; empty: the system store
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds call_timeout{60'000};
  // The whole dialogue's end: each call gets the smaller of call_timeout and what is left, and
  // past it every call but the logout fails at once. `dialogue_timeout` only names it in errors.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds dialogue_timeout{0};
  // How far the logout may run past `deadline` (see kLogoutGrace).
  std::chrono::milliseconds logout_grace = kLogoutGrace;
};

class Client {
 public:
  // Opens nothing yet; the first call connects. Fails only when curl cannot be set up.
  static Result<std::unique_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // RetrieveServiceContent on the ServiceInstance; its references are kept for later calls.
  Status Connect();
  // Login through the session manager; the session rides on the cookie from then on.
  Status Login(std::string_view userName, std::string_view password);
  // Logout through the session manager.
  Status Logout();
  // Drops the connection and the session cookie; later calls fail without contacting anyone.
  void Close();
  // Moves the dialogue's end (ClientOptions::deadline) for the calls from here on.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { options_.deadline = deadline; }

  // An open connection and a service content that names a session manager.
  bool Valid() const { return curl_ != nullptr && !content_.sessionManager.Value.empty(); }
  // A call failed for the transport (see Vcenter::TransportFailed); sticks until Close.
  bool TransportFailed() const { return transport_failed_; }

  // All properties of one object. No object in the answer: an error caused by kNotFound.
  Result<VirtualMachine> RetrieveVirtualMachine(const ManagedObjectReference& ref);
  Result<Folder> RetrieveFolder(const ManagedObjectReference& ref);
  // The `name` property of one object.
  Result<std::string> RetrieveName(const ManagedObjectReference& ref);

  // A container view of every object of `types` below the root folder; the caller destroys it.
  Result<ManagedObjectReference> CreateContainerView(const std::vector<std::string>& types);
  Status DestroyView(const ManagedObjectReference& view);
  // `specs` of every object in `view`, one answer at a time: `onPage` gets each page as it
  // arrives and may keep what it needs of it; its error ends the walk and is returned. At most
  // `maxObjects` objects per page, and a bounded number of pages.
  Status RetrieveView(const ManagedObjectReference& view, const std::vector<PropertySpec>& specs,
                      int maxObjects, const std::function<Status(ObjectPage&)>& onPage);

  const ServiceContent& Content() const { return content_; }
  // The SOAPAction version, "7.0" unless the server's API is older.
  const std::string& Version() const { return version_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  // POSTs one envelope and gives the answer's body. HTTP 500 is a SOAP fault's status, so any
  // answer that came back whole is handed to the parser; transport failures are errors. A
  // logout may run kLogoutGrace past the deadline; no other call starts past it.
  Result<std::string> call(const std::string& envelope, bool logout = false);
  // Passes `r` through, noting a failure that is not the vCenter's own answer.
  template <class T>
  Result<T> noted(Result<T> r) {
    if (!r && !r.error().Is(kServerFault) && !r.error().Is(kNotFound)) transport_failed_ = true;
    return r;
  }

  ClientOptions options_;
  CurlEasy curl_;
  CurlSlist headers_;
  std::string version_ = "7.0";
  ServiceContent content_;
  bool transport_failed_ = false;
};

}  // namespace pelorn::vcenter
