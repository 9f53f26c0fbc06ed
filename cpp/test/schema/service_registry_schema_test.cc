// The registry's service-and-device interface and its database records: the shape of the three
// schema files, the wire form of their messages (order by number, unpacked lists, unknown enum
// numbers and fields kept), the defaults that differ between like-named fields, the secret
// marks, and what the DirectoryServiceRegistry client hands the channel. Deprecated fields are
// set on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.client.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "test/schema/schema_wire_checks.h"
#include "testing/recording_rpc_channel.h"

namespace norvane::dir::service_registry_schema_tests {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::util::MessageDifferencer;
using norvane::testing::Bytes;
using norvane::testing::Empty;
using norvane::testing::Encode;
using norvane::testing::Filled;
using norvane::testing::Imports;
using norvane::testing::MessagePtr;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using norvane::testing::RpcCallLog;

const FileDescriptor* TypesFile() {
  return DatabaseSequenceNumber::descriptor()->file();
}
const FileDescriptor* DataModelFile() {
  return db::StorageDevice::descriptor()->file();
}
const FileDescriptor* RegistryFile() {
  return SetupServiceRequest::descriptor()->file();
}

std::vector<const FileDescriptor*> Files() {
  return {TypesFile(), DataModelFile(), RegistryFile()};
}

// ---------------------------------------------------------------------------------------------
// Schema shape.

int CountNestedMessages(const Descriptor* d) {
  int n = d->nested_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountNestedMessages(d->nested_type(i));
  return n;
}

int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

struct FileShape {
  int top_level_messages = 0;
  int nested_messages = 0;
  int enums = 0;
};

FileShape ShapeOf(const FileDescriptor* file) {
  FileShape shape;
  shape.top_level_messages = file->message_type_count();
  shape.enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    shape.nested_messages += CountNestedMessages(file->message_type(i));
    shape.enums += CountEnums(file->message_type(i));
  }
  return shape;
}

TEST(ServiceRegistrySchemaTest, FilesPackagesImportsAndCounts) {
  const FileDescriptor* types = TypesFile();
  EXPECT_EQ(types->name(), "registry/DIRTYPES.proto");
  EXPECT_EQ(types->package(), "norvane.dir");
  EXPECT_TRUE(Imports(types).empty());
  EXPECT_EQ(types->message_type_count(), 1);
  EXPECT_EQ(types->enum_type_count(), 1);

  const FileDescriptor* model = DataModelFile();
  EXPECT_EQ(model->name(), "registry/DIRDATAMODEL.proto");
  EXPECT_EQ(model->package(), "norvane.dir.db");
  // PBRPC supplies the secret mark.
  EXPECT_EQ(Imports(model),
            (std::vector<std::string>{"registry/VOLUMECONFIGURATION.proto", "pbrpc/PBRPC.proto"}));
  const FileShape model_shape = ShapeOf(model);
  EXPECT_EQ(model_shape.top_level_messages, 21);
  EXPECT_EQ(model_shape.nested_messages, 5);
  EXPECT_EQ(model_shape.enums, 17);
  ASSERT_EQ(model->enum_type_count(), 1);
  EXPECT_EQ(model->enum_type(0)->name(), "TableHandle");
  EXPECT_EQ(model->message_type(0)->name(), "SecondaryIndexValue");
  EXPECT_EQ(model->message_type(20)->name(), "StoredLabel");

  const FileDescriptor* registry = RegistryFile();
  EXPECT_EQ(registry->name(), "registry/DIRREGISTRY.proto");
  EXPECT_EQ(registry->package(), "norvane.dir");
  EXPECT_EQ(Imports(registry),
            (std::vector<std::string>{
                "pbrpc/PBRPC.proto", "registry/DIRTYPES.proto", "registry/DIRDATAMODEL.proto",
                "registry/GLOBALCONFIGURATION.proto", "registry/REMOTECONFIGURATION.proto"}));
  const FileShape registry_shape = ShapeOf(registry);
  EXPECT_EQ(registry_shape.top_level_messages, 46);
  EXPECT_EQ(registry_shape.nested_messages, 6);
  EXPECT_EQ(registry_shape.enums, 2);
  ASSERT_EQ(registry->enum_type_count(), 1);
  EXPECT_EQ(registry->enum_type(0)->name(), "DeviceHardwareType");
  EXPECT_EQ(registry->message_type(0)->name(), "SetupServiceRequest");
  EXPECT_EQ(registry->message_type(45)->name(), "GetDeviceTagsResponse");
  EXPECT_EQ(registry->service_count(), 1);
}

// Where the declaration order differs from the numbers, the descriptor keeps the declaration.
TEST(ServiceRegistrySchemaTest, FieldsKeepTheirDeclarationOrder) {
  const struct {
    const Descriptor* message;
    std::vector<int> numbers;
  } cases[] = {
      {db::StorageDevice::descriptor(),
       {1, 2, 3, 18, 4, 5, 6, 7, 8, 9, 10, 12, 13, 21, 14, 20, 15, 17, 19, 16, 22, 23}},
      {StorageDeviceState::descriptor(),
       {1, 2, 3, 4, 12, 25, 6, 7, 21, 14, 19, 20, 22, 8, 9, 10, 13, 11, 15, 18, 23, 17, 24}},
      {DynamicStorageDeviceInfo::descriptor(),
       {1,  2,  28, 3,  4,  5,  29, 6,  7,  8,  9,  10, 11, 12, 13,
        14, 15, 16, 17, 21, 18, 20, 27, 22, 23, 24, 25, 26, 19}},
      {UpdateDeviceRequest::descriptor(), {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13}},
      {ServiceDescription::descriptor(), {1, 6, 8, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15}},
      {GetAuditLogRequest::descriptor(), {1, 2, 7, 6, 4, 5}},
      {DeviceInfoForPlacement::descriptor(), {1, 2, 3, 4, 5, 6, 7, 12, 8, 9, 10, 13, 11}},
      {AssignDeviceIdRequest::descriptor(), {2, 3, 4, 5, 6, 7, 8}},
      {db::S3Metadata::descriptor(), {3, 4, 5, 1}},
      {db::AsyncReplicationSource::descriptor(), {1, 3, 2}},
      {db::AsyncReplicationState::descriptor(), {3, 4, 5}},
      {db::UuidRecord::descriptor(), {3}},
      {db::FilesystemVolume::descriptor(),
       {1, 2, 3, 17, 4, 19, 5, 6, 7, 11, 14, 24, 16, 9, 23, 20, 25, 18, 21, 22, 26}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::DeclaredFieldNumbers(c.message), c.numbers) << c.message->full_name();
  }
}

TEST(ServiceRegistrySchemaTest, ReservedNumbers) {
  auto reserved = [](const Descriptor* d) {
    const std::vector<int> numbers = testing::ReservedNumbers(d);
    return std::set<int>(numbers.begin(), numbers.end());
  };
  EXPECT_EQ(reserved(StorageDeviceState::descriptor()), (std::set<int>{16}));
  EXPECT_EQ(reserved(db::FilesystemVolume::descriptor()), (std::set<int>{8, 10, 15}));
  EXPECT_TRUE(reserved(UpdateDeviceRequest::descriptor()).empty());
  EXPECT_TRUE(reserved(db::AsyncReplicationState::descriptor()).empty());
}

// Nothing is required, the declared defaults and deprecation marks are exactly the listed ones,
// every deprecated field is named OBSOLETE_, and no list is packed on output.
TEST(ServiceRegistrySchemaTest, FieldOptions) {
  std::set<std::string> defaults;
  std::set<std::string> deprecated;
  testing::ForEachField(Files(), [&](const FieldDescriptor* f) {
    EXPECT_FALSE(f->is_required()) << f->full_name();
    EXPECT_FALSE(f->is_packed()) << f->full_name();
    if (f->has_default_value()) defaults.insert(f->full_name());
    if (f->options().deprecated()) deprecated.insert(f->full_name());
    EXPECT_EQ(f->options().deprecated(), f->name().rfind("OBSOLETE_", 0) == 0) << f->full_name();
  });
  EXPECT_EQ(defaults, (std::set<std::string>{
                          "norvane.dir.db.StorageDevice.detected_disk_type",
                          "norvane.dir.db.StorageDevice.mount_state",
                          "norvane.dir.db.StorageDevice.filesystem_check_before_mount",
                          "norvane.dir.db.StorageDevice.trim_device_method",
                          "norvane.dir.db.StorageDevice.DeviceHealth.health_status",
                          "norvane.dir.db.AsyncReplicationState.preprocessing_state",
                          "norvane.dir.FailureDomainInfo.domain_type",
                      }));
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            "norvane.dir.SetupServiceResponse.OBSOLETE_service_uuid",
                            "norvane.dir.StorageDeviceState.OBSOLETE_failure_domain",
                            "norvane.dir.ServiceDescription.OBSOLETE_failure_domains",
                            "norvane.dir.AssignDeviceIdRequest.OBSOLETE_device_id",
                            "norvane.dir.db.S3Metadata.Bucket.OBSOLETE_owner",
                            "norvane.dir.db.S3Metadata.OBSOLETE_default_for_user",
                            "norvane.dir.db.AsyncReplicationSource.OBSOLETE_remote_registry_target",
                        }));
}

// The numbers each enum accepts on input, checked over a range around them.
TEST(ServiceRegistrySchemaTest, EnumsAcceptExactlyTheirValues) {
  const struct {
    const char* name;
    bool (*is_valid)(int);
    std::set<int> accepted;
  } cases[] = {
      {"ServiceOrDeviceType",
       ServiceOrDeviceType_IsValid,
       {1, 2, 3, 10, 11, 12, 20, 21, 22, 23, 24}},
      {"DeviceHardwareType", DeviceHardwareType_IsValid, {1, 2, 3, 4, 5}},
      {"StorageDeviceState.DeviceHealth.DeviceHealthStatus",
       StorageDeviceState::DeviceHealth::DeviceHealthStatus_IsValid,
       {1, 2}},
      {"NetworkEndpoint.Protocol", db::NetworkEndpoint::Protocol_IsValid, {1, 2, 3, 4}},
      {"StorageDevice.Status", db::StorageDevice::Status_IsValid, {1, 2, 3, 5, 6}},
      {"StorageDevice.OwnerType", db::StorageDevice::OwnerType_IsValid, {0, 1}},
      {"StorageDevice.HardwareType", db::StorageDevice::HardwareType_IsValid, {1, 2, 3, 4, 5}},
      {"StorageDevice.LEDStatus", db::StorageDevice::LEDStatus_IsValid, {1, 2, 3}},
      {"StorageDevice.MountState", db::StorageDevice::MountState_IsValid, {1, 2}},
      {"StorageDevice.FileSystemCheckBeforeMount",
       db::StorageDevice::FileSystemCheckBeforeMount_IsValid,
       {1, 2}},
      {"StorageDevice.TrimDeviceMethod", db::StorageDevice::TrimDeviceMethod_IsValid, {1, 2, 3}},
      {"StorageDevice.DeviceHealth.DeviceHealthStatus",
       db::StorageDevice::DeviceHealth::DeviceHealthStatus_IsValid,
       {1, 2}},
      {"DeviceContent.ContentType", db::DeviceContent::ContentType_IsValid, {10, 11, 12}},
      {"NetworkServiceRegistration.ServiceType",
       db::NetworkServiceRegistration::ServiceType_IsValid,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"AuditEvent.SubjectType",
       db::AuditEvent::SubjectType_IsValid,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"AsyncReplicationState.PreprocessingState",
       db::AsyncReplicationState::PreprocessingState_IsValid,
       {0, 1, 2, 3}},
      {"SharedSecrets.HashFunction", db::SharedSecrets::HashFunction_IsValid, {1, 2}},
      {"StoredLabel.Namespace", db::StoredLabel::Namespace_IsValid, {1}},
      {"StoredLabel.EntityType", db::StoredLabel::EntityType_IsValid, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::set<int> accepted;
    for (int n = -2; n <= 64; ++n) {
      if (c.is_valid(n)) accepted.insert(n);
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

TEST(ServiceRegistrySchemaTest, ServiceKindNames) {
  EXPECT_EQ(ServiceOrDeviceType_Name(NFS_PROXY), "NFS_PROXY");
  EXPECT_EQ(ServiceOrDeviceType_Name(static_cast<ServiceOrDeviceType>(22)), "NFS_PROXY");
  EXPECT_EQ(ServiceOrDeviceType_Name(static_cast<ServiceOrDeviceType>(5)), "");
  for (int n : {0, 4, 9, 13, 19, 25}) EXPECT_FALSE(ServiceOrDeviceType_IsValid(n)) << n;

  ServiceOrDeviceType parsed;
  ASSERT_TRUE(ServiceOrDeviceType_Parse("CLIENT", &parsed));
  EXPECT_EQ(parsed, 20);
  EXPECT_FALSE(ServiceOrDeviceType_Parse("nfs_proxy", &parsed));

  // Like-named kinds carry other numbers in the service records.
  db::NetworkServiceRegistration::ServiceType record_kind;
  ASSERT_TRUE(db::NetworkServiceRegistration::ServiceType_Parse("CLIENT", &record_kind));
  EXPECT_EQ(record_kind, 4);
  EXPECT_EQ(
      db::NetworkServiceRegistration::ServiceType_Name(db::NetworkServiceRegistration::NFS_PROXY),
      "NFS_PROXY");
  EXPECT_EQ(db::NetworkServiceRegistration::NFS_PROXY, 6);
}

TEST(ServiceRegistrySchemaTest, TableHandleNamesAndNumbers) {
  const char* const kNames[] = {
      nullptr,
      "VERSION_INFORMATION",
      "SERVICE_REGISTRY",
      "VOLUME_CONFIGURATIONS",
      "DEVICE_ID_COUNTER",
      "DEVICES",
      "VOLUME_REGISTRY",
      "SECRETS",
      "RULES",
      "SYSTEM_CONFIGURATION",
      nullptr,
      "ALERTS",
      "FAILURE_DOMAINS",
      "TENANT_DOMAINS",
      "USERS",
      "QUOTA_POOLS",
      "QUOTA_POOLS_BY_CONSUMER",
      "VOLUME_NAME_INDEX",
      "BUCKET_NAME_INDEX",
      "AUDITING",
      "AUDIT_EVENT_TIME_INDEX",
      "MAINTENANCE_TASKS",
      "MAINTENANCE_TASK_TARGET_INDEX",
      "MAINTENANCE_TASK_RUNNING_AT_INDEX",
      "VOLUME_USAGE",
      "CERTIFICATE_AUTHORITIES",
      "CERTIFICATES",
      "CERTIFICATE_SIGNING_REQUESTS",
      "LABELS",
      "VIRTUALIP",
      "CLUSTER_CONFIGURATION",
      "POLICY_RULE_SETS",
      "POLICY_RULES",
      "NOTIFICATION_RULES",
      "VOLUME_KEY_STORES",
      "ENCRYPTED_MASTER_KEYS",
      "ENCRYPTED_VOLUME_KEYS",
      "KEYSTORE_SLOTS",
      "REMOTE_CLUSTERS",
      "EXTERNAL_STORAGE_LOCATIONS",
      "DEVICE_FS_UUID_INDEX",
      "DEVICE_SERVICE_LOCATION_INDEX",
      "DEVICE_MODEL_SERIAL_NO_INDEX",
      "DEFAULT_BUCKET_TENANT_ID_INDEX",
      "EXPORTS",
      "VIRTUAL_IP_CONFIGURATION",
  };
  const EnumDescriptor* table = db::TableHandle_descriptor();
  EXPECT_EQ(table->value_count(), 44);
  for (int n = 0; n < static_cast<int>(std::size(kNames)); ++n) {
    SCOPED_TRACE(n);
    const auto value = static_cast<db::TableHandle>(n);
    if (kNames[n] == nullptr) {
      EXPECT_FALSE(db::TableHandle_IsValid(n));
      EXPECT_EQ(db::TableHandle_Name(value), "");
      continue;
    }
    EXPECT_EQ(db::TableHandle_Name(value), kNames[n]);
    db::TableHandle parsed;
    ASSERT_TRUE(db::TableHandle_Parse(kNames[n], &parsed));
    EXPECT_EQ(parsed, n);
  }
  EXPECT_FALSE(db::TableHandle_IsValid(46));
}

// ---------------------------------------------------------------------------------------------
// Golden encodings: present fields go out by ascending number whatever the declaration order,
// lists unpacked one key per element, negative int32 values as ten-byte varints, present but
// empty sub-messages as key and length 0, and a field set to its default is written.

const testing::GoldenEncoding kGolden[] = {
    // Set-up and registration.
    {"SetupServiceRevisionOnly",
     Filled<SetupServiceRequest>([](auto& r) { r.set_service_revision(1); }), "28 01"},
    {"SetupServiceAllFiveInOrder", Filled<SetupServiceRequest>([](auto& r) {
       r.set_service_revision(1);
       r.set_release_version("v");
       r.set_service_type(CLIENT);
       r.set_service_uuid("u");
       r.set_hostname("h");
     }),
     "0A 01 68 12 01 75 18 14 22 01 76 28 01"},
    {"SetupServiceResponseEmptyClientConfig",
     Filled<SetupServiceResponse>([](auto& r) { r.mutable_client_config(); }), "1A 00"},
    {"SetupServiceResponseObsoleteUuidAndRevisions", Filled<SetupServiceResponse>([](auto& r) {
       auto* revision = r.add_minimal_revision();
       revision->set_service_type(METADATA_SERVICE);
       revision->set_revision(2);
       r.add_global_constant()->set_name("a");
       r.add_global_constant()->set_name("a");
       r.set_obsolete_service_uuid("o");
     }),
     "0A 01 6F 32 03 0A 01 61 32 03 0A 01 61 3A 04 08 01 10 02"},
    {"RegisterServiceEndpointsAndToken", Filled<RegisterServiceRequest>([](auto& r) {
       r.set_status_server_token("t");
       r.set_rdma_enabled(false);
       r.mutable_additional_service_address()->set_protocol(db::NetworkEndpoint::NFS);
       auto* status = r.mutable_status_server();
       status->set_protocol(db::NetworkEndpoint::HTTP);
       status->set_ip_address("a");
       status->set_port(80);
       r.add_other_address();
       r.add_other_address()->set_port(1);
     }),
     "1A 00 1A 02 18 01 22 07 08 02 12 01 61 18 50 2A 02 08 04 30 00 3A 01 74"},
    {"DeregisterServiceAvailableFalse",
     Filled<DeregisterServiceRequest>([](auto& r) { r.set_deregister_available_service(false); }),
     "10 00"},
    // Service records and discovery.
    {"NetworkEndpointProtocolPlain",
     Filled<db::NetworkEndpoint>([](auto& e) { e.set_protocol(db::NetworkEndpoint::PLAIN); }),
     "08 01"},
    {"DatabaseSequenceNumberEpochMinusOne",
     Filled<DatabaseSequenceNumber>([](auto& s) { s.set_epoch_no(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"GetServicesOneEmptyDescription",
     Filled<GetServicesResponse>([](auto& r) { r.add_service(); }), "0A 00"},
    {"GetServicesRepeatedKinds", Filled<GetServicesRequest>([](auto& r) {
       r.set_serviceuuid("u");
       r.add_service_type(db::NetworkServiceRegistration::STORAGE_SERVICE);
       r.add_service_type(db::NetworkServiceRegistration::STORAGE_SERVICE);
       r.add_service_type(db::NetworkServiceRegistration::NFS_PROXY);
     }),
     "08 02 08 02 08 06 12 01 75"},
    {"ServiceDescriptionMetadataServiceWritten", Filled<ServiceDescription>([](auto& s) {
       s.set_service_type(db::NetworkServiceRegistration::METADATA_SERVICE);
     }),
     "18 01"},
    {"RegistrationMetadataServiceWritten", Filled<db::NetworkServiceRegistration>([](auto& s) {
       s.set_service_type(db::NetworkServiceRegistration::METADATA_SERVICE);
     }),
     "28 01"},
    {"ServiceDescriptionAvailableBeforeHostname", Filled<ServiceDescription>([](auto& s) {
       s.set_hostname("h");
       s.set_is_available(true);
     }),
     "28 01 32 01 68"},
    {"ServiceDescriptionEveryFieldByNumber", Filled<ServiceDescription>([](auto& s) {
       s.set_service_uuid("u");
       s.set_hostname("h");
       s.add_network_addresses();
       s.mutable_status_server();
       s.set_service_type(db::NetworkServiceRegistration::CLIENT);
       s.set_last_seen_timestamp_ms(1);
       s.set_is_available(true);
       s.set_is_registered(true);
       s.add_obsolete_failure_domains("f");
       s.add_failure_domain_infos();
       s.mutable_additional_service_address();
       s.set_rdma_enabled(true);
       s.set_status_server_token("t");
       s.set_release_version("r");
       s.set_x509_certificate_fingerprint("x");
     }),
     "0A 01 75 12 00 18 04 20 01 28 01 32 01 68 38 01 42 00 4A 01 66 52 00 5A 00 60 01 6A 01 74 "
     "72 01 72 7A 01 78"},
    {"FailureDomainExplicitMachine",
     Filled<FailureDomainInfo>([](auto& f) { f.set_domain_type(pbrpc::db::MACHINE); }), "10 00"},
    {"FailureDomainNameAndRack", Filled<FailureDomainInfo>([](auto& f) {
       f.set_domain_type(pbrpc::db::RACK);
       f.set_name("r");
     }),
     "0A 01 72 10 01"},
    // Device records.
    {"StorageDeviceOwnerUserWritten", Filled<db::StorageDevice>([](auto& d) {
       d.set_latest_device_mode_change_owner(db::StorageDevice::USER);
     }),
     "90 01 00"},
    {"StorageDeviceEmptyHealth",
     Filled<db::StorageDevice>([](auto& d) { d.mutable_device_health(); }), "6A 00"},
    {"StorageDeviceEmptyMetricSample",
     Filled<db::StorageDevice>([](auto& d) { d.mutable_device_health_metric_sample(); }),
     "AA 01 00"},
    {"StorageDeviceTwoByteKeysByNumber", Filled<db::StorageDevice>([](auto& d) {
       d.set_created_by_rpc_request_id(1);
       d.mutable_device_health_metric_sample();
       d.set_fs_uuid("f");
       d.set_latest_device_mode_change_owner(db::StorageDevice::HEALTH_MANAGER);
       d.set_device_status(db::StorageDevice::ONLINE);
       d.set_device_id(1);
     }),
     "08 01 18 01 82 01 01 66 90 01 01 AA 01 00 B8 01 01"},
    {"StorageDeviceContentAndTagsInOrder", Filled<db::StorageDevice>([](auto& d) {
       d.add_tags("b");
       d.add_content()->set_content_type(db::DeviceContent::DIR_DEVICE);
       d.add_tags("a");
       d.add_content();
     }),
     "22 02 08 0C 22 00 2A 01 62 2A 01 61"},
    {"DeviceHealthErrorReportOnly",
     Filled<db::StorageDevice::DeviceHealth>([](auto& h) { h.set_error_report("e"); }), "12 01 65"},
    // Locations and device ids.
    {"RegisterLocationIdAndDiskType", Filled<RegisterLocationRequest>([](auto& r) {
       r.set_detected_disk_type(SOLID_STATE_DISK);
       r.set_device_id(7);
     }),
     "08 07 30 03"},
    {"RegisterLocationCapacityAndFlag", Filled<RegisterLocationRequest>([](auto& r) {
       r.set_deregister_all_other_device_locations(true);
       r.set_device_capacity(1);
     }),
     "60 01 68 01"},
    {"RegisterLocationFlagFalseWritten", Filled<RegisterLocationRequest>([](auto& r) {
       r.set_deregister_all_other_device_locations(false);
       r.set_device_capacity(1);
     }),
     "60 01 68 00"},
    {"DeregisterLocation", Filled<DeregisterLocationRequest>([](auto& r) {
       r.set_service_uuid("u");
       r.set_device_id(300);
     }),
     "08 AC 02 12 01 75"},
    {"DeregisterAllLocationsEmptyUuidWritten",
     Filled<DeregisterAllLocationsRequest>([](auto& r) { r.set_service_uuid(""); }), "0A 00"},
    {"AssignDeviceIdTypesUnpacked", Filled<AssignDeviceIdRequest>([](auto& r) {
       r.add_device_type(DATA_DEVICE);
       r.add_device_type(METADATA_DEVICE);
     }),
     "20 0A 20 0B"},
    {"AssignDeviceIdObsoleteId",
     Filled<AssignDeviceIdRequest>([](auto& r) { r.set_obsolete_device_id(5); }), "30 05"},
    {"AssignDeviceIdEmptyTags",
     Filled<AssignDeviceIdRequest>([](auto& r) { r.mutable_device_tags(); }), "42 00"},
    {"AssignDeviceIdOneTag",
     Filled<AssignDeviceIdRequest>([](auto& r) { r.mutable_device_tags()->add_tags("ssd"); }),
     "42 05 0A 03 73 73 64"},
    {"AssignDeviceIdEveryField", Filled<AssignDeviceIdRequest>([](auto& r) {
       r.mutable_device_tags();
       r.set_fs_uuid("f");
       r.set_obsolete_device_id(5);
       r.set_detected_hardware_type(ROTATING_DISK);
       r.add_device_type(DATA_DEVICE);
       r.set_device_serial_number("s");
       r.set_device_model("m");
     }),
     "12 01 6D 1A 01 73 20 0A 28 02 30 05 3A 01 66 42 00"},
    {"AssignDeviceIdResponse", Filled<AssignDeviceIdResponse>([](auto& r) {
       r.set_cluster_uuid("c");
       r.set_device_id(1);
     }),
     "08 01 12 01 63"},
    {"DeviceTagsWithEmptyTag", Filled<DeviceTags>([](auto& t) {
       t.add_tags("a");
       t.add_tags("");
     }),
     "0A 01 61 0A 00"},
    // Device state.
    {"StorageDeviceStateDefaultsWrittenWhenSet", Filled<StorageDeviceState>([](auto& s) {
       s.set_device_capacity(1);
       s.set_latest_device_mode_change_owner(db::StorageDevice::USER);
       s.set_detected_disk_type(SOLID_STATE_DISK);
       s.set_label("l");
     }),
     "12 01 6C 60 03 A8 01 00 C8 01 01"},
    {"StorageDeviceStateEveryFieldByNumber", Filled<StorageDeviceState>([](auto& s) {
       s.set_device_id(1);
       s.set_label("l");
       s.set_device_serial_number("s");
       s.set_device_model("m");
       s.set_detected_disk_type(SOLID_STATE_DISK);
       s.set_device_capacity(1);
       s.add_content();
       s.set_status(db::StorageDevice::DRAIN);
       s.set_latest_device_mode_change_owner(db::StorageDevice::HEALTH_MANAGER);
       s.set_led_status(db::StorageDevice::LOCATE);
       s.set_mount_state(db::StorageDevice::UNMOUNTED);
       s.set_filesystem_check_before_mount(db::StorageDevice::DISABLED);
       s.set_trim_device_method(db::StorageDevice::FSTRIM_TASK);
       s.mutable_tags();
       s.mutable_dynamic_information();
       s.add_obsolete_failure_domain("a");
       s.add_failure_domain_infos();
       s.set_last_cleanup_ms(1);
       s.set_last_fstrim_ms(1);
       s.set_last_device_available_ms(1);
       s.set_device_empty_since_ms(1);
       s.mutable_device_health();
       s.mutable_device_health_metric_sample();
     }),
     "08 01 12 01 6C 1A 01 73 22 01 6D 32 00 38 03 42 00 4A 00 52 01 61 58 01 60 03 6A 00 70 02 "
     "78 01 8A 01 00 90 01 01 98 01 02 A0 01 02 A8 01 01 B0 01 03 B8 01 01 C2 01 00 C8 01 01"},
    {"ContentNetworkAddresses", Filled<StorageDeviceState::Content>([](auto& c) {
       c.set_deregistered_at_ms(2);
       c.add_network_addresses()->set_port(1);
       c.set_content_type(DATA_DEVICE);
     }),
     "08 0A 62 02 18 01 68 02"},
    {"DynamicInfoUtilizationZero",
     Filled<DynamicStorageDeviceInfo>([](auto& i) { i.set_current_utilization(0.0); }),
     "51 00 00 00 00 00 00 00 00"},
    {"DynamicInfoUtilizationOneAndAHalf",
     Filled<DynamicStorageDeviceInfo>([](auto& i) { i.set_current_utilization(1.5); }),
     "51 00 00 00 00 00 00 F8 3F"},
    {"DynamicInfoTwoByteKeysByNumber", Filled<DynamicStorageDeviceInfo>([](auto& i) {
       i.set_firmware_version("x");
       i.set_error_file_count(1);
       i.set_object_loader_fetching_bytes(1);
       i.set_isempty(true);
       i.set_capacitybytes(1);
     }),
     "08 01 18 01 9A 01 01 78 E0 01 01 E8 01 01"},
    {"UpdateDeviceEmptyHealth", Filled<UpdateDeviceRequest>([](auto& u) {
       u.set_trim_device_method(db::StorageDevice::NONE);
       u.mutable_device_health();
       u.add_device_type(CLIENT);
       u.set_comment("c");
     }),
     "28 14 42 01 63 52 00 68 01"},
    {"GetStorageDevicesFilters", Filled<GetStorageDevicesRequest>([](auto& r) {
       r.set_only_mode(db::StorageDevice::REGENERATE);
       r.set_only_type(STORAGE_SERVICE);
       r.set_only_available(false);
       r.add_device_id(1);
       r.add_device_id(-1);
     }),
     "08 01 08 FF FF FF FF FF FF FF FF FF 01 10 00 18 02 20 06"},
    // Device lists, statistics, mount states and tags.
    {"ListDevicesUnpacked", Filled<ListDevicesRequest>([](auto& r) {
       r.add_device(1);
       r.add_device(300);
     }),
     "08 01 08 AC 02"},
    {"ListDevicesMinusOne", Filled<ListDevicesRequest>([](auto& r) { r.add_device(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"StreamDeviceStateIdAndDevice", Filled<StreamDeviceStateRequest>([](auto& r) {
       r.add_device(5);
       r.set_stream_id("s");
     }),
     "0A 01 73 10 05"},
    {"DeviceStateEmptyMountState",
     Filled<DeviceState>([](auto& s) { s.mutable_device_mount_state(); }), "32 00"},
    {"DeviceMountStateDefaultsWrittenWhenSet", Filled<DeviceMountState>([](auto& m) {
       m.set_trim_device_method(db::StorageDevice::NONE);
       m.set_filesystem_check_before_mount(db::StorageDevice::ENABLED);
       m.set_target_mount_state(db::StorageDevice::MOUNTED);
     }),
     "18 01 20 01 28 01"},
    {"DeviceStatsDecommissioned",
     Filled<GetDeviceStatsResponse>([](auto& r) { r.set_decommissioned_device(3); }), "20 03"},
    {"DeviceStatsZeroWritten",
     Filled<GetDeviceStatsResponse>([](auto& r) { r.set_registered_device_count(0); }), "08 00"},
    {"DeviceStatsNegative", Filled<GetDeviceStatsResponse>([](auto& r) {
       r.set_online_unavailable_undefective_device_count(-1);
     }),
     "48 FF FF FF FF FF FF FF FF FF 01"},
    {"DeviceTagsResponseWithEmptyTag", Filled<GetDeviceTagsResponse>([](auto& r) {
       r.add_tag("a");
       r.add_tag("");
     }),
     "0A 01 61 0A 00"},
    // Placement streams.
    {"PlacementHardwareBeforeFetchingBytes", Filled<DeviceInfoForPlacement>([](auto& d) {
       d.set_hardware_type(SOLID_STATE_DISK);
       d.set_object_loader_fetching_bytes(2);
       d.set_used_bytes(1);
     }),
     "38 01 58 03 60 02"},
    {"PlacementFileReferencesLast", Filled<DeviceInfoForPlacement>([](auto& d) {
       d.set_file_reference_count(4);
       d.set_volume_database_count(1);
       d.set_is_available(false);
     }),
     "18 00 50 01 68 04"},
    {"PlacementTwoEndpoints", Filled<DeviceInfoForPlacement>([](auto& d) {
       d.add_network_endpoint()->set_port(1);
       d.add_network_endpoint();
     }),
     "22 02 18 01 22 00"},
    {"PlacementFailureDomain",
     Filled<DeviceInfoForPlacement>([](auto& d) { d.add_failure_domain_info()->set_name("r"); }),
     "4A 03 0A 01 72"},
    {"PlacementEmptyTags", Filled<DeviceInfoForPlacement>([](auto& d) { d.mutable_tags(); }),
     "42 00"},
    {"PlacementRequestDataDevice",
     Filled<StreamDevicesForPlacementRequest>([](auto& r) { r.set_only_type(DATA_DEVICE); }),
     "10 0A"},
    {"PlacementResponseOneDevice",
     Filled<StreamDevicesForPlacementResponse>([](auto& r) { r.add_device()->set_device_id(3); }),
     "0A 02 08 03"},
    {"PlacementResponseEmptyDevice",
     Filled<StreamDevicesForPlacementResponse>([](auto& r) { r.add_device(); }), "0A 00"},
    {"PlacementResponseSequenceNumber", Filled<StreamDevicesForPlacementResponse>([](auto& r) {
       r.set_device_id_without_data_content(0);
       r.mutable_version_log_sequence_number()->set_sequence_no(5);
       r.mutable_version_log_sequence_number()->set_epoch_no(1);
     }),
     "12 04 08 01 10 05 18 00"},
    // Audit log.
    {"GetAuditLogByNumber", Filled<GetAuditLogRequest>([](auto& r) {
       r.set_only_username("u");
       auto* key = r.mutable_start_at_key();
       key->set_timestamp_ms(1000);
       key->set_subject_id("t");
       key->set_subject_type(db::AuditEvent::TASK);
       r.set_oldest_log_first(true);
       r.set_logs_limit(50);
       r.set_only_subject_id("v");
       r.set_only_subject_type(db::AuditEvent::VOLUME);
     }),
     "08 02 12 01 76 20 32 28 01 32 08 08 03 12 01 74 18 E8 07 3A 01 75"},
    {"GetAuditLogLimitMinusOne", Filled<GetAuditLogRequest>([](auto& r) { r.set_logs_limit(-1); }),
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"GetAuditLogEmptyKey", Filled<GetAuditLogRequest>([](auto& r) { r.mutable_start_at_key(); }),
     "32 00"},
    {"GetLatestEventDeviceWritten",
     Filled<GetLatestEventRequest>([](auto& r) { r.set_subject_type(db::AuditEvent::DEVICE); }),
     "08 01"},
    {"AuditEventEveryField", Filled<db::AuditEvent>([](auto& e) {
       e.set_comment("c");
       e.set_action("a");
       e.set_subject_id("s");
       e.set_subject_type(db::AuditEvent::USER);
       e.set_username("u");
       e.set_timestamp_ms(1);
     }),
     "08 01 12 01 75 18 05 22 01 73 2A 01 61 32 01 63"},
    {"AuditLogTwoEvents", Filled<GetAuditLogResponse>([](auto& r) {
       r.add_audit_event()->set_timestamp_ms(1);
       r.add_audit_event();
     }),
     "0A 02 08 01 0A 00"},
    {"LatestEventEmpty", Filled<GetLatestEventResponse>([](auto& r) { r.mutable_latest_event(); }),
     "0A 00"},
    {"ResetAuditFalse", Filled<ResetAuditDatabaseRequest>([](auto& r) { r.set_remove(false); }),
     "08 00"},
    {"ResetAuditTrue", Filled<ResetAuditDatabaseRequest>([](auto& r) { r.set_remove(true); }),
     "08 01"},
    // Database bookkeeping.
    {"DeviceIdCounterZero", Filled<db::DeviceIdCounter>([](auto& c) { c.set_next_device_id(0); }),
     "08 00"},
    {"DeviceIdCounter300", Filled<db::DeviceIdCounter>([](auto& c) { c.set_next_device_id(300); }),
     "08 AC 02"},
    {"VersionInformationMinusOne",
     Filled<db::VersionInformation>([](auto& v) { v.set_database_version(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"SecondaryIndexWithEmptyKey", Filled<db::SecondaryIndexValue>([](auto& v) {
       v.add_primary_key("a");
       v.add_primary_key("");
     }),
     "0A 01 61 0A 00"},
    {"SharedSecretRawOctets", Filled<db::SharedSecrets::SharedSecret>([](auto& s) {
       s.set_hash_function(db::SharedSecrets::SHA2);
       s.set_created_global_timestamp_ms(1);
       s.set_shared_secret(std::string("\x00\xff", 2));
     }),
     "0A 02 00 FF 10 01 18 02"},
    {"SharedSecretsOneElement", Filled<db::SharedSecrets>([](auto& s) {
       auto* secret = s.add_shared_secret();
       secret->set_shared_secret(std::string("\x00\xff", 2));
       secret->set_created_global_timestamp_ms(1);
       secret->set_hash_function(db::SharedSecrets::SHA2);
     }),
     "0A 08 0A 02 00 FF 10 01 18 02"},
    {"SharedSecretSha1Written", Filled<db::SharedSecrets::SharedSecret>([](auto& s) {
       s.set_hash_function(db::SharedSecrets::SHA1);
     }),
     "18 01"},
    {"StoredLabelEveryField", Filled<db::StoredLabel>([](auto& l) {
       l.set_value("x");
       l.set_name("n");
       l.set_entity_id("v");
       l.set_entity_type(db::StoredLabel::SERVICE);
       l.set_namespace_(db::StoredLabel::SYSTEM);
     }),
     "08 01 10 03 1A 01 76 22 01 6E 2A 01 78"},
    {"StoredLabelInvalidUtf8",
     Filled<db::StoredLabel>([](auto& l) { l.set_name(std::string("\xc3\x28", 2)); }),
     "22 02 C3 28"},
    // Buckets.
    {"S3TenantDefault", Filled<db::S3Metadata>([](auto& s) { s.set_tenant_default(true); }),
     "28 01"},
    {"S3ExclusiveFalse",
     Filled<db::S3Metadata>([](auto& s) { s.set_exclusive_volume_bucket(false); }), "18 00"},
    {"S3ObsoleteFirst", Filled<db::S3Metadata>([](auto& s) {
       s.set_exclusive_volume_bucket(true);
       s.set_obsolete_default_for_user("u");
     }),
     "0A 01 75 18 01"},
    {"S3TwoBuckets", Filled<db::S3Metadata>([](auto& s) {
       s.add_buckets()->set_name("b");
       s.add_buckets();
     }),
     "22 03 0A 01 62 22 00"},
    {"BucketEmptyCors",
     Filled<db::S3Metadata::Bucket>([](auto& b) { b.mutable_cors_configuration(); }), "1A 00"},
    {"BucketEmptyWebsite",
     Filled<db::S3Metadata::Bucket>([](auto& b) { b.mutable_website_configuration(); }), "22 00"},
    {"BucketObsoleteOwner",
     Filled<db::S3Metadata::Bucket>([](auto& b) { b.set_obsolete_owner("o"); }), "12 01 6F"},
    {"BucketRuleMaxAge", Filled<db::S3Metadata::Bucket>([](auto& b) {
       b.mutable_cors_configuration()->add_cors_rule()->set_max_age_seconds(600);
     }),
     "1A 05 0A 03 28 D8 04"},
    {"CorsRuleMaxAgeMinusOne", Filled<db::CORSRule>([](auto& r) { r.set_max_age_seconds(-1); }),
     "28 FF FF FF FF FF FF FF FF FF 01"},
    {"CorsRuleOriginAndMethods", Filled<db::CORSRule>([](auto& r) {
       r.add_allowed_method("a");
       r.add_allowed_method("b");
       r.set_allowed_origin("*");
     }),
     "0A 01 2A 12 01 61 12 01 62"},
    {"WebsiteHostnamesFirst", Filled<db::WebsiteConfiguration>([](auto& w) {
       w.set_index_page_name("i");
       w.add_hostname("a");
       w.add_hostname("b");
     }),
     "0A 01 61 0A 01 62 12 01 69"},
    // Volumes.
    {"VolumeUuidDeletedRecode", Filled<db::FilesystemVolume>([](auto& v) {
       v.set_last_periodic_recode_ms(1);
       v.set_deleted(true);
       v.set_uuid("u");
     }),
     "0A 01 75 20 01 D0 01 01"},
    {"VolumeElevenTimesByNumber", Filled<db::FilesystemVolume>([](auto& v) {
       v.set_last_periodic_recode_ms(1);
       v.set_created_by_rpc_request_id(1);
       v.set_creation_timestamp_ms(1);
       v.set_last_retention_cleanup_ms(1);
       v.set_last_tiering_task_ms(1);
       v.set_last_successful_scrub_ms(1);
       v.set_last_finished_scrub_ms(1);
       v.set_last_enforce_placement_task_ms(1);
       v.set_last_cleanup_ms(1);
       v.set_replica_set_version(1);
       v.set_erasure_request_timestamp_ms(1);
     }),
     "30 01 48 01 80 01 01 98 01 01 A0 01 01 A8 01 01 B0 01 01 B8 01 01 C0 01 01 C8 01 01 "
     "D0 01 01"},
    {"VolumeEmptyPreferredReplica",
     Filled<db::FilesystemVolume>([](auto& v) { v.mutable_preferred_primary_replica(); }),
     "8A 01 00"},
    {"VolumePreferredReplicaSeven", Filled<db::FilesystemVolume>([](auto& v) {
       v.mutable_preferred_primary_replica()->set_device_id(7);
     }),
     "8A 01 02 08 07"},
    {"VolumeReplicasInOrder", Filled<db::FilesystemVolume>([](auto& v) {
       v.add_replica()->set_device_id(5);
       v.add_replica()->set_device_id(3);
     }),
     "1A 02 08 05 1A 02 08 03"},
    {"VolumeDeletedFalse", Filled<db::FilesystemVolume>([](auto& v) { v.set_deleted(false); }),
     "20 00"},
    {"VolumeSubRecordsByNumber", Filled<db::FilesystemVolume>([](auto& v) {
       v.set_has_snapshots(true);
       v.mutable_async_replication_state();
       v.mutable_async_replication_source();
       v.mutable_s3_metadata();
       v.set_tenant_id("t");
     }),
     "2A 00 3A 01 74 5A 00 72 00 90 01 01"},
    {"UuidRecordEmptyVolume", Filled<db::UuidRecord>([](auto& r) { r.mutable_volume(); }), "1A 00"},
    {"ConfigurationRecordTwoLevels", Filled<db::ConfigurationRecord>([](auto& r) {
       r.mutable_volume_configuration()->mutable_volume_configuration();
     }),
     "0A 02 0A 00"},
    {"ConfigurationRecordWithConfiguration", Filled<db::ConfigurationRecord>([](auto& r) {
       r.mutable_volume_configuration()
           ->mutable_volume_configuration()
           ->mutable_metadata_cache_configuration();
     }),
     "0A 04 0A 02 62 00"},
    {"ReplicationSourceFieldTwoFirst", Filled<db::AsyncReplicationSource>([](auto& s) {
       s.set_remote_cluster_uuid("c");
       s.set_remote_volume_uuid("v");
     }),
     "12 01 76 1A 01 63"},
    {"ReplicationSourceWithObsoleteTargets", Filled<db::AsyncReplicationSource>([](auto& s) {
       s.set_remote_cluster_uuid("c");
       s.set_remote_volume_uuid("v");
       s.add_obsolete_remote_registry_target("a");
       s.add_obsolete_remote_registry_target("b");
     }),
     "0A 01 61 0A 01 62 12 01 76 1A 01 63"},
    {"ReplicationStateNoneWritten", Filled<db::AsyncReplicationState>([](auto& s) {
       s.set_preprocessing_state(db::AsyncReplicationState::NONE);
     }),
     "28 00"},
    {"ReplicationStateEveryField", Filled<db::AsyncReplicationState>([](auto& s) {
       s.set_preprocessing_state(db::AsyncReplicationState::FINISHED);
       s.set_last_copied_volume_iteration_file_id(9);
       s.mutable_last_copied_source_lsn()->set_sequence_no(2);
       s.mutable_last_copied_source_lsn()->set_epoch_no(1);
     }),
     "1A 04 08 01 10 02 20 09 28 03"},
    {"LogSequenceNumberEpochMinusOne",
     Filled<db::AsyncReplicationState::LogSequenceNumber>([](auto& l) { l.set_epoch_no(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"LogSequenceNumberSequence300",
     Filled<db::AsyncReplicationState::LogSequenceNumber>([](auto& l) { l.set_sequence_no(300); }),
     "10 AC 02"},
};

NORVANE_GOLDEN_ENCODING_TESTS(ServiceRegistryWireTest, kGolden)

// ---------------------------------------------------------------------------------------------
// Unknown values: an enum number outside the field's enum, a number the message does not declare
// (reserved or free) and a declared number with another wire type are kept as unknown fields and
// written back after the known fields; the field stays absent and reads its default.

const testing::UnknownValue kUnknown[] = {
    {"DeviceTypeFourInAPackedRun", Empty<AssignDeviceIdRequest>(), "22 03 0A 04 0B", 4, true,
     "20 0A 20 0B 20 04"},
    {"PreprocessingStateFour", Empty<db::AsyncReplicationState>(), "28 04", 5, true, "28 04"},
    // Numbers are read against the field's own enum: 20 is CLIENT in ServiceOrDeviceType only.
    {"SetupServiceKindFive", Empty<SetupServiceRequest>(), "18 05 0A 01 68", 3, true,
     "0A 01 68 18 05"},
    {"SetupServiceKindZero", Empty<SetupServiceRequest>(), "18 00", 3, true, "18 00"},
    {"ServiceRevisionKindAfterRevision", Empty<SetupServiceResponse::ServiceRevision>(),
     "08 05 10 07", 1, true, "10 07 08 05"},
    {"RegisterServiceResponseAnyField", Empty<RegisterServiceResponse>(), "08 01", 1, false,
     "08 01"},
    {"DeregisterServiceResponseAnyField", Empty<DeregisterServiceResponse>(), "12 01 61", 2, false,
     "12 01 61"},
    {"EndpointProtocolSeven", Empty<db::NetworkEndpoint>(), "08 07 12 01 61", 1, true,
     "12 01 61 08 07"},
    {"EndpointFieldNine", Empty<db::NetworkEndpoint>(), "48 01 18 05", 9, false, "18 05 48 01"},
    {"EndpointPortLengthDelimited", Empty<db::NetworkEndpoint>(), "1A 01 00", 3, true, "1A 01 00"},
    {"SequenceNumberFieldThree", Empty<DatabaseSequenceNumber>(), "1A 00 08 01", 3, false,
     "08 01 1A 00"},
    {"RegistrationKindNine", Empty<db::NetworkServiceRegistration>(), "28 09", 5, true, "28 09"},
    {"RegistrationFieldTwelve", Empty<db::NetworkServiceRegistration>(), "60 01 0A 01 75", 12,
     false, "0A 01 75 60 01"},
    {"DescriptionKindTwentyIsNoRecordKind", Empty<ServiceDescription>(), "18 14", 3, true, "18 14"},
    {"GetServicesKindTwentyAmongValid", Empty<GetServicesRequest>(), "08 01 08 14 08 03", 1, true,
     "08 01 08 03 08 14"},
    {"GetServicesKindTwentyPacked", Empty<GetServicesRequest>(), "0A 03 01 14 03", 1, true,
     "08 01 08 03 08 14"},
    {"FailureDomainTypeSeven", Empty<FailureDomainInfo>(), "10 07 0A 01 61", 2, true,
     "0A 01 61 10 07"},
    {"FailureDomainFieldThree", Empty<FailureDomainInfo>(), "18 01", 3, false, "18 01"},
    {"StorageDeviceStatusFour", Empty<db::StorageDevice>(), "18 04", 3, true, "18 04"},
    {"StorageDeviceFieldElevenAfterTwentyThree", Empty<db::StorageDevice>(), "58 01 B8 01 01", 11,
     false, "B8 01 01 58 01"},
    {"StorageDeviceOwnerTwo", Empty<db::StorageDevice>(), "90 01 02", 18, true, "90 01 02"},
    {"StorageDeviceTrimFour", Empty<db::StorageDevice>(), "98 01 04", 19, true, "98 01 04"},
    {"DeviceHealthStatusZero", Empty<db::StorageDevice::DeviceHealth>(), "08 00", 1, true, "08 00"},
    {"DeviceContentTypeOne", Empty<db::DeviceContent>(), "08 01", 1, true, "08 01"},
    {"DeviceContentTypeZero", Empty<db::DeviceContent>(), "08 00", 1, true, "08 00"},
    {"DeviceContentTypeNine", Empty<db::DeviceContent>(), "08 09", 1, true, "08 09"},
    {"RegisterLocationDiskSix", Empty<RegisterLocationRequest>(), "30 06", 6, true, "30 06"},
    {"RegisterLocationDiskZero", Empty<RegisterLocationRequest>(), "30 00", 6, true, "30 00"},
    {"RegisterLocationKindFour", Empty<RegisterLocationRequest>(), "10 04", 2, true, "10 04"},
    {"RegisterLocationResponseAnyField", Empty<RegisterLocationResponse>(), "08 01", 1, false,
     "08 01"},
    {"DeregisterLocationResponseAnyField", Empty<DeregisterLocationResponse>(), "08 01", 1, false,
     "08 01"},
    {"DeregisterAllLocationsResponseAnyField", Empty<DeregisterAllLocationsResponse>(), "08 01", 1,
     false, "08 01"},
    {"AssignDeviceIdPackedWithFour", Empty<AssignDeviceIdRequest>(), "22 03 0A 04 0B", 4, true,
     "20 0A 20 0B 20 04"},
    {"AssignDeviceIdFieldOne", Empty<AssignDeviceIdRequest>(), "08 01 12 01 6D", 1, false,
     "12 01 6D 08 01"},
    {"AssignDeviceIdHardwareZero", Empty<AssignDeviceIdRequest>(), "28 00", 5, true, "28 00"},
    {"DeviceStateFieldFive", Empty<StorageDeviceState>(), "28 01 08 01", 5, false, "08 01 28 01"},
    {"DeviceStateReservedSixteen", Empty<StorageDeviceState>(), "80 01 05 08 01", 16, false,
     "08 01 80 01 05"},
    {"DeviceStateStatusFour", Empty<StorageDeviceState>(), "38 04", 7, true, "38 04"},
    {"DeviceStateOwnerTwo", Empty<StorageDeviceState>(), "A8 01 02", 21, true, "A8 01 02"},
    {"DeviceStateHealthZero", Empty<StorageDeviceState::DeviceHealth>(), "08 00", 1, true, "08 00"},
    {"DeviceStateHealthThree", Empty<StorageDeviceState::DeviceHealth>(), "08 03 12 01 65", 1, true,
     "12 01 65 08 03"},
    {"GetStorageDevicesModeFour", Empty<GetStorageDevicesRequest>(), "20 04", 4, true, "20 04"},
    {"UpdateDeviceFieldSeven", Empty<UpdateDeviceRequest>(), "38 01 08 01", 7, false,
     "08 01 38 01"},
    {"UpdateDeviceTypeFourAfterThirteen", Empty<UpdateDeviceRequest>(), "28 01 28 04 28 02 68 02",
     5, true, "28 01 28 02 68 02 28 04"},
    {"UpdateDeviceResponseAnyField", Empty<UpdateDeviceResponse>(), "08 01", 1, false, "08 01"},
    {"DeviceStatePackedNinetyNine", Empty<DeviceState>(), "12 03 0A 63 0B", 2, true,
     "10 0A 10 0B 10 63"},
    {"DeviceStateNinetyNineAfterMountState", Empty<DeviceState>(), "10 63 32 00", 2, true,
     "32 00 10 63"},
    {"ListedDeviceStatusFour", Empty<DeviceState>(), "18 04", 3, true, "18 04"},
    {"MountStateTargetThree", Empty<DeviceMountState>(), "18 03", 3, true, "18 03"},
    {"MountStateTrimZero", Empty<DeviceMountState>(), "28 00", 5, true, "28 00"},
    {"DeviceStatsRequestAnyField", Empty<GetDeviceStatsRequest>(), "08 01", 1, false, "08 01"},
    {"DeviceTagsRequestAnyField", Empty<GetDeviceTagsRequest>(), "08 01", 1, false, "08 01"},
    {"PlacementModeFour", Empty<DeviceInfoForPlacement>(), "28 04", 5, true, "28 04"},
    {"PlacementHardwareZero", Empty<DeviceInfoForPlacement>(), "58 00", 11, true, "58 00"},
    {"PlacementHardwareSix", Empty<DeviceInfoForPlacement>(), "58 06", 11, true, "58 06"},
    {"PlacementRequestKindFour", Empty<StreamDevicesForPlacementRequest>(), "10 04", 2, true,
     "10 04"},
    {"AuditLogFieldThree", Empty<GetAuditLogRequest>(), "18 05 08 01", 3, false, "08 01 18 05"},
    {"AuditLogSubjectZero", Empty<GetAuditLogRequest>(), "08 00", 1, true, "08 00"},
    {"AuditKeySubjectEleven", Empty<GetAuditLogRequest::AuditDatabaseKey>(), "08 0B 12 01 61", 1,
     true, "12 01 61 08 0B"},
    {"LatestEventSubjectEleven", Empty<GetLatestEventRequest>(), "08 0B 12 01 61", 1, true,
     "12 01 61 08 0B"},
    {"LatestEventSubjectZero", Empty<GetLatestEventRequest>(), "08 00", 1, true, "08 00"},
    {"LatestEventSubjectMinusOne", Empty<GetLatestEventRequest>(),
     "08 FF FF FF FF FF FF FF FF FF 01", 1, true, "08 FF FF FF FF FF FF FF FF FF 01"},
    {"AuditEventSubjectZero", Empty<db::AuditEvent>(), "18 00 08 01", 3, true, "08 01 18 00"},
    {"ResetAuditResponseAnyField", Empty<ResetAuditDatabaseResponse>(), "08 01", 1, false, "08 01"},
    {"SharedSecretHashThree", Empty<db::SharedSecrets::SharedSecret>(), "18 03", 3, true, "18 03"},
    {"SharedSecretHashZero", Empty<db::SharedSecrets::SharedSecret>(), "18 00", 3, true, "18 00"},
    {"StoredLabelNamespaceTwo", Empty<db::StoredLabel>(), "08 02", 1, true, "08 02"},
    {"StoredLabelEntityFour", Empty<db::StoredLabel>(), "10 04", 2, true, "10 04"},
    {"S3FieldTwo", Empty<db::S3Metadata>(), "10 01", 2, false, "10 01"},
    {"VolumeReservedEight", Empty<db::FilesystemVolume>(), "40 01 0A 01 75", 8, false,
     "0A 01 75 40 01"},
    {"VolumeReservedFifteen", Empty<db::FilesystemVolume>(), "78 01", 15, false, "78 01"},
    {"VolumeFreeTwelve", Empty<db::FilesystemVolume>(), "60 01 D0 01 01", 12, false,
     "D0 01 01 60 01"},
    {"UuidRecordFieldOne", Empty<db::UuidRecord>(), "0A 01 75", 1, false, "0A 01 75"},
    {"ReplicationStatePreprocessingFour", Empty<db::AsyncReplicationState>(), "28 04", 5, true,
     "28 04"},
    {"ReplicationStateFieldOne", Empty<db::AsyncReplicationState>(), "08 01 20 09", 1, false,
     "20 09 08 01"},
};

NORVANE_UNKNOWN_VALUE_TESTS(ServiceRegistryWireTest, kUnknown)

// An invalid number after a valid one leaves the earlier value in place.
TEST(ServiceRegistryWireTest, InvalidEnumKeepsAnEarlierValue) {
  db::StorageDevice device;
  ASSERT_TRUE(device.ParseFromString(Bytes("18 02 18 04")));
  EXPECT_TRUE(device.has_device_status());
  EXPECT_EQ(device.device_status(), db::StorageDevice::OFFLINE);
  EXPECT_EQ(Encode(device), "18 02 18 04");

  ASSERT_TRUE(device.ParseFromString(Bytes("18 05")));
  EXPECT_EQ(device.device_status(), db::StorageDevice::DECOMMISSIONED);
  ASSERT_TRUE(device.ParseFromString(Bytes("18 06")));
  EXPECT_EQ(device.device_status(), db::StorageDevice::REGENERATE);
}

TEST(ServiceRegistryWireTest, StoredLabelKeepsBothInvalidNumbers) {
  db::StoredLabel label;
  ASSERT_TRUE(label.ParseFromString(Bytes("08 02 10 04")));
  EXPECT_FALSE(label.has_namespace_());
  EXPECT_FALSE(label.has_entity_type());
  EXPECT_EQ(label.namespace_(), db::StoredLabel::SYSTEM);
  EXPECT_EQ(label.entity_type(), db::StoredLabel::VOLUME);
  EXPECT_EQ(Encode(label), "08 02 10 04");
}

// ---------------------------------------------------------------------------------------------
// Wire input.

// Input that is written differently from how it was read: packed and mixed lists go out
// unpacked, fields given in declaration order go out by number, an int32 sent as a 64-bit
// varint keeps its low 32 bits, booleans other than 1 go out as 1 (0 stays 0), the last of a
// repeated scalar wins and a sub-message given twice is merged.
const testing::Rewrite kRewrites[] = {
    {"AssignDeviceIdPacked", Empty<AssignDeviceIdRequest>(), "22 02 0A 0B", "20 0A 20 0B"},
    {"ListDevicesPacked", Empty<ListDevicesRequest>(), "0A 03 01 AC 02", "08 01 08 AC 02"},
    {"StreamDeviceStatePackedBeforeName", Empty<StreamDeviceStateRequest>(), "12 02 05 06 0A 01 73",
     "0A 01 73 10 05 10 06"},
    {"GetStorageDevicesPackedThenUnpacked", Empty<GetStorageDevicesRequest>(), "0A 02 01 02 08 03",
     "08 01 08 02 08 03"},
    {"UpdateDevicePacked", Empty<UpdateDeviceRequest>(), "2A 02 01 02", "28 01 28 02"},
    {"DeviceStatePackedThenUnpacked", Empty<DeviceState>(), "12 02 0A 0B 10 0C",
     "10 0A 10 0B 10 0C"},
    {"GetServicesMixed", Empty<GetServicesRequest>(), "08 01 0A 02 02 03 08 04",
     "08 01 08 02 08 03 08 04"},
    {"AuditLogRequestInDeclarationOrder", Empty<GetAuditLogRequest>(),
     "08 02 12 01 76 3A 01 75 32 08 08 03 12 01 74 18 E8 07 20 32 28 01",
     "08 02 12 01 76 20 32 28 01 32 08 08 03 12 01 74 18 E8 07 3A 01 75"},
    {"LogsLimitLowThirtyTwoBits", Empty<GetAuditLogRequest>(), "20 FF FF FF FF 0F",
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"ResetAuditDatabaseBoolTwo", Empty<ResetAuditDatabaseRequest>(), "08 02", "08 01"},
    {"FilesystemVolumeBoolTwo", Empty<db::FilesystemVolume>(), "20 02", "20 01"},
    {"S3MetadataBoolTwo", Empty<db::S3Metadata>(), "18 02", "18 01"},
    {"ServiceDescriptionBoolFive", Empty<ServiceDescription>(), "28 05", "28 01"},
    {"RegisterServiceBool128", Empty<RegisterServiceRequest>(), "30 80 01", "30 01"},
    {"NetworkServiceRegistrationBool127", Empty<db::NetworkServiceRegistration>(), "40 7F",
     "40 01"},
    {"DeregisterServiceBoolZero", Empty<DeregisterServiceRequest>(), "10 00", "10 00"},
    {"DeviceTagsGivenTwice", Empty<AssignDeviceIdRequest>(), "42 03 0A 01 61 42 03 0A 01 62",
     "42 06 0A 01 61 0A 01 62"},
    {"PreferredReplicaGivenTwice", Empty<db::FilesystemVolume>(), "8A 01 02 08 05 8A 01 00",
     "8A 01 02 08 05"},
    {"CorsConfigurationGivenTwice", Empty<db::S3Metadata::Bucket>(),
     "1A 04 0A 02 28 01 1A 04 0A 02 28 02", "1A 08 0A 02 28 01 0A 02 28 02"},
    {"PlacementSequenceNumberGivenTwice", Empty<StreamDevicesForPlacementResponse>(),
     "12 02 08 01 0A 02 08 07 12 02 10 05 0A 00", "0A 02 08 07 0A 00 12 04 08 01 10 05"},
    {"PortGivenTwice", Empty<db::NetworkEndpoint>(), "18 01 18 02", "18 02"},
    {"FilesystemCheckBeforeMountEnabled", Empty<db::StorageDevice>(), "88 01 01", "88 01 01"},
};

TEST(ServiceRegistryWireTest, InputIsWrittenInTheMessagesOwnForm) {
  testing::ExpectRewrites(kRewrites);
}

const testing::Malformed kMalformed[] = {
    {"LengthPastTheEnd", Empty<StorageDeviceState>(), "0A 05 01"},
    {"VarintCutOff", Empty<SetupServiceRequest>(), "28"},
    {"KeyCutOff", Empty<db::FilesystemVolume>(), "8A"},
    {"FieldNumberZero", Empty<GetAuditLogResponse>(), "00"},
    {"EndGroupAlone", Empty<db::SharedSecrets>(), "0C"},
    {"CutInsideAnElement", Empty<DeviceInfoForPlacement>(), "22 02 18"},
    {"PackedRunCutOff", Empty<ListDevicesRequest>(), "0A 02 01"},
    {"CutInsideTheNestedConfiguration", Empty<db::ConfigurationRecord>(), "0A 02 0A 05"},
};

TEST(ServiceRegistryWireTest, MalformedInputFails) {
  testing::ExpectMalformedInputsFail(kMalformed);
}

TEST(ServiceRegistryWireTest, ResponsesWithoutFieldsKeepWhateverTheyReceive) {
  const char kAnything[] = "08 01 12 03 61 62 63 1D 01 02 03 04";
  std::vector<MessagePtr> messages;
  messages.push_back(std::make_unique<RegisterServiceResponse>());
  messages.push_back(std::make_unique<DeregisterServiceResponse>());
  messages.push_back(std::make_unique<UpdateDeviceResponse>());
  messages.push_back(std::make_unique<ResetAuditDatabaseResponse>());
  messages.push_back(std::make_unique<GetDeviceTagsRequest>());
  for (const MessagePtr& m : messages) {
    ASSERT_TRUE(m->ParseFromString(Bytes(kAnything))) << m->GetTypeName();
    EXPECT_EQ(Encode(*m), kAnything) << m->GetTypeName();
  }
}

// ---------------------------------------------------------------------------------------------
// Defaults, clearing and merging.

TEST(ServiceRegistryWireTest, EveryMessageParsesFromNothingAndEncodesToNothing) {
  EXPECT_EQ(testing::ExpectEveryMessageStartsEmpty(Files()), 1 + (21 + 5) + (46 + 6));
}

// A declared default belongs to its field: the same enum reads differently unset elsewhere.
// A declared default belongs to its field: the same enum reads differently unset elsewhere. The
// storage device's declared defaults come back when it is cleared; absent sub-messages read their
// defaults too.
const testing::AbsentDefault kDefaults[] = {
    {db::StorageDevice::descriptor(), "filesystem_check_before_mount", "2"},
    {db::StorageDevice::descriptor(), "trim_device_method", "2"},
    {db::StorageDevice::descriptor(), "mount_state", "1"},
    {db::StorageDevice::descriptor(), "latest_device_mode_change_owner", "0"},
    {StorageDeviceState::descriptor(), "filesystem_check_before_mount", "1"},
    {StorageDeviceState::descriptor(), "trim_device_method", "1"},
    {StorageDeviceState::descriptor(), "mount_state", "1"},
    {StorageDeviceState::descriptor(), "status", "1"},
    {StorageDeviceState::descriptor(), "detected_disk_type", "1"},
    {StorageDeviceState::descriptor(), "led_status", "1"},
    {StorageDeviceState::descriptor(), "latest_device_mode_change_owner", "0"},
    {StorageDeviceState::DeviceHealth::descriptor(), "health_status", "1"},
    {StorageDeviceState::Content::descriptor(), "content_type", "1"},
    {UpdateDeviceRequest::descriptor(), "new_status", "1"},
    {UpdateDeviceRequest::descriptor(), "led_status", "1"},
    {UpdateDeviceRequest::descriptor(), "mount_state", "1"},
    {UpdateDeviceRequest::descriptor(), "filesystem_check_before_mount", "1"},
    {UpdateDeviceRequest::descriptor(), "trim_device_method", "1"},
    {DeviceMountState::descriptor(), "target_mount_state", "1"},
    {DeviceMountState::descriptor(), "filesystem_check_before_mount", "1"},
    {DeviceMountState::descriptor(), "trim_device_method", "1"},
    {DeviceState::descriptor(), "status", "1"},
    {DeviceState::descriptor(), "led_status", "1"},
    {db::DeviceContent::descriptor(), "content_type", "10"},
    {db::NetworkEndpoint::descriptor(), "protocol", "1"},
    {db::NetworkServiceRegistration::descriptor(), "service_type", "1"},
    {ServiceDescription::descriptor(), "service_type", "1"},
    {SetupServiceRequest::descriptor(), "service_type", "1"},
    {SetupServiceResponse::ServiceRevision::descriptor(), "service_type", "1"},
    {RegisterLocationRequest::descriptor(), "type", "1"},
    {RegisterLocationRequest::descriptor(), "detected_disk_type", "1"},
    {AssignDeviceIdRequest::descriptor(), "detected_hardware_type", "1"},
    {FailureDomainInfo::descriptor(), "domain_type", "0"},
    {DeviceInfoForPlacement::descriptor(), "mode", "1"},
    {DeviceInfoForPlacement::descriptor(), "hardware_type", "1"},
    {StreamDevicesForPlacementRequest::descriptor(), "only_type", "1"},
    {GetStorageDevicesRequest::descriptor(), "only_type", "1"},
    {GetStorageDevicesRequest::descriptor(), "only_mode", "1"},
    {GetAuditLogRequest::descriptor(), "only_subject_type", "1"},
    {GetAuditLogRequest::AuditDatabaseKey::descriptor(), "subject_type", "1"},
    {GetLatestEventRequest::descriptor(), "subject_type", "1"},
    {db::AuditEvent::descriptor(), "subject_type", "1"},
    {db::AsyncReplicationState::descriptor(), "preprocessing_state", "0"},
    {db::SharedSecrets::SharedSecret::descriptor(), "hash_function", "1"},
    {db::StoredLabel::descriptor(), "namespace", "1"},
    {db::StoredLabel::descriptor(), "entity_type", "1"},
    {db::StorageDevice::descriptor(), "device_status", "ONLINE"},
    {db::StorageDevice::descriptor(), "latest_device_mode_change_owner", "USER"},
    {db::StorageDevice::descriptor(), "detected_disk_type", "UNKNOWN"},
    {db::StorageDevice::descriptor(), "led_status", "OFF"},
    {db::StorageDevice::descriptor(), "mount_state", "MOUNTED"},
    {db::StorageDevice::descriptor(), "filesystem_check_before_mount", "DISABLED"},
    {db::StorageDevice::descriptor(), "trim_device_method", "DISCARD_MOUNT_OPTION"},
    {db::StorageDevice::descriptor(), "device_health.health_status", "HEALTHY"},
    {db::StorageDevice::descriptor(), "content", "0"},
    {GetAuditLogRequest::descriptor(), "start_at_key.subject_type", "DEVICE"},
    {GetLatestEventResponse::descriptor(), "latest_event.subject_type", "DEVICE"},
    {AssignDeviceIdRequest::descriptor(), "device_tags.tags", "0"},
    {db::VolumeConfigurationRecord::descriptor(), "volume_configuration", ""},
};

TEST(ServiceRegistryWireTest, AbsentFieldsReadTheirDefaults) {
  testing::ExpectAbsentDefaults(kDefaults);
}

// Merging: lists append in target-first order, sub-messages merge field by field, a scalar
// present in the source overwrites one that holds its declared default.
const testing::Merge kMerges[] = {
    {"DeviceStateAppendsTypesAndMergesMountState", Filled<DeviceState>([](DeviceState& d) {
       d.add_device_type(DATA_DEVICE);
       d.mutable_device_mount_state()->set_fs_uuid("a");
       d.set_status(db::StorageDevice::OFFLINE);
     }),
     Filled<DeviceState>([](DeviceState& d) {
       d.add_device_type(METADATA_DEVICE);
       d.mutable_device_mount_state()->set_target_mount_state(db::StorageDevice::UNMOUNTED);
       d.set_led_status(db::StorageDevice::LOCATE);
     }),
     "10 0A 10 0B 18 02 20 02 32 05 12 01 61 18 02"},
    {"SetDefaultOverwritesAndUnsetFieldsStay",
     Filled<GetAuditLogRequest>([](GetAuditLogRequest& r) {
       r.set_only_subject_type(db::AuditEvent::VOLUME);
       r.set_logs_limit(5);
     }),
     Filled<GetAuditLogRequest>([](GetAuditLogRequest& r) {
       r.set_only_subject_type(db::AuditEvent::DEVICE);
       r.mutable_start_at_key()->set_subject_id("k");
     }),
     "08 01 20 05 32 03 12 01 6B"},
    {"ReplicationStateMergesTheSequenceNumber",
     Filled<db::AsyncReplicationState>([](db::AsyncReplicationState& s) {
       s.set_preprocessing_state(db::AsyncReplicationState::FINISHED);
       s.mutable_last_copied_source_lsn()->set_epoch_no(1);
     }),
     Filled<db::AsyncReplicationState>([](db::AsyncReplicationState& s) {
       s.mutable_last_copied_source_lsn()->set_sequence_no(2);
     }),
     "1A 04 08 01 10 02 28 03"},
    {"BucketsMergeRulesAndHostnamesTargetFirst",
     Filled<db::S3Metadata::Bucket>([](db::S3Metadata::Bucket& b) {
       b.mutable_cors_configuration()->add_cors_rule()->set_allowed_origin("t");
       b.mutable_website_configuration()->add_hostname("t");
     }),
     Filled<db::S3Metadata::Bucket>([](db::S3Metadata::Bucket& b) {
       b.mutable_cors_configuration()->add_cors_rule()->set_allowed_origin("f");
       b.mutable_website_configuration()->add_hostname("f");
       b.set_name("n");
     }),
     "0A 01 6E 1A 0A 0A 03 0A 01 74 0A 03 0A 01 66 22 06 0A 01 74 0A 01 66"},
    {"SharedSecretsAppend", Filled<db::SharedSecrets>([](db::SharedSecrets& s) {
       s.add_shared_secret()->set_created_global_timestamp_ms(1);
     }),
     Filled<db::SharedSecrets>(
         [](db::SharedSecrets& s) { s.add_shared_secret()->set_created_global_timestamp_ms(2); }),
     "0A 02 10 01 0A 02 10 02"},
};

TEST(ServiceRegistryWireTest, MergesAppendListsAndMergeSubMessages) {
  testing::ExpectMerges(kMerges);
}

// ---------------------------------------------------------------------------------------------
// Secrets: the status-server tokens and the shared secrets are marked; the wire is unchanged and
// the masking printer hides them.

TEST(ServiceRegistrySchemaTest, MarkedFieldsAreExactlyTheSecrets) {
  std::set<std::string> secret;
  testing::ForEachField(Files(), [&](const FieldDescriptor* f) {
    if (f->options().GetExtension(pbrpc::is_secret)) secret.insert(f->full_name());
  });
  EXPECT_EQ(secret, (std::set<std::string>{
                        "norvane.dir.RegisterServiceRequest.status_server_token",
                        "norvane.dir.ServiceDescription.status_server_token",
                        "norvane.dir.db.NetworkServiceRegistration.status_server_token",
                        "norvane.dir.db.SharedSecrets.SharedSecret.shared_secret",
                    }));
}

const std::string kMasked = std::string("\"") + rpc::kSecretRemovedText + "\"";

TEST(ServiceRegistrySchemaTest, PrinterMasksTokensAndSecretsOnly) {
  RegisterServiceRequest request;
  request.set_service_uuid("SERVICEUUID");
  request.set_status_server_token("TOKENVALUE");
  GetServicesResponse services;
  services.add_service()->set_status_server_token("TOKENVALUE");
  services.add_service()->set_hostname("HOSTNAME");
  db::NetworkServiceRegistration registration;
  registration.set_status_server_token("TOKENVALUE");
  db::SharedSecrets secrets;
  secrets.add_shared_secret()->set_shared_secret("SECRETONE");
  secrets.add_shared_secret()->set_shared_secret(std::string("\x00\xff", 2));

  for (const Message* m :
       std::initializer_list<const Message*>{&request, &services, &registration, &secrets}) {
    for (bool single_line : {true, false}) {
      const std::string text = rpc::MessageToStringWithoutSecrets(*m, single_line);
      SCOPED_TRACE(text);
      EXPECT_EQ(text.find("TOKENVALUE"), std::string::npos);
      EXPECT_EQ(text.find("SECRETONE"), std::string::npos);
      EXPECT_NE(text.find(kMasked), std::string::npos);
    }
  }
  EXPECT_NE(rpc::MessageToStringWithoutSecrets(request, true).find("SERVICEUUID"),
            std::string::npos);
  EXPECT_NE(rpc::MessageToStringWithoutSecrets(services, true).find("HOSTNAME"), std::string::npos);

  // The mark changes nothing on the wire.
  EXPECT_EQ(Encode(request),
            "0A 0B 53 45 52 56 49 43 45 55 55 49 44 3A 0A 54 4F 4B 45 4E 56 41 "
            "4C 55 45");
  EXPECT_EQ(Encode(secrets), "0A 0B 0A 09 53 45 43 52 45 54 4F 4E 45 0A 04 0A 02 00 FF");
}

// ---------------------------------------------------------------------------------------------
// The service and its client class.

struct Method {
  const char* name;
  uint32_t proc_id;
};

constexpr Method kMethods[] = {
    {"setupService", 1},
    {"registerService", 2},
    {"deregisterService", 19},
    {"getServices", 3},
    {"registerLocation", 11},
    {"deregisterLocation", 17},
    {"deregisterAllLocations", 18},
    {"getStorageDevices", 13},
    {"updateDevice", 14},
    {"listDevices", 15},
    {"assignDeviceId", 16},
    {"getDeviceStats", 20},
    {"getAuditLog", 21},
    {"resetAuditDatabase", 22},
    {"getLatestEvent", 23},
    {"streamDeviceState", 24},
    {"getDeviceMountStates", 25},
    {"getDeviceTags", 27},
    {"streamDevicesForPlacement", 28},
};

TEST(ServiceRegistrySchemaTest, InterfaceIdAndProcIdsInDeclarationOrder) {
  const ServiceDescriptor* service = RegistryFile()->FindServiceByName("DirectoryServiceRegistry");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 13001u);
  std::vector<const FieldDescriptor*> options;
  service->options().GetReflection()->ListFields(service->options(), &options);
  EXPECT_EQ(options.size(), 1u);

  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kMethods)));
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->name());
    EXPECT_EQ(method->name(), kMethods[i].name);
    EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), kMethods[i].proc_id);
    method->options().GetReflection()->ListFields(method->options(), &options);
    EXPECT_EQ(options.size(), 1u);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    EXPECT_EQ(method->input_type()->file(), RegistryFile());
    EXPECT_EQ(method->output_type()->file(), RegistryFile());
  }
}

// One call of each operation, with its own request, response and control.
struct Call {
  MessagePtr request;
  MessagePtr response;
  std::function<void(DirectoryServiceRegistry&, RpcControl*)> send;
};

template <typename Request, typename Response>
Call MakeCall(void (DirectoryServiceRegistry::*operation)(RpcControl*, const Request*, Response*)) {
  auto request = std::make_unique<Request>();
  auto response = std::make_unique<Response>();
  const Request* req = request.get();
  Response* resp = response.get();
  return Call{std::move(request), std::move(response),
              [=](DirectoryServiceRegistry& client, RpcControl* control) {
                (client.*operation)(control, req, resp);
              }};
}

std::vector<Call> OneCallPerOperation() {
  using C = DirectoryServiceRegistry;
  std::vector<Call> calls;
  calls.push_back(MakeCall(&C::setupService));
  calls.push_back(MakeCall(&C::registerService));
  calls.push_back(MakeCall(&C::deregisterService));
  calls.push_back(MakeCall(&C::getServices));
  calls.push_back(MakeCall(&C::registerLocation));
  calls.push_back(MakeCall(&C::deregisterLocation));
  calls.push_back(MakeCall(&C::deregisterAllLocations));
  calls.push_back(MakeCall(&C::getStorageDevices));
  calls.push_back(MakeCall(&C::updateDevice));
  calls.push_back(MakeCall(&C::listDevices));
  calls.push_back(MakeCall(&C::assignDeviceId));
  calls.push_back(MakeCall(&C::getDeviceStats));
  calls.push_back(MakeCall(&C::getAuditLog));
  calls.push_back(MakeCall(&C::resetAuditDatabase));
  calls.push_back(MakeCall(&C::getLatestEvent));
  calls.push_back(MakeCall(&C::streamDeviceState));
  calls.push_back(MakeCall(&C::getDeviceMountStates));
  calls.push_back(MakeCall(&C::getDeviceTags));
  calls.push_back(MakeCall(&C::streamDevicesForPlacement));
  return calls;
}

TEST(DirectoryServiceRegistryClientTest, EveryOperationSendsItsNameAndIds) {
  EXPECT_EQ(DirectoryServiceRegistry::kInterfaceId, 13001u);
  auto log = std::make_shared<RpcCallLog>();
  std::vector<Call> calls = OneCallPerOperation();
  ASSERT_EQ(calls.size(), std::size(kMethods));
  RpcControl controls[std::size(kMethods)];
  {
    DirectoryServiceRegistry client(new RecordingRpcChannel(log));
    for (size_t i = 0; i < calls.size(); ++i) calls[i].send(client, &controls[i]);
  }
  EXPECT_EQ(log->channels_destroyed(), 1);

  const std::vector<RecordedRpcCall> recorded = log->calls();
  ASSERT_EQ(recorded.size(), calls.size());
  for (size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(kMethods[i].name);
    EXPECT_EQ(recorded[i].method_name,
              std::string("DirectoryServiceRegistry::") + kMethods[i].name);
    EXPECT_EQ(recorded[i].interface_id, 13001u);
    EXPECT_EQ(recorded[i].proc_id, kMethods[i].proc_id);
    EXPECT_EQ(recorded[i].request, calls[i].request.get());
    EXPECT_EQ(recorded[i].control, &controls[i]);
    EXPECT_EQ(recorded[i].response_message, calls[i].response.get());
    EXPECT_EQ(controls[i].GetResponseMessage(), calls[i].response.get());
    // No operation sends bulk data or expects any back.
    EXPECT_NE(recorded[i].data, nullptr);  // the client's own list, empty
    EXPECT_EQ(recorded[i].data_view_count, 0u);
    EXPECT_EQ(recorded[i].expected_response_data_size, 0u);
  }
}

TEST(DirectoryServiceRegistryClientTest, OwnsItsChannel) {
  auto log = std::make_shared<RpcCallLog>();
  auto* channel = new RecordingRpcChannel(log);
  {
    DirectoryServiceRegistry client(channel);
    EXPECT_EQ(client.GetChannel(), channel);
  }
  EXPECT_EQ(log->channels_destroyed(), 1);
  { DirectoryServiceRegistry without_channel(nullptr); }
}

}  // namespace
}  // namespace norvane::dir::service_registry_schema_tests
