#include "platform/kivo_core/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/codec/codec.h"

namespace kivo_core {

using kivo::codec::hex_encode;
using kivo::codec::random_bytes;

bool create_private_file(const std::filesystem::path& path, std::string_view content) {
  const std::string temp = path.string() + ".tmp." + hex_encode(random_bytes(8));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + temp);
  // fchmod: the creation mode is narrowed by the umask, and 0600 is wanted exactly.
  const bool written =
      ::fchmod(fd, 0600) == 0 &&
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  // link() refuses to replace an existing file, so a concurrent creator's complete file wins.
  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  const int link_errno = written ? errno : write_errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (written && link_errno == EEXIST) return false;
  throw std::system_error(link_errno, std::generic_category(), "Cannot create " + path.string());
}

}  // namespace kivo_core
