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

# Install-time code that sets qxkExecFolder: QXK_INSTALLED_BINDIR as it may stand between the
# double quotes of a desktop entry's Exec argument, so that a session starts the program
# whatever characters its folder holds. Within the quotes `"`, backquote, `$` and `\` take a
# backslash; the entry's string escapes then double every backslash and name the characters
# a line cannot hold; a literal `%` is `%%`.
set(QXK_DESKTOP_EXEC_FOLDER_CODE [[
  set(qxkExecFolder "${QXK_INSTALLED_BINDIR}")
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" qxkExecFolder "${qxkExecFolder}")
  string(REPLACE "\\" "\\\\" qxkExecFolder "${qxkExecFolder}")
  string(REPLACE "\n" "\\n" qxkExecFolder "${qxkExecFolder}")
  string(REPLACE "\t" "\\t" qxkExecFolder "${qxkExecFolder}")
  string(REPLACE "\r" "\\r" qxkExecFolder "${qxkExecFolder}")
  string(REPLACE "%" "%%" qxkExecFolder "${qxkExecFolder}")
]])

# qxk_install_desktop_entry(template destination): the desktop entry made from template
# (name.desktop.in) when the install runs, @qxkExecFolder@ replaced by the programs'
# installed folder as it stands in a quoted Exec argument, into destination, which may use
# ${qxkConfigFolder} and ${CMAKE_INSTALL_PREFIX}. Installs of one build into several
# prefixes may run at once: each prefix makes its entry in a folder of its own.
function(qxk_install_desktop_entry template destination)
  get_filename_component(entry "${template}" NAME_WLE)
  install(CODE "
    ${QXK_INSTALL_FOLDERS_CODE}
    set(QXK_INSTALLED_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${QXK_INSTALLED_BINDIR}\")
      set(QXK_INSTALLED_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${QXK_INSTALLED_BINDIR}\")
    endif()
    ${QXK_DESKTOP_EXEC_FOLDER_CODE}
    string(MD5 prefixTag \"\${CMAKE_INSTALL_PREFIX}\")
    set(made \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entries/\${prefixTag}/${entry}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"\${made}\" @ONLY)
    file(INSTALL \"\${made}\" DESTINATION \"${destination}\")
  ")
endfunction()
