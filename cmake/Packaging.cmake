# Installing and packaging: the program in bin/, its window module in lib/larkpost/ (where the
# program looks when it is not beside it), the man page, the desktop entry with its icon, bash
# completion, and the Debian copyright and changelog. `cpack -G DEB` in the build folder makes the
# Debian package, which installs under /usr whatever prefix the build was configured with.
#
# Each Debian package is one install component: `larkpost` holds everything below. A further
# package joins by installing its files with COMPONENT <name>, appending <name> to
# CPACK_COMPONENTS_ALL and setting CPACK_DEBIAN_<NAME>_PACKAGE_NAME (and its Depends) before
# include(CPack) at the end of this file; larkpost_debian_docs(<name> <package>) gives it the
# copyright and changelog every Debian package needs.
include(GNUInstallDirs)
# Installing does not rebuild everything first: cpack in a built tree stays quick.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME larkpost)

install(TARGETS larkpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT larkpost)
if(TARGET larkpost-ui)
  install(TARGETS larkpost-ui LIBRARY DESTINATION lib/larkpost COMPONENT larkpost)
endif()
# A stripped install (the package) also drops the compiler's version string (.comment), as
# Debian's own strip does; CMake's strip leaves it.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${CMAKE_INSTALL_BINDIR}/larkpost lib/larkpost/larkpost-ui.so)
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
      if(EXISTS \"\${path}\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${path}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()" COMPONENT larkpost)

set(desktop ${CMAKE_SOURCE_DIR}/data/desktop)
install(FILES ${desktop}/larkpost.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT larkpost)
install(FILES ${desktop}/larkpost.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT larkpost)
install(FILES ${desktop}/larkpost.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME larkpost
  COMPONENT larkpost)

# The queue's timer, for a user's queue and for root's system spool; off until switched on
# (systemctl [--user] enable --now larkpost-queue.timer).
configure_file(${CMAKE_SOURCE_DIR}/data/systemd/larkpost-queue.service.in
  ${CMAKE_BINARY_DIR}/systemd/larkpost-queue.service @ONLY)
foreach(kind user system)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/larkpost-queue.service
                ${CMAKE_SOURCE_DIR}/data/systemd/larkpost-queue.timer
    DESTINATION lib/systemd/${kind} COMPONENT larkpost)
endforeach()

# The PNG sizes of the icon theme, drawn from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert)
set(icon_pngs)
if(RSVG_CONVERT)
  foreach(size 16 24 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/larkpost.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${desktop}/larkpost.svg -o ${png}
      DEPENDS ${desktop}/larkpost.svg VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      COMPONENT larkpost)
  endforeach()
else()
  message(WARNING "rsvg-convert (librsvg2-bin) not found: the PNG icons are not installed")
endif()

# Debian keeps man pages and changelogs compressed, without a time stamp in the gzip header, so
# the same tree always makes the same package.
set(man_page ${CMAKE_BINARY_DIR}/larkpost.1.gz)
add_custom_command(OUTPUT ${man_page}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/larkpost.1 > ${man_page}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/larkpost.1 VERBATIM)
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT larkpost)
set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9n -c ${desktop}/changelog > ${changelog}
  DEPENDS ${desktop}/changelog VERBATIM)
add_custom_target(larkpost-data ALL DEPENDS ${man_page} ${changelog} ${icon_pngs})

# /usr/share/doc/<package>/: the machine-readable copyright and the changelog. A native package
# (no Debian revision) keeps its changelog as changelog.gz.
function(larkpost_debian_docs component package)
  install(FILES ${desktop}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
endfunction()
larkpost_debian_docs(larkpost larkpost)

# larkpost-mta: the system's sendmail. /usr/sbin/sendmail and /usr/lib/sendmail are links to
# larkpost, which runs as the sendmail entry when started under that name; a package of its own,
# as msmtp-mta beside msmtp, so that larkpost itself stays installable beside Postfix or Exim.
set(mta_links ${CMAKE_BINARY_DIR}/mta)
file(MAKE_DIRECTORY ${mta_links}/sbin ${mta_links}/lib)
file(CREATE_LINK ../bin/larkpost ${mta_links}/sbin/sendmail SYMBOLIC)
file(CREATE_LINK ../sbin/sendmail ${mta_links}/lib/sendmail SYMBOLIC)
install(FILES ${mta_links}/sbin/sendmail DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT mta)
install(FILES ${mta_links}/lib/sendmail DESTINATION lib COMPONENT mta)
# sendmail(8) is larkpost's man page, which describes the entry.
file(MAKE_DIRECTORY ${mta_links}/man8)
file(CREATE_LINK ../man1/larkpost.1.gz ${mta_links}/man8/sendmail.8.gz SYMBOLIC)
install(FILES ${mta_links}/man8/sendmail.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT mta)
larkpost_debian_docs(mta larkpost-mta)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkpost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Larkpost maintainers <larkpost@example.invalid>")
# No summary for all packages: each package's description begins with its own (cpack puts a
# package-wide summary before every component's description).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL larkpost mta)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian's layout, whatever prefix the build itself was configured with: the program finds its
# window module and the user's folders from where it stands (see RunsInstalled).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package holds stripped binaries; the symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_LARKPOST_PACKAGE_NAME larkpost)
# The first line is the package's summary.
set(CPACK_COMPONENT_LARKPOST_DESCRIPTION "send one e-mail message through an SMTP server
A desktop window and a command-line tool that sends one message through an
SMTP server: STARTTLS or implicit TLS with certificate verification or a
pinned fingerprint, AUTH LOGIN, SASL and OAuth 2.0 tokens, attachments, an
activity log, retries and return codes for scripts.")
set(CPACK_DEBIAN_MTA_PACKAGE_NAME larkpost-mta)
set(CPACK_DEBIAN_MTA_PACKAGE_DEPENDS "larkpost (= ${PROJECT_VERSION})")
# One mail transport agent at a time owns /usr/sbin/sendmail; Debian's virtual package says
# which (as msmtp-mta, Postfix and Exim declare it).
set(CPACK_DEBIAN_MTA_PACKAGE_PROVIDES mail-transport-agent)
set(CPACK_DEBIAN_MTA_PACKAGE_CONFLICTS mail-transport-agent)
set(CPACK_DEBIAN_MTA_PACKAGE_REPLACES mail-transport-agent)
# The first line is the package's summary.
set(CPACK_DEBIAN_MTA_DESCRIPTION "larkpost as the system's sendmail (mail transport agent)
/usr/sbin/sendmail and /usr/lib/sendmail start larkpost's sendmail entry,
which hands the messages of cron, mail(1), git send-email and the system's
daemons to the relay of /etc/larkpost.ini (or the user's own settings), and
keeps them in a queue while the relay is away.")
set(CPACK_COMPONENT_MTA_DISPLAY_NAME "larkpost as the system's sendmail")
# Depends and Recommends come from dpkg-shlibdeps when cpack runs (LarkpostCPackConfig.cmake):
# what the program links goes to Depends, what only the window module links (Qt) to
# Recommends, since unattended sends never load it. OpenSSL is loaded at run time, so no tool
# sees it; it is a dependency all the same, because every send to a server that offers STARTTLS
# (the default, AUTO) needs it.
set(LARKPOST_RUNTIME_DEPENDS "libssl3 (>= 3.0.0)")
# Also loaded at run time, and only by some runs: libcurl for OAuth 2.0 sign-in and token refresh
# (7.85 or later, which can be limited to http and https), libsecret for the desktop keyring. A
# machine without them still sends with passwords and commands, so they are recommended.
set(LARKPOST_RUNTIME_RECOMMENDS "libcurl4 (>= 7.85.0), libsecret-1-0")
set(window_module "")
if(TARGET larkpost-ui)
  set(window_module "$<TARGET_FILE:larkpost-ui>")
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/LarkpostCPackConfig.cmake CONTENT
"# Written by cmake/Packaging.cmake; read by cpack.
set(larkpost_program \"$<TARGET_FILE:larkpost>\")
set(larkpost_window_module \"${window_module}\")
set(larkpost_runtime_depends \"${LARKPOST_RUNTIME_DEPENDS}\")
set(larkpost_runtime_recommends \"${LARKPOST_RUNTIME_RECOMMENDS}\")
set(larkpost_build_dir \"${CMAKE_BINARY_DIR}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/ShlibDeps.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/LarkpostCPackConfig.cmake)

include(CPack)
