// Row and parameter records of the three tables (and of the service's own "Deliveries" and
// "Ledger"), and the nullable values they share. Plain values: copied in and out, member names
// and orders appear in log lines and answers. Each record's BOOST_DESCRIBE_STRUCT is its one
// member list: a row record's members are its table's columns in order, a parameter record's are
// its statement's placeholders in order, and the log and answer forms walk the same list
// (log/described.h).
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "log/described.h"

namespace pelorn::queries {

// `Valid` false stands for SQL NULL; the value is then ignored when writing, zero when read.
struct NullableString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullableString&) const = default;
};
BOOST_DESCRIBE_STRUCT(NullableString, (), (String, Valid))
struct NullableInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullableInt64&) const = default;
};
BOOST_DESCRIBE_STRUCT(NullableInt64, (), (Int64, Valid))
struct NullableFloat64 {
  double Float64 = 0;
  bool Valid = false;
  bool operator==(const NullableFloat64&) const = default;
};
BOOST_DESCRIBE_STRUCT(NullableFloat64, (), (Float64, Valid))

// Present exactly when `s` is not empty.
NullableString StringOrNull(std::string s);
// Present exactly when `v` is above 0.
NullableInt64 PositiveOrNull(int64_t v);
NullableFloat64 PositiveOrNull(double v);

struct Events {
  int64_t Eid = 0;
  std::string CloudId;
  std::string Source;
  NullableInt64 EventTime;
  std::string ChainId;
  NullableString VmId;
  NullableString EventKey;
  NullableString DatacenterName;
  NullableString ComputeResourceName;
  NullableString UserName;
  int64_t Processed = 0;
  NullableString DatacenterId;
  NullableString ComputeResourceId;
  NullableString VmName;
  NullableString EventType;
  bool operator==(const Events&) const = default;
};
BOOST_DESCRIBE_STRUCT(Events, (),
                      (Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
                       ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId,
                       VmName, EventType))

struct Inventory {
  int64_t Iid = 0;
  std::string Name;
  std::string Vcenter;
  NullableString VmId;
  NullableString EventKey;
  NullableString CloudId;
  NullableInt64 CreationTime;
  NullableInt64 DeletionTime;
  NullableString ResourcePool;
  NullableString VmType;
  NullableString Datacenter;
  NullableString Cluster;
  NullableString Folder;
  NullableFloat64 ProvisionedDisk;
  NullableInt64 InitialVcpus;
  NullableInt64 InitialRam;
  NullableInt64 SrmPlaceholder;
  NullableInt64 IsTemplate;
  NullableInt64 PowerState;
  bool operator==(const Inventory&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inventory, (),
                      (Iid, Name, Vcenter, VmId, EventKey, CloudId, CreationTime, DeletionTime,
                       ResourcePool, VmType, Datacenter, Cluster, Folder, ProvisionedDisk,
                       InitialVcpus, InitialRam, SrmPlaceholder, IsTemplate, PowerState))

struct Updates {
  int64_t Uid = 0;
  NullableInt64 InventoryId;
  NullableInt64 UpdateTime;
  std::string UpdateType;
  NullableInt64 NewVcpus;
  NullableInt64 NewRam;
  NullableString NewResourcePool;
  NullableString EventKey;
  NullableString EventId;
  NullableFloat64 NewProvisionedDisk;
  bool operator==(const Updates&) const = default;
};
BOOST_DESCRIBE_STRUCT(Updates, (),
                      (Uid, InventoryId, UpdateTime, UpdateType, NewVcpus, NewRam, NewResourcePool,
                       EventKey, EventId, NewProvisionedDisk))

struct CreateEventParams {
  std::string CloudId;
  std::string Source;
  NullableInt64 EventTime;
  std::string ChainId;
  NullableString VmId;
  NullableString VmName;
  NullableString EventKey;
  NullableString DatacenterId;
  NullableString DatacenterName;
  NullableString ComputeResourceId;
  NullableString ComputeResourceName;
  NullableString UserName;
  bool operator==(const CreateEventParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateEventParams, (),
                      (CloudId, Source, EventTime, ChainId, VmId, VmName, EventKey, DatacenterId,
                       DatacenterName, ComputeResourceId, ComputeResourceName, UserName))

struct GetEventByDeliveryParams {
  std::string Source;
  std::string CloudId;
  bool operator==(const GetEventByDeliveryParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetEventByDeliveryParams, (), (Source, CloudId))

struct CreateInventoryParams {
  std::string Name;
  std::string Vcenter;
  NullableString VmId;
  NullableString EventKey;
  NullableString CloudId;
  NullableInt64 CreationTime;
  NullableString ResourcePool;
  NullableString VmType;
  NullableInt64 IsTemplate;
  NullableString Datacenter;
  NullableString Cluster;
  NullableString Folder;
  NullableFloat64 ProvisionedDisk;
  NullableInt64 InitialVcpus;
  NullableInt64 InitialRam;
  NullableInt64 SrmPlaceholder;
  NullableInt64 PowerState;
  bool operator==(const CreateInventoryParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateInventoryParams, (),
                      (Name, Vcenter, VmId, EventKey, CloudId, CreationTime, ResourcePool, VmType,
                       IsTemplate, Datacenter, Cluster, Folder, ProvisionedDisk, InitialVcpus,
                       InitialRam, SrmPlaceholder, PowerState))

struct CreateUpdateParams {
  NullableInt64 InventoryId;
  NullableString EventKey;
  NullableString EventId;
  NullableInt64 UpdateTime;
  std::string UpdateType;
  NullableInt64 NewVcpus;
  NullableInt64 NewRam;
  NullableString NewResourcePool;
  NullableFloat64 NewProvisionedDisk;
  bool operator==(const CreateUpdateParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateUpdateParams, (),
                      (InventoryId, EventKey, EventId, UpdateTime, UpdateType, NewVcpus, NewRam,
                       NewResourcePool, NewProvisionedDisk))

struct GetInventoryVmIdParams {
  NullableString VmId;
  NullableString DatacenterName;
  bool operator==(const GetInventoryVmIdParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetInventoryVmIdParams, (), (VmId, DatacenterName))

struct InventoryMarkDeletedParams {
  NullableInt64 DeletionTime;
  NullableString VmId;
  NullableString DatacenterName;
  bool operator==(const InventoryMarkDeletedParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(InventoryMarkDeletedParams, (), (DeletionTime, VmId, DatacenterName))

// An accepted event delivery: its route, the CloudEvent's source and id (together the key), and
// the answer it was given, which a repeat of it is given again.
struct Deliveries {
  int64_t Did = 0;
  std::string Route;
  std::string Source;
  std::string CloudId;
  int64_t Status = 0;
  std::string Body;
  int64_t AcceptedTime = 0;
  bool operator==(const Deliveries&) const = default;
};
BOOST_DESCRIBE_STRUCT(Deliveries, (), (Did, Route, Source, CloudId, Status, Body, AcceptedTime))

struct GetDeliveryParams {
  std::string Route;
  std::string Source;
  std::string CloudId;
  bool operator==(const GetDeliveryParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDeliveryParams, (), (Route, Source, CloudId))

struct CreateDeliveryParams {
  std::string Route;
  std::string Source;
  std::string CloudId;
  int64_t Status = 0;
  std::string Body;
  int64_t AcceptedTime = 0;
  bool operator==(const CreateDeliveryParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateDeliveryParams, (),
                      (Route, Source, CloudId, Status, Body, AcceptedTime))

// Who changed what: one entry per "Inventory" or "Updates" row that an accepted event, an import
// or a reconciliation sweep wrote or stamped, written in that row's transaction. Kind is
// 'create', 'import', 'modify' or 'delete'; RecordedTime is when the entry was written and
// EventTime the time the row carries, both in Unix seconds. The other members say which event it
// was, NULL where the writer had none; Origin is 'reconcile' for a sweep's entries, NULL else.
struct Ledger {
  int64_t Lid = 0;
  int64_t RecordedTime = 0;
  std::string Kind;
  NullableInt64 EventTime;
  NullableString CloudId;
  NullableString Source;
  NullableString EventKey;
  NullableString ChainId;
  NullableString VmId;
  NullableString UserName;
  NullableInt64 EventId;
  NullableInt64 InventoryId;
  NullableInt64 UpdateId;
  NullableString Origin;
  bool operator==(const Ledger&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ledger, (),
                      (Lid, RecordedTime, Kind, EventTime, CloudId, Source, EventKey, ChainId, VmId,
                       UserName, EventId, InventoryId, UpdateId, Origin))

struct CreateLedgerEntryParams {
  int64_t RecordedTime = 0;
  std::string Kind;
  NullableInt64 EventTime;
  NullableString CloudId;
  NullableString Source;
  NullableString EventKey;
  NullableString ChainId;
  NullableString VmId;
  NullableString UserName;
  NullableInt64 EventId;
  NullableInt64 InventoryId;
  NullableInt64 UpdateId;
  NullableString Origin;
  bool operator==(const CreateLedgerEntryParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateLedgerEntryParams, (),
                      (RecordedTime, Kind, EventTime, CloudId, Source, EventKey, ChainId, VmId,
                       UserName, EventId, InventoryId, UpdateId, Origin))

// One page of the pending events: those after (AfterEventTime, AfterEid) in ("EventTime", "Eid")
// order, none above LastEid, at most Limit. The first page starts after (cutoff, INT64_MAX),
// each next one after the last row of the page before.
struct ListUnprocessedEventsPageParams {
  NullableInt64 AfterEventTime;
  int64_t AfterEid = 0;
  int64_t LastEid = 0;
  int64_t Limit = 0;
  bool operator==(const ListUnprocessedEventsPageParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListUnprocessedEventsPageParams, (),
                      (AfterEventTime, AfterEid, LastEid, Limit))

// The live row of one VM (no "DeletionTime"), by the vCenter it came from and its reference there.
struct GetLiveInventoryParams {
  std::string Vcenter;
  NullableString VmId;
  bool operator==(const GetLiveInventoryParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetLiveInventoryParams, (), (Vcenter, VmId))

// Gives up, stamping them with AgedOutTime, at most Limit of the unprocessed events whose time is
// at or before Cutoff and that were not given up before, oldest first.
struct MarkEventsAgedOutParams {
  int64_t AgedOutTime = 0;
  int64_t Cutoff = 0;
  int64_t Limit = 0;
  bool operator==(const MarkEventsAgedOutParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(MarkEventsAgedOutParams, (), (AgedOutTime, Cutoff, Limit))

// The events the job still tries (unprocessed, not given up): how many, and the oldest one's
// "EventTime" (NULL when there are none, or when none carries a time).
struct PendingEvents {
  int64_t Count = 0;
  NullableInt64 OldestEventTime;
  bool operator==(const PendingEvents&) const = default;
};
BOOST_DESCRIBE_STRUCT(PendingEvents, (), (Count, OldestEventTime))
// Stamps one row deleted, only while it is still live.
struct InventoryMarkDeletedIidParams {
  int64_t DeletionTime = 0;
  int64_t Iid = 0;
  bool operator==(const InventoryMarkDeletedIidParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(InventoryMarkDeletedIidParams, (), (DeletionTime, Iid))
// An entry of "Changes" (its migration says what each column holds).
// The key of the entries an event delivery stored: the row, the field, the event's time and the
// delivery's source and id.
struct GetDeliveredChangeParams {
  int64_t InventoryId = 0;
  std::string Field;
  int64_t ChangeTime = 0;
  std::string Source;
  std::string CloudId;
  bool operator==(const GetDeliveredChangeParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDeliveredChangeParams, (),
                      (InventoryId, Field, ChangeTime, Source, CloudId))

struct DeliveredChange {
  NullableString OldValue;
  NullableString NewValue;
  bool operator==(const DeliveredChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeliveredChange, (), (OldValue, NewValue))

struct CreateChangeParams {
  int64_t InventoryId = 0;
  std::string Field;
  int64_t ChangeTime = 0;
  NullableString OldValue;
  NullableString NewValue;
  NullableString EventType;
  NullableString UserName;
  NullableString CloudId;
  NullableString Source;
  int64_t RecordedTime = 0;
  NullableString Origin;
  bool operator==(const CreateChangeParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateChangeParams, (),
                      (InventoryId, Field, ChangeTime, OldValue, NewValue, EventType, UserName,
                       CloudId, Source, RecordedTime, Origin))

}  // namespace pelorn::queries
