# Shared build helpers: one library target per framework folder, one test
# executable per test area, one benchmark program per bench area.

include(GNUInstallDirs)
# Installed programs find the installed libraries next to them (../lib), libraries their siblings.
file(RELATIVE_PATH keldra_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${keldra_bin_to_lib};$ORIGIN")

if(KELDRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KELDRA_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio uses std::atomic_thread_fence, which g++ warns TSan cannot see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT KELDRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELDRA_SANITIZE must be '', 'address' or 'thread'")
endif()

function(keldra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # g++ 12 reports false positives from inlined std::string and std::vector
  # code at -O2/-O3; the sanitizer runs
  # check these classes of faults for real.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overflow
                                             -Wno-stringop-overread -Wno-array-bounds)
  endif()
  if(KELDRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Every library records its kind in the global property KELDRA_TARGET_KINDS ("<kind> <target>"),
# written to <build>/keldra-targets.txt for scripts/target-graph:
#   framework  a framework library (core/, boot/, net/, ...): links interface targets only
#   interface  a platform facility's interface: headers, value types, no backend code
#   backend    one implementation of a facility (…_headless, …_curl, …_tbb, ...)
#   host       the host assembly that installs backends (keldra_platform_headless)
function(keldra_record_kind kind target)
  set_property(GLOBAL APPEND PROPERTY KELDRA_TARGET_KINDS "${kind} ${target}")
endfunction()

# keldra_export(<target> KIND <kind> [EXPORT_NAME <name>])
# Installs a library into the package's export set as Keldra::<name> (also an alias in the build
# tree). The default name is the target's without "keldra_"; framework libraries under rendering/
# drop "rendering_" too (keldra_rendering_instancing -> Keldra::instancing), so exported names
# follow the folders. keldra_library and keldra_backend call it: every library is exported.
function(keldra_export target)
  cmake_parse_arguments(ARG "" "KIND;EXPORT_NAME" "" ${ARGN})
  set(export_name ${ARG_EXPORT_NAME})
  if(NOT export_name)
    string(REGEX REPLACE "^keldra_" "" export_name ${target})
    if(ARG_KIND STREQUAL "framework")
      string(REGEX REPLACE "^rendering_" "" export_name ${export_name})
    endif()
  endif()
  if(TARGET Keldra::${export_name})
    message(FATAL_ERROR "keldra_export(${target}): Keldra::${export_name} is already taken")
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  add_library(Keldra::${export_name} ALIAS ${target})
  install(TARGETS ${target} EXPORT KeldraTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set_property(GLOBAL APPEND PROPERTY KELDRA_EXPORTED_TARGETS ${target})
endfunction()

# keldra_library(<name> KIND <kind> [DIRS <subfolders>...] [EXCLUDE <files>...]
#                [DEPS <public deps>...] [PRIVATE_DEPS <deps>...] [EXPORT_NAME <name>])
# Compiles the calling folder's top-level .cpp files (less EXCLUDE) plus the .cpp files of each of
# DIRS (not their subfolders) into lib<name>. Other folders are never compiled in: backends live in folders with
# targets of their own. A DIRS folder that does not exist stops the configure with its name.
# Without sources the target is an INTERFACE library (headers only). The library is installed and
# exported as Keldra::<EXPORT_NAME> (see keldra_export).
function(keldra_library name)
  cmake_parse_arguments(ARG "" "KIND;EXPORT_NAME" "DIRS;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_KIND MATCHES "^(framework|interface|backend|host)$")
    message(FATAL_ERROR "keldra_library(${name}): KIND must be framework, interface, backend or host")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  foreach(dir ${ARG_DIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "keldra_library(${name}): folder '${dir}' is missing in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  if(sources)
    add_library(${name} ${sources})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    keldra_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  keldra_record_kind(${ARG_KIND} ${name})
  keldra_export(${name} KIND ${ARG_KIND} EXPORT_NAME "${ARG_EXPORT_NAME}")
endfunction()

# keldra_backend(<name> OF <interface target> DIRS <folders>... [DEPS ...] [PRIVATE_DEPS ...]
#                [EXPORT_NAME <name>])
# A backend of a facility: the .cpp files of DIRS (relative to the calling folder, not their
# subfolders), linked to the facility's interface target; exported as Keldra::<EXPORT_NAME>
# (default: the name without "keldra_", e.g. Keldra::platform_http_curl).
function(keldra_backend name)
  cmake_parse_arguments(ARG "" "OF;EXPORT_NAME" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_OF OR NOT ARG_DIRS)
    message(FATAL_ERROR "keldra_backend(${name}): OF <interface target> and DIRS are required")
  endif()
  set(sources)
  foreach(dir ${ARG_DIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "keldra_backend(${name}): folder '${dir}' is missing in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  if(sources)
    add_library(${name} ${sources})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)
    target_link_libraries(${name} PUBLIC ${ARG_OF} ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    keldra_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)
    target_link_libraries(${name} INTERFACE ${ARG_OF} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  keldra_record_kind(backend ${name})
  keldra_export(${name} KIND backend EXPORT_NAME "${ARG_EXPORT_NAME}")
endfunction()

# keldra_add_parts(<folder>...): add_subdirectory for each folder, in order. Every listed folder
# is required: one without a CMakeLists.txt stops the configure with its name. Adding a part
# (a framework folder, a facility, a test area) is one more name in the list.
macro(keldra_add_parts)
  foreach(keldra_part ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${keldra_part}/CMakeLists.txt)
      message(FATAL_ERROR "Keldra: required part '${keldra_part}' is missing "
                          "(no ${CMAKE_CURRENT_SOURCE_DIR}/${keldra_part}/CMakeLists.txt)")
    endif()
    add_subdirectory(${keldra_part})
  endforeach()
endmacro()

# Writes <build>/keldra-targets.txt from the recorded kinds (call once, at the end of the top level).
function(keldra_write_target_kinds)
  get_property(kinds GLOBAL PROPERTY KELDRA_TARGET_KINDS)
  list(JOIN kinds "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/keldra-targets.txt CONTENT "${text}\n")
endfunction()

# True when a test area with these labels is part of this build.
function(keldra_area_enabled out)
  set(enabled TRUE)
  if(KELDRA_TEST_LABELS)
    set(enabled FALSE)
    foreach(label ${ARGN})
      if(label IN_LIST KELDRA_TEST_LABELS)
        set(enabled TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${enabled} PARENT_SCOPE)
endfunction()

# keldra_test_area(<area> [JVM] LABELS <labels>... DEPS <libs>... [SOURCES <files>...])
# Builds keldra_<area>_tests from the calling folder's .cpp files (or SOURCES)
# and registers every GoogleTest case with ctest under the given labels.
# JVM: the binary starts a desktop JVM (keldra_test_jni); its JVM cases run as
# one ctest test (<target>.jvm), where the sanitizers leave SIGSEGV to the JVM
# (it uses the signal for null checks and safepoints) and LeakSanitizer skips
# the JVM's own allocations (tests/lsan.supp).
function(keldra_test_area area)
  cmake_parse_arguments(ARG "JVM" "" "LABELS;DEPS;SOURCES" ${ARGN})
  keldra_area_enabled(enabled ${ARG_LABELS})
  if(NOT enabled)
    return()
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  set(target keldra_${area}_tests)
  add_executable(${target} ${sources})
  # keldra_tests builds every test executable of the build and only what they link.
  if(NOT TARGET keldra_tests)
    add_custom_target(keldra_tests)
  endif()
  add_dependencies(keldra_tests ${target})
  target_link_libraries(${target} PRIVATE keldra_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_precompile_headers(${target} REUSE_FROM keldra_test_pch)
  keldra_warnings(${target})
  # The cases that start the JVM (every "*/jni" parameter and the JNI bridge's own suite) run
  # together as one ctest test, so the JVM starts once per binary; the others are discovered one
  # by one as usual.
  set(jvm_cases "*/jni:JniJavaBridgeTest.*")
  set(discover_filter "")
  if(ARG_JVM)
    set(discover_filter TEST_FILTER "-${jvm_cases}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${discover_filter}
    PROPERTIES TIMEOUT 300)
  # Labels are applied after discovery: list-valued properties do not survive
  # the discovery script's argument passing.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(labels "${ARG_LABELS}")
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  if(ARG_JVM)
    add_test(NAME ${target}.jvm COMMAND ${target} --gtest_filter=${jvm_cases})
    set_tests_properties(${target}.jvm PROPERTIES
      LABELS "${labels}"
      TIMEOUT 300
      ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=string_append::handle_segv=0:allow_user_segv_handler=1;TSAN_OPTIONS=string_append::handle_segv=0:allow_user_segv_handler=1;LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# keldra_benchmark(<name> SOURCES <files>... DEPS <libs>...)
function(keldra_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} keldra_bench_support benchmark::benchmark)
  keldra_warnings(${name})
endfunction()
