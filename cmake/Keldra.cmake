# Shared build helpers: one library target per framework folder, one test
# executable per test area, one benchmark program per bench area.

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

# keldra_library(<name> [FLAT] [DIRS <subfolders>...] [DEPS <public deps>...] [PRIVATE_DEPS <deps>...])
# Compiles every .cpp below the calling folder (or below each of DIRS, plus the
# calling folder's own top-level .cpp files; FLAT: only those) into lib<name>.
function(keldra_library name)
  cmake_parse_arguments(ARG "FLAT" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_DIRS OR ARG_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(dir ${ARG_DIRS})
      file(GLOB_RECURSE more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
      list(APPEND sources ${more})
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(sources)
    add_library(${name} ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    keldra_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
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
