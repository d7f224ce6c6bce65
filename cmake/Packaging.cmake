# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

if(EXISTS ${PROJECT_SOURCE_DIR}/models/korva.dat)
  install(FILES ${PROJECT_SOURCE_DIR}/models/korva.dat DESTINATION ${CMAKE_INSTALL_DATADIR}/facescan)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME sample-photo.md
        OPTIONAL)
foreach(page facescan facescan160 facescan320)
  install(FILES ${PROJECT_SOURCE_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME facescan)
set(CPACK_PACKAGE_CONTACT "facescan developers <facescan@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live face detection for webcams, and on images")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The runtime libraries' Debian packages, found from the installed programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The GStreamer elements the programs build their pipelines from are plugins,
# which the library scan cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
include(CPack)
