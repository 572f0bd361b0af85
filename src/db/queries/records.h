// Row and parameter records of the three tables, and the nullable values they share. Plain
// values: copied in and out, member names and orders appear in log lines and answers.
#pragma once

#include <cstdint>
#include <string>

#include "log/value.h"

namespace pelorn::queries {

// `Valid` false stands for SQL NULL; the value is then ignored when writing, zero when read.
struct NullableString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullableString&) const = default;
};
struct NullableInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullableInt64&) const = default;
};
struct NullableFloat64 {
  double Float64 = 0;
  bool Valid = false;
  bool operator==(const NullableFloat64&) const = default;
};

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

struct GetInventoryVmIdParams {
  NullableString VmId;
  NullableString DatacenterName;
  bool operator==(const GetInventoryVmIdParams&) const = default;
};

struct InventoryMarkDeletedParams {
  NullableInt64 DeletionTime;
  NullableString VmId;
  NullableString DatacenterName;
  bool operator==(const InventoryMarkDeletedParams&) const = default;
};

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

// Field descriptions for the log encoders and the record text form (see log/value.h).
void DescribeFields(const NullableString& v, log::FieldSink& s);
void DescribeFields(const NullableInt64& v, log::FieldSink& s);
void DescribeFields(const NullableFloat64& v, log::FieldSink& s);
void DescribeFields(const Events& r, log::FieldSink& s);
void DescribeFields(const Inventory& r, log::FieldSink& s);
void DescribeFields(const Updates& r, log::FieldSink& s);
void DescribeFields(const CreateEventParams& r, log::FieldSink& s);
void DescribeFields(const CreateInventoryParams& r, log::FieldSink& s);
void DescribeFields(const CreateUpdateParams& r, log::FieldSink& s);
void DescribeFields(const GetInventoryVmIdParams& r, log::FieldSink& s);
void DescribeFields(const InventoryMarkDeletedParams& r, log::FieldSink& s);

}  // namespace pelorn::queries
