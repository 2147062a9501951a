# Fails when the shared library LIB exports a name (demangled) that holds
# PATTERN (a regular expression): for helpers built into a library that must
# keep their names hidden. Run with cmake -DLIB=... -DPATTERN=... -P
# CheckHiddenNames.cmake.
execute_process(COMMAND nm -DC --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*${PATTERN}[^\n]*" found "${out}")
if(found)
    list(LENGTH found count)
    list(JOIN found "\n  " shown)
    message(FATAL_ERROR "${LIB} exports ${count} name(s) of ${PATTERN}:\n  ${shown}")
endif()
