# Documents installed with each component: manual pages, and the files Debian wants in every package's
# share/doc/PACKAGE (copyright, changelog). Pages and long texts are compressed as Debian installs them
# (gzip -9n: no name, no time stamp, so the same text gives the same bytes).
find_program(QX_GZIP gzip REQUIRED)

# The Debian package of each install component; share/doc/<package> is its documents' folder.
set(QX_PACKAGE_qxapi_runtime libqxapi${PROJECT_VERSION_MAJOR})
set(QX_PACKAGE_qxapi_development libqxapi-dev)
set(QX_PACKAGE_qxcli qxcli)
set(QX_PACKAGE_qxsim qxsim)

#   qx_install_compressed(TARGET FILE DESTINATION COMPONENT [EXCLUDE_FROM_ALL] [NAME NAME])
# FILE (of the source tree, or one a rule of the build writes) is compressed by the default build into
# NAME.gz (default: FILE's name) and installed into DESTINATION with COMPONENT.
function(qx_install_compressed target file destination component)
  cmake_parse_arguments(PARSE_ARGV 4 arg "EXCLUDE_FROM_ALL" "NAME" "")
  if(arg_NAME)
    set(name ${arg_NAME})
  else()
    get_filename_component(name ${file} NAME)
  endif()
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/compressed/${target}/${name})
  set(compressed ${plain}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${plain}
    COMMAND ${QX_GZIP} -9nf ${plain}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component} ${exclude})
endfunction()

#   qx_manual(TARGET PAGE SECTION COMPONENT [EXCLUDE_FROM_ALL])
function(qx_manual target page section component)
  qx_install_compressed(${target} ${page} ${CMAKE_INSTALL_MANDIR}/man${section} ${component} ${ARGN})
endfunction()

#   qx_package_documents(COMPONENT [EXCLUDE_FROM_ALL]): the copyright file and the changelog of the
# component's package.
function(qx_package_documents component)
  set(package ${QX_PACKAGE_${component}})
  set(exclude)
  if("EXCLUDE_FROM_ALL" IN_LIST ARGN)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component} ${exclude})
  qx_install_compressed(${package}_changelog ${PROJECT_BINARY_DIR}/packaging/changelog
    ${CMAKE_INSTALL_DATADIR}/doc/${package} ${component} ${ARGN})
endfunction()

# The Debian changelog, its first entry naming this version and date.
execute_process(COMMAND date -u -d "${QX_RELEASE_DATE}" "+%a, %d %b %Y 00:00:00 +0000"
  OUTPUT_VARIABLE QX_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
