# Fails when FILE, preprocessed with the project's include folder, reads any header under
# FORBIDDEN (a folder of src/): a header that must stay light names those only by declaration.
# -DCXX=<compiler> -DSOURCE_DIR=<checkout> -DFILE=<source> -DFORBIDDEN=<folder under src/>
execute_process(
  COMMAND ${CXX} -std=c++23 -M -I${SOURCE_DIR}/src -I${SOURCE_DIR}/tests ${FILE}
  OUTPUT_VARIABLE deps
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing ${FILE} failed:\n${errors}")
endif()
string(REGEX MATCHALL "[^ \\\\\n]*/src/${FORBIDDEN}/[^ \\\\\n]*" hits "${deps}")
if(hits)
  list(JOIN hits "\n  " listed)
  message(FATAL_ERROR "${FILE} reads headers of src/${FORBIDDEN}:\n  ${listed}")
endif()
message(STATUS "${FILE} reads no header of src/${FORBIDDEN}")
