# Settings of the build. Nothing of this kind is read from the environment in a
# production build; a release sets its own values here. They all reach the
# code through one generated unit, ravlek/build_settings.hpp with its source
# (library ravlek-settings, settings/).
option(RAVLEK_RELEASE "A release build: refuses the project's test update key" OFF)
set(RAVLEK_KNOWN_ORIGINS
    "https://ravlek.example;https://app.ravlek.example;https://imza.ravlek.example;https://api.ravlek.example"
    CACHE STRING "Web origins allowed at the WebSocket handshake, in order")
set(RAVLEK_SERVICE_DOMAIN "ravlek.example" CACHE STRING "Domain of the signature service")
set(RAVLEK_API_HOST "api.ravlek.example" CACHE STRING "Host of the service's API")
set(RAVLEK_STATUS_HOST "status.ravlek.example" CACHE STRING "Host of the service's status page")
set(RAVLEK_APP_HOST "app.ravlek.example" CACHE STRING "Host of the service's web application")
set(RAVLEK_SUPPORT_EMAIL "destek@ravlek.example" CACHE STRING "The service's support address")
set(RAVLEK_UPDATE_BASE "https://ravlek.example" CACHE STRING "Base address of the update endpoint")
set(RAVLEK_UPDATER_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/tests/fixtures/update-test-key.pub"
    CACHE FILEPATH "minisign public key file that update packages are checked against")
set(RAVLEK_APP_IDENTIFIER "org.ravlek.qes-helper" CACHE STRING "Application identifier")
set(RAVLEK_APP_VERSION "0.3.13" CACHE STRING "Application version")
set(RAVLEK_HELPER_CERT_REFRESH_SECS 43200 CACHE STRING "Period of the helper certificate's refresh, seconds")
set(RAVLEK_UPDATE_FIRST_CHECK_SECS 15 CACHE STRING "Delay of the first update check after start, seconds")
set(RAVLEK_UPDATE_CHECK_PERIOD_SECS 21600 CACHE STRING "Period of the later update checks, seconds")

list(LENGTH RAVLEK_KNOWN_ORIGINS _origin_count)
if(NOT _origin_count EQUAL 4)
  message(FATAL_ERROR "RAVLEK_KNOWN_ORIGINS must list exactly four origins")
endif()
foreach(_period RAVLEK_HELPER_CERT_REFRESH_SECS RAVLEK_UPDATE_FIRST_CHECK_SECS RAVLEK_UPDATE_CHECK_PERIOD_SECS)
  if(NOT ${_period} MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${_period} must be a whole number of seconds above 0")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/RavlekUpdateKey.cmake)
ravlek_read_update_key("${RAVLEK_UPDATER_PUBKEY_FILE}" "${RAVLEK_RELEASE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${RAVLEK_UPDATER_PUBKEY_FILE}")

# Texts of the generated source: C++ string literals.
function(ravlek_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
set(_i 0)
foreach(_origin ${RAVLEK_KNOWN_ORIGINS})
  ravlek_cxx_literal(RAVLEK_ORIGIN_${_i}_CXX "${_origin}")
  math(EXPR _i "${_i} + 1")
endforeach()
foreach(_name SERVICE_DOMAIN API_HOST STATUS_HOST APP_HOST SUPPORT_EMAIL UPDATE_BASE UPDATER_PUBKEY
              UPDATER_PUBKEY_LINE APP_IDENTIFIER APP_VERSION)
  ravlek_cxx_literal(RAVLEK_${_name}_CXX "${RAVLEK_${_name}}")
endforeach()
ravlek_cxx_literal(RAVLEK_HELP_BASE_CXX "https://${RAVLEK_SERVICE_DOMAIN}/yardim/sistem-kontrolu/")
ravlek_cxx_literal(RAVLEK_HELPER_CERT_URL_CXX "https://${RAVLEK_API_HOST}/indir/helper-cert")
ravlek_cxx_literal(RAVLEK_UPDATE_TEMPLATE_CXX
  "${RAVLEK_UPDATE_BASE}/indir/updates/{{target}}/{{arch}}/{{current_version}}")
