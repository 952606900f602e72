/*
 * Wraps the POSIX file calls so that failures come back as errno values and descriptors are owned
 * by File. Most opens go through open_with(), which adds O_CLOEXEC and repeats interrupted calls;
 * the owner-only branch of write_file() opens for itself because it needs other flags and another
 * mode. Reads and writes loop, since one call may move fewer bytes than asked. Output parameters
 * of the opening functions are assigned only on success.
 */
#include "ravlek/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ravlek::platform {

namespace {
constexpr mode_t kFileMode = 0666;  // narrowed by the umask, like any new file

int open_with(const std::filesystem::path& path, int flags, File& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // The move assignment closes whatever descriptor `out` held before.
  out = File(fd);
  return 0;
}
}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

int File::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Forgotten even when close() fails: Linux has freed the number by then, and a second close
  // could hit a descriptor opened since by another thread.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int open_append(const std::filesystem::path& path, File& out) {
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT, out);
}

int create_new(const std::filesystem::path& path, File& out) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL, out);
}

int write_all(const File& file, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno: reported as EIO, because trying again could loop forever.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  File file;
  int err = 0;
  if (access == FileAccess::OwnerOnly) {
    struct stat st {};
    // Removes only the link, not its target. Should a link appear again before the open,
    // O_NOFOLLOW makes that open fail with ELOOP.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(path.c_str());
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    file = File(fd);
    // The mode given to open() applies only to a file it creates, so an existing 0644 file is
    // narrowed here, before any byte is written. If this fails, nothing is written, but the file
    // is already truncated.
    if (::fchmod(fd, 0600) != 0) err = errno;
  } else if (int open_err = open_with(path, O_WRONLY | O_CREAT | O_TRUNC, file)) {
    return open_err;
  }
  if (err == 0) err = write_all(file, bytes);
  // Closes on the error path too. The first error wins; a close error is returned only when
  // everything before it worked.
  const int close_err = file.close();
  return err != 0 ? err : close_err;
}

int sync(const File& file) { return ::fsync(file.fd()) == 0 ? 0 : errno; }

int open_read_nonblocking(const std::filesystem::path& path, File& out) {
  return open_with(path, O_RDONLY | O_NONBLOCK, out);
}

int describe_open_file(const File& file, bool& regular, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return errno;
  regular = S_ISREG(st.st_mode);
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// On an error `got` still tells how many bytes at the front of the buffer are valid. A result of 0
// with `got` below the buffer size means the file ended early.
int read_up_to(const File& file, std::span<std::uint8_t> buffer, std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(file.fd(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int read_file(const std::filesystem::path& path, std::string& out) {
  File f;
  if (int e = open_with(path, O_RDONLY, f)) return e;
  // Cleared only after the open worked, so a failed open leaves the caller's text alone; a failed
  // read leaves the part read so far.
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int read_first_line(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
  File f;
  if (int e = open_with(path, O_RDONLY, f)) return e;
  out.clear();
  char buf[4096];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    // Without a line feed `lf` is npos and substr takes the whole chunk. For "ab\ncd" lf is 2 and
    // only "ab" is appended.
    out.append(chunk.substr(0, lf));
    if (lf != std::string_view::npos) break;
  }
  // Chunks are added whole, so the text can pass the limit: with max_bytes 100 and a first line of
  // 300 bytes, 300 are appended and then cut to 100.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return 0;
}

int file_size(const std::filesystem::path& path, std::uint64_t& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  out = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  // create_directories reports success for an existing non-folder in some
  // library versions; a file in the folder's place is a failure here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces an existing target in one step, but only within one file system; across two it fails
  // with EXDEV.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int lock_folder(const std::filesystem::path& folder, File& out) {
  File dir;
  if (int e = open_with(folder, O_RDONLY | O_DIRECTORY, dir)) return e;
  int rc;
  do {
    rc = ::flock(dir.fd(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  // The lock belongs to the open descriptor, so it moves along with it. On the error returns
  // above, `dir` closes itself and `out` is unchanged.
  out = std::move(dir);
  return 0;
}

void write_stderr(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, as there is nowhere left to report a failure of standard error.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace ravlek::platform
