# Checks that the library exports exactly its interface: the plain functions
# unmangled, contact_getversion, is_sam_valid and bkr_emvl1_ct::test mangled.
# Objects the C++ library marks unique (std::...) are exported by the linker
# whatever the visibility, as are the std:: function templates a compiler
# leaves out of line and the type information of function types that
# clang's UBSan emits for its call checks; they are let through.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(expected contact_open contact_close contact_start contact_stop contact_probe contact_apdu contact_get_atr
    sam_open sam_close sam_start sam_stop sam_apdu sam_get_atr
    _Z18contact_getversionv _Z12is_sam_validi _ZN12bkr_emvl1_ct4testEv)
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    if(name STREQUAL "" OR name MATCHES "^_ZZNSt" OR name MATCHES "^_ZNSt" OR name MATCHES "^_ZSt"
       OR name MATCHES "^_ZT[IS]F")
        continue()
    endif()
    list(FIND expected ${name} at)
    if(at EQUAL -1)
        message(FATAL_ERROR "unexpected export: ${name}")
    endif()
    list(APPEND found ${name})
endforeach()
foreach(name IN LISTS expected)
    list(FIND found ${name} at)
    if(at EQUAL -1)
        message(FATAL_ERROR "missing export: ${name}")
    endif()
endforeach()
