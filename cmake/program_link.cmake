# How limsweep and limpick are linked: LIMITS_PROGRAM_LINK is what
# limits_program() links them with, LIMITS_STATIC_PIE whether they are static.
#
# Every target is position-independent code, the programs position-independent
# executables: limpick reports a fault's location relative to its load address,
# in a segment:offset form with four hex digits, which a program linked at the
# fixed address of a non-PIE link (0x400000) would overflow.
#
# They are linked as static position-independent executables: starting a
# process that loads and relocates the shared C++ runtime costs several times
# what the programs themselves do. LIMITS_LINK_DYNAMIC links them against the
# shared runtimes instead. The sanitizers' runtimes exist only as shared
# libraries: with -fsanitize in the flags the programs are always linked
# dynamically.
include(CheckPIESupported)
include(CheckCXXSourceCompiles)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR
    "This toolchain cannot link position-independent executables, which limpick's "
    "fault location needs:\n${pie_output}")
endif()

option(LIMITS_LINK_DYNAMIC "Link limsweep and limpick against the shared C and C++ runtimes" OFF)
if(LIMITS_LINK_DYNAMIC OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=" OR CMAKE_EXE_LINKER_FLAGS MATCHES "-fsanitize=")
  set(LIMITS_STATIC_PIE OFF)
  set(LIMITS_PROGRAM_LINK "")
else()
  set(LIMITS_STATIC_PIE ON)
  # The static C and C++ runtimes that -static-pie takes must be built as
  # position-independent code; where they are not, the link fails here.
  set(CMAKE_REQUIRED_FLAGS ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("#include <iostream>\nint main() { std::cout << 1; }" LIMITS_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT LIMITS_HAVE_STATIC_PIE)
    message(FATAL_ERROR
      "This toolchain cannot link a static position-independent C++ program "
      "(-static-pie with the static C and C++ runtimes); configure with -DLIMITS_LINK_DYNAMIC=ON.")
  endif()
  # -static-pie goes among the libraries, after the -pie that CMake adds for
  # a position-independent executable: of the two, the compiler driver takes
  # the last. The sections of the runtimes that nothing refers to are left
  # out, about a fifth of the program: what a start maps costs it time.
  set(LIMITS_PROGRAM_LINK -static-pie -Wl,--gc-sections)
  # clang's driver says so of the -pie before -static-pie: the last one counts.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND LIMITS_PROGRAM_LINK -Wno-unused-command-line-argument)
  endif()
endif()
