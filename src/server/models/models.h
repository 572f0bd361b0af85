// The decoded request bodies: a vCenter event in a CloudEvent, and an import record. Plain
// values, one fresh record per request. The decoders, the JSON form and the log forms all
// walk the member list in each record's BOOST_DESCRIBE_STRUCT (log/described.h), with the JSON
// keys that are not the member names in its JsonKeys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/result.h"
#include "log/described.h"
#include "server/http/http.h"

namespace pelorn::models {

// A managed object reference as the forwarder sends it.
struct ManagedObjectReference {
  std::string Type;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(ManagedObjectReference, (), (Type, Value))

struct ConfigChangesReceived {
  std::string Modified;
};
BOOST_DESCRIBE_STRUCT(ConfigChangesReceived, (), (Modified))
constexpr auto JsonKeys(const ConfigChangesReceived*) {
  return std::to_array<log::JsonKey>({{"Modified", "modified"}});
}

struct ComputeResourceEventArgument {
  ManagedObjectReference ComputeResource;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(ComputeResourceEventArgument, (), (ComputeResource, Name))

struct DatacenterEventArgument {
  ManagedObjectReference Datacenter;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(DatacenterEventArgument, (), (Datacenter, Name))

struct HostEventArgument {
  ManagedObjectReference Host;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(HostEventArgument, (), (Host, Name))

struct VmEventArgument {
  std::string Name;
  ManagedObjectReference VM;
};
BOOST_DESCRIBE_STRUCT(VmEventArgument, (), (Name, VM))
constexpr auto JsonKeys(const VmEventArgument*) {
  return std::to_array<log::JsonKey>({{"VM", "Vm"}});
}

// Ds, Dvs, Net and ConfigSpec hold their member's exact JSON text, nullopt when none.
struct EventData {
  int64_t ChainID = 0;
  std::string ChangeTag;
  ComputeResourceEventArgument ComputeResource;
  std::string CreatedTime;
  DatacenterEventArgument Datacenter;
  std::optional<std::string> Ds;
  std::optional<std::string> Dvs;
  std::string FullFormattedMessage;
  HostEventArgument Host;
  int64_t Key = 0;
  std::optional<std::string> Net;
  VmEventArgument SrcTemplate;
  bool Template = false;
  std::string UserName;
  VmEventArgument VM;
  std::optional<std::string> ConfigSpec;
  std::optional<ConfigChangesReceived> ConfigChanges;
};
BOOST_DESCRIBE_STRUCT(EventData, (),
                      (ChainID, ChangeTag, ComputeResource, CreatedTime, Datacenter, Ds, Dvs,
                       FullFormattedMessage, Host, Key, Net, SrcTemplate, Template, UserName, VM,
                       ConfigSpec, ConfigChanges))
constexpr auto JsonKeys(const EventData*) {
  return std::to_array<log::JsonKey>({{"ChainID", "ChainId"},
                                      {"VM", "Vm"},
                                      {"ConfigSpec", "configSpec"},
                                      {"ConfigChanges", "configChanges"}});
}

struct CloudEvent {
  std::string ID;
  std::string Specversion;
  std::string Source;
  std::string Type;
  std::string Time;
  EventData Data;
};
BOOST_DESCRIBE_STRUCT(CloudEvent, (), (ID, Specversion, Source, Type, Time, Data))
constexpr auto JsonKeys(const CloudEvent*) {
  return std::to_array<log::JsonKey>({{"ID", "id"},
                                      {"Specversion", "specversion"},
                                      {"Source", "source"},
                                      {"Type", "type"},
                                      {"Time", "time"},
                                      {"Data", "data"}});
}

struct CloudEventReceived {
  models::CloudEvent CloudEvent;
};
BOOST_DESCRIBE_STRUCT(CloudEventReceived, (), (CloudEvent))
constexpr auto JsonKeys(const CloudEventReceived*) {
  return std::to_array<log::JsonKey>({{"CloudEvent", "cloudEvent"}});
}

// What /api/event reads besides the CloudEvent above: the attribute that names the event kind in
// the old router format, and the members of the lifecycle events (renames, migrations, pool
// moves). A record of its own, decoded from the same body by the same rules, so that the old
// routes' records, and every form they are logged in, stay as they are.
struct ResourcePoolEventArgument {
  ManagedObjectReference ResourcePool;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(ResourcePoolEventArgument, (), (ResourcePool, Name))

struct LifecycleData {
  std::string OldName;  // VmRenamedEvent
  std::string NewName;
  HostEventArgument SourceHost;  // VmMigratedEvent, VmRelocatedEvent and their kin
  DatacenterEventArgument SourceDatacenter;
  ResourcePoolEventArgument OldParent;  // VmResourcePoolMovedEvent
  ResourcePoolEventArgument NewParent;
  std::string FullFormattedMessage;  // as EventData's: whether a reconfiguration names a disk
};
BOOST_DESCRIBE_STRUCT(LifecycleData, (),
                      (OldName, NewName, SourceHost, SourceDatacenter, OldParent, NewParent,
                       FullFormattedMessage))

struct LifecycleEvent {
  std::string Type;     // as CloudEvent::Type
  std::string Subject;  // "VmPoweredOffEvent" under the type com.vmware.event.router/event
  LifecycleData Data;
};
BOOST_DESCRIBE_STRUCT(LifecycleEvent, (), (Type, Subject, Data))
constexpr auto JsonKeys(const LifecycleEvent*) {
  return std::to_array<log::JsonKey>({{"Type", "type"}, {"Subject", "subject"}, {"Data", "data"}});
}

struct LifecycleReceived {
  LifecycleEvent CloudEvent;
};
BOOST_DESCRIBE_STRUCT(LifecycleReceived, (), (CloudEvent))
constexpr auto JsonKeys(const LifecycleReceived*) {
  return std::to_array<log::JsonKey>({{"CloudEvent", "cloudEvent"}});
}

struct ImportReceived {
  std::string Name;
  std::string Vcenter;
  std::string VmId;
  int64_t InitialRam = 0;
  int64_t PowerState = 0;
  int64_t CreationTime = 0;
  int64_t InitialVcpus = 0;
  double ProvisionedDisk = 0;
  std::string Folder;
  std::string ResourcePool;
  std::string Datacenter;
  std::string Cluster;
};
BOOST_DESCRIBE_STRUCT(ImportReceived, (),
                      (Name, Vcenter, VmId, InitialRam, PowerState, CreationTime, InitialVcpus,
                       ProvisionedDisk, Folder, ResourcePool, Datacenter, Cluster))

// Decodes `body` into `out` (a fresh record). On failure `out` keeps what was decoded so far.
// A CloudEventReceived is taken from the {"cloudEvent": ...} wrapper.
Status Decode(std::string_view body, CloudEventReceived& out);
Status Decode(std::string_view body, ImportReceived& out);

// Decodes a request to an event route, in whichever shape the forwarder sent it (the CloudEvents
// HTTP binding's structured and binary modes, or the wrapper), into `out` (a fresh record), by
// the rules of the Decode above; keys are matched as there, so "CloudEvent" marks the wrapper as
// well as "cloudEvent". The first rule that applies decides:
// - a top-level object with the wrapper's key: the wrapper, whatever the headers say, since a
//   relay that wraps what it received may pass its headers on too;
// - Content-Type application/cloudevents+json (any parameters): structured, the body is the
//   CloudEvent itself and the ce- headers are not read;
// - any ce- header: binary, the body is the vCenter event alone and the attributes come from
//   ce-id, ce-source, ce-specversion, ce-type and ce-time (names in any letter case; the value
//   unquoted where double-quoted, then percent-decoded). The Content-Type is the data's, not a
//   mode: application/json here is still binary;
// - a top-level object with "specversion", "id" or "source": structured;
// - anything else (null, {}, other keys): the wrapper, which then finds nothing.
// An attribute header that is repeated, or whose value is not percent-encoded UTF-8, fails like
// a body that does not decode.
Status Decode(std::string_view body, const http::Fields& headers, CloudEventReceived& out);

// The same body and headers by the same rules, into the lifecycle record: in binary mode the
// subject comes from ce-subject. A body that the Decode above takes decodes here too, unless a
// lifecycle member has the wrong type.
Status Decode(std::string_view body, const http::Fields& headers, LifecycleReceived& out);

// Ok when `event` has a source and an id: without the source the event processing job has no
// vCenter to ask, and without the id the event cannot be told apart from others. The error names
// what is missing ("CloudEvent has no source").
Status CheckIdentity(const CloudEvent& event);

}  // namespace pelorn::models
