# tm_component(<name> SOURCES <files...> DEPS <targets...>)
# One static library a component: target tm_<name>, headers included as "<name>/header.h".
function(tm_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tm_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tm_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# A GoogleTest program registered with CTest; tests find their fixtures through
# TM_SOURCE_DIR and write only below the build folder's Testing/tmp.
function(tm_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             TM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Room for the longest (about 200 s in the sanitizer build on two cores) on a slower or busier
  # machine, plus one wait of the tests' own limit (tests/support/wait_limit.h) that fails: a
  # test that fails is then told by its assertion, not cut off. The presets' figure too.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "TZ=America/Chicago;TM_TEST_TMP=${CMAKE_BINARY_DIR}/Testing/tmp;XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/Testing/xdg-config")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  tm_test_cost(${name})
endfunction()

# Seconds the longest tests take in the sanitizer build on two cores. CTest starts tests in
# descending cost, and a fresh clone has no timing record of its own yet: without these the
# longest tests, defined last, would start last and the whole run would wait on them alone.
set(TM_TEST_COSTS
    browser_dashboard_test=450 tollamere_ns_replay_test=255 demo_demo=220 lorawan_net_flood=205
    lorawan_net_gateway_table=150 xlsx_lite_test=100 gateway_signal=90 intake_mqtt=90
    web_gw_config_test=85 demo_program_test=70 gateway_enip=60
    tollamere_peers_test=60 tollamere_stop_test=50 tollamere_data_paths_test=45
    tollamere_clock_step_test=45 tollamere_files_test=40 browser_modbus_view_test=30)

# tm_test_cost(<test>): gives a test listed above its cost (add_test callers call it too).
function(tm_test_cost name)
  foreach(entry IN LISTS TM_TEST_COSTS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# tm_bench(<name> SOURCES <files...> DEPS <targets...>)
function(tm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  if(TM_SANITIZE)
    # The sanitizer build compiles and links the benchmarks only to keep them building (they
    # are measured in the release build): their own sources skip the instrumentation and the
    # debug information, which is most of their compile time, and link against the same
    # libraries as the tests.
    target_compile_options(${name} PRIVATE -g0 -fno-sanitize=all)
  endif()
endfunction()

# tm_fuzz(<name> SOURCES <files...> DEPS <targets...>): a libFuzzer program (fuzz preset only).
function(tm_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
