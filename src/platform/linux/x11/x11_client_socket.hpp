#pragma once
// The client ends of X connections, as the kernel shows them: which sockets
// of a process are connected to the display's socket, and how many bytes the
// server wrote to them that the process has not read yet. Unix sockets only;
// the kernel tells this for any user's sockets, while a process's open files
// are shown only to its own user (and root).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace zemti::x11 {

// The name of the socket at the other end of the connected unix socket `fd`
// (the display's, for a connection to an X server), without the mark of an
// abstract name; empty when it is not a unix socket or has no such peer.
std::string peer_socket_name(int fd);

// The sockets of `pid` connected to a socket named `server_name` (as
// peer_socket_name gives it), by inode; none when the process has no such
// connection, nullopt when its open files are not shown to us.
std::optional<std::set<ino_t>> connections_to(pid_t pid, const std::string& server_name);

// The bytes waiting unread on the sockets `ends`, summed (a socket that was
// closed meanwhile holds none); nullopt when the kernel does not tell.
std::optional<std::size_t> unread_bytes(const std::set<ino_t>& ends);

}  // namespace zemti::x11
