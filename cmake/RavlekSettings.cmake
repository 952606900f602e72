# Settings of the build. Nothing of this kind is read from the environment in a
# production build; a release sets its own values here.
set(RAVLEK_KNOWN_ORIGINS
    "https://ravlek.example;https://app.ravlek.example;https://imza.ravlek.example;https://api.ravlek.example"
    CACHE STRING "Web origins allowed at the WebSocket handshake, in order")
set(RAVLEK_SERVICE_DOMAIN "ravlek.example" CACHE STRING "Domain of the signature service")
set(RAVLEK_API_HOST "api.ravlek.example" CACHE STRING "Host of the service's API")
set(RAVLEK_UPDATE_BASE "https://ravlek.example" CACHE STRING "Base address of the update endpoint")
set(RAVLEK_UPDATER_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/tests/fixtures/update-test-key.pub"
    CACHE FILEPATH "minisign public key file that update packages are checked against")
set(RAVLEK_APP_IDENTIFIER "org.ravlek.qes-helper" CACHE STRING "Application identifier")
set(RAVLEK_APP_VERSION "0.3.13" CACHE STRING "Application version")
