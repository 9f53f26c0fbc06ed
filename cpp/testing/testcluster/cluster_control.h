// The control commands of norvane-testcluster (--control): one command per line on standard
// input, one answer per command on standard output ("ok ..." or "error <why>"), so that a soak
// or a person can restart the doubles and script faults while the gateway runs against them.
//
//   restart-metadata <volume name>       the volume's metadata service goes down and up again
//   stop-metadata <volume name>          the volume's metadata service goes down (refuses
//                                        connections)
//   start-metadata <volume name>         and comes up again at the same address
//   restart-storage <device id>|all      the storage device (or every one) goes down and up
//                                        again; what it stored stays
//   stop-storage <device id>             the storage device goes down (refuses connections)
//   start-storage <device id>            and comes up again at the same address
//   corrupt-crc <n>                      the next <n> read answers of every device carry wrong
//                                        checksums, also those of reads that ask for
//                                        verification (in place of earlier scripts)
//   files <device id>                    "ok" and the stripe files on the device
//   object <device id> <stripe file> <n> "ok <length> <hash>": the valid bytes of one object,
//                                        as their length and 64-bit FNV-1a hash in hex
//                                        ("ok 0 -" when missing)
//   object-data <device id> <stripe file> <n>
//                                        "ok <hex>": the valid bytes of one object in hex
//   ec-state <device id> <stripe file>   "ok commit <id> dirty <0|1> ungraceful <0|1>
//                                        max_object_commit <id> size <size>": the stripe
//                                        file's erasure-coding state and size record
//   storage-calls [<device id>]          "ok read=<n> write=<n> updateEcObjectCommitId=<n>
//                                        commitEcState=<n> other=<n>": the storage service calls
//                                        every device (or the one named) has served, summed, by
//                                        method
//   time-offset <ms>                     the cluster's global time: the process clock plus <ms>
//   storage-time-offset <ms>             the storage devices' clocks alone: the process clock
//                                        plus <ms> (a device whose clock lags the cluster's)
//   locks <device id> <stripe file>      "ok <offset>+<length> ...": the locks and leases the
//                                        device holds on the stripe file
//   unlock-splits-locks on|off           whether every device's unlocks of part of a lock keep
//                                        the rest of it, as POSIX does ("on"), or take every
//                                        lock of the owner that shares a byte with the range
//                                        away whole ("off", the default)
//   lock-lifetime <ms>                   locks and leases that the storage devices grant from
//                                        now on hold <ms> (1000 to 3600000; 30000 at start)
//   virtual-ip-holder <ip>               "ok <requestor>": who holds the registry's lease of the
//                                        virtual IP now ("ok -" when nobody does: none was
//                                        granted, or its holder stopped renewing it in time)
//   renew-without-locks <times>          the next <times> lock renewals of every device are
//                                        answered success with no lock in the list
//   write-size-beyond <times>            the next <times> write answers of every device carry
//                                        the size record 2^62
//   endless-listing <volume name> <times>
//                                        the next <times> readdir answers of the volume's
//                                        metadata service list a directory without end: 1,000
//                                        names n<k>.. of their own after each cursor, and a new
//                                        cursor
//   failing-setattr <volume name> <file id> <error type>[:<POSIX errno>] <times>
//                                        the next <times> setAttr calls of the volume's
//                                        metadata service are served; those of the file are
//                                        answered with the error instead (one file that fails
//                                        beside others that are served)
//   stat <volume name> <file id> <field> <value> <times>
//                                        the next <times> getAttr and lookupEntry answers of the
//                                        volume's metadata service carry <value> (a number,
//                                        "min" or "max") in posix_attrs.<field> (size,
//                                        allocated_bytes, nlinks, mode, block_size) when they
//                                        are the file's
//   delay <node> <interface> <proc> <ms> <times>
//                                        the next <times> calls are served and answered late
//   pace <node> <interface> <proc> <bytes per s> <times>
//                                        the next <times> calls are served and their answers
//                                        sent at <bytes per s>, steadily, as over a slow link
//   error <node> <interface> <proc> <error type>[:<POSIX errno>] <times>
//                                        the next <times> calls are answered with the error
//                                        (an ErrorType name, and a POSIXErrno name such as
//                                        "ERRNO:POSIX_ERROR_EINVAL"); the service never sees them
//   drop <node> <interface> <proc> <times>
//                                        the next <times> calls find their connection reset;
//                                        the service never sees them
//   hold <node> <interface> <proc> <times>
//                                        the next <times> calls are served and their answers
//                                        held back until release-held: what they change is
//                                        changed, only the answer is late
//   held                                 "ok <n>": the answers held back now
//   release-held                         every answer held back goes out now
//   clear-scripts                        every node forgets its scripts
//   scripts-left <node>                  "ok <n>": the node's scripts not used up yet
//   calls <node> <interface> <proc>      "ok <n>": the node's calls of the procedure so far
//   renewals <volume name> swap|foreign|raise <times>
//                                        the next <times> renewal answers of the volume's
//                                        metadata service are rewritten as a hostile service
//                                        would: "swap" gives each entry the capability of the
//                                        next one (of another file of the answer), "foreign"
//                                        makes each entry's capability name a file the volume
//                                        does not have, both signed as the service signs;
//                                        "raise" raises the version of each layout and of
//                                        each of its replica sets, by one more at each answer
//                                        (1, 2, ...), as a service that moves the file's
//                                        replicas at every renewal
//   lose-next-write                      the next data write of any storage device is
//                                        acknowledged and never stored (a planted fault; only
//                                        with NORVANE_STORAGE_LOSE_WRITE=1 in the environment)
//   namespace <volume name>              "entry <file id> <mode in octal> <size> <path>" per
//                                        name of the volume's namespace, then "end"
//   ec-record <volume name> <file id>    "ok restored <0|1> catchup <offsets> caught_up <offsets>
//                                        layout <version>": what the file's last size updates
//                                        said of its erasure coding (the segments still to
//                                        catch up and those caught up, by start offset, comma
//                                        separated, "-" for none)
//   file-data <volume name> <file id>    what the first storage device of the file's first
//                                        stripe holds: "size <size record, -1 for none>", the
//                                        bytes up to that size as "data <hex>" lines, then "end"
//
// <node> is "metadata:<volume name>" or "storage:<device id>". End of input stops the cluster
// as SIGTERM does.

#ifndef NORVANE_TESTING_TESTCLUSTER_CLUSTER_CONTROL_H_
#define NORVANE_TESTING_TESTCLUSTER_CLUSTER_CONTROL_H_

#include <atomic>
#include <string>
#include <thread>

namespace norvane::testing {

class TestCluster;

// Serves one command; returns its answer (without the line end; "namespace" answers several
// lines). Runs on the thread that owns the cluster's changes.
std::string RunClusterCommand(TestCluster* cluster, const std::string& line);

// Reads commands from standard input on a thread of its own until Stop or end of input; at end
// of input it sends SIGTERM to the process.
class ClusterControl {
 public:
  explicit ClusterControl(TestCluster* cluster);
  // Stop.
  ~ClusterControl();
  ClusterControl(const ClusterControl&) = delete;
  ClusterControl& operator=(const ClusterControl&) = delete;

  void Stop();

 private:
  void Loop();

  TestCluster* const cluster_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_TESTCLUSTER_CLUSTER_CONTROL_H_
