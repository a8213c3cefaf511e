# The installed package: headers, the export set every keldra_library/keldra_backend joins (see
# keldra_export in Keldra.cmake), the tools, KeldraConfig.cmake with its version file, and
# keldra.pc. keldra_install_package() runs once, at the end of the top level.
include(CMakePackageConfigHelpers)

# Packages the exported targets' public link interfaces name (Threads::Threads, Boost::headers,
# OpenSSL::Crypto, nlohmann_json::nlohmann_json, glm::glm, protobuf::libprotobuf). Private
# dependencies of the shared libraries (libcurl, oneTBB, fmt, OpenSSL::SSL) are not needed by a
# consumer. A new public dependency is one more entry ("<package> [version]"); the consumer step
# of scripts/test fails at configure time when one is missing.
set(KELDRA_PACKAGE_DEPENDENCIES
  "Threads"
  "Boost 1.74"
  "OpenSSL 3"
  "nlohmann_json 3"
  "glm"
  "Protobuf")
# The same packages for keldra.pc (Boost has no pkg-config file; its headers are in the
# compiler's default path on Debian).
set(KELDRA_PKGCONFIG_REQUIRES "openssl protobuf nlohmann_json glm")

set(KELDRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Keldra)

# keldra_install_tool(<executable>): installs a program into bin/ and exports it as
# Keldra::<name without "keldra-"> (Keldra::pack, Keldra::testserver, ...), so a consumer's build
# can run the installed keldra-pack in custom commands.
function(keldra_install_tool target)
  string(REGEX REPLACE "^keldra-" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  install(TARGETS ${target} EXPORT KeldraTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY KELDRA_EXPORTED_TOOLS ${target})
endfunction()

function(keldra_install_package)
  # Every header of the tree, at the same path under include/ (include/keldra/...).
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/keldra/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keldra
          FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.inl")

  install(EXPORT KeldraTargets NAMESPACE Keldra:: DESTINATION ${KELDRA_CMAKE_DIR}
          FILE KeldraTargets.cmake)

  get_property(targets GLOBAL PROPERTY KELDRA_EXPORTED_TARGETS)
  get_property(tools GLOBAL PROPERTY KELDRA_EXPORTED_TOOLS)
  set(components)
  set(libraries)
  foreach(target ${targets})
    get_target_property(name ${target} EXPORT_NAME)
    list(APPEND components ${name})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      string(APPEND libraries " -l${target}")
    endif()
  endforeach()
  foreach(tool ${tools})
    get_target_property(name ${tool} EXPORT_NAME)
    list(APPEND components ${name})
  endforeach()

  set(dependency_lines "")
  foreach(dependency ${KELDRA_PACKAGE_DEPENDENCIES})
    string(APPEND dependency_lines "find_dependency(${dependency})\n")
  endforeach()
  set(KELDRA_FIND_DEPENDENCIES "${dependency_lines}")
  set(KELDRA_COMPONENTS "${components}")
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KeldraConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/KeldraConfig.cmake
    INSTALL_DESTINATION ${KELDRA_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KeldraConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/package/KeldraConfig.cmake
                ${CMAKE_BINARY_DIR}/package/KeldraConfigVersion.cmake
          DESTINATION ${KELDRA_CMAKE_DIR})

  # keldra.pc: every Keldra library (frameworks, facility interfaces, backends, the headless host),
  # relocatable (paths from the file's own place).
  file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(KELDRA_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(KELDRA_PC_LIBS "${libraries}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/keldra.pc.in ${CMAKE_BINARY_DIR}/package/keldra.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/keldra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
