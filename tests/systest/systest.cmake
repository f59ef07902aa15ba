# tarvish_systest(NAME TEST... [SETTINGS NAME=VALUE...]), from any tests folder: pytest on the
# TESTs (a module's path, or path::node) as the ctest test NAME, with the systest plugin; each
# SETTING reaches the test as TARVISH_SYSTEST_NAME (see systest.py).
find_program(TARVISH_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
  DOC "Debian's Python interpreter, which has python3-pytest, python3-mypy and python3-build")
set(TARVISH_SYSTEST_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tarvish_systest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SETTINGS")
  set(environment)
  foreach(setting IN LISTS arg_SETTINGS)
    list(APPEND environment "TARVISH_SYSTEST_${setting}")
  endforeach()
  if(TARVISH_SANITIZE STREQUAL "address")
    list(APPEND environment ASAN_OPTIONS=verify_asan_link_order=0)
  endif()
  string(MAKE_C_IDENTIFIER ${name} work)
  add_test(NAME ${name}
    COMMAND sh ${TARVISH_SYSTEST_DIR}/run.sh ${TARVISH_PYTHON} ${CMAKE_CURRENT_BINARY_DIR}/systest/${work}
            ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "${environment}")
endfunction()
