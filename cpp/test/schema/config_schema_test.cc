// Wire form and descriptor shape of the configuration and registry schemas: volume, system and
// user configuration, labels, global time, virtual-IP leases and remote configuration.
// Deprecated fields are set on purpose here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/pbrpc/secret_replace_printer.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "registry/LABEL.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/USERDATAMODEL.pb.h"
#include "registry/VIRTUALIP.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/schema/schema_wire_checks.h"

namespace norvane::config_schema_tests {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using testing::Bytes;
using testing::Empty;
using testing::Encode;
using testing::Filled;

namespace db = pbrpc::db;
using db::SystemConfiguration;
using pbrpc::VolumeConfiguration;

// Any one message type leads to the descriptor of its file, so one per schema is enough. The tests
// that count messages and enums or collect marked fields walk this list, and a schema left out of
// it would escape them.
std::vector<const FileDescriptor*> Files() {
  return {db::UserConfiguration::descriptor()->file(),
          db::SystemConfiguration::descriptor()->file(),
          VolumeConfiguration::descriptor()->file(),
          registry::Label::descriptor()->file(),
          dir::GetGlobalTimeRequest::descriptor()->file(),
          registry::VirtualIpLease::descriptor()->file(),
          dir::RemoteClientConfiguration::descriptor()->file()};
}

// ---------------------------------------------------------------------------------------------
// Golden encodings: present fields go out in ascending number whatever the declaration order,
// repeated scalars unpacked, negative int32 and int64 values as ten-byte varints, present but
// empty sub-messages as tag and length 0.

const testing::GoldenEncoding kGolden[] = {
    {"EmptyVolumeConfiguration", Empty<VolumeConfiguration>(), ""},
    {"VolumeConfigurationOrder1_4_12_13", Filled<VolumeConfiguration>([](VolumeConfiguration& c) {
       // Calling a mutable accessor is enough to make a sub-message present. A tag is the field
       // number times 8 plus the wire type: 62 hex is 98, or 12 * 8 + 2, the metadata cache, while
       // 22 hex is 34, or 4 * 8 + 2.
       c.mutable_prefetch_configuration();
       c.mutable_metadata_cache_configuration();
       c.mutable_io_policy();
       c.mutable_security_configuration();
     }),
     "0A 00 22 00 62 00 6A 00"},
    {"NegativeRegexMatchIndexAndRawBytes",
     Filled<pbrpc::VolumePrefetchConfiguration>([](pbrpc::VolumePrefetchConfiguration& p) {
       // The length is given explicitly, and the two bytes are not valid UTF-8. They must go out
       // unchanged behind length 02.
       p.set_file_name_regex(std::string("\xff\xfe", 2));
       // An int32 is sign-extended to 64 bits before it is written. Nine bytes carry 63 bits in
       // groups of seven and the last bit needs a tenth, hence nine FF and a final 01.
       p.set_regex_match_index(-1);
     }),
     "0A 02 FF FE 10 FF FF FF FF FF FF FF FF FF 01"},
    {"PlacementConfigurationOrder1To7",
     Filled<pbrpc::PlacementConfiguration>([](pbrpc::PlacementConfiguration& p) {
       p.set_placement_method(pbrpc::PlacementConfiguration::AUTOMATIC_HDD_SSD);
       p.set_soften_tag_requirements(true);
       p.set_failure_domain_type(db::POWER_2);
       p.set_optimize_for_mapreduce(true);
       // False is still written, as 18 00, because presence and not the value decides what goes
       // out. Leaving out this call would drop the two bytes.
       p.set_prefer_client_local_device(false);
       // Lengths nest: 12 03 opens field 2 with three bytes, and inside it 0A 01 62 is the tag
       // "b". The required tags are field 1 and so come first, although they are set last.
       p.mutable_forbidden_device_tags()->add_tags("b");
       p.mutable_required_device_tags()->add_tags("a");
     }),
     "0A 03 0A 01 61 12 03 0A 01 62 18 00 20 06 28 01 30 01 38 01"},
    {"SecurityDefaultsWrittenWhenSet",
     Filled<pbrpc::VolumeSecurityConfiguration>([](pbrpc::VolumeSecurityConfiguration& s) {
       // This value and the next are what the unset fields would read anyway. They are written all
       // the same, as 50 01 and 18 01, so a reader can tell an explicit choice from an absent one.
       s.set_windows_group_selection(pbrpc::VolumeSecurityConfiguration::USERNAME);
       s.set_user_and_group_mapping_policy(pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN);
       s.add_additional_privileged_groups("wheel");
     }),
     "18 01 22 05 77 68 65 65 6C 50 01"},
    {"SystemConfigurationDnsServerEnabled", Filled<SystemConfiguration>([](SystemConfiguration& c) {
       // Field numbers from 16 up need a two-byte tag: 16 * 8 + 2 is 130, which as a varint is 82
       // 01. The next 02 is the length of the sub-message and 08 01 its content.
       c.mutable_dns_server_config()->set_enable(true);
     }),
     "82 01 02 08 01"},
    {"SystemConfigurationEmptySmtp",
     Filled<SystemConfiguration>([](SystemConfiguration& c) { c.mutable_smtp(); }), "0A 00"},
    {"SystemConfigurationOidcLast", Filled<SystemConfiguration>([](SystemConfiguration& c) {
       // The list is field 19, tag 9A 01, so it ends the output even though it is filled first
       // here and stands sixth in the declaration. The audit log is field 18, tag 92 01.
       c.add_oidc();
       c.mutable_audit_log_configuration();
       c.mutable_smtp();
     }),
     "0A 00 92 01 00 9A 01 00"},
    {"SystemConfigurationLdapListBetweenNetworkAndSecurity",
     Filled<SystemConfiguration>([](SystemConfiguration& c) {
       c.add_oidc();
       c.mutable_security();
       // Each list entry repeats the tag 1A with its own length, and the entries stay together in
       // the order they were added, between network (12) and security (22).
       c.add_ldap()->set_url("a");
       c.add_ldap()->set_url("b");
       c.mutable_network();
     }),
     "12 00 1A 03 0A 01 61 1A 03 0A 01 62 22 00 9A 01 00"},
    {"SecurityObsoleteUserDatabase", Filled<SystemConfiguration>([](SystemConfiguration& c) {
       // The string takes four bytes with its own tag and length, 0A 02 64 62, which is the 04
       // after the outer tag 22.
       c.mutable_security()->set_obsolete_user_database("db");
     }),
     "22 04 0A 02 64 62"},
    {"SystemConfigurationLowLatencyMode", Filled<SystemConfiguration>([](SystemConfiguration& c) {
       c.set_obsolete_enable_low_latency_mode(true);
     }),
     "40 01"},
    {"NetworkConfigPairsBeforeTrusted",
     Filled<SystemConfiguration::NetworkConfig>([](SystemConfiguration::NetworkConfig& n) {
       n.mutable_qos_settings()->set_roce_dscp(3);
       // Trusted networks are field 4 and the encrypted pairs field 3. The schema declares 4
       // before 3, yet the pairs (1A) are written before the trusted networks (22).
       n.add_trusted_service_networks("t");
       n.add_encrypted_network_pairs()->add_network("e");
     }),
     "1A 03 0A 01 65 22 01 74 42 02 18 03"},
    {"LdapServerConfigConnectionSecurityLast",
     Filled<SystemConfiguration::LdapServerConfig>([](SystemConfiguration::LdapServerConfig& l) {
       // Field 19, tag 98 01, with SSL as value 2. It is declared between 12 and 13 but written
       // after the mapping, field 18.
       l.set_connection_security(SystemConfiguration::LdapServerConfig::SSL);
       l.mutable_ldap_attributes_mapping();
       // The older flag is field 13, tag 68. It is stored independently of the connection
       // security, so both go out when both are set.
       l.set_ldap_use_ssl(true);
     }),
     "68 01 92 01 00 98 01 02"},
    {"LdapAttributesMappingEmptyGroupSearch",
     Filled<SystemConfiguration::LdapServerConfig::LdapAttributesMapping>(
         [](SystemConfiguration::LdapServerConfig::LdapAttributesMapping& m) {
           m.mutable_group_search();
         }),
     "0A 00"},
    {"KeystonePasswordBeforeUserId",
     Filled<SystemConfiguration::KeystoneConfig>([](SystemConfiguration::KeystoneConfig& k) {
       // The user ID is field 6 (32) and the password field 5 (2A). Both the calls and the
       // declaration put 6 first, and the output still begins with 5.
       k.set_admin_user_id("u");
       k.set_admin_password("p");
     }),
     "2A 01 70 32 01 75"},
    {"HealthManagerWindowAfterEarlyPolicies",
     Filled<SystemConfiguration::HealthManagerConfig>(
         [](SystemConfiguration::HealthManagerConfig& h) {
           h.mutable_recode_policy();
           h.mutable_retention_cleanup_policy();
           h.mutable_rebalance_metadata_policy();
           h.mutable_ejectable_devices_policy();
           h.mutable_erase_snapshot_policy();
           h.mutable_erase_volume_policy();
           h.mutable_handle_defective_devices_policy();
           // The only sub-message here with content, 42 02 08 03, so its place is easy to see:
           // field 8 goes out after policies 2 and 6 and before 12. In the declaration it stands
           // second, right after the enable flag.
           h.add_maintenance_window()->add_restrict_to_hours(3);
           h.mutable_rebalance_data_policy();
           // Set last but written first, because it is field 1.
           h.set_enable(true);
         }),
     "08 01 12 00 32 00 42 02 08 03 62 00 72 00 8A 01 00 92 01 00 A2 01 00 AA 01 00"},
    {"RebalanceDataPolicyFloatAndObsoleteLimit",
     Filled<SystemConfiguration::RebalanceDataPolicy>(
         [](SystemConfiguration::RebalanceDataPolicy& p) {
           p.set_obsolete_limit_max_tasks(3);
           p.set_restrict_to_maintenance_window(true);
           // A float is a fixed four-byte value, wire type 5, so the tag is 2 * 8 + 5, or 15 hex.
           // 0.5 is 3F000000 and is stored with the low byte first. The value is exact in binary,
           // so no rounding enters the comparison.
           p.set_keep_usage_within_band_fraction(0.5f);
         }),
     "15 00 00 00 3F 28 03 30 01"},
    {"RestrictTimeUnpacked",
     Filled<SystemConfiguration::RestrictTime>([](SystemConfiguration::RestrictTime& t) {
       // 52 is 34 hex, behind tag 18 for field 3. The two hours are field 1 and precede it, each
       // under its own tag 08.
       t.add_restrict_to_week_of_year(52);
       t.add_restrict_to_hours(1);
       t.add_restrict_to_hours(2);
     }),
     "08 01 08 02 18 34"},
    {"EraseVolumePolicyRestricted",
     Filled<SystemConfiguration::EraseVolumePolicy>([](SystemConfiguration::EraseVolumePolicy& p) {
       // The field of this name is number 1 in this policy but number 6 in RebalanceDataPolicy, so
       // the bytes of one policy cannot be read as the other.
       p.set_restrict_to_maintenance_window(true);
     }),
     "08 01"},
    {"QosTrafficClassMinusOne",
     Filled<db::QosSettings>([](db::QosSettings& q) { q.set_ib_traffic_class(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"QosDscpMinusOne", Filled<db::QosSettings>([](db::QosSettings& q) { q.set_roce_dscp(-1); }),
     "18 FF FF FF FF FF FF FF FF FF 01"},
    {"FailureDomainExplicitMachine",
     Filled<db::FailureDomain>([](db::FailureDomain& d) { d.set_domain_type(db::MACHINE); }),
     "10 00"},
    {"FailureDomainAllFieldsInOrder", Filled<db::FailureDomain>([](db::FailureDomain& d) {
       d.add_network("n");
       // The two addresses keep the order of these calls, each behind its own tag 22. The network
       // is field 5 and follows them although it is added first.
       d.add_ip("i1");
       d.add_ip("i2");
       d.set_domain_type(db::RACK);
       d.set_name("a");
     }),
     "0A 01 61 10 01 22 02 69 31 22 02 69 32 2A 01 6E"},
    {"VirtualIpGroupAllFieldsInOrder", Filled<db::VirtualIpGroup>([](db::VirtualIpGroup& g) {
       g.set_interface_name("e");
       // A prefix length of 24 is 18 hex, giving 20 18. The tags step from 0A to 1A because number
       // 2 is reserved in this message.
       g.set_subnet_mask_length(24);
       g.add_virtual_ip()->set_ip("i");
       g.set_id("g");
     }),
     "0A 01 67 1A 03 0A 01 69 20 18 2A 01 65"},
    {"ExportGroupWithExport", Filled<db::ExportGroup>([](db::ExportGroup& g) {
       g.add_restrict_to_client_network("c");
       // The accessor ends in an underscore because export is a C++ keyword. The name in the
       // schema has none, and the wire form holds only numbers.
       auto* e = g.add_export_();
       // The path is field 2, so it follows the "x" of field 1 inside the entry. Three bytes for
       // "x" and four for "/p" make the length 07.
       e->set_path("/p");
       e->set_export_("x");
       g.set_service_type(db::ExportGroup::NFS);
     }),
     "10 01 1A 07 0A 01 78 12 02 2F 70 22 01 63"},
    {"UserConfigurationNumberOrder", Filled<db::UserConfiguration>([](db::UserConfiguration& u) {
       // Field 15, tag 7A, is the highest number with a one-byte tag and so comes last. The
       // declaration places it before field 8, the login time.
       u.set_last_login_directory_id("d");
       u.set_primary_group("g");
       u.set_last_login_timestamp_ms(5);
     }),
     "40 05 6A 01 67 7A 01 64"},
    {"UserConfigurationRolesUnpacked", Filled<db::UserConfiguration>([](db::UserConfiguration& u) {
       // The roles have numbers 1, 8 and 9. The numbers go out, never the names, each with the tag
       // 30 of field 6, and stay in insertion order rather than being sorted.
       u.add_role(db::SUPER_USER);
       u.add_role(db::FILESYSTEM_ADMIN);
       u.add_role(db::FILESYSTEM_ADMIN_READONLY);
     }),
     "30 01 30 08 30 09"},
    {"AccessKeyCredentials", Filled<db::AccessKeyCredentials>([](db::AccessKeyCredentials& k) {
       k.set_tenant_id("t");
       // The key type is field 4 with value 2, written as 20 02, after the expiry time in field 3.
       // The tenant in field 5 ends the message.
       k.set_type(db::MANAGEMENT_ACCESS_KEY);
       k.set_valid_until_timestamp_ms(1);
       k.set_secret_access_key("s");
       k.set_access_key_id("k");
     }),
     "0A 01 6B 12 01 73 18 01 20 02 2A 01 74"},
    {"LabelAllFields", Filled<registry::Label>([](registry::Label& l) {
       l.set_value("v");
       l.set_name("n");
       // C3 announces a two-byte UTF-8 character, but 28 cannot be its second byte. The ID is
       // still encoded as given, with length 2.
       l.set_entity_id(std::string("\xc3\x28", 2));
       l.set_entity_type(registry::Label::SERVICE);
       // The trailing underscore keeps the accessor clear of the C++ keyword namespace. SYSTEM is
       // 1, so an explicit 08 01 goes out.
       l.set_namespace_(registry::Label::SYSTEM);
     }),
     "08 01 10 03 1A 02 C3 28 22 01 6E 2A 01 76"},
    {"SetLabelsThreeInOrder", Filled<registry::SetLabelsRequest>([](registry::SetLabelsRequest& r) {
       // Each label is a message of three bytes, the name in field 4, wrapped as 0A 03. The order
       // of the calls is the order on the wire.
       r.add_label()->set_name("a");
       r.add_label()->set_name("b");
       r.add_label()->set_name("c");
     }),
     "0A 03 22 01 61 0A 03 22 01 62 0A 03 22 01 63"},
    {"GlobalTimePresentDay", Filled<dir::GetGlobalTimeResponse>([](dir::GetGlobalTimeResponse& r) {
       // The value needs 41 bits, so it would not fit an int32. At seven bits per byte that makes
       // six bytes, the low group first: 80 D0 95 FF BC 31.
       r.set_time_in_milliseconds(1700000000000);
     }),
     "08 80 D0 95 FF BC 31"},
    {"GlobalTimeNegative", Filled<dir::GetGlobalTimeResponse>([](dir::GetGlobalTimeResponse& r) {
       // The lowest seven bits of -2 are 1111110, which with the continuation bit gives FE. The
       // sign bits fill the rest of the ten bytes.
       r.set_time_in_milliseconds(-2);
     }),
     "08 FE FF FF FF FF FF FF FF FF 01"},
    {"StreamedVirtualIpPrefix24",
     Filled<registry::StreamVirtualIpLeasesResponse::VirtualIp>(
         [](registry::StreamVirtualIpLeasesResponse::VirtualIp& v) {
           // The same byte appears twice with different meanings: the first 18 is the tag of field
           // 3, the second the value 24.
           v.set_subnet_mask_length(24);
         }),
     "18 18"},
    {"RenewVirtualIpRequest",
     Filled<registry::RenewVirtualIpRequest>([](registry::RenewVirtualIpRequest& r) {
       // The subject is field 4 and fourteen characters long, hence 22 0E at the end of the
       // output.
       r.set_lease_subject("NfsHa/export/0");
       // 5000 is 39 * 128 + 8. The low group 8 goes first with the continuation bit set, as 88,
       // then 39 as 27 hex.
       r.set_valid_for_ms(5000);
       r.set_requestor("u");
       r.set_virtual_ip("10.0.0.1");
     }),
     "0A 08 31 30 2E 30 2E 30 2E 31 12 01 75 18 88 27 22 0E 4E 66 73 48 61 2F 65 78 70 6F 72 74 "
     "2F 30"},
    {"RenewVirtualIpsBeforeFirstStreamMessage",
     Filled<registry::RenewVirtualIpsRequest>([](registry::RenewVirtualIpsRequest& r) {
       // False and the empty ID of the next line are set on purpose and so are written, as 20 00
       // and 1A 00. A reader can therefore tell an empty ID from one that was not sent.
       r.set_shutdown(false);
       r.set_last_processed_message_id("");
       r.add_virtual_ips("a");
       r.set_requestor_service_uuid("u");
     }),
     "0A 01 75 12 01 61 1A 00 20 00"},
    {"RenewVirtualIpsAtShutdown",
     Filled<registry::RenewVirtualIpsRequest>([](registry::RenewVirtualIpsRequest& r) {
       // Here the address list and the message ID are not touched, so fields 2 and 3 are missing
       // from the output and only the requestor and the flag remain.
       r.set_shutdown(true);
       r.set_requestor_service_uuid("u");
     }),
     "0A 01 75 20 01"},
    {"RemoteClientConfigurationUploadMinidumps",
     Filled<dir::RemoteClientConfiguration>(
         [](dir::RemoteClientConfiguration& c) { c.set_upload_minidumps(true); }),
     "08 01"},
    {"RemoteServiceConfigurationNegativePrefix",
     Filled<dir::RemoteServiceConfiguration>([](dir::RemoteServiceConfiguration& c) {
       c.mutable_client_config();
       // The entry holds a one-byte tag and a ten-byte varint, eleven bytes or 0B. Each call to
       // add_service_network starts a new entry, so the address set next lands in a second one.
       c.add_service_network()->set_network_prefix_length(-1);
       c.add_service_network()->set_ip_address("n");
     }),
     "0A 0B 10 FF FF FF FF FF FF FF FF FF 01 0A 03 0A 01 6E 12 00"},
};

NORVANE_GOLDEN_ENCODING_TESTS(ConfigWireTest, kGolden)

// Input that is written differently from how it was read: repeated int32 and enum lists go out
// unpacked but are read in the packed form too, a boolean other than 1 goes out as 1, the last of
// a repeated scalar wins, a sub-message given twice is merged, and present but empty or false
// values stay present.
const testing::Rewrite kRewrites[] = {
    {"RestrictTimeHoursPacked", Empty<SystemConfiguration::RestrictTime>(), "0A 03 01 02 03",
     "08 01 08 02 08 03"},
    {"RestrictTimeWeekdaysPacked", Empty<SystemConfiguration::RestrictTime>(), "12 02 01 07 10 03",
     "10 01 10 07 10 03"},
    {"UserRolesPacked", Empty<db::UserConfiguration>(), "32 03 01 08 09", "30 01 30 08 30 09"},
    {"PlacementFailureDomainPower2", Empty<pbrpc::PlacementConfiguration>(), "20 06", "20 06"},
    {"ChownBoolTwo", Empty<pbrpc::VolumeSecurityConfiguration>(), "30 02", "30 01"},
    {"MetadataCacheGivenTwice", Empty<VolumeConfiguration>(), "62 02 08 05 62 02 10 07",
     "62 04 08 05 10 07"},
    {"GlobalTimeGivenTwice", Empty<dir::GetGlobalTimeResponse>(), "08 01 08 02", "08 02"},
    {"PresentEmptyClientConfig", Empty<dir::RemoteServiceConfiguration>(), "12 00", "12 00"},
    {"UploadMinidumpsFalse", Empty<dir::RemoteClientConfiguration>(), "08 00", "08 00"},
};

TEST(ConfigWireTest, InputIsWrittenInTheMessagesOwnForm) {
  // In the weekday case, 12 02 01 07 is a packed run of 1 and 7, and 10 03 adds a single 3. Both
  // forms feed the same list, which goes out as 10 01 10 07 10 03. The metadata cache given twice
  // holds field 1 in one copy and field 2 in the other, so the merged message has length 4.
  testing::ExpectRewrites(kRewrites);
}

// ---------------------------------------------------------------------------------------------
// Unknown values: an enum number outside its enum, a known number with the wrong wire type and a
// reserved or undeclared number are kept as unknown fields, written back after the known fields,
// and survive copying and merging; the known field stays absent and reads its default.

const testing::UnknownValue kUnknown[] = {
    {"FailureDomainTypeSeven", Empty<db::FailureDomain>(), "10 07 0A 01 61", 2, true,
     "0A 01 61 10 07"},
    {"FailureDomainTypeMinusOne", Empty<db::FailureDomain>(), "10 FF FF FF FF FF FF FF FF FF 01", 2,
     true, "10 FF FF FF FF FF FF FF FF FF 01"},
    {"GroupMappingRoleSeven", Empty<db::GroupsToAttributesMapping>(), "10 07 0A 01 67", 2, true,
     "0A 01 67 10 07"},
    {"ExportGroupServiceTypeTwo", Empty<db::ExportGroup>(), "10 02 0A 01 69", 2, true,
     "0A 01 69 10 02"},
    {"VirtualIpGroupReservedTwo", Empty<db::VirtualIpGroup>(), "12 01 78 0A 01 67", 2, false,
     "0A 01 67 12 01 78"},
    {"LdapConnectionSecurityFour", Empty<SystemConfiguration::LdapServerConfig>(),
     "98 01 04 0A 01 75", 19, true, "0A 01 75 98 01 04"},
    {"LdapConnectionSecurityZero", Empty<SystemConfiguration::LdapServerConfig>(), "98 01 00", 19,
     true, "98 01 00"},
    {"LdapUserAttributesSourceZero", Empty<SystemConfiguration::LdapServerConfig>(), "28 00", 5,
     true, "28 00"},
    {"LdapAttributesMappingUndeclaredTwo",
     Empty<SystemConfiguration::LdapServerConfig::LdapAttributesMapping>(), "12 01 78 1A 01 63", 2,
     false, "1A 01 63 12 01 78"},
    {"OidcUserDataSourceFour", Empty<SystemConfiguration::OpenIdConnectConfig>(), "38 04", 7, true,
     "38 04"},
    {"OidcClientUndeclaredFour", Empty<SystemConfiguration::OpenIdConnectConfig::Client>(),
     "20 09 0A 01 63", 4, false, "0A 01 63 20 09"},
    {"S3AuthenticationTypeFour", Empty<SystemConfiguration::S3ProxyConfig>(), "18 04", 3, true,
     "18 04"},
    {"FsckBeforeMountZero", Empty<SystemConfiguration::DeviceManagerConfig>(), "18 00 08 01", 3,
     true, "08 01 18 00"},
    {"FsckBeforeMountFour", Empty<SystemConfiguration::DeviceManagerConfig>(), "18 04", 3, true,
     "18 04"},
    {"DefectiveDevicesActionFour", Empty<SystemConfiguration::HandleDefectiveDevicesPolicy>(),
     "10 04 08 01", 2, true, "08 01 10 04"},
    {"EjectLedFour", Empty<SystemConfiguration::EjectableDevicesPolicy>(), "18 04", 3, true,
     "18 04"},
    {"HealthManagerReservedSeven", Empty<SystemConfiguration::HealthManagerConfig>(), "3A 00 08 01",
     7, false, "08 01 3A 00"},
    {"RebalanceDataReservedTen", Empty<SystemConfiguration::RebalanceDataPolicy>(), "50 01", 10,
     false, "50 01"},
    {"BandFractionAsVarint", Empty<SystemConfiguration::RebalanceDataPolicy>(), "10 05", 2, true,
     "10 05"},
    {"SystemConfigurationUndeclared", Empty<SystemConfiguration>(), "A8 01 01 40 01", 21, false,
     "40 01 A8 01 01"},
    {"UserRoleSevenAmongValid", Empty<db::UserConfiguration>(), "30 01 30 07 30 08", 6, true,
     "30 01 30 08 30 07"},
    {"UserRoleSevenInAPackedRun", Empty<db::UserConfiguration>(), "32 02 01 07", 6, true,
     "30 01 30 07"},
    {"HashMethodThree", Empty<db::UserConfiguration>(), "10 03", 2, true, "10 03"},
    {"AccessKeyTypeThree", Empty<db::AccessKeyCredentials>(), "20 03", 4, true, "20 03"},
    {"DirectoryTypeFive", Empty<db::UserSource>(), "08 05", 1, true, "08 05"},
    {"MappingPolicyThree", Empty<pbrpc::VolumeSecurityConfiguration>(), "18 03 28 01", 3, true,
     "28 01 18 03"},
    {"GroupSelectionFour", Empty<pbrpc::VolumeSecurityConfiguration>(), "50 04", 10, true, "50 04"},
    {"PlacementMethodTwo", Empty<pbrpc::PlacementConfiguration>(), "30 02", 6, true, "30 02"},
    {"PlacementFailureDomainSeven", Empty<pbrpc::PlacementConfiguration>(), "20 07", 4, true,
     "20 07"},
    {"RedundancyMethodSeven", Empty<pbrpc::FileLayoutConfiguration>(), "28 07", 5, true, "28 07"},
    {"VolumeConfigurationReservedTwo", Empty<VolumeConfiguration>(), "12 01 00 0A 00", 2, false,
     "0A 00 12 01 00"},
    {"VolumeSecurityAsVarint", Empty<VolumeConfiguration>(), "08 05", 1, true, "08 05"},
    {"ConfigurationStatementUnusedOne", Empty<pbrpc::ConfigurationStatement>(), "08 01", 1, false,
     "08 01"},
    {"ConfigurationStatementReservedFive", Empty<pbrpc::ConfigurationStatement>(), "2A 00 12 00", 5,
     false, "12 00 2A 00"},
    {"LabelNamespaceTwo", Empty<registry::Label>(), "08 02 1A 01 65", 1, true, "1A 01 65 08 02"},
    {"LabelEntityTypeZero", Empty<registry::Label>(), "10 00", 2, true, "10 00"},
    {"LabelEntityTypeFour", Empty<registry::Label>(), "10 04", 2, true, "10 04"},
    {"GetLabelsFilterEntityTypeFour", Empty<registry::GetLabelsRequest>(), "10 04", 2, true,
     "10 04"},
    {"SetLabelsResponseUndeclared", Empty<registry::SetLabelsResponse>(), "08 01", 1, false,
     "08 01"},
    {"VirtualIpStateThree", Empty<registry::RenewVirtualIpResponse>(), "08 03 12 01 6F", 1, true,
     "12 01 6F 08 03"},
    {"GlobalTimeRequestUndeclared", Empty<dir::GetGlobalTimeRequest>(), "08 01", 1, false, "08 01"},
};

// In the rows above, the flag after the field number is true where the number is a declared field
// and false where it is reserved or undeclared. In the packed run 32 02 01 07, role 1 is valid and
// stays in the list, while 7 is split off and written back on its own, giving 30 01 30 07. For
// number 21 the tag is 168, written A8 01.
NORVANE_UNKNOWN_VALUE_TESTS(ConfigWireTest, kUnknown)

const testing::Malformed kMalformed[] = {
    {"LengthPastTheEnd", Empty<SystemConfiguration>(), "0A 05 01"},
    {"VarintCutOff", Empty<SystemConfiguration>(), "08"},
    {"VarintOfElevenBytes", Empty<SystemConfiguration>(), "08 FF FF FF FF FF FF FF FF FF FF 01"},
    {"FieldNumberZero", Empty<SystemConfiguration>(), "00"},
    {"EndGroupAlone", Empty<SystemConfiguration>(), "0C"},
    {"CutInsideASubMessage", Empty<SystemConfiguration>(), "0A 02 08"},
};

TEST(ConfigWireTest, MalformedInputFails) {
  // Each input breaks one rule of the wire format. 0A 05 promises five bytes and one follows; 08
  // has no value after it; a varint may take ten bytes, not eleven; 00 would be field number 0; 0C
  // is the end of a group that was never opened; and in 0A 02 08 the sub-message lacks its second
  // byte.
  testing::ExpectMalformedInputsFail(kMalformed);
}

// ---------------------------------------------------------------------------------------------
// Defaults, clearing and merging.

TEST(ConfigWireTest, EveryMessageParsesFromNothingAndEncodesToNothing) {
  // USERDATAMODEL, GLOBALCONFIGURATION (12 top-level, 42 nested), VOLUMECONFIGURATION, LABEL,
  // TIMESOURCE, VIRTUALIP, REMOTECONFIGURATION.
  EXPECT_EQ(testing::ExpectEveryMessageStartsEmpty(Files()), 3 + 12 + 42 + 10 + 9 + 2 + 8 + 3);
}

// An absent enum reads its explicit default or else its first declared value, which is often
// not 0; an absent sub-message reads its defaults too, and clearing brings them back.
const testing::AbsentDefault kDefaults[] = {
    {pbrpc::VolumeSecurityConfiguration::descriptor(), "user_and_group_mapping_policy",
     "DENY_UNKNOWN"},
    {pbrpc::VolumeSecurityConfiguration::descriptor(), "windows_group_selection", "USERNAME"},
    {pbrpc::FileLayoutConfiguration::descriptor(), "redundancy_method", "CUSTOM"},
    {pbrpc::PlacementConfiguration::descriptor(), "failure_domain_type", "MACHINE"},
    {pbrpc::PlacementConfiguration::descriptor(), "placement_method", "TAG_BASED"},
    {db::FailureDomain::descriptor(), "domain_type", "MACHINE"},
    {db::GroupsToAttributesMapping::descriptor(), "role", "SUPER_USER"},
    {db::ExportGroup::descriptor(), "service_type", "NFS"},
    {SystemConfiguration::LdapServerConfig::descriptor(), "user_attributes_source",
     "LDAP_ATTRIBUTE"},
    {SystemConfiguration::LdapServerConfig::descriptor(), "connection_security", "NONE"},
    {SystemConfiguration::LdapServerConfig::descriptor(), "ldap_attributes_mapping.uid_attribute",
     ""},
    {SystemConfiguration::LdapServerConfig::descriptor(), "group_rdn", "0"},
    {pbrpc::VolumeSecurityConfiguration::descriptor(), "additional_privileged_groups", "0"},
    {SystemConfiguration::OpenIdConnectConfig::descriptor(), "user_data_source", "OIDC_CLAIMS"},
    {SystemConfiguration::S3ProxyConfig::descriptor(), "authentication_type", "LDAP"},
    {SystemConfiguration::DeviceManagerConfig::descriptor(), "fsck_before_mount", "DISABLE"},
    {SystemConfiguration::HandleDefectiveDevicesPolicy::descriptor(), "OBSOLETE_action",
     "TAKE_OFFLINE"},
    {SystemConfiguration::EjectableDevicesPolicy::descriptor(), "set_led_on_ready_to_eject",
     "NONE"},
    {db::UserConfiguration::descriptor(), "hash_method", "SALTED_SHA512"},
    {db::AccessKeyCredentials::descriptor(), "type", "GENERAL_ACCESS_KEY"},
    {db::UserSource::descriptor(), "directory_type", "INTERNAL_DATABASE"},
    {registry::Label::descriptor(), "namespace", "SYSTEM"},
    {registry::Label::descriptor(), "entity_type", "VOLUME"},
    {registry::GetLabelsRequest::descriptor(), "namespace", "SYSTEM"},
    {registry::GetLabelsRequest::descriptor(), "filter_entity_type", "VOLUME"},
    {registry::RenewVirtualIpResponse::descriptor(), "virtual_ip_state", "GRANTED"},
    {dir::GetGlobalTimeResponse::descriptor(), "time_in_milliseconds", "0"},
    {VolumeConfiguration::descriptor(), "security_configuration.user_and_group_mapping_policy",
     "DENY_UNKNOWN"},
    {VolumeConfiguration::descriptor(), "security_configuration.windows_group_selection",
     "USERNAME"},
    {VolumeConfiguration::descriptor(), "prefetch_configuration.file_name_regex", ""},
    {SystemConfiguration::descriptor(), "s3_proxy.ldap.connection_security", "NONE"},
    {SystemConfiguration::descriptor(), "health_manager_config.scrub_policy.enable", "false"},
    {SystemConfiguration::descriptor(), "health_manager_config.scrub_policy.interval_s", "0"},
    {SystemConfiguration::descriptor(),
     "health_manager_config.handle_defective_devices_policy.OBSOLETE_action", "TAKE_OFFLINE"},
};

TEST(ConfigWireTest, AbsentFieldsReadTheirDefaults) {
  // A dotted path reads through sub-messages that are absent themselves, such as the scrub policy
  // inside the health manager configuration. HashMethod has no value 0, so an absent hash_method
  // reads its first declared value, SALTED_SHA512, number 1. For the list
  // additional_privileged_groups the expected text is "0", not an empty string.
  testing::ExpectAbsentDefaults(kDefaults);
}

TEST(ConfigWireTest, MessagesLiveOnAnArena) {
  // The arena owns everything created on it and releases it when the test ends, so the pointers
  // below must not be deleted or used after that.
  google::protobuf::Arena arena;
  auto* config = google::protobuf::Arena::CreateMessage<VolumeConfiguration>(&arena);
  config->mutable_io_policy()->set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
  // A sub-message made through its parent's mutable accessor is placed on the parent's arena.
  // Comparing addresses shows that it did not end up on the heap.
  EXPECT_EQ(config->mutable_io_policy()->GetArena(), &arena);
  auto* system = google::protobuf::Arena::CreateMessage<SystemConfiguration>(&arena);
  // The same has to work for list entries and for lists within them, which take a different route
  // than single sub-messages.
  system->add_ldap()->add_groups_to_attributes_mapping()->add_group("g");
  system->mutable_health_manager_config()->add_maintenance_window()->add_restrict_to_hours(1);
  EXPECT_EQ(system->mutable_health_manager_config()->GetArena(), &arena);
  auto* labels = google::protobuf::Arena::CreateMessage<registry::SetLabelsRequest>(&arena);
  labels->add_label()->set_name("n");
  // Reads the string back through the const accessor, since an arena message must behave like any
  // other once it is built.
  EXPECT_EQ(labels->label(0).name(), "n");
}

// Merging, as configuration layers rely on it.
const testing::Merge kMerges[] = {
    {"NetworkListsAppend",
     Filled<SystemConfiguration::NetworkConfig>(
         [](SystemConfiguration::NetworkConfig& n) { n.add_enabled_service_networks("a"); }),
     Filled<SystemConfiguration::NetworkConfig>([](SystemConfiguration::NetworkConfig& n) {
       // The merge keeps duplicates: "a" from the first message is followed by both "b" entries of
       // the second, three entries in all.
       n.add_enabled_service_networks("b");
       n.add_enabled_service_networks("b");
     }),
     "0A 01 61 0A 01 62 0A 01 62"},
    {"SecurityMergesFieldByField", Filled<SystemConfiguration>([](SystemConfiguration& c) {
       // Only the first message sets this field and only the second sets the key lifetime. The
       // result holds both in a single sub-message, four bytes plus 10 3C for the 60 seconds,
       // hence length 06.
       c.mutable_security()->set_obsolete_user_database("db");
     }),
     Filled<SystemConfiguration>(
         [](SystemConfiguration& c) { c.mutable_security()->set_max_access_key_lifetime_s(60); }),
     "22 06 0A 02 64 62 10 3C"},
    {"TagsAppend",
     Filled<pbrpc::PlacementConfiguration::Tags>(
         [](pbrpc::PlacementConfiguration::Tags& t) { t.add_tags("x"); }),
     Filled<pbrpc::PlacementConfiguration::Tags>(
         [](pbrpc::PlacementConfiguration::Tags& t) { t.add_tags("y"); }),
     "0A 01 78 0A 01 79"},
    {"HealthManagerAppendsWindowsAndMergesPolicies",
     Filled<SystemConfiguration::HealthManagerConfig>(
         [](SystemConfiguration::HealthManagerConfig& h) {
           h.add_maintenance_window()->add_restrict_to_hours(1);
           h.mutable_scrub_policy()->set_enable(true);
         }),
     Filled<SystemConfiguration::HealthManagerConfig>(
         [](SystemConfiguration::HealthManagerConfig& h) {
           // Windows are list entries, so this one is added as 42 02 10 06 beside the first, 42 02
           // 08 01. It does not put weekdays into the window that already has hours.
           h.add_maintenance_window()->add_restrict_to_weekdays(6);
           // The scrub policy is a single sub-message, so the interval joins the flag set in the
           // first message. 3600 is 28 * 128 + 16, written 90 1C, and the merged policy is 08 01
           // 10 90 1C, five bytes.
           h.mutable_scrub_policy()->set_interval_s(3600);
           // The first message has no tiering policy, so this one is taken over whole as field 16,
           // tag 82 01.
           h.mutable_tiering_policy()->set_enable(true);
         }),
     "42 02 08 01 42 02 10 06 4A 05 08 01 10 90 1C 82 01 02 08 01"},
};

TEST(ConfigWireTest, MergesAppendListsAndMergeSubMessages) {
  testing::ExpectMerges(kMerges);
}

// ---------------------------------------------------------------------------------------------
// Secrets: the masking printer hides exactly the marked fields.

TEST(ConfigSchemaTest, MarkedFieldsAreExactlyTheSecrets) {
  std::set<std::string> secret;
  testing::ForEachField(Files(), [&](const FieldDescriptor* f) {
    // A field without the mark reads the extension's default value, so no check for its presence
    // is needed first.
    if (f->options().GetExtension(pbrpc::is_secret)) secret.insert(f->full_name());
  });
  // Comparing whole sets fails in both directions, for a secret that lost its mark and for a newly
  // marked field that is not listed. Names are those of the declaring message, so a message type
  // used in several places appears once however many fields have that type.
  EXPECT_EQ(secret,
            (std::set<std::string>{
                "norvane.pbrpc.db.UserConfiguration.password_hash",
                "norvane.pbrpc.db.UserConfiguration.salt",
                "norvane.pbrpc.db.AccessKeyCredentials.secret_access_key",
                "norvane.pbrpc.db.SystemConfiguration.SmtpServerConfig.password",
                "norvane.pbrpc.db.SystemConfiguration.LdapServerConfig.bind_password",
                "norvane.pbrpc.db.SystemConfiguration.KeystoneConfig.admin_password",
                "norvane.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Client.client_secret",
                "norvane.pbrpc.db.SystemConfiguration.NorvaneNameServiceConfig.secret",
            }));
}

// Counts the non-overlapping occurrences of `needle`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes behind the whole match, so "aaaa" holds "aa" twice, not three times. The
  // step is the length of the needle, which therefore must not be empty or the loop would stay in
  // place.
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The quotes belong to the pattern, so a match is a complete printed string value and not a piece
// of a longer one.
const std::string kMasked = std::string("\"") + rpc::kSecretRemovedText + "\"";

TEST(ConfigSchemaTest, MaskedUserConfigurationHidesHashSaltAndKeySecrets) {
  db::UserConfiguration user;
  user.set_id("alice");
  user.set_password_hash("HASHVALUE");
  user.set_salt("SALTVALUE");
  user.set_email("a@example.com");
  // Both values start with KEYSECRET, so one search for that prefix further down covers the two of
  // them.
  for (const char* key : {"KEYSECRET1", "KEYSECRET2"}) {
    auto* credentials = user.add_access_key_credentials();
    credentials->set_access_key_id("AKID");
    credentials->set_secret_access_key(key);
  }

  const std::string text = rpc::MessageToStringWithoutSecrets(user, false);
  // Four masks: one for the hash, one for the salt and one for the secret of each of the two keys.
  // A list entry that was skipped would lower the count.
  EXPECT_EQ(Count(text, kMasked), 4) << text;
  for (const char* hidden : {"HASHVALUE", "SALTVALUE", "KEYSECRET"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << text;
  }
  // Fields next to the secrets must stay readable, which shows that single values are masked and
  // not the whole record.
  EXPECT_NE(text.find("id: \"alice\""), std::string::npos) << text;
  EXPECT_NE(text.find("password_hash: " + kMasked), std::string::npos) << text;
  // The ID stands in the same sub-message as the masked secret and must appear once for each
  // credential.
  EXPECT_EQ(Count(text, "access_key_id: \"AKID\""), 2) << text;
  EXPECT_NE(text.find("email: \"a@example.com\""), std::string::npos) << text;

  // The record itself keeps its values.
  db::UserConfiguration copy;
  // The wire form still carries the real values, since masking applies to the printed text. An
  // assertion is used because the next line indexes the parsed list, where 1 is the second key.
  ASSERT_TRUE(copy.ParseFromString(user.SerializeAsString()));
  EXPECT_EQ(copy.access_key_credentials(1).secret_access_key(), "KEYSECRET2");
}

TEST(ConfigSchemaTest, MaskedSystemConfigurationHidesEverySecret) {
  SystemConfiguration config;
  config.mutable_smtp()->set_username("mailer");
  config.mutable_smtp()->set_password("SMTPSECRET");
  auto* ldap = config.add_ldap();
  ldap->set_bind_user_dn("cn=bind");
  ldap->set_bind_password("LDAPSECRET");
  // This field has "secret" in its name but holds the name of a directory attribute and carries no
  // mark. It must be printed, so masking goes by the option on the field and not by its name.
  ldap->mutable_ldap_attributes_mapping()->set_access_key_secret_attribute("secretAttr");
  config.mutable_keystone()->set_admin_user_id("admin");
  config.mutable_keystone()->set_admin_password("KEYSTONESECRET");
  auto* client = config.add_oidc()->mutable_client();
  client->set_client_id("cid");
  client->set_client_secret("OIDCSECRET");
  config.mutable_nns_config()->set_id("nns-id");
  config.mutable_nns_config()->set_secret("NNSSECRET");
  // A password two levels down, to show that the printer follows sub-messages. Its field name also
  // occurs in the LDAP list above, and each occurrence is masked separately.
  config.mutable_s3_proxy()->mutable_ldap()->set_bind_password("S3LDAPSECRET");

  const std::string text = rpc::MessageToStringWithoutSecrets(config, false);
  // Six masks: SMTP, the LDAP list entry, Keystone, the OIDC client, the name service and the LDAP
  // settings of the S3 proxy.
  EXPECT_EQ(Count(text, kMasked), 6) << text;
  // The values set above for the secrets all end in SECRET, so this one search with the closing
  // quote covers them. It is case-sensitive and does not match field names such as client_secret
  // or the value "secretAttr".
  EXPECT_EQ(text.find("SECRET\""), std::string::npos) << text;
  for (const char* shown : {"username: \"mailer\"", "bind_user_dn: \"cn=bind\"",
                            "access_key_secret_attribute: \"secretAttr\"",
                            "admin_user_id: \"admin\"", "client_id: \"cid\"", "id: \"nns-id\""}) {
    // The shown text is added to the failure message because the loop would otherwise not tell
    // which entry was missing.
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  }
  EXPECT_NE(text.find("admin_password: " + kMasked), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Descriptor shape: packages, imports, services and their ids, declaration orders, enums,
// deprecated, reserved and defaulted fields.

TEST(ConfigSchemaTest, FilesPackagesAndImports) {
  // Maps each file to its package and its imports. The imports are compared as a list, so their
  // order counts, and the remote configuration must have none.
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected = {
      {"registry/USERDATAMODEL.proto", {"norvane.pbrpc.db", {"pbrpc/PBRPC.proto"}}},
      {"registry/GLOBALCONFIGURATION.proto",
       {"norvane.pbrpc.db", {"registry/USERDATAMODEL.proto", "pbrpc/PBRPC.proto"}}},
      {"registry/VOLUMECONFIGURATION.proto",
       {"norvane.pbrpc", {"metadata/FILEDATAMODEL.proto", "registry/GLOBALCONFIGURATION.proto"}}},
      {"registry/LABEL.proto", {"norvane.registry", {"pbrpc/PBRPC.proto"}}},
      {"registry/TIMESOURCE.proto", {"norvane.dir", {"pbrpc/PBRPC.proto"}}},
      {"registry/VIRTUALIP.proto", {"norvane.registry", {"pbrpc/PBRPC.proto"}}},
      {"registry/REMOTECONFIGURATION.proto", {"norvane.dir", {}}},
  };
  for (const FileDescriptor* f : Files()) {
    SCOPED_TRACE(f->name());
    // Stops the test at a file that is not in the map, because the at() calls below would throw
    // for it.
    ASSERT_EQ(expected.count(f->name()), 1u);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(f->package(), expected.at(f->name()).first);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, expected.at(f->name()).second);
    // The label, time and virtual-IP files declare one service each, the other four none. A
    // service added to any of those would fail here.
    EXPECT_EQ(f->service_count(), f->name() == "registry/LABEL.proto" ||
                                          f->name() == "registry/TIMESOURCE.proto" ||
                                          f->name() == "registry/VIRTUALIP.proto"
                                      ? 1
                                      : 0);
  }
}

// Puts a service into one line for comparison: the interface ID, then each method with its
// procedure ID in declaration order, as in "11001 getGlobalTime=1".
std::string Methods(const google::protobuf::ServiceDescriptor* service) {
  std::string out = std::to_string(service->options().GetExtension(pbrpc::interface_id));
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    const auto& o = m->options();
    out += " " + m->name() + "=" + std::to_string(o.GetExtension(pbrpc::proc_id));
    // Asks whether an option is present, not what it holds, so one written out with its default
    // value is reported too. The mark is attached directly to the method, as in "name=1+options".
    // No expected string contains it, so any such option or a streaming method breaks the
    // comparison.
    if (o.HasExtension(pbrpc::data_in) || o.HasExtension(pbrpc::data_out) ||
        o.HasExtension(pbrpc::fifo) || o.HasExtension(pbrpc::high_priority) ||
        m->client_streaming() || m->server_streaming()) {
      out += "+options";
    }
  }
  return out;
}

TEST(ConfigSchemaTest, ServiceIdsAndMethodsInDeclarationOrder) {
  // The IDs need not ascend: deleteLabels is 4 but declared before streamLabelEvents, which is 3.
  // A caller identifies a method by these numbers, so they are pinned separately from the order.
  EXPECT_EQ(Methods(registry::Label::descriptor()->file()->FindServiceByName("LabelService")),
            "71001 getLabels=1 setLabels=2 deleteLabels=4 streamLabelEvents=3");
  EXPECT_EQ(
      Methods(dir::GetGlobalTimeRequest::descriptor()->file()->FindServiceByName("TimeSource")),
      "11001 getGlobalTime=1");
  EXPECT_EQ(Methods(registry::VirtualIpLease::descriptor()->file()->FindServiceByName(
                "VirtualIpService")),
            "35001 renewVirtualIp=1 streamVirtualIpLeases=2 renewVirtualIps=3");

  const auto* labels = registry::Label::descriptor()->file()->FindServiceByName("LabelService");
  // Despite its name the method is not a streaming one in the schema, as the string above shows no
  // options mark for it. Here its response type is pinned. Comparing pointers is enough, since the
  // generated code has one descriptor per message type.
  EXPECT_EQ(labels->FindMethodByName("streamLabelEvents")->output_type(),
            registry::StreamLabelEventsResponse::descriptor());
  const auto* vip =
      registry::VirtualIpLease::descriptor()->file()->FindServiceByName("VirtualIpService");
  EXPECT_EQ(vip->FindMethodByName("streamVirtualIpLeases")->input_type(),
            registry::StreamVirtualIpLeasesRequest::descriptor());
  EXPECT_EQ(vip->FindMethodByName("renewVirtualIps")->output_type(),
            registry::RenewVirtualIpsResponse::descriptor());
}

// Lists the field numbers as they are declared, because field(i) counts positions in the schema
// and not numbers. For the volume configuration that gives "1 12 13 4".
std::string Numbers(const Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    out += (i == 0 ? "" : " ") + std::to_string(d->field(i)->number());
  }
  return out;
}

// Gives the names of the nested messages or of the fields, depending on the flag, in declaration
// order and separated by single spaces.
std::string Names(const Descriptor* d, bool nested) {
  std::string out;
  const int n = nested ? d->nested_type_count() : d->field_count();
  for (int i = 0; i < n; ++i) {
    out += (i == 0 ? "" : " ") + (nested ? d->nested_type(i)->name() : d->field(i)->name());
  }
  return out;
}

TEST(ConfigSchemaTest, DeclarationOrdersThatDifferFromNumberOrder) {
  // Moving a field in the schema changes none of its bytes, since encoding goes by number, so the
  // golden encodings would not notice. These strings do.
  EXPECT_EQ(Numbers(VolumeConfiguration::descriptor()), "1 12 13 4");
  EXPECT_EQ(Numbers(pbrpc::PlacementConfiguration::descriptor()), "1 2 7 3 5 4 6");
  // There is no 5, and 19 stands sixth. In the encoding the same field comes last.
  EXPECT_EQ(Numbers(SystemConfiguration::descriptor()),
            "1 2 3 4 6 19 7 8 9 10 11 12 13 14 15 16 17 18");
  EXPECT_EQ(Numbers(SystemConfiguration::NetworkConfig::descriptor()), "1 2 4 3 5 8");
  EXPECT_EQ(Numbers(SystemConfiguration::LdapServerConfig::descriptor()),
            "1 2 3 4 5 6 7 8 9 10 11 12 19 13 14 15 16 17 18");
  EXPECT_EQ(Numbers(SystemConfiguration::KeystoneConfig::descriptor()), "1 2 6 5 7 8 9");
  // The missing 7 is the reserved number of this message. The window, 8, is declared second,
  // although its number puts it in the middle of the encoding.
  EXPECT_EQ(Numbers(SystemConfiguration::HealthManagerConfig::descriptor()),
            "1 8 2 18 3 4 5 6 9 10 11 14 12 13 15 16 17 19 20 21");
  EXPECT_EQ(Numbers(SystemConfiguration::RebalanceDataPolicy::descriptor()), "1 2 6 7 8 5");
  EXPECT_EQ(Numbers(db::UserConfiguration::descriptor()), "1 2 3 4 5 6 7 15 8 9 13 10 11 12");

  // Only direct children are listed. Messages nested deeper, such as Client within
  // OpenIdConnectConfig, need a call on their own parent, as below.
  EXPECT_EQ(Names(SystemConfiguration::descriptor(), true),
            "SmtpServerConfig NetworkConfig LdapServerConfig SecurityConfig KeystoneConfig "
            "OpenIdConnectConfig RegistryConfig S3ProxyConfig NorvaneNameServiceConfig "
            "RebalanceDataPolicy RebalanceMetadataPolicy CatchupPolicy FstrimPolicy "
            "CleanupPolicy ScrubPolicy HandleDefectiveDevicesPolicy "
            "RegenerateUnavailableServicePolicy EnforcePlacementPolicy EraseSnapshotPolicy "
            "EraseVolumePolicy ResetAccountingPolicy AutomaticReleaseRolloutPolicy TieringPolicy "
            "RecodePolicy EjectableDevicesPolicy RegistryPlacementPolicy RetentionCleanupPolicy "
            "RestrictTime HealthManagerConfig DeviceManagerConfig PolicyEngineConfig "
            "ClientConfiguration KafkaConfiguration MetadataChangeStreamConfig DnsServerConfig "
            "ClusterConfiguration AuditLogConfiguration");
  EXPECT_EQ(Names(SystemConfiguration::OpenIdConnectConfig::descriptor(), true),
            "Provider Client ClaimMapping");

  std::string top;
  const FileDescriptor* global = SystemConfiguration::descriptor()->file();
  // The file lists top-level messages only, so the nested types checked above do not reappear
  // here.
  for (int i = 0; i < global->message_type_count(); ++i) {
    top += (i == 0 ? "" : " ") + global->message_type(i)->name();
  }
  EXPECT_EQ(top,
            "GroupsToAttributesMapping FailureDomain FailureDomainConfiguration NetworkList "
            "GlobalConstantOverride QosSettings SystemConfiguration ClusterMetadata Export "
            "ExportGroup VirtualIp VirtualIpGroup");
  std::string volume;
  const FileDescriptor* volume_file = VolumeConfiguration::descriptor()->file();
  for (int i = 0; i < volume_file->message_type_count(); ++i) {
    volume += (i == 0 ? "" : " ") + volume_file->message_type(i)->name();
  }
  EXPECT_EQ(volume,
            "VolumeConfiguration VolumePrefetchConfiguration VolumeSecurityConfiguration "
            "FileMetadataCacheConfiguration FileLayoutConfiguration PlacementConfiguration "
            "VolumeSnapshotConfiguration VolumeMetadataConfiguration ConfigurationStatement");
  // Counts enums at file level only. The volume schema does have enums, such as MappingPolicy, but
  // all of them sit inside messages.
  EXPECT_EQ(volume_file->enum_type_count(), 0);
}

// Writes an enum as name and number pairs in declaration order, for example "GRANTED=1 DENIED=2".
std::string Values(const EnumDescriptor* e) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    out += (i == 0 ? "" : " ") + e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

TEST(ConfigSchemaTest, EnumValuesInDeclarationOrder) {
  // The first value matters most: a field without an explicit default reads it when absent, so
  // moving another value to the front would change what old data means. UserRole also shows why
  // order and number are both pinned, with 8 declared right after 1. Enums with the same short
  // name, such as the two called DataSource, are told apart by their descriptors.
  const std::map<const EnumDescriptor*, std::string> expected = {
      {db::HashMethod_descriptor(), "SALTED_SHA512=1 SALTED_PBKDF2_SHA512=2"},
      {db::UserRole_descriptor(),
       "SUPER_USER=1 FILESYSTEM_ADMIN=8 OBSOLETE_DOMAIN_ADMIN=2 SUPER_USER_READONLY=3 "
       "FILESYSTEM_ADMIN_READONLY=9 OBSOLETE_DOMAIN_ADMIN_READONLY=4 HARDWARE_OPERATOR=5 "
       "UNPRIVILEGED_USER=6"},
      {db::AccessKeyType_descriptor(),
       "GENERAL_ACCESS_KEY=0 DATA_ACCESS_KEY=1 MANAGEMENT_ACCESS_KEY=2"},
      {db::UserSource::DirectoryType_descriptor(), "INTERNAL_DATABASE=1 LDAP=2 KEYSTONE=3 OIDC=4"},
      {db::FailureDomainType_descriptor(),
       "MACHINE=0 RACK=1 ROOM=2 CLUSTER=3 METRO=4 POWER_1=5 POWER_2=6"},
      {db::ExportGroup::ServiceType_descriptor(), "NFS=1"},
      {SystemConfiguration::LdapServerConfig::DataSource_descriptor(),
       "LDAP_ATTRIBUTE=1 LDAP_GROUP_MEMBERSHIP=2 LOCAL_DATABASE=3"},
      {SystemConfiguration::LdapServerConfig::ConnectionSecurity_descriptor(),
       "NONE=1 SSL=2 START_TLS=3"},
      {SystemConfiguration::OpenIdConnectConfig::DataSource_descriptor(),
       "OIDC_CLAIMS=1 OIDC_GROUP_MEMBERSHIP=2 LOCAL_DATABASE=3"},
      {SystemConfiguration::S3ProxyConfig::AuthenticationType_descriptor(),
       "LDAP=0 KEYSTONE=1 PASSWORD_FILE=2 REGISTRY_USER_DATABASE=3"},
      {SystemConfiguration::HandleDefectiveDevicesPolicy::Action_descriptor(),
       "TAKE_OFFLINE=1 REGENERATE_DEVICE=2 NO_ACTION=3"},
      {SystemConfiguration::EjectableDevicesPolicy::LedType_descriptor(),
       "NONE=1 LOCATE=2 FAILURE=3"},
      {SystemConfiguration::DeviceManagerConfig::AutoFilesSystemCheckOnDeviceMount_descriptor(),
       "DISABLE=1 ALWAYS=2 PER_DEVICE=3"},
      {pbrpc::VolumeSecurityConfiguration::MappingPolicy_descriptor(),
       "DENY_UNKNOWN=1 USE_NUMERIC_ID_FOR_UNKNOWN=2"},
      {pbrpc::VolumeSecurityConfiguration::GroupSelectionPolicy_descriptor(),
       "USERNAME=1 PARENT_DIRECTORY=2 DEFAULT_GROUP=3"},
      {pbrpc::FileLayoutConfiguration::RedundancyMethod_descriptor(),
       "CUSTOM=0 AUTO_WRITE_SEQUENTIAL=1"},
      {pbrpc::PlacementConfiguration::PlacementMethod_descriptor(),
       "TAG_BASED=0 AUTOMATIC_HDD_SSD=1"},
      {registry::Label::Namespace_descriptor(), "SYSTEM=1"},
      {registry::Label::EntityType_descriptor(), "VOLUME=1 TENANT=2 SERVICE=3"},
      {registry::RenewVirtualIpResponse::State_descriptor(), "GRANTED=1 DENIED=2"},
  };
  int enums = 0;
  // The lambda calls itself for nested messages, which needs a named std::function that it can
  // capture by reference; a plain auto variable could not be used inside its own initializer.
  std::function<void(const Descriptor*)> count = [&](const Descriptor* d) {
    enums += d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
  };
  for (const FileDescriptor* f : Files()) {
    enums += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) count(f->message_type(i));
  }
  // The table has twenty entries. The count makes the list complete, because an enum added
  // anywhere in these schemas fails here until its values are entered above.
  EXPECT_EQ(enums, static_cast<int>(expected.size()));
  // The map is ordered by descriptor address, so the checks run in no fixed order, and the full
  // name identifies the enum when one fails.
  for (const auto& [e, values] : expected) EXPECT_EQ(Values(e), values) << e->full_name();
  // 7 lies in a gap between the declared 6 and 8, so a check against the highest role number alone
  // would not be enough. Both values also appear in the unknown-value rows, where they are kept
  // but not read.
  EXPECT_FALSE(db::UserRole_IsValid(7));
  EXPECT_FALSE(db::FailureDomainType_IsValid(-1));
}

TEST(ConfigSchemaTest, DeprecatedReservedAndDefaultedFields) {
  std::set<std::string> deprecated, defaulted, required;
  testing::ForEachField(Files(), [&](const FieldDescriptor* f) {
    if (f->options().deprecated()) deprecated.insert(f->full_name());
    // True only for a default written in the schema. A field like user_and_group_mapping_policy
    // reads DENY_UNKNOWN because that value is declared first, so it does not belong in this set.
    if (f->has_default_value()) defaulted.insert(f->full_name());
    if (f->is_required()) required.insert(f->full_name());
  });
  const std::string sc = "norvane.pbrpc.db.SystemConfiguration.";
  // The names do not decide: ldap_use_ssl is deprecated without an OBSOLETE prefix. The set is
  // exact, so marking or unmarking any field in the seven schemas has to be repeated here.
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            sc + "LdapServerConfig.ldap_use_ssl",
                            sc + "SecurityConfig.OBSOLETE_user_database",
                            sc + "RebalanceDataPolicy.OBSOLETE_limit_max_tasks",
                            sc + "FstrimPolicy.OBSOLETE_limit_max_tasks_per_service",
                            sc + "FstrimPolicy.OBSOLETE_limit_max_tasks",
                            sc + "CleanupPolicy.OBSOLETE_limit_max_tasks_per_service",
                            sc + "CleanupPolicy.OBSOLETE_limit_max_tasks",
                            sc + "ScrubPolicy.OBSOLETE_limit_max_tasks",
                            sc + "HandleDefectiveDevicesPolicy.OBSOLETE_action",
                        }));
  EXPECT_EQ(defaulted, (std::set<std::string>{
                           "norvane.pbrpc.db.FailureDomain.domain_type",
                           "norvane.pbrpc.FileLayoutConfiguration.redundancy_method",
                           "norvane.pbrpc.PlacementConfiguration.failure_domain_type",
                           "norvane.pbrpc.PlacementConfiguration.placement_method",
                       }));
  // Without required fields an absent field can never make parsing or encoding fail, which is also
  // what lets an empty message parse from no bytes.
  EXPECT_TRUE(required.empty());

  const struct {
    const Descriptor* message;
    std::vector<int> reserved;
  } cases[] = {
      {VolumeConfiguration::descriptor(), {2, 3, 5, 6, 7, 8, 9, 10, 11, 14, 15}},
      {pbrpc::ConfigurationStatement::descriptor(), {4, 5, 6, 7}},
      {db::VirtualIpGroup::descriptor(), {2}},
      {SystemConfiguration::RebalanceDataPolicy::descriptor(), {10}},
      {SystemConfiguration::HealthManagerConfig::descriptor(), {7}},
  };
  std::set<const Descriptor*> with_reservations;
  for (const auto& c : cases) {
    // Remembers the message so that the walk below can leave it out.
    with_reservations.insert(c.message);
    // Ranges are compared as single numbers, so it makes no difference whether the schema writes 4
    // to 7 or lists the four separately.
    EXPECT_EQ(testing::ReservedNumbers(c.message), c.reserved) << c.message->full_name();
  }
  testing::ForEachMessage(Files(), [&](const Descriptor* d) {
    // Covers the other half: a message not listed above must reserve nothing, so a new reservation
    // anywhere has to be entered in the cases.
    if (with_reservations.count(d) == 0) {
      EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
    }
  });
}

}  // namespace
}  // namespace norvane::config_schema_tests
