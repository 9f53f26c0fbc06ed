// Trace hooks: the scopes, annotations and per-request logs with which operations mark their
// steps ("InodeOperations::GetAttr::begin" / "::end", "rpc::ConnectionHandle::ReceiveHandler").
//
// No tracing back end is attached: every hook records nothing and costs a call or the storing of
// two words, so the hooks may stay on every hot path. Labels must be static texts.
//
// Thread-safety: the hooks share no state; a scope or log belongs to the flow that made it.

#ifndef NORVANE_THREADS_TRACE_H_
#define NORVANE_THREADS_TRACE_H_

#include <cstddef>
#include <vector>

namespace norvane {

// An opaque span of a tracing back end; none exists.
class TraceSpan;

// Brackets a step with a begin and an end label.
class TraceScope {
 public:
  TraceScope(const char* begin, const char* end) : end_(end) {}
  ~TraceScope() {}
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  [[maybe_unused]] const char* end_;
  [[maybe_unused]] TraceSpan* span_ = nullptr;
};

// Marks a point inside `scope`.
inline void TraceAnnotate(TraceScope* scope, const char* label) {}

// The events of one request; stays empty.
class TraceLog {
 public:
  TraceLog() = default;
  explicit TraceLog(size_t capacity) {}

  void Annotate(const char* label) {}

 private:
  std::vector<const char*> events_;
};

// Always null.
inline TraceSpan* GetCurrentTraceSpan() {
  return nullptr;
}
inline void RetainTraceSpan(TraceSpan* span) {}
inline void ReleaseTraceSpan(TraceSpan* span) {}

}  // namespace norvane

#endif  // NORVANE_THREADS_TRACE_H_
