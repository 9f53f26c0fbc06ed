/*
 * Keeps a retry mode and a forced flag per thread, plus one override for the process, and resolves
 * them to a single mode at each query. Scopes save and restore both thread values together, while
 * the plain setters overwrite with nothing to bring the old value back. The text and number
 * conversions touch none of this state.
 */
#include "client/threads/rpc_mode.h"

#include <atomic>

#include "client/log/logging.h"

namespace norvane {
namespace {

thread_local RpcRetryMode t_thread_mode = kRpcRetryUndefined;
thread_local bool t_thread_mode_forced = false;

// Written once when the RPC layer starts; atomic so that late readers need no lock.
std::atomic<int32_t> g_process_mode{kRpcRetryUndefined};

}  // namespace

std::string RpcRetryModeToString(RpcRetryMode mode) {
  switch (mode) {
    case kRpcRetryUndefined:
      return "undefined";
    case kRpcRetryForever:
      return "forever";
    case kRpcRetryForeverUnlessFull:
      return "forever-unless-full";
    case kRpcRetryInteractive:
      return "interactive";
    case kRpcRetryOnlyRedirect:
      return "only-redirect";
    case kRpcRetryNever:
      return "never";
    case kRpcRetryMaintenance:
      return "maintenance";
  }
  return "invalid";
}

RpcRetryMode ParseRpcRetryMode(const std::string& text) {
  if (text == "interactive") return kRpcRetryInteractive;
  if (text == "forever-unless-full") return kRpcRetryForeverUnlessFull;
  if (text == "forever") return kRpcRetryForever;
  // Not the inverse of RpcRetryModeToString: "never" gives mode 4, which prints as
  // "only-redirect", and that text parsed again falls through to undefined.
  if (text == "never") return kRpcRetryOnlyRedirect;
  if (text == "undefined") return kRpcRetryUndefined;
  if (text == "maintenance") return kRpcRetryMaintenance;
  LOG(WARNING) << "Unknown RPC retry mode " << text << ". Fallback to undefined.";
  return kRpcRetryUndefined;
}

RpcRetryMode RpcRetryModeFromProto(int value) {
  switch (value) {
    case 1:
      return kRpcRetryForever;
    case 2:
      return kRpcRetryForeverUnlessFull;
    case 3:
      return kRpcRetryInteractive;
    case 4:
      return kRpcRetryOnlyRedirect;
    // Schema numbers and enum values part here: 5 becomes mode 6, where a plain cast would yield
    // kRpcRetryNever.
    case 5:
      return kRpcRetryMaintenance;
    default:
      LOG(WARNING) << "Unknown RPC retry mode " << value << ". Fallback to default 'forever'.";
      return kRpcRetryForever;
  }
}

RpcRetryMode GetCurrentRpcRetryMode() {
  // Returned as it stands, so a forced scope on a thread without a mode yields kRpcRetryUndefined,
  // not the forever default below.
  if (t_thread_mode_forced) {
    return t_thread_mode;
  }
  const int32_t process_mode = g_process_mode.load(std::memory_order_relaxed);
  if (process_mode != kRpcRetryUndefined) {
    return static_cast<RpcRetryMode>(process_mode);
  }
  return t_thread_mode != kRpcRetryUndefined ? t_thread_mode : kRpcRetryForever;
}

void SetThreadRpcRetryMode(RpcRetryMode mode) {
  t_thread_mode = mode;
}

void SetProcessRpcRetryMode(RpcRetryMode mode) {
  g_process_mode.store(mode, std::memory_order_relaxed);
}

ScopedRpcRetryMode::ScopedRpcRetryMode(RpcRetryMode mode, bool force)
    : saved_mode_(t_thread_mode), saved_force_(t_thread_mode_forced) {
  // Assigned even when the mode is kept, so an unforced scope inside a forced one exposes the
  // process override until it ends.
  t_thread_mode_forced = force;
  if (mode != kRpcRetryUndefined) {
    t_thread_mode = mode;
  }
}

ScopedRpcRetryMode::~ScopedRpcRetryMode() {
  t_thread_mode = saved_mode_;
  t_thread_mode_forced = saved_force_;
}

}  // namespace norvane
