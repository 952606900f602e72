#pragma once
// Brings a token maker's PKCS#11 module into this process and initialises it,
// reads token identities raw from the function list, and reads one token's
// flags after making sure the expected token is still there. A module that
// was initialised is never finalised or unloaded: a module that started
// threads would crash the process on dlclose.
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/platform/dynlib.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// A loaded and initialised module; never finalised.
struct LoadedModule {
  std::string path;
  CK_FUNCTION_LIST* functions = nullptr;
  platform::DynamicLibrary library;  // kept loaded for the process's life
};

inline constexpr std::array<CK_FLAGS, 4> INIT_FLAG_LADDER{0, CKF_OS_LOCKING_OK,
                                                          CKF_LIBRARY_CANT_CREATE_OS_THREADS,
                                                          CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS};

inline constexpr std::array<CK_RV, 4> TOKEN_GONE_RV{CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
                                                    CKR_TOKEN_NOT_RECOGNIZED, CKR_DEVICE_REMOVED};

inline constexpr std::size_t MAX_SEARCH_SLOTS = 64;

// The token a caller expects in a slot, as TokenIdentity holds it.
struct ExpectedToken {
  std::string serial;
  std::string label;
};

enum class TokenCheckKind { Found, Changed, Unreadable };

struct TokenCheck {
  TokenCheckKind kind = TokenCheckKind::Changed;
  CK_SLOT_ID slot = 0;  // Found: the slot to read
  CK_RV rv = CKR_OK;    // Unreadable: the failing return value
};

// Loads the module by exactly this path and initialises it through the
// AKIS-aware ladder; only ModuleLoadFailed comes back.
Result<LoadedModule, WorkerError> try_load(const std::string& path);

// dlopen + C_GetFunctionList + C_Initialize(NULL); the error is a text.
Result<void, std::string> load_function_list_raw(const std::string& path);

// True when the file name equals (ASCII case-insensitive) the file name of a
// built-in Akis candidate of any platform list.
bool module_name_matches(std::string_view file_name);

// Reads a slot's token identity straight from the function pointers.
// No token-info function: fails with all ones.
Result<TokenIdentity, CK_RV> get_token_info(CK_C_GetSlotInfo slot_info, CK_C_GetTokenInfo token_info,
                                            CK_SLOT_ID slot);

// Cleans a fixed-width, blank-padded text field.
std::string clean_token_text(const unsigned char* bytes, std::size_t n);

// The flags word of the token in the slot (or the slot the expected token
// moved to).
Result<CK_FLAGS, WorkerError> read_token_flags(const std::string& path, CK_SLOT_ID slot,
                                               const std::optional<ExpectedToken>& expected);

TokenCheck read_token_info_raw(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot,
                               const ExpectedToken& expected);

// Lists every certificate on every token of a loaded module.
Result<CertListing, WorkerError> list_certificates(const LoadedModule& module);

// The value of RAVLEK_EXPECT_TOKEN for a token: lowercase hex of the serial's
// bytes, ':', lowercase hex of the label's bytes.
std::string expected_token_value(std::string_view serial, std::string_view label);

}  // namespace ravlek::core
