# Helpers that keep each component's CMakeLists.txt to a few lines.

# vexlo_component(<target> SOURCES ... [LINUX ...] [WINDOWS ...] [DEPS ...])
# A static library of portable sources plus the platform files of the build's OS.
function(vexlo_component target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINUX;WINDOWS;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  if(WIN32)
    target_sources(${target} PRIVATE ${ARG_WINDOWS})
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_sources(${target} PRIVATE ${ARG_LINUX})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${VEXLO_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY VEXLO_COMPONENTS ${target})
endfunction()

# vexlo_test(<target> SOURCES ... [DEPS ...] [LINUX_ONLY] [TIMEOUT <s>] [WINE_TIMEOUT <s>])
# One GoogleTest executable per component. On Linux each test is discovered and may take
# TIMEOUT seconds (default 60, also under the sanitizers), so a hung test costs a minute, not
# ctest's default ten. The Windows build registers the whole executable, run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR, with WINE_TIMEOUT seconds for all its tests (default 60).
# The slowest test takes about 5 s (asan, tsan) and the slowest executable under Wine about 4 s:
# raise a limit only for a test measured to need it.
# A test that calls GTEST_SKIP() is reported by ctest as skipped, never as passed.
function(vexlo_test target)
  cmake_parse_arguments(ARG "LINUX_ONLY" "TIMEOUT;WINE_TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT VEXLO_BUILD_TESTS OR (ARG_LINUX_ONLY AND WIN32))
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  if(NOT ARG_WINE_TIMEOUT)
    set(ARG_WINE_TIMEOUT 60)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${VEXLO_WARNINGS})
  target_compile_definitions(${target} PRIVATE VEXLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(WIN32)
    # One ctest test runs many GoogleTest tests here, so a skip pattern would hide the failures
    # of the others: scripts/test.sh counts the skipped ones from the test log instead.
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT ${ARG_WINE_TIMEOUT})
  else()
    # gtest_discover_tests gives every test SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]".
    gtest_discover_tests(${target} PROPERTIES LABELS unit TIMEOUT ${ARG_TIMEOUT} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vexlo_fuzz(<target> SOURCES ... DEPS ...): a libFuzzer target, built by the fuzz preset only.
function(vexlo_fuzz target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VEXLO_FUZZ)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()

# vexlo_static_runtime(<target>): links a Linux program with the C++ runtime inside it. The few
# parts of libstdc++ and libgcc a program uses take far fewer resident pages than the shared
# libraries mapped whole, and it then maps only the C library, libssl and libcrypto
# (bench/tunnel.sh, "client RSS"). All the runtime takes from libm is fegetround and
# fesetround (for from_chars): they come from the static libm, named as undefined up front so
# that the archive, which comes before the runtime on the command line, supplies them.
function(vexlo_static_runtime target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
    -Wl,--undefined=fegetround,--undefined=fesetround)
  target_link_libraries(${target} PRIVATE -l:libm.a)
endfunction()
