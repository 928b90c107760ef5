# Read by CTest (see discover_tests.cmake): set_tests_properties without
# SKIP_REGULAR_EXPRESSION, so that only a case's exit status makes it
# skipped. Read once per test directory; the command is replaced only once,
# as a second replacement would call itself.
if(NOT COMMAND _ms_skip_by_status)
  function(_ms_skip_by_status)
  endfunction()
  # set_tests_properties(<test>... PROPERTIES <property> <value>...)
  function(set_tests_properties)
    set(call "_set_tests_properties(")
    set(properties -1)
    math(EXPR last "${ARGC} - 1")
    foreach(index RANGE ${last})
      set(argument "${ARGV${index}}")
      if(properties LESS 0 AND argument STREQUAL "PROPERTIES")
        set(properties ${index})
      elseif(properties GREATER_EQUAL 0 AND argument STREQUAL "SKIP_REGULAR_EXPRESSION")
        math(EXPR offset "(${index} - ${properties}) % 2")
        if(offset EQUAL 1)
          # A property name: it goes with its value.
          math(EXPR skipValue "${index} + 1")
          continue()
        endif()
      endif()
      if(DEFINED skipValue AND index EQUAL skipValue)
        continue()
      endif()
      # Each argument whole, whatever it holds (lists, brackets).
      string(APPEND call " [====[${argument}]====]")
    endforeach()
    cmake_language(EVAL CODE "${call})")
  endfunction()
endif()
