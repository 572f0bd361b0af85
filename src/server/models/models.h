// The decoded request bodies: a vCenter event wrapped in a CloudEvent, and an import record.
// Plain values, one fresh record per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/value.h"

namespace pelorn::models {

// A managed object reference as the forwarder sends it.
struct ManagedObjectReference {
  std::string Type;   // "Type"
  std::string Value;  // "Value"
};

struct ConfigChangesReceived {
  std::string Modified;  // "modified"
};

struct ComputeResourceEventArgument {
  ManagedObjectReference ComputeResource;  // "ComputeResource"
  std::string Name;                        // "Name"
};
struct DatacenterEventArgument {
  ManagedObjectReference Datacenter;  // "Datacenter"
  std::string Name;                   // "Name"
};
struct HostEventArgument {
  ManagedObjectReference Host;  // "Host"
  std::string Name;             // "Name"
};
struct VmEventArgument {
  std::string Name;          // "Name"
  ManagedObjectReference VM; // "Vm"
};

struct EventData {
  int64_t ChainID = 0;                           // "ChainId"
  std::string ChangeTag;                         // "ChangeTag"
  ComputeResourceEventArgument ComputeResource;  // "ComputeResource"
  std::string CreatedTime;                       // "CreatedTime"
  DatacenterEventArgument Datacenter;            // "Datacenter"
  std::optional<std::string> Ds;                 // "Ds": raw JSON text, nullopt when none
  std::optional<std::string> Dvs;                // "Dvs"
  std::string FullFormattedMessage;              // "FullFormattedMessage"
  HostEventArgument Host;                        // "Host"
  int64_t Key = 0;                               // "Key"
  std::optional<std::string> Net;                // "Net"
  VmEventArgument SrcTemplate;                   // "SrcTemplate": Name and "Vm"
  bool Template = false;                         // "Template"
  std::string UserName;                          // "UserName"
  VmEventArgument VM;                            // "Vm"
  std::optional<std::string> ConfigSpec;         // "configSpec": the exact JSON text
  std::optional<ConfigChangesReceived> ConfigChanges;  // "configChanges"
};

struct CloudEvent {
  std::string ID;           // "id"
  std::string Specversion;  // "specversion"
  std::string Source;       // "source"
  std::string Type;         // "type"
  std::string Time;         // "time"
  EventData Data;           // "data"
};

struct CloudEventReceived {
  models::CloudEvent CloudEvent;  // "cloudEvent"
};

struct ImportReceived {
  std::string Name;          // "Name"
  std::string Vcenter;       // "Vcenter"
  std::string VmId;          // "VmId"
  int64_t InitialRam = 0;    // "InitialRam"
  int64_t PowerState = 0;    // "PowerState"
  int64_t CreationTime = 0;  // "CreationTime"
  int64_t InitialVcpus = 0;  // "InitialVcpus"
  double ProvisionedDisk = 0;  // "ProvisionedDisk"
  std::string Folder;        // "Folder"
  std::string ResourcePool;  // "ResourcePool"
  std::string Datacenter;    // "Datacenter"
  std::string Cluster;       // "Cluster"
};

// Decodes `body` into `out` (a fresh record). On failure `out` keeps what was decoded so far.
Status Decode(std::string_view body, CloudEventReceived& out);
Status Decode(std::string_view body, ImportReceived& out);

// JSON forms for the encoders (json keys as commented above).
void DescribeFields(const ManagedObjectReference& r, log::FieldSink& s);
void DescribeFields(const ConfigChangesReceived& r, log::FieldSink& s);
void DescribeFields(const ComputeResourceEventArgument& r, log::FieldSink& s);
void DescribeFields(const DatacenterEventArgument& r, log::FieldSink& s);
void DescribeFields(const HostEventArgument& r, log::FieldSink& s);
void DescribeFields(const VmEventArgument& r, log::FieldSink& s);
void DescribeFields(const EventData& r, log::FieldSink& s);
void DescribeFields(const CloudEvent& r, log::FieldSink& s);
void DescribeFields(const CloudEventReceived& r, log::FieldSink& s);
void DescribeFields(const ImportReceived& r, log::FieldSink& s);

}  // namespace pelorn::models
