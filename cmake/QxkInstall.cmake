# Install folders. The programs find what the install puts beside them by paths relative to
# their own folder, and everything that names an installed path is written when the install
# runs, so that `cmake --install --prefix` may name another prefix than the build's.
include(GNUInstallDirs)

# Where the programs find their data files and the PKCS#11 module, from their own folder.
set(QXK_PKCS11_MODULE_DIR "${CMAKE_INSTALL_LIBDIR}/pkcs11")
file(RELATIVE_PATH QXK_DATA_FROM_PROGRAMS "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/qxk40652")
file(RELATIVE_PATH QXK_PKCS11_MODULE_FROM_PROGRAMS "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBDIR}/pkcs11")
set(QXK_ICON_DIR "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
file(RELATIVE_PATH QXK_ICON_FROM_PROGRAMS "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/scalable/apps")

# Install-time code that sets qxkSystemPrefix and qxkConfigFolder: the prefixes /usr and
# /usr/local are the system's, whose configuration lies in /etc, where udev and the desktop
# sessions read it; any other prefix keeps its configuration in its own etc, so that an
# install into a folder the user owns writes nothing outside it and needs no root.
set(QXK_INSTALL_FOLDERS_CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
    set(qxkSystemPrefix TRUE)
    set(qxkConfigFolder "/etc")
  else()
    set(qxkSystemPrefix FALSE)
    set(qxkConfigFolder "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
]])

# qxk_install_desktop_entry(template destination): the desktop entry made from template
# (name.desktop.in) when the install runs, @QXK_INSTALLED_BINDIR@ replaced by the programs'
# installed folder, into destination, which may use ${qxkConfigFolder} and
# ${CMAKE_INSTALL_PREFIX}. Installs of one build into several prefixes may run at once: each
# prefix makes its entry in a folder of its own.
function(qxk_install_desktop_entry template destination)
  get_filename_component(entry "${template}" NAME_WLE)
  install(CODE "
    ${QXK_INSTALL_FOLDERS_CODE}
    set(QXK_INSTALLED_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${QXK_INSTALLED_BINDIR}\")
      set(QXK_INSTALLED_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${QXK_INSTALLED_BINDIR}\")
    endif()
    string(MD5 prefixTag \"\${CMAKE_INSTALL_PREFIX}\")
    set(made \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entries/\${prefixTag}/${entry}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"\${made}\" @ONLY)
    file(INSTALL \"\${made}\" DESTINATION \"${destination}\")
  ")
endfunction()
