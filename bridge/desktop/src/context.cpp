/*
 * Assembles the Context that the desktop code reads its configuration, package data, window
 * grants, assets and icon from. run_context_creation moves the asset catalogue through
 * create_app_context into build_app_context on a thread with its own stack size. An exception
 * thrown there, such as the one for a malformed version, comes back as a ContextError instead of
 * leaving the thread, and display() turns that error into text.
 */
#include "ravlek/bridge/desktop/context.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ravlek/bridge/ui/changelog.hpp"
#include "ravlek/platform/thread_stack.hpp"
#include "ravlek/build_settings.hpp"
#include "ravlek/web/embedded_assets.hpp"

namespace ravlek::bridge::desktop {

// Denies by default: an operation without an entry is refused for every label, and a listed one
// passes only on an exact label match.
bool WindowGrants::allows(std::string_view operation, std::string_view label) const {
  auto it = allowed.find(std::string(operation));
  if (it == allowed.end()) return false;
  return std::find(it->second.begin(), it->second.end(), label) != it->second.end();
}

namespace {

SemVer parse_semver(std::string_view text) {
  // The numeric part ends at the first '-' or '+'; without either, find_first_of gives npos and
  // substr keeps the whole text.
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  auto v = ui::parse_version(core);
  // Exactly three numeric parts: "1.2.3.4" is no semantic version.
  if (!v || std::count(core.begin(), core.end(), '.') != 2)
    throw std::invalid_argument("version is not a semantic version: " + std::string(text));
  SemVer out{v->major, v->minor, v->patch, "", ""};
  std::size_t plus = text.find('+');
  std::size_t dash = text.find('-');
  // A dash after the plus belongs to the build part, so "1.2.3+a-b" has no pre-release. Without a
  // plus, npos is the largest value and the comparison still holds. For "1.2.3-rc.1+b5" the dash
  // is at 5 and the plus at 10, so 10 - 5 - 1 = 4 characters give "rc.1".
  if (dash != std::string_view::npos && dash < plus)
    out.pre = std::string(text.substr(dash + 1, plus == std::string_view::npos ? text.npos : plus - dash - 1));
  if (plus != std::string_view::npos) out.build = std::string(text.substr(plus + 1));
  return out;
}

}  // namespace

Context build_app_context(ui::AssetCatalog descriptor) {
  Context c;
  // Configuration.
  c.config.product_name = std::string(kProductName);
  c.config.version = std::string(settings::APP_VERSION);
  c.config.identifier = std::string(settings::APP_IDENTIFIER);
  c.config.content_security_policy = std::string(kContentSecurityPolicy);
  c.config.frontend_dist = "pin-dialog";
  c.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
  c.config.external_bin = {"binaries/sign-worker"};
  nlohmann::ordered_json updater;
  updater["endpoints"] = {std::string(settings::UPDATE_ENDPOINT_TEMPLATE)};
  updater["pubkey"] = std::string(settings::UPDATER_PUBKEY);
  // The double braces make nlohmann build an object from a key/value pair; the single braces of
  // "endpoints" make an array with one element.
  updater["windows"] = {{"installMode", "passive"}};
  c.config.plugins["updater"] = std::move(updater);
  // The asset catalogue.
  c.assets = std::make_shared<const ui::AssetCatalog>(std::move(descriptor));
  // Package information.
  c.package.name = std::string(kProductName);
  c.package.version = parse_semver(settings::APP_VERSION);
  c.package.crate_name = std::string(kPackageName);
  // Grants: the bridge offers invoke to every window and event
  // subscription to the system-check window alone; no "main" window exists.
  c.grants.allowed["event:listen"] = {"sistem-kontrol"};
  c.grants.allowed["event:unlisten"] = {"sistem-kontrol"};
  c.grants.app_permissions = false;
  // The default window icon.
  auto icon = web::default_window_icon();
  c.default_window_icon.assign(icon.begin(), icon.end());
  c.icon_width = web::kDefaultIconWidth;
  c.icon_height = web::kDefaultIconHeight;
  return c;
}

Context create_app_context(ui::AssetCatalog descriptor) { return build_app_context(std::move(descriptor)); }

std::string display(const ContextError& e) {
  if (e.kind == ContextErrorKind::ThreadStart)
    return "unable to create thread with 8MiB stack: " + std::string(std::strerror(e.os_error));
  return "the generated application context panicked during its creation: " + e.message;
}

Result<Context, ContextError> run_context_creation(ui::AssetCatalog descriptor) {
  std::optional<Context> slot;
  std::string panic;
  bool panicked = false;
  // The body writes to this function's locals by reference, so the call that runs it must not
  // return before the thread has finished. Both catch clauses are needed because an exception
  // leaving a thread's function would end the process.
  std::function<void()> body = [&] {
    try {
      slot = create_app_context(std::move(descriptor));
    } catch (const std::exception& e) {
      panicked = true;
      panic = e.what();
    } catch (...) {
      panicked = true;
      panic = "unknown panic";
    }
  };
  if (int err = platform::run_on_thread_with_stack(kContextThreadStack, "app-context", body))
    return fail(ContextError{ContextErrorKind::ThreadStart, err, ""});
  // The empty-slot test also keeps the dereference below valid if no context was stored and no
  // exception was noted.
  if (panicked || !slot) return fail(ContextError{ContextErrorKind::Panicked, 0, panic});
  return std::move(*slot);
}

}  // namespace ravlek::bridge::desktop
