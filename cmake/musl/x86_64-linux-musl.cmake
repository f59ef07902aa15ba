# x86-64 Linux with musl's C library (Debian's musl-tools): the device-side
# parts built as a musl-based firmware builds them; the programs run here.
# GCC is glibc's; the option musl-gcc adds points it at musl's headers, start
# files and libc. C++ compiles against GCC's libstdc++ headers for the header-only parts
# the device side uses (<atomic>, <array>, <cstring>); what is built needs no
# C++ runtime, so libstdc++, which is glibc's, never enters a product.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# musl-gcc is a one-line script that runs GCC with that option: taken from
# there, as musl-tools keeps it, and given to g++ as well.
find_program(TARVISH_MUSL_GCC musl-gcc)
if(NOT TARVISH_MUSL_GCC)
  message(FATAL_ERROR "musl-gcc not found: install musl-tools")
endif()
file(STRINGS ${TARVISH_MUSL_GCC} exec REGEX "^exec ")
if(NOT exec MATCHES "\"\\$@\" (.+)$")
  message(FATAL_ERROR "${TARVISH_MUSL_GCC}: no options after \"$@\" in its exec line")
endif()
separate_arguments(TARVISH_MUSL_GCC_OPTIONS UNIX_COMMAND "${CMAKE_MATCH_1}")
list(GET TARVISH_MUSL_GCC_OPTIONS -1 settings)
if(NOT EXISTS ${settings})
  message(FATAL_ERROR "${settings}, which musl-gcc names, not found: install musl-tools")
endif()
list(JOIN TARVISH_MUSL_GCC_OPTIONS " " TARVISH_MUSL_GCC_FLAGS)
# The libc the libc-only checks hold the build's objects against, and the
# one library the products may need: musl's libc is its loader too.
get_filename_component(TARVISH_MUSL_LIBDIR ${settings} DIRECTORY)
set(TARVISH_LIBC ${TARVISH_MUSL_LIBDIR}/libc.so)
set(TARVISH_LIBC_SONAME libc.so)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# musl ships no kernel headers: a directory of links to the host's linux/ and
# asm/ alone, searched after musl's headers, so that nothing of glibc's comes
# in. Made once, in the top build tree (try_compile projects are handed its path).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVISH_MUSL_KERNEL_HEADERS)
if(NOT TARVISH_MUSL_KERNEL_HEADERS)
  set(TARVISH_MUSL_KERNEL_HEADERS ${CMAKE_BINARY_DIR}/musl-kernel-headers)
endif()
foreach(link linux=/usr/include/linux asm-generic=/usr/include/asm-generic
             asm=/usr/include/x86_64-linux-gnu/asm)
  string(REPLACE "=" ";" link ${link})
  list(GET link 0 name)
  list(GET link 1 target)
  if(NOT EXISTS ${target})
    message(FATAL_ERROR "${target} not found: install linux-libc-dev")
  endif()
  if(NOT EXISTS ${TARVISH_MUSL_KERNEL_HEADERS}/${name})
    file(MAKE_DIRECTORY ${TARVISH_MUSL_KERNEL_HEADERS})
    file(CREATE_LINK ${target} ${TARVISH_MUSL_KERNEL_HEADERS}/${name} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_C_FLAGS_INIT "${TARVISH_MUSL_GCC_FLAGS} -idirafter ${TARVISH_MUSL_KERNEL_HEADERS}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
  OUTPUT_VARIABLE TARVISH_GCC_MAJOR OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\\..*" "" TARVISH_GCC_MAJOR "${TARVISH_GCC_MAJOR}")
# -nostdinc in musl's settings drops libstdc++'s headers: named again, before musl's.
# __GLIBC_PREREQ is glibc's; libstdc++'s configuration tests it.
set(CMAKE_CXX_FLAGS_INIT "${TARVISH_MUSL_GCC_FLAGS} '-D__GLIBC_PREREQ(a,b)=0' \
-isystem /usr/include/c++/${TARVISH_GCC_MAJOR} -isystem /usr/include/x86_64-linux-gnu/c++/${TARVISH_GCC_MAJOR} \
-idirafter ${TARVISH_MUSL_KERNEL_HEADERS} -include ${CMAKE_CURRENT_LIST_DIR}/fixup.h")

# Those headers serve code that uses no compiled part of the C++ library (the
# library, the trace); there is no musl build of libstdc++ to link tarvishctl with.
set(TARVISH_CXX_LIBRARY OFF)

# Shared objects resolve every symbol in musl's libc or in themselves, and
# take GCC's support code statically, as musl systems may lack libgcc_s.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -Wl,-z,defs")
