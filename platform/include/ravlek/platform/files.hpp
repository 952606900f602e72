#pragma once
// Thin POSIX file operations the core's file formats need and std::fstream
// cannot express: create-only-if-new, O_APPEND with one write() per record,
// fsync, and errno on every failure. Each function returns 0 or the errno.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ravlek::platform {

// An owned file descriptor, closed by its destructor.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes now; returns 0 or the errno of close().
  int close();

 private:
  int fd_ = -1;
};

// Opens for appending (O_APPEND), creating the file when missing.
int open_append(const std::filesystem::path& path, File& out);
// Creates the file for writing, failing with EEXIST when it exists.
int create_new(const std::filesystem::path& path, File& out);
// Writes all bytes; a regular file takes them in one write() call, and only a
// short write (disk full) makes it call again for the rest.
int write_all(const File& file, std::string_view bytes);
int sync(const File& file);

enum class FileAccess {
  Default,    // 0666 narrowed by the umask, like any new file
  OwnerOnly,  // 0600, also for a file that existed; a link at the path is removed, never followed
};
// Writes the whole file, created or truncated. No lock: the last writer wins.
int write_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access = FileAccess::Default);

// Reads a whole file.
int read_file(const std::filesystem::path& path, std::string& out);
// Reads up to (not including) the first line feed, or the whole file when it
// has none; stops after max_bytes.
int read_first_line(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// Opens for reading with O_NONBLOCK: a FIFO or a device put at the path
// never holds the open (or a later read) up. Decide on what was opened with
// describe_open_file, never on the path again.
int open_read_nonblocking(const std::filesystem::path& path, File& out);
// What the open descriptor is (fstat): a regular file or not, and its size.
int describe_open_file(const File& file, bool& regular, std::uint64_t& size);
// Reads until `buffer` is full or the file ends, repeating interrupted
// reads; `got` is the number of bytes read.
int read_up_to(const File& file, std::span<std::uint8_t> buffer, std::size_t& got);

// Size from the metadata, following links.
int file_size(const std::filesystem::path& path, std::uint64_t& out);
// Whether reading the metadata (following links) succeeds.
bool exists(const std::filesystem::path& path);

int create_dir_all(const std::filesystem::path& path);
int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
int remove_file(const std::filesystem::path& path);

// Takes an exclusive advisory lock (flock) on a folder, held until `out` is
// closed; it serialises rotations of a log shared by several processes.
int lock_folder(const std::filesystem::path& folder, File& out);

// Writes all bytes to standard error (fd 2), unbuffered; errors are ignored.
void write_stderr(std::string_view bytes);

}  // namespace ravlek::platform
