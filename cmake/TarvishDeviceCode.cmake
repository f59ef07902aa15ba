# Code that runs inside other people's processes on the device: the trace and
# the objects it links from protocol/, preload/ and profile/. Libc alone, so no
# exceptions and no RTTI; each function and datum in a section of its own, so
# that the trace's link (--gc-sections) keeps only what it calls.
#
# The trace is optimised as one program at link time: where the compiler
# can, each of these object libraries has a twin, <name>_lto, built from the
# same sources with the same settings for that link alone. The simulator's,
# the tool's and the tests' links take the plain objects, so that no weak
# default of the interposer is folded away before their own definition wins.
include(CheckIPOSupported)
check_ipo_supported(RESULT TARVISH_TRACE_LTO LANGUAGES CXX)
# MIPS16e, the compressed instruction set of the MIPS32 cores ONUs are built
# on, takes less room; firmware builds use it for the same reason. Off for a
# core without it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag("-mips16 -minterlink-compressed" TARVISH_HAS_MIPS16)
  option(TARVISH_TRACE_MIPS16 "Build the trace and what it links in MIPS16e" ${TARVISH_HAS_MIPS16})
endif()

function(tarvish_device_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TARVISH_SANITIZE)
    # It runs on other people's threads: the largest frame holds one
    # exchange's facts (4 KiB), no frame grows with what is traced.
    target_compile_options(${target} PRIVATE -Wstack-usage=4608)
  endif()
  if(TARVISH_TRACE_MIPS16)
    target_compile_options(${target} PRIVATE -mips16 -minterlink-compressed)
    target_link_options(${target} PRIVATE -mips16 -minterlink-compressed)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips" AND NOT TARVISH_TRACE_LTO)
    # The procedure descriptors serve no debugger of the target.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wa,-mno-pdr>)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY TARVISH_DEVICE_OBJECT_LIBRARIES ${target})
  endif()
  if(TARVISH_TRACE_LTO AND type STREQUAL "OBJECT_LIBRARY")
    # Its sources as the folder has them when the build is generated, added later ones too.
    add_library(${target}_lto OBJECT EXCLUDE_FROM_ALL $<TARGET_PROPERTY:${target},SOURCES>)
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES)
      set_property(TARGET ${target}_lto PROPERTY ${property} $<TARGET_PROPERTY:${target},${property}>)
    endforeach()
    foreach(property CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
      get_target_property(value ${target} ${property})
      if(value)
        set_property(TARGET ${target}_lto PROPERTY ${property} ${value})
      endif()
    endforeach()
    set_target_properties(${target}_lto PROPERTIES POSITION_INDEPENDENT_CODE ON INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
endfunction()

# The objects the trace links: those of every object library above, each
# folder's own list of sources, the link-time twins where there are.
function(tarvish_device_objects out)
  set(objects "")
  get_property(targets GLOBAL PROPERTY TARVISH_DEVICE_OBJECT_LIBRARIES)
  foreach(target IN LISTS targets)
    if(TARGET ${target}_lto)
      list(APPEND objects $<TARGET_OBJECTS:${target}_lto>)
    else()
      list(APPEND objects $<TARGET_OBJECTS:${target}>)
    endif()
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
