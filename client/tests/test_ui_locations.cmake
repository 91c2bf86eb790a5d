# The rows draw the icons of the build's assets folder.
if(TARGET talvex_ui_assets)
  add_dependencies(client_test_ui_locations talvex_ui_assets)
endif()
