# Prints the version that project() gives kiv in CMakeLists.txt, for build scripts outside
# CMake, which define KIV_VERSION from it as the CMake build does:
#   cmake -P cmake/print-version.cmake
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt" project_line
     REGEX "^project\\(kiv VERSION [0-9.]+ ")
if(NOT project_line MATCHES "^project\\(kiv VERSION ([0-9.]+) ")
  message(FATAL_ERROR "no project(kiv VERSION ...) line in CMakeLists.txt")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${CMAKE_MATCH_1}")
