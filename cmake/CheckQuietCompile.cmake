# Compiles SOURCE with COMPILER (C++17, warnings on, optimised as a release
# build) and fails when the compiler prints anything: no warning, and no
# note either, for a user to wonder about. INCLUDES: directories,
# comma-separated. Run with cmake -DCOMPILER=... -DSOURCE=... -DINCLUDES=...
# -P CheckQuietCompile.cmake.
string(REPLACE "," ";" INCLUDES "${INCLUDES}")
set(flags -std=c++17 -O2 -g -Wall -Wextra -fPIC -fvisibility=hidden)
foreach(dir IN LISTS INCLUDES)
    list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} ${flags} -c ${SOURCE} -o /dev/null
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "${COMPILER} on ${SOURCE} (exit ${rc}):\n${out}")
endif()
