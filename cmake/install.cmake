# The shared code as other programs on the device use it: shared libraries whose soname
# names the minor version (while at 0.x a minor version may change the interface), their
# public headers, a CMake package with one component a library, pkg-config files, the params
# tool and the two programs with their images and manual pages. debian/ makes the Debian
# packages of all that.

include(CMakePackageConfigHelpers)
set(RZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rorizuvad)
set(RZ_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

# rz_add_shared_library(NAME): librorizuvad-NAME from the objects of rz_NAME, exported as
# rorizuvad::NAME in the component NAME.
function(rz_add_shared_library name)
  add_library(rorizuvad_${name} SHARED $<TARGET_OBJECTS:rz_${name}_objects>)
  add_library(rorizuvad::${name} ALIAS rorizuvad_${name})
  set_target_properties(rorizuvad_${name} PROPERTIES
    OUTPUT_NAME rorizuvad-${name}
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${RZ_SOVERSION}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    # No RPATH to the build tree: install would blank it but keep its room, and the file
    # would then differ with the length of the build directory's path.
    BUILD_WITH_INSTALL_RPATH ON
    AUTOMOC OFF)  # the objects have their moc output
  # Everything the objects need resolves when the library loads; the map keeps what the
  # compiler exports for templates inside.
  set(map ${CMAKE_SOURCE_DIR}/cmake/exports/${name}.map)
  target_link_options(rorizuvad_${name} PRIVATE -Wl,--no-undefined -Wl,--version-script=${map})
  set_target_properties(rorizuvad_${name} PROPERTIES LINK_DEPENDS ${map})
  target_include_directories(rorizuvad_${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# The store, the logger and the utilities. ZeroMQ stays inside: no public header names it.
rz_add_shared_library(common)
target_link_libraries(rorizuvad_common PRIVATE PkgConfig::ZMQ)

# Display power and backlight: headers only, over the common library.
add_library(rorizuvad_hardware INTERFACE)
add_library(rorizuvad::hardware ALIAS rorizuvad_hardware)
set_target_properties(rorizuvad_hardware PROPERTIES EXPORT_NAME hardware)
target_include_directories(rorizuvad_hardware INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(rorizuvad_hardware INTERFACE rorizuvad_common ${CMAKE_DL_LIBS})

set(RZ_COMPONENTS common hardware)
if(TARGET rz_ui_objects)
  # The widget helpers and start-up of Qt programs.
  rz_add_shared_library(ui)
  target_link_libraries(rorizuvad_ui PUBLIC rorizuvad_common Qt5::Widgets)
  list(APPEND RZ_COMPONENTS ui)
endif()

foreach(component ${RZ_COMPONENTS})
  install(TARGETS rorizuvad_${component} EXPORT rorizuvad-${component}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT rorizuvad-${component}-targets NAMESPACE rorizuvad:: DESTINATION ${RZ_CMAKE_DIR})
endforeach()
configure_package_config_file(cmake/package/rorizuvadConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/rorizuvadConfig.cmake INSTALL_DESTINATION ${RZ_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/rorizuvadConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/rorizuvadConfig.cmake ${CMAKE_BINARY_DIR}/package/rorizuvadConfigVersion.cmake
  DESTINATION ${RZ_CMAKE_DIR})

# The public headers, at the paths a program of this tree includes them by. The rest are
# the libraries' and the programs' own.
set(RZ_PUBLIC_HEADERS
  common/export.h common/params.h common/swaglog.h common/timing.h common/util.h
  hardware/base.h hardware/display_service.h hardware/hw.h hardware/lumo/hardware.h)
if(TARGET rorizuvad_ui)
  list(APPEND RZ_PUBLIC_HEADERS
    ui/qt/qt_window.h ui/qt/util.h ui/qt/widgets/messagelabel.h ui/qt/widgets/messagelayout.h
    ui/qt/widgets/richtext.h ui/qt/widgets/scrollview.h ui/qt/widgets/terminaltext.h)
endif()
foreach(header ${RZ_PUBLIC_HEADERS})
  get_filename_component(directory ${header} DIRECTORY)
  install(FILES rorizuvad/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rorizuvad/${directory})
endforeach()

# pkg-config: one file a component. The hardware headers call dlsym() (the stand-in's hook).
set(RZ_HARDWARE_LIBS "")
foreach(library ${CMAKE_DL_LIBS})
  string(APPEND RZ_HARDWARE_LIBS " -l${library}")
endforeach()
foreach(component ${RZ_COMPONENTS})
  configure_file(cmake/package/rorizuvad-${component}.pc.in ${CMAKE_BINARY_DIR}/package/rorizuvad-${component}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/rorizuvad-${component}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The tool on the PATH; the programs where "../assets/" from their directory finds their
# images (a link to the data directory): start them from
# ${CMAKE_INSTALL_LIBEXECDIR}/rorizuvad/bin.
install(TARGETS params RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/params.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET spinner)
  install(TARGETS spinner text RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rorizuvad/bin)
  install(FILES ${RZ_ASSETS} DESTINATION ${CMAKE_INSTALL_DATADIR}/rorizuvad/assets)
  file(RELATIVE_PATH assets_link /${CMAKE_INSTALL_LIBEXECDIR}/rorizuvad /${CMAKE_INSTALL_DATADIR}/rorizuvad/assets)
  install(CODE "file(CREATE_LINK ${assets_link}
    \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_LIBEXECDIR}/rorizuvad/assets\" SYMBOLIC)")
  install(FILES doc/spinner.1 doc/text.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
