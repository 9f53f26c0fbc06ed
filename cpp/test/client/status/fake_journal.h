// An in-memory journal for the tests of the journal reader and the log page: canned entries that
// Journalctl reads through its JournalHandle seam, with the matching and positioning rules of the
// systemd journal (matches on one field are alternatives, on different fields all must hold;
// after a seek to the tail, PreviousSkip(n) lands on the n-th matching entry from the end and
// Next moves beyond the current entry).
//
// One FakeJournal is installed at a time, for its scope. It records the calls Journalctl makes.

#ifndef NORVANE_TEST_STATUS_FAKE_JOURNAL_H_
#define NORVANE_TEST_STATUS_FAKE_JOURNAL_H_

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/status/journalctl.h"

namespace norvane::testing {

struct FakeJournalEntry {
  std::vector<std::string> fields;  // "NAME=value" texts as the journal stores them
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
  std::string boot_id = "0123456789abcdef0123456789abcdef";
  std::string cursor = "s=1;i=1";
  int address_fields_error = 0;  // a negative errno makes GetRealtimeUsec fail
};

class FakeJournal {
 public:
  explicit FakeJournal(std::vector<FakeJournalEntry> entries = {}) : entries_(std::move(entries)) {
    previous_ = SetJournalOpenFunction(&Open);
    Current() = this;
  }
  ~FakeJournal() {
    Current() = nullptr;
    SetJournalOpenFunction(previous_);
  }
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;

  // Negative errnos that make the next opens, matches or seeks fail.
  int open_error = 0;
  int match_error = 0;
  int seek_error = 0;

  // The calls made, e.g. "match _PID=12", "seek_tail", "previous_skip 10", "seek_realtime 5".
  const std::vector<std::string>& calls() const { return calls_; }
  std::vector<std::string> matches() const {
    std::vector<std::string> result;
    for (const std::string& call : calls_) {
      if (call.rfind("match ", 0) == 0) result.push_back(call.substr(6));
    }
    return result;
  }
  int opens() const { return opens_; }

 private:
  class Handle : public JournalHandle {
   public:
    explicit Handle(FakeJournal* journal) : journal_(journal) {}

    int AddMatch(const std::string& match) override {
      journal_->calls_.push_back("match " + match);
      if (journal_->match_error < 0) return journal_->match_error;
      const size_t equals = match.find('=');
      if (equals == std::string::npos) return -EINVAL;
      matches_[match.substr(0, equals)].insert(match);
      return 0;
    }
    int SeekRealtimeUsec(uint64_t usec) override {
      journal_->calls_.push_back("seek_realtime " + std::to_string(usec));
      if (journal_->seek_error < 0) return journal_->seek_error;
      position_ = -1;
      for (size_t i = 0; i < entries().size(); ++i) {
        if (entries()[i].realtime_usec >= usec) break;
        position_ = static_cast<int64_t>(i);
      }
      return 0;
    }
    int SeekTail() override {
      journal_->calls_.push_back("seek_tail");
      if (journal_->seek_error < 0) return journal_->seek_error;
      position_ = static_cast<int64_t>(entries().size());
      return 0;
    }
    int PreviousSkip(uint64_t skip) override {
      journal_->calls_.push_back("previous_skip " + std::to_string(skip));
      int moved = 0;
      for (uint64_t i = 0; i < skip; ++i) {
        int64_t candidate = position_ - 1;
        while (candidate >= 0 && !Matches(entries()[static_cast<size_t>(candidate)])) {
          --candidate;
        }
        if (candidate < 0) break;
        position_ = candidate;
        ++moved;
      }
      return moved;
    }
    int Next() override {
      int64_t candidate = position_ + 1;
      while (candidate < static_cast<int64_t>(entries().size()) &&
             !Matches(entries()[static_cast<size_t>(candidate)])) {
        ++candidate;
      }
      if (candidate >= static_cast<int64_t>(entries().size())) return 0;
      position_ = candidate;
      data_index_ = 0;
      return 1;
    }
    void RestartData() override { data_index_ = 0; }
    int EnumerateAvailableData(std::string_view* field) override {
      const FakeJournalEntry& entry = CurrentEntry();
      if (data_index_ >= entry.fields.size()) return 0;
      *field = entry.fields[data_index_++];
      return 1;
    }
    int GetRealtimeUsec(uint64_t* usec) override {
      if (CurrentEntry().address_fields_error < 0) return CurrentEntry().address_fields_error;
      *usec = CurrentEntry().realtime_usec;
      return 0;
    }
    int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) override {
      *usec = CurrentEntry().monotonic_usec;
      *boot_id = CurrentEntry().boot_id;
      return 0;
    }
    int GetCursor(std::string* cursor) override {
      *cursor = CurrentEntry().cursor;
      return 0;
    }

   private:
    const std::vector<FakeJournalEntry>& entries() const { return journal_->entries_; }
    const FakeJournalEntry& CurrentEntry() const {
      return entries()[static_cast<size_t>(position_)];
    }
    bool Matches(const FakeJournalEntry& entry) const {
      for (const auto& [name, alternatives] : matches_) {
        bool any = false;
        for (const std::string& field : entry.fields) {
          if (alternatives.count(field) != 0) any = true;
        }
        if (!any) return false;
      }
      return true;
    }

    FakeJournal* journal_;
    std::map<std::string, std::set<std::string>> matches_;
    int64_t position_ = -1;  // -1 before the first entry, size() at the tail
    size_t data_index_ = 0;
  };

  static FakeJournal*& Current() {
    static FakeJournal* current = nullptr;
    return current;
  }
  static int Open(std::unique_ptr<JournalHandle>* journal) {
    FakeJournal* fake = Current();
    ++fake->opens_;
    if (fake->open_error < 0) return fake->open_error;
    *journal = std::make_unique<Handle>(fake);
    return 0;
  }

  std::vector<FakeJournalEntry> entries_;
  std::vector<std::string> calls_;
  int opens_ = 0;
  JournalOpenFunction previous_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_STATUS_FAKE_JOURNAL_H_
