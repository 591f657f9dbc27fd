# Debian packages, one per install component (`cpack -G DEB` in the build directory):
#   libqxapi5     the library (SONAME libqxapi.so.5)
#   libqxapi-dev  headers, the .so link, qxapi.pc, the CMake package, qxapi(3)
#   qxcli         the tool, qxcli(8), its bash completion, the monitor's systemd units
#   qxsim         the emulator and its runner, apart: nothing of it is in the others
# Each holds share/doc/PACKAGE/copyright and changelog.gz. dpkg-shlibdeps computes the dependencies on
# the system's libraries; the packages' own follow their components' dependencies. The packages install
# into /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr, so the library lands in the multiarch directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the qxapi developers")
set(CPACK_PACKAGE_CONTACT "qxapi maintainers <maintainers@users.noreply.c-seed-fe2613ed.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# qxsim where the build installs it (the native runner on the machine's umockdev).
get_cmake_property(QX_COMPONENTS COMPONENTS)
set(CPACK_COMPONENTS_ALL qxapi_runtime qxapi_development qxcli)
if(qxsim IN_LIST QX_COMPONENTS)
  list(APPEND CPACK_COMPONENTS_ALL qxsim)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A native package: the project makes its own packages, so the changelog is share/doc/PACKAGE/changelog.gz.
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SOURCE qxapi)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qxcli's libqxapi.so.5 is found in the build tree; its dependency comes from the component's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

foreach(component qxapi_runtime qxapi_development qxcli qxsim)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${QX_PACKAGE_${component}})
endforeach()

set(CPACK_COMPONENT_QXAPI_RUNTIME_DESCRIPTION
    "management library for SATA/SAS RAID host adapters
libqxapi finds the RAID host adapters of the machine and manages them
through their kernel driver: adapters, physical and virtual disks, disk
groups, background activities, events, firmware, enclosures, encryption
and tiering. This package holds the shared library.")
set(CPACK_DEBIAN_QXAPI_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger rather than maintainer scripts.
set(QX_TRIGGERS ${PROJECT_BINARY_DIR}/packaging/libqxapi/triggers)
file(WRITE ${QX_TRIGGERS} "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_QXAPI_RUNTIME_PACKAGE_CONTROL_EXTRA ${QX_TRIGGERS})

set(CPACK_COMPONENT_QXAPI_DEVELOPMENT_DESCRIPTION
    "management library for SATA/SAS RAID host adapters (development files)
The C headers of libqxapi, its pkg-config file and CMake package, and the
manual qxapi(3).")
set(CPACK_COMPONENT_QXAPI_DEVELOPMENT_DEPENDS qxapi_runtime)
set(CPACK_DEBIAN_QXAPI_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_QXCLI_DESCRIPTION
    "command-line tool for SATA/SAS RAID host adapters
qxcli lists and changes the adapters, disks, virtual disks and disk groups
of the machine, follows their activities, reads their events and updates
their firmware, with tables or JSON output. qxcli status is a monitoring
check, qxcli monitor logs every event to the system log, and qxcli metrics
writes Prometheus metrics for node_exporter; systemd units for the monitor
and a metrics timer are included, not enabled.")
set(CPACK_COMPONENT_QXCLI_DEPENDS qxapi_runtime)
set(CPACK_DEBIAN_QXCLI_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_QXCLI_PACKAGE_SUGGESTS "prometheus-node-exporter")

set(CPACK_COMPONENT_QXSIM_DESCRIPTION
    "emulator of SATA/SAS RAID host adapters for tests
qxsim emulates the adapters' kernel driver and firmware: qxsim run runs
unmodified programs that use libqxapi, qxcli among them, against emulated
adapters described by a scenario file, in private namespaces. For
developers and tests only; a machine with real adapters needs none of it.")
set(CPACK_DEBIAN_QXSIM_PACKAGE_SECTION devel)
# qxsim run preloads umockdev's library by its path, which no linker sees.
set(CPACK_DEBIAN_QXSIM_PACKAGE_DEPENDS umockdev)

include(CPack)
