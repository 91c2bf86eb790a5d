# The window on the one screen of a 1366 x 768 laptop (the offscreen platform's screen).
set_tests_properties(client.test_ui_window_fit PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screens/laptop-1366x768.json;QT_FORCE_STDERR_LOGGING=1")
if(TARGET talvex_ui_assets)
  add_dependencies(client_test_ui_window_fit talvex_ui_assets)
endif()
