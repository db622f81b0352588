# Writes the build's version source. Run at every build (cmake -P) with SOURCE_DIR, OUTPUT and
# VERSION set; configure_file leaves the output untouched when the text is the same, so nothing
# is rebuilt unless the commit changed.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
  OUTPUT_VARIABLE GW_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc
  ERROR_QUIET)
if(NOT rc EQUAL 0 OR GW_COMMIT STREQUAL "")
  set(GW_COMMIT "unknown")
endif()
set(GW_VERSION "${VERSION}")
configure_file("${SOURCE_DIR}/cmake/version.cpp.in" "${OUTPUT}" @ONLY)
