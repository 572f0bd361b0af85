// The member list of every request record, written once: the decoders match keys against it and
// DescribeFields reports it, so the JSON keys and the declaration order cannot drift apart.
#pragma once

#include <string_view>
#include <type_traits>

#include "server/models/models.h"

namespace pelorn::models {

// Schema<R>::kName is the record's type name for error texts; Schema<R>::each(record, f) calls
// f(name, json_key, member) for every member of `record` (const or not) in declaration order.
template <class R>
struct Schema;

// Schema is only declared for an arbitrary R, so naming kName on a type without a specialization
// makes this false instead of failing to compile. A specialization has to be visible before the
// concept is first tested for its type.
template <class R>
concept HasSchema = requires {
  Schema<R>::kName;
};

// Self is deduced, so a const record hands f const members and a mutable one hands it references
// it can write through. The other specializations rely on the same deduction.
template <>
struct Schema<ManagedObjectReference> {
  static constexpr std::string_view kName = "ManagedObjectReference";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("Type", "Type", r.Type);
    f("Value", "Value", r.Value);
  }
};

template <>
struct Schema<ConfigChangesReceived> {
  static constexpr std::string_view kName = "ConfigChangesReceived";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    // The first argument stays the C++ member name while the second is the key in the JSON, and
    // here they differ in case.
    f("Modified", "modified", r.Modified);
  }
};

template <>
struct Schema<ComputeResourceEventArgument> {
  static constexpr std::string_view kName = "ComputeResourceEventArgument";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    // The nested record is passed whole. Nothing here descends into it, so f must handle a record
    // type as well as a string.
    f("ComputeResource", "ComputeResource", r.ComputeResource);
    f("Name", "Name", r.Name);
  }
};

template <>
struct Schema<DatacenterEventArgument> {
  static constexpr std::string_view kName = "DatacenterEventArgument";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("Datacenter", "Datacenter", r.Datacenter);
    f("Name", "Name", r.Name);
  }
};

template <>
struct Schema<HostEventArgument> {
  static constexpr std::string_view kName = "HostEventArgument";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("Host", "Host", r.Host);
    f("Name", "Name", r.Name);
  }
};

// Name comes before the reference here, unlike in the compute resource, datacenter and host
// arguments. The call order is the order in which DescribeFields reports the members.
template <>
struct Schema<VmEventArgument> {
  static constexpr std::string_view kName = "VmEventArgument";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("Name", "Name", r.Name);
    f("VM", "Vm", r.VM);
  }
};

// f is instantiated for integers, strings, a bool, nested records and two kinds of optional, so it
// must be generic or overloaded for all of them. A member added to EventData stays invisible to
// DescribeFields until it gets a call here.
template <>
struct Schema<EventData> {
  static constexpr std::string_view kName = "EventData";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("ChainID", "ChainId", r.ChainID);
    f("ChangeTag", "ChangeTag", r.ChangeTag);
    f("ComputeResource", "ComputeResource", r.ComputeResource);
    f("CreatedTime", "CreatedTime", r.CreatedTime);
    f("Datacenter", "Datacenter", r.Datacenter);
    // The optional string type is what selects the raw JSON overload of valueOf in describe.cpp. A
    // plain std::string member would go to the generic template and be treated as text.
    f("Ds", "Ds", r.Ds);
    f("Dvs", "Dvs", r.Dvs);
    f("FullFormattedMessage", "FullFormattedMessage", r.FullFormattedMessage);
    f("Host", "Host", r.Host);
    f("Key", "Key", r.Key);
    f("Net", "Net", r.Net);
    f("SrcTemplate", "SrcTemplate", r.SrcTemplate);
    f("Template", "Template", r.Template);
    f("UserName", "UserName", r.UserName);
    f("VM", "Vm", r.VM);
    // This key and the next start in lower case, unlike the other keys of this record.
    f("ConfigSpec", "configSpec", r.ConfigSpec);
    f("ConfigChanges", "configChanges", r.ConfigChanges);
  }
};

template <>
struct Schema<CloudEvent> {
  static constexpr std::string_view kName = "CloudEvent";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("ID", "id", r.ID);
    f("Specversion", "specversion", r.Specversion);
    f("Source", "source", r.Source);
    f("Type", "type", r.Type);
    f("Time", "time", r.Time);
    // Passes the whole EventData, whose own keys mostly start with a capital although the keys at
    // this level are all lower case.
    f("Data", "data", r.Data);
  }
};

template <>
struct Schema<CloudEventReceived> {
  static constexpr std::string_view kName = "CloudEventReceived";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("CloudEvent", "cloudEvent", r.CloudEvent);
  }
};

// Each key equals its member name. ProvisionedDisk is the one double among the request records, so
// f must accept that type too.
template <>
struct Schema<ImportReceived> {
  static constexpr std::string_view kName = "ImportReceived";
  template <class Self, class F>
  static void each(Self& r, F&& f) {
    f("Name", "Name", r.Name);
    f("Vcenter", "Vcenter", r.Vcenter);
    f("VmId", "VmId", r.VmId);
    f("InitialRam", "InitialRam", r.InitialRam);
    f("PowerState", "PowerState", r.PowerState);
    f("CreationTime", "CreationTime", r.CreationTime);
    f("InitialVcpus", "InitialVcpus", r.InitialVcpus);
    f("ProvisionedDisk", "ProvisionedDisk", r.ProvisionedDisk);
    f("Folder", "Folder", r.Folder);
    f("ResourcePool", "ResourcePool", r.ResourcePool);
    f("Datacenter", "Datacenter", r.Datacenter);
    f("Cluster", "Cluster", r.Cluster);
  }
};

}  // namespace pelorn::models
