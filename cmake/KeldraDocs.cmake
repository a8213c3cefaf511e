# keldra_docs: the API reference generated from the headers' comments, with docs/api.md as the
# main page (HTML in <build>/docs/html). Optional: defined only when Doxygen is found (Debian's
# doxygen package) and never part of "all". Undocumented public entry points are reported as
# warnings (listed in <build>/docs/doxygen-warnings.txt and on the console), not as errors.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "Doxygen not found: no keldra_docs target (apt-get install doxygen)")
  return()
endif()

set(DOXYGEN_PROJECT_NAME "Keldra")
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
set(DOXYGEN_FILE_PATTERNS *.h)
set(DOXYGEN_RECURSIVE YES)
# Implementation details are not part of the API.
set(DOXYGEN_EXCLUDE_PATTERNS */detail/*)
set(DOXYGEN_STRIP_FROM_PATH ${CMAKE_SOURCE_DIR}/src)
set(DOXYGEN_STRIP_FROM_INC_PATH ${CMAKE_SOURCE_DIR}/src)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${CMAKE_SOURCE_DIR}/docs/api.md)
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_NO_PARAMDOC NO)
set(DOXYGEN_WARN_AS_ERROR NO)
set(DOXYGEN_WARN_LOGFILE ${CMAKE_BINARY_DIR}/docs/doxygen-warnings.txt)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_MACRO_EXPANSION YES)
doxygen_add_docs(keldra_docs ${CMAKE_SOURCE_DIR}/src/keldra ${CMAKE_SOURCE_DIR}/docs/api.md
  COMMENT "API reference (Doxygen): ${CMAKE_BINARY_DIR}/docs/html/index.html")
add_custom_command(TARGET keldra_docs POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E echo "Undocumented or malformed entries (warnings, not errors):"
  COMMAND ${CMAKE_COMMAND} -E cat ${CMAKE_BINARY_DIR}/docs/doxygen-warnings.txt
  VERBATIM)
