#include "process/ha/ganesha_grace.h"

#include <dbus/dbus.h>

#include <chrono>
#include <memory>

#include "client/base/scope_guard.h"
#include "client/log/logging.h"
#include "client/sync/mutex.h"

namespace norvane {
namespace {

constexpr char kGaneshaBusName[] = "org.ganesha.nfsd";
constexpr char kGaneshaAdminObject[] = "/org/ganesha/nfsd/admin";
constexpr char kGaneshaAdminInterface[] = "org.ganesha.nfsd.admin";
constexpr char kGraceMethod[] = "grace";

// How long the caller waits, once libdbus has completed the call, for a reply notification that
// another thread is running at that moment.
constexpr int64_t kNotificationWaitMs = 1000;

// Shared by one call and its reply notification. The notification may run on another thread
// after the caller has given up, so both hold it by shared pointer. Whoever claims it first
// reads the reply.
struct GraceCallWaiter {
  Mutex mutex;
  ConditionVariable condition;
  bool claimed GUARDED_BY(mutex) = false;
  bool result GUARDED_BY(mutex) = false;
  bool done GUARDED_BY(mutex) = false;
};

// True for the first of the notification and the caller to ask.
bool ClaimReply(GraceCallWaiter* waiter) {
  MutexLock lock(&waiter->mutex);
  if (waiter->claimed) return false;
  waiter->claimed = true;
  return true;
}

// The last touch of the notification: after it the caller may leave.
void Finish(GraceCallWaiter* waiter, bool result) {
  MutexLock lock(&waiter->mutex);
  waiter->result = result;
  waiter->done = true;
  waiter->condition.NotifyAll();
}

// Takes the reply out of `pending`, reads a boolean and a string from it and logs the outcome.
// A time-out completes the call with libdbus's own error reply, which carries neither.
bool ReadGraceReply(DBusPendingCall* pending) {
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  if (reply == nullptr) {
    LOG(ERROR) << "NFS DBus: failed to steal reply";
    return false;
  }
  DBusError error;
  dbus_error_init(&error);
  // The D-Bus boolean is 32 bits wide.
  dbus_bool_t success = FALSE;
  const char* message = nullptr;
  bool result = false;
  if (!dbus_message_get_args(reply, &error, DBUS_TYPE_BOOLEAN, &success, DBUS_TYPE_STRING, &message,
                             DBUS_TYPE_INVALID) ||
      dbus_error_is_set(&error)) {
    LOG(ERROR) << "NFS DBus: Error getting message args: "
               << (dbus_error_is_set(&error) ? error.message : "");
  } else {
    LOG(INFO) << "NFS DBus: Grace call finished " << (success ? 1 : 0) << " with msg: " << message;
    result = success;
  }
  dbus_message_unref(reply);
  dbus_error_free(&error);
  return result;
}

void FreeWaiterReference(void* user_data) {
  delete static_cast<std::shared_ptr<GraceCallWaiter>*>(user_data);
}

// The notification registered on the pending call: runs on whichever thread completes the call.
void handle_reply(DBusPendingCall* pending, void* user_data) {
  const std::shared_ptr<GraceCallWaiter> waiter =
      *static_cast<std::shared_ptr<GraceCallWaiter>*>(user_data);
  if (!ClaimReply(waiter.get())) return;
  Finish(waiter.get(), ReadGraceReply(pending));
}

// Waits until the notification that claimed the reply has finished, for at most
// kNotificationWaitMs. The result, or false when it did not finish in time.
bool WaitForNotification(GraceCallWaiter* waiter) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kNotificationWaitMs);
  MutexLock lock(&waiter->mutex);
  while (!waiter->done) {
    const int64_t remaining_ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (remaining_ms <= 0) {
      LOG(ERROR) << "NFS DBus: Grace call reply was not handled within " << kNotificationWaitMs
                 << " ms";
      return false;
    }
    waiter->condition.WaitForMilliseconds(&lock, remaining_ms);
  }
  return waiter->result;
}

// Nobody dispatches the private connection: the signals the bus sends it (and calls to it, and
// replies that came after their call gave up) would pile up in its queue. Called only while no
// call is out on the connection, so every message queued is one nobody waits for: a thread
// waiting for its reply takes the reply out of the queue itself, and a message borrowed or popped
// meanwhile by another thread could be freed under it.
void DropQueuedMessages(DBusConnection* connection) {
  while (DBusMessage* message = dbus_connection_pop_message(connection)) {
    dbus_message_unref(message);
  }
}

// The process's own (private) connection to the system bus. libdbus's shared connection is
// dropped only when somebody dispatches its "Disconnected" message, so after a restart of the bus
// it stayed dead and every later call failed; a private connection is checked before each use
// and made again once it is lost.
class SystemBusConnection {
 public:
  SystemBusConnection() = default;
  SystemBusConnection(const SystemBusConnection&) = delete;
  SystemBusConnection& operator=(const SystemBusConnection&) = delete;

  // A reference on a live connection for one call, which the caller gives back with Return once
  // it no longer uses the connection or its pending call; null when none could be made, with
  // `error` set when libdbus said why.
  DBusConnection* Get(DBusError* error) EXCLUDES(mutex_) {
    DBusConnection* lost = nullptr;
    {
      MutexLock lock(&mutex_);
      if (connection_ != nullptr) {
        if (calls_ == 0) {
          // Reads without waiting, so that a hang-up nobody has read yet is noticed now. While
          // calls are out, the threads waiting for their replies read the connection.
          dbus_connection_read_write(connection_, 0);
          DropQueuedMessages(connection_);
        }
        if (dbus_connection_get_is_connected(connection_)) {
          ++calls_;
          return dbus_connection_ref(connection_);
        }
        lost = connection_;
        connection_ = nullptr;
        calls_ = 0;
      }
    }
    if (lost != nullptr) {
      LOG(WARNING) << "NFS DBus: connection to system bus lost, connecting again";
      dbus_connection_close(lost);
      dbus_connection_unref(lost);
    }
    // Connecting talks to the bus daemon: no mutex is held meanwhile.
    DBusConnection* fresh = dbus_bus_get_private(DBUS_BUS_SYSTEM, error);
    if (fresh == nullptr) return nullptr;
    if (dbus_error_is_set(error)) {
      dbus_connection_close(fresh);
      dbus_connection_unref(fresh);
      return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(fresh, FALSE);
    DBusConnection* spare = nullptr;
    DBusConnection* result = nullptr;
    {
      MutexLock lock(&mutex_);
      if (connection_ == nullptr) {
        connection_ = fresh;
      } else {
        spare = fresh;  // another caller connected first
      }
      ++calls_;
      result = dbus_connection_ref(connection_);
    }
    if (spare != nullptr) {
      dbus_connection_close(spare);
      dbus_connection_unref(spare);
    }
    return result;
  }

  // Gives back a connection that Get returned. A connection lost and replaced meanwhile no longer
  // counts calls: its last reference goes with its last caller.
  void Return(DBusConnection* connection) EXCLUDES(mutex_) {
    {
      MutexLock lock(&mutex_);
      if (connection == connection_) --calls_;
    }
    dbus_connection_unref(connection);
  }

 private:
  Mutex mutex_;
  DBusConnection* connection_ GUARDED_BY(mutex_) = nullptr;
  // Calls between Get and Return on connection_.
  int calls_ GUARDED_BY(mutex_) = 0;
};

// Lives as long as the process: the reply notifications of calls may still run on it.
SystemBusConnection* GetSystemBusConnection() {
  static SystemBusConnection* const connection = new SystemBusConnection();
  return connection;
}

}  // namespace

bool CallGaneshaGrace(const std::string& address, int32_t event) {
  const std::string argument = std::to_string(event) + ":" + address;
  // libdbus ends the process on a string that is not UTF-8; the address comes from outside.
  if (argument.find('\0') != std::string::npos || !dbus_validate_utf8(argument.c_str(), nullptr)) {
    LOG(ERROR) << "NFS DBus: Refusing grace call for an address that is not valid UTF-8";
    return false;
  }

  DBusError error;
  dbus_error_init(&error);
  ScopeGuard free_error([&error] { dbus_error_free(&error); });

  DBusConnection* connection = GetSystemBusConnection()->Get(&error);
  if (dbus_error_is_set(&error)) {
    LOG(ERROR) << "NFS DBus: connection error " << error.message;
    return false;
  }
  if (connection == nullptr) {
    LOG(WARNING) << "NFS DBus: No connection to system bus";
    return false;
  }
  ScopeGuard return_connection([connection] { GetSystemBusConnection()->Return(connection); });

  DBusMessage* message = dbus_message_new_method_call(kGaneshaBusName, kGaneshaAdminObject,
                                                      kGaneshaAdminInterface, kGraceMethod);
  if (message == nullptr) {
    LOG(ERROR) << "NFS DBus: Error while creating new message: Message null";
    return false;
  }
  ScopeGuard unref_message([message] { dbus_message_unref(message); });

  DBusMessageIter arguments;
  dbus_message_iter_init_append(message, &arguments);
  const char* argument_text = argument.c_str();
  if (!dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &argument_text)) {
    LOG(ERROR) << "NFS DBus: Out Of Memory!";
    return false;
  }

  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(connection, message, &pending, kGraceReplyTimeoutMs)) {
    LOG(ERROR) << "NFS DBus: Out Of Memory!";
    return false;
  }
  if (pending == nullptr) {
    LOG(ERROR) << "NFS DBus: Error while creating pending call: call is null";
    return false;
  }
  ScopeGuard unref_pending([pending] { dbus_pending_call_unref(pending); });

  auto waiter = std::make_shared<GraceCallWaiter>();
  auto* notification_reference = new std::shared_ptr<GraceCallWaiter>(waiter);
  if (!dbus_pending_call_set_notify(pending, &handle_reply, notification_reference,
                                    &FreeWaiterReference)) {
    delete notification_reference;
    dbus_pending_call_cancel(pending);
    LOG(ERROR) << "NFS DBus: Out Of Memory!";
    return false;
  }

  // Reads the connection until the reply or libdbus's time-out error completes the call; the
  // notification runs here unless another thread dispatching the connection got there first.
  dbus_pending_call_block(pending);
  if (!dbus_pending_call_get_completed(pending)) dbus_pending_call_cancel(pending);
  // A reply that came before the notification was registered finds no notification to run.
  if (ClaimReply(waiter.get())) return ReadGraceReply(pending);
  return WaitForNotification(waiter.get());
}

}  // namespace norvane
