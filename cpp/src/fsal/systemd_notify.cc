/*
 * Each call builds a Unix datagram address from the environment and opens, uses and closes its own
 * socket.
 */
#include "fsal/systemd_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace norvane {

int NotifySystemd(const char* state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return 0;
  if (path[0] != '/' && path[0] != '@') return -EAFNOSUPPORT;
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const size_t length = strlen(path);
  if (length >= sizeof(address.sun_path)) return -EINVAL;
  memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // The length stops at the name's last byte, since trailing zeros would count as part of an
  // abstract name: "@abc" gives the offset plus 4.
  const ssize_t sent =
      sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length));
  // Saved first because close may overwrite errno.
  const int error = errno;
  close(fd);
  return sent < 0 ? -error : 1;
}

}  // namespace norvane
