# The libraries limwatch's code map stands on: Zydis, to decode x86 code,
# and elfutils' libelf and libdw, to read ELF files and their call frame
# information. A build for a target that lacks one of them (a packager's, an
# i386 build without Debian's i386 packages) leaves limwatch out and says so
# once, at the end of the configure.
#
# Where the programs are linked statically (program_link.cmake), elfutils is
# linked from its static archives (libdw.a, libelf.a and the compression
# libraries they read with), and limwatch takes the static C++ runtime:
# loading and relocating those shared libraries was nearly half of what
# `limwatch --version` cost. Zydis is linked shared, as Debian has no
# archive of it. Where an archive is missing for the target, or the trial
# link fails, the shared libraries are linked instead; the configure says
# which.
#
# LIMWATCH_LIBRARIES_FOUND  whether limwatch can be built
# limwatch_decoding         the libraries to link, where it can
# LIMWATCH_STATIC_RUNTIME   limwatch is to be linked with the static C++ runtime
find_package(zydis 4 CONFIG QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIMWATCH_ELFUTILS QUIET IMPORTED_TARGET libdw libelf)
endif()

set(LIMWATCH_LIBRARIES_FOUND OFF)
set(limwatch_missing "")
if(NOT zydis_FOUND)
  list(APPEND limwatch_missing "Zydis 4 (libzydis-dev)")
endif()
if(NOT LIMWATCH_ELFUTILS_FOUND)
  list(APPEND limwatch_missing "elfutils' libdw and libelf (libdw-dev, libelf-dev)")
endif()
if(limwatch_missing)
  list(JOIN limwatch_missing " and " limwatch_missing)
  set(LIMWATCH_LEFT_OUT "limwatch (${limwatch_missing} not found for this target)")
else()
  set(LIMWATCH_LIBRARIES_FOUND ON)
  add_library(limwatch_decoding INTERFACE)
  set(LIMWATCH_STATIC_RUNTIME OFF)
  set(limwatch_link_said "elfutils' shared libraries")
  if(LIMITS_STATIC_PIE)
    # Every library `pkg-config --static` names, as an archive from the
    # folders it names for this target; the threads library is the C
    # library's.
    set(archives "")
    set(archives_missing "")
    foreach(name IN LISTS LIMWATCH_ELFUTILS_STATIC_LIBRARIES)
      if(name STREQUAL "pthread" OR "lib${name}.a" IN_LIST archives_missing)
        continue()
      endif()
      find_library(LIMWATCH_ARCHIVE_${name} NAMES lib${name}.a HINTS ${LIMWATCH_ELFUTILS_STATIC_LIBRARY_DIRS}
                   NO_DEFAULT_PATH)
      if(LIMWATCH_ARCHIVE_${name})
        if(NOT LIMWATCH_ARCHIVE_${name} IN_LIST archives)
          list(APPEND archives ${LIMWATCH_ARCHIVE_${name}})
        endif()
      else()
        list(APPEND archives_missing lib${name}.a)
      endif()
    endforeach()
    if(archives_missing)
      list(JOIN archives_missing ", " archives_missing)
      set(limwatch_link_said "${limwatch_link_said} (no ${archives_missing} for this target)")
    else()
      # The archives in the order pkg-config gave them, each once more at
      # the end for the ones before it; a trial link with the static C++
      # runtime, as limwatch is linked.
      set(CMAKE_REQUIRED_QUIET ON)
      set(CMAKE_REQUIRED_LIBRARIES ${archives} ${archives} Threads::Threads)
      set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++ -static-libgcc)
      set(CMAKE_REQUIRED_INCLUDES ${LIMWATCH_ELFUTILS_INCLUDE_DIRS})
      find_package(Threads REQUIRED)
      include(CheckCXXSourceCompiles)
      check_cxx_source_compiles([[
#include <elfutils/libdwfl.h>
#include <libelf.h>
int main() {
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    Dwfl* dwfl = dwfl_begin(&callbacks);
    dwfl_end(dwfl);
    return elf_version(EV_CURRENT) == EV_NONE;
}]] LIMWATCH_ELFUTILS_ARCHIVES_LINK)
      unset(CMAKE_REQUIRED_QUIET)
      unset(CMAKE_REQUIRED_LIBRARIES)
      unset(CMAKE_REQUIRED_LINK_OPTIONS)
      unset(CMAKE_REQUIRED_INCLUDES)
      if(LIMWATCH_ELFUTILS_ARCHIVES_LINK)
        set(LIMWATCH_STATIC_RUNTIME ON)
        set(names "")
        foreach(archive IN LISTS archives)
          get_filename_component(name ${archive} NAME)
          list(APPEND names ${name})
        endforeach()
        list(JOIN names ", " names)
        set(limwatch_link_said "elfutils' archives (${names}) and the static C++ runtime")
        target_include_directories(limwatch_decoding INTERFACE ${LIMWATCH_ELFUTILS_INCLUDE_DIRS})
        target_link_libraries(limwatch_decoding INTERFACE Zydis::Zydis ${archives} ${archives} Threads::Threads)
      else()
        set(limwatch_link_said "${limwatch_link_said} (a trial link with elfutils' archives failed)")
      endif()
    endif()
  endif()
  if(NOT LIMWATCH_STATIC_RUNTIME)
    target_link_libraries(limwatch_decoding INTERFACE Zydis::Zydis PkgConfig::LIMWATCH_ELFUTILS)
  endif()
  message(STATUS "limwatch: linked against ${limwatch_link_said}; Zydis shared")
endif()

function(limwatch_say_if_left_out)
  if(LIMWATCH_LEFT_OUT)
    message(STATUS "Left out for want of its libraries: ${LIMWATCH_LEFT_OUT}")
  endif()
endfunction()
