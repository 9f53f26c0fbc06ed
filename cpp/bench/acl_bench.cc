// Cost of the ACL conversions that getattr, getxattr and setxattr may run on every call, against
// protobuf work on the same messages: the NFSv4 attribute encode and decode against serialising
// and parsing the `AccessControlList` (3 and 16 entries), and the ACL from mode bits and the
// canonical forms (16 entries, named users) against a protobuf copy of their result. A final
// table gives the ratio baseline time / conversion time (above 1: the conversion is faster).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/acls/acl_canonicalizer.h"
#include "client/acls/acl_model.h"
#include "client/acls/nfs4_acl_xattr.h"
#include "client/acls/owner_aware_canonicalizer.h"
#include "metadata/GlobalTypes.pb.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

using Acl = pbrpc::AccessControlList;

// An ACL of `entries` entries: the three of a mode, then named users and groups with DENY and
// inheritable entries among them.
Acl MakeAcl(int entries) {
  Acl acl;
  CreateAclFromMode(0100644, &acl);
  for (int i = acl.entries_size(); i < entries; ++i) {
    const bool group = i % 3 == 0;
    AppendAclEntry(&acl, (group ? "group" : "user") + std::to_string(i) + "@example.org",
                   i % 5 == 0, (group ? kAclGroupFlag : 0) | (i % 4 == 0 ? 3 : 0),
                   kAclBasePermissions | (0x3Fu >> (i % 6)));
  }
  return acl;
}

void Nfs4Encode(benchmark::State& state) {
  const Acl acl = MakeAcl(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char* buffer = nullptr;
    size_t size = 0;
    EncodeNfs4AclXattr(&buffer, &acl, &size);
    benchmark::DoNotOptimize(buffer);
    delete[] buffer;
  }
}

void ProtoSerialize(benchmark::State& state) {
  const Acl acl = MakeAcl(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string bytes;
    acl.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}

void Nfs4Decode(benchmark::State& state) {
  const Acl acl = MakeAcl(static_cast<int>(state.range(0)));
  char* buffer = nullptr;
  size_t size = 0;
  EncodeNfs4AclXattr(&buffer, &acl, &size);
  const std::unique_ptr<char[]> value(buffer);
  for (auto _ : state) {
    Acl decoded;
    benchmark::DoNotOptimize(ParseNfs4AclXattr(value.get(), static_cast<int32_t>(size), &decoded));
  }
}

void ProtoParse(benchmark::State& state) {
  const std::string bytes = MakeAcl(static_cast<int>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    Acl parsed;
    benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
  }
}

void CreateFromMode(benchmark::State& state) {
  int32_t mode = 0100000;
  for (auto _ : state) {
    Acl acl;
    CreateAclFromMode(mode, &acl);
    benchmark::DoNotOptimize(acl);
    mode = 0100000 | ((mode + 0123) & 0777);
  }
}

void CopyOfModeAcl(benchmark::State& state) {
  Acl source;
  CreateAclFromMode(0100604, &source);
  for (auto _ : state) {
    Acl copy = source;
    benchmark::DoNotOptimize(copy);
  }
}

void Canonicalize(benchmark::State& state) {
  const Acl source = MakeAcl(16);
  for (auto _ : state) {
    Acl canonical;
    CanonicalizeAcl(source, &canonical, true);
    benchmark::DoNotOptimize(canonical);
  }
}

void CanonicalizeForOwner(benchmark::State& state) {
  const Acl source = MakeAcl(16);
  for (auto _ : state) {
    Acl canonical;
    CanonicalizeAclForOwner(&canonical, source, "user1@example.org");
    benchmark::DoNotOptimize(canonical);
  }
}

void CopyOfCanonical(benchmark::State& state) {
  Acl canonical;
  CanonicalizeAcl(MakeAcl(16), &canonical, true);
  for (auto _ : state) {
    Acl copy = canonical;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(Nfs4Encode)->Arg(3)->Arg(16);
BENCHMARK(ProtoSerialize)->Arg(3)->Arg(16);
BENCHMARK(Nfs4Decode)->Arg(3)->Arg(16);
BENCHMARK(ProtoParse)->Arg(3)->Arg(16);
BENCHMARK(CreateFromMode);
BENCHMARK(CopyOfModeAcl);
BENCHMARK(Canonicalize);
BENCHMARK(CanonicalizeForOwner);
BENCHMARK(CopyOfCanonical);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char* conversion;
    const char* baseline;
    double wanted;
  } pairs[] = {
      {"Nfs4Encode/3", "ProtoSerialize/3", 0.8},
      {"Nfs4Encode/16", "ProtoSerialize/16", 0.8},
      {"Nfs4Decode/3", "ProtoParse/3", 0.8},
      {"Nfs4Decode/16", "ProtoParse/16", 0.8},
      {"CreateFromMode", "CopyOfModeAcl", 0.5},
      {"Canonicalize", "CopyOfCanonical", 0.3},
      {"CanonicalizeForOwner", "CopyOfCanonical", 0.3},
  };
  std::printf("\n%-22s %-18s %10s %10s %7s %7s\n", "conversion", "baseline", "ours ns", "base ns",
              "ratio", "wanted");
  for (const auto& pair : pairs) {
    const double ours = reporter.SecondsPerIteration(pair.conversion);
    const double base = reporter.SecondsPerIteration(pair.baseline);
    if (ours <= 0 || base <= 0) continue;
    std::printf("%-22s %-18s %10.1f %10.1f %7.2f %7.2f\n", pair.conversion, pair.baseline,
                ours * 1e9, base * 1e9, base / ours, pair.wanted);
  }
  benchmark::Shutdown();
  return 0;
}
