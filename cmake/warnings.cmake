# The warnings kiv's own code is compiled with. CMakeLists.txt applies them through the
# kiv_warnings target; fuzz/build.sh, which compiles without CMake, reads them through
# cmake/print-warnings.cmake so that the two builds cannot drift apart.
set(KIV_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wconversion -Wno-sign-conversion)
