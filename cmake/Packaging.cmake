# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

if(EXISTS ${PROJECT_SOURCE_DIR}/models/korva.dat)
  install(FILES ${PROJECT_SOURCE_DIR}/models/korva.dat DESTINATION ${CMAKE_INSTALL_DATADIR}/facescan COMPONENT data)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT data)
install(FILES ${PROJECT_SOURCE_DIR}/data/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME sample-photo.md COMPONENT data
        OPTIONAL)
foreach(page facescan facescan160 facescan320)
  install(FILES ${PROJECT_SOURCE_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# One Debian package per part, the Debian way: the programs, the model
# they and the library share, the shared library, its development files,
# the Python module and the GStreamer plugin.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME facescan)
set(CPACK_PACKAGE_CONTACT "facescan developers <facescan@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live face detection for webcams, and on images")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The runtime libraries' Debian packages, found from the installed files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(FACESCAN_DEB_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME facescan)
set(CPACK_DEBIAN_DATA_PACKAGE_NAME facescan-data)
set(CPACK_DEBIAN_DATA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libfacescan${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libfacescan-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-facescan)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-facescan)
# The GStreamer elements the programs build their pipelines from are plugins,
# which the library scan cannot see.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS
    "facescan-data (= ${FACESCAN_DEB_VERSION}), gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "facescan-data (= ${FACESCAN_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfacescan${PROJECT_VERSION_MAJOR} (= ${FACESCAN_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libfacescan${PROJECT_VERSION_MAJOR} (= ${FACESCAN_DEB_VERSION}), python3 (>= 3.11), python3 (<< 3.12), python3-numpy, facescan (= ${FACESCAN_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
# The module and the plugin link the library of another package, which the
# library scan cannot look into; their dependencies are named instead (the
# library's own bring the C and C++ runtimes).
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_DEPENDS "libfacescan${PROJECT_VERSION_MAJOR} (= ${FACESCAN_DEB_VERSION})")
include(CPack)
