// A child program for the runner's tests. It runs its arguments as steps, in
// order:
//   out <text>         write text to stdout          err <text>   ... to stderr
//   outn <n>           write n bytes 'o' to stdout   errn <n>     n bytes 'e' to stderr
//   sleep <ms>         sleep
//   exit <code>        _exit(code)                   signal <n>   raise signal n
//   stdin              read stdin to end of file, then write "stdin=<bytes>" to stdout
//   env <NAME>         write "NAME=<value>" or "NAME unset" and a line feed to stdout
//   grandchild <ms>    fork a child that keeps stdout/stderr open and sleeps; it
//                      stays in our process group; writes "grandchild=<pid>\n"
//   escape <ms>        the same, but the grandchild leaves the group (setsid)
//   pgid               write "pgid=<pgid> pid=<pid>\n"
//   fds                write "fds=" and the open descriptors above 2, comma-separated, "\n"
// Without an exit step the program ends with 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void sleep_ms(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

void spawn_grandchild(long ms, bool escape) {
  pid_t p = fork();
  if (p == 0) {
    if (escape) setsid();
    sleep_ms(ms);
    _exit(0);
  }
  write_all(1, "grandchild=" + std::to_string(p) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    std::string arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out") {
      write_all(1, arg), ++i;
    } else if (step == "err") {
      write_all(2, arg), ++i;
    } else if (step == "outn") {
      write_all(1, std::string(std::strtoul(arg.c_str(), nullptr, 10), 'o')), ++i;
    } else if (step == "errn") {
      write_all(2, std::string(std::strtoul(arg.c_str(), nullptr, 10), 'e')), ++i;
    } else if (step == "sleep") {
      sleep_ms(std::strtol(arg.c_str(), nullptr, 10)), ++i;
    } else if (step == "exit") {
      _exit(std::atoi(arg.c_str()));
    } else if (step == "signal") {
      signal(std::atoi(arg.c_str()), SIG_DFL);
      raise(std::atoi(arg.c_str()));
      ++i;
    } else if (step == "stdin") {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      write_all(1, "stdin=" + got);
    } else if (step == "env") {
      const char* v = std::getenv(arg.c_str());
      write_all(1, v ? arg + "=" + v + "\n" : arg + " unset\n"), ++i;
    } else if (step == "grandchild" || step == "escape") {
      spawn_grandchild(std::strtol(arg.c_str(), nullptr, 10), step == "escape"), ++i;
    } else if (step == "pgid") {
      write_all(1, "pgid=" + std::to_string(getpgid(0)) + " pid=" + std::to_string(getpid()) + "\n");
    } else if (step == "fds") {
      std::string list;
      DIR* d = opendir("/proc/self/fd");
      while (dirent* e = d ? readdir(d) : nullptr) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2 || fd == dirfd(d)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(fd);
      }
      if (d) closedir(d);
      write_all(1, "fds=" + list + "\n");
    } else {
      write_all(2, "test-child: unknown step " + step + "\n");
      return 99;
    }
  }
  return 0;
}
