// The few vSphere Web Services messages this service speaks, as text: request builders and the
// parsers of their answers. No I/O here, so the parsers can be fed recorded or arbitrary answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vcenter/types.h"

namespace pelorn::vcenter {

// What the client needs of the ServiceInstance's content.
struct ServiceContent {
  ManagedObjectReference propertyCollector;
  ManagedObjectReference sessionManager;  // Type empty when the server names none
  std::string apiVersion;                 // about.apiVersion, e.g. "7.0.3"
};

// The Folder properties the folder walk reads. `self` is the reference that was asked for.
struct Folder {
  ManagedObjectReference self;
  std::string name;
  std::optional<ManagedObjectReference> parent;
};

// Every fault the server reports carries this cause, so callers can tell it from the client's
// own failures; the text is "<faultcode>: <faultstring>" (e.g. "ServerFaultCode: The object has
// already been deleted ..."), plus the detail's kind in brackets when there is one.
extern const Error kServerFault;

std::string BuildRetrieveServiceContent();
std::string BuildLogin(const ManagedObjectReference& sessionManager, std::string_view userName,
                       std::string_view password);
std::string BuildLogout(const ManagedObjectReference& sessionManager);
// RetrievePropertiesEx of one object: all its properties when `pathSet` is empty, else those.
std::string BuildRetrievePropertiesEx(const ManagedObjectReference& propertyCollector,
                                      const ManagedObjectReference& obj,
                                      const std::vector<std::string>& pathSet);

// Each parser takes the whole SOAP answer. A SOAP Fault gives an error caused by kServerFault;
// an answer that is not a SOAP envelope with the expected response gives a plain error.
Result<ServiceContent> ParseServiceContent(std::string_view xml);
// LoginResponse and LogoutResponse: only whether the call succeeded.
Status ParseLoginResponse(std::string_view xml);
Status ParseLogoutResponse(std::string_view xml);
// The RetrievePropertiesEx answers: nullopt when no object came back.
Result<std::optional<VirtualMachine>> ParseVirtualMachine(std::string_view xml);
Result<std::optional<Folder>> ParseFolder(std::string_view xml);
// The `name` property of the one object returned (a resource pool's); nullopt when no object
// or no name came back.
Result<std::optional<std::string>> ParseName(std::string_view xml);

}  // namespace pelorn::vcenter
