# OpenWrt's management plane (libubox, ubus, rpcd, uhttpd) on the build host,
# for the tests and for what they build against it: the prefix
# TARVISH_OPENWRT_PREFIX names, else one built now into the build tree from the
# shared checkout's sources (shared/third_party/openwrt/build.sh: seconds, and
# once, as it leaves a prefix built from the same sources alone).
#
# tarvish_openwrt() sets, in the caller's scope:
#   TARVISH_OPENWRT_DIR      the prefix (bin/, sbin/, include/, lib/), or empty
#   TARVISH_OPENWRT_MISSING  why it is empty where neither is there (tests skip)
#   TARVISH_OPENWRT_ERROR    why it is empty where building it failed (tests fail)
include_guard(GLOBAL)

set(TARVISH_OPENWRT_PREFIX "$ENV{TARVISH_OPENWRT_PREFIX}" CACHE PATH
  "OpenWrt's daemons as shared/third_party/openwrt/build.sh installs them (empty: built into the build tree)")

function(tarvish_openwrt)
  get_property(done GLOBAL PROPERTY TARVISH_OPENWRT_DONE SET)
  if(NOT done)
    set(dir "")
    set(missing "")
    set(error "")
    get_filename_component(build_sh ${PROJECT_SOURCE_DIR}/../shared/third_party/openwrt/build.sh ABSOLUTE)
    if(TARVISH_OPENWRT_PREFIX)
      set(dir ${TARVISH_OPENWRT_PREFIX})
      foreach(file sbin/ubusd sbin/rpcd bin/ubus bin/uhttpd include/libubus.h)
        if(NOT EXISTS ${dir}/${file})
          set(error "TARVISH_OPENWRT_PREFIX=${dir} has no ${file}")
        endif()
      endforeach()
    elseif(EXISTS ${build_sh})
      set(dir ${PROJECT_BINARY_DIR}/openwrt)
      file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/openwrt-tmp)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${PROJECT_BINARY_DIR}/openwrt-tmp sh ${build_sh} ${dir}
        RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
      if(status)
        message(WARNING "${log}")
        set(error "${build_sh} ${dir} failed (${status}), as the configure output shows")
      endif()
    else()
      set(missing "no OpenWrt daemons: TARVISH_OPENWRT_PREFIX is not set and there is no ${build_sh}")
    endif()
    if(error)
      message(WARNING "${error}: the plane tests fail")
      set(dir "")
    elseif(missing)
      message(STATUS "${missing}: the plane tests are skipped")
    endif()
    set_property(GLOBAL PROPERTY TARVISH_OPENWRT_DONE TRUE)
    set_property(GLOBAL PROPERTY TARVISH_OPENWRT_DIR "${dir}")
    set_property(GLOBAL PROPERTY TARVISH_OPENWRT_MISSING "${missing}")
    set_property(GLOBAL PROPERTY TARVISH_OPENWRT_ERROR "${error}")
  endif()
  foreach(name DIR MISSING ERROR)
    get_property(value GLOBAL PROPERTY TARVISH_OPENWRT_${name})
    set(TARVISH_OPENWRT_${name} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()
