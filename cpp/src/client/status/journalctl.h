// Journalctl: reads records back from the local systemd journal and returns them as one text,
// either as log lines in the system's own line format (HTML for the status pages, or plain
// text) or as a JSON array of records (the application's own fields, or every field).
//
// The journal is reached through JournalHandle, a narrow view of the sd_journal_* calls, opened
// by a replaceable function so that tests can feed canned records.
//
// Thread-safety: every call opens and closes its own journal handle and keeps no state; calls
// may run in parallel. SetJournalOpenFunction is meant for tests, while no call runs.

#ifndef NORVANE_STATUS_JOURNALCTL_H_
#define NORVANE_STATUS_JOURNALCTL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace norvane {

// One open journal. Each operation stands for the sd_journal_* call of the same name and returns
// what it returns: 0 or more on success, a negative errno on failure.
class JournalHandle {
 public:
  virtual ~JournalHandle() = default;

  // One "FIELD=value" match; matches on one field are alternatives, on different fields all
  // must hold.
  virtual int AddMatch(const std::string& match) = 0;
  virtual int SeekRealtimeUsec(uint64_t usec) = 0;
  virtual int SeekTail() = 0;
  // Moves up to `skip` matching entries back; returns how many it moved.
  virtual int PreviousSkip(uint64_t skip) = 0;
  // Moves to the next matching entry; 0 at the end.
  virtual int Next() = 0;
  // The fields of the current entry: RestartData, then EnumerateAvailableData until it returns
  // 0 or less. `field` ("NAME=value", not NUL-terminated) stays valid until the next call.
  virtual void RestartData() = 0;
  virtual int EnumerateAvailableData(std::string_view* field) = 0;
  virtual int GetRealtimeUsec(uint64_t* usec) = 0;
  // `boot_id` receives the boot id as 32 lower-case hexadecimal digits.
  virtual int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) = 0;
  virtual int GetCursor(std::string* cursor) = 0;
};

// Opens the local journal into `*journal`; returns 0 or a negative errno.
using JournalOpenFunction = int (*)(std::unique_ptr<JournalHandle>* journal);

// Installs `open` for every later Journalctl call (nullptr restores the local systemd journal);
// returns the function installed before.
JournalOpenFunction SetJournalOpenFunction(JournalOpenFunction open);

class Journalctl {
 public:
  // The output form of GetLog.
  enum JsonType : int32_t {
    kNoJson = 0,    // log lines rendered by RenderEntries
    kJson = 1,      // JSON array, records reduced to the application's own fields
    kJsonFull = 2,  // JSON array, records with every field and the journal's address fields
  };

  Journalctl() = delete;

  // The journal's records as one text. Filters (all must hold): "NORVANE_SERVICE_UUID=" +
  // `service_uuid` when not empty, "_PID=" + `pid` when above 0, "SOFTWARE=norvane" when
  // `own_software_only`, "_TRANSPORT=kernel" when `kernel_only`, and a PRIORITY of 0 to
  // `max_priority` when that is 0 or more. Reading starts at `since_usec` (wall-clock
  // microseconds) when above 0, else with the last `max_entries` matching entries when that is 1
  // or more, else at the start; at most `max_entries` entries are read when above 0, and with 0
  // or less the whole journal is: callers that pass a count from outside bound it. With `html` the
  // text is made for embedding in a page (the JSON forms inside "<pre>", every journal text
  // escaped). Returns "" when the journal cannot be opened, filtered or positioned (logged).
  static std::string GetLog(int64_t max_entries, bool own_software_only, JsonType json_type,
                            bool html, int pid, const std::string& service_uuid, int max_priority,
                            bool kernel_only, int64_t since_usec);

  // Log lines for a text holding one JSON record per line (a trailing comma on a line is
  // ignored): one line per record in the line format of the log, with `html` inside the markup
  // of the log page (the full record as a hover text, a class by level). Lines that cannot be
  // rendered are logged at Info and skipped; records without a time are skipped silently.
  static std::string RenderEntries(const std::string& lines, bool html);
};

}  // namespace norvane

#endif  // NORVANE_STATUS_JOURNALCTL_H_
