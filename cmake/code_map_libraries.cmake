# The libraries limwatch's code map stands on: Zydis, to decode x86 code,
# and elfutils' libelf and libdw, to read ELF files and their call frame
# information. Debian has them as shared libraries only, so limwatch is
# linked dynamically. A build for a target that lacks one of them (a
# packager's, an i386 build without Debian's i386 packages) leaves limwatch
# out and says so once, at the end of the configure.
#
# LIMWATCH_LIBRARIES_FOUND  whether limwatch can be built
# limwatch_decoding         the imported targets to link, where it can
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
  target_link_libraries(limwatch_decoding INTERFACE Zydis::Zydis PkgConfig::LIMWATCH_ELFUTILS)
endif()

function(limwatch_say_if_left_out)
  if(LIMWATCH_LEFT_OUT)
    message(STATUS "Left out for want of its libraries: ${LIMWATCH_LEFT_OUT}")
  endif()
endfunction()
