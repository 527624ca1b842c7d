# The Windows test programs: the parts that need no database, built with MinGW-w64
# and run under Wine by ctest (the toolchain file makes Wine the emulator).
# Left out, because this machine has no Windows Firebird client and no Qt for
# Windows: every test of a database (tests/data TDM and array execution, the
# operations, uploads, images, e2e), and the window's tests. scripts/test.sh
# prints this list when it runs the stage.

# GoogleTest from Debian's sources (package googletest), built with the program's compiler.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

function(vendas_windows_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(srcs ${T_SOURCES} support/Files.cpp)
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} gtest gtest_main)
  target_compile_definitions(${name} PRIVATE
    VENDAS_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VENDAS_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VENDAS_SERVER_EXE="$<TARGET_FILE:servidor-vendas>")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

file(GLOB WIRE_TEST_SOURCES RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/service/wire/*.cpp)
vendas_windows_test(test_text SOURCES text/TextTest.cpp LIBRARIES vendas_text)
vendas_windows_test(test_wire SOURCES ${WIRE_TEST_SOURCES} LIBRARIES vendas_wire)
vendas_windows_test(test_platform SOURCES platform/PlatformTest.cpp LIBRARIES vendas_data)
# The switch file, the remote-call contract and the sessions.
vendas_windows_test(test_files SOURCES data/SwitchFileTest.cpp LIBRARIES vendas_data)
vendas_windows_test(test_contract SOURCES service/DSContractTest.cpp service/ReplyTextTest.cpp LIBRARIES vendas_service)
# The listener over Winsock (deadlines, rate floor, per-client shares, body budget)
# and the request log's masking. The tests that need a second loopback address
# (127.0.0.2) or IPv6 skip, saying so, where Wine cannot bind or reach it.
vendas_windows_test(test_listener SOURCES host/ListenerTest.cpp host/RequestLogTest.cpp support/RawSocket.cpp
  LIBRARIES vendas_host)
add_dependencies(test_listener vendas_pages)

# The program itself under Wine: --version, settings, and the line of a missing client.
add_library(fake_fbclient SHARED windows/NotAClient.cpp)
add_library(null_master_fbclient SHARED windows/NotAClient.cpp)
target_compile_definitions(null_master_fbclient PRIVATE NULL_MASTER)
set_target_properties(fake_fbclient null_master_fbclient PROPERTIES PREFIX "")
add_test(NAME WindowsProgram.VersionSettingsAndMissingClient
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows/program_checks.py $<TARGET_FILE:servidor-vendas>
          $<TARGET_FILE:fake_fbclient> $<TARGET_FILE:null_master_fbclient> ${CMAKE_BINARY_DIR}/program-checks)
# It changes the registry of the Wine prefix.
set_tests_properties(WindowsProgram.VersionSettingsAndMissingClient PROPERTIES RUN_SERIAL ON TIMEOUT 600)

# Ctrl+C and Ctrl+Break in the console of a headless listener that stops as the
# program does (stop_probe: the stop requests and grace without a database).
add_executable(stop_probe windows/StopProbe.cpp)
target_link_libraries(stop_probe PRIVATE vendas_host)
vendas_windows_test(test_console_stop SOURCES windows/ConsoleStopTest.cpp support/RawSocket.cpp LIBRARIES ws2_32)
target_compile_definitions(test_console_stop PRIVATE STOP_PROBE_EXE="$<TARGET_FILE:stop_probe>")
add_dependencies(test_console_stop stop_probe)
# It attaches to another console and sends it events; it runs alone (it hung once
# while test_listener ran beside it; six runs side by side did not hang again, and
# every wait of the test and the probe has a deadline: Wine's console calls have none).
set_tests_properties(test_console_stop PROPERTIES RUN_SERIAL ON TIMEOUT 300)

# The service under Wine's service manager: a failed start written to the log under
# the root, and the manager's stop with a request in progress (stop_probe --service).
add_test(NAME WindowsProgram.Service
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows/service_checks.py $<TARGET_FILE:servidor-vendas>
          $<TARGET_FILE:stop_probe> ${CMAKE_BINARY_DIR}/service-checks)
# It installs services in the Wine prefix.
set_tests_properties(WindowsProgram.Service PROPERTIES RUN_SERIAL ON TIMEOUT 600)
