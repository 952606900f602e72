#pragma once
// Per-user base folders of the XDG layout. Nothing here creates a folder.
#include <filesystem>
#include <optional>

namespace ravlek::platform {

// The raw value of $HOME when it is set (even empty), else nothing.
std::optional<std::filesystem::path> home_env();
// The home folder from the password database for the current user id.
std::optional<std::filesystem::path> passwd_home();
// $HOME when set and not empty, else the password database's home.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when set and absolute, else home_dir()/.config.
std::optional<std::filesystem::path> user_config_dir();
// $XDG_STATE_HOME when set and absolute, else home_dir()/.local/state.
std::optional<std::filesystem::path> user_state_dir();

}  // namespace ravlek::platform
