# Build helpers shared by every deliverable: visibility, warnings, export
# headers, sanitizers, tests, fuzz targets and benchmarks.
include_guard(GLOBAL)
include(GenerateExportHeader)

# Boost 1.74 headers still pull in the global bind placeholders; say we know.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS)

set(ZU_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wformat=2 -Werror=format -Werror=format-security)

if(ZU_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(ZU_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(ZU_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ZU_FUZZ needs clang (CXX=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(fuzz_all)
endif()

# Extra compile options for the tests' and benchmarks' own sources only,
# e.g. -O0 in CI, where that code has only to be built and run once.
set(ZU_TEST_CODE_OPTIONS "" CACHE STRING "Compile options for the tests' and benchmarks' own sources")

# Tests labelled "tsan" also build under this target, so the ThreadSanitizer
# build compiles only what it runs.
add_custom_target(tsan_all)

# add_deliverable(<name> [PROGRAM] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library lib<name>.so (or the program <name>) with hidden symbols,
# the house warnings, include/ as its public headers and an export header
# <name>_export.h that defines <NAME>_EXPORT.
function(add_deliverable name)
    cmake_parse_arguments(D "PROGRAM" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(D_PROGRAM)
        add_executable(${name} ${D_SOURCES})
    else()
        add_library(${name} SHARED ${D_SOURCES})
        generate_export_header(${name}
            EXPORT_FILE_NAME ${CMAKE_BINARY_DIR}/exports/${name}_export.h)
        target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/exports>)
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
    endif()
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${ZU_WARNINGS})
    target_link_libraries(${name} PUBLIC ${D_PUBLIC_LIBS} PRIVATE ${D_PRIVATE_LIBS})
endfunction()

# zu_build_info(<target>): the read-only build-information sections carried
# by the kernel libraries: commit hash, commit time, version, build number.
function(zu_build_info target)
    execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${ZU_ROOT}
        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR commit STREQUAL "")
        string(REPEAT "0" 40 commit)
    endif()
    execute_process(COMMAND git log -1 --format=%cd --date=format:%Y-%m-%d\ %H:%M:%S
        WORKING_DIRECTORY ${ZU_ROOT} OUTPUT_VARIABLE commit_ts OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_ts STREQUAL "")
        set(commit_ts "1970-01-01 00:00:00")
    endif()
    if(DEFINED ENV{BUILD_NUMBER})
        set(build_code $ENV{BUILD_NUMBER})
    else()
        execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${ZU_ROOT}
            OUTPUT_VARIABLE build_code OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(build_code STREQUAL "")
            set(build_code 0)
        endif()
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_info.c)
    file(WRITE ${out}.in
"__attribute__((section(\".build_commit\"), used)) static const char build_commit[] = \"${commit}\";
__attribute__((section(\".build_commit_ts\"), used)) static const char build_commit_ts[] = \"${commit_ts}\";
__attribute__((section(\".build_version\"), used)) static const char build_version[] = \"${PROJECT_VERSION}\";
__attribute__((section(\".build_version_code\"), used)) static const char build_version_code[] = \"${build_code}\";
")
    configure_file(${out}.in ${out} COPYONLY)
    target_sources(${target} PRIVATE ${out})
endfunction()

# zu_test_pch(): with clang, one precompiled gtest/gmock header that every
# test program reuses: parsing those headers was the largest single cost of
# building the tests. It is built fresh in every build tree, never taken from
# the compiler cache (it holds the tree's absolute paths); the programs that
# use it name it by a path ccache makes relative, and ccache hashes the
# checksum file beside it, so a second checkout still hits the cache.
function(zu_test_pch)
    if(NOT ZU_TESTS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        return()
    endif()
    # CMake's own form also passes the header's absolute path, which ccache
    # would hash; clang needs only the precompiled file.
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE> PARENT_SCOPE)
    set(anchor ${CMAKE_BINARY_DIR}/zu_test_pch.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "int main() { return 0; }\n")
    # An executable, so it is compiled exactly as the test programs are. Qt
    # makes the code of the programs that use it position-independent rather
    # than position-independent-executable, and a precompiled header must
    # match: all test code is compiled so.
    add_executable(zu_test_pch ${anchor})
    target_compile_options(zu_test_pch PRIVATE ${ZU_WARNINGS} ${ZU_TEST_CODE_OPTIONS} -fPIC)
    target_link_libraries(zu_test_pch PRIVATE GTest::gmock)
    target_precompile_headers(zu_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
    set_target_properties(zu_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "")
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CMakeFiles/zu_test_pch.dir/cmake_pch.hxx.pch.sum
        CONTENT "gmock gtest ${GTest_VERSION} ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\n")
    if(CCACHE_PROGRAM)
        set(ZU_TEST_LAUNCHER /usr/bin/env
            CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
            CCACHE_PCH_EXTSUM=1 ${CCACHE_PROGRAM} PARENT_SCOPE)
    endif()
endfunction()

# add_zu_test(<name> SOURCES ... [LIBS ...] [ENVIRONMENT ...] [LABELS ...]
#             [LINK_OPTIONS ...])
# A test's own build options go in here, never on the target after the call:
# a build without tests has no such target to set them on.
function(add_zu_test name)
    if(NOT ZU_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENVIRONMENT;LABELS;LINK_OPTIONS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_compile_options(${name} PRIVATE ${ZU_WARNINGS} ${ZU_TEST_CODE_OPTIONS})
    if(T_LINK_OPTIONS)
        target_link_options(${name} PRIVATE ${T_LINK_OPTIONS})
    endif()
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main)
    if(TARGET zu_test_pch)
        target_precompile_headers(${name} REUSE_FROM zu_test_pch)
        target_compile_options(${name} PRIVATE -fPIC)
        if(ZU_TEST_LAUNCHER)
            set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${ZU_TEST_LAUNCHER}")
        endif()
    endif()
    # The variables go in through env(1): gtest_discover_tests cannot pass a
    # list-valued ENVIRONMENT property through, and this reaches discovery too.
    set(launcher /usr/bin/env "ZU_SOURCE_DIR=${ZU_ROOT}" ${T_ENVIRONMENT})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
    set(props TIMEOUT 300)
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
        if("tsan" IN_LIST T_LABELS)
            add_dependencies(tsan_all ${name})
        endif()
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${props})
endfunction()

# add_large_tcp_buffers_test(<test program> <gtest filter>)
# The program's tests that let a peer leave its answers unread, once more on
# a loopback whose buffers grow to hundreds of megabytes (skipped where no
# network namespace can be made).
function(add_large_tcp_buffers_test name filter)
    if(NOT TARGET ${name})
        return()
    endif()
    add_test(NAME ${name}.large_tcp_buffers
        COMMAND ${ZU_ROOT}/utils/utilkit/testing/large_tcp_buffers.sh /usr/bin/env "ZU_SOURCE_DIR=${ZU_ROOT}"
            $<TARGET_FILE:${name}> "--gtest_filter=${filter}"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}.large_tcp_buffers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

# add_exports_check(<test> <library> [SCRIPT <script>] [<argument>...])
# A test, labelled "exports", that runs the script (by default the common
# exports check) on the shared library with -DLIB and the arguments. It is
# registered in every build, with the tests or without: it builds nothing,
# and CI runs the checks on the programs' own build as well, which the
# system's default compiler makes.
function(add_exports_check test library)
    cmake_parse_arguments(E "" "SCRIPT" "" ${ARGN})
    if(NOT E_SCRIPT)
        set(E_SCRIPT ${ZU_ROOT}/kernel/core/tests/check_exports.cmake)
    endif()
    add_test(NAME ${test}
        COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${library}> ${E_UNPARSED_ARGUMENTS} -P ${E_SCRIPT})
    set_tests_properties(${test} PROPERTIES LABELS exports)
endfunction()

# add_hidden_names_check(<library> <pattern>)
# A test that fails when the shared library exports a name (demangled)
# holding the regular expression: helpers that must stay out of its interface.
function(add_hidden_names_check library pattern)
    add_exports_check(${library}.hidden_helpers ${library} "-DPATTERN=${pattern}"
        SCRIPT ${ZU_ROOT}/cmake/CheckHiddenNames.cmake)
endfunction()

# add_fuzz_target(<name> SOURCES ... [LIBS ...])
# With ZU_FUZZ: a libFuzzer binary. Otherwise a replay binary. Either way
# CTest runs it over the seed corpus in fuzz/corpus/<name>, so every build
# with tests checks the seeds.
function(add_fuzz_target name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    if(ZU_FUZZ)
        add_executable(${name} ${F_SOURCES})
        target_link_libraries(${name} PRIVATE ${F_LIBS})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
        add_dependencies(fuzz_all ${name})
        if(ZU_TESTS)
            # The fuzzer itself replays the seeds: -runs=0 runs every input
            # once and mutates nothing.
            add_test(NAME ${name}.replay COMMAND ${name} -runs=0 ${ZU_ROOT}/fuzz/corpus/${name})
        endif()
    elseif(ZU_TESTS)
        add_executable(${name}_replay ${F_SOURCES} ${ZU_ROOT}/fuzz/replay_main.cpp)
        target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
        add_test(NAME ${name}.replay COMMAND ${name}_replay ${ZU_ROOT}/fuzz/corpus/${name})
    endif()
endfunction()

# add_zu_bench(<name> SOURCES ... [LIBS ...])
function(add_zu_bench name)
    if(NOT ZU_BENCH)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_compile_options(${name} PRIVATE ${ZU_TEST_CODE_OPTIONS})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
