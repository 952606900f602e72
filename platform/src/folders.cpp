/*
 * Works out the per-user folders from the environment, with the password database as the last
 * resort. The config and state lookups share xdg_or_home(), which falls back to home_dir(), which
 * in turn falls back to passwd_home(). An empty result means that no source gave a home.
 */
#include "ravlek/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ravlek::platform {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An XDG base variable counts only when it is an absolute path; a relative
// value is to be ignored as the base-directory rules say.
std::optional<std::filesystem::path> xdg_or_home(const char* var, const char* home_relative) {
  if (auto v = env_value(var); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / home_relative;
}

}  // namespace

std::optional<std::filesystem::path> home_env() {
  auto v = env_value("HOME");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // The entry did not fit: double the buffer and ask again, from 16384 up to 1048576 bytes.
    // ERANGE at that size ends in the empty result below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A zero return code with a null `found` means that the user id has no entry.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> home_dir() {
  // Unlike the XDG variables, a relative HOME is accepted as it stands.
  if (auto v = env_value("HOME"); v && !v->empty()) return std::filesystem::path(*v);
  return passwd_home();
}

std::optional<std::filesystem::path> user_config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_state_dir() {
  return xdg_or_home("XDG_STATE_HOME", ".local/state");
}

}  // namespace ravlek::platform
