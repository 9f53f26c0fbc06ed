// Wire form and descriptor shape of the service ping, metric sample, metrics service, target
// resolution and queue-pair set-up schemas, and the registration of the descriptor options.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Metrics.pb.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/SERVICEPING.pb.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "testing/wire_bytes.h"

namespace norvane {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using testing::Bytes;
using testing::Hex;
using testing::WireFieldNumbers;

std::vector<std::string> ValueNames(const EnumDescriptor* descriptor) {
  std::vector<std::string> names;
  for (int i = 0; i < descriptor->value_count(); ++i) {
    names.push_back(descriptor->value(i)->name() + "=" +
                    std::to_string(descriptor->value(i)->number()));
  }
  return names;
}

std::vector<std::string> FieldNames(const Descriptor* descriptor) {
  std::vector<std::string> names;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    names.push_back(descriptor->field(i)->name() + "=" +
                    std::to_string(descriptor->field(i)->number()));
  }
  return names;
}

TEST(FoundationSchemaTest, DescriptorOptionsAreRegisteredExtensions) {
  struct Case {
    const char* name;
    const char* extendee;
    int number;
    FieldDescriptor::Type type;
  };
  const Case cases[] = {
      {"norvane.pbrpc.proc_id", "google.protobuf.MethodOptions", 50001,
       FieldDescriptor::TYPE_FIXED32},
      {"norvane.pbrpc.data_in", "google.protobuf.MethodOptions", 50004, FieldDescriptor::TYPE_BOOL},
      {"norvane.pbrpc.data_out", "google.protobuf.MethodOptions", 50003,
       FieldDescriptor::TYPE_BOOL},
      {"norvane.pbrpc.fifo", "google.protobuf.MethodOptions", 50005, FieldDescriptor::TYPE_BOOL},
      {"norvane.pbrpc.high_priority", "google.protobuf.MethodOptions", 50006,
       FieldDescriptor::TYPE_BOOL},
      {"norvane.pbrpc.interface_id", "google.protobuf.ServiceOptions", 50002,
       FieldDescriptor::TYPE_FIXED32},
      {"norvane.pbrpc.is_secret", "google.protobuf.FieldOptions", 50007,
       FieldDescriptor::TYPE_BOOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* extension =
        DescriptorPool::generated_pool()->FindExtensionByName(c.name);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(extension->number(), c.number);
    EXPECT_EQ(extension->type(), c.type);
    EXPECT_FALSE(extension->has_default_value());
    EXPECT_FALSE(extension->is_repeated());
  }
}

TEST(FoundationSchemaTest, ServicesCarryTheirIds) {
  const auto* ping =
      DescriptorPool::generated_pool()->FindServiceByName("norvane.pbrpc.ServicePing");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->options().GetExtension(pbrpc::interface_id), 10001u);
  ASSERT_EQ(ping->method_count(), 1);
  EXPECT_EQ(ping->method(0)->name(), "servicePing");
  EXPECT_EQ(ping->method(0)->options().GetExtension(pbrpc::proc_id), 1u);

  const auto* verbs =
      DescriptorPool::generated_pool()->FindServiceByName("norvane.pbrpc.VerbsService");
  ASSERT_NE(verbs, nullptr);
  EXPECT_EQ(verbs->options().GetExtension(pbrpc::interface_id), 2u);
  const auto& connect = verbs->method(0)->options();
  EXPECT_EQ(connect.GetExtension(pbrpc::proc_id), 1u);
  for (const auto* flag :
       {&pbrpc::data_in, &pbrpc::data_out, &pbrpc::fifo, &pbrpc::high_priority}) {
    EXPECT_FALSE(connect.HasExtension(*flag));
  }

  const auto* sink =
      DescriptorPool::generated_pool()->FindServiceByName("norvane.metrics.MetricsDataSinkService");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->options().GetExtension(pbrpc::interface_id), 51001u);
  EXPECT_EQ(sink->method(0)->name(), "push");
  EXPECT_EQ(sink->method(0)->options().GetExtension(pbrpc::proc_id), 1u);

  // The resolver's schema declares no service; its client class carries the ids.
  const auto* resolver_file = resolver::ResolveTargetRequest::descriptor()->file();
  EXPECT_EQ(resolver_file->service_count(), 0);
  EXPECT_EQ(resolver_file->dependency_count(), 0);
}

TEST(FoundationSchemaTest, ServicePingMessages) {
  pbrpc::ServicePingRequest request;
  request.set_local_timestamp_ms(0);
  request.set_token("10.0.0.1-32640;123456789");
  EXPECT_EQ(Hex(request.SerializeAsString()).substr(0, 8), "08 00 12");
  EXPECT_EQ(FieldNames(pbrpc::ServicePingRequest::descriptor()),
            (std::vector<std::string>{"local_timestamp_ms=1", "token=2", "respond_to_port=3"}));
  EXPECT_EQ(FieldNames(pbrpc::ServicePingResponse::descriptor()),
            (std::vector<std::string>{"remote_timestamp_ms=1", "token=2",
                                      "service_start_timestamp_ms=3"}));
  // A response whose message segment still begins with its checksum record keeps the record as
  // the unknown field 666.
  pbrpc::ServicePingResponse response;
  ASSERT_TRUE(response.ParseFromString(Bytes("D5 29 01 02 03 04 12 01 78 18 05")));
  EXPECT_EQ(response.token(), "x");
  EXPECT_EQ(response.service_start_timestamp_ms(), 5);
  const auto& unknown = response.GetReflection()->GetUnknownFields(response);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 666);
  EXPECT_EQ(unknown.field(0).fixed32(), 0x04030201u);
}

TEST(FoundationSchemaTest, MetricDescriptionEnumsAndDefaults) {
  EXPECT_EQ(ValueNames(metrics::MetricDescription::ValueType_descriptor()),
            (std::vector<std::string>{"COUNTER=1", "GAUGE=2", "STRING=4", "COUNTER_MAP=9",
                                      "TIME_SERIES=8"}));
  EXPECT_EQ(ValueNames(metrics::MetricDescription::Unit_descriptor()),
            (std::vector<std::string>{"NO_UNIT=0", "BYTES=1", "SECONDS=2", "MILLISECONDS=3",
                                      "MICROSECONDS=4", "NANOSECONDS=5"}));
  metrics::MetricDescription description;
  EXPECT_EQ(description.value_type(), metrics::MetricDescription::COUNTER);
  EXPECT_EQ(description.unit(), metrics::MetricDescription::NO_UNIT);
  EXPECT_TRUE(metrics::MetricDescription::descriptor()
                  ->FindFieldByName("OBSOLETE_metric_description")
                  ->options()
                  .deprecated());
}

TEST(FoundationSchemaTest, UndeclaredMetricEnumNumbersSurviveARoundTrip) {
  for (const std::string& bytes :
       {Bytes("0A 01 61 18 03"), Bytes("18 0A"), Bytes("20 06"), Bytes("18 07 20 09")}) {
    SCOPED_TRACE(Hex(bytes));
    metrics::MetricDescription description;
    ASSERT_TRUE(description.ParseFromString(bytes));
    EXPECT_FALSE(description.has_value_type());
    EXPECT_FALSE(description.has_unit());
    EXPECT_EQ(Hex(description.SerializeAsString()), Hex(bytes));
  }
}

TEST(FoundationSchemaTest, CounterMapWritesOneTagPerLabelInNumberOrder) {
  EXPECT_EQ(FieldNames(metrics::CounterMap::descriptor()),
            (std::vector<std::string>{"entry_label_definition=6", "entry=5", "sample_sum=3",
                                      "sample_count=4"}));
  EXPECT_EQ(FieldNames(metrics::CounterMap_Entry::descriptor()),
            (std::vector<std::string>{"label=3", "count=2"}));

  metrics::CounterMap map;
  map.add_entry_label_definition(0);
  map.add_entry_label_definition(1024);
  auto* first = map.add_entry();
  first->set_label(0);
  first->set_count(7);
  map.set_sample_sum(9);
  map.set_sample_count(7);
  EXPECT_EQ(Hex(map.SerializeAsString()), "18 09 20 07 2A 04 10 07 18 00 30 00 30 80 08");

  // The packed form of the labels is accepted too and gives the same message.
  metrics::CounterMap packed;
  ASSERT_TRUE(packed.ParseFromString(Bytes("18 09 20 07 2A 04 10 07 18 00 32 03 00 80 08")));
  EXPECT_EQ(packed.SerializeAsString(), map.SerializeAsString());
}

TEST(FoundationSchemaTest, ValueSampleAndStreamShapes) {
  EXPECT_EQ(FieldNames(metrics::ValueSample::descriptor()),
            (std::vector<std::string>{"qualifier=1", "timestamp_millis=2", "double_value=3",
                                      "text_value=4", "time_series=7", "counter_map=8"}));
  EXPECT_EQ(FieldNames(metrics::MetricStream::descriptor()),
            (std::vector<std::string>{"name=1", "sample=2", "is_fully_qualified=3"}));
  metrics::TimeSeries series;
  series.add_value(1.0);
  series.add_value(2.0);
  EXPECT_EQ(Hex(series.SerializeAsString()).substr(0, 2), "11");  // unpacked doubles
  EXPECT_EQ(series.SerializeAsString().size(), 18u);

  metrics::ValueSample sample;
  sample.set_text_value("");
  EXPECT_TRUE(sample.has_text_value());
  EXPECT_EQ(Hex(sample.SerializeAsString()), "22 00");
}

TEST(FoundationSchemaTest, PushMessages) {
  EXPECT_EQ(FieldNames(metrics::PushRequest::descriptor()),
            (std::vector<std::string>{"qualifier=1", "description=2", "stream=3"}));
  EXPECT_EQ(FieldNames(metrics::PushResponse::descriptor()),
            (std::vector<std::string>{"next_push_in_seconds=1", "request_metric=2"}));
  metrics::PushResponse response;
  EXPECT_FALSE(response.has_next_push_in_seconds());
  EXPECT_EQ(response.request_metric_size(), 0);
}

TEST(FoundationSchemaTest, ResolverMessages) {
  EXPECT_EQ(ValueNames(resolver::ResolveTargetResult_descriptor()),
            (std::vector<std::string>{"RESOLVED=0", "NO_ENTITY=1"}));
  EXPECT_EQ(ValueNames(resolver::ConnectionType_descriptor()),
            (std::vector<std::string>{"TCP=0", "RDMA=1"}));

  resolver::NetworkEndpoint endpoint;
  endpoint.mutable_qos_settings()->set_roce_dscp(26);
  endpoint.set_connection_type(resolver::RDMA);
  endpoint.set_encrypt_traffic(false);
  endpoint.set_failure_domain_path("/dc1");
  endpoint.set_service_uuid("uuid");
  endpoint.set_port(32640);
  endpoint.set_ip("10.0.0.1");
  EXPECT_EQ(WireFieldNumbers(endpoint.SerializeAsString()),
            (std::vector<int>{2, 3, 4, 5, 6, 7, 10}));

  // Fields 1, 8 and 9 are not declared: they parse and are kept.
  resolver::NetworkEndpoint with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(Bytes("08 01 40 02 4A 01 7A 12 01 61")));
  EXPECT_EQ(with_unknown.ip(), "a");
  EXPECT_EQ(with_unknown.GetReflection()->GetUnknownFields(with_unknown).field_count(), 3);

  // Plain TCP and no QoS by default; an undeclared connection type reads as absent.
  resolver::NetworkEndpoint plain;
  EXPECT_FALSE(plain.has_connection_type());
  EXPECT_EQ(plain.qos_settings().ib_traffic_class(), 0);
  ASSERT_TRUE(plain.ParseFromString(Bytes("38 02")));
  EXPECT_FALSE(plain.has_connection_type());
  EXPECT_EQ(Hex(plain.SerializeAsString()), "38 02");

  // An empty response, and one with an undeclared result, read as RESOLVED.
  resolver::ResolveTargetResponse response;
  EXPECT_EQ(response.result(), resolver::RESOLVED);
  ASSERT_TRUE(response.ParseFromString(Bytes("10 02")));
  EXPECT_FALSE(response.has_result());
  EXPECT_EQ(response.result(), resolver::RESOLVED);
  resolver::ResolveTargetBatchResponse_ResolvedTarget resolved;
  EXPECT_EQ(resolved.result(), resolver::RESOLVED);
  EXPECT_EQ(FieldNames(resolver::ResolveTargetBatchRequest::descriptor()),
            (std::vector<std::string>{"target=1", "resolve_for_client=2", "client_ip=3"}));
  EXPECT_EQ(FieldNames(resolver::ResolveTargetBatchResponse_ResolvedTarget::descriptor()),
            (std::vector<std::string>{"target=1", "endpoints=2", "result=3"}));
}

TEST(FoundationSchemaTest, QueuePairMessages) {
  pbrpc::ConnectQueuePairRequest request;
  request.mutable_qos_settings()->set_ib_service_level(3);
  request.set_is_fifo(true);
  request.set_priority(4);
  request.set_rpc_target("direct:host:1234");
  request.mutable_address()->set_gid(std::string(16, '\0'));
  EXPECT_EQ(WireFieldNumbers(request.SerializeAsString()), (std::vector<int>{1, 2, 3, 4, 7}));
  EXPECT_EQ(pbrpc::ConnectQueuePairRequest::descriptor()->FindFieldByNumber(5), nullptr);
  EXPECT_EQ(pbrpc::ConnectQueuePairRequest::descriptor()->FindFieldByNumber(6), nullptr);

  pbrpc::ConnectQueuePairResponse refused;
  ASSERT_TRUE(refused.ParseFromString(""));
  EXPECT_FALSE(refused.has_address());
  EXPECT_FALSE(refused.address().has_gid());
  EXPECT_EQ(refused.address().lid(), 0u);

  EXPECT_EQ(FieldNames(pbrpc::QueuePairAddress::descriptor()),
            (std::vector<std::string>{"gid=1", "lid=2", "qpn=3", "psn=4"}));
  // The two QosSettings messages have the same shape in two packages.
  EXPECT_EQ(FieldNames(pbrpc::QosSettings::descriptor()),
            FieldNames(resolver::QosSettings::descriptor()));
  EXPECT_NE(pbrpc::QosSettings::descriptor()->full_name(),
            resolver::QosSettings::descriptor()->full_name());
}

}  // namespace
}  // namespace norvane
