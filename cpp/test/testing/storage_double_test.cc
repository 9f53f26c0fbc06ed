// Conformance of the storage double and of the metadata double's file-data calls, so that the file
// layer can be tested against them: every case runs against both hostings (the loopback RPC
// server with the client's real channel and sockets, and the in-process channel factory), driven
// through the generated client classes, with the client's own block-list code on the client side.

#include "testing/doubles/storage_double.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/io/block_data.h"
#include "client/io/lock_owner_id.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "test/testing/posix_client.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {
namespace storage_double_test {
namespace {

using Service = osd::StorageService;
constexpr int64_t kRoot = MetadataDouble::kRootId;
// The tests size their blocks by this constant, not by the format in the open answer, so it has to
// equal the block_size_bytes that the metadata double hands out; the first test below checks that
// it does. With another value, BuildWrite would cut blocks at the wrong places and TakeBlocks
// would put them together wrongly.
constexpr int32_t kBlock = 4096;
// The create flag without an exclusive one lets Open below serve for a new name and for one that
// exists already.
constexpr uint32_t kCreateRw = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

RPCOptions ClientOptions() {
  RPCOptions options;
  options.retry_delay_s = 1;
  options.request_timeout_s = 10;
  return options;
}

// Byte i is (7 * i + 13 * seed) mod 251, so seed 1 starts 13, 20, 27. As 251 is prime and 4096
// leaves 80 when divided by it, neighbouring blocks differ at each position (by 80 * 7 mod 251 =
// 58), and so do patterns whose seeds are less than 251 apart. A block stored in the wrong place
// or left over from an earlier write therefore cannot pass for the expected one.
std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13) % 251);
  return bytes;
}

// One call's outcome: 0 or the errno (negative error type for other errors), the answer and its
// data section.
struct Answer {
  // The sign tells the two kinds of error apart: a test compares with EAGAIN or EIO for an errno,
  // and with a negated type such as -pbrpc::LOCK_EXPECTED for the service's own error types.
  int error = 0;
  osd::StorageServiceResponse response;
  // A copy, since the call's RpcControl is local to Send and is gone by the time a test looks at
  // the answer.
  std::string data;
};

// A write of `bytes` to one object from block 0, built by the client's own block-list code.
void BuildWrite(const std::string& bytes, int64_t object_number,
                osd::StorageServiceRequest* request, std::string* data) {
  // The write request is filled in place and not cleared first, so options that a caller has put
  // there stay: the EC tests set the object commit id in write_ec_options and then pass the
  // request to Write.
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_number);
  WriteBlockLayout layout;
  layout.block_size = kBlock;
  layout.data_end = static_cast<int64_t>(bytes.size());
  // Taken from the request's own format, not from the volume's: a test that switches the format in
  // its request gets block entries written in that format.
  layout.block_length_format =
      request->on_disk_format().persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  layout.crc_method = request->on_disk_format().crc_method();
  WriteBlockSource source;
  std::string padded = bytes;
  // Rounded up to whole blocks, since the source below hands out pointers to full blocks: 10000
  // bytes become (10000 + 4095) / 4096 = 3 blocks, 12288 bytes. The real length still reaches the
  // block list through data_end, which is why the file's size comes out as 10000 and not as 12288.
  padded.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, '\0');
  // The pointers lead into `padded`, which has to stay unchanged and alive until the list is built
  // and the ranges below are copied. The block number is widened to 64 bits before the
  // multiplication.
  source.bytes = [&](int32_t block) { return padded.data() + int64_t{block} * kBlock; };
  const WriteBlockList list = BuildWriteBlockList(layout, source, write);
  data->clear();
  // The data section is put together from the ranges that the list names, in the list's order, and
  // not from the padded string as a whole: the block entries and the bytes sent must describe the
  // same thing.
  for (const ObjectByteRange& range : list.data) {
    data->append(padded, static_cast<size_t>(range.offset), static_cast<size_t>(range.length));
  }
}

// An answer of a later epoch is valid whatever its size, because a newer truncate has overtaken
// the requested one; at the same epoch the size must be at least the requested one. After a
// truncate to 5000 at epoch 2, a late request for 100 at epoch 1 is answered with 5000 at epoch 2,
// which is valid as 2 > 1. An earlier epoch, or an answer without a size record, is not valid.
bool IsValidTruncateAnswer(const osd::StorageServiceResponse& response, int64_t size,
                           int64_t epoch) {
  if (!response.has_file_size_update()) return false;
  const pbrpc::OSDWriteResponse& record = response.file_size_update();
  return record.truncate_epoch() > epoch ||
         (record.truncate_epoch() == epoch && record.size_in_bytes() >= size);
}

// The fixture starts a cluster of doubles for each test and reaches it through the client's
// channels: fs_ makes the POSIX calls, mrc_ the file-data calls of the metadata service, and
// Device the calls to one storage device. A typical test opens a file, builds requests from the
// open answer with Request, sends them with Send or its wrappers, and then compares the answers
// with what cluster_.storage_store() holds, which it reads without a call.
class StorageDoubleTest : public ::testing::TestWithParam<Hosting> {
 protected:
  // Derived fixtures use the other constructor with options of their own. Those must take the
  // hosting from GetParam() as Options() does, or the two instantiations of a suite would run the
  // same hosting twice.
  StorageDoubleTest() : StorageDoubleTest(Options()) {}
  // uuid_ is read from cluster_ in the initializer list, which works because cluster_ is declared
  // before it: members are initialized in the order of their declaration, not in the order written
  // here.
  explicit StorageDoubleTest(TestClusterOptions options)
      : cluster_(std::move(options)), uuid_(cluster_.volumes().front().uuid) {
    // The cluster runs before the clients are built on it, and the stubs come last, as their
    // channels are made by the factory of client_.
    cluster_.Start();
    client_ = std::make_unique<ClusterClient>(&cluster_, ClientOptions());
    fs_ = std::make_unique<PosixClient>(client_->factory(), uuid_);
    fs_->As("root", {"root"});
    // release() hands the channel over to the stub; the fixture keeps no pointer to it.
    mrc_ = std::make_unique<pbrpc::MRCService>(
        client_->factory()->CreateChannel({"volume:" + uuid_}).release());
  }

  static TestClusterOptions Options() {
    TestClusterOptions options;
    options.hosting = GetParam();
    // With three replicas the replica set of a file is made of the devices 1, 2 and 3, as the
    // first test checks. The tests name devices by these numbers: they mostly write through device
    // 1 and look at 2 and 3 for the copies.
    options.metadata.replication_factor = 3;
    return options;
  }

  // Creates (or opens) a file and returns its open answer.
  pbrpc::openResponse Open(const std::string& name, uint32_t flags = kCreateRw) {
    pbrpc::openResponse response;
    // An EXPECT and not an ASSERT, since ASSERT can only be used in functions that return void. A
    // failed open is reported here, but the test goes on with the response as it is.
    EXPECT_EQ(fs_->Open(kRoot, name, flags, 0644, &response), 0);
    EXPECT_TRUE(response.has_file_storage_descriptor());
    return response;
  }

  // The common fields of a request to stripe 0 of segment 0 on `device`, as the stripe fills them.
  static osd::StorageServiceRequest Request(const pbrpc::openResponse& open, int64_t device) {
    // Capability, replica set and format come from the open answer whichever device is addressed.
    // Two requests that differ in the device alone therefore reach two copies of the same stripe
    // file.
    const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
    osd::StorageServiceRequest request;
    request.set_device_id(device);
    *request.mutable_access_capability() = descriptor.access_capability();
    *request.mutable_replica_set() = descriptor.file_layout().segment(0).stripe(0);
    *request.mutable_on_disk_format() = descriptor.on_disk_format();
    // A stripe file's id is the global file id followed by "#segment,stripe". With the global id
    // in the form "volume uuid:file id", this is "uuid:id#0,0"; other tests put "#0,1" or "#0,5"
    // there to reach another stripe's file under the same capability.
    request.set_storage_file_id(descriptor.access_capability().global_file_id() + "#0,0");
    request.set_initial_rpc_after_creation(false);
    return request;
  }

  // One stub per device, made at its first use and kept in storage_; operator[] leaves a null
  // pointer for a new device, which the check below replaces. The map has no lock, so a test that
  // calls devices from several threads must have made their stubs before it starts the threads.
  Service& Device(int64_t device) {
    auto& client = storage_[device];
    if (client == nullptr) {
      client = std::make_unique<Service>(
          client_->factory()
              ->CreateChannel({"storage_device:" + std::to_string(device)})
              .release());
    }
    return *client;
  }

  // Starts the call that belongs to `proc`, waits for it and turns a thrown error into
  // Answer::error, so that tests compare numbers and need no try blocks. The default retry mode
  // lets an error such as EAGAIN come back as the result of the attempt; calls that may meet a
  // restarting device pass kRpcRetryForever instead.
  Answer Send(uint32_t proc, const osd::StorageServiceRequest& request,
              const std::string& data = "", int32_t retry_mode = kRpcRetryOnlyRedirect) {
    Answer answer;
    RpcControl control;
    control.SetRetryMode(retry_mode);
    Service& service = Device(request.device_id());
    // Declared outside the switch so that the views are still alive when control.Wait() runs
    // below: the write call is given a pointer to them, not the bytes.
    std::vector<BufferView> views;
    if (!data.empty()) {
      // The bytes are copied into a buffer of their own. With no data the vector stays empty,
      // which is how a write that only deallocates blocks is sent: it has block entries but no
      // data section.
      BufferView view = BufferView::AllocateUnpooled(static_cast<int64_t>(data.size()));
      view.CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
      views.push_back(view);
    }
    // The two read calls are told how many data bytes to expect. A message that is not set reads
    // as its defaults, so the sum is the byte count of whichever of the two is set: 8192 for a
    // quick read of two blocks, 0 for one that asks for the version alone.
    const auto expected =
        static_cast<uint32_t>(request.read_request().bytes_to_read() +
                              request.inconsistent_read_request().bytes_to_read());
    switch (proc) {
      case Service::kReadProcId:
        service.read(&control, &request, &answer.response, expected);
        break;
      case Service::kInconsistentReadProcId:
        service.inconsistentRead(&control, &request, &answer.response, expected);
        break;
      case Service::kWriteProcId:
        service.write(&control, &request, &answer.response, &views);
        break;
      case Service::kTruncateProcId:
        service.truncate(&control, &request, &answer.response);
        break;
      case Service::kDeleteFileProcId:
        service.deleteFile(&control, &request, &answer.response);
        break;
      case Service::kGetFileSizeProcId:
        service.getFileSize(&control, &request, &answer.response);
        break;
      case Service::kSetLockProcId:
        service.setLock(&control, &request, &answer.response);
        break;
      case Service::kCheckLockProcId:
        service.checkLock(&control, &request, &answer.response);
        break;
      case Service::kUnlockProcId:
        service.unlock(&control, &request, &answer.response);
        break;
      case Service::kGetObjectVersionsProcId:
        service.getObjectVersions(&control, &request, &answer.response);
        break;
      case Service::kGetEcStateProcId:
        service.getEcState(&control, &request, &answer.response);
        break;
      case Service::kCommitEcStateProcId:
        service.commitEcState(&control, &request, &answer.response);
        break;
      case Service::kResetFileForEcRebuildProcId:
        service.resetFileForEcRebuild(&control, &request, &answer.response);
        break;
      case Service::kUpdateEcObjectCommitIdProcId:
        service.updateEcObjectCommitId(&control, &request, &answer.response);
        break;
      default:
        // Returns before the Wait() below, since no call was started on this control. A new
        // procedure needs a case of its own above.
        ADD_FAILURE() << "no call for procedure " << proc;
        return answer;
    }
    try {
      control.Wait();
      // Read out while the control is alive; see Answer::data.
      const BufferView bytes = control.data();
      if (bytes.size() > 0) answer.data.assign(bytes.data(), static_cast<size_t>(bytes.size()));
    } catch (const NorvaneException&) {
      // ErrnoOf gets the exception that is being handled, so this has to stay inside the catch
      // block.
      answer.error = ErrnoOf(std::current_exception());
    }
    return answer;
  }

  // The request is taken by value: BuildWrite adds block entries to the copy, and the caller can
  // use its request again for the next write without entries piling up in it.
  Answer Write(osd::StorageServiceRequest request, const std::string& bytes,
               int64_t object_number = 0, int32_t retry_mode = kRpcRetryOnlyRedirect) {
    std::string data;
    BuildWrite(bytes, object_number, &request, &data);
    return Send(Service::kWriteProcId, request, data, retry_mode);
  }

  // Reads from the start of the object, on a copy of the request. verify_crc travels to the device
  // and does not check anything here; the check on the client's side is TakeBlocks. The test of
  // scripted checksum damage depends on the difference.
  Answer Read(osd::StorageServiceRequest request, int64_t object_number, int32_t bytes,
              bool verify_crc = false) {
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(object_number);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(bytes);
    read->set_verify_crc(verify_crc);
    return Send(Service::kReadProcId, request);
  }

  // The bytes of a read answer as the client's reader takes them, checksums verified. Throws
  // NorvaneException on an answer that breaks the data section's rules.
  static std::string TakeBlocks(const Answer& answer, int64_t bytes_to_read,
                                const pbrpc::OnDiskFormat& format, std::string* mismatch) {
    // The layout must match how the data was written: with the block-length format, a block's
    // length comes from its metadata entry, so a wrong flag makes the walk take the data apart
    // wrongly. The checksum method is set too, so each walk verifies the blocks.
    ReadBlockLayout layout;
    layout.block_size = kBlock;
    layout.block_length_format =
        format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    layout.bytes_to_read = bytes_to_read;
    layout.verify_crc_method = format.crc_method();
    std::string taken;
    const ReadBlocksResult result =
        WalkReadBlocks(answer.response.read_response().block_metadata(), answer.data.data(),
                       answer.data.size(), layout, [&](const ReadBlock& block) {
                         // Brings the result to the block's start before appending. A shorter
                         // block or a gap before it is filled with zeros, so that each byte stands
                         // at its own offset in the object: blocks of 4096, 4096 and 1808 bytes
                         // give 10000 bytes, the third one from 8192 on.
                         taken.resize(static_cast<size_t>(block.block_number) * kBlock);
                         // A block reported as zeros is written out here, without touching its
                         // data pointer.
                         taken.append(block.zeros ? std::string(block.size, '\0')
                                                  : std::string(block.data, block.size));
                         return static_cast<int64_t>(block.size);
                       });
    *mismatch = result.checksum_mismatch;
    return taken;
  }

  // A getFileSize with an EC lease for `owner` on the request's stripe file.
  Answer TakeLease(osd::StorageServiceRequest request, const std::string& owner,
                   bool wait = false) {
    // The call is made for its side effect: it marks the empty size request as present in the
    // message.
    request.mutable_get_file_size_request();
    osd::Lock* lease = request.mutable_set_lock_request()->add_lock();
    // The lease covers the whole stripe file, from offset 0 with length -1, and is exclusive, so
    // two owners cannot hold it together. The size and the lease travel in one call: if another
    // owner holds the lease, the whole call fails with EAGAIN and gives no size.
    lease->set_owner_id(owner);
    lease->set_offset(0);
    lease->set_length(-1);
    lease->set_exclusive(true);
    lease->set_lock_namespace(osd::Lock::EC_LEASE);
    // With `wait` the device keeps the call until the lease is free, so a test has to send it from
    // a thread of its own.
    request.mutable_set_lock_request()->set_wait_for_lock(wait);
    return Send(Service::kGetFileSizeProcId, request);
  }

  // Signs a changed capability again with the key the doubles use. Without it each change would be
  // refused for its signature, and a test could not tell whether the device also checks the
  // expiry, the allowed devices or the access mode.
  pbrpc::FileAccessCapability Resigned(pbrpc::FileAccessCapability capability) {
    SignCapability(kDefaultCapabilityKey, &capability);
    return capability;
  }

  // The counterpart of Send for the metadata service: it calls the given stub method, waits, and
  // returns 0 or the error in the form of Answer::error. The response is the caller's and can be
  // read once this returned 0.
  template <typename Request, typename Response>
  int Mrc(void (pbrpc::MRCService::*method)(RpcControl*, const Request*, Response*),
          const Request& request, Response* response) {
    RpcControl control;
    control.SetRetryMode(kRpcRetryOnlyRedirect);
    (mrc_.get()->*method)(&control, &request, response);
    try {
      control.Wait();
      return 0;
    } catch (const NorvaneException&) {
      return ErrnoOf(std::current_exception());
    }
  }

  // Declared first, so that the buffer pool exists before the cluster and the clients are built
  // and is destroyed after them. The same order holds below: the client goes before the cluster it
  // talks to, and the stubs go before the client whose factory made their channels.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  TestCluster cluster_;
  const std::string uuid_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<PosixClient> fs_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
  std::map<int64_t, std::unique_ptr<Service>> storage_;
};

TEST_P(StorageDoubleTest, OpenAnswersASignedDescriptorOverThreeDevices) {
  const pbrpc::openResponse open = Open("file");
  const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
  EXPECT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, descriptor.access_capability()));
  // The capability names the file as "volume uuid:file id". Request and the tests build the stripe
  // files' ids on this form.
  EXPECT_EQ(descriptor.access_capability().global_file_id(),
            uuid_ + ":" + std::to_string(open.stat().file_id()));
  EXPECT_EQ(descriptor.access_capability().access_mode(), pbrpc::FileAccessCapability::READ_WRITE);
  EXPECT_EQ(descriptor.replication_factor(), 3);
  ASSERT_EQ(descriptor.file_layout().segment_size(), 1);
  EXPECT_EQ(descriptor.file_layout().version(), 1);
  EXPECT_THAT(descriptor.file_layout().segment(0).stripe(0).device_id(),
              ::testing::UnorderedElementsAre(1, 2, 3));
  EXPECT_EQ(descriptor.on_disk_format().block_size_bytes(), kBlock);
  EXPECT_EQ(descriptor.on_disk_format().crc_method(), pbrpc::OnDiskFormat::CRC_32C);
  EXPECT_TRUE(open.has_effective_io_policy());
  EXPECT_FALSE(open.has_encryption_context());
}

TEST_P(StorageDoubleTest, WrittenBlocksReadBackWithTheirChecksumsOnEveryReplica) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  const std::string bytes = Pattern(10000, 1);
  // The write goes to device 1 alone. That the loop below finds the data on 2 and 3 right after
  // the answer shows that the device passes a write on to the other replicas before it
  // acknowledges it.
  const Answer written = Write(request, bytes);
  ASSERT_EQ(written.error, 0);
  EXPECT_EQ(written.response.file_size_update().size_in_bytes(), 10000);
  // Space is counted in whole blocks: 10000 bytes fill two blocks and 1808 bytes of a third, so
  // 12288 bytes are allocated while the size stays 10000.
  EXPECT_EQ(written.response.file_size_update().allocated_size_in_bytes(), 3 * kBlock);

  for (const int64_t device : {1, 2, 3}) {
    SCOPED_TRACE(device);
    const Answer read = Read(Request(open, device), 0, 3 * kBlock);
    ASSERT_EQ(read.error, 0);
    const auto& blocks = read.response.read_response().block_metadata();
    ASSERT_EQ(blocks.size(), 3);
    // The read asked for 12288 bytes but the data section ends with the file, after 10000. The
    // strings are compared with == inside ASSERT_TRUE, so a failure does not print the binary
    // data.
    ASSERT_TRUE(read.data == bytes);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(blocks[i].block_number(), i);
      // CRC_32C is zlib's CRC-32, over the block padded with zeros.
      std::string block = bytes.substr(static_cast<size_t>(i) * kBlock, kBlock);
      // The last block has 1808 bytes of data, but its checksum covers all 4096 with zeros behind
      // them. A checksum of the 1808 bytes alone would not match the device's.
      block.resize(kBlock, '\0');
      const uint32_t expected = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
      EXPECT_EQ(static_cast<uint32_t>(blocks[i].crc()), expected) << "block " << i;
    }
    std::string mismatch;
    EXPECT_TRUE(TakeBlocks(read, 3 * kBlock, request.on_disk_format(), &mismatch) == bytes);
    EXPECT_EQ(mismatch, "");
  }
}

TEST_P(StorageDoubleTest, ReadsOfHolesAndPastTheEndAndBlockVersions) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  // Object 1 only: object 0 is a hole of padding blocks.
  ASSERT_EQ(Write(request, Pattern(100, 2), 1).error, 0);
  const int64_t object_size = request.on_disk_format().object_size_bytes();
  // Object 0 was not written but lies before the file's end, so it is answered with block entries
  // marked as padding, and their zeros are sent in the data section.
  const Answer hole = Read(request, 0, 2 * kBlock);
  ASSERT_EQ(hole.error, 0);
  ASSERT_EQ(hole.response.read_response().block_metadata_size(), 2);
  EXPECT_TRUE(hole.response.read_response().block_metadata(0).padding_block());
  EXPECT_TRUE(hole.data == std::string(2 * kBlock, '\0'));

  // Object 2 lies behind the end of the file. Such a read succeeds with no blocks and no data; it
  // is not an error, so a reader has to tell the end from the missing blocks.
  const Answer past = Read(request, 2, kBlock);
  ASSERT_EQ(past.error, 0);
  EXPECT_EQ(past.response.read_response().block_metadata_size(), 0);
  EXPECT_EQ(past.data, "");

  // Built by hand, since Read does not ask for block versions. The same request is sent before and
  // after the second write, so that the two answers differ by that write alone.
  osd::StorageServiceRequest versioned = request;
  versioned.mutable_read_request()->set_object_number(1);
  versioned.mutable_read_request()->set_bytes_to_read(kBlock);
  versioned.mutable_read_request()->set_include_block_versions(true);
  const Answer first = Send(Service::kReadProcId, versioned);
  ASSERT_EQ(Write(request, Pattern(50, 3), 1).error, 0);
  const Answer second = Send(Service::kReadProcId, versioned);
  ASSERT_EQ(first.response.read_response().block_metadata_size(), 1);
  ASSERT_EQ(second.response.read_response().block_metadata_size(), 1);
  EXPECT_GT(second.response.read_response().block_metadata(0).block_version(),
            first.response.read_response().block_metadata(0).block_version());
  // The file ends 100 bytes into object 1. The second write had 50 bytes and left the size alone:
  // a write can extend the file but does not shorten it. The size is read from device 2, which got
  // both writes through device 1.
  EXPECT_EQ(cluster_.storage_store().FileSize(2, request.storage_file_id()), object_size + 100);

  osd::StorageServiceRequest versions = request;
  versions.mutable_get_object_versions_request()->set_minimum_object_version(0);
  const Answer listed = Send(Service::kGetObjectVersionsProcId, versions);
  ASSERT_EQ(listed.error, 0);
  // Although the file reaches over two objects, only the written one is listed; a hole has no
  // object version.
  ASSERT_EQ(listed.response.get_object_versions_response().object_version_size(), 1);
  EXPECT_EQ(listed.response.get_object_versions_response().object_version(0).object_number(), 1);
}

TEST_P(StorageDoubleTest, DeallocatedBlocksReadAsZerosWithTheZeroBlockChecksum) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  const std::string bytes = Pattern(3 * kBlock, 8);
  ASSERT_EQ(Write(request, bytes).error, 0);
  osd::StorageServiceRequest punch = request;
  punch.mutable_write_request()->set_object_number(0);
  // The string of zeros is a temporary, but it lives until the end of the full expression, which
  // is long enough for the checksum to be computed from its data.
  const uint32_t zero_crc =
      BlockChecksum(pbrpc::OnDiskFormat::CRC_32C, std::string(kBlock, '\0').data(), kBlock, 0);
  // The range covers the second of the three blocks and gives one block entry, the return value.
  // It is sent without a data section: the entry and the checksum of a block of zeros say all
  // there is.
  ASSERT_EQ(BuildDeallocation(kBlock, kBlock, 3 * kBlock, kBlock, zero_crc,
                              punch.mutable_write_request()),
            1);
  const Answer punched = Send(Service::kWriteProcId, punch);
  ASSERT_EQ(punched.error, 0);
  // The deallocated block no longer counts toward the allocated size.
  EXPECT_EQ(punched.response.file_size_update().allocated_size_in_bytes(), 2 * kBlock);
  // The punched block stays inside the file: the read still answers three blocks, and the middle
  // one is flagged as deallocated instead of missing.
  const Answer read = Read(request, 0, 3 * kBlock);
  ASSERT_EQ(read.response.read_response().block_metadata_size(), 3);
  EXPECT_TRUE(read.response.read_response().block_metadata(1).deallocated());
  std::string mismatch;
  EXPECT_TRUE(TakeBlocks(read, 3 * kBlock, request.on_disk_format(), &mismatch) ==
              bytes.substr(0, kBlock) + std::string(kBlock, '\0') + bytes.substr(2 * kBlock));
  EXPECT_EQ(mismatch, "");
  // Written again, it counts again.
  EXPECT_EQ(Write(request, bytes).response.file_size_update().allocated_size_in_bytes(),
            3 * kBlock);

  // Beyond the end of the file there is nothing to deallocate.
  osd::StorageServiceRequest behind = request;
  ASSERT_EQ(BuildDeallocation(0, kBlock, kBlock, kBlock, zero_crc, behind.mutable_write_request()),
            1);
  // Set after BuildDeallocation, which describes the blocks within an object; the object number
  // decides where they lie in the file. Object 5 is far behind the 3 * 4096 bytes that the file
  // has.
  behind.mutable_write_request()->set_object_number(5);
  const Answer refused = Send(Service::kWriteProcId, behind);
  EXPECT_EQ(refused.error, -pbrpc::INVALID_ARGUMENTS);
}

TEST_P(StorageDoubleTest, QuickReadsAndLeasesInSizeCalls) {
  const pbrpc::openResponse open = Open("file");
  const std::string bytes = Pattern(5000, 9);
  ASSERT_EQ(Write(Request(open, 1), bytes).error, 0);
  // The data from one replica, the version from another: both agree.
  osd::StorageServiceRequest data_request = Request(open, 2);
  // Two blocks are asked for and 5000 bytes are there, so two entries come back, for 4096 and 904
  // bytes.
  data_request.mutable_inconsistent_read_request()->set_bytes_to_read(2 * kBlock);
  data_request.mutable_inconsistent_read_request()->set_read_only_object_version(false);
  osd::StorageServiceRequest version_request = Request(open, 3);
  version_request.mutable_inconsistent_read_request()->set_bytes_to_read(0);
  // Asks for the version and no bytes, so Send announces an expected length of 0. A reader can
  // take the data from one replica and compare its version with another's before it trusts the
  // data.
  version_request.mutable_inconsistent_read_request()->set_read_only_object_version(true);
  const Answer data = Send(Service::kInconsistentReadProcId, data_request);
  const Answer version = Send(Service::kInconsistentReadProcId, version_request);
  ASSERT_EQ(data.error, 0);
  ASSERT_EQ(version.error, 0);
  EXPECT_TRUE(data.data == bytes);
  EXPECT_EQ(data.response.inconsistent_read_response().block_metadata_size(), 2);
  EXPECT_EQ(version.response.inconsistent_read_response().block_metadata_size(), 0);
  // Equal versions on devices 2 and 3, neither of which took the write from the client, show that
  // the replicas give a write the same version instead of counting on their own.
  EXPECT_EQ(data.response.inconsistent_read_response().object_version(),
            version.response.inconsistent_read_response().object_version());
  EXPECT_EQ(data.response.inconsistent_read_response().device_id(), 2);
  EXPECT_EQ(version.response.inconsistent_read_response().device_id(), 3);
  EXPECT_EQ(data.response.file_size_update().size_in_bytes(), 5000);
  EXPECT_EQ(version.response.file_size_update().size_in_bytes(), 5000);

  // A size call with a lease: granted to the first owner, refused (EAGAIN) to the second.
  osd::Lock lease;
  lease.set_owner_id("segment/12:77");
  lease.set_offset(0);
  lease.set_length(-1);
  lease.set_exclusive(true);
  lease.set_lock_namespace(osd::Lock::EC_LEASE);
  osd::StorageServiceRequest size = Request(open, 1);
  size.mutable_get_file_size_request();
  *size.mutable_set_lock_request()->add_lock() = lease;
  const Answer granted = Send(Service::kGetFileSizeProcId, size);
  ASSERT_EQ(granted.error, 0);
  EXPECT_EQ(granted.response.file_size_update().size_in_bytes(), 5000);
  ASSERT_EQ(granted.response.set_lock_response().locks_size(), 1);
  EXPECT_EQ(granted.response.set_lock_response().locks(0).owner_id(), lease.owner_id());
  // Only the owner changes; the line below replaces the lock in the request rather than adding a
  // second one. The refusal then comes from the other owner alone, as range and flags are the
  // same.
  lease.set_owner_id("other/12:78");
  *size.mutable_set_lock_request()->mutable_lock(0) = lease;
  const Answer refused = Send(Service::kGetFileSizeProcId, size);
  EXPECT_EQ(refused.error, EAGAIN);
}

// The EC state of stripe 0 as getEcState answers it.
osd::EcState EcStateOf(const Answer& answer) {
  // Returned by value, since most callers pass the temporary that Send returns and a reference
  // into it would dangle.
  return answer.response.get_ec_state_response().ec_state();
}

TEST_P(StorageDoubleTest, ObjectCommitIdsMoveOnlyFromTheExpectedIdAndResetEmptiesTheStripe) {
  const pbrpc::openResponse open = Open("file");
  osd::StorageServiceRequest request = Request(open, 1);
  // Writes and commits with an object commit id need the lease, and the owner in each request must
  // be the lease's. That is why `request` carries the owner from here on and is copied for the
  // later calls.
  ASSERT_EQ(TakeLease(request, "segment/12:5").error, 0);
  request.set_lock_owner_id("segment/12:5");
  request.mutable_write_request()->mutable_write_ec_options()->set_object_commit_id(3);
  ASSERT_EQ(Write(request, Pattern(100, 10)).error, 0);
  // Write worked on a copy, but the EC options were put into this request itself. They are removed
  // because it now serves as the base for requests of other kinds.
  request.clear_write_request();

  osd::StorageServiceRequest update = request;
  // Points into `update`, so changing the expected id through it later changes the request that is
  // sent the second time.
  auto* move = update.mutable_update_ec_object_commit_id_request();
  move->set_object_number(0);
  move->set_new_object_commit_id(5);
  // The object holds id 3, written above, and the caller expects 2: the device must refuse and
  // leave the 3 in place. That it did is shown by the commit further down, which expects 3 and
  // succeeds.
  move->set_expected_object_commit_id(2);
  // Called on the stub and not through Send, so that the test can look at the control's own error
  // after Wait() has thrown.
  RpcControl control;
  control.SetRetryMode(kRpcRetryOnlyRedirect);
  osd::StorageServiceResponse response;
  Device(1).updateEcObjectCommitId(&control, &update, &response);
  EXPECT_THROW(control.Wait(), NorvaneException);
  EXPECT_EQ(control.error().error_type(), pbrpc::COMMIT_ID_MISMATCH);

  // Moving a committed object above the committed id makes the stripe dirty, as a write does.
  osd::StorageServiceRequest commit = request;
  commit.mutable_commit_ec_state_request()->set_commit_id(3);
  commit.mutable_commit_ec_state_request()->add_expected_object_commit_id(3);
  ASSERT_EQ(Send(Service::kCommitEcStateProcId, commit).error, 0);
  osd::StorageServiceRequest ask = request;
  ask.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  EXPECT_FALSE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).dirty());
  // Now the expected id is the one held, so the object moves from 3 to 5. That is above the
  // committed 3, so the stripe becomes dirty again although no data was written.
  move->set_expected_object_commit_id(3);
  RpcControl moved;
  Device(1).updateEcObjectCommitId(&moved, &update, &response);
  EXPECT_NO_THROW(moved.Wait());
  EXPECT_TRUE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).dirty());

  osd::StorageServiceRequest reset = request;
  // The reset leaves an empty stripe at the epoch given here, not at 0. The last check reads the
  // size on device 3, so the reset has reached the other replicas too.
  reset.mutable_reset_ec_file_request()->set_truncate_epoch(4);
  RpcControl emptied;
  Device(1).resetFileForEcRebuild(&emptied, &reset, &response);
  EXPECT_NO_THROW(emptied.Wait());
  const Answer size = Send(Service::kGetFileSizeProcId, request);
  EXPECT_EQ(size.response.file_size_update().size_in_bytes(), 0);
  EXPECT_EQ(size.response.file_size_update().truncate_epoch(), 4);
  EXPECT_EQ(cluster_.storage_store().FileSize(3, request.storage_file_id()), 0);
}

TEST_P(StorageDoubleTest, TruncateAnswersAreValidForTheRequestedEpoch) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  ASSERT_EQ(Write(request, Pattern(10000, 4)).error, 0);
  struct Case {
    int64_t size;
    int64_t epoch;
    int64_t stored_size;  // afterwards
  };
  // A new epoch cuts; the same epoch again (a retry) and an older one change nothing.
  for (const Case& c :
       {Case{5000, 2, 5000}, Case{5000, 2, 5000}, Case{100, 1, 5000}, Case{20000, 3, 20000}}) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.epoch));
    // Starting from 10000 bytes, the steps are: cut to 5000 at epoch 2; the same again, which
    // changes nothing; 100 at epoch 1, older than 2 and therefore ignored; 20000 at epoch 3, which
    // grows the file. The ignored ones still answer without an error, with the stored size and
    // epoch, and IsValidTruncateAnswer decides whether the caller can take that.
    osd::StorageServiceRequest truncate = request;
    truncate.mutable_truncate_request()->set_new_file_size(c.size);
    truncate.mutable_truncate_request()->set_truncate_epoch(c.epoch);
    const Answer answer = Send(Service::kTruncateProcId, truncate);
    ASSERT_EQ(answer.error, 0);
    EXPECT_TRUE(IsValidTruncateAnswer(answer.response, c.size, c.epoch));
    EXPECT_EQ(answer.response.file_size_update().size_in_bytes(), c.stored_size);
    // Checked on device 3 while the truncate went to device 1: a cut has to reach each replica, or
    // the copies would end at different sizes.
    EXPECT_EQ(cluster_.storage_store().FileSize(3, request.storage_file_id()), c.stored_size);
  }
  // The cut tail reads as zeros after the file grew again.
  EXPECT_TRUE(cluster_.storage_store().ObjectData(1, request.storage_file_id(), 0) ==
              Pattern(10000, 4).substr(0, 5000) + std::string(15000, '\0'));
}

// Whole-block writes, writes into parts of blocks, truncates that cut a block and flipped bytes,
// in turn on one object: every copy holds what a plain byte model of the object holds, with good
// checksums, and a change to one copy (a flipped byte) leaves the others as they were.
TEST_P(StorageDoubleTest, WritesTruncatesAndFlipsMatchAPlainByteModelOnEveryCopy) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  const pbrpc::OnDiskFormat& format = request.on_disk_format();
  const bool block_length_format =
      format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  std::string model;  // the object's bytes up to the file's size
  // Goes up with each truncate. At an epoch that is not newer than the stored one the device would
  // leave the size alone, and the model would run ahead of the copies.
  int64_t epoch = 0;

  // A write of `bytes` at `offset` in object 0, cut as a client cuts it: the first block from the
  // offset within it, every other block from its start.
  const auto write_at = [&](int64_t offset, const std::string& bytes) {
    const int64_t end = offset + static_cast<int64_t>(bytes.size());
    // The file's size once this write is done, taken before the model is resized below. The block
    // lengths need it, as they tell how much of a block the file holds and not how much this write
    // brings.
    const int64_t size_after = std::max<int64_t>(static_cast<int64_t>(model.size()), end);
    osd::StorageServiceRequest call = request;
    osd::WriteRequest* write = call.mutable_write_request();
    write->set_object_number(0);
    // From the block that holds the first byte to the one that holds the last: offset 100 with
    // 5000 bytes ends at 5100 and touches blocks 0 and 1. No checksums are put into the entries,
    // so the good checksums found further down are the device's work.
    for (int64_t block = offset / kBlock; block * kBlock < end; ++block) {
      osd::BlockMetadata* entry = write->add_block_metadata();
      entry->set_block_number(static_cast<int32_t>(block));
      // For the first block this is the offset inside it, and for the later ones the difference is
      // negative and becomes 0. At offset 100, block 0 gets 100, and block 1 gets max(100 - 4096,
      // 0) = 0.
      entry->set_block_offset(static_cast<int32_t>(std::max<int64_t>(offset - block * kBlock, 0)));
      if (block_length_format) {
        // For 100 bytes at 2 * 4096 + 1000 in a file of 2 * 4096 + 123 bytes, the file then ends
        // at 9292 and block 2 gets length 1100, not 100. A full block is capped at 4096.
        entry->set_block_length(
            static_cast<int32_t>(std::min<int64_t>(kBlock, size_after - block * kBlock)));
      }
    }
    // Grown first, because replace must not start behind the end of the string. The zeros between
    // the old end and the offset are what the device must show for the gap.
    if (model.size() < static_cast<size_t>(end)) model.resize(static_cast<size_t>(end), '\0');
    model.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    // The bytes are sent as they are, without padding to whole blocks, unlike the writes that go
    // through BuildWrite.
    return Send(Service::kWriteProcId, call, bytes);
  };
  const auto truncate_to = [&](int64_t size) {
    osd::StorageServiceRequest call = request;
    call.mutable_truncate_request()->set_new_file_size(size);
    call.mutable_truncate_request()->set_truncate_epoch(++epoch);
    model.resize(static_cast<size_t>(size), '\0');
    return Send(Service::kTruncateProcId, call);
  };
  // Looks into the store directly, so a fault in the read path cannot hide a wrong copy, nor the
  // other way round; the loop below checks both.
  const auto copy_of = [&](int64_t device) {
    return cluster_.storage_store().ObjectData(device, request.storage_file_id(), 0);
  };

  struct Step {
    const char* what;
    int64_t offset;  // a write's offset; -1 for a truncate
    int64_t length;  // a write's length, or the truncate's size
  };
  // Each step starts from what the ones before left, so their order matters. The size goes 12288
  // for the first three, 8315 after the cut, 9292, 28672 after the write behind the hole, 24576,
  // the same after the write across three blocks (12278 to 16393), and 36871 from the growth on. A
  // cut inside a block followed by a write behind the cut is the case in which old bytes could
  // show up again.
  const Step steps[] = {
      {"whole blocks", 0, 3 * kBlock},
      {"parts of two blocks", 100, 5000},
      {"whole blocks over written ones", kBlock, 2 * kBlock},
      {"a cut inside a block", -1, 2 * kBlock + 123},
      {"part of the cut block past the end", 2 * kBlock + 1000, 100},
      {"whole blocks past a hole", 5 * kBlock, 2 * kBlock},
      {"a cut at a block's end", -1, 6 * kBlock},
      {"parts of three blocks across the hole", 3 * kBlock - 10, kBlock + 20},
      {"a growth", -1, 9 * kBlock + 7},
      {"one byte into the grown zeros", 8 * kBlock + 5, 1},
      {"whole blocks over everything", 0, 6 * kBlock},
  };
  // Raised before each write and left alone by truncates, so no two writes bring the same pattern
  // and an overwrite that did not happen is noticed.
  int seed = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Answer answer =
        step.offset < 0 ? truncate_to(step.length)
                        : write_at(step.offset, Pattern(static_cast<size_t>(step.length), ++seed));
    ASSERT_EQ(answer.error, 0);
    EXPECT_EQ(answer.response.file_size_update().size_in_bytes(),
              static_cast<int64_t>(model.size()));
    for (const int64_t device : {1, 2, 3}) {
      SCOPED_TRACE(device);
      EXPECT_TRUE(copy_of(device) == model);
      // Reads ask for whole blocks: a size of 8315 is rounded up to 12288.
      const int32_t asked = static_cast<int32_t>((model.size() + kBlock - 1) / kBlock * kBlock);
      const Answer read = Read(Request(open, device), 0, asked, /*verify_crc=*/true);
      ASSERT_EQ(read.error, 0);
      std::string mismatch;
      std::string taken = TakeBlocks(read, asked, format, &mismatch);
      // The last block can come back at its full 4096 bytes although the file ends inside it, so
      // the result is brought to the model's size before the two are compared.
      taken.resize(model.size(), '\0');
      EXPECT_TRUE(taken == model);
      EXPECT_EQ(mismatch, "");
    }
  }

  // A flipped byte changes the copy of its device only.
  const int64_t flipped_at = kBlock + 17;
  ASSERT_TRUE(cluster_.storage_store().FlipByte(2, request.storage_file_id(), 0, flipped_at));
  std::string damaged = model;
  // The flip inverts all eight bits, and the expected copy does the same. Comparing whole strings
  // also shows that no other byte of the copy changed.
  damaged[static_cast<size_t>(flipped_at)] ^= static_cast<char>(0xff);
  EXPECT_TRUE(copy_of(2) == damaged);
  EXPECT_TRUE(copy_of(1) == model);
  EXPECT_TRUE(copy_of(3) == model);
  // Overwriting the flipped block mends that copy, and the others follow the write.
  ASSERT_EQ(write_at(kBlock, Pattern(kBlock, 99)).error, 0);
  for (const int64_t device : {1, 2, 3}) EXPECT_TRUE(copy_of(device) == model) << device;
}

TEST_P(StorageDoubleTest, RefusesBadCommonFields) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest good = Request(open, 1);
  ASSERT_EQ(Write(good, "x").error, 0);
  // A write with replica set version 2 teaches the device that version. From then on a request
  // with version 1 is outdated, which the last case uses; the other cases start from `newer`, so
  // that they are not refused for their version.
  osd::StorageServiceRequest newer = good;
  newer.mutable_replica_set()->set_version(2);
  ASSERT_EQ(Write(newer, "y").error, 0);

  struct Case {
    const char* name;
    // Changes a copy of the accepted request in one point, so that the expected error can only
    // come from that point.
    std::function<void(osd::StorageServiceRequest*)> change;
    int error;
  };
  const std::vector<Case> cases = {
      {"expired capability",
       [&](osd::StorageServiceRequest* r) {
         pbrpc::FileAccessCapability capability = r->access_capability();
         // A time long past. The capability is signed again, so the expiry alone is what makes it
         // invalid.
         capability.set_global_expiration_timestamp_ms(1000);
         *r->mutable_access_capability() = Resigned(capability);
       },
       -pbrpc::CAPABILITY_INVALID},
      {"changed capability",
       [](osd::StorageServiceRequest* r) {
         // Not signed again, on purpose: a longer life that the holder gave itself must fail on
         // the signature.
         r->mutable_access_capability()->set_global_expiration_timestamp_ms(INT64_MAX);
       },
       -pbrpc::CAPABILITY_INVALID},
      {"device not allowed",
       [&](osd::StorageServiceRequest* r) {
         pbrpc::FileAccessCapability capability = r->access_capability();
         capability.clear_allowed_device_id();
         // The request goes to device 1 while the capability now allows device 2 alone.
         capability.add_allowed_device_id(2);
         *r->mutable_access_capability() = Resigned(capability);
       },
       -pbrpc::CAPABILITY_INVALID},
      {"capability of another file",
       [](osd::StorageServiceRequest* r) { r->set_storage_file_id("other:9#0,0"); },
       -pbrpc::CAPABILITY_INVALID},
      {"read-only capability",
       [&](osd::StorageServiceRequest* r) {
         pbrpc::FileAccessCapability capability = r->access_capability();
         // The one case in which reading and writing differ: the capability is still valid, so the
         // write fails with EACCES and the read goes through.
         capability.set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
         *r->mutable_access_capability() = Resigned(capability);
       },
       EACCES},
      {"another block size",
       [](osd::StorageServiceRequest* r) {
         r->mutable_on_disk_format()->set_block_size_bytes(2 * kBlock);
       },
       -pbrpc::INVALID_ARGUMENTS},
      {"older replica set",
       [](osd::StorageServiceRequest* r) { r->mutable_replica_set()->set_version(1); },
       -pbrpc::REPLICA_SET_OUTDATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osd::StorageServiceRequest request = newer;
    c.change(&request);
    EXPECT_EQ(Write(request, "z").error, c.error);
    // For an EACCES the read must succeed; for the other errors it is refused in the same way as
    // the write.
    EXPECT_EQ(Read(request, 0, kBlock).error, c.error == EACCES ? 0 : c.error);
  }
  // Nothing refused was written.
  EXPECT_EQ(cluster_.storage_store().ObjectData(1, good.storage_file_id(), 0), "y");
}

TEST_P(StorageDoubleTest, DeleteFileRemovesTheStripeFileOfThatDeviceOnly) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  ASSERT_EQ(Write(request, Pattern(10, 5)).error, 0);
  // The other calls are passed on among the replicas, but a delete counts for the addressed device
  // alone. To remove a file, it has to be sent to each device of the replica set.
  osd::StorageServiceRequest remove = Request(open, 2);
  const Answer answer = Send(Service::kDeleteFileProcId, remove);
  ASSERT_EQ(answer.error, 0);
  EXPECT_TRUE(answer.response.has_delete_file_response());
  EXPECT_FALSE(cluster_.storage_store().HasFile(2, request.storage_file_id()));
  EXPECT_TRUE(cluster_.storage_store().HasFile(1, request.storage_file_id()));
  EXPECT_TRUE(cluster_.storage_store().HasFile(3, request.storage_file_id()));
}

// The soak's planted lost write: refused unless the environment allows it; armed, the next data
// write is acknowledged and stored on no replica, and the one after it is stored again.
TEST_P(StorageDoubleTest, PlantedLostWriteOnlyWhenAllowedAndOnlyOnce) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  auto stored = [&](int64_t device) {
    return cluster_.storage_store().ObjectData(device, request.storage_file_id(), 0);
  };
  // Cleared first, so that the result does not depend on the environment the test was started in.
  // The write after the refused call must be stored, which shows that nothing was armed.
  unsetenv("NORVANE_STORAGE_LOSE_WRITE");
  EXPECT_FALSE(ArmLostWrite());
  ASSERT_EQ(Write(request, "a").error, 0);
  EXPECT_EQ(stored(1), "a");

  setenv("NORVANE_STORAGE_LOSE_WRITE", "1", 1);
  EXPECT_TRUE(ArmLostWrite());
  // The variable is looked at when the loss is armed, not when the write arrives: the next write
  // is still lost although the variable is gone by then.
  unsetenv("NORVANE_STORAGE_LOSE_WRITE");
  // Answered with success, like a stored write. This write also uses the armed loss up; left
  // armed, it would hit a later write.
  EXPECT_EQ(Write(request, "b").error, 0);
  for (const int64_t device : {1, 2, 3}) EXPECT_EQ(stored(device), "a") << device;

  ASSERT_EQ(Write(request, "c").error, 0);
  for (const int64_t device : {1, 2, 3}) EXPECT_EQ(stored(device), "c") << device;
}

// Owners are written as "client/12:number", for example "client-a/12:1". Two locks have the same
// owner only if both client and number agree. A length of -1 reaches to the end of the file.
osd::Lock MakeLock(const std::string& client, uint64_t owner, int64_t offset, int64_t length,
                   bool exclusive) {
  osd::Lock lock;
  lock.set_owner_id(client + "/12:" + std::to_string(owner));
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(exclusive);
  lock.set_lock_namespace(osd::Lock::POSIX);
  return lock;
}

TEST_P(StorageDoubleTest, LocksConflictListAllOwnersAndAreLostAfterTheirTimeout) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest base = Request(open, 1);
  const auto set = [&](const osd::Lock& lock, bool renew) {
    osd::StorageServiceRequest request = base;
    *request.mutable_set_lock_request()->add_lock() = lock;
    if (renew) request.mutable_set_lock_request()->set_is_lock_renew(true);
    return Send(Service::kSetLockProcId, request);
  };
  const osd::Lock mine = MakeLock("client-a", 1, 0, 100, true);
  const Answer granted = set(mine, false);
  ASSERT_EQ(granted.error, 0);
  EXPECT_GT(granted.response.set_lock_response().lock_timeout_timestamp_ms(), 0);

  // Another owner's overlapping write lock waits its turn; a lock beside it is granted, and the
  // answer lists the locks of every client.
  EXPECT_EQ(set(MakeLock("client-b", 7, 50, 10, true), false).error, EAGAIN);
  // The first lock covers bytes 0 to 99, so a range that starts at 99 shares one byte with it. It
  // is refused although it comes from the same client and is not exclusive: the owner number
  // differs, and the lock that is held is exclusive.
  EXPECT_EQ(set(MakeLock("client-a", 2, 99, -1, false), false).error, EAGAIN);
  // Starts at 100, one byte behind the held range, so the two exclusive locks stand side by side.
  const Answer beside = set(MakeLock("client-b", 7, 100, -1, true), false);
  ASSERT_EQ(beside.error, 0);
  EXPECT_EQ(beside.response.set_lock_response().locks_size(), 2);
  EXPECT_GE(beside.response.set_lock_response().lock_timeout_timestamp_ms(),
            granted.response.set_lock_response().lock_timeout_timestamp_ms());

  osd::StorageServiceRequest check = base;
  *check.mutable_check_lock_request()->mutable_lock() = MakeLock("client-c", 3, 10, 1, false);
  // A check takes no lock. Finding a conflict is not an error: the call succeeds and the answer
  // carries the lock that is in the way.
  const Answer checked = Send(Service::kCheckLockProcId, check);
  ASSERT_EQ(checked.error, 0);
  EXPECT_EQ(checked.response.check_lock_response().lock().owner_id(), mine.owner_id());

  ASSERT_EQ(set(mine, true).error, 0);
  // The renewal comes after the timeout: the lock is gone.
  cluster_.SetTimeOffsetMs(31000);
  // A renewal must not quietly take the lock anew: in the meantime another owner could have held
  // it and changed the data, so the holder has to learn that it lost the lock.
  EXPECT_EQ(set(mine, true).error, -pbrpc::LOST_LOCK);

  osd::StorageServiceRequest unlock = base;
  *unlock.mutable_unlock_request()->mutable_lock() = mine;
  // Unlocking a lock that has run out is no error. The empty list shows that the lock of client-b,
  // which was not renewed either, has run out as well.
  const Answer released = Send(Service::kUnlockProcId, unlock);
  ASSERT_EQ(released.error, 0);
  EXPECT_EQ(released.response.unlock_response().locks_size(), 0);
}

// A range covers its bytes from the offset to offset + length - 1, and the largest offset is the
// last byte a range can name: a range to the end of the file, and one whose end passes the
// largest offset (as a client that does not cut it sends it), end there and include it. Ranges
// conflict when they share a byte, a lock of the largest offset alone too, and an unlock of the
// whole file takes every lock of its owner away, that one included.
TEST_P(StorageDoubleTest, ALockRangeToTheEndIncludesTheLargestOffset) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Range {
    int64_t offset;
    int64_t length;
  };
  struct Case {
    const char* name;
    Range held;
    Range asked;
    bool refused;
  };
  // A range of 2 from kMax - 1 covers the last two bytes. Its offset + length does not fit into 64
  // bits, so code that compares ends computed that way goes wrong here. From offset 10 with length
  // kMax the end lies past the largest offset and counts as kMax. In contrast, {0, kMax - 1} stops
  // at kMax - 2 and {0, kMax} at kMax - 1, each one byte before the range that is held, so both
  // are granted.
  const Case cases[] = {
      {"past the end, asked to the end", {kMax - 1, 2}, {kMax - 1, -1}, true},
      {"past the end, asked past it", {kMax - 1, 2}, {10, kMax}, true},
      {"past the end, asked before it", {kMax - 1, 2}, {0, kMax - 1}, false},
      {"the last byte, asked the same", {kMax, 1}, {kMax, 1}, true},
      {"the last byte to the end, asked the whole file", {kMax, -1}, {0, -1}, true},
      {"the last byte, asked past it", {kMax, 1}, {kMax - 1, kMax}, true},
      {"the last byte, asked up to it", {kMax, 1}, {0, kMax}, false},
      {"the whole file, asked the last byte", {0, -1}, {kMax, 1}, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case, so that locks left over from one case cannot refuse the
    // next.
    const pbrpc::openResponse open = Open("file-" + std::to_string(index++));
    const osd::StorageServiceRequest base = Request(open, 1);
    const auto set = [&](const osd::Lock& lock) {
      osd::StorageServiceRequest request = base;
      *request.mutable_set_lock_request()->add_lock() = lock;
      return Send(Service::kSetLockProcId, request);
    };
    const osd::Lock held = MakeLock("client-a", 1, c.held.offset, c.held.length, true);
    const osd::Lock asked = MakeLock("client-b", 7, c.asked.offset, c.asked.length, true);
    ASSERT_EQ(set(held).error, 0);
    EXPECT_EQ(set(asked).error, c.refused ? EAGAIN : 0);
    // The holder unlocks the whole file: none of its locks stays, and the range is free.
    osd::StorageServiceRequest unlock = base;
    *unlock.mutable_unlock_request()->mutable_lock() = MakeLock("client-a", 1, 0, -1, true);
    const Answer released = Send(Service::kUnlockProcId, unlock);
    ASSERT_EQ(released.error, 0);
    // Only the holder's locks must be gone. Where the asked range was granted, the other owner's
    // lock is still in the list, and rightly so.
    for (const osd::Lock& left : released.response.unlock_response().locks()) {
      EXPECT_NE(left.owner_id(), held.owner_id());
    }
    // Where the range was refused before, it is free now. Where it was granted, its owner asks
    // again for what it holds, which is no conflict.
    EXPECT_EQ(set(asked).error, 0);
  }
}

// An unlock of part of a lock takes the whole lock away on a device that drops every lock of the
// owner that shares a byte with the range (the default), and only the range's bytes on one that
// splits locks: what lies before and after it stays, as locks of their own, in place of locks of
// the owner over the same ranges.
TEST_P(StorageDoubleTest, AnUnlockOfPartOfALockDropsItWholeOrSplitsItAsTheDeviceIsSet) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Range {
    int64_t offset;
    int64_t length;
  };
  struct Case {
    const char* name;
    bool splits;
    std::vector<Range> held;
    Range unlocked;
    std::vector<std::string> left;
  };
  // What is left is written as "offset+length". Taking 1000 to 1009 out of 0 to 4095 leaves 0 to
  // 999 and 1010 to 4095, that is "0+1000" and "1010+3086". If the owner held 0+1000 as well, that
  // range is still listed once. A lock to the end that loses its tail gets a real length: {0, -1}
  // without the bytes from 4096 on is "0+4096".
  const Case cases[] = {
      {"inside, dropped", false, {{0, 4096}}, {1000, 10}, {}},
      {"inside, dropped, a lock beside it kept", false, {{0, 4096}, {5000, 10}}, {1000, 10},
       {"5000+10"}},
      {"inside, split", true, {{0, 4096}}, {1000, 10}, {"0+1000", "1010+3086"}},
      {"inside, split, with the first piece held already", true, {{0, 4096}, {0, 1000}},
       {1000, 10}, {"0+1000", "1010+3086"}},
      {"the start, split", true, {{0, 4096}}, {0, 100}, {"100+3996"}},
      {"the end of a lock to the end, split", true, {{0, -1}}, {4096, -1}, {"0+4096"}},
      {"the largest offset, split", true, {{kMax - 1, 2}}, {kMax, 1},
       {std::to_string(kMax - 1) + "+1"}},
      {"all of it, split", true, {{100, 10}}, {0, -1}, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int64_t id : cluster_.storage_device_ids()) {
      cluster_.storage(id).SetUnlockSplitsLocks(c.splits);
    }
    const pbrpc::openResponse open = Open("split-" + std::to_string(index++));
    const osd::StorageServiceRequest base = Request(open, 1);
    // The locks to be held go into a single request, so the device also has to take several locks
    // of one owner that overlap.
    osd::StorageServiceRequest set = base;
    for (const Range& held : c.held) {
      *set.mutable_set_lock_request()->add_lock() =
          MakeLock("client-a", 1, held.offset, held.length, true);
    }
    ASSERT_EQ(Send(Service::kSetLockProcId, set).error, 0);
    osd::StorageServiceRequest unlock = base;
    *unlock.mutable_unlock_request()->mutable_lock() =
        MakeLock("client-a", 1, c.unlocked.offset, c.unlocked.length, true);
    const Answer released = Send(Service::kUnlockProcId, unlock);
    ASSERT_EQ(released.error, 0);
    std::vector<std::string> left;
    for (const osd::Lock& lock : released.response.unlock_response().locks()) {
      left.push_back(std::to_string(lock.offset()) + "+" + std::to_string(lock.length()));
    }
    // The order is that of text, not of numbers; the expected lists above are written in that
    // order. Sorting makes the check independent of the order in which the device lists locks.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
  for (const int64_t id : cluster_.storage_device_ids()) {
    cluster_.storage(id).SetUnlockSplitsLocks(false);
  }
}

TEST_P(StorageDoubleTest, ScriptsCorruptChecksumsUntilVerifiedAndMalformAnswers) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  const std::string bytes = Pattern(2 * kBlock + 10, 6);
  ASSERT_EQ(Write(request, bytes).error, 0);
  StorageDouble& device = cluster_.storage(1);
  std::string mismatch;

  // A script names the procedure, the stripe file, the fault, an answer for faults that need one,
  // and how many calls it is good for. The five calls allowed here are not used up: the verified
  // read below ends the fault early, as if the device had found a good copy.
  device.Script(
      {Service::kReadProcId, request.storage_file_id(), StorageFault::kCorruptCrc, {}, 5});
  TakeBlocks(Read(request, 0, 3 * kBlock), 3 * kBlock, request.on_disk_format(), &mismatch);
  EXPECT_THAT(mismatch, ::testing::HasSubstr("CRC mismatch of read data"));
  // A read that asks for verification ends the corruption.
  EXPECT_TRUE(TakeBlocks(Read(request, 0, 3 * kBlock, true), 3 * kBlock, request.on_disk_format(),
                         &mismatch) == bytes);
  EXPECT_EQ(mismatch, "");
  // Unverified again and still good, so the verified read has ended the fault for later reads and
  // did not just skip it once.
  EXPECT_TRUE(TakeBlocks(Read(request, 0, 3 * kBlock), 3 * kBlock, request.on_disk_format(),
                         &mismatch) == bytes);
  EXPECT_EQ(mismatch, "");

  // Damage on the way counts down on verified reads too, then ends.
  device.Script({Service::kReadProcId, request.storage_file_id(),
                 StorageFault::kCorruptCrcInTransit, {}, 2});
  // Here the checksums are spoiled whether or not the read asks for verification, so both reads
  // use up one of the two calls, and the read after the loop is good.
  for (const bool verify : {false, true}) {
    // Cleared so that a mismatch left from the read before cannot make this one look damaged.
    mismatch.clear();
    TakeBlocks(Read(request, 0, 3 * kBlock, verify), 3 * kBlock, request.on_disk_format(),
               &mismatch);
    EXPECT_THAT(mismatch, ::testing::HasSubstr("CRC mismatch of read data")) << verify;
  }
  mismatch.clear();
  EXPECT_TRUE(TakeBlocks(Read(request, 0, 3 * kBlock, true), 3 * kBlock, request.on_disk_format(),
                         &mismatch) == bytes);
  EXPECT_EQ(mismatch, "");

  for (const StorageFault fault :
       {StorageFault::kMoreDataThanAsked, StorageFault::kBlocksOutOfOrder}) {
    SCOPED_TRACE(static_cast<int>(fault));
    device.Script({Service::kReadProcId, "", fault, {}, 1});
    const Answer answer = Read(request, 0, 3 * kBlock);
    // The call itself succeeds: these faults lie in the layout of the answer, and it is the
    // client's block walk, run by TakeBlocks below, that must refuse them.
    ASSERT_EQ(answer.error, 0);
    // One byte more than the 12288 asked for in the first case. With blocks out of order the
    // amount is right, 2 * 4096 + 10 bytes, so a reader that looks at the size alone would take
    // the data.
    EXPECT_EQ(answer.data.size(),
              fault == StorageFault::kMoreDataThanAsked ? 3u * kBlock + 1 : bytes.size());
    EXPECT_THROW(TakeBlocks(answer, 3 * kBlock, request.on_disk_format(), &mismatch),
                 NorvaneException);
  }

  device.Script({Service::kGetFileSizeProcId, "", StorageFault::kSizeBeyondSegment, {}, 1});
  EXPECT_EQ(Send(Service::kGetFileSizeProcId, request).response.file_size_update().size_in_bytes(),
            int64_t{1} << 62);

  // An error for one stripe file leaves the others alone.
  device.Script({Service::kWriteProcId, request.storage_file_id(), StorageFault::kAnswer,
                 ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "scripted"), 1});
  osd::StorageServiceRequest other = request;
  // Another stripe's file under the same capability. Its write must neither fail nor use up the
  // script, which is why the write after it, to the scripted file, still fails.
  other.set_storage_file_id(request.access_capability().global_file_id() + "#0,1");
  EXPECT_EQ(Write(other, "a").error, 0);
  EXPECT_EQ(Write(request, "a").error, EIO);
  EXPECT_EQ(Write(request, "a").error, 0);

  osd::StorageServiceRequest lock = request;
  *lock.mutable_set_lock_request()->add_lock() = MakeLock("client-a", 1, 0, -1, false);
  device.Script({Service::kSetLockProcId, "", StorageFault::kUnparsableLockOwner, {}, 1});
  const Answer locks = Send(Service::kSetLockProcId, lock);
  ASSERT_EQ(locks.response.set_lock_response().locks_size(), 1);
  // The device's answer is accepted as a lock list; it fails when the client takes the owner id
  // apart.
  EXPECT_THROW(ParseOwnerIdLocalOwner(locks.response.set_lock_response().locks(0).owner_id(), "f"),
               NorvaneException);
}

TEST_P(StorageDoubleTest, BlockLengthFormatScriptDropsTheLastBlockLength) {
  const pbrpc::openResponse open = Open("file");
  osd::StorageServiceRequest request = Request(open, 1);
  // The volume's format is another one, so the request is changed before the write. BuildWrite,
  // the device and TakeBlocks each go by the format of the request.
  request.mutable_on_disk_format()->set_persistent_format(
      pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  const std::string bytes = Pattern(kBlock + 100, 7);
  ASSERT_EQ(Write(request, bytes).error, 0);
  std::string mismatch;
  const Answer good = Read(request, 0, 2 * kBlock);
  // In this format the data section holds full blocks, 8192 bytes for 4196 bytes of content. Where
  // block 1 ends is told by its block_length of 100 alone, so an answer without that length,
  // scripted below, cannot be read and has to throw.
  ASSERT_EQ(good.data.size(), 2u * kBlock);
  EXPECT_EQ(good.response.read_response().block_metadata(1).block_length(), 100);
  EXPECT_TRUE(
      TakeBlocks(good, 2 * kBlock, request.on_disk_format(), &mismatch).substr(0, bytes.size()) ==
      bytes);
  cluster_.storage(1).Script({Service::kReadProcId, "", StorageFault::kNoBlockLength, {}, 1});
  EXPECT_THROW(
      TakeBlocks(Read(request, 0, 2 * kBlock), 2 * kBlock, request.on_disk_format(), &mismatch),
      NorvaneException);
}

TEST_P(StorageDoubleTest, RestartAmidWritesLosesNoAcknowledgedWrite) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest request = Request(open, 1);
  constexpr int kWrites = 12;
  // Written by the writer thread alone and read after join(). A vector<bool> packs several flags
  // into one word, so reading it while the thread runs would be a data race even for other
  // indexes.
  std::vector<bool> acknowledged(kWrites, false);
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      // Each write has an object and a pattern of its own, so a lost or misplaced one can be
      // named. Retrying forever carries a write over the restart: it is sent again until the
      // device answers.
      acknowledged[i] = Write(request, Pattern(kBlock, i), i, kRpcRetryForever).error == 0;
    }
  });
  // Waits until the device has had four write calls. A restart right away could come before the
  // first write, where it would prove nothing.
  ASSERT_TRUE(
      cluster_.storage_node(1).WaitForCalls(Service::kInterfaceId, Service::kWriteProcId, 4));
  cluster_.RestartStorage(1);
  writer.join();
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(acknowledged[i]) << i;
    if (!acknowledged[i]) continue;
    for (const int64_t device : {1, 2, 3}) {
      const std::string stored =
          cluster_.storage_store().ObjectData(device, request.storage_file_id(), i);
      // Checked on the three replicas, as a restart of device 1 could have cut off a write that
      // had reached only some of them.
      EXPECT_TRUE(stored.substr(0, kBlock) == Pattern(kBlock, i))
          << "object " << i << " on device " << device;
    }
  }
}

TEST_P(StorageDoubleTest, SegmentsFileSizesAndTruncatesAtTheMetadataService) {
  const pbrpc::openResponse open = Open("file");
  const pbrpc::FileAccessCapability& capability =
      open.file_storage_descriptor().access_capability();
  const int64_t id = open.stat().file_id();

  pbrpc::GetOrCreateSegmentRequest segment;
  *segment.mutable_access_capability() = capability;
  pbrpc::GetOrCreateSegmentResponse unchanged;
  // Without an offset the call changes nothing and answers the present layout, with a freshly
  // signed capability. The test uses this form again later to look at the layout.
  ASSERT_EQ(Mrc(&pbrpc::MRCService::get_or_create_segment, segment, &unchanged), 0);
  EXPECT_EQ(unchanged.file_layout().version(), 1);
  EXPECT_EQ(unchanged.file_layout().segment_size(), 1);
  EXPECT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, unchanged.access_capability()));
  const int64_t length = unchanged.file_layout().segment(0).length();
  // Byte 2 * length + 5 lies in the third segment, so the two missing segments are added in one
  // call, and the layout's version goes up by one, not by two.
  segment.set_offset(2 * length + 5);
  pbrpc::GetOrCreateSegmentResponse grown;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::get_or_create_segment, segment, &grown), 0);
  EXPECT_EQ(grown.file_layout().version(), 2);
  ASSERT_EQ(grown.file_layout().segment_size(), 3);
  EXPECT_EQ(grown.file_layout().segment(2).start_offset(), 2 * length);
  // An offset far beyond what a file's bounded layout reaches is refused at once, and the layout
  // stays as it was (it used to grow by a segment per loop until memory ran out).
  for (const int64_t far : {std::numeric_limits<int64_t>::max() - 4096, int64_t{1} << 62}) {
    SCOPED_TRACE(far);
    segment.set_offset(far);
    pbrpc::GetOrCreateSegmentResponse refused;
    EXPECT_EQ(Mrc(&pbrpc::MRCService::get_or_create_segment, segment, &refused), EINVAL);
  }
  segment.clear_offset();
  pbrpc::GetOrCreateSegmentResponse after;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::get_or_create_segment, segment, &after), 0);
  // The refused calls must not have moved the version or added segments; the offset was cleared
  // above so that this call is a plain question.
  EXPECT_EQ(after.file_layout().version(), 2);
  EXPECT_EQ(after.file_layout().segment_size(), 3);

  pbrpc::UpdateFileSizeRequest update;
  *update.mutable_access_capability() = capability;
  update.mutable_file_size_record()->set_logical_size_in_bytes(12345);
  update.mutable_file_size_record()->set_truncate_epoch(0);
  update.set_close_file(false);
  pbrpc::UpdateFileSizeResponse updated;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::update_file_size, update, &updated), 0);
  pbrpc::Stat stat;
  ASSERT_EQ(fs_->GetAttr(id, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), 12345);
  // A smaller size of the same epoch is older.
  update.mutable_file_size_record()->set_logical_size_in_bytes(10);
  // The call succeeds but the stored size stays 12345: at the same epoch a size can only grow.
  // Making the file smaller takes a truncate with a new epoch, as below.
  ASSERT_EQ(Mrc(&pbrpc::MRCService::update_file_size, update, &updated), 0);
  ASSERT_EQ(fs_->GetAttr(id, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), 12345);

  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() = capability;
  truncate.set_new_file_size(100);
  truncate.set_clear_special_capabilities(false);
  pbrpc::FTruncateResponse truncated;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::ftruncate, truncate, &truncated), 0);
  // The service itself chooses the epoch, one above the 0 of the size record before. That is why
  // the smaller size 100 now wins over 12345.
  EXPECT_EQ(truncated.truncate_epoch(), 1);
  EXPECT_FALSE(truncated.has_open_response());

  pbrpc::GetFileSizeAndTruncateEpochRequest ask;
  *ask.mutable_access_capability() = capability;
  pbrpc::GetFileSizeAndTruncateEpochResponse size;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::getFileSizeAndTruncateEpoch, ask, &size), 0);
  EXPECT_EQ(size.file_size(), 100);
  EXPECT_EQ(size.truncate_epoch(), 1);

  // Capabilities the service did not sign are refused.
  pbrpc::FileAccessCapability forged = capability;
  // Changed without signing it again, so its fields no longer match the signature.
  forged.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND);
  *ask.mutable_access_capability() = forged;
  EXPECT_EQ(Mrc(&pbrpc::MRCService::getFileSizeAndTruncateEpoch, ask, &size),
            -pbrpc::CAPABILITY_INVALID);

  // Nor are they renewed.
  pbrpc::RenewMultipleCredentialsRequest renew;
  *renew.add_file_access_capability() = capability;
  *renew.add_file_access_capability() = forged;
  pbrpc::RenewMultipleCredentialsResponse renewed;
  // One bad capability does not fail the whole call. The answer has an entry for each capability,
  // in the order of the request, and the forged one carries its own permanent error.
  ASSERT_EQ(Mrc(&pbrpc::MRCService::renew_multiple_credentials, renew, &renewed), 0);
  ASSERT_EQ(renewed.renewed_credentials_size(), 2);
  EXPECT_FALSE(renewed.renewed_credentials(0).has_permanent_error());
  EXPECT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey,
                                 renewed.renewed_credentials(0).file_access_capability()));
  // The renewed entry brings the present layout, version 2 since the file grew, although the
  // capability dates from the open with version 1.
  EXPECT_EQ(renewed.renewed_credentials(0).file_layout().version(), 2);
  ASSERT_TRUE(renewed.renewed_credentials(1).has_permanent_error());
  EXPECT_EQ(renewed.renewed_credentials(1).permanent_error(), pbrpc::INVALID_SIGNATURE);

  // Truncating to 0 may replace the file by a new one.
  cluster_.metadata(uuid_).SetReplaceOnTruncateToZero(true);
  // The request still has the old capability. The answer then holds a whole open answer for a new
  // file with another global id, and from there on the name leads to that file. A client that kept
  // the old id would go on writing to a file without a name.
  truncate.set_new_file_size(0);
  ASSERT_EQ(Mrc(&pbrpc::MRCService::ftruncate, truncate, &truncated), 0);
  ASSERT_TRUE(truncated.has_open_response());
  const pbrpc::openResponse& replaced = truncated.open_response();
  EXPECT_NE(replaced.file_storage_descriptor().access_capability().global_file_id(),
            capability.global_file_id());
  EXPECT_TRUE(replaced.file_was_created());
  EXPECT_EQ(replaced.stat().posix_attrs().size(), 0);
  ASSERT_EQ(replaced.links_size(), 1);
  EXPECT_EQ(replaced.links(0).file_name(), "file");
  pbrpc::Stat looked_up;
  ASSERT_EQ(fs_->Lookup(kRoot, "file", &looked_up), 0);
  EXPECT_EQ(looked_up.file_id(), replaced.stat().file_id());
}

TEST_P(StorageDoubleTest, ForgettingAnUnlinkedFileReturnsItsDescriptor) {
  const pbrpc::openResponse open = Open("file");
  pbrpc::UnlinkRequest unlink;
  unlink.set_parent_id(kRoot);
  unlink.set_name("file");
  pbrpc::UnlinkResponse unlinked;
  // The unlink comes first and the forget after it: only then is the descriptor handed back. It
  // has the signed capability and the layout, the things Request needs to address the stripe's
  // files when the name is gone.
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::unlink, unlink, &unlinked), 0);
  pbrpc::ForgetRequest forget;
  forget.add_file_or_directory_id(open.stat().file_id());
  pbrpc::ForgetResponse forgotten;
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::forgetEntry, forget, &forgotten), 0);
  ASSERT_EQ(forgotten.file_storage_descriptor_size(), 1);
  const pbrpc::FileStorageDescriptor& descriptor = forgotten.file_storage_descriptor(0);
  EXPECT_EQ(descriptor.access_capability().global_file_id(),
            open.file_storage_descriptor().access_capability().global_file_id());
  EXPECT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, descriptor.access_capability()));
  EXPECT_EQ(descriptor.file_layout().segment_size(), 1);
}

// A vector of its own, so that the ids can be compared as a whole even when the state was a
// temporary.
std::vector<int64_t> ObjectIds(const osd::EcState& state) {
  return {state.object_commit_ids().begin(), state.object_commit_ids().end()};
}

TEST_P(StorageDoubleTest, EcWritesMakeTheStripeDirtyAndCommitsNeedTheLeaseAndTheExpectedIds) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest base = Request(open, 1);
  osd::StorageServiceRequest ask = base;
  ask.mutable_get_ec_state_request()->set_include_object_commit_ids(true);

  // A stripe never written: size 0, epoch 0, commit id 0, not dirty.
  const Answer empty = Send(Service::kGetEcStateProcId, ask);
  ASSERT_EQ(empty.error, 0);
  EXPECT_TRUE(EcStateOf(empty).has_commit_id());
  EXPECT_EQ(EcStateOf(empty).commit_id(), 0);
  EXPECT_TRUE(EcStateOf(empty).has_dirty());
  EXPECT_FALSE(EcStateOf(empty).dirty());
  EXPECT_EQ(EcStateOf(empty).object_commit_ids_size(), 0);
  const Answer lease = TakeLease(base, "segment/12:1");
  ASSERT_EQ(lease.error, 0);
  // The size call that takes the lease also answers the EC state, so a new holder learns size,
  // epoch and commit ids in the same step and nobody can change them in between.
  EXPECT_EQ(lease.response.file_size_update().size_in_bytes(), 0);
  EXPECT_EQ(lease.response.file_size_update().truncate_epoch(), 0);
  EXPECT_FALSE(lease.response.get_file_size_response().ec_state().dirty());

  osd::StorageServiceRequest write = base;
  write.mutable_write_request()->mutable_write_ec_options()->set_object_commit_id(5);
  // A write that carries an object commit id is refused without the lease's owner, although the
  // lease is held: the request has to name the owner.
  EXPECT_EQ(Write(write, Pattern(300, 1)).error, -pbrpc::LOCK_EXPECTED);
  write.set_lock_owner_id("segment/12:1");
  ASSERT_EQ(Write(write, Pattern(300, 1)).error, 0);
  const Answer written = Send(Service::kGetEcStateProcId, ask);
  EXPECT_THAT(ObjectIds(EcStateOf(written)), ::testing::ElementsAre(5));
  // The object's id 5 is ahead of the stripe's committed id 0. Until a commit brings the two
  // together, the stripe is dirty.
  EXPECT_TRUE(EcStateOf(written).dirty());
  EXPECT_EQ(EcStateOf(written).commit_id(), 0);
  EXPECT_GT(EcStateOf(written).file_create_timestamp_ms(), 0);
  EXPECT_FALSE(EcStateOf(written).has_regenerate_truncate_zero());
  // Sets the mark to false, not to true: the two checks below tell a mark that is present and
  // false from one that is absent, which a plain read of the field cannot.
  ASSERT_TRUE(cluster_.storage(1).SetRegenerateTruncateZero(base.storage_file_id(), false));
  EXPECT_TRUE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).has_regenerate_truncate_zero());
  EXPECT_FALSE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).regenerate_truncate_zero());

  struct Case {
    const char* what;
    std::string owner;
    std::vector<int64_t> expected;
    bool repair_overwrite;
    int error;
  };
  // The object ids held are {5}. An expected list {5, 5} wants a second object that is not there,
  // while {5, 0} passes, since 0 stands for an object without a commit. A repair commits in spite
  // of the wrong id 4. The cases that are refused come first, so the stripe is still dirty when
  // the first commit goes through.
  const std::vector<Case> cases = {
      {"without the lease", "segment/12:2", {5}, false, -pbrpc::LOCK_EXPECTED},
      {"without an owner", "", {5}, false, -pbrpc::LOCK_EXPECTED},
      {"expecting another id", "segment/12:1", {4}, false, -pbrpc::COMMIT_ID_MISMATCH},
      {"expecting more objects", "segment/12:1", {5, 5}, false, -pbrpc::COMMIT_ID_MISMATCH},
      {"expecting the ids held", "segment/12:1", {5, 0}, false, 0},
      {"repairing over other ids", "segment/12:1", {4}, true, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    osd::StorageServiceRequest commit = base;
    commit.set_lock_owner_id(test.owner);
    osd::CommitEcStateRequest* request = commit.mutable_commit_ec_state_request();
    // The same commit id in each case; the outcome hangs on the owner, the expected ids and the
    // repair flag alone.
    request->set_commit_id(5);
    request->set_repair_overwrite(test.repair_overwrite);
    for (const int64_t id : test.expected) request->add_expected_object_commit_id(id);
    const Answer answer = Send(Service::kCommitEcStateProcId, commit);
    EXPECT_EQ(answer.error, test.error);
    if (answer.error == 0) {
      EXPECT_TRUE(answer.response.has_commit_ec_state_response());
      EXPECT_EQ(answer.response.file_size_update().size_in_bytes(), 300);
    }
  }
  const Answer committed = Send(Service::kGetEcStateProcId, ask);
  EXPECT_EQ(EcStateOf(committed).commit_id(), 5);
  EXPECT_FALSE(EcStateOf(committed).dirty());
  // Sent without a lock: reading the state is open to those who do not hold the lease, unlike
  // writing and committing.
  const Answer size = Send(Service::kGetFileSizeProcId, base);
  EXPECT_EQ(size.response.get_file_size_response().ec_state().commit_id(), 5);
  EXPECT_THAT(ObjectIds(size.response.get_file_size_response().ec_state()),
              ::testing::ElementsAre(5));

  // A truncate under a later commit id makes the stripe dirty again; one without the lease is
  // refused.
  osd::StorageServiceRequest truncate = base;
  truncate.mutable_truncate_request()->set_new_file_size(100);
  truncate.mutable_truncate_request()->set_truncate_epoch(1);
  // Commit id 6 is ahead of the committed 5, which makes the stripe dirty just as a write would.
  truncate.mutable_truncate_request()->mutable_truncate_ec_options()->set_ec_commit_id(6);
  EXPECT_EQ(Send(Service::kTruncateProcId, truncate).error, -pbrpc::LOCK_EXPECTED);
  truncate.set_lock_owner_id("segment/12:1");
  ASSERT_EQ(Send(Service::kTruncateProcId, truncate).error, 0);
  EXPECT_TRUE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).dirty());

  // Without the object commit ids when they are not asked for.
  osd::StorageServiceRequest short_ask = base;
  short_ask.mutable_get_ec_state_request();
  EXPECT_EQ(EcStateOf(Send(Service::kGetEcStateProcId, short_ask)).object_commit_ids_size(), 0);
}

TEST_P(StorageDoubleTest, LeasesHaveOneOwnerWaitersGetThemAtUnlockAndTheLoserCannotRenew) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest base = Request(open, 1);
  const std::string a = "segment/12:1";
  const std::string b = "segment/12:2";
  const Answer granted = TakeLease(base, a);
  ASSERT_EQ(granted.error, 0);
  ASSERT_EQ(granted.response.set_lock_response().locks_size(), 1);
  const osd::Lock& held = granted.response.set_lock_response().locks(0);
  EXPECT_EQ(held.lock_namespace(), osd::Lock::EC_LEASE);
  EXPECT_EQ(held.offset(), 0);
  EXPECT_EQ(held.length(), -1);
  EXPECT_EQ(held.owner_id(), a);
  EXPECT_GT(granted.response.set_lock_response().lock_timeout_timestamp_ms(), 0);

  EXPECT_EQ(TakeLease(base, b).error, EAGAIN);
  // A renewal carries no exclusive flag; the lease stays A's alone.
  osd::StorageServiceRequest renew = base;
  osd::Lock* lease = renew.mutable_set_lock_request()->add_lock();
  lease->set_owner_id(a);
  lease->set_offset(0);
  lease->set_length(-1);
  lease->set_lock_namespace(osd::Lock::EC_LEASE);
  renew.mutable_set_lock_request()->set_is_lock_renew(true);
  ASSERT_EQ(Send(Service::kSetLockProcId, renew).error, 0);
  // Asked again after the renewal: if the device took over the renewal's missing exclusive flag,
  // the lease would turn into a shared one, and a second owner could get in.
  EXPECT_EQ(TakeLease(base, b).error, EAGAIN);

  // The flag is atomic because the test reads it while the thread runs. The answer itself is a
  // plain variable and is read after join() only.
  std::atomic<bool> answered{false};
  Answer waited;
  std::thread waiter([&] {
    waited = TakeLease(base, b, /*wait=*/true);
    answered = true;
  });
  StorageDouble& device = cluster_.storage(1);
  // Waits up to about ten seconds until the device has put the request into its queue. Without
  // this the unlock could overtake the request, which would then get a free lease without having
  // waited.
  for (int i = 0; i < 10000 && device.waiting_lock_requests() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(device.waiting_lock_requests(), 1u);
  EXPECT_FALSE(answered.load());

  osd::StorageServiceRequest unlock = base;
  *unlock.mutable_unlock_request()->mutable_lock() = renew.set_lock_request().lock(0);
  ASSERT_EQ(Send(Service::kUnlockProcId, unlock).error, 0);
  waiter.join();
  ASSERT_EQ(waited.error, 0);
  ASSERT_EQ(waited.response.set_lock_response().locks_size(), 1);
  EXPECT_EQ(waited.response.set_lock_response().locks(0).owner_id(), b);
  // The first holder's lease went to the waiter, so its renewal fails instead of taking the lease
  // back.
  EXPECT_EQ(Send(Service::kSetLockProcId, renew).error, -pbrpc::LOST_LOCK);

  // A waiter also gets the lease when its holder's lease times out.
  answered = false;
  std::thread second([&] {
    waited = TakeLease(base, a, /*wait=*/true);
    answered = true;
  });
  for (int i = 0; i < 10000 && device.waiting_lock_requests() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(device.waiting_lock_requests(), 1u);
  EXPECT_FALSE(answered.load());
  // No unlock is sent this time: moving the clock has to make the device look at its waiting
  // requests by itself, or join() would not come back with the lease.
  cluster_.SetTimeOffsetMs(31000);
  second.join();
  ASSERT_EQ(waited.error, 0);
  ASSERT_EQ(waited.response.set_lock_response().locks_size(), 1);
  EXPECT_EQ(waited.response.set_lock_response().locks(0).owner_id(), a);

  // A waiter whose own owner unlocks the file gives up: its answer is EAGAIN.
  answered = false;
  std::thread third([&] {
    waited = TakeLease(base, b, /*wait=*/true);
    answered = true;
  });
  for (int i = 0; i < 10000 && device.waiting_lock_requests() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(device.waiting_lock_requests(), 1u);
  osd::StorageServiceRequest give_up = base;
  *give_up.mutable_unlock_request()->mutable_lock() = renew.set_lock_request().lock(0);
  // The unlock names the waiting owner, which does not hold the lease. It has no lock to give
  // back, so its effect is to end that owner's waiting request; the holder's lease is not touched.
  give_up.mutable_unlock_request()->mutable_lock()->set_owner_id(b);
  ASSERT_EQ(Send(Service::kUnlockProcId, give_up).error, 0);
  third.join();
  EXPECT_EQ(waited.error, EAGAIN);
  EXPECT_EQ(device.waiting_lock_requests(), 0u);
}

TEST_P(StorageDoubleTest, AVanishedWritersLeaseLapsesItsStripeStaysDirtyAndRestartsKeepOnlyState) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest base = Request(open, 1);
  osd::StorageServiceRequest ask = base;
  ask.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  StorageDouble& device = cluster_.storage(1);
  // A short lease, so that the 2000 ms added below are past its end while a lease of the usual
  // length would still run.
  device.SetLockLifetimeMs(1000);
  ASSERT_EQ(TakeLease(base, "writer/12:1").error, 0);
  osd::StorageServiceRequest write = base;
  write.set_lock_owner_id("writer/12:1");
  write.mutable_write_request()->mutable_write_ec_options()->set_object_commit_id(6);
  ASSERT_EQ(Write(write, Pattern(200, 2)).error, 0);

  // The writer vanishes. Once its lease period has passed, another owner gets the lease.
  EXPECT_EQ(TakeLease(base, "next/12:2").error, EAGAIN);
  // Moves the cluster's clock instead of sleeping.
  cluster_.SetTimeOffsetMs(2000);
  const Answer taken = TakeLease(base, "next/12:2");
  ASSERT_EQ(taken.error, 0);
  // The new holder sees the vanished writer's object id 6 in the answer to its lease call. With
  // that it can decide whether to commit the write or repair it.
  EXPECT_THAT(ObjectIds(taken.response.get_file_size_response().ec_state()),
              ::testing::ElementsAre(6));
  const Answer state = Send(Service::kGetEcStateProcId, ask);
  EXPECT_THAT(ObjectIds(EcStateOf(state)), ::testing::ElementsAre(6));
  EXPECT_TRUE(EcStateOf(state).dirty());
  // The old writer comes back with a write under the owner it used before. It must be refused, or
  // it would change data under the new holder's hands.
  EXPECT_EQ(Write(write, Pattern(200, 3)).error, -pbrpc::LOCK_EXPECTED);

  osd::StorageServiceRequest commit = base;
  commit.set_lock_owner_id("next/12:2");
  commit.mutable_commit_ec_state_request()->set_commit_id(6);
  commit.mutable_commit_ec_state_request()->add_expected_object_commit_id(6);
  ASSERT_EQ(Send(Service::kCommitEcStateProcId, commit).error, 0);

  // A restart that leaves the stripe ungracefully closed: the committed state stays, the lease
  // is gone.
  device.ScriptUngracefulRestart({base.storage_file_id()});
  cluster_.RestartStorage(1);
  // The first call after the restart may meet the connection the restart closed.
  const Answer restarted = Send(Service::kGetEcStateProcId, ask, "", kRpcRetryForever);
  ASSERT_EQ(restarted.error, 0);
  EXPECT_EQ(EcStateOf(restarted).commit_id(), 6);
  EXPECT_FALSE(EcStateOf(restarted).dirty());
  EXPECT_TRUE(EcStateOf(restarted).ungracefully_closed());
  // The commit succeeded before the restart with the same owner and ids; now it fails for the
  // lease alone, since leases are not kept over a restart.
  EXPECT_EQ(Send(Service::kCommitEcStateProcId, commit).error, -pbrpc::LOCK_EXPECTED);
  osd::StorageServiceRequest renew = base;
  osd::Lock* lease = renew.mutable_set_lock_request()->add_lock();
  lease->set_owner_id("next/12:2");
  lease->set_offset(0);
  lease->set_length(-1);
  lease->set_lock_namespace(osd::Lock::EC_LEASE);
  renew.mutable_set_lock_request()->set_is_lock_renew(true);
  EXPECT_EQ(Send(Service::kSetLockProcId, renew).error, -pbrpc::LOST_LOCK);

  // A commit of new writes is refused until a commit of the restored objects clears the mark; a
  // restore's commit that restored only some objects leaves it.
  ASSERT_EQ(TakeLease(base, "next/12:2").error, 0);
  // The lease is there again and the ids are right, so the mark is the one thing that can refuse
  // this commit.
  EXPECT_EQ(Send(Service::kCommitEcStateProcId, commit).error, -pbrpc::UNGRACEFULLY_CLOSED);
  EXPECT_TRUE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).ungracefully_closed());
  // A repair's commit is accepted while the mark is set, but it clears the mark only together with
  // all_objects_restored. Otherwise a repair that got half way would let normal writes resume on a
  // stripe with bad objects.
  commit.mutable_commit_ec_state_request()->set_repair_overwrite(true);
  ASSERT_EQ(Send(Service::kCommitEcStateProcId, commit).error, 0);
  EXPECT_TRUE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).ungracefully_closed());
  commit.mutable_commit_ec_state_request()->set_all_objects_restored(true);
  ASSERT_EQ(Send(Service::kCommitEcStateProcId, commit).error, 0);
  EXPECT_FALSE(EcStateOf(Send(Service::kGetEcStateProcId, ask)).ungracefully_closed());
  // Back to a plain commit, the same one that was refused above: once the mark is gone it goes
  // through.
  commit.mutable_commit_ec_state_request()->set_repair_overwrite(false);
  commit.mutable_commit_ec_state_request()->set_all_objects_restored(false);
  EXPECT_EQ(Send(Service::kCommitEcStateProcId, commit).error, 0);
}

// Byte-range locks live in the device's memory as leases do: a restart drops them, so that their
// holder's renewal is told the lock is lost and another owner gets it.
TEST_P(StorageDoubleTest, ARestartDropsByteRangeLocks) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest base = Request(open, 1);
  const auto set = [&](const osd::Lock& lock, bool renew) {
    osd::StorageServiceRequest request = base;
    *request.mutable_set_lock_request()->add_lock() = lock;
    if (renew) request.mutable_set_lock_request()->set_is_lock_renew(true);
    // Retries forever because the first call after the restart can meet a closed connection.
    // Answers such as EAGAIN and LOST_LOCK still come back at once, as the checks below show.
    return Send(Service::kSetLockProcId, request, "", kRpcRetryForever);
  };
  const osd::Lock mine = MakeLock("client-a", 1, 0, 100, true);
  ASSERT_EQ(set(mine, false).error, 0);
  EXPECT_EQ(set(MakeLock("client-b", 7, 50, 10, true), false).error, EAGAIN);
  cluster_.RestartStorage(1);
  EXPECT_EQ(set(mine, true).error, -pbrpc::LOST_LOCK);
  // The same request that was refused before the restart, now granted, since the lock in its way
  // is gone.
  EXPECT_EQ(set(MakeLock("client-b", 7, 50, 10, true), false).error, 0);
}

TEST_P(StorageDoubleTest, ResetsLostDataFlippedBytesAndLeaseAnswersWithoutLocks) {
  const pbrpc::openResponse open = Open("file");
  const osd::StorageServiceRequest base = Request(open, 1);
  osd::StorageServiceRequest ask = base;
  ask.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  ASSERT_EQ(TakeLease(base, "segment/12:1").error, 0);
  osd::StorageServiceRequest write = base;
  write.set_lock_owner_id("segment/12:1");
  write.mutable_write_request()->mutable_write_ec_options()->set_object_commit_id(2);
  const std::string bytes = Pattern(kBlock, 4);
  ASSERT_EQ(Write(write, bytes).error, 0);

  // A flipped byte with its checksum recomputed reads back without a checksum mismatch.
  ASSERT_TRUE(cluster_.storage_store().FlipByte(1, base.storage_file_id(), 0, 17));
  std::string mismatch;
  const std::string read =
      TakeBlocks(Read(base, 0, kBlock, true), kBlock, base.on_disk_format(), &mismatch);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
  ASSERT_EQ(read.size(), bytes.size());
  EXPECT_NE(read[17], bytes[17]);
  // The byte at 17 is the only one compared as different; those behind it must be as written, so
  // the flip did not shift or cut the block.
  EXPECT_EQ(read.substr(18), bytes.substr(18));

  // Lost data: ENTITY_NOT_FOUND, ENTITY_UNREADABLE for the EC state, until a reset.
  cluster_.storage_store().LoseData(1, base.storage_file_id());
  EXPECT_EQ(Send(Service::kGetEcStateProcId, ask).error, -pbrpc::ENTITY_UNREADABLE);
  EXPECT_EQ(Send(Service::kGetFileSizeProcId, base).error, -pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Read(base, 0, kBlock).error, -pbrpc::ENTITY_NOT_FOUND);
  osd::StorageServiceRequest reset = base;
  // A reset needs the lease like a write does, and the lease taken at the start is still there:
  // losing the data did not drop it.
  reset.set_lock_owner_id("segment/12:1");
  reset.mutable_reset_ec_file_request()->set_truncate_epoch(3);
  ASSERT_EQ(Send(Service::kResetFileForEcRebuildProcId, reset).error, 0);
  const Answer size = Send(Service::kGetFileSizeProcId, base);
  ASSERT_EQ(size.error, 0);
  EXPECT_EQ(size.response.file_size_update().size_in_bytes(), 0);
  // The file exists again, empty and at the epoch of the reset, and its object commit ids are
  // gone. A rebuild can then write the objects anew.
  EXPECT_EQ(size.response.file_size_update().truncate_epoch(), 3);
  EXPECT_EQ(size.response.get_file_size_response().ec_state().object_commit_ids_size(), 0);
  EXPECT_EQ(EcStateOf(Send(Service::kGetEcStateProcId, ask)).object_commit_ids_size(), 0);
  reset.clear_lock_owner_id();
  EXPECT_EQ(Send(Service::kResetFileForEcRebuildProcId, reset).error, -pbrpc::LOCK_EXPECTED);

  // A lease held by the test keeps other owners out and lets the test's owner commit.
  const std::string held_file =
      base.storage_file_id().substr(0, base.storage_file_id().find('#')) + "#0,1";
  // Puts the lease in place from the test's side, without a call, on the file of stripe 1. To the
  // client's owner it looks like a lease that some other client holds.
  cluster_.storage(1).HoldLease(held_file, "test/1:1", 60000);
  osd::StorageServiceRequest other = base;
  other.set_storage_file_id(held_file);
  EXPECT_EQ(TakeLease(other, "segment/12:1").error, EAGAIN);
  other.set_lock_owner_id("test/1:1");
  // No object ids are expected, as nothing was written to this stripe's file.
  other.mutable_commit_ec_state_request()->set_commit_id(1);
  ASSERT_EQ(Send(Service::kCommitEcStateProcId, other).error, 0);
  other.clear_commit_ec_state_request();
  other.mutable_get_ec_state_request();
  EXPECT_EQ(EcStateOf(Send(Service::kGetEcStateProcId, other)).commit_id(), 1);

  // Scripted read failures reach the caller as their error types.
  for (const pbrpc::ErrorType type :
       {pbrpc::MAJORITY_INACCESSIBLE, pbrpc::DEVICE_IO_ERROR, pbrpc::OBJECT_CHECKSUM_MISMATCH}) {
    // The scripted answer is good for one call, so each round sets its own.
    cluster_.storage(1).Script({Service::kReadProcId, base.storage_file_id(), StorageFault::kAnswer,
                                Response::Error(type, "scripted"), 1});
    EXPECT_EQ(Read(base, 0, kBlock).error, -type) << pbrpc::ErrorType_Name(type);
  }

  // A storage service that offers no leases answers the lease call without a lock answer.
  cluster_.storage(1).Script(
      {Service::kGetFileSizeProcId, base.storage_file_id(), StorageFault::kNoLockResponse, {}, 1});
  const Answer no_lock = TakeLease(base, "segment/12:1");
  ASSERT_EQ(no_lock.error, 0);
  // The call succeeds and still brings no lease. A caller must look for the lock answer, not just
  // for an error, before it believes that it holds the lease.
  EXPECT_FALSE(no_lock.response.has_set_lock_response());
  EXPECT_TRUE(no_lock.response.has_file_size_update());
}

// Runs each TEST_P of this fixture once per hosting, with the hosting's name as the end of the
// test's name. The fixtures derived from it below are suites of their own: they need their own
// instantiation, and the tests above are not run again for them.
INSTANTIATE_TEST_SUITE_P(Hostings, StorageDoubleTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const auto& info) { return std::string(HostingName(info.param)); });

// A 4+2 erasure-coded volume over six devices, with explicit segment lengths.
class ErasureCodedVolumeTest : public StorageDoubleTest {
 protected:
  static constexpr int64_t kFirstSegment = 1 << 20;
  static constexpr int64_t kLaterSegments = 2 << 20;

  ErasureCodedVolumeTest() : StorageDoubleTest(CodedOptions()) {}

  static TestClusterOptions CodedOptions() {
    TestClusterOptions options;
    options.hosting = GetParam();
    // One device for each of the 4 + 2 stripes, so that no two stripes of a segment have to share
    // a device.
    options.storage_devices = 6;
    options.metadata.data_stripes = 4;
    options.metadata.parity_stripes = 2;
    options.metadata.striping_method = pbrpc::DistributionSchema::BLOCK_LEVEL;
    // The first segment is 1 MiB long and the next ones 2 MiB, so the segments start at 0, 1 MiB
    // and 3 MiB. Unequal lengths show whether the start offsets are added up or wrongly computed
    // as index times length.
    options.metadata.segment_lengths = {kFirstSegment, kLaterSegments};
    return options;
  }
};

TEST_P(ErasureCodedVolumeTest, FilesHaveCodedLayoutsOverSixDevicesAndKeepTheirEcRecords) {
  const pbrpc::openResponse open = Open("coded");
  const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
  const pbrpc::DistributionSchema& distribution = descriptor.distribution();
  EXPECT_EQ(distribution.data_stripe_count(), 4);
  EXPECT_EQ(distribution.code_stripe_count(), 2);
  EXPECT_EQ(distribution.coding_method(), pbrpc::DistributionSchema::REED_SOLOMON);
  EXPECT_EQ(distribution.striping_method(), pbrpc::DistributionSchema::BLOCK_LEVEL);
  // Each stripe has a single copy; it is the two code stripes that make up for lost devices, not
  // replicas.
  EXPECT_EQ(descriptor.replication_factor(), 1);
  ASSERT_EQ(descriptor.file_layout().segment_size(), 1);
  const pbrpc::Segment& first = descriptor.file_layout().segment(0);
  EXPECT_EQ(first.length(), kFirstSegment);
  EXPECT_EQ(first.distribution().coding_method(), pbrpc::DistributionSchema::REED_SOLOMON);
  ASSERT_EQ(first.stripe_size(), 6);
  std::set<int64_t> devices;
  for (const pbrpc::ReplicaSet& stripe : first.stripe()) {
    ASSERT_EQ(stripe.device_id_size(), 1);
    devices.insert(stripe.device_id(0));
  }
  // A set drops duplicates, so six entries mean six different devices.
  EXPECT_EQ(devices.size(), 6u);
  EXPECT_EQ(descriptor.access_capability().allowed_device_id_size(), 6);

  // Every stripe is its own file at its device, leased and written on its own.
  const pbrpc::ReplicaSet& parity = first.stripe(5);
  // Request fills in stripe 0, so the replica set and the file id are replaced below by those of
  // stripe 5, the last of the six. The capability can stay, as it allows all six devices.
  osd::StorageServiceRequest stripe = Request(open, parity.device_id(0));
  *stripe.mutable_replica_set() = parity;
  stripe.set_storage_file_id(descriptor.access_capability().global_file_id() + "#0,5");
  ASSERT_EQ(TakeLease(stripe, "segment/12:9").error, 0);
  stripe.set_lock_owner_id("segment/12:9");
  stripe.mutable_write_request()->mutable_write_ec_options()->set_object_commit_id(1);
  ASSERT_EQ(Write(stripe, Pattern(kBlock, 3)).error, 0);
  EXPECT_TRUE(cluster_.storage_store().HasFile(parity.device_id(0), stripe.storage_file_id()));

  pbrpc::GetOrCreateSegmentRequest segment;
  *segment.mutable_access_capability() = descriptor.access_capability();
  // The first byte of the third segment, 3 MiB. Being exactly on the border, it also shows that a
  // segment does not include its end offset: with 3 MiB still in the second segment, the layout
  // would stop at two.
  segment.set_offset(kFirstSegment + kLaterSegments);
  pbrpc::GetOrCreateSegmentResponse grown;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::get_or_create_segment, segment, &grown), 0);
  ASSERT_EQ(grown.file_layout().segment_size(), 3);
  EXPECT_EQ(grown.file_layout().segment(1).start_offset(), kFirstSegment);
  EXPECT_EQ(grown.file_layout().segment(1).length(), kLaterSegments);
  EXPECT_EQ(grown.file_layout().segment(2).start_offset(), kFirstSegment + kLaterSegments);
  EXPECT_EQ(grown.file_layout().segment(2).stripe_size(), 6);

  const int64_t id = open.stat().file_id();
  EXPECT_FALSE(cluster_.metadata(uuid_).EcRecord(id).restored_ec_file);
  pbrpc::UpdateFileSizeRequest update;
  *update.mutable_access_capability() = descriptor.access_capability();
  update.mutable_file_size_record()->set_logical_size_in_bytes(4096);
  update.mutable_file_size_record()->set_truncate_epoch(0);
  update.set_restored_ec_file(true);
  auto* catchup = update.mutable_ec_catchup_record();
  catchup->add_segment_offsets_to_catchup(kFirstSegment);
  catchup->add_catched_up_segment_offsets(0);
  catchup->set_file_layout_version(2);
  pbrpc::UpdateFileSizeResponse updated;
  ASSERT_EQ(Mrc(&pbrpc::MRCService::update_file_size, update, &updated), 0);
  // Looked up in the metadata double after the update, since the size update's answer is not where
  // the record is kept.
  const MetadataDouble::EcFileRecord record = cluster_.metadata(uuid_).EcRecord(id);
  EXPECT_TRUE(record.restored_ec_file);
  ASSERT_TRUE(record.has_catchup_record);
  EXPECT_THAT(record.segment_offsets_to_catchup, ::testing::ElementsAre(kFirstSegment));
  EXPECT_THAT(record.catched_up_segment_offsets, ::testing::ElementsAre(0));
  EXPECT_EQ(record.file_layout_version, 2);
}

INSTANTIATE_TEST_SUITE_P(Hostings, ErasureCodedVolumeTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const auto& info) { return std::string(HostingName(info.param)); });

// Files striped without coding: two stripes of two devices each, taken in turn per file.
class PlainStripedVolumeTest : public StorageDoubleTest {
 protected:
  PlainStripedVolumeTest() : StorageDoubleTest(StripedOptions()) {}

  static TestClusterOptions StripedOptions() {
    TestClusterOptions options;
    options.hosting = GetParam();
    // Two stripes with two replicas each take all four devices: the first stripe gets 1 and 2, the
    // second 3 and 4.
    options.storage_devices = 4;
    options.metadata.plain_stripes = 2;
    options.metadata.replication_factor = 2;
    return options;
  }
};

TEST_P(PlainStripedVolumeTest, FilesHaveStripesOfReplicaSetsWithoutCoding) {
  const pbrpc::openResponse open = Open("striped");
  const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
  EXPECT_EQ(descriptor.distribution().data_stripe_count(), 2);
  EXPECT_EQ(descriptor.distribution().code_stripe_count(), 0);
  EXPECT_EQ(descriptor.distribution().coding_method(), pbrpc::DistributionSchema::NONE);
  EXPECT_EQ(descriptor.distribution().striping_method(), pbrpc::DistributionSchema::OBJECT_LEVEL);
  EXPECT_EQ(descriptor.replication_factor(), 2);
  ASSERT_EQ(descriptor.file_layout().segment_size(), 1);
  const pbrpc::Segment& segment = descriptor.file_layout().segment(0);
  ASSERT_EQ(segment.stripe_size(), 2);
  EXPECT_THAT(segment.stripe(0).device_id(), ::testing::ElementsAre(1, 2));
  EXPECT_THAT(segment.stripe(1).device_id(), ::testing::ElementsAre(3, 4));
  EXPECT_THAT(descriptor.access_capability().allowed_device_id(),
              ::testing::UnorderedElementsAre(1, 2, 3, 4));
}

INSTANTIATE_TEST_SUITE_P(Hostings, PlainStripedVolumeTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const auto& info) { return std::string(HostingName(info.param)); });

// A gate in the devices' serving path: the first call on the held file waits there, with its
// file locked, until the gate opens.
class ServeGate {
 public:
  // Has to be called before the call that is to be held. Calls on other files pass the gate
  // without waiting.
  void Hold(const std::string& storage_file_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_file_ = storage_file_id;
  }

  void Pass(const std::string& storage_file_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After the first call has entered, later ones pass, even on the held file and even while the
    // first still waits.
    if (storage_file_id != held_file_ || entered_) return;
    entered_ = true;
    // Both sides wait on the same condition variable, each with its own predicate: this wakes the
    // test in WaitEntered, and Open wakes the held call.
    changed_.notify_all();
    // Waiting gives the mutex back, so calls on other files can go through Pass meanwhile. If it
    // stayed locked, the gate itself would hold up the other devices, and the test would blame the
    // double for it.
    changed_.wait(lock, [this] { return open_; });
  }

  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after ten seconds and returns false, so that a call that does not arrive fails the
    // test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays open for good: a call that reaches the wait after this goes on at once.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_file_;
  bool entered_ = false;
  bool open_ = false;
};

class ConcurrentServingTest : public StorageDoubleTest {
 protected:
  // The gate is made here and passed on, because the base class builds and starts the cluster
  // before the member gate_ exists, and the cluster's options need the gate already.
  ConcurrentServingTest() : ConcurrentServingTest(std::make_shared<ServeGate>()) {}

  std::shared_ptr<ServeGate> gate_;

 private:
  // The base class is initialized before the members, so the options have taken their copy of the
  // pointer by the time it is moved into gate_.
  explicit ConcurrentServingTest(std::shared_ptr<ServeGate> gate)
      : StorageDoubleTest(GatedOptions(gate)), gate_(std::move(gate)) {}

  static TestClusterOptions GatedOptions(const std::shared_ptr<ServeGate>& gate) {
    TestClusterOptions options = Options();
    // The callback holds a shared pointer of its own. The member gate_ is destroyed before the
    // base class's cluster, so a callback with a plain reference could reach a gate that is gone
    // while the cluster still shuts down.
    options.storage.while_serving = [gate](const std::string& id) { gate->Pass(id); };
    return options;
  }
};

// A device that is busy with a call does not hold up the answers of the other devices, as the
// lock requests of a lease go to all stripes' devices at once.
TEST_P(ConcurrentServingTest, ACallHeldOnOneDeviceLetsAnotherDeviceAnswerMeanwhile) {
  const osd::StorageServiceRequest held = Request(Open("held"), 1);
  const osd::StorageServiceRequest other = Request(Open("other"), 2);
  // Makes both stubs on this thread; made inside the two threads below, they would be inserted
  // into the map at the same time.
  Device(1);
  Device(2);
  gate_->Hold(held.storage_file_id());
  std::future<Answer> first = std::async(std::launch::async, [&] {
    return TakeLease(held, "segment/1:1");
  });
  // The second call starts only when the first one is known to stand in the gate. Otherwise it
  // could be answered before the first arrived, and the test would pass without having tested
  // anything.
  ASSERT_TRUE(gate_->WaitEntered());
  std::future<Answer> second = std::async(std::launch::async, [&] {
    return TakeLease(other, "segment/2:1");
  });
  // The result is kept and checked after the gate is open. Ten seconds without an answer mean that
  // device 2 was held up.
  const bool answered_meanwhile =
      second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opened before the answers are fetched, since the held call cannot end until then and
  // first.get() would wait for it.
  gate_->Open();
  EXPECT_TRUE(answered_meanwhile) << "device 2 waited for the call held on device 1";
  const Answer other_answer = second.get();
  EXPECT_EQ(other_answer.error, 0);
  EXPECT_EQ(other_answer.response.set_lock_response().locks_size(), 1);
  const Answer held_answer = first.get();
  EXPECT_EQ(held_answer.error, 0);
  EXPECT_EQ(held_answer.response.set_lock_response().locks_size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Hostings, ConcurrentServingTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const auto& info) { return std::string(HostingName(info.param)); });

// A capability that verified once is remembered by its bytes: any change to it, and any other
// key, is checked afresh and refused, however often the original verified before.
TEST(CapabilitySignatureTest, AChangeAfterVerifyingIsRefused) {
  pbrpc::FileAccessCapability capability;
  capability.set_global_file_id("volume:7");
  capability.set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
  capability.set_global_expiration_timestamp_ms(5000);
  capability.add_allowed_device_id(1);
  SignCapability(kDefaultCapabilityKey, &capability);
  ASSERT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, capability));
  // The second call is the one that can be answered from memory; the changes below are then tried
  // against a capability that is remembered already.
  ASSERT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, capability));

  struct Case {
    const char* name;
    std::function<void(pbrpc::FileAccessCapability*)> change;
  };
  const std::vector<Case> cases = {
      {"later expiry",
       [](pbrpc::FileAccessCapability* c) { c->set_global_expiration_timestamp_ms(9000); }},
      {"writing mode",
       [](pbrpc::FileAccessCapability* c) {
         c->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
       }},
      {"another device", [](pbrpc::FileAccessCapability* c) { c->add_allowed_device_id(2); }},
      {"another file", [](pbrpc::FileAccessCapability* c) { c->set_global_file_id("volume:8"); }},
      {"no signature", [](pbrpc::FileAccessCapability* c) { c->clear_signature(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed on a copy, so each case differs from the verified capability in one field, and the
    // original stays for the last check.
    pbrpc::FileAccessCapability changed = capability;
    c.change(&changed);
    EXPECT_FALSE(IsCapabilitySigned(kDefaultCapabilityKey, changed));
  }
  EXPECT_FALSE(IsCapabilitySigned("another key", capability));
  // The refusals must not have pushed the good capability out or marked it as bad.
  EXPECT_TRUE(IsCapabilitySigned(kDefaultCapabilityKey, capability));
}

TEST(StorageDoubleEncryptionTest, EncryptedVolumesAnswerASystemContextAndSegmentKeys) {
  // Declared before the cluster and the client, as in the fixture, so that it outlives both. This
  // test builds its own cluster because it needs other options and runs on the in-process hosting
  // alone.
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  TestClusterOptions options;
  options.hosting = Hosting::kInProcess;
  options.metadata.encrypted = true;
  TestCluster cluster(options);
  cluster.Start();
  ClusterClient client(&cluster, ClientOptions());
  PosixClient fs(client.factory(), cluster.volumes().front().uuid);
  fs.As("root", {"root"});
  pbrpc::openResponse open;
  ASSERT_EQ(fs.Open(kRoot, "secret", kCreateRw, 0600, &open), 0);
  ASSERT_TRUE(open.has_encryption_context());
  EXPECT_EQ(open.encryption_context().key_owner(), pbrpc::FileEncryptionContext::SYSTEM);
  const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
  // Encrypted volumes use the format with block lengths, so their requests get block entries with
  // a length when they go by the descriptor's format.
  EXPECT_EQ(descriptor.on_disk_format().persistent_format(),
            pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  ASSERT_TRUE(descriptor.file_layout().segment(0).has_encryption_key());
  EXPECT_EQ(descriptor.file_layout().segment(0).encryption_key().segment_key().size(), 64u);
  EXPECT_EQ(descriptor.replication_factor(), 1);
}

}  // namespace
}  // namespace storage_double_test
}  // namespace norvane::testing
