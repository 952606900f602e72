# The two Boost.Beast units, the endpoint's WebSocket server and the tests'
# wss client, take minutes to compile (several times longer under the
# sanitizer), when every other unit takes seconds. Ninja starts the jobs that
# are ready in the order of the build file, so they are declared here, before
# every other target: they start first and no longer finish alone at the end
# of the build. Each depends on nothing generated, so it is ready at once.
add_library(ravlek-ws-server-unit OBJECT ${CMAKE_SOURCE_DIR}/bridge/server/src/ws_server.cpp)
target_include_directories(ravlek-ws-server-unit PRIVATE
  ${CMAKE_SOURCE_DIR}/bridge/server/include)
target_link_libraries(ravlek-ws-server-unit PRIVATE
  ravlek-qes-core Boost::headers OpenSSL::SSL nlohmann_json::nlohmann_json)

if(RAVLEK_BUILD_TESTS)
  # The wss client for tests and benchmarks (tests/bridge/server).
  add_library(ravlek-ws-test-client STATIC ${CMAKE_SOURCE_DIR}/tests/bridge/server/ws_test_client.cpp)
  target_include_directories(ravlek-ws-test-client PUBLIC ${CMAKE_SOURCE_DIR}/tests/bridge/server)
  target_link_libraries(ravlek-ws-test-client PUBLIC ravlek-qes-core Boost::headers OpenSSL::SSL)
endif()
