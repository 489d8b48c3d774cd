# The calls kiv makes that POSIX.1-2008 lacks or that other systems spell differently, each
# checked for here and handed to the code as a KIV_HAVE_... definition. src/library/platform.cc keeps
# a fallback in POSIX.1-2008 alone beside each one, and the faster call wherever the check
# finds it. With -DKIV_PORTABLE=ON every check reports the call as missing, so that every
# fallback is compiled and run on a system that has all of them (the compilers define
# _GNU_SOURCE for C++ on Linux, so nothing else would keep a call outside POSIX out here).
#
# Included once kiv_objects exists: adds src/library/platform.cc and the definitions to it.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)
include(CheckStructHasMember)

option(KIV_PORTABLE "Take the POSIX.1-2008 fallback for every call outside it" OFF)

set(kiv_platform_definitions "")
# kiv_platform_check(NAME FOUND): adds KIV_HAVE_NAME when FOUND is true.
macro(kiv_platform_check name found)
  if(${found})
    list(APPEND kiv_platform_definitions KIV_HAVE_${name})
  endif()
endmacro()

# The time members of struct stat by the names POSIX.1-2008 gives them (st_mtim, st_ctim), or
# else by the ones macOS gives them. The portable build takes the POSIX names too: below them
# there is nothing finer than a second, which the check of whether an input changed during a
# run cannot do with.
check_struct_has_member("struct stat" st_mtim sys/stat.h KIV_STAT_HAS_ST_MTIM LANGUAGE CXX)
if(NOT KIV_STAT_HAS_ST_MTIM)
  check_struct_has_member("struct stat" st_mtimespec sys/stat.h KIV_STAT_HAS_ST_MTIMESPEC
                          LANGUAGE CXX)
  if(NOT KIV_STAT_HAS_ST_MTIMESPEC)
    message(FATAL_ERROR "struct stat has neither st_mtim nor st_mtimespec: kiv needs the "
                        "file times to the nanosecond")
  endif()
  kiv_platform_check(STAT_ST_MTIMESPEC KIV_STAT_HAS_ST_MTIMESPEC)
endif()

if(KIV_PORTABLE)
  message(STATUS "KIV_PORTABLE: every call outside POSIX.1-2008 left out, the fallbacks taken")
else()
  # A directory opened for the *at calls alone, which takes only search permission.
  check_cxx_symbol_exists(O_PATH fcntl.h KIV_O_PATH)
  check_cxx_symbol_exists(O_SEARCH fcntl.h KIV_O_SEARCH)
  kiv_platform_check(O_PATH KIV_O_PATH)
  kiv_platform_check(O_SEARCH KIV_O_SEARCH)
  # The processors this process may run on rather than all those online.
  check_cxx_source_compiles([[
    #include <sched.h>
    int main() {
      cpu_set_t set;
      CPU_ZERO(&set);
      return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    }]] KIV_SCHED_GETAFFINITY)
  kiv_platform_check(SCHED_GETAFFINITY KIV_SCHED_GETAFFINITY)
  # Random bytes without opening /dev/urandom.
  check_include_file_cxx(sys/random.h KIV_SYS_RANDOM_H)
  set(kiv_random_headers sys/types.h unistd.h)
  if(KIV_SYS_RANDOM_H)
    list(APPEND kiv_random_headers sys/random.h)
  endif()
  check_cxx_symbol_exists(getrandom "${kiv_random_headers}" KIV_GETRANDOM)
  check_cxx_symbol_exists(getentropy "${kiv_random_headers}" KIV_GETENTROPY)
  kiv_platform_check(SYS_RANDOM_H KIV_SYS_RANDOM_H)
  kiv_platform_check(GETRANDOM KIV_GETRANDOM)
  kiv_platform_check(GETENTROPY KIV_GETENTROPY)
  # A copy from file to file inside the kernel.
  check_cxx_symbol_exists(copy_file_range unistd.h KIV_COPY_FILE_RANGE)
  kiv_platform_check(COPY_FILE_RANGE KIV_COPY_FILE_RANGE)
  # The hint that starts reading an input ahead.
  check_cxx_symbol_exists(posix_fadvise fcntl.h KIV_POSIX_FADVISE)
  kiv_platform_check(POSIX_FADVISE KIV_POSIX_FADVISE)
  # Writing an output back to disk started while the rest of it is still being written.
  check_cxx_symbol_exists(sync_file_range fcntl.h KIV_SYNC_FILE_RANGE)
  kiv_platform_check(SYNC_FILE_RANGE KIV_SYNC_FILE_RANGE)
  # glibc's malloc: a process that keeps to one arena, so that its threads reserve no address
  # space of their own.
  check_cxx_symbol_exists(M_ARENA_MAX malloc.h KIV_M_ARENA_MAX)
  kiv_platform_check(M_ARENA_MAX KIV_M_ARENA_MAX)
  # Sixteen name bytes folded at once in the match index's hash (x86-64).
  check_cxx_source_compiles([[
    #include <emmintrin.h>
    int main() {
      const __m128i v = _mm_set1_epi8(1);
      return static_cast<int>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    }]] KIV_SSE2)
  kiv_platform_check(SSE2 KIV_SSE2)
endif()
message(STATUS "Platform calls: ${kiv_platform_definitions}")

target_sources(kiv_objects PRIVATE ${PROJECT_SOURCE_DIR}/src/library/platform.cc)
target_compile_definitions(kiv_objects PUBLIC ${kiv_platform_definitions})
