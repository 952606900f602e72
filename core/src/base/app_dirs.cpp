/*
 * Loads and saves the JSON settings file and withdraws a module trial that is pending in it.
 * Loading runs from the file's bytes through read_json, a duplicate check on the known keys and
 * to_document to config_from_json, which fills the typed fields and keeps unknown keys in extra.
 * Saving goes back through serialize_config, writes a temporary file and renames it over the old
 * one, so unknown keys survive a load and save. The discard functions load, clear the four pending
 * fields and save; they log failures instead of returning them.
 */
#include "ravlek/core/base/app_dirs.hpp"

#include <chrono>
#include <set>
#include <string_view>

#include "ravlek/core/base/json_reader.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/platform/files.hpp"
#include "ravlek/platform/folders.hpp"
#include "ravlek/platform/process_info.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view kLogTarget = "ravlek_qes_core::app_dirs";
// The furthest ahead of the current time, in seconds, that a trial's expiry may lie and still
// count as valid.
constexpr std::uint64_t kTrialWindowSecs = 30;
// Nesting a settings file may use; deeper input is refused rather than
// risking the stack in the writer's recursion.
constexpr std::size_t kMaxDepth = 128;

using json = nlohmann::json;

// These names must stay in step with the branches of config_from_json and the fields of
// serialize_config. A key listed here is refused when repeated and is skipped when it turns up in
// extra.
constexpr std::array<std::string_view, 11> kKnownKeys = {
    "pkcs11_module_path",       "pkcs11_module_sha256",       "pending_module_path",
    "pending_module_sha256",    "pending_module_token_sha256", "pending_module_expires",
    "telemetry_consent",        "telemetry_notice_version",   "verify_online_revocation",
    "verify_online_informed",   "verify_online_notice_version"};

bool is_known_key(std::string_view k) {
  for (auto known : kKnownKeys)
    if (known == k) return true;
  return false;
}

// The library's document of a value. A repeated key other than a known
// one keeps its later value, inside extra values too.
json to_document(const JsonValue& v) {
  using T = JsonValue::Type;
  switch (v.type) {
    case T::Null: return json(nullptr);
    case T::Boolean: return json(v.boolean);
    case T::Integer: return json(v.integer);
    case T::Unsigned: return json(v.natural);
    case T::Float: return json(v.number);
    case T::String: return json(v.text);
    // Recursion goes as deep as the input is nested, which is why the reader is given kMaxDepth
    // first.
    case T::Array: {
      json out = json::array();
      for (const auto& item : v.items) out.push_back(to_document(item));
      return out;
    }
    case T::Object: {
      json out = json::object();
      for (const auto& [k, member] : v.members) out[k] = to_document(member);
      return out;
    }
  }
  return json(nullptr);
}

// How a value is named in a type error ("integer `5`", "a string", ...).
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A number where a text belongs reads "invalid type: integer `5`, expected a string".
IoError type_error(const json& v, std::string_view expected) {
  return IoError::invalid_data("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

// A null leaves the field unset, the same as a missing key, so the key disappears at the next
// save. Any other type is an error rather than a conversion.
Result<void, IoError> read_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return ok;
  if (!v.is_string()) return fail(type_error(v, "a string"));
  out = v.get<std::string>();
  return ok;
}

Result<void, IoError> read_bool(const json& v, std::optional<bool>& out) {
  if (v.is_null()) return ok;
  if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
  out = v.get<bool>();
  return ok;
}

// Two different errors come out of this: a wrong type is "invalid type", an integer outside U is
// "invalid value". For a 32-bit field, 1.0 gives the first, while -1 and 4294967296 give the
// second.
template <class U>
Result<void, IoError> read_unsigned(const json& v, std::optional<U>& out, std::string_view type_name) {
  if (v.is_null()) return ok;
  // The unsigned case has to be asked first, because is_number_integer is true for unsigned values
  // too, and one above the int64 maximum would turn negative when read as signed. The sign is
  // tested before the cast for the same reason.
  const bool in_range =
      v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<U>::max()
      : v.is_number_integer() ? v.get<std::int64_t>() >= 0 &&
                                    static_cast<std::uint64_t>(v.get<std::int64_t>()) <=
                                        std::numeric_limits<U>::max()
                              : false;
  if (!v.is_number_integer()) return fail(type_error(v, type_name));  // floats included
  if (!in_range)
    return fail(IoError::invalid_data("invalid value: " + unexpected(v) + ", expected " + std::string(type_name)));
  out = static_cast<U>(v.is_number_unsigned() ? v.get<std::uint64_t>()
                                              : static_cast<std::uint64_t>(v.get<std::int64_t>()));
  return ok;
}

// Stops at the first bad field and returns its error, so one wrong value makes the whole file
// unreadable instead of being replaced by a default.
Result<Config, IoError> config_from_json(const json& root) {
  if (!root.is_object()) return fail(type_error(root, "struct Config"));
  Config c;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    Result<void, IoError> r = ok;
    if (k == "pkcs11_module_path") r = read_text(v, c.pkcs11_module_path);
    else if (k == "pkcs11_module_sha256") r = read_text(v, c.pkcs11_module_sha256);
    else if (k == "pending_module_path") r = read_text(v, c.pending_module_path);
    else if (k == "pending_module_sha256") r = read_text(v, c.pending_module_sha256);
    else if (k == "pending_module_token_sha256") r = read_text(v, c.pending_module_token_sha256);
    else if (k == "pending_module_expires") r = read_unsigned(v, c.pending_module_expires, "u64");
    else if (k == "telemetry_consent") r = read_bool(v, c.telemetry_consent);
    else if (k == "telemetry_notice_version") r = read_unsigned(v, c.telemetry_notice_version, "u32");
    else if (k == "verify_online_revocation") r = read_bool(v, c.verify_online_revocation);
    else if (k == "verify_online_informed") r = read_bool(v, c.verify_online_informed);
    else if (k == "verify_online_notice_version") r = read_unsigned(v, c.verify_online_notice_version, "u32");
    else c.extra.emplace(k, v);
    if (!r) return fail(std::move(r).error());
  }
  return c;
}

// Without now, a pending trial is removed whatever its expiry. With now at 1000, an expiry from
// 1000 to 1030 keeps it, while 999, 1031 or a missing expiry removes it. A missing file is normal
// and is not logged.
void discard_trial(const std::filesystem::path& path, std::optional<std::uint64_t> now) {
  auto cfg = deserialize_config(path);
  if (!cfg) {
    if (cfg.error().kind != IoErrorKind::NotFound)
      log::warn(kLogTarget,
                "ayar dosyası okunamadı; bekleyen modül denemesi yok sayılıyor: " + display(cfg.error()));
    return;
  }
  // Returning here avoids rewriting the file when there is nothing to remove.
  if (!cfg->has_pending_trial()) return;
  if (now) {
    const auto& exp = cfg->pending_module_expires;
    // The comparison must come before the subtraction: both values are unsigned, and an expiry in
    // the past would wrap to a huge difference. The upper bound drops an expiry that lies too far
    // ahead, for example after the clock was set back.
    if (exp && *now <= *exp && *exp - *now <= kTrialWindowSecs) return;  // still valid
  }
  cfg->clear_pending_trial();
  if (auto r = save_config(path, *cfg); !r)
    log::warn(kLogTarget, "bekleyen modül denemesi silinemedi (etkisiz, anahtarsız): " + display(r.error()));
}

}  // namespace

// Clears the four fields has_pending_trial looks at, so it returns false afterwards.
void Config::clear_pending_trial() {
  pending_module_path.reset();
  pending_module_sha256.reset();
  pending_module_token_sha256.reset();
  pending_module_expires.reset();
}

// One field is enough, so an incomplete trial is found and removed as well. Only presence counts;
// an empty text is still present.
bool Config::has_pending_trial() const {
  return pending_module_path || pending_module_sha256 || pending_module_token_sha256 ||
         pending_module_expires;
}

std::optional<std::filesystem::path> config_dir() {
  auto base = platform::user_config_dir();
  if (!base) return std::nullopt;
  return *base / "ravlek-qes";
}

// The home directory from the environment wins; the password database is asked only when that
// gives nothing.
std::optional<std::filesystem::path> data_dir() {
  auto base = platform::home_env();
  if (!base) base = platform::passwd_home();
  if (!base) return std::nullopt;
  return *base / ".ravlek-qes";
}

// The settings file lies under data_dir, not under config_dir.
std::optional<std::filesystem::path> config_path() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  return *d / "config.json";
}

// A document that is not an object passes the duplicate check untouched and is refused by
// config_from_json. Errors from reading the file keep their kind, which discard_trial needs to
// recognize a missing file.
Result<Config, IoError> deserialize_config(const std::filesystem::path& path) {
  std::string bytes;
  if (int e = platform::read_file(path, bytes)) return fail(IoError::from_errno(e));
  auto doc = read_json(bytes, kMaxDepth);
  if (!doc) return fail(IoError::invalid_data(display(doc.error())));
  if (doc->is(JsonValue::Type::Object)) {
    // Duplicates must be looked for here, since to_document keeps only the later value and hides
    // them. The views in the set point into the keys of doc, which outlives it.
    std::set<std::string_view> seen;
    for (const auto& [k, v] : doc->members) {
      if (is_known_key(k) && !seen.insert(k).second) return fail(IoError::invalid_data("duplicate field `" + k + "`"));
    }
  }
  return config_from_json(to_document(*doc));
}

// The ordered JSON type keeps insertion order, so the known fields come first in a fixed order and
// the extra keys follow. Unset fields are left out rather than written as null.
Result<std::string, IoError> serialize_config(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (c.pkcs11_module_path) j["pkcs11_module_path"] = *c.pkcs11_module_path;
  if (c.pkcs11_module_sha256) j["pkcs11_module_sha256"] = *c.pkcs11_module_sha256;
  if (c.pending_module_path) j["pending_module_path"] = *c.pending_module_path;
  if (c.pending_module_sha256) j["pending_module_sha256"] = *c.pending_module_sha256;
  if (c.pending_module_token_sha256) j["pending_module_token_sha256"] = *c.pending_module_token_sha256;
  if (c.pending_module_expires) j["pending_module_expires"] = *c.pending_module_expires;
  if (c.telemetry_consent) j["telemetry_consent"] = *c.telemetry_consent;
  if (c.telemetry_notice_version) j["telemetry_notice_version"] = *c.telemetry_notice_version;
  if (c.verify_online_revocation) j["verify_online_revocation"] = *c.verify_online_revocation;
  if (c.verify_online_informed) j["verify_online_informed"] = *c.verify_online_informed;
  if (c.verify_online_notice_version) j["verify_online_notice_version"] = *c.verify_online_notice_version;
  for (const auto& [k, v] : c.extra) {
    if (is_known_key(k)) continue;  // a field of its own; never written twice
    j[k] = nlohmann::ordered_json(v);
  }
  try {
    // The dump throws on text that is not valid UTF-8; the catch turns that into an ordinary
    // error, so callers need not expect exceptions from it.
    return j.dump(2);
  } catch (const nlohmann::json::exception& ex) {
    return fail(IoError::invalid_data(ex.what()));
  }
}

// The old file stays in place until the final rename, so a failure in an earlier step leaves the
// previous settings as they were.
Result<void, IoError> save_config(const std::filesystem::path& path, const Config& config) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (int e = platform::create_dir_all(parent)) return fail(IoError::from_errno(e));
  }
  // Serializing before any file is created means a value that cannot be written leaves no
  // temporary file behind.
  auto text = serialize_config(config);
  if (!text) return fail(std::move(text).error());

  // The temporary file sits beside the target so that the rename stays within one file system. The
  // process id keeps two processes from sharing a name, and a leftover under the same name is
  // removed before creation.
  auto tmp = path;
  tmp += ".tmp." + std::to_string(platform::current_pid());
  (void)platform::remove_file(tmp);

  platform::File file;
  if (int e = platform::create_new(tmp, file)) return fail(IoError::from_errno(e));
  int e = platform::write_all(file, *text);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file. Each step runs only if the one before it succeeded, so e holds
  // the first error.
  if (e == 0) e = platform::sync(file);
  if (e == 0) e = file.close();
  if (e == 0) e = platform::rename_replace(tmp, path);
  if (e != 0) {
    // The handle is closed before the removal because Windows may refuse to delete a file that is
    // still open.
    file.close();
    (void)platform::remove_file(tmp);
    return fail(IoError::from_errno(e));
  }
  return ok;
}

void discard_pending_trial(const std::filesystem::path& path) { discard_trial(path, std::nullopt); }

void discard_stale_pending_trial(const std::filesystem::path& path, std::uint64_t now) {
  discard_trial(path, now);
}

// A clock set before 1970 gives 0 instead of wrapping to a huge number. At 0, an ordinary expiry
// lies far outside the trial window, so the trial is dropped.
std::uint64_t unix_now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace ravlek::core
