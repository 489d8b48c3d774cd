# Prints kiv's warning flags on one line on standard output, for build scripts outside CMake:
#   cmake -P cmake/print-warnings.cmake
include("${CMAKE_CURRENT_LIST_DIR}/warnings.cmake")
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo ${KIV_WARNING_FLAGS})
