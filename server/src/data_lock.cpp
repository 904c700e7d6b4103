// The data folder's lock file: flock(2), so the kernel releases it when the holder dies, even by SIGKILL,
// and the holder's process id written inside for the message a second server prints.
#include "data_lock.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util.hpp"

namespace ardil {

namespace {
constexpr const char *kLockName = "/ardil.lock";

std::string read_holder(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = trim_text(std::string_view(buf, n > 0 ? std::size_t(n) : 0));
  return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}
}  // namespace

DataLock::DataLock(const std::string &dir) {
  std::string path = dir + kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      std::string holder = read_holder(fd);
      error_ = "the data folder " + dir + " is in use by another ardil-server" +
               (holder.empty() ? std::string() : " (process " + holder + ")");
    } else {
      error_ = "cannot lock " + path + ": " + std::strerror(err);
    }
    ::close(fd);
    return;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    // The lock still holds; only the message of a second server loses the process id.
  }
  fd_ = fd;
}

DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

}  // namespace ardil
