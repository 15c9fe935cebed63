# Runs the form-table generator and compares its output with the committed
# module byte for byte. Called with -DGENERATOR=<program> -DCOMMITTED=<file>.
execute_process(COMMAND ${GENERATOR}
  OUTPUT_VARIABLE generated ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the form-table generator failed (${status}): ${problem}")
endif()
if(NOT EXISTS ${COMMITTED})
  message(FATAL_ERROR "${COMMITTED} is missing; write it with tools/generate-form-tables.sh")
endif()
file(READ ${COMMITTED} committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "${COMMITTED} is out of date with the core's form; "
    "regenerate it with tools/generate-form-tables.sh and commit the result")
endif()
