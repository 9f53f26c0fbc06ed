/*
 * Tests how the module makes, encodes, parses and releases file handles, with the bridge replaced
 * by BridgeDouble and the server by GaneshaHost. Objects come either straight from the constructor
 * or from wire bytes and paths, and their wire form is compared with bytes built here by hand.
 * Both doubles are process-wide, so the fixture resets or measures them before each test and
 * checks afterwards that no object or bridge handle is left. A test must therefore release each
 * object it obtains.
 */
#include "fsal/FSAL_NORVANE/handle.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/main.h"
#include "fsal/FSAL_NORVANE/wire_handle.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fsal/bridge_double.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace {

using norvane::testing::BridgeDouble;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;

// Every byte of the two halves differs, so swapped halves or a wrong byte order would show in the
// comparisons.
constexpr fsal_uint128_t kVolume = {0x0011223344556677ULL, 0x8899aabbccddeeffULL};
constexpr fsal_uint128_t kOtherVolume = {0x1111111111111111ULL, 0x2222222222222222ULL};
// The volume id that stands for the multi-volume root. The legacy text "::MULTI-VOLUME::" must
// convert to it.
constexpr fsal_uint128_t kMultiVolume = {0, 1};
constexpr uint64_t kRootId = 1;

std::string Bytes(const void* data, size_t length) {
  return std::string(static_cast<const char*>(data), length);
}

// The 45 bytes of the wire handle of `volume` and `file_id` as the layout defines them.
std::string ExpectedWireHandle(fsal_uint128_t volume, uint64_t file_id) {
  // The fields are packed without padding: magic at 0, version at 1, volume high at 5 and low at
  // 13, file id at 21. The snapshot version at 29 and the reserved word at 37 stay zero, and 37 +
  // 8 gives the 45 bytes. Most fields are unaligned, hence memcpy.
  std::string bytes(45, '\0');
  bytes[0] = 0x4E;
  const uint32_t version = 1;
  memcpy(&bytes[1], &version, 4);
  memcpy(&bytes[5], &volume.high, 8);
  memcpy(&bytes[13], &volume.low, 8);
  memcpy(&bytes[21], &file_id, 8);
  return bytes;
}

// A legacy handle: the UUID text, its NUL, padding, and the file id at byte 40.
std::string LegacyHandle(const std::string& uuid_text, uint64_t file_id) {
  // 40 bytes of text plus 8 of file id. A UUID text of 36 characters leaves a NUL at 36 and
  // padding up to 39. The cap of 40 keeps a longer text out of the id, and a text of exactly 40
  // leaves no NUL at all, which one test relies on.
  std::string bytes(48, '\0');
  memcpy(&bytes[0], uuid_text.data(), std::min<size_t>(uuid_text.size(), 40));
  memcpy(&bytes[40], &file_id, 8);
  return bytes;
}

// Owns the export records and keeps the leak accounting. Exports are freed only in TearDown,
// because objects point to their export until they are released.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeDouble::Get().Reset();
    GaneshaHost::Get().ClearLog();
    // No module is loaded here, so the operation table that new objects point to has to be filled
    // by hand before any object is made.
    handle_ops_init(&NORVANE.handle_ops);
    // The host's count is not reset between tests, so TearDown compares against this starting
    // value.
    live_at_start_ = GaneshaHost::Get().LiveObjectHandles();
    BridgeDouble::Get().AddFile(kVolume, kRootId, S_IFDIR | 0755);
    // The trailing slash matters: the root of an export mounted at "/vol/dir" is looked up as
    // "/vol/dir/".
    BridgeDouble::Get().AddPath("/vol/dir/", kVolume, kRootId);
  }

  void TearDown() override {
    for (norvane_fsal_export* exp : exports_) {
      free(exp->mount_path);
      free(exp);
    }
    // Catches objects leaked on failure paths too, and the next line does the same for handles
    // held through the bridge.
    EXPECT_EQ(GaneshaHost::Get().LiveObjectHandles(), live_at_start_);
    EXPECT_EQ(BridgeDouble::Get().TotalLiveHandles(), 0);
  }

  // An export record as export creation leaves it: zero-filled, host part initialised.
  struct fsal_export* MakeExport(const char* mount_path) {
    // Being zero-filled, the record has no root volume yet, so the first handle presented to it
    // triggers a root lookup. The fixture keeps ownership, and callers must not free the result.
    auto* exp = static_cast<norvane_fsal_export*>(calloc(1, sizeof(norvane_fsal_export)));
    fsal_export_init(&exp->exp);
    exp->mount_path = strdup(mount_path);
    exports_.push_back(exp);
    return &exp->exp;
  }

  // An object record of `file_id` in `volume`, made the way handlers make them.
  struct fsal_obj_handle* NewObject(fsal_uint128_t volume, uint64_t file_id, mode_t mode,
                                    struct fsal_export* exp) {
    // Only the inode and the mode are set. The mode decides the object's type, and with it whether
    // release closes a descriptor.
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = file_id;
    st.st_mode = mode;
    return &new_norvane_fsal_obj_handle(nullptr, volume.high, volume.low, file_id, 5, &st, exp)
                ->handle;
  }

  std::string WireOf(struct fsal_obj_handle* obj) {
    char buffer[64];
    // On entry len is the room in the buffer and on return the bytes written, so the string below
    // is cut to 45 bytes rather than 64.
    struct gsh_buffdesc desc = {buffer, sizeof(buffer)};
    const fsal_status_t status = obj->obj_ops->handle_to_wire(obj, FSAL_DIGEST_NFSV4, &desc);
    EXPECT_EQ(status.major, ERR_FSAL_NO_ERROR);
    return Bytes(buffer, desc.len);
  }

  // The length is separate from the string so that a test can present only a prefix; it must not
  // exceed the size of bytes.
  fsal_status_t Present(struct fsal_export* exp, std::string bytes, size_t length,
                        struct fsal_obj_handle** obj, struct fsal_attrlist* attrs = nullptr) {
    // The descriptor only points at the bytes, so they are kept in the fixture. The next call
    // overwrites them, which also makes this helper unfit for several threads.
    presented_ = std::move(bytes);
    struct gsh_buffdesc desc = {presented_.data(), length};
    return norvane_create_handle(exp, &desc, obj, attrs);
  }

  std::vector<norvane_fsal_export*> exports_;
  std::string presented_;
  int live_at_start_ = 0;
};

TEST_F(HandleTest, NewObjectCarriesTheWireHandleOfItsVolumeAndFile) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  struct fsal_obj_handle* obj = NewObject(kVolume, 5, S_IFREG | 0644, exp);
  // Written out literally instead of calling ExpectedWireHandle, so the layout is checked
  // independently. Each number starts with its lowest byte: the high half 0x0011223344556677
  // begins with 77. The lengths 5 + 8 + 8 + 8 + 16 add up to 45.
  const std::string expected =
      std::string("\x4E\x01\x00\x00\x00", 5) +
      std::string("\x77\x66\x55\x44\x33\x22\x11\x00", 8) +
      std::string("\xff\xee\xdd\xcc\xbb\xaa\x99\x88", 8) +
      std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(16, '\0');
  EXPECT_EQ(WireOf(obj), expected);
  EXPECT_EQ(obj->type, REGULAR_FILE);
  EXPECT_EQ(obj->fileid, 5u);
  EXPECT_EQ(obj->fsid.major, 0x0A91C54Cu);
  EXPECT_EQ(obj->fsal, exp->fsal);
  EXPECT_EQ(get_private_handle(obj)->fd.fsal_fd.fsal_export, exp);
  EXPECT_EQ(get_private_handle(obj)->fd.fsal_fd.fd_type, FSAL_FD_GLOBAL);
  EXPECT_EQ(obj->obj_ops, &NORVANE.handle_ops);
  EXPECT_EQ(BridgeDouble::Get().LiveHandles(kVolume, 5), 1);
  // The volume is logged as its two halves in unsigned decimal. The low half has its top bit set,
  // so a signed format would print a negative number.
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "creating new fh for inode 5 with volume uuid 4822678189205111 9843086184167632639"));

  norvane_fsal_obj_handle* record = get_private_handle(obj);
  EXPECT_EQ(get_volume_uuid(record).high, kVolume.high);
  EXPECT_EQ(get_snapshot_version(record), 0);
  // The setter changes the id inside the wire handle itself, so whatever reads the handle later
  // sees 9, including the release.
  EXPECT_EQ(set_file_or_directory_id(record, 9), 9u);
  EXPECT_EQ(get_file_or_directory_id(record), 9u);
  obj->obj_ops->release(obj);
  EXPECT_EQ(BridgeDouble::Get().LiveHandles(kVolume, 9), -1);  // released under its new id
  // The object was counted under 5 but released under 9, leaving 1 and -1. These two calls bring
  // both counts back to 0 for TearDown.
  BridgeDouble::Get().Notify(kVolume, 9, 1);
  BridgeDouble::Get().Notify(kVolume, 5, -1);
}

// The same file reached through two objects must give equal keys, or the host would take them for
// two files.
TEST_F(HandleTest, WireHandleRoundTripGivesTheSameKey) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  BridgeDouble::Get().AddFile(kVolume, 5, S_IFREG | 0644);
  struct fsal_obj_handle* first = NewObject(kVolume, 5, S_IFREG | 0644, exp);
  std::string wire = WireOf(first);
  ASSERT_EQ(wire, ExpectedWireHandle(kVolume, 5));

  // The host announces the handle's size, then builds the object from it.
  struct gsh_buffdesc desc = {wire.data(), wire.size()};
  ASSERT_EQ(norvane_wire_to_host(exp, FSAL_DIGEST_NFSV4, &desc, 0).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(desc.len, 45u);
  struct fsal_obj_handle* second = nullptr;
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  // The mask tells the call which attributes the caller wants filled in.
  attrs.request_mask = ATTR_TYPE | ATTR_SIZE | ATTR_MODE;
  const fsal_status_t status = norvane_create_handle(exp, &desc, &second, &attrs);
  ASSERT_EQ(status.major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(status.minor, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(attrs.expire_time_attr, 5);
  EXPECT_EQ(attrs.type, REGULAR_FILE);

  // A key is not a copy: its address points into the object's own wire handle. It is valid only
  // while the object lives, so the releases come after the comparison.
  struct gsh_buffdesc first_key, second_key;
  first->obj_ops->handle_to_key(first, &first_key);
  second->obj_ops->handle_to_key(second, &second_key);
  EXPECT_EQ(first_key.len, 45u);
  EXPECT_EQ(first_key.addr, &get_private_handle(first)->wire_handle);
  EXPECT_EQ(Bytes(first_key.addr, first_key.len), Bytes(second_key.addr, second_key.len));
  // Two objects for one file hold two bridge handles, one each, and both must be released.
  EXPECT_EQ(BridgeDouble::Get().LiveHandles(kVolume, 5), 2);
  first->obj_ops->release(first);
  second->obj_ops->release(second);
}

TEST_F(HandleTest, HandleToWireChecksItsArguments) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  struct fsal_obj_handle* obj = NewObject(kVolume, 5, S_IFDIR | 0755, exp);
  char buffer[64];
  // One byte less than the 45 a handle needs, while the real buffer is larger, so only the stated
  // length can cause the refusal.
  struct gsh_buffdesc short_desc = {buffer, 44};
  EXPECT_EQ(norvane_handle_to_wire(obj, FSAL_DIGEST_NFSV3, &short_desc).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Precondition fh_desc->len >= get_handle_size() failed in norvane_handle_to_wire"));
  struct gsh_buffdesc desc = {buffer, sizeof(buffer)};
  EXPECT_EQ(norvane_handle_to_wire(nullptr, FSAL_DIGEST_NFSV3, &desc).major, ERR_FSAL_INVAL);
  EXPECT_EQ(norvane_handle_to_wire(obj, FSAL_DIGEST_NFSV3, &desc).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(desc.len, 45u);

  // The key call reports nothing back, so the log is the only evidence. Clearing it first keeps
  // earlier lines from satisfying the check.
  GaneshaHost::Get().ClearLog();
  norvane_handle_to_key(nullptr, &desc);
  EXPECT_TRUE(GaneshaHost::Get().Logged("Precondition obj_hdl != NULL failed in norvane_handle_to_key"));
  obj->obj_ops->release(obj);
}

// The host may pass more bytes than the handle has. This call trims the length to the handle's own
// size, 45 for a current one and 48 for a legacy one, and leaves it unchanged when it refuses.
TEST_F(HandleTest, WireToHostAnnouncesTheHandlesOwnSize) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  // 19 bytes of trailing filler bring the current handle to 64. The legacy one grows from 48 to
  // 53.
  const std::string current = ExpectedWireHandle(kVolume, 5) + std::string(19, 'x');
  const std::string legacy = LegacyHandle("00112233-4455-6677-8899-aabbccddeeff", 5) + "extra";
  const struct {
    const std::string* bytes;
    size_t presented;
    fsal_errors_t major;
    size_t announced;
  } cases[] = {
      {&current, 45, ERR_FSAL_NO_ERROR, 45},  {&current, 64, ERR_FSAL_NO_ERROR, 45},
      {&current, 44, ERR_FSAL_BADHANDLE, 44}, {&legacy, 48, ERR_FSAL_NO_ERROR, 48},
      {&legacy, 53, ERR_FSAL_NO_ERROR, 48},   {&legacy, 45, ERR_FSAL_BADHANDLE, 45},
      {&legacy, 0, ERR_FSAL_BADHANDLE, 0},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, because the descriptor needs a writable address.
    std::string bytes = *c.bytes;
    struct gsh_buffdesc desc = {bytes.data(), c.presented};
    EXPECT_EQ(norvane_wire_to_host(exp, FSAL_DIGEST_NFSV3, &desc, 0).major, c.major)
        << c.presented;
    EXPECT_EQ(desc.len, c.announced) << c.presented;
  }
  // A null address breaks the call's precondition and gives ERR_FSAL_INVAL, unlike a handle that
  // is merely too short.
  struct gsh_buffdesc no_address = {nullptr, 45};
  EXPECT_EQ(norvane_wire_to_host(exp, FSAL_DIGEST_NFSV3, &no_address, 0).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Precondition fh_desc != NULL && fh_desc->addr != NULL failed in norvane_wire_to_host"));
}

// Unlike norvane_wire_to_host, creating a handle does not trim. One byte too many is
// ERR_FSAL_FAULT, and one too few or unreadable text is ERR_FSAL_BADHANDLE.
TEST_F(HandleTest, MalformedPresentedHandlesAreRefusedWithoutABridgeCall) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  BridgeDouble::Get().AddFile(kVolume, 5, S_IFREG | 0644);
  // The extra byte keeps the oversized cases, 46 and 49, inside the string.
  const std::string current = ExpectedWireHandle(kVolume, 5) + "x";
  const std::string legacy = LegacyHandle("00112233-4455-6677-8899-aabbccddeeff", 5) + "x";
  // Forty letters fill the whole text field right up to the file id, so the parser must not look
  // for the end of the text beyond it.
  std::string unterminated = LegacyHandle(std::string(40, 'a'), 5);
  const std::string bad_text = LegacyHandle("00112233-4455-6677-8899-aabbccddeeZZ", 5);
  const std::string short_text = LegacyHandle("00112233-4455", 5);
  const struct {
    const std::string* bytes;
    size_t presented;
    fsal_errors_t major;
  } cases[] = {
      {&current, 46, ERR_FSAL_FAULT},      {&current, 44, ERR_FSAL_BADHANDLE},
      {&current, 1, ERR_FSAL_BADHANDLE},   {&current, 0, ERR_FSAL_BADHANDLE},
      {&legacy, 49, ERR_FSAL_FAULT},       {&legacy, 47, ERR_FSAL_BADHANDLE},
      {&legacy, 45, ERR_FSAL_BADHANDLE},   {&unterminated, 48, ERR_FSAL_BADHANDLE},
      {&bad_text, 48, ERR_FSAL_BADHANDLE}, {&short_text, 48, ERR_FSAL_BADHANDLE},
  };
  for (const auto& c : cases) {
    // Starts as a non-null junk pointer, so the null check below proves that the call itself
    // clears the output on failure.
    struct fsal_obj_handle* obj = reinterpret_cast<struct fsal_obj_handle*>(1);
    const fsal_status_t status = Present(exp, *c.bytes, c.presented, &obj);
    EXPECT_EQ(status.major, c.major) << c.presented;
    EXPECT_EQ(status.minor, 0);
    EXPECT_EQ(obj, nullptr);
  }
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Check hdl_desc->len <= get_handle_size() failed in norvane_create_handle"));
  // The file exists in the double, so a count of 0 shows that each refusal came from the bytes
  // alone.
  EXPECT_EQ(BridgeDouble::Get().GetattrCalls(), 0);
}

TEST_F(HandleTest, LegacyHandleIsConvertedToACurrentOne) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  BridgeDouble::Get().AddFile(kVolume, 5, S_IFREG | 0644);
  struct fsal_obj_handle* obj = nullptr;
  // The UUID is in upper case here, and the letters' case must make no difference to the volume.
  // The object then carries the current 45-byte form, while the log keeps the text as presented.
  ASSERT_EQ(Present(exp, LegacyHandle("00112233-4455-6677-8899-AABBCCDDEEFF", 5), 48, &obj).major,
            ERR_FSAL_NO_ERROR);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(WireOf(obj), ExpectedWireHandle(kVolume, 5));
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "converting legacy handle, volume 00112233-4455-6677-8899-AABBCCDDEEFF, "
      "file_or_directory_id 5"));
  obj->obj_ops->release(obj);

  // The multi-volume root's legacy text, in the multi-volume export.
  struct fsal_export* root_export = MakeExport("/");
  BridgeDouble::Get().AddFile(kMultiVolume, 1, S_IFDIR | 0755);
  BridgeDouble::Get().AddPath("/", kMultiVolume, 1);
  // This text is not a UUID, so it needs its own conversion. It is presented to the "/" export
  // because another export would hold it to its own volume.
  ASSERT_EQ(Present(root_export, LegacyHandle("::MULTI-VOLUME::", 1), 48, &obj).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(WireOf(obj), ExpectedWireHandle(kMultiVolume, 1));
  obj->obj_ops->release(obj);
}

// The module hands out handles of version 1 with snapshot version 0 and a reserved word of 0. A
// handle with anything else there was not made by it: another version may place its fields
// elsewhere, and a snapshot's handle served as the live file would read and write the live data.
TEST_F(HandleTest, ASnapshotAReservedWordOrAnotherVersionIsABadHandle) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  BridgeDouble::Get().AddFile(kVolume, 5, S_IFREG | 0644);
  // This handle is accepted first, so every later refusal can only come from the one field that
  // was overwritten.
  const std::string sound = ExpectedWireHandle(kVolume, 5);
  struct fsal_obj_handle* obj = nullptr;
  ASSERT_EQ(Present(exp, sound, 45, &obj).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(WireOf(obj), sound);
  EXPECT_EQ(get_snapshot_version(get_private_handle(obj)), 0);
  obj->obj_ops->release(obj);

  // Describes one overwrite: size bytes of value are written at offset into an otherwise good
  // handle.
  struct Case {
    const char* name;
    size_t offset;
    uint64_t value;
    size_t size;
  };
  // Offset 1 is the version, 29 the snapshot version and 37 the reserved word. Values at both ends
  // of the range catch a check that tests only a few bits or treats the field as signed.
  const std::vector<Case> cases = {
      {"version 0", 1, 0, 4},
      {"version 2", 1, 2, 4},
      {"version 7", 1, 7, 4},
      {"version 0xffffffff", 1, 0xffffffffu, 4},
      {"snapshot version 3", 29, 3, 8},
      {"snapshot version -1", 29, ~uint64_t{0}, 8},
      {"reserved word 1", 37, 1, 8},
      {"reserved word with its top bit", 37, uint64_t{1} << 63, 8},
  };
  // The accepted handle may already have reached the bridge, so the count is compared with this
  // value and not with 0.
  const int getattrs = BridgeDouble::Get().GetattrCalls();
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::string wire = sound;
    // For the 4-byte version this copies the first half of a 64-bit value, which is its low half
    // on a little-endian machine.
    memcpy(&wire[entry.offset], &entry.value, entry.size);
    fsal_uint128_t volume{};
    uint64_t file_id = 0;
    // Checks the parser directly and then through norvane_create_handle, which must turn
    // kMalformed into ERR_FSAL_BADHANDLE.
    EXPECT_EQ(norvane::fsal::ParsePresentedHandle(wire.data(), wire.size(), &volume, &file_id),
              norvane::fsal::PresentedHandle::kMalformed);
    obj = nullptr;
    EXPECT_EQ(Present(exp, wire, 45, &obj).major, ERR_FSAL_BADHANDLE);
    EXPECT_EQ(obj, nullptr);
  }
  EXPECT_EQ(BridgeDouble::Get().GetattrCalls(), getattrs);
}

TEST_F(HandleTest, HandlesOfAnotherVolumeAreStaleOutsideTheMultiVolumeRoot) {
  // The file does exist in the other volume, so a stale answer can only come from the volume
  // check.
  BridgeDouble::Get().AddFile(kOtherVolume, 5, S_IFREG | 0600);
  struct fsal_obj_handle* obj = nullptr;

  // The export's root volume is looked up on demand when no root lookup recorded it.
  struct fsal_export* exp = MakeExport("/vol/dir");
  const fsal_status_t status = Present(exp, ExpectedWireHandle(kOtherVolume, 5), 45, &obj);
  EXPECT_EQ(status.major, ERR_FSAL_STALE);
  EXPECT_EQ(status.minor, 0);
  EXPECT_EQ(obj, nullptr);
  // The volume is compared before any attributes are fetched. The single lookup is for the
  // export's root, made under the server process's own uid.
  EXPECT_EQ(BridgeDouble::Get().GetattrCalls(), 0);
  EXPECT_THAT(BridgeDouble::Get().LookedUpPaths(), ::testing::ElementsAre("/vol/dir/"));
  EXPECT_EQ(BridgeDouble::Get().LookupContexts()[0].uid, getuid());

  // A legacy handle is held to the same rule, and the root volume is not looked up again.
  EXPECT_EQ(
      Present(exp, LegacyHandle("11111111-1111-1111-2222-222222222222", 5), 48, &obj).major,
      ERR_FSAL_STALE);
  // Still one lookup: the root volume found for the first handle is kept in the export.
  EXPECT_EQ(BridgeDouble::Get().LookedUpPaths().size(), 1u);

  // An export whose root cannot be resolved validates nothing.
  struct fsal_export* gone = MakeExport("/gone");
  // The handle itself names an existing file. The error is that of the failed root lookup, not a
  // stale handle.
  EXPECT_EQ(Present(gone, ExpectedWireHandle(kVolume, 1), 45, &obj).major, ERR_FSAL_NOENT);

  // The multi-volume root reaches every volume.
  BridgeDouble::Get().AddFile(kMultiVolume, 1, S_IFDIR | 0755);
  BridgeDouble::Get().AddPath("/", kMultiVolume, 1);
  struct fsal_export* root_export = MakeExport("/");
  // The same handle that was stale for "/vol/dir" is accepted here.
  ASSERT_EQ(Present(root_export, ExpectedWireHandle(kOtherVolume, 5), 45, &obj).major,
            ERR_FSAL_NO_ERROR);
  obj->obj_ops->release(obj);
}

// The export has no root volume recorded yet, so the threads' first calls compete to look it up.
// None may see a half-written volume, which would turn a good handle stale or the reverse.
TEST_F(HandleTest, WorkerThreadsPresentHandlesToAFreshExportAtOnce) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  BridgeDouble::Get().AddFile(kVolume, 5, S_IFREG | 0644);
  BridgeDouble::Get().AddFile(kOtherVolume, 5, S_IFREG | 0644);
  const std::string own = ExpectedWireHandle(kVolume, 5);
  const std::string other = ExpectedWireHandle(kOtherVolume, 5);
  std::vector<std::thread> workers;
  // One counter per thread, so no lock is needed. The counters are read only after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // captured by reference and outlives the threads, since they are joined below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Even rounds present the export's own volume and must succeed; odd rounds present the
        // other one and must be stale. Bytes and descriptor are local to the round, so nothing but
        // the export is shared.
        std::string bytes = (i % 2 == 0) ? own : other;
        struct gsh_buffdesc desc = {bytes.data(), bytes.size()};
        struct fsal_obj_handle* obj = nullptr;
        const fsal_status_t status = norvane_create_handle(exp, &desc, &obj, nullptr);
        const fsal_errors_t expected = (i % 2 == 0) ? ERR_FSAL_NO_ERROR : ERR_FSAL_STALE;
        if (status.major != expected) ++failures[t];
        // Each thread releases what it obtained, so the live counts are back to their start when
        // TearDown looks.
        if (obj != nullptr) obj->obj_ops->release(obj);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

TEST_F(HandleTest, CreateHandleConvertsBridgeFailures) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  struct fsal_obj_handle* obj = nullptr;
  // A file that no longer exists, whether the bridge answers ESTALE or ENOENT (as the library
  // does for an id it no longer finds): a stale handle, not a missing name.
  EXPECT_EQ(Present(exp, ExpectedWireHandle(kVolume, 99), 45, &obj).major, ERR_FSAL_STALE);
  BridgeDouble::Get().AddFile(kVolume, 6, S_IFREG | 0644);
  BridgeDouble::Get().FailGetattr(kVolume, 6, -ENOENT);
  EXPECT_EQ(Present(exp, ExpectedWireHandle(kVolume, 6), 45, &obj).major, ERR_FSAL_STALE);
  EXPECT_EQ(obj, nullptr);

  // Attributes the stat cannot supply: no object.
  BridgeDouble::Get().AddFile(kVolume, 7, S_IFREG | 0644);
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  // The size alone could be supplied, but one attribute that cannot be makes the whole request
  // fail. TearDown also verifies that this failure leaves no handle behind.
  attrs.request_mask = ATTR_SIZE | 0x2000;
  EXPECT_EQ(Present(exp, ExpectedWireHandle(kVolume, 7), 45, &obj, &attrs).major,
            ERR_FSAL_ATTRNOTSUPP);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "norvane_create_handle: could not set all requested attributes"));
}

TEST_F(HandleTest, LookupPathResolvesBelowTheExportWithTheServersIdentity) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  BridgeDouble::Get().AddFile(kVolume, 8, S_IFDIR | 0700);
  BridgeDouble::Get().AddPath("/vol/dir/sub", kVolume, 8);
  // The lookup needs a current request: it removes the request's export path from the given path
  // and appends the rest to the mount path. "/export/a/sub" becomes "/vol/dir/sub", and
  // "/export/a" becomes "/vol/dir/".
  HostRequest request;
  // The caller has its own uid, gid and two groups, so the checks below would show if any of them
  // reached the bridge.
  request.SetExportPath("/export/a").SetCaller(1000, 1000, {5, 6});

  struct fsal_obj_handle* obj = nullptr;
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = ATTR_TYPE | ATTR_MODE;
  ASSERT_EQ(norvane_lookup_path(exp, "/export/a", &obj, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(obj->type, DIRECTORY);
  // A path lookup gives attributes an expiry of 1, where norvane_create_handle gives 5.
  EXPECT_EQ(attrs.expire_time_attr, 1);
  EXPECT_EQ(WireOf(obj), ExpectedWireHandle(kVolume, kRootId));
  // Looking up the export's own path also records its root in the export record.
  EXPECT_EQ(reinterpret_cast<norvane_fsal_export*>(exp)->root_file_id, kRootId);
  obj->obj_ops->release(obj);

  ASSERT_EQ(norvane_lookup_path(exp, "/export/a/sub", &obj, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(obj->fileid, 8u);
  // A path below the export leaves the export's root as it was.
  EXPECT_EQ(reinterpret_cast<norvane_fsal_export*>(exp)->root_file_id, kRootId);
  obj->obj_ops->release(obj);

  EXPECT_THAT(BridgeDouble::Get().LookedUpPaths(),
              ::testing::ElementsAre("/vol/dir/", "/vol/dir/sub"));
  // Both lookups must run as the server process, with no supplementary groups.
  for (const fsal_request_context& ctx : BridgeDouble::Get().LookupContexts()) {
    EXPECT_EQ(ctx.uid, getuid());
    EXPECT_EQ(ctx.gid, getgid());
    EXPECT_EQ(ctx.group_count, 0u);
  }

  // A missing name stays ERR_FSAL_NOENT here, whereas a missing file behind a handle is stale. The
  // -2 in the log is the bridge's negative ENOENT.
  EXPECT_EQ(norvane_lookup_path(exp, "/export/a/missing", &obj, nullptr).major, ERR_FSAL_NOENT);
  // The variable still held the released object from before, so null shows that the failed call
  // overwrote it.
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(GaneshaHost::Get().Logged("fsal_lookup_path: getattr failed (-2)"));
  EXPECT_EQ(norvane_lookup_path(exp, "", &obj, nullptr).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Precondition path != NULL && strlen(path) > 0 failed in norvane_lookup_path"));
}

TEST_F(HandleTest, ReleaseClosesOnlyARegularFilesOwnDescriptor) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  // The host counts closes over the whole process, so only the difference matters.
  const int closes = GaneshaHost::Get().CloseFdCalls();
  // Directories and symbolic links must be released without any close call.
  for (mode_t mode : {S_IFDIR | 0755, S_IFLNK | 0777}) {
    struct fsal_obj_handle* obj = NewObject(kVolume, 5, mode, exp);
    obj->obj_ops->release(obj);
  }
  EXPECT_EQ(GaneshaHost::Get().CloseFdCalls(), closes);

  struct fsal_obj_handle* file = NewObject(kVolume, 6, S_IFREG | 0644, exp);
  file->obj_ops->release(file);
  EXPECT_EQ(GaneshaHost::Get().CloseFdCalls(), closes + 1);

  // A failed close is logged and the release goes on.
  file = NewObject(kVolume, 7, S_IFREG | 0644, exp);
  // Armed just before the release, whose close is the next one, so the failure hits that call.
  GaneshaHost::Get().FailNextClose(fsalstat(ERR_FSAL_IO, EIO));
  file->obj_ops->release(file);
  EXPECT_TRUE(GaneshaHost::Get().Logged("status I/O error error 5: Input/output error(5)"));
  // The bridge handle is given back even though the close failed; stopping at the error would leak
  // it.
  EXPECT_EQ(BridgeDouble::Get().LiveHandles(kVolume, 7), 0);

  // A null object must be logged and ignored rather than dereferenced.
  norvane_release(nullptr);
  EXPECT_TRUE(GaneshaHost::Get().Logged("Precondition obj_hdl != NULL failed in norvane_release"));
}

TEST_F(HandleTest, AWireHandleWithoutMagicIsReportedAtFatalLevel) {
  struct fsal_export* exp = MakeExport("/vol/dir");
  struct fsal_obj_handle* obj = NewObject(kVolume, 5, S_IFDIR | 0755, exp);
  // Damages the first byte of the handle, which the accessors check before they read any field.
  get_private_handle(obj)->wire_handle.magic = 0;
  // The message dumps the handle's first bytes: 00 is the cleared magic, 01 00 00 00 the version,
  // and 77 66 the start of the volume. The abort happens in a child process, so the object here
  // still exists.
  EXPECT_DEATH(get_file_or_directory_id(get_private_handle(obj)),
               "FATAL Invalid or unconverted v1 handle 00 01 00 00 00 77 66");
  // The release reads the file id from the handle too, so the magic has to be restored first or
  // this process would end as well.
  get_private_handle(obj)->wire_handle.magic = 0x4E;
  obj->obj_ops->release(obj);
}

}  // namespace
