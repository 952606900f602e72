#pragma once
// The work of the two PKCS#11 child roles of the program's executable. Both
// write their result between marker texts to the given stream, at most one
// error line to the process's standard error, and return the exit code.
#include <cstdio>
#include <optional>
#include <string>

namespace ravlek::core {

inline constexpr const char* MARKER_MODULE_LOADED = "<<RAVLEK_MODULE_LOADED>>";
inline constexpr const char* MARKER_NO_TOKEN = "<<RAVLEK_NO_TOKEN>>";
inline constexpr const char* MARKER_TOKEN_INFO_UNREADABLE = "<<RAVLEK_TOKEN_INFO_UNREADABLE>>";
inline constexpr const char* MARKER_ALL_SLOTS_FAILED = "<<RAVLEK_ALL_SLOTS_FAILED>>";
inline constexpr const char* MARKER_LIST_JSON_BEGIN = "<<RAVLEK_LIST_JSON_BEGIN>>";
inline constexpr const char* MARKER_LIST_JSON_END = "<<RAVLEK_LIST_JSON_END>>";
inline constexpr const char* MARKER_FLAGS_BEGIN = "<<RAVLEK_FLAGS_BEGIN>>";
inline constexpr const char* MARKER_FLAGS_END = "<<RAVLEK_FLAGS_END>>";

// Exit code of every child and of sign-worker for "token changed".
inline constexpr int EXIT_TOKEN_CHANGED = 10;
// Exit code of the entry when admit_child_module refuses the module path.
inline constexpr int EXIT_MODULE_REJECTED = 6;

int run_list_certs_child(const std::string& module_path, std::FILE* out);
int run_token_flags_child(const std::string& module_path, const std::optional<std::string>& slot,
                          const std::optional<std::string>& expected, std::FILE* out);

}  // namespace ravlek::core
