#pragma once
// The application context: everything the desktop role's window layer starts
// from, fixed when the executable is built (identity, content security
// policy, page assets, default icon, package information, window grants,
// update settings). Built once per process on a thread with an 8 MiB stack.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/ui/assets.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::desktop {

inline constexpr std::string_view kProductName = "Ravlek Rire Varir";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
inline constexpr std::string_view kUpdatePathTemplate = "/indir/updates/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view kPackageName = "ravlek-qes-bridge";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> windows;  // none: no window at start
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool global_api = true;            // window.ravlek in every page
  std::string frontend_dist;         // "pin-dialog"
  bool bundle_active = true;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  // {"updater": {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}}
  nlohmann::ordered_json plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// Which bridge operations beyond invoke each window label may use. Our own
// commands are outside the grants: every window may invoke every command,
// and the commands check the calling window themselves.
struct WindowGrants {
  std::map<std::string, std::vector<std::string>> allowed;  // operation -> labels
  bool app_permissions = false;
  bool allows(std::string_view operation, std::string_view label) const;
};

struct Context {
  AppConfig config;
  std::shared_ptr<const ui::AssetCatalog> assets;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  int icon_width = 0;
  int icon_height = 0;
  PackageInfo package;
  WindowGrants grants;
};

// Straight-line assembly of the context from the asset catalogue; throws on
// a fault (a version that does not parse), which the caller treats as a
// panic of the context thread.
Context build_app_context(ui::AssetCatalog descriptor);
Context create_app_context(ui::AssetCatalog descriptor);

enum class ContextErrorKind { ThreadStart, Panicked };
struct ContextError {
  ContextErrorKind kind = ContextErrorKind::Panicked;
  int os_error = 0;     // ThreadStart
  std::string message;  // Panicked: the panic's text
};
std::string display(const ContextError& e);

// Runs create_app_context on a thread with kContextThreadStack bytes of
// stack and waits for it.
Result<Context, ContextError> run_context_creation(ui::AssetCatalog descriptor);

}  // namespace ravlek::bridge::desktop
