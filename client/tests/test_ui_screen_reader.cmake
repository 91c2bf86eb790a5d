# The views draw the icons and fonts of the build's assets folder. The program runs itself
# inside xvfb-run and dbus-run-session (the accessibility bus of at-spi2-core).
if(TARGET talvex_ui_assets)
  add_dependencies(client_test_ui_screen_reader talvex_ui_assets)
endif()
