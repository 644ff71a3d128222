# Install rules: every program the build produces, the language file and the site samples
# go into one program directory (TRV_INSTALL_DIR under the prefix, /usr/local/trelvane by
# default; `cmake --install build --prefix /opt` gives /opt/trelvane), the man pages into
# the prefix's man directories. A site's configuration and scripts that are already there
# are never overwritten.
include(GNUInstallDirs)
set(TRV_INSTALL_DIR "trelvane" CACHE STRING "Program directory, relative to the install prefix")

install(TARGETS trelvane trelnousb trelone quorvix mervask RUNTIME DESTINATION ${TRV_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/lang/lang_00.ini DESTINATION ${TRV_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/site/README.md DESTINATION ${TRV_INSTALL_DIR} RENAME README.site.md)
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md DESTINATION ${TRV_INSTALL_DIR})

# The sample unit names the program directory it was installed into.
file(READ ${CMAKE_SOURCE_DIR}/site/trelvane.service trv_unit)
install(CODE "
  set(dir \"\${CMAKE_INSTALL_PREFIX}/${TRV_INSTALL_DIR}\")
  string(REPLACE \"/opt/trelvane\" \"\${dir}\" unit [==[${trv_unit}]==])
  file(WRITE \"\$ENV{DESTDIR}\${dir}/trelvane.service\" \"\${unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/trelvane.service\")
")

# Configuration and scripts: installed only where the site has none yet.
foreach(sample kovmar.ini:644 jobs.ini:644 ups_loc.scr:755 ups_mess.scr:755 ups_eml.scr:755 ups_shut.scr:755)
  string(REPLACE ":" ";" parts ${sample})
  list(GET parts 0 name)
  list(GET parts 1 mode)
  if(mode STREQUAL "755")
    set(perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TRV_INSTALL_DIR}\")
    if(EXISTS \"\${dir}/${name}\")
      message(STATUS \"Kept the site's: \${dir}/${name}\")
    else()
      file(INSTALL \"${CMAKE_SOURCE_DIR}/site/${name}\" DESTINATION \"\${dir}\" FILE_PERMISSIONS ${perms})
    endif()
  ")
endforeach()

# The HTML page templates, each only where the site has none yet.
file(GLOB trv_html_templates ${CMAKE_SOURCE_DIR}/site/html/*)
foreach(t ${trv_html_templates})
  get_filename_component(name ${t} NAME)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TRV_INSTALL_DIR}/html\")
    if(NOT EXISTS \"\${dir}/${name}\")
      file(INSTALL \"${t}\" DESTINATION \"\${dir}\")
    endif()
  ")
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/docs/man/trelvane.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
foreach(page quorvix.1 mervask.8)
  get_filename_component(prog ${page} NAME_WE)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
# The other builds of the daemon share its page.
foreach(alias trelnousb trelone)
  install(CODE "
    set(man \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man8\")
    file(WRITE \"\${man}/${alias}.8\" \".so man8/trelvane.8\\n\")
  ")
endforeach()
