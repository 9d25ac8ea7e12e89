# The shared code as other programs on the device use it: shared libraries with a
# versioned soname, their public headers, an exported CMake package, pkg-config files, the
# params tool and the two programs with their images; and Debian packages of all that
# (CPack): a runtime package and a -dev package.

include(CMakePackageConfigHelpers)

# The same sources as the static libraries, built once more as shared ones.
function(rz_add_shared_library name export_name)
  add_library(${name} SHARED ${ARGN})
  add_library(rorizuvad::${export_name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME rorizuvad-${export_name}
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  rz_target_defaults(${name})
endfunction()

rz_add_shared_library(rorizuvad_common common ${RZ_COMMON_SOURCES})
# ZeroMQ stays inside: no public header names it.
target_link_libraries(rorizuvad_common PRIVATE PkgConfig::ZMQ)
rz_add_shared_library(rorizuvad_hardware hardware ${RZ_HARDWARE_SOURCES})
target_link_libraries(rorizuvad_hardware PUBLIC rorizuvad_common)
set(RZ_SHARED rorizuvad_common rorizuvad_hardware)
if(TARGET Qt5::Widgets)
  rz_add_shared_library(rorizuvad_ui ui ${RZ_UI_SOURCES})
  target_link_libraries(rorizuvad_ui PUBLIC rorizuvad_hardware Qt5::Widgets)
  list(APPEND RZ_SHARED rorizuvad_ui)
endif()

install(TARGETS ${RZ_SHARED} EXPORT rorizuvadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(EXPORT rorizuvadTargets NAMESPACE rorizuvad:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/rorizuvad
  COMPONENT dev)
configure_package_config_file(cmake/package/rorizuvadConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/rorizuvadConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/rorizuvad)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/rorizuvadConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/rorizuvadConfig.cmake ${CMAKE_BINARY_DIR}/package/rorizuvadConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/rorizuvad COMPONENT dev)

# The headers, at the paths a program of this tree includes them by.
install(DIRECTORY rorizuvad/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rorizuvad COMPONENT dev
  FILES_MATCHING PATTERN "*.h"
  REGEX "ui/qt/(text|spinner)\\.h$" EXCLUDE)

# pkg-config: one file a library, the private dependencies as Requires.private.
foreach(library common hardware ui)
  if(TARGET rorizuvad_${library})
    configure_file(cmake/package/rorizuvad-${library}.pc.in ${CMAKE_BINARY_DIR}/package/rorizuvad-${library}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/rorizuvad-${library}.pc
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  endif()
endforeach()

# The tool on the PATH; the programs beside their images, where "../assets/" from their
# directory finds them: start them from ${CMAKE_INSTALL_LIBEXECDIR}/rorizuvad/bin.
install(TARGETS params RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(TARGET spinner)
  install(TARGETS spinner text RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rorizuvad/bin COMPONENT runtime)
  install(FILES ${RZ_ASSETS} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rorizuvad/assets COMPONENT runtime)
endif()

# What Debian wants in every package: its copyright and its changelog.
foreach(package rorizuvad rorizuvad-dev)
  if(package STREQUAL "rorizuvad")
    set(component runtime)
  else()
    set(component dev)
  endif()
  set(RZ_PACKAGE ${package})
  set(RZ_CHANGELOG_DATE "Tue, 15 Dec 2026 12:00:00 +0000")
  configure_file(cmake/package/changelog.in ${CMAKE_BINARY_DIR}/package/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/package/${package}/changelog)
  install(FILES cmake/package/copyright ${CMAKE_BINARY_DIR}/package/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- Debian packages --------------------------------------------------------
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(RZ_DEB_ARCH arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE RZ_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rorizuvad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "rorizuvad")
set(CPACK_PACKAGE_CONTACT "rorizuvad maintainers <maintainers@rorizuvad.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status screens and shared code of the in-car device")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RZ_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The libraries' shlibs file, and ldconfig run by a trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/package/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME rorizuvad)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "The parameter store, the structured logger and the widget helpers as shared
 libraries, the params tool, and the spinner and text status programs.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME rorizuvad-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "rorizuvad (= ${PROJECT_VERSION}), qtbase5-dev, libzmq3-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Headers, the CMake package (find_package(rorizuvad)) and pkg-config files of
 the parameter store, the logger and the widget helpers.")
include(CPack)
