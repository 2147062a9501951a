# What `cmake --install` puts where GNUInstallDirs says, under any prefix:
# the daemon, the shared libraries, their public headers, the runtime files,
# and for host applications a CMake package (find_package(TarviReaderClient))
# and a pkg-config file for the client library. Every path inside the
# installed copy is relative, so it works wherever the prefix is.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared libraries the daemon and host applications load, with the
# stand-ins for the outside libraries the daemon is linked against.
set(ZU_INSTALLED_LIBRARIES
    zu_journal zu_tlv zu_utilkit zu_thread zu_property_tree zu_i18n sound_signals
    kernel_core kernel_contact kernel_mastercard kernel_visa kernel_jcb kernel_unionpay kernel_mir
    kernel_gemalto kernel_entry bkr_contact_l1 kernel_api card_reader tarvi_reader_client
    bkr_contactless_l1 zu_sundal_proto zu_cardsim)
# Deliverables whose include/ folders are their public headers.
set(ZU_INSTALLED_HEADERS
    zu_journal zu_tlv zu_utilkit zu_thread zu_property_tree zu_i18n sound_signals
    kernel_core kernel_contact kernel_mastercard kernel_visa kernel_jcb kernel_unionpay kernel_mir
    kernel_gemalto kernel_entry bkr_contact_l1 kernel_api card_reader tarvi_reader_client)

# All headers in one folder of their own, so they do not mix with the
# system's; the export headers sit at its top, where the headers look.
set(ZU_INSTALL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tarvi_reader)
# The program stays beside its locale folder (it looks there), apart from
# the system's programs; the bin folder holds a link to it.
set(ZU_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tarvi_reader)
set(ZU_INSTALL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/tarvi_reader)
set(ZU_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TarviReaderClient)

# "a/b/c" -> "../../..": the way back up from a folder inside the prefix.
function(zu_path_up out dir)
    string(REGEX REPLACE "[^/]+" ".." up "${dir}")
    set(${out} "${up}" PARENT_SCOPE)
endfunction()

set(ZU_CLIENT_PACKAGE tarvi_reader_client zu_journal zu_utilkit)

zu_path_up(libexec_up ${ZU_INSTALL_PROGRAM_DIR})
zu_path_up(bin_up ${CMAKE_INSTALL_BINDIR})

foreach(lib IN LISTS ZU_INSTALLED_LIBRARIES)
    if(NOT TARGET ${lib})
        continue()
    endif()
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    # The client and the libraries it loads go in with its package.
    if(NOT lib IN_LIST ZU_CLIENT_PACKAGE)
        install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
endforeach()

foreach(lib IN LISTS ZU_INSTALLED_HEADERS)
    if(NOT TARGET ${lib})
        continue()
    endif()
    get_target_property(dir ${lib} SOURCE_DIR)
    install(DIRECTORY ${dir}/include/ DESTINATION ${ZU_INSTALL_HEADER_DIR})
    install(FILES ${CMAKE_BINARY_DIR}/exports/${lib}_export.h DESTINATION ${ZU_INSTALL_HEADER_DIR})
endforeach()

if(TARGET tarvi_reader_client)
    # The client's headers use the protocol's shared types and the card
    # handle; the whole protocol folder goes with its generated header so
    # every installed header compiles.
    install(DIRECTORY ${ZU_ROOT}/common/tarvi_reader/include/ DESTINATION ${ZU_INSTALL_HEADER_DIR})
    install(FILES ${CMAKE_BINARY_DIR}/common/tarvi_reader/generated/zu/tq/flatbuffer/tarvi_reader_generated.h
        DESTINATION ${ZU_INSTALL_HEADER_DIR}/zu/tq/flatbuffer)
    install(FILES ${ZU_ROOT}/reader/include/zu/reader/card.h DESTINATION ${ZU_INSTALL_HEADER_DIR}/zu/reader)

    install(TARGETS ${ZU_CLIENT_PACKAGE} EXPORT TarviReaderClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${ZU_INSTALL_HEADER_DIR})
    install(EXPORT TarviReaderClientTargets NAMESPACE TarviReaderClient::
        DESTINATION ${ZU_INSTALL_CMAKE_DIR})
    configure_package_config_file(${ZU_ROOT}/cmake/TarviReaderClientConfig.cmake.in
        ${CMAKE_BINARY_DIR}/install/TarviReaderClientConfig.cmake
        INSTALL_DESTINATION ${ZU_INSTALL_CMAKE_DIR})
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/TarviReaderClientConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/install/TarviReaderClientConfig.cmake
        ${CMAKE_BINARY_DIR}/install/TarviReaderClientConfigVersion.cmake
        DESTINATION ${ZU_INSTALL_CMAKE_DIR})

    # pkg-config finds the prefix from where the file lies.
    zu_path_up(ZU_PC_UP ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    configure_file(${ZU_ROOT}/cmake/tarvi_reader_client.pc.in ${CMAKE_BINARY_DIR}/install/tarvi_reader_client.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/install/tarvi_reader_client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

if(TARGET tarvi_reader)
    set_target_properties(tarvi_reader PROPERTIES INSTALL_RPATH "$ORIGIN/${libexec_up}/${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS tarvi_reader RUNTIME DESTINATION ${ZU_INSTALL_PROGRAM_DIR})
    install(DIRECTORY ${ZU_ROOT}/share/ DESTINATION ${ZU_INSTALL_SHARE_DIR})
    install(CODE "
        set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        file(MAKE_DIRECTORY \"\${root}/${CMAKE_INSTALL_BINDIR}\")
        file(CREATE_LINK \"${libexec_up}/${ZU_INSTALL_SHARE_DIR}/locale\"
            \"\${root}/${ZU_INSTALL_PROGRAM_DIR}/locale\" SYMBOLIC)
        file(CREATE_LINK \"${bin_up}/${ZU_INSTALL_PROGRAM_DIR}/tarvi_reader\"
            \"\${root}/${CMAKE_INSTALL_BINDIR}/tarvi_reader\" SYMBOLIC)
        message(STATUS \"Linking: \${root}/${CMAKE_INSTALL_BINDIR}/tarvi_reader\")")
endif()
