# kiv_find_optional_library(NAME HEADER LIBRARY): finds a library by its header and its library
# file, the static archive (libLIBRARY.a) first and the shared one otherwise, and makes the
# imported target kiv::NAME, and kiv::NAME_shared for the shared one. Sets KIV_NAME_FOUND to whether both were found. zstd and
# libdeflate ship no CMake module here, and the others' modules would pick the shared
# libraries.
function(kiv_find_optional_library name header library)
  find_path(KIV_${name}_INCLUDE_DIR ${header})
  find_library(KIV_${name}_LIBRARY NAMES lib${library}.a ${library})
  if(NOT KIV_${name}_INCLUDE_DIR OR NOT KIV_${name}_LIBRARY)
    set(KIV_${name}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  add_library(kiv::${name} UNKNOWN IMPORTED)
  set_target_properties(kiv::${name} PROPERTIES
    IMPORTED_LOCATION "${KIV_${name}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KIV_${name}_INCLUDE_DIR}")
  # The shared library's own decoders are shared ones (a static archive is mostly not
  # position-independent), or the same file where there is no shared one.
  find_library(KIV_${name}_SHARED_LIBRARY NAMES ${library})
  if(NOT KIV_${name}_SHARED_LIBRARY)
    set(KIV_${name}_SHARED_LIBRARY "${KIV_${name}_LIBRARY}" CACHE FILEPATH "" FORCE)
  endif()
  add_library(kiv::${name}_shared UNKNOWN IMPORTED)
  set_target_properties(kiv::${name}_shared PROPERTIES
    IMPORTED_LOCATION "${KIV_${name}_SHARED_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KIV_${name}_INCLUDE_DIR}")
  set(KIV_${name}_FOUND TRUE PARENT_SCOPE)
  message(STATUS "Found ${name}: ${KIV_${name}_LIBRARY} (and ${KIV_${name}_SHARED_LIBRARY})")
endfunction()

# kiv_find_library(NAME HEADER LIBRARY): the same for a library the build requires: fails the
# configuration when it is missing (scripts/install-deps.sh installs it).
function(kiv_find_library name header library)
  kiv_find_optional_library(${name} ${header} ${library})
  if(NOT KIV_${name}_FOUND)
    message(FATAL_ERROR "${name} not found (${header}, lib${library}): "
                        "scripts/install-deps.sh installs it")
  endif()
endfunction()
