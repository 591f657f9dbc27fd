# Install rules: the public headers, libqxapi.so, its pkg-config file and a
# CMake package exporting qxapi::qxapi; the programs (qxcli, qxsim) install
# themselves beside them. Installed programs carry the RUNPATH
# $ORIGIN/../<libdir> (CMAKE_INSTALL_RPATH), so they find the installed
# library in any prefix.
include(CMakePackageConfigHelpers)

set(QXAPI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxapi)
set(QXAPI_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qxapi
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT qxapi_development
  FILES_MATCHING PATTERN "*.h")

# The library needs no search path of its own.
set_target_properties(qxapi PROPERTIES INSTALL_RPATH "")

# qxapi_headers carries the include directory to users of the imported target.
set_target_properties(qxapi_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS qxapi qxapi_headers EXPORT qxapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT qxapi_runtime NAMELINK_COMPONENT qxapi_development)

install(EXPORT qxapiTargets
  NAMESPACE qxapi::
  DESTINATION ${QXAPI_CMAKE_DIR}
  COMPONENT qxapi_development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qxapiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qxapiConfig.cmake
  INSTALL_DESTINATION ${QXAPI_CMAKE_DIR})
# Same major version only; the pointer-width check keeps i386 and x86_64 installs apart.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qxapiConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qxapiConfig.cmake
  ${PROJECT_BINARY_DIR}/qxapiConfigVersion.cmake
  DESTINATION ${QXAPI_CMAKE_DIR}
  COMPONENT qxapi_development)

# qxapi.pc names the prefix given at install time (cmake --install --prefix),
# so it is written by the install step rather than at configure time.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QXAPI_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QXAPI_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(QXAPI_PC_PREFIX "@QXAPI_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qxapi.pc.in ${PROJECT_BINARY_DIR}/qxapi.pc.in @ONLY)
install(CODE "
  get_filename_component(QXAPI_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/qxapi.pc.in\" \"${PROJECT_BINARY_DIR}/qxapi.pc\" @ONLY)
" COMPONENT qxapi_development)
install(FILES ${PROJECT_BINARY_DIR}/qxapi.pc
  DESTINATION ${QXAPI_PKGCONFIG_DIR}
  COMPONENT qxapi_development)

# The C API's manual, and the Debian documents of both library packages.
configure_file(${PROJECT_SOURCE_DIR}/docs/man/qxapi.3.in ${PROJECT_BINARY_DIR}/man/qxapi.3 @ONLY)
qx_manual(qxapi_manual ${PROJECT_BINARY_DIR}/man/qxapi.3 3 qxapi_development)
qx_package_documents(qxapi_runtime)
qx_package_documents(qxapi_development)
