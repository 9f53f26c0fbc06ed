/*
 * Runs a small text protocol over standard input and output that steers a TestCluster while it
 * runs. ClusterControl's thread gathers input into lines and gives each complete line to
 * RunClusterCommand, which splits it into words, acts on the cluster and returns the answer to
 * print. Commands it does not handle itself go to helpers, two of which return an empty string for
 * "not mine" so that the search goes on. Bad arguments are answered with a string that starts with
 * "error". Scripts set by one command stay on the cluster's nodes and doubles and shape answers
 * given later, after the command has returned.
 */
#include "testing/testcluster/cluster_control.h"

#include <poll.h>
#include <stdint.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "client/base/hex_dump.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {
namespace {

// The volume's UUID by its name; empty when the cluster has no such volume.
std::string VolumeUuid(TestCluster* cluster, const std::string& name) {
  // The first record with the name wins. Callers test the result for empty before they ask the
  // cluster for a node by UUID.
  for (const VolumeRecord& volume : cluster->volumes()) {
    if (volume.name == name) return volume.uuid;
  }
  return "";
}

// Reads the whole text as a decimal number within the inclusive bounds; a plus sign, a blank or
// trailing characters make it fail. `*value` is written only on success, so a caller's default
// survives a failure.
bool ParseNumber(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  // Eighteen digits stay below the 64-bit limit (at most 999999999999999999, while INT64_MAX is
  // about 9.2e18), so the loop below cannot overflow. The minus sign counts as one of the 18
  // characters, which leaves 17 digits for a negative number.
  if (text.empty() || text.size() > 18) return false;
  size_t start = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and would otherwise come out as 0.
  if (start == text.size()) return false;
  int64_t parsed = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    parsed = parsed * 10 + (text[i] - '0');
  }
  if (start == 1) parsed = -parsed;
  if (parsed < minimum || parsed > maximum) return false;
  *value = parsed;
  return true;
}

// The node that "metadata:<volume name>" or "storage:<device id>" names; null when none.
ServiceNode* FindNode(TestCluster* cluster, const std::string& text) {
  // Splits at the first colon, so a volume name may hold colons itself: "metadata:a:b" asks for
  // the volume "a:b".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return nullptr;
  const std::string kind = text.substr(0, colon);
  const std::string name = text.substr(colon + 1);
  if (kind == "metadata") {
    const std::string uuid = VolumeUuid(cluster, name);
    return uuid.empty() ? nullptr : &cluster->metadata_node(uuid);
  }
  int64_t device = 0;
  // Callers that parse the same id again with std::stoll rely on this check: once a node was
  // found, the text is a plain number in the int32 range and the second parse cannot throw.
  if (kind != "storage" || !ParseNumber(name, 0, INT32_MAX, &device)) return nullptr;
  // The id is looked up in the device list first, so storage_node() is asked only for a device
  // that the cluster lists.
  for (const int64_t id : cluster->storage_device_ids()) {
    if (id == device) return &cluster->storage_node(device);
  }
  return nullptr;
}

// 64-bit FNV-1a of `data`, in hex.
std::string Fnv1aHex(const std::string& data) {
  uint64_t hash = 14695981039346656037ull;
  // The bytes must be unsigned: a signed char above 0x7f would be sign-extended and change the
  // upper bits of the hash.
  for (const unsigned char c : data) {
    hash ^= c;
    // The product is meant to wrap modulo 2^64, which unsigned arithmetic guarantees. Empty data
    // skips the loop and gives the start value, cbf29ce484222325.
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits, padded with zeros on the left, and the terminating null.
  char text[17];
  snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Formats without a leading zero: 33188 becomes "100644". A 32-bit value has at most 11 octal
// digits, so the buffer is large enough.
std::string Octal(uint32_t mode) {
  char text[16];
  snprintf(text, sizeof(text), "%o", mode);
  return text;
}

// "ok read=<n> write=<n> updateEcObjectCommitId=<n> commitEcState=<n> other=<n>": the storage
// service calls every device has served, summed, or only those of the device `only` (0: all).
std::string StorageCallsAnswer(TestCluster* cluster, int64_t only = 0) {
  using Service = osd::StorageService;
  const std::pair<const char*, uint32_t> methods[] = {
      {"read", Service::kReadProcId},
      {"write", Service::kWriteProcId},
      {"updateEcObjectCommitId", Service::kUpdateEcObjectCommitIdProcId},
      {"commitEcState", Service::kCommitEcStateProcId}};
  std::vector<int64_t> counts(std::size(methods), 0);
  // Starts as the count of all calls to the interface; the listed methods are taken off it below,
  // and what remains is "other". With 10 calls, of which 4 read, 3 write and 1
  // updateEcObjectCommitId, the answer ends in "commitEcState=0 other=2".
  int64_t all = 0;
  for (const int64_t device : cluster->storage_device_ids()) {
    if (only != 0 && device != only) continue;
    const ServiceNode& node = cluster->storage_node(device);
    all += node.CallCount(Service::kInterfaceId);
    for (size_t i = 0; i < std::size(methods); ++i) {
      counts[i] += node.CallCount(Service::kInterfaceId, methods[i].second);
    }
  }
  std::string answer = "ok";
  for (size_t i = 0; i < std::size(methods); ++i) {
    answer += std::string(" ") + methods[i].first + "=" + std::to_string(counts[i]);
    all -= counts[i];
  }
  return answer + " other=" + std::to_string(all);
}

// The error response "<error type>[:<POSIX errno>]" names into `*response`; "" when it names
// one, else the command's answer.
std::string ParseScriptedError(const std::string& text, Response* response) {
  // Without a colon this is npos, and substr(0, npos) below takes the whole text as the error
  // type.
  const size_t colon = text.find(':');
  pbrpc::ErrorType type;
  if (!pbrpc::ErrorType_Parse(text.substr(0, colon), &type)) {
    return "error unknown error type " + text;
  }
  pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE;
  // The test for npos has to come first: npos + 1 wraps to 0, so the whole text would be parsed as
  // an errno. When no errno is given, POSIX_ERROR_NONE stays.
  if (colon != std::string::npos &&
      !pbrpc::POSIXErrno_Parse(text.substr(colon + 1), &posix_errno)) {
    return "error unknown POSIX errno " + text.substr(colon + 1);
  }
  *response = Response::Error(type, "scripted by the control", posix_errno);
  return "";
}

// Raises the version of each layout of a renewal answer, and of each of its replica sets, by
// `by` ("renewals ... raise").
void RaiseLayouts(int64_t by, pbrpc::RenewMultipleCredentialsResponse* response) {
  for (pbrpc::RenewedCredentials& entry : *response->mutable_renewed_credentials()) {
    // The test is needed because mutable_file_layout() would create an empty layout in an entry
    // that came without one.
    if (!entry.has_file_layout()) continue;
    pbrpc::FileLayout* layout = entry.mutable_file_layout();
    // The layout and its replica sets move by the same amount: with `by` 2, a layout at version 3
    // goes to 5 and a replica set at 1 goes to 3.
    layout->set_version(layout->version() + by);
    for (pbrpc::Segment& segment : *layout->mutable_segment()) {
      for (pbrpc::ReplicaSet& stripe : *segment.mutable_stripe()) {
        stripe.set_version(stripe.version() + by);
      }
    }
  }
}

// Rewrites a renewal answer as "renewals ... swap|foreign" says (see cluster_control.h).
void RewriteRenewals(bool swap, pbrpc::RenewMultipleCredentialsResponse* response) {
  // Pointers into the response, limited to the entries that carry a capability. They stay valid
  // because the code below changes entries but neither adds nor removes any.
  std::vector<pbrpc::RenewedCredentials*> renewed;
  for (pbrpc::RenewedCredentials& entry : *response->mutable_renewed_credentials()) {
    if (entry.has_file_access_capability()) renewed.push_back(&entry);
  }
  if (swap) {
    // A single capability has no partner to trade with, so the answer stays as it was.
    if (renewed.size() < 2) return;
    // This has to be a copy, since the loop overwrites the first entry before the last one needs
    // its value. The capabilities rotate by one place: A, B, C become B, C, A, and with two
    // entries that is a plain swap.
    const pbrpc::FileAccessCapability first = renewed.front()->file_access_capability();
    for (size_t i = 0; i + 1 < renewed.size(); ++i) {
      *renewed[i]->mutable_file_access_capability() = renewed[i + 1]->file_access_capability();
    }
    *renewed.back()->mutable_file_access_capability() = first;
    return;
  }
  for (pbrpc::RenewedCredentials* entry : renewed) {
    pbrpc::FileAccessCapability* capability = entry->mutable_file_access_capability();
    const std::string& id = capability->global_file_id();
    // Keeps the part before the colon and replaces the file number, so "u:7" becomes
    // "u:999999999". substr builds a new string, so setting the field that `id` refers to does no
    // harm.
    capability->set_global_file_id(id.substr(0, id.find(':')) + ":999999999");
    // Signing comes after the change so that it sees the new file id. The swap above signs
    // nothing, because whole capabilities move there with the fields they came with.
    SignCapability(kDefaultCapabilityKey, capability);
  }
}

// The commands that script a node's answers, "scripts-left" and "calls" (see cluster_control.h).
std::string ScriptsCommand(TestCluster* cluster, const std::vector<std::string>& words,
                           const std::string& line) {
  if (words[0] == "scripts-left" && words.size() == 2) {
    ServiceNode* node = FindNode(cluster, words[1]);
    if (node == nullptr) return "error no node " + words[1];
    return "ok " + std::to_string(node->ScriptsLeft());
  }
  if (words[0] == "calls" && words.size() == 4) {
    ServiceNode* node = FindNode(cluster, words[1]);
    if (node == nullptr) return "error no node " + words[1];
    int64_t interface_id = 0;
    int64_t proc_id = 0;
    if (!ParseNumber(words[2], 0, UINT32_MAX, &interface_id) ||
        !ParseNumber(words[3], 0, UINT32_MAX, &proc_id)) {
      return "error invalid interface or procedure";
    }
    return "ok " + std::to_string(node->CallCount(static_cast<uint32_t>(interface_id),
                                                  static_cast<uint32_t>(proc_id)));
  }
  // With another word count or third word this falls through to the unknown-command answer at the
  // end.
  if (words[0] == "renewals" && words.size() == 4 &&
      (words[2] == "swap" || words[2] == "foreign" || words[2] == "raise")) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    int64_t times = 0;
    if (uuid.empty()) return "error no volume " + words[1];
    if (!ParseNumber(words[3], 1, 1000000, &times)) return "error invalid count " + words[3];
    if (words[2] == "raise") {
      // Each answer raises the versions one more than the answer before it.
      auto raised = std::make_shared<std::atomic<int64_t>>(0);
      // The rewrite runs after this function has returned, so the counter lives on the heap and is
      // shared by all copies of the lambda. If the true version stays at 4, the scripted answers
      // carry 5, 6, 7 and so on, since the counter goes up before it is used.
      cluster->metadata_node(uuid).ScriptRewriteMessage<pbrpc::RenewMultipleCredentialsResponse>(
          pbrpc::MRCService::kInterfaceId, pbrpc::MRCService::kRenewMultipleCredentialsProcId,
          [raised](pbrpc::RenewMultipleCredentialsResponse* response, std::string*) {
            RaiseLayouts(++*raised, response);
          },
          static_cast<int>(times));
      return "ok";
    }
    const bool swap = words[2] == "swap";
    cluster->metadata_node(uuid).ScriptRewriteMessage<pbrpc::RenewMultipleCredentialsResponse>(
        pbrpc::MRCService::kInterfaceId, pbrpc::MRCService::kRenewMultipleCredentialsProcId,
        [swap](pbrpc::RenewMultipleCredentialsResponse* response, std::string*) {
          RewriteRenewals(swap, response);
        },
        static_cast<int>(times));
    return "ok";
  }
  // The scripts: <command> <node> <interface> <proc> [<argument>] <times>.
  const std::string& command = words[0];
  const bool with_argument = command == "delay" || command == "error" || command == "pace";
  const bool without_argument = command == "drop" || command == "hold";
  // The count is the last word in both forms, which is why words.back() serves both below. "delay
  // storage:1 10 20 500 3" has six words and puts 500 ms on three answers to procedure 20 of
  // interface 10; "drop storage:1 10 20 3" has five.
  if ((with_argument && words.size() == 6) || (without_argument && words.size() == 5)) {
    ServiceNode* node = FindNode(cluster, words[1]);
    if (node == nullptr) return "error no node " + words[1];
    int64_t interface_id = 0;
    int64_t proc_id = 0;
    int64_t times = 0;
    if (!ParseNumber(words[2], 0, UINT32_MAX, &interface_id) ||
        !ParseNumber(words[3], 0, UINT32_MAX, &proc_id) ||
        !ParseNumber(words.back(), 1, 1000000, &times)) {
      return "error invalid interface, procedure or count";
    }
    const auto interface32 = static_cast<uint32_t>(interface_id);
    const auto proc32 = static_cast<uint32_t>(proc_id);
    if (command == "delay") {
      int64_t delay_ms = 0;
      if (!ParseNumber(words[4], 0, 600000, &delay_ms)) return "error invalid delay " + words[4];
      // Delay, pace and hold go through ScriptDelivery with a Response in which one delivery field
      // is set. Error and drop go through Script, with a Response that is itself the answer.
      Response shape;
      shape.delay_ms = delay_ms;
      node->ScriptDelivery(interface32, proc32, shape, static_cast<int>(times));
    } else if (command == "pace") {
      int64_t bytes_per_s = 0;
      if (!ParseNumber(words[4], 1, 10'000'000'000, &bytes_per_s)) {
        return "error invalid pace " + words[4];
      }
      Response shape;
      shape.pace_bytes_per_s = bytes_per_s;
      node->ScriptDelivery(interface32, proc32, shape, static_cast<int>(times));
    } else if (command == "error") {
      Response error;
      const std::string refused = ParseScriptedError(words[4], &error);
      // Returns before anything is scripted, so a mistyped error name leaves the node as it was.
      if (!refused.empty()) return refused;
      node->Script(interface32, proc32, error, static_cast<int>(times));
    } else if (command == "hold") {
      Response shape;
      // Sets no duration: the "held" command reports how many answers are waiting, and
      // "release-held" lets them go.
      shape.hold = true;
      node->ScriptDelivery(interface32, proc32, shape, static_cast<int>(times));
    } else {
      // Only "drop" can arrive here, because the outer condition admits just the five script
      // commands and the other four were handled above.
      node->Script(interface32, proc32, Response::CloseConnection(CloseMode::kReset),
                   static_cast<int>(times));
    }
    return "ok";
  }
  // A known command with the wrong number of words ends here too, and the answer repeats the whole
  // line.
  return "error unknown command: " + line;
}

// Sets `field` of `attributes` to `value`; false for a field it does not know.
bool SetPosixAttribute(const std::string& field, int64_t value,
                       pbrpc::PosixAttributes* attributes) {
  if (field == "size") {
    attributes->set_size(value);
  } else if (field == "allocated_bytes") {
    attributes->set_allocated_bytes(value);
  } else if (field == "nlinks") {
    // The link count, mode and block size are 32-bit fields, so a larger value keeps its low 32
    // bits. The "max" of the "stat" command arrives as INT64_MAX and becomes -1 here; "min"
    // becomes 0. The size and allocated_bytes fields take all 64 bits.
    attributes->set_nlinks(static_cast<int32_t>(value));
  } else if (field == "mode") {
    attributes->set_mode(static_cast<int32_t>(static_cast<uint32_t>(value)));
  } else if (field == "block_size") {
    attributes->set_block_size(static_cast<int32_t>(value));
  } else {
    return false;
  }
  return true;
}

// The commands that make the doubles answer what a cluster should not, and those that show
// what a double holds or served: "ok ..." or "error ..."; empty when `words` is none of them.
std::string RunWrongAnswerCommand(TestCluster* cluster, const std::vector<std::string>& words) {
  using Storage = osd::StorageService;
  const std::string& command = words[0];
  int64_t times = 0;
  if (command == "locks" && words.size() == 3) {
    // Checked first because std::stoll below throws on text that is no number.
    if (FindNode(cluster, "storage:" + words[1]) == nullptr) {
      return "error no storage device " + words[1];
    }
    std::string answer = "ok";
    for (const osd::Lock& lock : cluster->storage_store().Locks(std::stoll(words[1]), words[2])) {
      // One "<offset>+<length>" per lock: locks at 0 of length 100 and at 200 of length 50 give
      // "ok 0+100 200+50". A file without locks gives just "ok".
      answer += " " + std::to_string(lock.offset()) + "+" + std::to_string(lock.length());
    }
    return answer;
  }

  if (command == "time-offset" && words.size() == 2) {
    int64_t offset = 0;
    // Up to 365 days in milliseconds in either direction.
    if (!ParseNumber(words[1], -86400000LL * 365, 86400000LL * 365, &offset)) {
      return "error invalid offset " + words[1];
    }
    cluster->SetTimeOffsetMs(offset);
    return "ok";
  }
  if (command == "storage-time-offset" && words.size() == 2) {
    int64_t offset = 0;
    if (!ParseNumber(words[1], -86400000LL * 365, 86400000LL * 365, &offset)) {
      return "error invalid offset " + words[1];
    }
    // Sets the offset on the storage doubles one by one, where "time-offset" sets it through the
    // cluster.
    for (const int64_t id : cluster->storage_device_ids()) {
      cluster->storage(id).SetTimeOffsetMs(offset);
    }
    return "ok";
  }
  if (command == "unlock-splits-locks" && words.size() == 2) {
    if (words[1] != "on" && words[1] != "off") return "error invalid switch " + words[1];
    for (const int64_t id : cluster->storage_device_ids()) {
      cluster->storage(id).SetUnlockSplitsLocks(words[1] == "on");
    }
    return "ok";
  }
  if (command == "renew-without-locks" && words.size() == 2) {
    if (!ParseNumber(words[1], 1, 1000000, &times)) return "error invalid count " + words[1];
    for (const int64_t id : cluster->storage_device_ids()) {
      // Every device gets a script with its own count, so with 3 devices and a count of 2, up to
      // six answers may be rewritten.
      cluster->storage_node(id).ScriptRewrite(
          Storage::kInterfaceId, Storage::kSetLockProcId,
          [](const RecordedRequest& request, Response* answer) {
            osd::StorageServiceRequest sent;
            osd::StorageServiceResponse reply;
            // Failed answers, messages that do not parse and lock requests that are no renewals
            // keep their answer unchanged.
            if (answer->error.has_value() || !sent.ParseFromString(request.message) ||
                !sent.set_lock_request().is_lock_renew() ||
                !reply.ParseFromString(answer->final_part.message)) {
              return;
            }
            // Only the list of locks is dropped; the other fields of the reply are serialized back
            // as they were.
            reply.mutable_set_lock_response()->clear_locks();
            answer->final_part.message = reply.SerializeAsString();
          },
          static_cast<int>(times));
    }
    return "ok";
  }
  if (command == "write-size-beyond" && words.size() == 2) {
    if (!ParseNumber(words[1], 1, 1000000, &times)) return "error invalid count " + words[1];
    for (const int64_t id : cluster->storage_device_ids()) {
      cluster->storage(id).Script({Storage::kWriteProcId, "", StorageFault::kSizeBeyondSegment,
                                   Response(), static_cast<int>(times)});
    }
    return "ok";
  }
  if (command == "endless-listing" && words.size() == 3) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    if (uuid.empty()) return "error no volume " + words[1];
    if (!ParseNumber(words[2], 1, 1000000, &times)) return "error invalid count " + words[2];
    // Each entry is the directory's own "." as the listing from the start carries it, under a
    // name and a file id of its own.
    auto model = std::make_shared<pbrpc::DirectoryEntry>();
    // The model is shared between calls because a listing continued from a cursor need not contain
    // "."; such a call uses the entry remembered from an earlier one.
    cluster->metadata_node(uuid).ScriptRewrite(
        pbrpc::PosixFileService::kInterfaceId, pbrpc::PosixFileService::kReaddirProcId,
        [model](const RecordedRequest& request, Response* answer) {
          pbrpc::ReaddirRequest asked;
          pbrpc::ReaddirResponse listed;
          if (answer->error.has_value() || !asked.ParseFromString(request.message) ||
              !listed.ParseFromString(answer->final_part.message)) {
            return;
          }
          for (const pbrpc::DirectoryEntry& entry : listed.entries()) {
            if (entry.name() == "." && entry.has_stbuf()) *model = entry;
          }
          const std::string& cursor = asked.iteration_cursor();
          int64_t chunk = 0;
          // An empty cursor means the start, chunk 0. Otherwise the first character, the "k"
          // written below, is skipped and the rest is the chunk number. The upper bound keeps
          // chunk * 1000 within 64 bits, and a cursor of another form leaves the answer as it was.
          if (!cursor.empty() && !ParseNumber(cursor.substr(1), 0, INT64_MAX / 4096, &chunk)) {
            return;
          }
          listed.clear_entries();
          // A thousand entries per chunk: cursor "k1" lists n1000 to n1999 and hands out "k2" as
          // the next cursor.
          for (int64_t i = chunk * 1000; i < (chunk + 1) * 1000; ++i) {
            pbrpc::DirectoryEntry* entry = listed.add_entries();
            *entry = *model;
            entry->set_name("n" + std::to_string(i));
            // The shift binds tighter than the bitwise or, so bit 40 is set on top of the index:
            // n5 gets 1099511627776 + 5. This keeps the made-up ids far above small file ids and
            // distinct from each other.
            entry->mutable_stbuf()->set_file_id(int64_t{1} << 40 | i);
          }
          // A next cursor is set on every rewritten answer, so the listing does not end while the
          // script is in force.
          listed.set_iteration_cursor("k" + std::to_string(chunk + 1));
          answer->final_part.message = listed.SerializeAsString();
        },
        static_cast<int>(times));
    return "ok";
  }
  if (command == "failing-setattr" && words.size() == 5) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    if (uuid.empty()) return "error no volume " + words[1];
    int64_t file_id = 0;
    if (!ParseNumber(words[2], 1, INT64_MAX / 2, &file_id)) return "error invalid file " + words[2];
    Response error;
    const std::string refused = ParseScriptedError(words[3], &error);
    if (!refused.empty()) return refused;
    if (!ParseNumber(words[4], 1, 1000000, &times)) return "error invalid count " + words[4];
    cluster->metadata_node(uuid).ScriptRewrite(
        pbrpc::PosixFileService::kInterfaceId, pbrpc::PosixFileService::kSetAttrProcId,
        [file_id, error](const RecordedRequest& request, Response* answer) {
          pbrpc::SetAttrRequest asked;
          // SetAttr calls for other files, and requests that do not parse, keep the answer they
          // had.
          if (asked.ParseFromString(request.message) && asked.file_or_directory_id() == file_id) {
            *answer = error;
          }
        },
        static_cast<int>(times));
    return "ok";
  }
  if (command == "stat" && words.size() == 6) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    if (uuid.empty()) return "error no volume " + words[1];
    int64_t file_id = 0;
    if (!ParseNumber(words[2], 1, INT64_MAX / 2, &file_id)) return "error invalid file " + words[2];
    // A number, or "min" and "max" for the ends of the 64-bit range.
    int64_t value = 0;
    // The two ends need words of their own: INT64_MAX has 19 digits, and ParseNumber refuses more
    // than 18 characters.
    if (words[4] == "min" || words[4] == "max") {
      value = words[4] == "min" ? INT64_MIN : INT64_MAX;
    } else if (!ParseNumber(words[4], INT64_MIN, INT64_MAX, &value)) {
      return "error invalid value " + words[4];
    }
    // A throwaway message that tests the field name now, since the result of SetPosixAttribute is
    // ignored once the rewrite runs.
    pbrpc::PosixAttributes probe;
    if (!SetPosixAttribute(words[3], value, &probe)) return "error unknown field " + words[3];
    if (!ParseNumber(words[5], 1, 1000000, &times)) return "error invalid count " + words[5];
    const std::string field = words[3];
    // Captures by value, because the rewrite runs when the node answers, long after `words` is
    // gone. Stats of other files pass unchanged.
    const auto rewrite = [file_id, field, value](pbrpc::Stat* stat) {
      if (stat->file_id() == file_id) SetPosixAttribute(field, value, stat->mutable_posix_attrs());
    };
    ServiceNode& node = cluster->metadata_node(uuid);
    node.ScriptRewriteMessage<pbrpc::GetAttrResponse>(
        pbrpc::PosixFileService::kInterfaceId, pbrpc::PosixFileService::kGetAttrProcId,
        [rewrite](pbrpc::GetAttrResponse* answer, std::string*) {
          rewrite(answer->mutable_stat());
        },
        static_cast<int>(times));
    // GetAttr and LookupEntry both carry a Stat, so both are rewritten, each by a script with its
    // own count. With only one of them, a client could still see the true value through the other.
    node.ScriptRewriteMessage<pbrpc::LookupResponse>(
        pbrpc::PosixFileService::kInterfaceId, pbrpc::PosixFileService::kLookupEntryProcId,
        [rewrite](pbrpc::LookupResponse* answer, std::string*) { rewrite(answer->mutable_stat()); },
        static_cast<int>(times));
    return "ok";
  }
  // Tells the caller to try the next group of commands. The branches above return a non-empty
  // string once they match, which keeps the two cases apart.
  return "";
}

// The commands of the registry's virtual-IP leases and of the devices' lock lifetime: "ok ..."
// or "error ..."; empty when `words` is none of them.
std::string RunLeaseCommand(TestCluster* cluster, const std::vector<std::string>& words) {
  const std::string& command = words[0];
  if (command == "virtual-ip-holder" && words.size() == 2) {
    const std::string holder = cluster->registry().VirtualIpHolder(words[1]);
    // The "-" stands for no holder, so the answer has two words in either case.
    return "ok " + (holder.empty() ? std::string("-") : holder);
  }
  if (command == "lock-lifetime" && words.size() == 2) {
    int64_t lifetime_ms = 0;
    // From one second to one hour, applied to all the devices.
    if (!ParseNumber(words[1], 1000, 3600000, &lifetime_ms)) {
      return "error invalid lifetime " + words[1];
    }
    for (const int64_t id : cluster->storage_device_ids()) {
      cluster->storage(id).SetLockLifetimeMs(lifetime_ms);
    }
    return "ok";
  }
  return "";
}

}  // namespace

// Runs one command and returns its answer without the final newline. Most answers are one line
// starting with "ok" or "error"; "namespace" and "file-data" give several lines closed by "end". A
// command matches by its name and its exact number of words.
std::string RunClusterCommand(TestCluster* cluster, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  // Splits at white space, so runs of blanks and a trailing carriage return vanish, and an
  // argument cannot contain a blank.
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error empty command";
  const std::string& command = words[0];
  if (command == "restart-metadata" && words.size() == 2) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    if (uuid.empty()) return "error no volume " + words[1];
    cluster->RestartMetadata(uuid);
    return "ok";
  }
  if ((command == "stop-metadata" || command == "start-metadata") && words.size() == 2) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    if (uuid.empty()) return "error no volume " + words[1];
    if (command == "stop-metadata") {
      cluster->StopMetadata(uuid);
    } else {
      cluster->StartMetadata(uuid);
    }
    return "ok";
  }
  // Comes before the form with a device id, which would refuse "all" because it is no number.
  if (command == "restart-storage" && words.size() == 2 && words[1] == "all") {
    for (const int64_t id : cluster->storage_device_ids()) cluster->RestartStorage(id);
    return "ok";
  }
  if (command == "restart-storage" && words.size() == 2) {
    ServiceNode* node = FindNode(cluster, "storage:" + words[1]);
    if (node == nullptr) return "error no storage device " + words[1];
    cluster->RestartStorage(std::stoll(words[1]));
    return "ok";
  }
  if ((command == "stop-storage" || command == "start-storage") && words.size() == 2) {
    if (FindNode(cluster, "storage:" + words[1]) == nullptr) {
      return "error no storage device " + words[1];
    }
    if (command == "stop-storage") {
      cluster->StopStorage(std::stoll(words[1]));
    } else {
      cluster->StartStorage(std::stoll(words[1]));
    }
    return "ok";
  }
  if (command == "corrupt-crc" && words.size() == 2) {
    int64_t times = 0;
    if (!ParseNumber(words[1], 1, 1000, &times)) return "error invalid count " + words[1];
    for (const int64_t id : cluster->storage_device_ids()) {
      // The count holds per device: "corrupt-crc 2" on three devices can damage up to six reads.
      StorageScript script;
      script.proc_id = osd::StorageService::kReadProcId;
      script.fault = StorageFault::kCorruptCrcInTransit;
      script.times = static_cast<int>(times);
      // Two damage scripts on one device flip the same bits and undo each other.
      cluster->storage(id).ClearScripts();
      cluster->storage(id).Script(script);
    }
    return "ok";
  }
  if (command == "files" && words.size() == 2) {
    if (FindNode(cluster, "storage:" + words[1]) == nullptr) {
      return "error no storage device " + words[1];
    }
    std::string answer = "ok";
    for (const std::string& id : cluster->storage_store().FileIds(std::stoll(words[1]))) {
      answer += " " + id;
    }
    return answer;
  }
  if (command == "object" && words.size() == 4) {
    int64_t object = 0;
    if (FindNode(cluster, "storage:" + words[1]) == nullptr) {
      return "error no storage device " + words[1];
    }
    if (!ParseNumber(words[3], 0, 9999, &object)) return "error invalid object " + words[3];
    const std::string data =
        cluster->storage_store().ObjectData(std::stoll(words[1]), words[2], object);
    // An object without data is reported as "0 -", so the answer has three words either way and no
    // hash is printed for nothing.
    return data.empty() ? "ok 0 -" : "ok " + std::to_string(data.size()) + " " + Fnv1aHex(data);
  }
  if (command == "object-data" && words.size() == 4) {
    int64_t object = 0;
    if (FindNode(cluster, "storage:" + words[1]) == nullptr) {
      return "error no storage device " + words[1];
    }
    if (!ParseNumber(words[3], 0, 9999, &object)) return "error invalid object " + words[3];
    const std::string data =
        cluster->storage_store().ObjectData(std::stoll(words[1]), words[2], object);
    return "ok " + BytesToHex(data.data(), static_cast<int64_t>(data.size()));
  }
  if (command == "ec-state" && words.size() == 3) {
    if (FindNode(cluster, "storage:" + words[1]) == nullptr) {
      return "error no storage device " + words[1];
    }
    osd::EcState state;
    if (!cluster->storage_store().EcStateOf(std::stoll(words[1]), words[2], &state)) {
      return "error no file " + words[2];
    }
    // Starts at 0, so a file without object commit ids reports 0 as its highest one.
    int64_t max_object_commit_id = 0;
    for (const int64_t id : state.object_commit_ids()) {
      max_object_commit_id = std::max(max_object_commit_id, id);
    }
    const std::optional<int64_t> size =
        cluster->storage_store().FileSize(std::stoll(words[1]), words[2]);
    // Names and values alternate, and flags are printed as 0 or 1. A file whose size is not known
    // shows "size -1".
    return "ok commit " + std::to_string(state.commit_id()) + " dirty " +
           std::to_string(state.dirty() ? 1 : 0) + " ungraceful " +
           std::to_string(state.ungracefully_closed() ? 1 : 0) + " max_object_commit " +
           std::to_string(max_object_commit_id) + " size " + std::to_string(size.value_or(-1));
  }
  if (command == "storage-calls" && words.size() == 1) return StorageCallsAnswer(cluster);
  if (command == "storage-calls" && words.size() == 2) {
    // The node itself is not used further; the lookup only makes sure the id is a listed device
    // before std::stoll reads it.
    const ServiceNode* node = FindNode(cluster, "storage:" + words[1]);
    if (node == nullptr) return "error unknown storage device " + words[1];
    return StorageCallsAnswer(cluster, std::stoll(words[1]));
  }
  // An empty answer means the helper does not know the command, so the search goes on to the next
  // one. A command added to these helpers must never return an empty string, or it would end up as
  // an unknown command.
  if (std::string answer = RunWrongAnswerCommand(cluster, words); !answer.empty()) return answer;
  if (std::string answer = RunLeaseCommand(cluster, words); !answer.empty()) return answer;
  if (command == "lose-next-write" && words.size() == 1) {
    return ArmLostWrite() ? "ok"
                          : "error lose-next-write needs NORVANE_STORAGE_LOSE_WRITE=1 in the "
                            "environment";
  }
  if (command == "held" && words.size() == 1) {
    return "ok " + std::to_string(cluster->HeldAnswerCount());
  }
  if (command == "release-held" && words.size() == 1) {
    cluster->ReleaseHeldAnswers();
    return "ok";
  }
  if (command == "clear-scripts" && words.size() == 1) {
    // Volumes have metadata nodes and devices have storage nodes, so both lists are walked to
    // reach them all.
    for (const VolumeRecord& volume : cluster->volumes()) {
      cluster->metadata_node(volume.uuid).ClearScripts();
    }
    for (const int64_t id : cluster->storage_device_ids()) {
      cluster->storage_node(id).ClearScripts();
    }
    return "ok";
  }
  // This list has to match what ScriptsCommand handles: a script command added there but not here
  // would never reach it.
  if (command == "scripts-left" || command == "calls" || command == "renewals" || command == "delay" ||
      command == "pace" || command == "error" || command == "drop" || command == "hold") {
    return ScriptsCommand(cluster, words, line);
  }
  if (command == "namespace" && words.size() == 2) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    if (uuid.empty()) return "error no volume " + words[1];
    std::string answer;
    // One line per entry with id, octal mode, size and path, such as "entry 7 100644 5 a.txt". The
    // path comes last, so a reader can take the rest of the line even when it holds blanks. The
    // closing "end" marks where the answer stops.
    for (const MetadataDouble::NamespaceEntry& entry : cluster->metadata(uuid).Namespace()) {
      answer += "entry " + std::to_string(entry.file_id) + " " + Octal(entry.mode) + " " +
                std::to_string(entry.size) + " " + entry.path + "\n";
    }
    return answer + "end";
  }
  if (command == "file-data" && words.size() == 3) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    int64_t file_id = 0;
    if (uuid.empty() || !ParseNumber(words[2], 1, INT64_MAX / 2, &file_id)) {
      return "error no file " + words[1] + " " + words[2];
    }
    const std::vector<int64_t> devices = cluster->metadata(uuid).FileDevices(file_id);
    // A file without devices and a file the first device has no size for give the same answer,
    // which sets them apart from an empty file with "size 0".
    if (devices.empty()) return "size -1\nend";
    // The stripe file of the first segment's first stripe, as the client names it.
    const std::string storage_file_id = uuid + ":" + std::to_string(file_id) + "#0,0";
    const std::optional<int64_t> size =
        cluster->storage_store().FileSize(devices[0], storage_file_id);
    if (!size.has_value()) return "size -1\nend";
    const int64_t object_size = cluster->metadata(uuid).object_size();
    std::string data;
    // Walks the objects up to the file's size, rounding up: 10 bytes with objects of 4 bytes read
    // objects 0, 1 and 2. It counts on an object size above zero. Only the first device is read,
    // so the answer shows that device's copy.
    for (int64_t object = 0; object * object_size < *size; ++object) {
      std::string bytes = cluster->storage_store().ObjectData(devices[0], storage_file_id, object);
      // Brings the object to the length it has within the file: a short or absent one is filled
      // with zeros, so a hole reads as zeros and later objects keep their offsets. In the example
      // above the last object gets min(4, 10 - 8) = 2 bytes.
      bytes.resize(static_cast<size_t>(std::min(object_size, *size - object * object_size)), '\0');
      data += bytes;
    }
    std::string answer = "size " + std::to_string(*size) + "\n";
    // Cuts the content into lines of at most 32768 bytes before the hex encoding: 70000 bytes give
    // lines for 32768, 32768 and 4464 bytes. An empty file has no data line.
    for (size_t start = 0; start < data.size(); start += 32768) {
      const size_t length = std::min<size_t>(32768, data.size() - start);
      answer += "data " + BytesToHex(data.data() + start, static_cast<int64_t>(length)) + "\n";
    }
    return answer + "end";
  }
  if (command == "ec-record" && words.size() == 3) {
    const std::string uuid = VolumeUuid(cluster, words[1]);
    int64_t file_id = 0;
    if (uuid.empty() || !ParseNumber(words[2], 1, INT64_MAX / 2, &file_id)) {
      return "error no file " + words[1] + " " + words[2];
    }
    const MetadataDouble::EcFileRecord record = cluster->metadata(uuid).EcRecord(file_id);
    // Joins the offsets with commas, as in "0,131072", and writes "-" for an empty list so that
    // the answer keeps its number of words.
    const auto offsets = [](const std::vector<int64_t>& list) {
      std::string text;
      for (const int64_t offset : list) text += (text.empty() ? "" : ",") + std::to_string(offset);
      return text.empty() ? std::string("-") : text;
    };
    return "ok restored " + std::to_string(record.restored_ec_file ? 1 : 0) + " catchup " +
           offsets(record.segment_offsets_to_catchup) + " caught_up " +
           offsets(record.catched_up_segment_offsets) + " layout " +
           std::to_string(record.file_layout_version);
  }
  return "error unknown command: " + line;
}

// The thread starts inside the initializer list and uses the other members at once. Members are
// initialized in the order of their declaration, so `cluster_` and `stopping_` must be declared
// before `thread_`. The cluster is not owned and has to live until Stop() has returned.
ClusterControl::ClusterControl(TestCluster* cluster)
    : cluster_(cluster), thread_([this] { Loop(); }) {}

// The join in Stop() is required here, because destroying a std::thread that is still joinable
// ends the process.
ClusterControl::~ClusterControl() { Stop(); }

// Sets the flag and waits for the thread, which notices it within about 200 ms when idle, or after
// the input already read has been handled. A second call finds nothing to join and returns. It
// must not be called on the control thread, since a thread cannot join itself.
void ClusterControl::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// Reads standard input until Stop() is called or the input ends. Commands run here one after
// another, so a slow one delays those behind it.
void ClusterControl::Loop() {
  std::string pending;
  while (!stopping_) {
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    // The timeout lets the loop look at `stopping_` even when no input comes; a blocking read
    // would keep Stop() waiting. A failed poll, such as one interrupted by a signal, is simply
    // tried again.
    if (poll(&input, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    // Zero is the end of the input and a negative value a failed read; both end the control.
    if (n <= 0) {
      // The controller went away: the cluster stops as on SIGTERM.
      kill(getpid(), SIGTERM);
      // The thread finishes but stays joinable, so Stop() still has to join it.
      return;
    }
    // A read can end in the middle of a line, so the tail waits here for the next one: "he"
    // followed by "ld\n" makes the command "held".
    pending.append(buffer, static_cast<size_t>(n));
    // One read can bring several commands; they are answered in the order in which they came.
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const std::string answer = RunClusterCommand(cluster_, line);
      // std::endl also flushes, which matters when the output is a pipe: otherwise the answer
      // could sit in the buffer while the controller waits for it.
      std::cout << answer << std::endl;
    }
    // A line without an end that keeps growing is no command.
    if (pending.size() > 65536) {
      pending.clear();
      std::cout << "error command line too long" << std::endl;
    }
  }
}

}  // namespace norvane::testing
