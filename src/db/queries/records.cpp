#include "db/queries/records.h"

#include <utility>

namespace pelorn::queries {

NullableString StringOrNull(std::string s) {
  const bool valid = !s.empty();
  return NullableString{std::move(s), valid};
}

NullableInt64 PositiveOrNull(int64_t v) { return v > 0 ? NullableInt64{v, true} : NullableInt64{}; }

NullableFloat64 PositiveOrNull(double v) {
  return v > 0 ? NullableFloat64{v, true} : NullableFloat64{};
}

using log::Field;

void DescribeFields(const NullableString& v, log::FieldSink& s) {
  Field(s, "String", v.String);
  Field(s, "Valid", v.Valid);
}

void DescribeFields(const NullableInt64& v, log::FieldSink& s) {
  Field(s, "Int64", v.Int64);
  Field(s, "Valid", v.Valid);
}

void DescribeFields(const NullableFloat64& v, log::FieldSink& s) {
  Field(s, "Float64", v.Float64);
  Field(s, "Valid", v.Valid);
}

void DescribeFields(const Events& r, log::FieldSink& s) {
  Field(s, "Eid", r.Eid);
  Field(s, "CloudId", r.CloudId);
  Field(s, "Source", r.Source);
  Field(s, "EventTime", r.EventTime);
  Field(s, "ChainId", r.ChainId);
  Field(s, "VmId", r.VmId);
  Field(s, "EventKey", r.EventKey);
  Field(s, "DatacenterName", r.DatacenterName);
  Field(s, "ComputeResourceName", r.ComputeResourceName);
  Field(s, "UserName", r.UserName);
  Field(s, "Processed", r.Processed);
  Field(s, "DatacenterId", r.DatacenterId);
  Field(s, "ComputeResourceId", r.ComputeResourceId);
  Field(s, "VmName", r.VmName);
  Field(s, "EventType", r.EventType);
}

void DescribeFields(const Inventory& r, log::FieldSink& s) {
  Field(s, "Iid", r.Iid);
  Field(s, "Name", r.Name);
  Field(s, "Vcenter", r.Vcenter);
  Field(s, "VmId", r.VmId);
  Field(s, "EventKey", r.EventKey);
  Field(s, "CloudId", r.CloudId);
  Field(s, "CreationTime", r.CreationTime);
  Field(s, "DeletionTime", r.DeletionTime);
  Field(s, "ResourcePool", r.ResourcePool);
  Field(s, "VmType", r.VmType);
  Field(s, "Datacenter", r.Datacenter);
  Field(s, "Cluster", r.Cluster);
  Field(s, "Folder", r.Folder);
  Field(s, "ProvisionedDisk", r.ProvisionedDisk);
  Field(s, "InitialVcpus", r.InitialVcpus);
  Field(s, "InitialRam", r.InitialRam);
  Field(s, "SrmPlaceholder", r.SrmPlaceholder);
  Field(s, "IsTemplate", r.IsTemplate);
  Field(s, "PowerState", r.PowerState);
}

void DescribeFields(const Updates& r, log::FieldSink& s) {
  Field(s, "Uid", r.Uid);
  Field(s, "InventoryId", r.InventoryId);
  Field(s, "UpdateTime", r.UpdateTime);
  Field(s, "UpdateType", r.UpdateType);
  Field(s, "NewVcpus", r.NewVcpus);
  Field(s, "NewRam", r.NewRam);
  Field(s, "NewResourcePool", r.NewResourcePool);
  Field(s, "EventKey", r.EventKey);
  Field(s, "EventId", r.EventId);
  Field(s, "NewProvisionedDisk", r.NewProvisionedDisk);
}

void DescribeFields(const CreateEventParams& r, log::FieldSink& s) {
  Field(s, "CloudId", r.CloudId);
  Field(s, "Source", r.Source);
  Field(s, "EventTime", r.EventTime);
  Field(s, "ChainId", r.ChainId);
  Field(s, "VmId", r.VmId);
  Field(s, "VmName", r.VmName);
  Field(s, "EventKey", r.EventKey);
  Field(s, "DatacenterId", r.DatacenterId);
  Field(s, "DatacenterName", r.DatacenterName);
  Field(s, "ComputeResourceId", r.ComputeResourceId);
  Field(s, "ComputeResourceName", r.ComputeResourceName);
  Field(s, "UserName", r.UserName);
}

void DescribeFields(const CreateInventoryParams& r, log::FieldSink& s) {
  Field(s, "Name", r.Name);
  Field(s, "Vcenter", r.Vcenter);
  Field(s, "VmId", r.VmId);
  Field(s, "EventKey", r.EventKey);
  Field(s, "CloudId", r.CloudId);
  Field(s, "CreationTime", r.CreationTime);
  Field(s, "ResourcePool", r.ResourcePool);
  Field(s, "VmType", r.VmType);
  Field(s, "IsTemplate", r.IsTemplate);
  Field(s, "Datacenter", r.Datacenter);
  Field(s, "Cluster", r.Cluster);
  Field(s, "Folder", r.Folder);
  Field(s, "ProvisionedDisk", r.ProvisionedDisk);
  Field(s, "InitialVcpus", r.InitialVcpus);
  Field(s, "InitialRam", r.InitialRam);
  Field(s, "SrmPlaceholder", r.SrmPlaceholder);
  Field(s, "PowerState", r.PowerState);
}

void DescribeFields(const CreateUpdateParams& r, log::FieldSink& s) {
  Field(s, "InventoryId", r.InventoryId);
  Field(s, "EventKey", r.EventKey);
  Field(s, "EventId", r.EventId);
  Field(s, "UpdateTime", r.UpdateTime);
  Field(s, "UpdateType", r.UpdateType);
  Field(s, "NewVcpus", r.NewVcpus);
  Field(s, "NewRam", r.NewRam);
  Field(s, "NewResourcePool", r.NewResourcePool);
  Field(s, "NewProvisionedDisk", r.NewProvisionedDisk);
}

void DescribeFields(const GetInventoryVmIdParams& r, log::FieldSink& s) {
  Field(s, "VmId", r.VmId);
  Field(s, "DatacenterName", r.DatacenterName);
}

void DescribeFields(const InventoryMarkDeletedParams& r, log::FieldSink& s) {
  Field(s, "DeletionTime", r.DeletionTime);
  Field(s, "VmId", r.VmId);
  Field(s, "DatacenterName", r.DatacenterName);
}

}  // namespace pelorn::queries
