# Which x86 the compiler builds for, from the compiler itself: LIMITS_ARCH is
# x86_64 or i386, the suffix of the files under core/ that hold what differs
# between the two (the signal context, the calling convention). A processor
# without an x87 unit, or the x32 ABI (x86-64 instructions with 32-bit
# pointers, whose signal context neither file describes), stops the configure.
include(CheckCXXSourceCompiles)

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  message(FATAL_ERROR
    "These programs measure the x87 float unit of an x86 processor; "
    "this machine is ${CMAKE_SYSTEM_PROCESSOR}, which has none.")
endif()

# Compiled only, never linked: the answer is in the predefined macros.
function(limits_compiler_defines condition result)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#if !(${condition})\n#error no\n#endif\nint main() { return 0; }" ${result})
endfunction()

limits_compiler_defines("defined(__x86_64__) && defined(__ILP32__)" LIMITS_TARGETS_X32)
limits_compiler_defines("defined(__x86_64__) && defined(__LP64__)" LIMITS_TARGETS_X86_64)
limits_compiler_defines("defined(__i386__)" LIMITS_TARGETS_I386)

if(LIMITS_TARGETS_X32)
  message(FATAL_ERROR
    "The compiler builds for the x32 ABI (-mx32: x86-64 code with 32-bit pointers). "
    "The programs' fault delivery knows the signal context of x86-64 and of i386 only; "
    "build for x86-64 (without -mx32) or for i386 (-m32, as the i386 preset does).")
elseif(LIMITS_TARGETS_X86_64)
  set(LIMITS_ARCH x86_64)
elseif(LIMITS_TARGETS_I386)
  set(LIMITS_ARCH i386)
else()
  message(FATAL_ERROR
    "The compiler ${CMAKE_CXX_COMPILER} builds for neither x86-64 nor i386 "
    "(it defines neither __x86_64__ nor __i386__); these programs need an x87 float unit.")
endif()
