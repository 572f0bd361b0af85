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
  ManagedObjectReference rootFolder;      // the sweep's container; empty when none is named
  ManagedObjectReference viewManager;     // likewise
};

// The properties a sweep reads of one object type.
struct PropertySpec {
  std::string type;
  std::vector<std::string> pathSet;
};

// Any managed entity other than a VM as a sweep reads it: enough to walk from a VM up to its
// datacenter and to name its pool and compute resource.
struct EntityInfo {
  ManagedObjectReference self;
  std::string name;
  std::optional<ManagedObjectReference> parent;
};

// One answer of a sweep, as plain records: the XML tree is gone once it is parsed.
struct ObjectPage {
  std::vector<VirtualMachine> vms;   // the VirtualMachine objects
  std::vector<EntityInfo> entities;  // every other object
  std::string token;                 // empty on the last page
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

// CreateContainerView over `container` of the objects of `types`, all levels below it.
std::string BuildCreateContainerView(const ManagedObjectReference& viewManager,
                                     const ManagedObjectReference& container,
                                     const std::vector<std::string>& types);
std::string BuildDestroyView(const ManagedObjectReference& view);
// RetrievePropertiesEx of `specs` over every object of the container view, at most
// `maxObjects` objects per answer (the server may send fewer), the rest behind a token.
std::string BuildRetrieveViewProperties(const ManagedObjectReference& propertyCollector,
                                        const ManagedObjectReference& view,
                                        const std::vector<PropertySpec>& specs, int maxObjects);
std::string BuildContinueRetrievePropertiesEx(const ManagedObjectReference& propertyCollector,
                                              std::string_view token);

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

// The view a CreateContainerView answer names.
Result<ManagedObjectReference> ParseCreateContainerView(std::string_view xml);
Status ParseDestroyView(std::string_view xml);
// A RetrievePropertiesEx answer (`continued` false) or a ContinueRetrievePropertiesEx one. A
// VirtualMachine's properties are read as ParseVirtualMachine reads them, by their dotted
// names too ("config.hardware.numCPU"); of other objects only name and parent.
Result<ObjectPage> ParseObjectPage(std::string_view xml, bool continued);

}  // namespace pelorn::vcenter
