# The page draws the pictures, icons and fonts of the build's assets folder.
if(TARGET talvex_ui_assets)
  add_dependencies(client_test_ui_sign_in talvex_ui_assets)
endif()
