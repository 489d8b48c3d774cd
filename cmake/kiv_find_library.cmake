# kiv_find_library(NAME HEADER LIBRARY): finds a library by its header and its library file,
# the static archive (libLIBRARY.a) first and the shared one otherwise, and makes the imported
# target kiv::NAME. Fails the configuration when either is missing (scripts/install-deps.sh
# installs them). zstd and libdeflate ship no CMake module here, and the others' modules
# would pick the shared libraries.
function(kiv_find_library name header library)
  find_path(KIV_${name}_INCLUDE_DIR ${header})
  find_library(KIV_${name}_LIBRARY NAMES lib${library}.a ${library})
  if(NOT KIV_${name}_INCLUDE_DIR OR NOT KIV_${name}_LIBRARY)
    message(FATAL_ERROR "${name} not found (${header}, lib${library}): "
                        "scripts/install-deps.sh installs it")
  endif()
  add_library(kiv::${name} UNKNOWN IMPORTED)
  set_target_properties(kiv::${name} PROPERTIES
    IMPORTED_LOCATION "${KIV_${name}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KIV_${name}_INCLUDE_DIR}")
  message(STATUS "Found ${name}: ${KIV_${name}_LIBRARY}")
endfunction()
