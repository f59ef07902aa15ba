# The table of operations as a library: included by tarvishctl's folder and,
# built without the tools, by the rpcd plugin's.
set(dir ${CMAKE_CURRENT_LIST_DIR})
# The table, its checks, its facts and their renderer: what the tool and the
# bus's plugin both link (position-independent for the plugin).
add_library(tarvish_operations STATIC
  ${dir}/sink.cpp
  ${dir}/facts.cpp
  ${dir}/names.cpp
  ${dir}/command.cpp
  ${dir}/answer.cpp
  ${dir}/files.cpp
  ${dir}/table.cpp
  ${dir}/tree.cpp
  ${dir}/status.cpp
  ${dir}/pers.cpp
  ${dir}/settings.cpp
  ${dir}/link.cpp
  ${dir}/registers.cpp
  ${dir}/statistics.cpp
  ${dir}/ctc.cpp
  ${dir}/queues.cpp
  ${dir}/shapers.cpp
  ${dir}/transmitter.cpp
  ${dir}/keys.cpp
  ${dir}/metrics.cpp
  ${dir}/channel.cpp
  ${dir}/diagnostics.cpp)
# The name the fuzz targets and their replay know it by.
add_library(tarvishctl_cli ALIAS tarvish_operations)
target_include_directories(tarvish_operations PUBLIC ${dir})
# The library, the command table and the profile's reader: nothing of the simulator.
target_link_libraries(tarvish_operations PUBLIC tarvish tarvish_protocol tarvish_profile)
target_compile_options(tarvish_operations PRIVATE ${TARVISH_WARNINGS})
target_compile_options(tarvish_operations PUBLIC -ffunction-sections -fdata-sections
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
set_target_properties(tarvish_operations PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
