# Installs the build into a scratch prefix and checks that everything the client looks for
# at run time is where it looks: cmake -DBUILD_DIR=... -DHOME_DIR=lib/talvex
# -DWITH_CLIENT=0|1 -P CheckInstall.cmake

set(prefix ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()

set(home ${prefix}/${HOME_DIR})
set(failures)
foreach(path
    ${home}/assets/libs/talvexlabfw
    ${home}/assets/libs/Country.mmdb
    ${home}/assets/images/app_icon.png
    ${home}/assets/images/app_icon.ico
    ${home}/assets/images/app_icon_connected.png
    ${home}/assets/images/app_icon_connected.ico
    ${home}/assets/images/splash_bg.svg
    ${home}/assets/icons/power.svg
    ${home}/assets/icons/LICENSE.lucide.txt
    ${home}/assets/fonts/WorkSans_400Regular.ttf
    ${home}/assets/fonts/WorkSans.OFL.txt
    ${prefix}/share/applications/talvex.desktop
    ${prefix}/share/icons/hicolor/scalable/apps/talvex.svg
    ${prefix}/share/icons/hicolor/16x16/apps/talvex.png
    ${prefix}/share/icons/hicolor/48x48/apps/talvex.png
    ${prefix}/share/icons/hicolor/256x256/apps/talvex.png)
  if(NOT EXISTS ${path})
    list(APPEND failures "missing: ${path}")
  endif()
endforeach()

# The shipped core runs from where it was installed (it is copied from there at each connect).
execute_process(COMMAND ${home}/assets/libs/talvexlabfw -v RESULT_VARIABLE core_result OUTPUT_QUIET ERROR_QUIET)
if(NOT core_result EQUAL 0)
  list(APPEND failures "the installed core does not run: ${core_result}")
endif()

file(READ ${prefix}/share/applications/talvex.desktop entry)
foreach(line "Name=Talvex" "Exec=talvex" "Icon=talvex" "Categories=Network;")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at EQUAL -1)
    list(APPEND failures "talvex.desktop lacks ${line}")
  endif()
endforeach()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${prefix}/share/applications/talvex.desktop
                  RESULT_VARIABLE valid OUTPUT_VARIABLE complaints ERROR_VARIABLE complaints)
  if(NOT valid EQUAL 0 OR NOT complaints STREQUAL "")
    list(APPEND failures "talvex.desktop: ${complaints}")
  endif()
endif()

if(WITH_CLIENT)
  # bin/talvex is a link to the program beside its assets: <program folder>/../assets.
  if(NOT IS_SYMLINK ${prefix}/bin/talvex)
    list(APPEND failures "bin/talvex is not a link")
  endif()
  file(REAL_PATH ${prefix}/bin/talvex program)
  file(REAL_PATH ${home}/bin/talvex expected)
  if(NOT program STREQUAL expected OR NOT EXISTS ${expected})
    list(APPEND failures "bin/talvex leads to ${program}, not ${expected}")
  endif()
else()
  message(STATUS "this build has no talvex executable; its layout was not checked")
endif()

file(REMOVE_RECURSE ${prefix})
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "install layout:\n  ${text}")
endif()
message(STATUS "install layout: complete under ${HOME_DIR}")
