# What `cmake --install` puts in place: the program and its manual page; the library, static
# and shared, with its header, its manual page, a pkg-config file and a CMake package
# (find_package(kiv): kiv::kiv, the shared library, and kiv::kiv_static). The pkg-config file
# and the package find the rest from where they stand, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# What a program that links the static library needs besides it: the decoders, the C++
# runtime and the threads.
set(kiv_static_dependencies "")
foreach(decoder zlib libdeflate bzip2 lzma zstd isal)
  if(KIV_${decoder}_LIBRARY AND (NOT decoder STREQUAL "isal" OR KIV_HAVE_ISAL))
    list(APPEND kiv_static_dependencies "${KIV_${decoder}_LIBRARY}")
  endif()
endforeach()
set(kiv_private_libs "")
foreach(library ${kiv_static_dependencies})
  get_filename_component(name "${library}" NAME_WE)
  string(REGEX REPLACE "^lib" "" name "${name}")
  string(APPEND kiv_private_libs " -l${name}")
endforeach()
string(APPEND kiv_private_libs " -lstdc++ -lm -pthread")

configure_file(${PROJECT_SOURCE_DIR}/cmake/kiv.pc.in ${PROJECT_BINARY_DIR}/kiv.pc @ONLY)
set(KIV_STATIC_DEPENDENCIES "${kiv_static_dependencies};stdc++;m;Threads::Threads")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kivConfig.cmake.in
               ${PROJECT_BINARY_DIR}/kivConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kiv_core ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kiv_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Runtime)
install(FILES src/library/kiv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES doc/kiv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/kiv.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_BINARY_DIR}/kiv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_BINARY_DIR}/kivConfig.cmake ${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)
