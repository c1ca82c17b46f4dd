#pragma once
// The network namespace of the calling thread. A thread starts in the
// namespace of the thread that made it, and a socket stays in the namespace of
// the thread that made it: work that opens sockets for a caller runs on
// threads made in the caller's namespace.

#include <sys/stat.h>

#include <cstdint>
#include <utility>

namespace bx_player {

// The device and inode of the thread's namespace handle; zeros when /proc cannot tell.
inline std::pair<std::uint64_t, std::uint64_t> net_namespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace bx_player
