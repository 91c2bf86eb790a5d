# The home screen draws the icons and fonts of the build's assets folder.
if(TARGET talvex_ui_assets)
  add_dependencies(client_test_ui_home_states talvex_ui_assets)
endif()
# It waits for the window's layout with Qt Quick Test's helpers.
find_package(Qt6 REQUIRED COMPONENTS QuickTest)
target_link_libraries(client_test_ui_home_states PRIVATE Qt6::QuickTest)
